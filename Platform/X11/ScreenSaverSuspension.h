#pragma once
#include <memory>
#include <optional>
#include <string>

namespace Platform::X11 {

// Keeps the screen saver and DPMS from blanking the display of the named X
// server (none: $DISPLAY) while the token lives. Null without the server or
// its MIT-SCREEN-SAVER extension.
std::shared_ptr<void> suspendScreenSaver(const std::optional<std::string>& displayName = std::nullopt);

// Whether the server reports the screen saver suspended by some client
// (read back by the tests of this suspension).
std::optional<bool> screenSaverSuspended(const std::optional<std::string>& displayName);

} // namespace Platform::X11
