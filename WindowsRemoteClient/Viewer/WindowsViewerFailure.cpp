/*
 * Ends a connection that failed, or gives up its picture and keeps its files. checkTimeouts() and
 * peerStateChanged() detect the loss; a timeout first tries keepFilesAfterVideoLoss(), while a
 * lost peer goes straight to fail(). fail() gathers its evidence before stop() and writes the
 * failure state after it, and it ignores calls whose generation is no longer the current one. The
 * fallback goes through continueWithFilesOnly() and resetVideoKeepingFiles(), which can itself end
 * in fail() when too many video tracks were retired.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Signalling/CodeSession.h"
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"
#include "WindowsRemoteClient/Video/LocalNetworkPath.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "WindowsRemoteClient/Video/StreamReceiver.h"

#include "Platform/Core/Localization.h"

#include <algorithm>
#include <limits>

namespace WindowsRemoteClient {

namespace {

constexpr const char* kEnded = "연결 종료";
constexpr const char* kNoNetwork = "이 기기에 사용 가능한 네트워크 연결이 없습니다.";
constexpr const char* kNoPeer = "연결 처리: 피어 생성 전 또는 확인 불가";
constexpr const char* kStalled = "화면 수신이 멈췄습니다. 다시 연결해 주세요.";
constexpr const char* kWindowsViewerFailureTimedOut = "연결 시간이 초과되었습니다.";
constexpr const char* kRestartScreen = "화면 연결을 새로 시작해 주세요.";
constexpr const char* kPeerLost = "컴퓨터 연결이 끊겼습니다. 다시 연결해 주세요.";
constexpr const char* kRecovering = "연결을 복구하고 있어요.";
constexpr const char* kConnected = "연결됨";
constexpr const char* kReceiving = "화면 수신 중…";
constexpr const char* kFilesConnected = "파일 연결됨";
constexpr double kStallLimit = 10;
constexpr double kFirstPictureLimit = 180;
constexpr double kFindingWindow = 15;
constexpr std::size_t kMaxRetiredTracks = 64;

// Stands in for a time that isn't set: it yields to a real time in std::max and makes now -
// distantPast infinite, so an unset time counts as longer ago than the limits here.
constexpr double distantPast = -std::numeric_limits<double>::infinity();

const char* yesNo(bool v) { return v ? "true" : "false"; }

} // namespace

WindowsModeContext WindowsViewer::modeContext() const {
    WindowsModeContext c;
    if (session) c.sessionID = session->sessionID();
    c.connected = connected;
    c.ending = ending;
    c.foreground = !backgrounded;
    c.interactive = interactive;
    c.mayConnect = canConnect && canConnect();
    if (auto native = nativePeer()) {
        c.controlChannelOpen = native->isControlChannelOpen();
        c.filesChannelOpen = native->isFilesChannelOpen();
        c.mediaChannelOpen = native->isMediaLibraryChannelOpen();
    } else if (auto channel = controlChannel()) {
        c.controlChannelOpen = channel->isControlChannelOpen();
    }
    c.ready = readyRecord();
    c.startedFilesOnly = initialFilesOnly;
    return c;
}

void WindowsViewer::fail(const std::string& detail, UUID current, bool policyDenied, WindowsRemoteOutcome outcome, unsigned site,
                         bool shownAsIs) {
    // 1. Not even the log hears of an earlier attempt's failure.
    if (generation != current) return;
    // 2. In the background and in the grace after it, the owner reconnects
    // instead of being told.
    const double now = environment_.wall();
    // With a grace until 100, a failure at 95 isn't reported and one at 100 is. A denied policy
    // overrides the caller's outcome.
    if (interactive && !backgrounded && now >= foregroundRecoveryUntil.value_or(distantPast) && !ending && outcomeObserver)
        outcomeObserver(policyDenied ? WindowsRemoteOutcome::policyDenied : outcome);
    // 3.-6. The detail can carry the PC's text or an address: private in the log.
    supportSignal = cloud ? cloud->localSignalEvidence() : std::nullopt;
    const std::string category = failureCategory(detail);
    recordSupportStep("terminal cause=" + category + " connected=" + yesNo(connected) + " firstFrame=" + yesNo(firstFrame) +
                      " ready=" + yesNo(readyRecord() != nullptr) + " source=" + std::to_string(site));
    lifecycleLog.error("session_failure", {Platform::Log::pub("source_line", site), Platform::Log::pub("category", category),
                                           Platform::Log::priv("detail", detail)});
    // 7.-8.
    const bool reconnectMark = !interactive && (session || cloud || codeCloud) && !ending;
    // This and the mark above are taken before stop() and written back after it, so what stop()
    // does to the viewer's state can't change them.
    const auto key = modePreferenceKey;
    // 9.
    std::vector<std::string> lines;
    if (cloud && cloud->failureContext()) lines.push_back(*cloud->failureContext());
    // The first cause that applies wins: no network, then a health finding from the last 15 s,
    // then the unconfirmed note. The finding is looked up by uptime, unlike now above, which is
    // wall time.
    if (localNetworkPath && localNetworkPath->unavailable()) {
        lines.push_back(Platform::localized(kNoNetwork));
    } else if (auto finding = interactive && !backgrounded ? connectionHealth.recentFinding(environment_.uptime(), kFindingWindow)
                                                            : std::nullopt) {
        lines.push_back(Kaldrevian::ConnectionHealthDiagnosis::endOfSessionNote(*finding));
    } else {
        lines.push_back(Kaldrevian::ConnectionHealthDiagnosis::unconfirmedNote());
    }
    if (!firstFrame) {
        if (!session || !session->peer()) lines.push_back(Platform::localized(kNoPeer));
        else if (auto native = nativePeer()) lines.push_back(native->connectionDiagnostics());
    }
    std::string diagnostic;
    for (const auto& line : lines) diagnostic += (diagnostic.empty() ? "" : "\n") + line;
    // The account session hears of the viewer's own failure before the stop
    // closes it: without that, a once-connected session that failed here
    // (a stalled picture, a lost peer) sent no failure record to the owner.
    if (cloud) cloud->markFailed();
    // 10.
    stop("failure");
    // 11.
    modePreferenceKey = key;
    needsForegroundReconnect = reconnectMark;
    hostLocked = policyDenied;
    setFailureDiagnostic(diagnostic);
    // 12. setFailure reports once per changed text.
    setFailure(shownAsIs ? detail : failureText(detail));
    // 13.
    status = Platform::localized(kEnded);
}

bool WindowsViewer::checkTimeouts(double now) {
    // 1.
    if (!interactive || backgrounded || ending) return false;
    // Once the modes are negotiated without a screen, no picture is expected and its absence is no
    // failure.
    if (sessionModes->negotiated && !sessionModes->wantsScreen) return false;
    std::string text;
    WindowsRemoteOutcome outcome = WindowsRemoteOutcome::unknown;
    // Time before the return to the foreground doesn't count as a stall. With the last frame at
    // 100 and a return at 130, now = 135 gives 5 s and passes; 141 gives 11 s and exceeds the 10 s
    // limit.
    const double resumed = foregroundResumedAt.value_or(distantPast);
    if (firstFrame) {
        // 2.
        if (!(now - std::max(lastFrame.value_or(distantPast), resumed) > kStallLimit)) return false;
        text = kStalled;
    } else {
        // 3.
        if (!(now - started > kFirstPictureLimit)) return false;
        text = kWindowsViewerFailureTimedOut;
        // The deadline outcome needs more than the timeout: no ready record, no locked host and
        // over 180 s since the return to the foreground, if there was one. Otherwise the outcome
        // stays unknown.
        if (!readyRecord() && !hostLocked && now - resumed > kFirstPictureLimit) outcome = WindowsRemoteOutcome::firstFrameDeadline;
    }
    // 4.-5.
    if (!keepFilesAfterVideoLoss(text, outcome)) fail(text, generation, false, outcome, 1964);
    return true;
}

bool WindowsViewer::keepFilesAfterVideoLoss(const std::string& text, WindowsRemoteOutcome outcome) {
    // Works on a copy, so a refused fallback leaves sessionModes untouched.
    auto modes = *sessionModes;
    if (!modes.canFallBack(modeContext())) return false;
    // 1.
    const auto action = modes.fallBack(text, outcome);
    sessionModes = modes;
    // 2.-3.
    continueWithFilesOnly(action);
    return true;
}

void WindowsViewer::continueWithFilesOnly(const WindowsModeAction& action) {
    const auto kept = session;
    resetVideoKeepingFiles(false);
    // The reset can end in fail(). Unless the same session is still there, nothing may be reported
    // or sent for it.
    if (!kept || session != kept) return;
    // The observer is taken out before it is called, so it hears of one outcome and a later fail()
    // finds none to tell.
    if (action.outcome)
        if (auto observer = std::exchange(outcomeObserver, nullptr)) observer(*action.outcome);
    if (action.supportStep) recordSupportStep(*action.supportStep);
    // Tells the PC the screen is off.
    sendScreenSharingChange();
}

void WindowsViewer::resetVideoKeepingFiles(bool keepDisplayFit) {
    // 1.
    sendReleaseAll();
    // 2.
    auto id = activeVideoTrackID();
    // Has to be read before ready is cleared below; the record fills in when no track is active.
    if (!id && readyRecord()) id = readyRecord()->videoTrackID;
    if (id) retiredVideoTracks.insert(*id);
    // With 64 tracks retired, a 65th ends the whole attempt, files included.
    if (retiredVideoTracks.size() > kMaxRetiredTracks)
        return fail(kRestartScreen, generation, false, WindowsRemoteOutcome::unknown, 202);
    // 3.
    if (auto native = nativePeer())
        if (auto receiver = native->windowsZorvikStream()) receiver->stop();
    if (zorvikStreamDisplay) zorvikStreamDisplay->reset();
    // 4.
    zorvikStreamOffer.reset();
    zorvikStreamTrackID = std::nullopt;
    track = std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>();
    ready = std::nullopt;
    firstFrame = false;
    gamepadStatus = std::nullopt;
    // 5.
    curtain.cancelPending();
    curtain.active = false;
    curtain.notice = std::nullopt;
    // 6.
    resetHostPointer();
    audioOutput = WindowsAudioOutputState{};
    textFocusPolicy = {};
    textFocusHint = std::nullopt;
    // A late answer then finds nothing pending, and handleDisplayFitResult() turns it away.
    pendingDisplayFit.reset();
    // 7.
    if (!keepDisplayFit) {
        // Forgets what the PC last answered, so the next screen's fit isn't taken for a repeat.
        // desiredDisplayFit isn't touched, so the window's wish survives and can be sent again.
        confirmedDesktopScale = std::nullopt;
        explicitFitPending = false;
        lastFitMatched = false;
        lastDisplayFit.reset();
    }
    // 8.
    displayFitNotice = std::nullopt;
    // Nothing in this method's normal path changes the generation, so the retry's own check
    // wouldn't stop it; it has to be cancelled.
    displayFitRetry.cancel();
    displayFitRetry = {};
    pendingVideoConfiguration.reset();
    pendingAdvancedVideo.reset();
    advancedVideoNotice = std::nullopt;
    comparison = WindowsComparisonState{};
    videoConfigurationTask.cancel();
    videoConfigurationTask = {};
    // 9.
    videoStatistics = {};
    metrics = std::string();
    realtimeStatus = Platform::localized(WindowsViewerText::waitingRealtime);
    receivedResolution = std::string("—");
    // 10.
    updateRemoteAudioPlayback(false);
    ownsIdleTimer = false;
    // 11.
    status = Platform::localized(kFilesConnected);
}

// States 4 and 5 end the attempt, 3 marks it as recovering and 2 as connected. Others are recorded
// as a support step and change nothing else.
void WindowsViewer::peerStateChanged(int state) {
    recordSupportStep("rtc=" + std::to_string(state));
    if (state == 4 || state == 5) {
        connected = false;
        const bool recoverable = backgrounded || environment_.wall() < foregroundRecoveryUntil.value_or(distantPast);
        fail(kPeerLost, generation, false, WindowsRemoteOutcome::unknown, 1631);
        if (!recoverable) return;
        // Has to follow fail(), which sets this flag itself and leaves it false for an interactive
        // viewer.
        needsForegroundReconnect = true;
        if (interactive && !backgrounded && onForegroundTransportRecovery) onForegroundTransportRecovery();
        return;
    }
    if (state == 3) {
        // Reads connected before it is cleared below, so a peer that wasn't connected at this
        // point isn't marked as reconnecting.
        if (connected && cloud && !cloud->isClosed()) cloud->markReconnecting();
        // A refused release keeps its held record: the input sending's rule.
        sendReleaseAll();
        connected = false;
        reconnecting = true;
        status = Platform::localized(kRecovering);
    } else if (state == 2) {
        if (cloud) cloud->markConnected();
        reconnecting = false;
        connected = true;
        sendVideoConfiguration();
        sendViewerActivity();
        const auto& m = *sessionModes;
        // The files text is shown when files have a status and the screen is off, unwanted or
        // paused by a failure; otherwise the first frame decides between connected and receiving.
        const bool screenOff = !m.screenEnabled || !m.wantsScreen || m.pausedScreenFailure.has_value();
        status = Platform::localized(m.hasFileStatus() && screenOff ? kFilesConnected : firstFrame ? kConnected : kReceiving);
    } else {
        return;
    }
    updateRemoteAudioPlayback(false);
}

// A playback error leaves the connection running and sets just a notice. An error from an earlier
// generation is dropped.
void WindowsViewer::showPlaybackFailure(UUID current, const std::string& errorText) {
    if (generation != current) return;
    audioNotice = Platform::localized("소리 재생: ") + failureText(errorText);
}

} // namespace WindowsRemoteClient
