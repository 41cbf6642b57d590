#pragma once
#include <memory>
#include <optional>
#include <string>

namespace Platform::X11 {

// Keeps the screen saver and DPMS from blanking the display of the named X
// server (none: $DISPLAY) while the token lives. Null without the server or
// its MIT-SCREEN-SAVER extension.
std::shared_ptr<void> suspendScreenSaver(const std::optional<std::string>& displayName = std::nullopt);

// Declares local user activity on the named X server (none: $DISPLAY): the
// saver's timer restarts and, where the server has DPMS, the display is
// switched on. False without the server.
bool declareUserActivity(const std::optional<std::string>& displayName = std::nullopt);

// The screen saver as the server runs it, for reading a suspension back: the
// server does not report one, but a suspended saver does not come on after
// its time-out. Holds its own connection, so the settings stay in force.
class ScreenSaverProbe {
public:
    // Null without the server or the extension.
    static std::unique_ptr<ScreenSaverProbe> open(const std::optional<std::string>& displayName);
    ~ScreenSaverProbe();
    void setTimeout(int seconds);
    bool active() const; // the saver is on
    void reset(); // off again, its timer restarted

private:
    explicit ScreenSaverProbe(std::shared_ptr<void> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<void> connection_;
};

} // namespace Platform::X11
