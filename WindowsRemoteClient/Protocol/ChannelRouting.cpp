/*
 * Sorts a received message by label and size into one Decision, and separately tells which decoded
 * control messages may be acted on. Outside the video channels, route compares the size with the
 * channel's cap before it parses anything, so an oversized message costs no JSON work. Decoding
 * errors end inside route: on "clipboard" they become Drop, on the control channels a logged
 * Failure. The viaPointerFast flag set in a Control decision is the one admits needs to apply its
 * channel rule.
 */
#include "WindowsRemoteClient/Protocol/ChannelRouting.h"

#include "WindowsRemoteClient/Protocol/ControlChannel.h"

#include "Platform/Core/Log.h"

#include <algorithm>

namespace WindowsRemoteClient {

namespace {
const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian.windows", "Control");
    return l;
}
} // namespace

bool WindowsChannelRouting::isKnownLabel(std::string_view l) {
    return l == "control-reliable" || l == "pointer-fast" || l == "clipboard" || l == "files" || l == "file-transfer" ||
           l == "media-library" || l == "sill-hevc" || l == "sill-realtime-v1" || l == "sill-hevc-s2-v2";
}

// Keys that are not case keys are skipped, so {"ready":{},"x":1} gives "ready", while two
// different case keys give nothing. Unparsable bytes and non-objects give nothing too, so route
// can call this on a payload that has just failed to decode.
std::optional<std::string> controlCaseKey(ByteView bytes) {
    try {
        auto j = parseJson(bytes);
        if (!j.isObject()) return std::nullopt;
        std::optional<std::string> found;
        for (const auto& [k, _] : j.asObject()) {
            const auto& keys = ControlMessage::caseKeys();
            if (std::find(keys.begin(), keys.end(), k) == keys.end() || found == k) continue;
            if (found) return std::nullopt;
            found = k;
        }
        return found;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

WindowsChannelRouting::Decision WindowsChannelRouting::route(std::string_view label, ByteView bytes) {
    if (!isKnownLabel(label)) return Drop{}; // the peer closes such channels
    // Video leaves before every size check, since the JSON caps below do not apply to a video
    // stream.
    if (label == "sill-hevc" || label == "sill-realtime-v1" || label == "sill-hevc-s2-v2") return Video{};
    if (label == "clipboard") {
        if (bytes.size() > kMaxClipboardJSON) return Drop{};
        try {
            auto m = ControlMessage::decode(bytes);
            // A message that decodes to some other case falls through to the Drop below, so
            // control messages cannot enter by this channel.
            if (m.as<ControlMessage::ClipboardResult>() || m.as<ControlMessage::ClipboardText>()) return Clipboard{std::move(m)};
        } catch (const DecodingError&) {
            // An unreadable clipboard message is dropped without a report.
        }
        return Drop{};
    }
    if (bytes.size() > kMaxControlJSON) return Drop{};
    if (label == "media-library" || label == "file-transfer") return Raw{std::string(label)};
    // "files" has a tighter cap than the general one above: 16,384 bytes pass, 16,385 are dropped.
    if (label == "files") return bytes.size() <= 16'384 ? Decision(Raw{std::string(label)}) : Decision(Drop{});
    try {
        // Only "control-reliable" and "pointer-fast" get this far; every other known label has
        // returned.
        return Control{ControlMessage::decode(bytes), label == ChannelLabel::pointerFast};
    } catch (const DecodingError&) {
        // The case key and the size only: payloads may hold passwords.
        log().error("invalid_control_payload", {Platform::Log::pub("case", controlCaseKey(bytes).value_or("unknown")),
                                                Platform::Log::pub("bytes", bytes.size()),
                                                Platform::Log::pub("label", std::string(label))});
        return Failure{kInvalidControlPayload};
    }
}

bool WindowsControlDispatch::admits(const ControlMessage& m, bool viaPointerFast) {
    if (m.as<ControlMessage::HostPointer>()) return true;
    if (viaPointerFast) return false;
    // Matched against the exact wire key. A case absent from this list is refused even when it
    // decodes, as "input" is, so a new message from the PC has to be added here to take effect.
    static constexpr std::string_view fromPC[] = {
        "s1ReportAck",          "windowsComparisonResult", "windowsComparisonInterrupted", "inputClockSample",
        "windowsAutomaticQuality", "windowsS2Control",     "inputSourceStatus",            "gamepadStatus",
        "screenSharingChanged", "curtainStatus",           "windowsAudioOutputStatus",     "fileStatus",
        "ready",                "lockState",               "windowsDisplayConfiguration",  "windowsConfigurationResult",
        "windowsPermissions",   "focusedTextInput",        "videoTiming",                  "sessionEnded"};
    return std::find(std::begin(fromPC), std::end(fromPC), m.caseKey()) != std::end(fromPC);
}

} // namespace WindowsRemoteClient
