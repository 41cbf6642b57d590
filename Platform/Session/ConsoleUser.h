#pragma once
// Who sits at the machine: logind's seat0 ActiveSession, when its Class is
// "user". A greeter, no seat or no logind means nobody.
#include <optional>
#include <string>
#include <sys/types.h>

namespace Platform::Session {

struct ConsoleUser {
    uid_t uid = 0;
    std::string session; // the session's object path
    std::string display; // its X11 display ("" when it has none)
};

// Asks logind on the bus at `busAddress` (none: the system bus).
std::optional<ConsoleUser> readConsoleUser(const std::optional<std::string>& busAddress = std::nullopt);

} // namespace Platform::Session
