// Game-pad sending: one packet vetted and sent, one reason counted per
// attempt, and the delivery line that sums the reasons up.
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace WindowsRemoteClient {

namespace {

constexpr std::int64_t kCountCap = 1'000'000;
constexpr double kLogInterval = 5;

} // namespace

bool WindowsViewer::sendGamepad(const Kaldrevian::RemoteGamepadPacket& packet) {
    const bool native = packet.output == Kaldrevian::PadOutput::native;
    const auto outcome = [this, native](const char* reason, bool sent) {
        recordGamepadDelivery(reason, native);
        return sent;
    };
    const SessionReady* r = readyRecord();
    // 1.
    const std::optional<bool> available =
        r ? (native ? r->windowsNativeGamepadAvailable : r->windowsKeyboardMouseGamepadAvailable) : std::nullopt;
    // 2.-4.
    if (!packet.isAcceptable()) return outcome("invalid", false);
    if (!r || !r->supportsGamepad.value_or(false)) return outcome("unsupported", false);
    if (!gamepadClockReady()) return outcome("clock_pending", false);
    // 5. A game pad waits for a confident reading: a press stamped with a
    // guessed time would move the PC's pad at the wrong moment.
    std::int64_t timestamp = 0;
    if (r->windowsInputClockVersion == 1) {
        auto confident = inputClock.confidentHostMilliseconds(environment_.uptime());
        if (!confident) return outcome("clock_pending", false);
        timestamp = *confident;
    } else {
        timestamp = inputTimestamp();
    }
    // 6. A neutral packet always goes, so a release reaches the PC.
    if (!packet.state.isNeutral()) {
        if (!gamepadInputAllowed()) return outcome("input_gate", false);
        if (available == false) return outcome("output_unavailable", false);
    }
    // 7.
    auto channel = controlChannel();
    if (!session || !channel) return outcome("no_peer", false);
    // 8. Not through InputEvent::isValid: the packet has had its own checks.
    InputEvent event;
    event.sessionID = session->sessionID();
    event.epoch = r->geometry.epoch;
    event.sequence = inputSender.advance();
    sequence = inputSender.inputCounter();
    event.kind = InputKind::gamepad;
    event.createdAtMS = timestamp;
    event.gamepad = packet;
    // 9.-10.
    const bool sent = channel->sendControl(ControlMessage{ControlMessage::Input{event}}, ChannelLabel::controlReliable);
    if (!sent) return outcome("transport_blocked", false);
    return outcome(packet.state.isNeutral() ? "neutral_sent" : "active_sent", true);
}

void WindowsViewer::recordGamepadDelivery(const std::string& reason, bool native) {
    // 1.
    auto& count = gamepadDeliveryCounts[(native ? "native_" : "mapped_") + reason];
    count = std::min(count + 1, kCountCap);
    // 2.
    if (canConfigureAutomaticVideo() && !*firstFrame) sendVideoConfiguration();
    // 3.
    flushGamepadDeliveryLog(false);
}

void WindowsViewer::flushGamepadDeliveryLog(bool force) {
    // 1.-2.
    if (gamepadDeliveryCounts.empty()) return;
    const double now = environment_.uptime();
    if (!force && now - lastGamepadDeliveryLog < kLogInterval) return;
    // 3. The map keeps its keys in ascending order.
    std::vector<Platform::Log::Field> fields;
    for (const auto& [key, count] : gamepadDeliveryCounts) fields.push_back(Platform::Log::pub(key, count));
    lifecycleLog.write(Platform::Log::Level::notice, "gamepad_delivery", fields);
    // 4.
    gamepadDeliveryCounts.clear();
    lastGamepadDeliveryLog = now;
}

} // namespace WindowsRemoteClient
