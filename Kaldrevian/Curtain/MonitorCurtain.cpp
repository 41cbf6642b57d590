#include "Kaldrevian/Curtain/MonitorCurtain.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/X11/CurtainWindows.h"
#include "Platform/X11/ScreenCapture.h"

#include <atomic>
#include <cmath>
#include <string>

namespace Kaldrevian {
namespace {
const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "Curtain");
    return l;
}

Platform::X11::CurtainRect rectOf(const MonitorCurtain::Frame& f) {
    return {int(std::lround(f.x)), int(std::lround(f.y)), int(std::lround(f.width)), int(std::lround(f.height))};
}

// 16 in from the first screen's right edge and 16 down from its top.
Platform::X11::CurtainRect panelRect(const MonitorCurtain::Frame& first) {
    const auto f = rectOf(first);
    return {f.x + f.width - 188, f.y + 16, 172, 44};
}
} // namespace

MonitorCurtain::MonitorCurtain() = default;
MonitorCurtain::MonitorCurtain(std::optional<std::string> displayName)
    : useCaptureServer_(false), displayName_(std::move(displayName)) {}

MonitorCurtain::~MonitorCurtain() {
    // Windows die with the connection; the watcher stops before it.
    x_.reset();
}

bool MonitorCurtain::connect() {
    if (x_ && x_->failed()) forgetWindows(); // the server went away, and its windows with it
    if (x_) return true;
    std::weak_ptr<MonitorCurtain> weak = weak_from_this();
    Platform::X11::CurtainWindows::Events events;
    events.input = [weak](bool injected) {
        if (injected) return; // changes nothing; spares the main actor the viewer's motion
        Platform::MainActor::post([weak] {
            if (auto c = weak.lock()) c->noteLocalEvent(false);
        });
    };
    events.panelPress = [weak](bool injected) {
        Platform::MainActor::post([weak, injected] {
            if (auto c = weak.lock()) c->dismissLocally(injected);
        });
    };
    events.screensChanged = [weak] {
        Platform::MainActor::post([weak] {
            if (auto c = weak.lock(); c && c->screenObserver) c->screensChanged();
        });
    };
    events.stackChanged = [weak] {
        Platform::MainActor::post([weak] {
            if (auto c = weak.lock(); c && c->revealed) c->restack();
        });
    };
    const auto name = useCaptureServer_ ? Platform::ScreenCapture::serverName() : displayName_;
    std::string why;
    x_ = Platform::X11::CurtainWindows::open(name, std::move(events), &why);
    if (!x_) log().error("curtain_display_unavailable", {Platform::Log::pub("reason", why)});
    return x_ != nullptr;
}

void MonitorCurtain::forgetWindows() {
    x_.reset();
    covers.clear();
    onScreen_.clear();
    rescue.reset();
    screenObserver = inputMonitor = revealed = false;
}

std::set<std::uint32_t> MonitorCurtain::cover(const std::vector<Frame>& frames) {
    if (frames.empty() && covers.empty() && !rescue) return {};
    if (!connect()) return {};
    // 1.
    fitCovers(frames);
    // 2. Windows beyond the frames stay, without a screen.
    for (size_t i = covers.size(); i < frames.size(); ++i) {
        const auto w = x_->createCover(rectOf(frames[i]));
        if (w == 0) break;
        covers.push_back(w);
        onScreen_.push_back(true);
    }
    // 3, 4.
    if (!frames.empty()) {
        if (!rescue) {
            const auto w = x_->createPanel(panelRect(frames[0]), Platform::localized("Mac 화면 가림 해제"));
            if (w != 0) rescue = w;
        } else {
            x_->place(*rescue, panelRect(frames[0]));
        }
    }
    if (x_->failed()) {
        forgetWindows();
        return {};
    }
    if (screenObserver) x_->watchScreens(true, windowNumbers());
    // 5.
    return windowNumbers();
}

