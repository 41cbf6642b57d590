#pragma once
// The carriage seam the senders use: the Windows peer implements it.
#include "WindowsRemoteClient/Protocol/ControlMessage.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace WindowsRemoteClient {

namespace ChannelLabel {
inline constexpr std::string_view controlReliable = "control-reliable";
inline constexpr std::string_view pointerFast = "pointer-fast";
inline constexpr std::string_view clipboard = "clipboard";
} // namespace ChannelLabel

inline constexpr std::size_t kMaxControlJSON = 32'768;
inline constexpr std::size_t kMaxClipboardJSON = 100'000;
inline constexpr std::size_t kMaxClipboardBuffered = 262'143;

class WindowsControlChannel {
public:
    virtual ~WindowsControlChannel() = default;
    // True when the channel took the message; nothing is queued or retried.
    virtual bool sendControl(const ControlMessage& message, std::string_view label) = 0;
    virtual bool sendClipboard(const ControlMessage& message) = 0;
    virtual bool isControlChannelOpen() const = 0;
};

// The buffered amount below which a message may go on a channel: 1 byte
// (nothing waiting) for the latency-sensitive records, 4,096 for game-pad
// input, 2,048 for anything else on "pointer-fast", else 65,536.
std::size_t bufferedLimit(std::string_view caseKey, std::optional<std::string_view> s2Kind,
                          std::optional<InputKind> inputKind, std::string_view label);
std::size_t bufferedLimit(const ControlMessage& message, std::string_view label);

// The message's JSON when it may go on an open channel holding `buffered`
// bytes: none when the buffer is at or above the limit, writing fails or the
// JSON is over 32,768 bytes. Both the peer and its test double use it.
std::optional<Bytes> controlPayload(const ControlMessage& message, std::string_view label, std::size_t buffered);
// The same for "clipboard": at most 262,143 bytes buffered and 100,000 of JSON.
std::optional<Bytes> clipboardPayload(const ControlMessage& message, std::size_t buffered);

} // namespace WindowsRemoteClient
