#pragma once
// The controller behind one viewer window (the main remote screen and every
// extra monitor window): full screen with its watchdog, the toolbar while
// full screen, the process-wide presentation owner, and keyboard focus
// between the remote and this computer. Toolkit-free: the window is a
// ViewInputWindow whose toolkit item reports the window's state changes.
//
// On this desktop the window manager drops a full-screen window's
// decorations itself, so the saved chrome is only the screen's toolbar
// visibility (none when the window has no toolbar). There is no Dock and no
// presentation options: a full-screen window covers the panels through the
// window manager; the owner rule is kept and nothing is written.
#include "Platform/Core/UUID.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include "Platform/XInput/ViewInput.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

using Platform::UUID;
class MacAssistanceInputView;

class MacAssistanceWindowControls : public std::enable_shared_from_this<MacAssistanceWindowControls> {
public:
    using Window = Platform::XInput::ViewInputWindow;
    using ViewRect = Platform::XInput::ViewRect;
    static constexpr const char* noWindowText = "원격 화면 창을 찾지 못했어요.";
    static constexpr const char* transitionFailedText = "전체 화면 전환을 완료하지 못했어요. 다시 시도해 주세요.";
    static constexpr double watchdogSeconds = 5;

    static std::shared_ptr<MacAssistanceWindowControls> make();
    ~MacAssistanceWindowControls();
    MacAssistanceWindowControls(const MacAssistanceWindowControls&) = delete;
    MacAssistanceWindowControls& operator=(const MacAssistanceWindowControls&) = delete;

    Platform::ChangeNotifier changes;
    Platform::Published<bool> isFullScreen{changes, false};
    Platform::Published<bool> usingLocalComputer{changes, false};
    Platform::Published<bool> transitioning{changes, false};
    Platform::Published<std::optional<std::string>> notice{changes};
    // The screen's toolbar: none when the window has none.
    Platform::Published<std::optional<bool>> toolbarVisible{changes};

    struct WindowedChrome {
        std::optional<bool> toolbarVisible;
    };
    std::optional<WindowedChrome> windowedChrome;
    bool returnLocalPending = false;
    const UUID dockOwner = UUID::random();
    Platform::TaskHandle transitionCheck;
    std::weak_ptr<MacAssistanceInputView> focusView;
    // Control+Option+U (Ctrl+Alt+U): the window's quick-unlock sheet, when it offers one.
    std::function<void()> openQuickUnlock;

    // Takes over the window the view sits in; null lets go of it.
    void attach(Window* window, const std::shared_ptr<MacAssistanceInputView>& view);
    // The view's window went away (teardown): no delayed step touches it afterwards.
    void detach(Window* window);
    Window* window() const { return window_; }

    void toggleFullScreen(MacAssistanceInputView& view);
    void returnToLocalComputer(MacAssistanceInputView& view);
    void resumeRemote();
    void refreshPresentation();
    void releasePresentation();
    double fullScreenTopInset() const;
    // The part of the view in which the picture is fitted.
    ViewRect remoteContentRect(const Window& view) const;

    // ---- the window's state reports ----
    void windowReported(Window::StateReport report);

    // Pure geometry: window and screen frames with y downward.
    static double fullScreenTopInset(bool fullScreen, std::optional<ViewRect> windowFrame,
                                     std::optional<ViewRect> screenFrame, double topSafeInset);

    // The process-wide presentation state (main actor only).
    static std::optional<UUID> presentationOwner();

private:
    MacAssistanceWindowControls() = default;
    void prepareWindow();
    void beginTransition(bool target);
    void finishTransition();
    bool applyChrome();
    void startWatchdog(bool target);
    void watchdogFired(bool target);
    void continueReturn();
    void acquirePresentation();

    Window* window_ = nullptr;
    std::uint64_t windowEpoch_ = 0; // changes with every attach and detach
    std::shared_ptr<void> stateWatch_;
};

} // namespace Kaldrevian
