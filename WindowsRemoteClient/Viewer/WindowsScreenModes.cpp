// Screen modes and the chroma choice on the facade: a choice is recorded on
// the viewer, then a task watches the running connection and asks the
// controller for one reconnect when the old mode still runs.
#include "WindowsRemoteClient/Viewer/WindowsScreenModes.h"

#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"

namespace WindowsRemoteClient {

namespace {

// Translates between raw mode strings and the enum, and carries a chosen mode over to a running
// connection. setScreenMode stores the choice and starts a polling coroutine, which waits for the
// chosen and applied modes to agree and gives up on failure or at a time limit. Each change has a
// generation id, so a superseded coroutine cannot clear the changing flag. Chroma takes a shorter
// path: it stores a preference and asks for the reconnect directly. The controls model reads the
// result from the facade.
constexpr const char* kPreparing = "선택한 화면 모드를 준비하고 있어요.";
constexpr const char* kReconnecting = "선택한 화면 모드로 다시 연결하고 있어요.";
constexpr const char* kViewerFailed = "화면 모드를 적용하지 못했어요. 다시 연결해 주세요.";
constexpr const char* kAtNextConnect = "선택한 모드는 연결을 종료하고 다시 접속하면 적용돼요.";
constexpr const char* kTimedOut = "화면 설정을 적용하지 못했어요. 연결 상태를 확인해 주세요.";
constexpr const char* kChromaKey = "viewer.chroma";
// All in seconds. The limit is counted from the end of the settle, so a change can run for about
// 20.25 seconds.
constexpr double kSettle = 0.25, kPoll = 0.1, kLimit = 20;

// Never fails, unlike windowsScreenMode: an unknown or empty string reads as standardHEVC. "testS"
// reads as realtime, whose own raw value is "realtimeHEVC", so converting there and back does not
// keep the text.
WindowsScreenMode modeOf(std::string_view raw) {
    if (raw == "s2") return WindowsScreenMode::general;
    if (raw == "testS") return WindowsScreenMode::realtime;
    return windowsScreenMode(raw).value_or(WindowsScreenMode::standardHEVC);
}

} // namespace

// These strings are stored as the viewer's selection and searched by windowsScreenMode, so each
// must stay distinct.
std::string_view rawValue(WindowsScreenMode mode) {
    switch (mode) {
    case WindowsScreenMode::general: return "s2";
    case WindowsScreenMode::standardHEVC: return "sillWebRTC";
    case WindowsScreenMode::realtime: return "realtimeHEVC";
    case WindowsScreenMode::compatible: return "standard";
    }
    // Reached only by a value outside the enumerators.
    return "sillWebRTC";
}

// Accepts only the exact strings rawValue gives, so "testS" yields an empty result here.
std::optional<WindowsScreenMode> windowsScreenMode(std::string_view raw) {
    for (auto mode : allWindowsScreenModes)
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

std::string title(WindowsScreenMode mode) {
    switch (mode) {
    case WindowsScreenMode::general: return Platform::localized("일반 모드");
    case WindowsScreenMode::standardHEVC: return Platform::localized("최고화질 모드");
    case WindowsScreenMode::realtime: return Platform::localized("저지연 목표");
    case WindowsScreenMode::compatible: return Platform::localized("호환 모드");
    }
    return {};
}

// ---- The facade's members

WindowsScreenMode RemoteSession::screenMode() const { return modeOf(*viewer_->videoMode); }

WindowsScreenMode RemoteSession::appliedScreenMode() const {
    const std::string& fixed = viewer_->requestedProductMode;
    // Asking for "s2" is not enough. Until it is accepted the connection counts as standardHEVC,
    // so a user who chose general still has a change outstanding.
    if (fixed == "s2") return viewer_->s2Accepted ? WindowsScreenMode::general : WindowsScreenMode::standardHEVC;
    return modeOf(fixed);
}

void RemoteSession::setScreenMode(WindowsScreenMode mode) {
    // 1.
    if (mode == screenMode()) {
        // Choosing the current mode again acts as a retry, but only when it is not yet applied and
        // a notice is showing. The stored selection is then left alone.
        if (mode == appliedScreenMode() || !screenModeNoticeText.get()) return;
    } else {
        // 2.
        viewer_->videoMode = std::string(rawValue(mode));
        // Saving takes no argument, so the new mode has to be on the viewer first.
        viewer_->saveVideoModeSelection();
    }
    // 3.
    beginScreenModeChange();
}

void RemoteSession::beginScreenModeChange() {
    screenModeTask_.cancel();
    // The new id is stored before the new task starts, so when the cancelled one reaches its
    // finish it no longer matches.
    const UUID g = UUID::random();
    screenModeGeneration_ = g;
    screenModeChangingFlag = true;
    screenModeNoticeText = std::optional<std::string>(Platform::localized(kPreparing));
    // The task gets a weak pointer, so a pending change does not keep the facade alive.
    screenModeTask_ = Platform::spawn(awaitScreenModeChange(weak_from_this(), g));
}

Platform::Task<void> RemoteSession::awaitScreenModeChange(std::weak_ptr<RemoteSession> weak, UUID g) {
    const auto finish = [&weak, g] {
        if (auto self = weak.lock()) self->finishScreenModeChange(g);
    };
    // 1. A cancelled sleep throws; every path ends in the finish.
    try {
        co_await Platform::sleepOnContinuousClock(Platform::seconds(kSettle));
    } catch (const Platform::CancellationError&) {
        finish();
        co_return;
    }
    // 2.
    double deadline = 0;
    // Stays 0 if the facade is already gone; the loop then ends at its first lock and never reads
    // it.
    if (auto self = weak.lock()) deadline = self->viewer_->environment().continuous() + kLimit;
    bool reconnectRequested = false;
    // 3. Bounded by the deadline: at most 200 polls and the settle.
    for (;;) {
        auto self = weak.lock();
        if (!self || co_await Platform::isCancelled()) break;
        const auto set = [&self](const char* text) { self->screenModeNoticeText = std::optional<std::string>(Platform::localized(text)); };
        WindowsViewer& v = *self->viewer_;
        // Tested before the connection state, so a failed viewer ends the wait at once and not at
        // the deadline.
        if (*v.failure) {
            set(kViewerFailed);
            break;
        }
        // The modes are compared only on a settled connection with a ready record. During a
        // transition or an ending the loop just polls on.
        if (!*self->modeTransition && !*v.ending && *v.connected && v.readyRecord()) {
            if (self->screenMode() == self->appliedScreenMode()) {
                self->screenModeNoticeText = std::nullopt;
                break;
            }
            if (!self->canReconnectMode || !self->canReconnectMode() || !self->onModeReconnect) {
                set(kAtNextConnect);
                break;
            }
            // One reconnect at most for each change. If a pending video change blocks it now, the
            // flag stays false and a later poll tries again.
            if (!reconnectRequested && self->canReconnectForScreenMode()) {
                set(kReconnecting);
                // Asked again after the notice is set, so the reconnect is skipped if the state
                // has changed in between.
                if (self->canReconnectForScreenMode()) self->onModeReconnect();
                reconnectRequested = true;
            }
        }
        if (self->viewer_->environment().continuous() >= deadline) {
            set(kTimedOut);
            break;
        }
        // Releases the facade for the length of the sleep, so it can be destroyed meanwhile. The
        // next round locks it again.
        self.reset();
        try {
            co_await Platform::sleepOnContinuousClock(Platform::seconds(kPoll));
        } catch (const Platform::CancellationError&) {
            break;
        }
    }
    finish();
}

void RemoteSession::finishScreenModeChange(UUID g) {
    // A superseded task leaves the current one's state alone.
    if (screenModeGeneration_ == g && screenModeChangingFlag.get()) screenModeChangingFlag = false;
}

// Stricter than the loop's own test: a pending video configuration or display fit also holds the
// reconnect back.
bool RemoteSession::canReconnectForScreenMode() const {
    const WindowsViewer& v = *viewer_;
    return canReconnectMode && canReconnectMode() && onModeReconnect && !*modeTransition && !*v.ending && *v.connected &&
           !v.pendingVideoConfiguration && !v.pendingDisplayFit && screenMode() != appliedScreenMode();
}

bool RemoteSession::canChangeChroma() const {
    const WindowsViewer& v = *viewer_;
    const SessionReady* r = v.readyRecord();
    // The null test must come first. The modes must also agree, so a chroma change never overlaps
    // an unfinished mode change.
    return r && r->windowsChromaVersion == 1 && *v.canDecode444 && canReconnectMode && canReconnectMode() && *v.connected &&
           !*v.ending && !screenModeChangingFlag.get() && !v.pendingDisplayFit && !*modeTransition && !v.pendingVideoConfiguration &&
           !v.pendingAdvancedVideo && !v.fixedVideoBaseline && screenMode() == appliedScreenMode();
}

void RemoteSession::setChroma(bool wants444) {
    if (!canChangeChroma()) return;
    Platform::UserDefaults& defaults = *viewer_->environment().defaults;
    // A missing preference counts as 420, so asking for 420 with nothing stored neither writes nor
    // reconnects.
    const bool current = defaults.string(kChromaKey) == std::optional<std::string>("444");
    if (wants444 == current) return;
    defaults.set(kChromaKey, Platform::Json::Value(std::string(wants444 ? "444" : "420")));
    // The chroma is fixed in the hello: it takes effect with the next connection.
    if (onModeReconnect) onModeReconnect();
}

void RemoteSession::clearSettledScreenModeNotice() {
    const WindowsViewer& v = *viewer_;
    // The notice stays while the connection is failed, ending, in transition or not ready, since
    // the modes cannot be judged as settled then.
    if (!screenModeNoticeText.get() || *modeTransition || *v.ending || *v.failure || !*v.connected || !v.readyRecord()) return;
    if (screenMode() == appliedScreenMode()) screenModeNoticeText = std::nullopt;
}

// ---- The controls' model

WindowsScreenModeControlsModel::WindowsScreenModeControlsModel(std::shared_ptr<RemoteSession> session)
    : session_(std::move(session)) {
    // Filled before observing, so the first refresh has content to compare with.
    content_ = contentOf(*session_);
    observation_ = session_->changes.observe([this] { refresh(); });
}

void WindowsScreenModeControlsModel::refresh() {
    auto next = contentOf(*session_);
    // The session announces many changes that do not touch these controls; equal content stops
    // them here.
    if (next == content_) return;
    content_ = std::move(next);
    // Notified after the new content is stored, so a listener that reads it gets the new values.
    changes.notify();
}

void WindowsScreenModeControlsModel::select(WindowsScreenMode mode) { session_->setScreenMode(mode); }

// Needs no model instance, so RemoteSession::screenModeControls can use it directly.
WindowsScreenModeControlsModel::Content WindowsScreenModeControlsModel::contentOf(const RemoteSession& session) {
    using Platform::localized;
    const WindowsViewer& v = session.windowsViewer();
    Content c;
    c.header = localized("화면 모드");
    // 1. realtime and compatible can be read but are never offered here.
    c.selection = session.screenMode();
    c.options = {{WindowsScreenMode::general, title(WindowsScreenMode::general), std::nullopt},
                 {WindowsScreenMode::standardHEVC, title(WindowsScreenMode::standardHEVC), std::nullopt}};
    // 2.-5.
    const auto applied = session.appliedScreenMode();
    // With general chosen and standardHEVC applied, the caption is the prefix followed by "최고화질
    // 모드". The title is already localized, so only the prefix is looked up here.
    if (c.selection != applied) c.appliedCaption = localized("적용된 모드: ") + title(applied);
    if (auto notice = session.screenModeNotice()) c.notice = localized(*notice);
    if (const auto& transport = *v.videoTransportNotice) c.transportNotice = localized(*transport);
    // Tests the exact string, so "testS" shows no status although modeOf reads it as realtime.
    if (v.requestedMode == "realtimeHEVC") c.realtimeStatus = *v.realtimeStatus;
    return c;
}

} // namespace WindowsRemoteClient
