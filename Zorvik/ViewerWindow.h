#pragma once
// The viewer's window: the viewer's renderer's picture with the remote input
// view over it, kept in step with the viewer (picture aspect, display mode, cursor,
// input state) the way the viewer's declarative host does.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Zorvik {

class ViewerWindow {
public:
    // Application::start() must have run. The window is shown at once.
    ViewerWindow(std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer, int width, int height);
    ~ViewerWindow();

    bool saveScreenshot(const std::filesystem::path& file);
    // The screen position of a point of the picture (fractions from its top left); none without a picture.
    std::optional<std::pair<int, int>> screenPoint(double x, double y) const;
    bool hasKeyboardFocus() const;
    // The text drawn over the middle of the window: the viewer's status while no
    // picture shows, its notice after a failure or an end; empty while the picture shows.
    const std::string& message() const;
    // The stream's statistics over the picture; empty hides them.
    void showStatistics(const std::string& text);
    // The quick-unlock sheet of the connected Mac, its save followed by an
    // unlock (Ctrl+Alt+U in the window); false without a connected Mac.
    bool openQuickUnlock();
    bool quickUnlockOpen() const;
    // The user closed the window.
    std::function<void()> onClosed;
    // The viewer showed the window again (its other displays' windows were gone).
    std::function<void()> onReopened;

    struct Parts;

private:
    void update();
    std::unique_ptr<Parts> parts_;
};

} // namespace Zorvik
