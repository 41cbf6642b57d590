#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"

#include "Platform/Core/Localization.h"

#include <algorithm>
#include <limits>

namespace WindowsRemoteClient {

namespace {

constexpr const char* kWindowsViewerTickProtectExisting = "기존 연결을 보호하기 위해 컴퓨터 연결을 종료했습니다.";
constexpr const char* kWindowsViewerTickConnected = "연결됨";
constexpr const char* kVideoNoAnswer = "화질 설정 변경 응답이 없어 연결을 종료했어요. 다시 연결해 주세요.";
constexpr const char* kAdvancedNoAnswer = "고급 영상 설정 응답이 없어 연결을 종료했어요. 다시 연결해 주세요.";
constexpr const char* kFitNoAnswer = "화면 설정 변경 응답이 없어 연결을 종료했어요. 다시 연결해 주세요.";
constexpr double kForegroundGrace = 12;
constexpr double kAnswerWait = 8;
constexpr double kNudgeWait = 2;

constexpr double windowsViewerTickDistantPast = -std::numeric_limits<double>::infinity();

} // namespace

bool WindowsViewer::setBackgrounded(bool value) {
    // 1.-2.
    if (backgrounded == value) return false;
    backgrounded = value;
    // 3.
    if (!value) {
        foregroundRecoveryUntil = environment_.wall() + kForegroundGrace;
        inputClock = WindowsInputClock{};
        sendInputClockProbe();
    }
    // 4.
    if (cloud) cloud->setBackgrounded(value);
    // 5.
    if (value) {
        clipboard.finish(std::nullopt);
        clipboard.text = std::nullopt;
        videoStatistics = {};
        metrics = std::string();
        connectionHealth = {};
        connectionDiagnosis = std::nullopt;
        networkSlow = false;
    }
    // 6.
    sendViewerActivity();
    // 7.
    if (auto native = nativePeer()) native->setViewerBackgrounded(value);
    // 8.
    if (zorvikStreamDisplay) zorvikStreamDisplay->setSuspended(value);
    // 9.
    updateRemoteAudioPlayback(false);
    sendInput(InputKind::heartbeat);
    return true;
}

void WindowsViewer::restartForegroundClocks() {
    const double now = environment_.wall(), uptime = environment_.uptime();
    started = now;
    foregroundResumedAt = now;
    auto modes = *sessionModes;
    modes.foregrounded(uptime);
    sessionModes = modes;
    if (pendingDisplayFit) pendingDisplayFit->started = uptime;
    if (pendingVideoConfiguration) pendingVideoConfiguration->started = uptime;
    sendInputClockProbe();
}

void WindowsViewer::applyInteractive() {
    if (auto native = nativePeer()) native->setViewerInteractive(interactive);
    if (interactive) return;
    connectionHealth = {};
    connectionDiagnosis = std::nullopt;
    networkSlow = false;
}

void WindowsViewer::frameRendered(const std::string& trackID) {
    // 1.
    const auto active = activeVideoTrackID();
    if (!active || *active != trackID) return;
    // 2.
    if (!canConnect()) return fail(kWindowsViewerTickProtectExisting, generation, false, WindowsRemoteOutcome::unknown, 1977);
    // 3.
    if (!ownsIdleTimer) {
        previousIdleTimer = false;
        ownsIdleTimer = true;
    }
    // 4.-5.
    lastFrame = environment_.wall();
    if (firstFrame) return;
    // 6.
    if (outcomeObserver) outcomeObserver(WindowsRemoteOutcome::frame);
    // 7. The account session reports it once, and never for a files-only one.
    if (cloud) cloud->markFirstFrame();
    // 8.-9.
    recordSupportStep("first_frame");
    firstFrame = true;
    status = Platform::localized(kWindowsViewerTickConnected);
    // 10.
    updateRemoteAudioPlayback(false);
    sendVideoConfiguration();
    sendDisplayFit();
}

void WindowsViewer::tick(UUID current) {
    // 1.
    if (generation != current) return;
    // 2.
    if (!canConnect()) return fail(kWindowsViewerTickProtectExisting, current, false, WindowsRemoteOutcome::unknown, 1977);
    // 3.
    refreshLatencySummary();
    sendInputClockProbe();
    sendAutomaticFeedback();
    sendViewerActivity();
    sendScreenSharingChange();
    if (generation != current) return;
    const double now = environment_.wall(), uptime = environment_.uptime();
    // 4. and 5.1: the session modes' own tick.
    auto modes = *sessionModes;
    const auto action = modes.tick(uptime, modeContext());
    sessionModes = modes;
    if (action.heartbeatFor)
        if (auto channel = controlChannel())
            channel->sendControl(ControlMessage{ControlMessage::FileHeartbeat{*action.heartbeatFor}}, ChannelLabel::controlReliable);
    if (action.endSession) return fail(*action.endSession, current, false, WindowsRemoteOutcome::unknown, 1914);
    if (action.resetVideo) return continueWithFilesOnly(action);
    // 5.2-5.4.
    if (interactive) {
        if (pendingVideoConfiguration && uptime - pendingVideoConfiguration->started > kAnswerWait)
            return fail(kVideoNoAnswer, current, false, WindowsRemoteOutcome::unknown, 1917);
        if (pendingAdvancedVideo && uptime - pendingAdvancedVideo->started > kAnswerWait)
            return fail(kAdvancedNoAnswer, current, false, WindowsRemoteOutcome::unknown, 1920);
        if (pendingDisplayFit && uptime - pendingDisplayFit->started > kAnswerWait)
            return fail(kFitNoAnswer, current, false, WindowsRemoteOutcome::unknown, 1923);
    }
    // 6. The display announces only the first frame of a stream; this keeps
    // the stalled-picture clock moving while it presents.
    if (firstFrame && isStreamVideoMode(requestedMode) && zorvikStreamDisplay && zorvikStreamDisplay->presentsRecently())
        lastFrame = now;
    // 7.
    if (zorvikStreamOffer) {
        std::string text = Platform::localized("목표 ") + std::to_string(zorvikStreamOffer->fps) +
                           Platform::localized(" FPS (실측 표시 FPS 아님)");
        const auto* r = readyRecord();
        const auto timing = videoStatistics.text(r ? r->windowsVideoStatisticsVersion : std::nullopt, activeVideoTrackID(),
                                                 r ? std::optional<UUID>(r->geometry.epoch) : std::nullopt, uptime);
        if (timing && *timing == WindowsVideoStatistics::waitingLine)
            text += "\n" + Platform::localized(WindowsVideoStatistics::waitingLine);
        else if (timing)
            text = *timing;
        metrics = text;
    }
    // 8.
    if (canConfigureAutomaticVideo() && !firstFrame) sendVideoConfiguration();
    if (generation != current) return;
    // 9.
    flushGamepadDeliveryLog(false);
    // 10. A release that could not go while the gate was open goes now.
    if (!inputAllowed() && (!keyboardModifiers->empty() || !physicalKeys().empty()))
        sendInput(InputKind::releaseAll, std::nullopt, preservesGamepadOnRelease());
    if (generation != current) return;
    // 11.
    if (connected) sendInput(InputKind::heartbeat);
    if (generation != current) return;
    if (!interactive) return;
    // 12.1.
    const auto& m = *sessionModes;
    if (m.hasFileStatus() && (m.pausedScreenFailure || (!m.screenEnabled && !(m.pending && m.pending->enabled)))) return;
    // 12.2.
    const auto* r = readyRecord();
    if (connected && !backgrounded && !hostLocked && !reconnecting && !ending && zorvikStreamOffer && r &&
        r->videoTrackID == zorvikStreamOffer->trackID && !pendingVideoConfiguration && !pendingDisplayFit) {
        const double shown = firstFrame ? lastFrame.value_or(windowsViewerTickDistantPast) : started;
        const double reference = std::max(foregroundResumedAt.value_or(windowsViewerTickDistantPast), shown);
        if (now - reference >= kNudgeWait && now - lastKeyframeRequest.value_or(windowsViewerTickDistantPast) >= kNudgeWait) requestKeyframe(current);
    }
    // 12.3.
    checkTimeouts(now);
}

} // namespace WindowsRemoteClient
