#pragma once
// The viewer's windows over Qt Quick: the window service the monitor windows
// use, and the primary viewer window. Qt-free header; main actor, after
// Platform::UI::Application::start().
#include "Kaldrevian/Viewer/ViewerWindows.h"
#include <memory>
#include <string>

class QQuickItem;

namespace Kaldrevian {

class MacAssistanceViewer;

namespace Interface {

// Windows made from a minimal QML host: black, the content surface filling
// them (the picture aspect-fitted), and a status line when asked. With the
// viewer, an extra monitor window's content is that display's desktop
// surface with its own window controls: it takes input and goes full screen
// by itself.
std::shared_ptr<ViewerWindowService> makeViewerWindowService(const std::shared_ptr<MacAssistanceViewer>& viewer = nullptr);

// The primary viewer window ("mac-remote-desktop"): the viewer's renderer's
// surface, its name as title and its status while there is no picture.
// Opening it gives the viewer the window service and installs
// reopenPrimaryMonitor; closing it by the user goes to monitorWindowClosed.
class PrimaryViewerWindow {
public:
    static constexpr const char* windowID = "mac-remote-desktop";
    static std::shared_ptr<PrimaryViewerWindow> open(const std::shared_ptr<MacAssistanceViewer>& viewer,
                                                     double width = 1280, double height = 800);
    ~PrimaryViewerWindow();
    ViewerWindow& window() { return *window_; }
    const std::shared_ptr<ViewerWindowService>& service() const { return service_; }
    // For view code (the input view): the item the picture fills.
    QQuickItem* contentItem() const;
    // The status line shown over the empty picture ("" while the picture shows).
    std::string statusLine() const;

private:
    PrimaryViewerWindow() = default;
    void refresh();
    std::weak_ptr<MacAssistanceViewer> viewer_;
    std::shared_ptr<ViewerWindowService> service_;
    std::shared_ptr<ViewerWindow> window_;
    std::shared_ptr<void> observation_;
};

} // namespace Interface
} // namespace Kaldrevian
