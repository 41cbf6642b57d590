/*
 * Decides whether an outgoing message may be written now, from the bytes already buffered and the
 * size of its JSON. The buffer is checked first, so a congested channel costs no encoding. A
 * refusal is an empty result, never an exception for a number that cannot be written.
 */
#include "WindowsRemoteClient/Protocol/ControlChannel.h"

namespace WindowsRemoteClient {

// The case rules come before the label rule, so on "pointer-fast" a hostPointer gets 1 and
// game-pad input 4,096, not 2,048. An absent kind equals none of the values compared here.
std::size_t bufferedLimit(std::string_view caseKey, std::optional<std::string_view> s2Kind,
                          std::optional<InputKind> inputKind, std::string_view label) {
    if (caseKey == "windowsAutomaticFeedback" || caseKey == "hostPointer" || caseKey == "videoTiming") return 1;
    if (caseKey == "windowsS2Control" && (s2Kind == "feedback" || s2Kind == "pong")) return 1;
    if (caseKey == "input" && inputKind == InputKind::gamepad) return 4'096;
    if (label == ChannelLabel::pointerFast) return 2'048;
    return 65'536;
}

std::size_t bufferedLimit(const ControlMessage& message, std::string_view label) {
    std::optional<std::string_view> s2Kind;
    std::optional<InputKind> inputKind;
    if (auto* s2 = message.as<ControlMessage::S2Control>()) s2Kind = s2->_0.kind;
    if (auto* input = message.as<ControlMessage::Input>()) inputKind = input->_0.kind;
    return bufferedLimit(message.caseKey(), s2Kind, inputKind, label);
}

std::optional<Bytes> controlPayload(const ControlMessage& message, std::string_view label, std::size_t buffered) {
    // Reaching the limit already refuses: with a limit of 1, only an empty buffer passes.
    if (buffered >= bufferedLimit(message, label)) return std::nullopt;
    Bytes json;
    try {
        json = message.encode();
    } catch (const Wire::EncodingError&) {
        return std::nullopt; // a non-finite number: the message cannot be written
    }
    if (json.size() > kMaxControlJSON) return std::nullopt;
    return json;
}

std::optional<Bytes> clipboardPayload(const ControlMessage& message, std::size_t buffered) {
    // Here the limit itself still passes, unlike in controlPayload: 262,143 bytes are accepted and
    // 262,144 are not.
    if (buffered > kMaxClipboardBuffered) return std::nullopt;
    Bytes json;
    try {
        json = message.encode();
    } catch (const Wire::EncodingError&) {
        return std::nullopt;
    }
    if (json.size() > kMaxClipboardJSON) return std::nullopt;
    return json;
}

} // namespace WindowsRemoteClient
