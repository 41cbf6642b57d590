#pragma once
// The application's remote-desktop window ("mac-remote-desktop") over Qt
// Quick: the session screen with its card, banners and toolbar, and the
// desktop surface that hosts the picture and its input view. Also the
// desktop surface of each extra monitor window. Qt-free header; main actor.
#include "Kaldrevian/Interface/MacAssistanceScreenActions.h"
#include "Kaldrevian/Interface/SessionControlsState.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QQuickItem;
class QQuickWindow;

namespace Platform::UI {
class VideoSurface;
class RemoteInputItem;
}

namespace Kaldrevian {
class MacAssistanceViewer;
}

namespace Kaldrevian::Interface {

class QuickUnlockSheet;

// A Windows PC session's picture in an item's video slot: the PC session's
// own view, not the viewer's renderer, placed once per surface and taken out
// when this goes. The item's state goes to the session's controller as its
// scene phase. Nothing happens for a Mac session.
class WindowsPictureSlot {
public:
    WindowsPictureSlot(std::shared_ptr<MacAssistanceViewer> viewer, std::shared_ptr<Platform::UI::RemoteInputItem> item);
    ~WindowsPictureSlot();
    WindowsPictureSlot(const WindowsPictureSlot&) = delete;
    WindowsPictureSlot& operator=(const WindowsPictureSlot&) = delete;
    // Places the session's surface when it is not the one placed.
    void update();

private:
    std::shared_ptr<MacAssistanceViewer> viewer_;
    std::shared_ptr<Platform::UI::RemoteInputItem> item_;
    std::weak_ptr<void> placed_;
    std::shared_ptr<void> stateWatch_;
};

// One desktop surface: the renderer's surface under a remote input item,
// the input view made with the viewer, the window's controls and the
// display, kept in sync with the viewer. Removing it releases held input
// first.
class DesktopSurface {
public:
    static std::unique_ptr<DesktopSurface> make(const std::shared_ptr<MacAssistanceViewer>& viewer,
                                                std::shared_ptr<MacAssistanceWindowControls> controls,
                                                std::optional<std::uint32_t> monitorID,
                                                std::shared_ptr<Platform::UI::VideoSurface> surface, QQuickItem* parent);
    ~DesktopSurface();
    const std::shared_ptr<MacAssistanceInputView>& view() const;
    const std::shared_ptr<Platform::UI::RemoteInputItem>& item() const;
    QQuickItem* quickItem() const;
    struct Parts;

private:
    DesktopSurface() = default;
    std::unique_ptr<Parts> parts_;
};

class MacAssistanceWindowView {
public:
    static constexpr const char* windowID = "mac-remote-desktop";
    // dismiss closes the window by its identifier; it runs for every
    // "presented" false, the first one included.
    static std::shared_ptr<MacAssistanceWindowView> open(const std::shared_ptr<MacAssistanceViewer>& viewer,
                                                         std::function<void()> dismiss, double width = 1100,
                                                         double height = 740);
    ~MacAssistanceWindowView();
    MacAssistanceWindowView(const MacAssistanceWindowView&) = delete;
    MacAssistanceWindowView& operator=(const MacAssistanceWindowView&) = delete;

    void raise();
    void close();
    bool saveScreenshot(const std::filesystem::path& file) const;
    QQuickWindow* window() const;
    // The screen's parts while a session is presented; null otherwise.
    MacAssistanceScreenActions* actions() const;
    std::shared_ptr<MacAssistanceWindowControls> controls() const;
    DesktopSurface* desktop() const;
    // How many desktop surfaces the screen has made (one per session).
    int desktopsMade() const;
    // What the bar and the menu show now, and the menu's and the picker's actions as their items run them.
    SessionControlsState controlsState() const;
    void triggerMenu(SessionControlsState::Item item);
    bool tapMonitor(std::uint32_t id);
    // The quick-unlock sheet while it is open.
    QuickUnlockSheet* quickUnlock() const;
    // The user closed the window.
    std::function<void()> onUserClose;

    struct Parts;

private:
    MacAssistanceWindowView() = default;
    std::unique_ptr<Parts> parts_;
};

} // namespace Kaldrevian::Interface
