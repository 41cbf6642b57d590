#pragma once
// Asks LightDM (org.freedesktop.DisplayManager on the system bus) to start a
// login for a user at the first seat: SwitchToUser(user, ""), which runs the
// display manager's PAM stack for that user.
#include <string>

namespace Platform::Session {

// In the background; a display manager that is missing or refuses is ignored.
void requestLogin(const std::string& username);

} // namespace Platform::Session
