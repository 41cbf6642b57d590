/*
 * Turns accepted game-pad packets into key and mouse events or into reports for a virtual pad,
 * depending on the output each packet names. The first packet starts a session and a 1/60 s timer;
 * handle() applies new states at once, while tick() moves the pointer, drains the native queue and
 * releases everything when packets stop. Native reports go through sendReport() to a device or to
 * the helper bridge, chosen once per session. A failure there latches until releaseAll() or
 * endSession() clears it. Status goes out only when it differs from the last one.
 */
#include "Kaldrevian/Input/RemoteGamepadExecutor.h"
#include "Kaldrevian/Input/DevelopmentGamepadBridge.h"
#include "Kaldrevian/Input/GamepadReportCodec.h"
#include "Platform/Core/Clock.h"
#include "Platform/XInput/VirtualGamepad.h"
#include <cmath>
#include <filesystem>
#include <mutex>

namespace Kaldrevian {

using Event = RemoteGamepadExecutor::Event;
using Platform::Log;

namespace {

const char* outputName(PadOutput output) { return output == PadOutput::native ? "native" : "keyboard"; }

} // namespace

bool RemoteGamepadExecutor::hasVirtualHIDEntitlement(const std::string& uhid, const std::string& uinput, std::string* why) {
    return Platform::XInput::VirtualGamepad::available(why, Platform::XInput::GamepadNodes{uhid, uinput});
}

RemoteGamepadExecutor::RemoteGamepadExecutor(Services s) : services(std::move(s)) {
    if (!services.clock) services.clock = [] { return Platform::uptimeSeconds(); };
    if (!services.trusted) services.trusted = [] { return true; };
    if (!services.sessionCanPost) services.sessionCanPost = [] { return true; };
    if (!services.cursorPosition) services.cursorPosition = [] { return std::optional<std::pair<double, double>>(); };
    Platform::XInput::GamepadNodes nodes;
    // An empty path leaves the default node of GamepadNodes in place, so one node can be replaced
    // without the other.
    if (!services.uhidNode.empty()) nodes.uhid = services.uhidNode;
    if (!services.uinputNode.empty()) nodes.uinput = services.uinputNode;
    if (!services.makeDevice)
        services.makeDevice = [nodes](std::string& why) {
            return Platform::XInput::VirtualGamepad::create(GamepadReportCodec::deviceProperties(), &why, nodes);
        };
    if (!services.makeBridge) services.makeBridge = [] { return DevelopmentGamepadBridge::make(); };
    // The closure holds its own copies of the node paths and the logger, not the executor, so
    // services can be copied into another executor and still work.
    if (!services.virtualHIDEntitlement)
        services.virtualHIDEntitlement = [nodes, log = logger] {
            std::string why;
            if (hasVirtualHIDEntitlement(nodes.uhid, nodes.uinput, &why)) return true;
            log.notice("gamepad_device_permission_missing", {Log::pub("reason", why)});
            return false;
        };
    if (!services.helperInstalled)
        services.helperInstalled = [] {
            // symlink_status looks at the link itself, so a link whose target is gone still counts
            // as installed. The error code overload reports trouble as "not there" instead of
            // throwing.
            std::error_code ec;
            return std::filesystem::exists(
                std::filesystem::symlink_status(GamepadHelper::places().folder / GamepadHelper::bundleName, ec));
        };
}

RemoteGamepadExecutor::~RemoteGamepadExecutor() { timer.cancel(); }

// The answer is cached so that the nodes are not probed for every report. handle() clears it when
// no output is active, which makes the first native report of a session ask again.
bool RemoteGamepadExecutor::requiresDevelopmentBridge() {
    if (!requiresDevelopmentBridgeValue) requiresDevelopmentBridgeValue = !services.virtualHIDEntitlement();
    return *requiresDevelopmentBridgeValue;
}

// ---- keys ----

std::optional<std::uint16_t> RemoteGamepadExecutor::keyCode(PadKey key) {
    switch (key) {
    case PadKey::w: return 13;
    case PadKey::a: return 0;
    case PadKey::s: return 1;
    case PadKey::d: return 2;
    case PadKey::q: return 12;
    case PadKey::e: return 14;
    case PadKey::r: return 15;
    case PadKey::f: return 3;
    case PadKey::space: return 49;
    case PadKey::shift: return 56;
    case PadKey::escape: return 53;
    case PadKey::enter: return 36;
    case PadKey::tab: return 48;
    case PadKey::one: return 18;
    case PadKey::two: return 19;
    case PadKey::three: return 20;
    case PadKey::four: return 21;
    // Mouse buttons have no key code because postKey() sends them as mouse events; an unmapped key
    // yields nothing to post.
    case PadKey::none: case PadKey::mouseLeft: case PadKey::mouseRight: return std::nullopt;
    }
    return std::nullopt;
}

// The result is a set, so two controls mapped to the same key count as one press, and the key
// stays down until both are let go.
std::set<PadKey> RemoteGamepadExecutor::pressedKeys(const PadMapping& mapping, const RemoteGamepadState& state) {
    std::set<PadKey> out;
    // Slots 0 to 13 belong to the buttons and 14 and 15 to the triggers, so any other size would
    // make the indexing below wrong.
    if (mapping.keys.size() != 16) return out;
    for (unsigned bit = 0; bit < 14; ++bit)
        if (state.buttons & (1u << bit)) out.insert(mapping.keys[bit]);
    // The comparisons are strict: 0.35 is still at rest and 0.36 presses. The axes are tested
    // separately, so ly 0.36 with lx -0.36 holds up and left together.
    if (state.ly > 0.35) out.insert(mapping.up);
    if (state.ly < -0.35) out.insert(mapping.down);
    if (state.lx < -0.35) out.insert(mapping.left);
    if (state.lx > 0.35) out.insert(mapping.right);
    if (state.lt > 0.5) out.insert(mapping.keys[14]);
    if (state.rt > 0.5) out.insert(mapping.keys[15]);
    out.erase(PadKey::none);
    return out;
}

void RemoteGamepadExecutor::applyKeys(const std::set<PadKey>& next) {
    const std::set<PadKey> old = keys;
    // The held set must change before anything is posted, because postKey() reads it for the shift
    // flag. Going from {shift} to {w} therefore releases shift and presses w, both without the
    // flag.
    keys = next;
    for (PadKey k : old)
        if (!next.count(k)) postKey(k, false);
    for (PadKey k : next)
        if (!old.count(k)) postKey(k, true);
}

std::pair<double, double> RemoteGamepadExecutor::pointerLocation() const {
    return services.cursorPosition().value_or(std::pair<double, double>{0, 0});
}

void RemoteGamepadExecutor::deliver(Event event) {
    // Every event passes through here, so this one line is enough to mark them all as injected.
    event.userData = injectedInputEventTag;
    if (eventSink) eventSink(event);
    else if (services.deliver) services.deliver(event);
}

void RemoteGamepadExecutor::postKey(PadKey key, bool down) {
    if (!source) return;
    Event e;
    if (key == PadKey::mouseLeft || key == PadKey::mouseRight) {
        const bool left = key == PadKey::mouseLeft;
        auto [x, y] = pointerLocation();
        e.type = left ? (down ? Event::leftMouseDown : Event::leftMouseUp) : (down ? Event::rightMouseDown : Event::rightMouseUp);
        e.x = x;
        e.y = y;
        e.mouseButton = left ? 0 : 1;
    } else {
        auto code = keyCode(key);
        if (!code) return;
        e.type = down ? Event::keyDown : Event::keyUp;
        e.keyCode = *code;
        // The flag follows the new held set, so the press of shift itself carries it and its
        // release does not.
        e.flags = keys.count(PadKey::shift) ? Event::flagShift : 0;
    }
    deliver(std::move(e));
}

// ---- packets ----

void RemoteGamepadExecutor::handle(const InputEvent& event) {
    if (!event.gamepad) return;
    const RemoteGamepadPacket& packet = *event.gamepad;
    // A refused packet leaves before any state changes: it starts no session and does not put off
    // the stale release.
    if (!packet.isAcceptable()) return;
    // The old output has to let go first, or its keys or pad buttons would stay held while the
    // other output takes over. Ending the session also clears activeOutput, so the permission is
    // asked again below.
    if (activeOutput && *activeOutput != packet.output) endSession();
    // Permission may be granted or taken while the host runs: each session asks afresh.
    if (!activeOutput) requiresDevelopmentBridgeValue.reset();
    activeOutput = packet.output;
    lastReceived = services.clock();
    if (!timerRunning) {
        // Starting the step clock here makes the first tick measure from this packet, not from an
        // earlier session.
        lastTick = lastReceived;
        timerRunning = true;
        // The weak pointer keeps the timer from prolonging the executor's life. It needs the
        // executor to be owned by a shared_ptr; otherwise lock() yields null and ticks do nothing.
        std::weak_ptr<RemoteGamepadExecutor> weak = weak_from_this();
        timer = Platform::MainActor::every(Platform::seconds(tickInterval), [weak] {
            if (auto self = weak.lock()) self->tick();
        });
    }
    lastPacket = packet;
    if (packet.output == PadOutput::keyboard) {
        applyKeys(pressedKeys(packet.mapping, packet.state));
        reportStatus(event, packet, true, keyboardText);
        return;
    }
    // A packet without the field counts as a reset: queued states are dropped and this one starts
    // a new queue.
    if (packet.reset.value_or(true)) {
        nativeDelivery = RemoteGamepadHIDDelivery{};
        nativeDelayed = false;
    }
    nativeEvent = event;
    nativeDelivery.enqueue(packet.state, lastReceived);
    deliverNative(lastReceived);
}

void RemoteGamepadExecutor::tick() {
    const double now = services.clock();
    const double elapsed = now - lastTick;
    // A clock that steps back gives no movement, and a late tick is cut to 0.05 s, so the pointer
    // jumps at most 45 points per axis at full deflection.
    const double dt = elapsed < 0 ? 0 : std::min(elapsed, maxStep);
    lastTick = now;
    if (!services.trusted()) {
        endSession();
        return;
    }
    if (!lastPacket) return;
    if (now - lastReceived <= staleAfter) {
        if (lastPacket->output == PadOutput::native) {
            deliverNative(now);
            return;
        }
        const auto& s = lastPacket->state;
        if (std::abs(s.rx) + std::abs(s.ry) <= 0) return;
        // Mouse look moves the pointer: not on a locked screen.
        if (!services.sessionCanPost() || !source) return;
        auto [px, py] = pointerLocation();
        const double tx = px + dt * s.rx * lookSpeed;
        // Screen y grows downwards, so pushing the stick up (positive ry) subtracts: ry 1 for 0.01
        // s gives -9.
        const double ty = py - dt * s.ry * lookSpeed;
        Event e;
        e.type = keys.count(PadKey::mouseLeft) ? Event::leftMouseDragged
                 : keys.count(PadKey::mouseRight) ? Event::rightMouseDragged
                                                   : Event::mouseMoved;
        e.mouseButton = keys.count(PadKey::mouseRight) ? 1 : 0;
        e.x = tx;
        e.y = ty;
        e.setField(Event::mouseDeltaX, std::round(tx - px));
        e.setField(Event::mouseDeltaY, std::round(ty - py));
        deliver(std::move(e));
        return;
    }
    // Nothing arrived for more than half a second. Dropping the packet makes later ticks return
    // early, so the release happens once; the timer and the session stay for the next packet.
    releaseHeldInput();
    lastPacket.reset();
}

// ---- native output ----

void RemoteGamepadExecutor::deliverNative(double now) {
    if (!nativeEvent || !lastPacket || lastPacket->output != PadOutput::native) return;
    auto outcome = nativeDelivery.deliverNext(now, [this](const RemoteGamepadState& state) {
        // nativeReady changes only when a report is really tried, so a tick with nothing to send
        // keeps the last result.
        nativeReady = sendReport(state);
        return nativeReady;
    });
    // The delayed state holds until a later report is delivered; other outcomes leave it alone.
    if (outcome == RemoteGamepadHIDDelivery::Outcome::dropped) nativeDelayed = true;
    if (outcome == RemoteGamepadHIDDelivery::Outcome::delivered) nativeDelayed = false;
    const bool available = nativeReady && !nativeDelayed && !failure;
    const std::string message = failure ? *failure
                                : nativeDelayed ? delayedText
                                : nativeReady   ? deliveringText
                                                : preparingText;
    // Copies: reportStatus may run the owner's callback, which may send more.
    const InputEvent event = *nativeEvent;
    const RemoteGamepadPacket packet = *lastPacket;
    reportStatus(event, packet, available, message);
}

bool RemoteGamepadExecutor::sendReport(const RemoteGamepadState& state) {
    const auto report = GamepadReportCodec::compactReport(state);
    const Platform::ByteView bytes(report.data(), report.size());
    // The sink comes before the failure check, so a latched failure does not silence it.
    if (reportSink) return reportSink(bytes);
    // After a failure nothing is retried at the tick rate; releaseAll() clears it and allows a new
    // attempt.
    if (failure) return false;
    if (requiresDevelopmentBridge()) {
        if (!developmentBridge) {
            if (!services.helperInstalled()) {
                failure = devicePermissionText;
                return false;
            }
            developmentBridge = services.makeBridge();
        }
        const bool ok = developmentBridge->send(bytes);
        // A failed send without a text leaves failure empty, so the status stays "preparing" and
        // the next report tries again.
        if (auto text = developmentBridge->failure()) failure = *text;
        return ok;
    }
    if (!device) {
        std::string why;
        device = services.makeDevice(why);
        if (!device) {
            failure = deviceNotCreatedText;
            return false;
        }
    }
    auto hid = GamepadReportCodec::hidReport(bytes);
    if (!hid) return false;
    if (!device->send(Platform::ByteView(hid->data(), hid->size()))) {
        failure = reportRefusedText;
        device.reset();
        return false;
    }
    return true;
}

void RemoteGamepadExecutor::reportStatus(const InputEvent& event, const RemoteGamepadPacket& packet, bool available,
                                         const std::string& message) {
    std::string key = std::string(outputName(packet.output)) + ":" + (available ? "true" : "false") + message;
    if (previousStatus == key) return;
    // Stored before the callback runs, so a callback that leads back here with the same status
    // does not report it twice.
    previousStatus = key;
    logger.notice("gamepad_status", {Log::pub("output", outputName(packet.output)), Log::pub("available", available),
                                     Log::pub("bridge", requiresDevelopmentBridgeValue.value_or(false)),
                                     Log::pub("failed", failure.has_value()), Log::pub("delayed", nativeDelayed)});
    if (!onStatus) return;
    RemoteGamepadStatus status;
    status.sessionID = event.sessionID;
    status.epoch = event.epoch;
    status.sequence = event.sequence;
    status.output = packet.output;
    status.available = available;
    status.message = message;
    onStatus(status);
}

// ---- release ----

void RemoteGamepadExecutor::releaseHeldInput() {
    // The queue is emptied first, so no older state can follow the neutral report.
    nativeDelivery = RemoteGamepadHIDDelivery{};
    applyKeys({});
    const auto neutral = GamepadReportCodec::compactReport(RemoteGamepadState{});
    const Platform::ByteView bytes(neutral.data(), neutral.size());
    // Neutral goes straight to whatever already exists. Going through sendReport() could create a
    // device just to release it, and a latched failure would block the release.
    if (developmentBridge) developmentBridge->send(bytes);
    if (reportSink) reportSink(bytes);
    if (device)
        if (auto hid = GamepadReportCodec::hidReport(bytes)) device->send(Platform::ByteView(hid->data(), hid->size()));
}

void RemoteGamepadExecutor::stopTimer() {
    timer.cancel();
    timer = {};
    timerRunning = false;
}

void RemoteGamepadExecutor::releaseAll() {
    releaseHeldInput();
    lastPacket.reset();
    nativeEvent.reset();
    nativeDelayed = false;
    stopTimer();
    // A working device or bridge survives for the next packet. Only a failure tears them down, and
    // forgetting the status lets the same text be reported again.
    if (failure) {
        if (developmentBridge) developmentBridge->stop();
        developmentBridge.reset();
        device.reset();
        failure.reset();
        previousStatus.reset();
        nativeReady = false;
    }
}

void RemoteGamepadExecutor::endSession() {
    // This must run while the device and bridge still exist, since it sends them the neutral
    // report. If it already stopped a failed bridge, the pointer is null and the stop below is
    // skipped.
    releaseAll();
    if (developmentBridge) developmentBridge->stop();
    developmentBridge.reset();
    device.reset();
    lastPacket.reset();
    failure.reset();
    previousStatus.reset();
    activeOutput.reset();
    nativeEvent.reset();
    nativeReady = false;
    nativeDelayed = false;
    stopTimer();
}

} // namespace Kaldrevian
