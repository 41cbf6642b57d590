#pragma once
// A private X desktop that applications' accessibility trees can be read on:
// Xvfb, a private session bus and at-spi2-core's accessibility bus on it, and
// the accessible test window (a Qt Widgets child with Qt's AT-SPI bridge on).
// One for the process: this process's AT-SPI client (libatspi) stays with the
// first accessibility bus it meets, so every test of one process shares it.
#include "testing/AccessibilityBus.h"
#include "testing/ChildProcess.h"
#include "testing/DBusDaemon.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Testing {

struct WidgetRect {
    int x = 0, y = 0, width = 0, height = 0;
    std::pair<double, double> centre() const { return {x + width / 2.0, y + height / 2.0}; }
    bool holds(std::pair<double, double> p) const {
        return p.first >= x && p.first <= x + width && p.second >= y && p.second <= y + height;
    }
};

class AccessibleDesktop {
public:
    // The process's desktop, started on first use; null (with the reason in
    // *why) when Xvfb, D-Bus or at-spi2-core is missing.
    static AccessibleDesktop* get(std::string* why = nullptr);

    Xvfb& display() const { return *x_; }
    const std::string& sessionBus() const { return session_->address(); }
    const std::string& accessibilityBus() const { return a11y_->address(); }
    const std::filesystem::path& dir() const { return dir_->path(); }

    // Points this process's AT-SPI client, and the detector that reads the
    // environment, at this desktop (DBUS_SESSION_BUS_ADDRESS,
    // AT_SPI_BUS_ADDRESS, DISPLAY); leave() puts back what was there.
    void enter();
    void leave();

    // The test window with the keyboard focus on `focus` (a widget's name),
    // started and waited for until it says it is ready; its widgets' screen
    // rectangles read from what it printed. Null with its output in *why.
    struct Window {
        std::unique_ptr<Child> child;
        std::map<std::string, WidgetRect> rects;
    };
    std::optional<Window> openWindow(const std::string& focus, std::string* why = nullptr);

private:
    AccessibleDesktop() = default;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<DBusDaemon> session_;
    std::unique_ptr<AccessibilityBus> a11y_;
    std::map<std::string, std::optional<std::string>> saved_;
    int windows_ = 0;
};

} // namespace Testing
