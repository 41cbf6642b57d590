/*
 * Keeps the viewer's half of the screen on/off exchange as a small state machine whose clock and
 * channel state are passed in by the caller. A wish travels from desired to pending in
 * nextRequest, and pending is cleared by a matching answer or by fallBack. negotiate has to come
 * first, because requests, answers, file statuses and heartbeats are held back until negotiated is
 * set. File statuses feed both the recovery logic and canFallBack, so the stored one decides
 * whether a video failure can leave the session running.
 */
#include "WindowsRemoteClient/Protocol/SessionModes.h"

#include <algorithm>

namespace WindowsRemoteClient {

namespace {
// Gives the text for a PC result. No value also clears an older notice, since the caller assigns
// it unconditionally.
std::optional<std::string> resultNotice(std::string_view w) {
    if (w == "busy") return "PC가 다른 화면 변경을 처리 중이에요. 잠시 후 다시 시도해 주세요.";
    if (w == "hardwareUnavailable") return "PC 화면 전송을 시작하지 못했어요. PC의 화면 공유 상태를 확인해 주세요.";
    if (w == "videoChannelUnavailable") return "화면을 다시 보려면 PC에 새로 연결해 주세요.";
    if (w == "restoreFailed") return "PC 화면 설정을 복원하지 못했어요. Windows 디스플레이 설정을 확인해 주세요.";
    if (w == "requestConflict" || w == "separateDisplayFitRequired") return "화면 공유 변경을 적용하지 못했어요. 다시 시도해 주세요.";
    return std::nullopt; // "applied", "noChange"
}
} // namespace

// Refuses the whole record before storing anything, so a bad status leaves the previous one in
// force. A notice of 1024 bytes passes, one of 1025 does not.
bool WindowsSessionModes::acceptFileStatus(const FileSessionStatus& s, const UUID& sessionID) {
    if (!negotiated || s.sessionID != sessionID || s.windowsSessionModesVersion != 1 || !s.direct) return false;
    if (s.windowsNotice && utf8Bytes(*s.windowsNotice) > 1024) return false;
    fileStatus = s;
    screenEnabled = !s.filesOnly;
    if (s.windowsNotice) notice = SessionModeText::screenStopped; // the PC's own wording is never shown
    return true;
}

// Reads the status that acceptFileStatus has just stored, so it must run after it.
bool WindowsSessionModes::beginScreenRecovery(double now) {
    if (!negotiated || !fileStatus || !fileStatus->filesOnly || fileStatus->locked || !fileStatus->windowsScreenRecoveryID)
        return false;
    if (lastRecoveryID == fileStatus->windowsScreenRecoveryID) return false;
    // The id is spent even when the attempt below is turned down, so a repeat of the same status
    // cannot start one later.
    lastRecoveryID = fileStatus->windowsScreenRecoveryID;
    // Sliding window of 60 s: with attempts at 10 and 20, a new id at 69 is refused, while at 70
    // the first has dropped out and one is allowed.
    std::erase_if(recoveryAttempts, [now](double t) { return now - t >= 60; });
    if (wantsScreen && desired.value_or(true) && !pending && recoveryAttempts.size() < 2) {
        recoveryAttempts.push_back(now);
        desired = true;
        notice = SessionModeText::recovering;
        return true;
    }
    return false;
}

bool WindowsSessionModes::acceptScreenSharingAnswer(const ScreenSharingRequest& a, const UUID& sessionID) {
    if (!negotiated || a.sessionID != sessionID) return false;
    // Only the outstanding request can be answered; a late answer to one given up by fallBack
    // finds no matching id.
    if (!pending || pending->requestID != a.requestID) return false;
    if (!a.windowsResult || !isScreenSharingResult(*a.windowsResult) || a.displayFit) return false;
    pending.reset();
    sentAt.reset();
    // Follows the state the answer states, not the one asked for: a "busy" answer to an enable
    // request may still say off.
    screenEnabled = a.enabled;
    notice = resultNotice(*a.windowsResult);
    return true;
}

std::optional<std::string> WindowsSessionModes::negotiate(const SignalHello& pc, std::string_view mode, bool initialFilesOnly) {
    if (!pc.acceptsSessionModes(mode, initialFilesOnly)) return std::string(SessionModeText::refused);
    negotiated = pc.windowsSessionModesVersion == 1;
    // Both start off only for a negotiated files-only session.
    screenEnabled = wantsScreen = !(negotiated && initialFilesOnly);
    return std::nullopt;
}

std::optional<WindowsModeAction> WindowsSessionModes::userSwitch(bool on, const WindowsModeContext& c) {
    if (!c.connected || c.ending) return std::nullopt;
    // Switching off is taken in the background too; only switching on needs the user present.
    if (on && (!c.foreground || !c.interactive)) return std::nullopt;
    WindowsModeAction a;
    a.stopPreservingDisplayFit = true;
    a.screenIntentChanged = true;
    // Must be read before wantsScreen is overwritten below.
    a.restartFirstFrameClock = on && !wantsScreen;
    if (negotiated) {
        wantsScreen = on;
        desired = on;
        notice.reset();
        pausedScreenFailure.reset();
    }
    return a;
}

std::optional<ScreenSharingRequest> WindowsSessionModes::nextRequest(double now, const WindowsModeContext& c) {
    if (!c.connected || c.ending || !c.controlChannelOpen || !c.sessionID) return std::nullopt;
    const bool target = c.foreground && c.interactive;
    if (!negotiated || pending || !desired) return std::nullopt;
    if (*desired && !target) return std::nullopt;
    // Returns before desired is cleared, so a wish made too early is kept for a later call.
    if (lastSent && now - *lastSent < 0.6) return std::nullopt;
    const bool wish = *desired;
    desired.reset();
    // Only a redundant "on" is dropped. An "off" is sent even when the screen is already off.
    if (wish && screenEnabled) return std::nullopt;
    ScreenSharingRequest r{*c.sessionID, UUID::random(), wish, std::nullopt, std::nullopt};
    pending = r;
    sentAt = lastSent = now;
    return r;
}

std::optional<WindowsModeAction> WindowsSessionModes::afterAnswer(const ScreenSharingRequest& answer, const WindowsModeContext& c) {
    if (!c.sessionID || !acceptScreenSharingAnswer(answer, *c.sessionID)) return std::nullopt;
    if (wantsScreen && answer.windowsResult == "videoChannelUnavailable" && notice) {
        // The notice was set by the accepted answer just above. It is passed by value, so fallBack
        // can clear notice without losing the text.
        if (canFallBack(c)) return fallBack(*notice, WindowsRemoteOutcome::unknown);
        if (!c.startedFilesOnly) {
            WindowsModeAction end;
            end.endSession = *notice;
            return end;
        }
    }
    WindowsModeAction a;
    a.stopPreservingDisplayFit = true;
    if (answer.enabled) a.restartFrameClocks = true;
    else a.resetVideo = true;
    return a;
}

std::optional<WindowsModeAction> WindowsSessionModes::afterFileStatus(const FileSessionStatus& s, double now,
                                                                      const WindowsModeContext& c) {
    if (!c.sessionID || !acceptFileStatus(s, *c.sessionID)) return std::nullopt;
    WindowsModeAction a;
    if (s.locked) {
        a.endSession = SessionModeText::locked;
        return a;
    }
    a.withdrawRead = !s.readAllowed;
    a.preserveDisplayFitForRecovery = beginScreenRecovery(now);
    // While an enable request is outstanding, a files-only status may simply predate its answer,
    // so the video is left alone.
    if (s.filesOnly && !(pending && pending->enabled)) a.resetVideo = true;
    a.sendActivity = true;
    return a;
}

WindowsModeAction WindowsSessionModes::tick(double now, const WindowsModeContext& c) {
    WindowsModeAction a;
    if (!c.connected || !c.foreground || !c.sessionID) return a;
    if (negotiated && (!lastHeartbeat || now - *lastHeartbeat >= 3)) {
        lastHeartbeat = now;
        a.heartbeatFor = *c.sessionID;
    }
    // The limit is exclusive: sent at 100, the request is still waiting at 108 and timed out at
    // 108.01.
    if (c.interactive && sentAt && now - *sentAt > 8) {
        const bool enabling = pending && pending->enabled;
        if (enabling && canFallBack(c)) {
            auto f = fallBack(SessionModeText::timedOut, WindowsRemoteOutcome::firstFrameDeadline);
            // lastHeartbeat has already moved on, so without this copy the beat due now would be
            // skipped.
            f.heartbeatFor = a.heartbeatFor;
            return f;
        }
        a.endSession = SessionModeText::noAnswer;
    }
    return a;
}

bool WindowsSessionModes::canFallBack(const WindowsModeContext& c) const {
    if (c.ending || !c.connected || !c.foreground || !c.mayConnect || !negotiated || !wantsScreen) return false;
    // A status from another session proves nothing about this one, hence the id comparison.
    if (!c.sessionID || !fileStatus || fileStatus->sessionID != *c.sessionID || !fileStatus->channelReady || fileStatus->locked)
        return false;
    // An unreported lock state does not block the fall-back; only an explicit true does.
    if (c.ready && c.ready->screenLocked == true) return false;
    return c.controlChannelOpen && (c.mediaChannelOpen || c.filesChannelOpen);
}

WindowsModeAction WindowsSessionModes::fallBack(std::string failureText, WindowsRemoteOutcome outcome) {
    // An outstanding request would make nextRequest hold back the switch-off set up below.
    pending.reset();
    sentAt.reset();
    wantsScreen = false;
    desired = false; // the next request asks the PC to switch its screen off
    notice.reset();
    pausedScreenFailure = std::move(failureText);
    WindowsModeAction a;
    a.resetVideo = true;
    if (!outcomeReported) {
        outcomeReported = true;
        a.outcome = outcome;
    }
    a.supportStep = SessionModeText::supportStep;
    return a;
}

} // namespace WindowsRemoteClient
