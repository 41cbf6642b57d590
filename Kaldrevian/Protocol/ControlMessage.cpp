/*
 * Names and routes control messages by the position of the held alternative in
 * ControlMessage::Variant. A compile-time table lists the wire keys in that order; wireKey() and
 * lookup() read it in opposite directions, and sendChannel() switches on the same position.
 * Encoding and decoding pass straight to the Wire helpers. No mutable state is kept, so no call
 * has to come before another.
 */
#include "Kaldrevian/Protocol/ControlMessage.h"
#include <array>

namespace Kaldrevian {

std::string_view channelLabel(ControlChannel channel) {
    switch (channel) {
    case ControlChannel::controlReliable: return "control-reliable";
    case ControlChannel::pointerFast: return "pointer-fast";
    case ControlChannel::clipboard: return "clipboard";
    }
    // Reached only by a value outside the enum, which gets an empty label.
    return {};
}

namespace {
template <std::size_t... I> constexpr auto keyTable(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, ControlMessage::Variant>::wireKey...};
}
constexpr auto kKeys = keyTable(std::make_index_sequence<std::variant_size_v<ControlMessage::Variant>>{});
// Stops the build when a case is added or removed, since CodingKeys and sendChannel() must change
// with Variant.
static_assert(kKeys.size() == 40);
} // namespace

// at() throws std::out_of_range for a key outside the table instead of reading past its end.
std::string_view ControlMessage::wireKey(CodingKeys key) { return kKeys.at(std::size_t(key)); }

std::optional<ControlMessage::CodingKeys> ControlMessage::lookup(std::string_view text) {
    // The position found is itself the key: "input" matches at 23, which is CodingKeys::input. The
    // comparison is exact and case-sensitive.
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (kKeys[i] == text) return CodingKeys(i);
    return std::nullopt;
}

std::optional<ControlChannel> ControlMessage::sendChannel() const {
    using K = CodingKeys;
    switch (codingKey()) {
    case K::inputSourceStatus: return ControlChannel::controlReliable;
    case K::gamepadStatus: return ControlChannel::controlReliable;
    case K::screenSharingChanged: return ControlChannel::controlReliable;
    case K::curtainStatus: return ControlChannel::controlReliable;
    case K::fileStatus: return ControlChannel::controlReliable;
    case K::fileHeartbeat: return ControlChannel::controlReliable;
    case K::hostPointer: return ControlChannel::pointerFast;
    case K::sessionStatus: return ControlChannel::controlReliable;
    case K::retryCapture: return ControlChannel::controlReliable;
    case K::ready: return ControlChannel::controlReliable;
    case K::lockState: return ControlChannel::controlReliable;
    case K::unlock: return ControlChannel::controlReliable;
    case K::rebootRecoveryReply: return ControlChannel::controlReliable;
    case K::changingDisplay: return ControlChannel::controlReliable;
    case K::selectDisplay: return ControlChannel::controlReliable;
    case K::displayFit: return ControlChannel::controlReliable;
    case K::displayFitResult: return ControlChannel::controlReliable;
    case K::sessionSignal: return ControlChannel::controlReliable;
    case K::input: {
        // codingKey() comes from value.index(), so Input is the held case here and std::get cannot
        // throw. Only the two motion kinds take pointerFast; keyDown, for instance, stays on
        // controlReliable.
        auto kind = std::get<Input>(value)._0.kind;
        return kind == InputKind::mouseMove || kind == InputKind::mouseDelta ? ControlChannel::pointerFast : ControlChannel::controlReliable;
    }
    case K::clipboardText: return ControlChannel::clipboard;
    case K::qualitySettings: return ControlChannel::controlReliable;
    case K::fixedVideoResult: return ControlChannel::controlReliable;
    case K::macAdvancedVideoResult: return ControlChannel::controlReliable;
    case K::focusedTextInput: return ControlChannel::controlReliable;
    case K::focusedTextRegion: return ControlChannel::controlReliable;
    case K::videoTiming: return ControlChannel::controlReliable;
    case K::endSession: return ControlChannel::controlReliable;
    case K::sessionEnded: return ControlChannel::controlReliable;
    case K::s1ReportAck: return ControlChannel::controlReliable;
    case K::s2Feedback: return ControlChannel::controlReliable;
    case K::inputClock: return ControlChannel::controlReliable;
    // Received only: this system never sends these.
    case K::zorvikStreamOffer:
    case K::screenSharing:
    case K::curtain:
    case K::rebootRecoveryRequest:
    case K::liveLockInput:
    case K::clipboardRequest:
    case K::quality:
    case K::macAdvancedVideoRequest:
    case K::s1ReportEntry:
        return std::nullopt;
    }
    // Reached when the key matches no enumerator, as with a valueless variant.
    return std::nullopt;
}

Bytes ControlMessage::encode() const { return Wire::encode(*this); }

ControlMessage ControlMessage::decode(ByteView json) { return Wire::decode<ControlMessage>(json); }

} // namespace Kaldrevian
