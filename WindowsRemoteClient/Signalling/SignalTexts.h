#pragma once
// What both web-socket routes do alike with their signalling texts.
#include "WindowsRemoteClient/Protocol/SignalHello.h"

#include <cstddef>
#include <optional>
#include <string>

namespace WindowsRemoteClient::SignalTexts {

inline constexpr std::size_t maximumMessageBytes = 262'144;
inline constexpr std::size_t maximumPending = 128;

// The encoded message: at most 262,144 bytes of valid UTF-8 with fewer than
// 128 texts already pending, else invalidResponse; an encoding error is passed on.
std::string encodeForQueue(const SignalMessage& message, std::size_t pending);
// The "error" value of a relay's own error object (a non-empty object of
// strings only with an "error" key); none for anything else.
std::optional<std::string> relayError(const std::string& text);

} // namespace WindowsRemoteClient::SignalTexts
