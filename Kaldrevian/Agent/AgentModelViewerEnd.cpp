// What the viewer ends or shrinks: its request to end the session, its switch
// between screen and files only, and the presence time-out when it goes silent.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/AgentModelCaptureStop.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Files/FileTypes.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/ContinuousSleep.h"

namespace Kaldrevian {

namespace {

using M = ControlMessage;

// A viewer silent this long has gone away.
constexpr double presenceTimeoutSeconds = 15;
// A peer recovering a lost transport gets this long before anyone times out.
constexpr double transportLossGraceSeconds = 10;
// The viewer reads `sessionEnded` before the host tears the session down.
constexpr auto endConfirmationDelay = Platform::seconds(2);

constexpr const char* endingText = "화면 공유 중단 · 세션 종료 중";
constexpr const char* endedText = "세션 종료 · 승인된 기기 접속 대기";
constexpr const char* timedOutText = "iPhone·iPad의 연결이 종료되어 화면 전송을 멈췄습니다.";
constexpr const char* screenOffText = "Mac 연결 유지 · 화면 전송 꺼짐";
constexpr const char* restoreFailedText = "Mac 화면 설정 복원 실패 · 디스플레이 설정을 확인해 주세요.";

// The end request still stands: the same ending id and the same peer.
bool stillEnding(const AgentModel& m, const NativePeer* peer, const UUID& sessionID) {
    return m.endingSessionID == sessionID && m.isCurrentPeer(peer);
}

Platform::Task<void> viewerEndFinish(std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> weakPeer, UUID sessionID) {
    try {
        co_await Platform::sleepOnContinuousClock(endConfirmationDelay);
    } catch (const Platform::CancellationError&) {
        // A cancelled wait ends the session all the same.
    }
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    if (!m || !peer || !stillEnding(*m, peer.get(), sessionID)) co_return;
    m->endSession(endedText, std::nullopt);
}

Platform::Task<void> viewerEndTask(std::shared_ptr<AgentModel> m, std::weak_ptr<NativePeer> weakPeer, UUID sessionID) {
    std::weak_ptr<AgentModel> weak = m;
    // 2.
    {
        auto peer = weakPeer.lock();
        if (!peer || !stillEnding(*m, peer.get(), sessionID)) co_return;
    }
    // 3.
    auto capture = m->capture;
    m.reset();
    co_await stopSessionCapture(capture);
    // 4.
    m = weak.lock();
    if (!m) co_return;
    m->setCaptureActive(false);
    m->audioActive = false;
    // 5.
    if (auto peer = weakPeer.lock(); !peer || !stillEnding(*m, peer.get(), sessionID)) co_return;
    // 6.
    auto fit = m->desktopDisplayFit;
    m.reset();
    const DisplayFitResult restored = co_await fit->restore(sessionID, "viewer_session_end");
    (void)restored;
    m = weak.lock();
    auto peer = weakPeer.lock();
    if (!m || !peer) co_return;
    // 7, 8. A refused send does not hold the end back.
    m->status = std::string(endingText);
    peer->sendControl(ControlMessage{M::SessionEnded{sessionID}}, "control-reliable");
    // 9.
    AgentModel::startTask([weak, weakPeer, sessionID] { return viewerEndFinish(weak, weakPeer, sessionID); });
}

Platform::Task<void> screenOffTask(std::shared_ptr<AgentModel> m, std::weak_ptr<NativePeer> weakPeer,
                                   std::weak_ptr<AuthenticatedSession> weakSession) {
    std::weak_ptr<AgentModel> weak = m;
    auto sameSession = [&](const AgentModel& model) {
        auto s = weakSession.lock();
        return s && model.session == s;
    };
    // 2.
    if (!weakPeer.lock() || !sameSession(*m)) co_return;
    const UUID sessionID = m->session->sessionID;
    // 3.
    auto capture = m->capture;
    m.reset();
    co_await stopSessionCapture(capture);
    m = weak.lock();
    if (!m) co_return;
    // 4.
    m->setCaptureActive(false);
    // 5.
    auto fit = m->desktopDisplayFit;
    m.reset();
    const DisplayFitResult restored = co_await fit->restore(sessionID, "viewer_screen_off");
    m = weak.lock();
    // 6.
    if (!m || !sameSession(*m)) co_return;
    m->geometry.reset();
    if (m->session->filesOnly) {
        m->status = std::string(restored == DisplayFitResult::failed ? restoreFailedText : screenOffText);
    } else if (auto peer = weakPeer.lock()) {
        // The viewer turned the picture on again meanwhile.
        m->startCapture(peer, false);
    }
    m->sendFileSessionStatus();
}

void presenceTick(AgentModel& m, const std::shared_ptr<NativePeer>& peer) {
    // 1.
    if (!m.isCurrentPeer(peer.get())) return;
    const double now = Platform::uptimeSeconds();
    const auto& presence = m.viewerPresence;
    // 2.
    if (presence.transportLossAt && now < *presence.transportLossAt + transportLossGraceSeconds) return;
    const bool filesSilent = now - m.fileHeartbeatAt > presenceTimeoutSeconds;
    bool timedOut = false;
    if (m.session->filesOnly) {
        // 3.
        timedOut = filesSilent;
    } else {
        // 4.
        const bool foreground = !presence.backgroundUntil || now >= *presence.backgroundUntil;
        const bool silent = presence.lastSeen && now - *presence.lastSeen >= presenceTimeoutSeconds;
        timedOut = foreground && silent && (!m.session->remoteSupportsSessionModes() || filesSilent);
    }
    if (!timedOut) return;
    // 5.
    peer->recordConnectionAttempt("heartbeat_timeout");
    m.endSession(timedOutText, std::nullopt);
}

} // namespace

// ---- the viewer's end request ----

void AgentModel::handleViewerEndSession(UUID sessionID, const std::shared_ptr<NativePeer>& peer) {
    // 1, 2.
    cancelDisplayFitRequests();
    endingSessionID = sessionID;
    // 3, 4. Held keys and buttons are released at once.
    stopWindowCaptures();
    input->endSession();
    // 5.
    frames->setPeer(nullptr, false);
    frames->setAudioEnabled(false);
    // 6-9.
    if (fileEngine) fileEngine->detach();
    discardFinderPhotoReceiver();
    if (filePump) filePump->reset();
    filePump.reset();
    if (mediaHost) mediaHost->stop();
    mediaHost.reset();
    // 10.
    focusHintGeneration = UUID::random();
    // 11.
    hostPointerTimer.cancel();
    hostPointerLast.reset();
    lockStateTimer.cancel();
    viewerPresenceTimer.cancel();
    // 12.
    if (idleCaptureTask) idleCaptureTask->cancel();
    idleCaptureGeneration = UUID::random();
    // 13.
    std::weak_ptr<NativePeer> weakPeer = peer;
    chainCaptureOperation([weakPeer, sessionID](std::shared_ptr<AgentModel> m) {
        return viewerEndTask(std::move(m), weakPeer, sessionID);
    });
}

bool AgentModel::endAsViewerAsked() {
    if (!endingSessionID || !session || *endingSessionID != session->sessionID) return false;
    endSession(endedText, std::nullopt);
    return true;
}

// ---- the screen-sharing switch ----

void AgentModel::handleScreenSharingRequest(const ScreenSharingRequest& request, const std::shared_ptr<NativePeer>& peer) {
    // 1-3.
    if (!isCurrentPeer(peer.get()) || !sharing.get()) return;
    if (request.displayFit && !request.displayFit->isValid()) return;
    const ControlMessage confirmation{M::ScreenSharingChanged{request}};
    // 4.
    if (request.enabled != session->filesOnly) {
        peer->sendControl(confirmation, "control-reliable");
        lastFileStatus.reset();
        sendFileSessionStatus();
        if (request.enabled) {
            sendPreVideoStatus();
            sendSessionReady();
        }
        return;
    }
    // 5.
    cancelFrameRecoveryCheck();
    cancelDisplayFitRequests();
    session->setScreenSharing(request.enabled, request.displayFit);
    stopWindowCaptures();
    const double now = Platform::uptimeSeconds();
    fileHeartbeatAt = now;
    viewerPresence = ViewerPresence{};
    viewerPresence.lastSeen = now;
    initialDisplayFitSession.reset();
    preparedDisplayFit.reset();
    lastFileStatus.reset();
    peer->sendControl(confirmation, "control-reliable");
    if (request.enabled) {
        // 6.
        preVideoEpoch = UUID::random();
        captureUnavailable = false;
        frames->setPeer(nullptr, false);
        startCapture(peer, false);
        sendPreVideoStatus();
    } else {
        // 7.
        input->endSession();
        frames->setPeer(nullptr, false);
        frames->setAudioEnabled(false);
        audioActive = false;
        focusHintGeneration = UUID::random();
        hostPointerTimer.cancel();
        if (idleCaptureTask) idleCaptureTask->cancel();
        std::weak_ptr<NativePeer> weakPeer = peer;
        std::weak_ptr<AuthenticatedSession> weakSession = session;
        chainCaptureOperation([weakPeer, weakSession](std::shared_ptr<AgentModel> m) {
            return screenOffTask(std::move(m), weakPeer, weakSession);
        });
    }
    // 8.
    sendFileSessionStatus();
    startViewerPresenceTimer();
}

// ---- presence ----

void AgentModel::startViewerPresenceTimer() {
    // 1, 2.
    if (!viewerPresence.lastSeen) viewerPresence.lastSeen = Platform::uptimeSeconds();
    if (viewerPresenceTimer.isActive()) return;
    // 3.
    std::weak_ptr<AgentModel> weak = weak_from_this();
    std::weak_ptr<NativePeer> weakPeer = currentPeer();
    viewerPresenceTimer = Platform::MainActor::every(Platform::seconds(1), [weak, weakPeer] {
        auto m = weak.lock();
        auto peer = weakPeer.lock();
        if (m && peer) presenceTick(*m, peer);
    });
}

std::optional<double> AgentModel::sessionEndsWithin() const {
    if (!session) return std::nullopt;
    if (endingSessionID) return 2.0; // the viewer's end request finishes 2 s after it was told
    const double now = Platform::uptimeSeconds();
    const double seen = viewerPresence.lastSeen.value_or(now);
    double at = seen + presenceTimeoutSeconds;
    if (viewerPresence.transportLossAt) at = std::max(at, *viewerPresence.transportLossAt + transportLossGraceSeconds);
    return std::max(0.0, at - now);
}

} // namespace Kaldrevian
