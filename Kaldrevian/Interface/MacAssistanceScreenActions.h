#pragma once
// What the remote-desktop window's controls do, and how a desktop surface is
// brought up to date from the viewer. Toolkit-free; main actor.
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Kaldrevian/Viewer/DesktopDisplayMode.h"
#include "Kaldrevian/Viewer/ViewerCursor.h"
#include "Platform/Core/Published.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Kaldrevian {

class MacAssistanceViewer;

// One desktop surface's sync: aspect, display mode, cursor, input state.
// Layout is marked only when a value changed (the view's setters), and the
// cursor is handed on only when its picture changed.
class DesktopSurfaceSync {
public:
    using CursorSink = std::function<void(const ViewerCursor::Picture*)>;
    explicit DesktopSurfaceSync(CursorSink cursor) : cursor_(std::move(cursor)) {}
    void apply(const MacAssistanceViewer& viewer, std::optional<std::uint32_t> monitorID, MacAssistanceInputView& view);

    // Steps 1–3 alone: the aspect and mode a surface shows.
    struct Fit {
        double aspect = 16.0 / 9.0;
        InputViewDisplayMode mode = InputViewDisplayMode::normal;
    };
    static Fit fit(const MacAssistanceViewer& viewer, std::optional<std::uint32_t> monitorID);

private:
    CursorSink cursor_;
    std::shared_ptr<const ViewerCursor::Picture> shown_;
    bool cursorSet_ = false;
};

InputViewDisplayMode inputViewMode(DesktopDisplayMode mode);

// The window's operations over its viewer and controls, and the screen's
// five sheet flags. Each operation that takes the keyboard away from the
// remote releases what the focus view holds there first.
class MacAssistanceScreenActions {
public:
    static constexpr const char* cancelledText = "연결을 종료했어요.";
    MacAssistanceScreenActions(std::shared_ptr<MacAssistanceViewer> viewer,
                               std::shared_ptr<MacAssistanceWindowControls> controls);

    Platform::ChangeNotifier changes;
    Platform::Published<bool> showingUnlockSettings{changes, false};
    Platform::Published<bool> showingDisplaySettings{changes, false};
    Platform::Published<bool> showingInputSettings{changes, false};
    Platform::Published<bool> showingMonitors{changes, false};
    Platform::Published<bool> showingWindowsFiles{changes, false};

    const std::shared_ptr<MacAssistanceWindowControls>& controls() const { return controls_; }

    void releaseHeldInput();
    // The bar.
    void toggleSource();
    void returnLocal();
    void toggleFullScreen();
    void resume();
    void end();
    // The settings menu.
    void showInputSettings();
    void showDisplaySettings();
    void showWindowsFiles();
    void switchRemoteApplication();
    void showMonitors();
    void unlock();
    void showUnlockSettings();
    // The card before the picture.
    void retryVideo();
    void cancelConnection();

private:
    std::weak_ptr<MacAssistanceViewer> viewer_;
    std::shared_ptr<MacAssistanceWindowControls> controls_;
};

} // namespace Kaldrevian
