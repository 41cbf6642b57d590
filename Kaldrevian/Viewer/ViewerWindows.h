#pragma once
// The viewer's windows without Qt: what the monitor windows and the display
// selection need of the interface, which implements it (Kaldrevian/Interface).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::UI {
class VideoSurface;
}

namespace Kaldrevian {

// A window's frame on screen; X11's y axis points down (top-left origin).
struct ViewerWindowFrame {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ViewerWindowFrame&) const = default;
};

class ViewerWindow {
public:
    virtual ~ViewerWindow() = default;
    virtual std::string title() const = 0;
    virtual bool isVisible() const = 0;
    virtual bool isMinimized() const = 0;
    virtual ViewerWindowFrame frame() const = 0;
    // Places the window's top-left corner.
    virtual void setTopLeft(double x, double y) = 0;
    // Ordered to the front; activate false leaves the key window as it is.
    virtual void show(bool activate) = 0;
    // showNormal + raise + requestActivate.
    virtual void bringToFront() = 0;
    // Closes without calling onUserClose; the window may be shown again.
    virtual void close() = 0;
    // Drops the content (its surface leaves the window).
    virtual void clearContent() = 0;
    // The user closed the window.
    std::function<void()> onUserClose;
};

class ViewerWindowService {
public:
    struct Request {
        std::string title;
        std::shared_ptr<Platform::UI::VideoSurface> content;
        double width = 900, height = 600;
        // The remote display an extra monitor window shows; none for others.
        std::optional<std::uint32_t> displayID;
    };
    virtual ~ViewerWindowService() = default;
    // Not shown yet.
    virtual std::shared_ptr<ViewerWindow> open(const Request& request) = 0;
    // The frame of the window that has the keyboard focus, when there is one.
    virtual std::optional<ViewerWindowFrame> keyWindowFrame() const = 0;
};

} // namespace Kaldrevian
