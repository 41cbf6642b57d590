#include "testing/AccessibleDesktop.h"

#include <cstdlib>
#include <sstream>

namespace Testing {

AccessibleDesktop* AccessibleDesktop::get(std::string* why) {
    static std::string reason;
    static std::unique_ptr<AccessibleDesktop> desktop = [] {
        std::unique_ptr<AccessibleDesktop> d(new AccessibleDesktop);
        d->dir_ = std::make_unique<TempDir>("zorvik-atspi");
        d->x_ = Xvfb::start(800, 600, &reason);
        if (!d->x_) return std::unique_ptr<AccessibleDesktop>();
        d->session_ = DBusDaemon::start(&reason);
        if (!d->session_) return std::unique_ptr<AccessibleDesktop>();
        d->a11y_ = AccessibilityBus::start(d->session_->address(), d->x_->displayName(), d->dir_->path(), &reason);
        if (!d->a11y_) return std::unique_ptr<AccessibleDesktop>();
        return d;
    }();
    if (!desktop && why) *why = reason;
    return desktop.get();
}

void AccessibleDesktop::enter() {
    const std::pair<const char*, std::string> values[] = {{"DBUS_SESSION_BUS_ADDRESS", session_->address()},
                                                          {"AT_SPI_BUS_ADDRESS", a11y_->address()},
                                                          {"DISPLAY", x_->displayName()}};
    for (const auto& [name, value] : values) {
        const char* old = std::getenv(name);
        saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
}

void AccessibleDesktop::leave() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    saved_.clear();
}

std::optional<AccessibleDesktop::Window> AccessibleDesktop::openWindow(const std::string& focus, std::string* why) {
    Window w;
    w.child = std::make_unique<Child>(
        // Qt finds the accessibility bus through the session bus, as a
        // desktop application does (given AT_SPI_BUS_ADDRESS it connects but
        // never registers).
        std::vector<std::string>{"/usr/bin/env", "-u", "AT_SPI_BUS_ADDRESS", "DISPLAY=" + x_->displayName(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + session_->address(), "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                 "QT_QPA_PLATFORM=xcb", ZORVIK_ACCESSIBLE_TEST_WINDOW, focus},
        // A name of its own: the child makes its log after the fork, and an
        // older one must not be read for it.
        dir_->path() / ("window-" + std::to_string(++windows_) + ".log"));
    if (!w.child->waitFor("ready\n", 1, std::chrono::seconds(20))) {
        if (why) *why = "the test window never got ready: " + w.child->output();
        return std::nullopt;
    }
    std::istringstream lines(w.child->output());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag, name;
        WidgetRect r;
        if (words >> tag >> name >> r.x >> r.y >> r.width >> r.height && tag == "rect") w.rects[name] = r;
    }
    return w;
}

} // namespace Testing