void MonitorCurtain::fitCovers(const std::vector<Frame>& frames) {
    if (!x_) return;
    for (size_t i = 0; i < covers.size(); ++i) {
        const bool hasScreen = i < frames.size();
        if (hasScreen) x_->place(covers[i], rectOf(frames[i]));
        if (revealed && hasScreen != onScreen_[i]) x_->setMapped(covers[i], hasScreen);
        onScreen_[i] = hasScreen;
    }
    if (revealed) restack();
}

std::set<std::uint32_t> MonitorCurtain::windowNumbers() const {
    std::set<std::uint32_t> numbers(covers.begin(), covers.end());
    if (rescue) numbers.insert(*rescue);
    return numbers;
}

void MonitorCurtain::restack() {
    if (!x_) return;
    std::vector<std::uint32_t> order;
    for (size_t i = 0; i < covers.size(); ++i)
        if (onScreen_[i]) order.push_back(covers[i]);
    if (rescue) order.push_back(*rescue);
    x_->raise(order);
}

void MonitorCurtain::reveal() {
    // 1, 2.
    if (x_) {
        for (size_t i = 0; i < covers.size(); ++i)
            if (onScreen_[i]) x_->setMapped(covers[i], true);
        if (rescue) x_->setMapped(*rescue, true);
        restack();
    }
    // 3.
    revealed = true;
    if (!x_) return;
    // 4, 5.
    if (!inputMonitor) {
        x_->watchInput(true, rescue);
        inputMonitor = true;
    }
    // 6.
    if (!screenObserver) {
        x_->watchScreens(true, windowNumbers());
        screenObserver = true;
    }
    int screens = 0;
    for (bool on : onScreen_) screens += on;
    log().notice("curtain_revealed", {Platform::Log::pub("screens", screens)});
}

void MonitorCurtain::noteLocalEvent(bool injected) {
    if (revealed && !injected) hideForLocalUser("input");
}

void MonitorCurtain::dismissLocally(bool injected) {
    if (injected) return; // a viewer cannot press the rescue button remotely
    hideForLocalUser("button");
}

void MonitorCurtain::hideForLocalUser(std::string_view source) {
    // 1. The watcher sees a local click before the button does: one report.
    if (!revealed) return;
    // 2, 3.
    revealed = false;
    removeInputMonitors();
    // 4, 5. Unmapped is this server's transparent.
    if (x_) {
        for (auto w : covers) x_->setMapped(w, false);
        if (rescue) x_->setMapped(*rescue, false);
    }
    log().notice("curtain_dismissed_locally", {Platform::Log::pub("source", std::string(source))});
    // 6.
    if (onLocalDismiss) onLocalDismiss();
}

void MonitorCurtain::removeInputMonitors() {
    if (inputMonitor && x_) x_->watchInput(false, std::nullopt);
    inputMonitor = false;
}

void MonitorCurtain::screensChanged() {
    if (!x_) return;
    const auto monitors = x_->monitors();
    std::vector<Frame> frames;
    for (const auto& m : monitors) frames.push_back({double(m.x), double(m.y), double(m.width), double(m.height)});
    fitCovers(frames);
    if (onScreensChanged) onScreensChanged();
}

void MonitorCurtain::uncover() {
    const bool had = !covers.empty() || rescue;
    // 1, 2.
    revealed = false;
    removeInputMonitors();
    // 3.
    if (screenObserver && x_) x_->watchScreens(false, {});
    screenObserver = false;
    // 4, 5.
    if (x_) {
        for (auto w : covers) x_->destroy(w);
        if (rescue) x_->destroy(*rescue);
    }
    covers.clear();
    onScreen_.clear();
    rescue.reset();
    if (had) log().notice("curtain_uncovered");
}

ScreenLockSource standInScreenLockSource() {
    return [] {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            log().notice("screen_lock_state_not_observed", {Platform::Log::pub("state", std::string("unsupported here"))});
        return 0;
    };
}

int screenLockState(const ScreenLockSource& source) {
    if (!source) return 2;
    int state = source();
    return state == 0 || state == 1 ? state : 2;
}

} // namespace Kaldrevian
