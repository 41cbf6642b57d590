#include "Kaldrevian/ViewerInput/MacAssistanceWindowControls.h"
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <algorithm>
#include <atomic>

namespace Kaldrevian {

using Platform::XInput::ViewInputWindow;
using Platform::XInput::ViewRect;

namespace {

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian", "MacRemoteWindow");
    return l;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

std::optional<UUID>& ownerSlot() {
    static std::optional<UUID> owner;
    return owner;
}

Platform::Task<void> watchdog(std::weak_ptr<MacAssistanceWindowControls> controls, std::function<void()> fire) {
    co_await Platform::sleepOnContinuousClock(Platform::seconds(MacAssistanceWindowControls::watchdogSeconds));
    if (controls.lock()) fire();
}

} // namespace

std::shared_ptr<MacAssistanceWindowControls> MacAssistanceWindowControls::make() {
    return std::shared_ptr<MacAssistanceWindowControls>(new MacAssistanceWindowControls());
}

MacAssistanceWindowControls::~MacAssistanceWindowControls() {
    transitionCheck.cancel();
    stateWatch_.reset();
    // Later, as the window's own teardown runs first.
    Platform::MainActor::post([owner = dockOwner] {
        if (ownerSlot() == owner) ownerSlot().reset();
    });
}

std::optional<UUID> MacAssistanceWindowControls::presentationOwner() { return ownerSlot(); }

// ---- attaching ----

void MacAssistanceWindowControls::attach(Window* window, const std::shared_ptr<MacAssistanceInputView>& view) {
    focusView = view;
    if (window_ == window) return;
    transitionCheck.cancel();
    transitionCheck = {};
    if (transitioning) transitioning = false;
    releasePresentation();
    stateWatch_.reset();
    window_ = window;
    ++windowEpoch_;
    windowedChrome.reset();
    if (!window_) return;
    prepareWindow();
    std::weak_ptr<MacAssistanceWindowControls> weak = weak_from_this();
    stateWatch_ = window_->watchState([weak](Window::StateReport report) {
        if (auto self = weak.lock()) self->windowReported(report);
    });
    const auto epoch = windowEpoch_;
    Platform::MainActor::post([weak, epoch] {
        auto self = weak.lock();
        if (!self || self->windowEpoch_ != epoch || !self->window_) return;
        self->applyChrome();
        self->refreshPresentation();
    });
}

void MacAssistanceWindowControls::detach(Window* window) {
    if (!window || window_ != window) return;
    transitionCheck.cancel();
    transitionCheck = {};
    if (transitioning) transitioning = false;
    releasePresentation();
    stateWatch_.reset();
    window_ = nullptr;
    ++windowEpoch_;
}

// Qt windows are always resizable and this desktop has no tabbing or zoom
// button: the window is only kept from being fixed-size, which Qt never does.
void MacAssistanceWindowControls::prepareWindow() {}

// ---- full screen ----

void MacAssistanceWindowControls::toggleFullScreen(MacAssistanceInputView& view) {
    auto* w = view.window();
    if (!w || !w->hasWindow()) {
        notice = std::string(noWindowText);
        return;
    }
    attach(w, view.shared_from_this());
    if (transitioning) return;
    prepareWindow();
    const bool target = !w->isFullScreen();
    if (notice.get()) notice = std::nullopt;
    transitioning = true;
    log().notice("fullscreen_requested",
                 {Platform::Log::pub("enabled", boolText(target)), Platform::Log::pub("target_visible", boolText(w->isVisible()))});
    w->raiseAndActivate();
    std::weak_ptr<MacAssistanceWindowControls> weak = weak_from_this();
    const auto epoch = windowEpoch_;
    Platform::MainActor::post([weak, epoch] {
        auto self = weak.lock();
        if (!self || self->windowEpoch_ != epoch || !self->window_) return;
        self->window_->toggleFullScreen();
    });
    startWatchdog(target);
}

void MacAssistanceWindowControls::beginTransition(bool target) {
    transitioning = true;
    startWatchdog(target);
}

void MacAssistanceWindowControls::startWatchdog(bool target) {
    transitionCheck.cancel();
    std::weak_ptr<MacAssistanceWindowControls> weak = weak_from_this();
    const auto epoch = windowEpoch_;
    transitionCheck = Platform::spawn(watchdog(weak, [weak, epoch, target] {
        auto self = weak.lock();
        if (!self || self->windowEpoch_ != epoch || !self->window_) return;
        self->watchdogFired(target);
    }));
}

void MacAssistanceWindowControls::watchdogFired(bool target) {
    transitionCheck = {};
    transitioning = false;
    applyChrome();
    if (isFullScreen.get() != target) notice = std::string(transitionFailedText);
    // A return to this computer that waited for this transition ends here:
    // nothing else would continue it after a failed change.
    if (returnLocalPending && window_) {
        returnLocalPending = false;
        if (!window_->isFullScreen()) window_->minimize();
    }
}

void MacAssistanceWindowControls::finishTransition() {
    transitionCheck.cancel();
    transitionCheck = {};
    transitioning = false;
    if (notice.get()) notice = std::nullopt;
    applyChrome();
    log().notice("fullscreen_completed", {Platform::Log::pub("enabled", boolText(isFullScreen.get()))});
    refreshPresentation();
    auto focus = focusView.lock();
    if (focus) focus->layout();
    if (returnLocalPending) continueReturn();
    if (!usingLocalComputer && focus && window_) {
        window_->takeFocus();
        focus->updateKeyboardGrab();
    }
}

bool MacAssistanceWindowControls::applyChrome() {
    bool result = false;
    if (window_) {
        if (window_->isFullScreen()) {
            if (!windowedChrome) windowedChrome = WindowedChrome{toolbarVisible.get()};
            if (toolbarVisible.get() && *toolbarVisible.get()) toolbarVisible = std::optional<bool>(false);
            result = true;
        } else if (windowedChrome) {
            const auto saved = *windowedChrome;
            windowedChrome.reset();
            if (saved.toolbarVisible && toolbarVisible.get() != saved.toolbarVisible) toolbarVisible = saved.toolbarVisible;
        }
        if (auto focus = focusView.lock()) focus->layout();
    }
    if (isFullScreen.get() != result) isFullScreen = result;
    return result;
}

void MacAssistanceWindowControls::windowReported(Window::StateReport report) {
    using R = Window::StateReport;
    switch (report) {
    case R::enteredFullScreen:
    case R::leftFullScreen:
        // Requested or not (the window manager's own key), the change is done.
        finishTransition();
        break;
    case R::becameActive:
    case R::resignedActive:
    case R::minimised:
    case R::restored: refreshPresentation(); break;
    case R::closing: releasePresentation(); break;
    }
}

// ---- focus ----

void MacAssistanceWindowControls::returnToLocalComputer(MacAssistanceInputView& view) {
    usingLocalComputer = true;
    if (auto focus = focusView.lock()) focus->releaseAllInput();
    else view.releaseAllInput();
    if (auto* w = view.window()) {
        w->setKeyboardGrab(false);
        w->dropFocus();
    }
    returnLocalPending = true;
    continueReturn();
    releasePresentation();
}

void MacAssistanceWindowControls::resumeRemote() {
    returnLocalPending = false;
    usingLocalComputer = false;
    auto focus = focusView.lock();
    if (focus && window_) {
        window_->takeFocus();
        focus->updateKeyboardGrab();
    }
}

void MacAssistanceWindowControls::continueReturn() {
    if (!returnLocalPending || transitioning || !window_) return;
    auto focus = focusView.lock();
    if (!focus) return;
    if (window_->isFullScreen()) {
        toggleFullScreen(*focus);
    } else {
        returnLocalPending = false;
        window_->minimize();
    }
}

// ---- presentation ----

void MacAssistanceWindowControls::refreshPresentation() {
    if (window_ && window_->isFullScreen() && window_->isKey() && window_->isVisible() && !window_->isMinimized())
        acquirePresentation();
    else
        releasePresentation();
}

void MacAssistanceWindowControls::acquirePresentation() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) log().notice("presentation_options", {Platform::Log::pub("state", "unsupported here")});
    ownerSlot() = dockOwner;
}

void MacAssistanceWindowControls::releasePresentation() {
    if (ownerSlot() != dockOwner) return;
    ownerSlot().reset();
}

// ---- geometry ----

double MacAssistanceWindowControls::fullScreenTopInset(bool fullScreen, std::optional<ViewRect> windowFrame,
                                                       std::optional<ViewRect> screenFrame, double topSafeInset) {
    if (!fullScreen || !windowFrame || !screenFrame) return 0;
    // y downward: how far the window's top lies above the screen's safe top.
    return std::max(0.0, (screenFrame->y + topSafeInset) - windowFrame->y);
}

double MacAssistanceWindowControls::fullScreenTopInset() const {
    if (!window_) return 0;
    // This desktop has no notch: the top safe-area inset is 0.
    return fullScreenTopInset(isFullScreen.get(), window_->windowFrame(), window_->screenFrame(), 0);
}

ViewRect MacAssistanceWindowControls::remoteContentRect(const Window& view) const {
    // In full screen the whole screen can show the picture; safeVideoBounds clips it to the view.
    return view.isFullScreen() ? view.safeVideoBounds() : view.bounds();
}

} // namespace Kaldrevian
