// Session wiring, the heartbeat, the first-frame deadline and the one teardown.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include <cmath>
#include <cstdlib>

namespace Kaldrevian {

using Platform::localized;

std::shared_ptr<NativePeer> MacAssistanceViewer::currentPeer() const {
    return session ? std::dynamic_pointer_cast<NativePeer>(session->peer()) : nullptr;
}

// A released connection must not reach an idle viewer: both sides absent is no match.
void MacAssistanceViewer::adoptPeer(const std::shared_ptr<SessionPeer>& peer, const std::weak_ptr<ManualConnection>& from) {
    auto sender = from.lock();
    if (!sender || sender != connection) return;
    if (auto native = std::dynamic_pointer_cast<NativePeer>(peer)) wireSession(native);
}

std::pair<std::string, std::optional<std::string>> MacAssistanceViewer::failureNotice(const std::string& message) {
    // A recovery that timed out is a lost peer: its counters follow the prefix.
    const std::string recovery = localized("화면 연결 복구 시간 초과 · ");
    if (message.starts_with(recovery)) return {localized(peerLostText), message.substr(recovery.size())};
    // Other peer failures put their counters after the first line.
    const auto lineEnd = message.find('\n');
    if (lineEnd == std::string::npos) return {message, std::nullopt};
    return {message.substr(0, lineEnd), message.substr(lineEnd + 1)};
}

void MacAssistanceViewer::handleConnectionFailure(const std::string& message, const std::weak_ptr<ManualConnection>& from) {
    auto sender = from.lock();
    if (!sender || sender != connection) return;
    auto [notice, detail] = failureNotice(message);
    if (detail) connectionLogger.notice("mac_viewer_failure_detail", {Platform::Log::pub("text", message)});
    connectionFailureDetail = std::move(detail);
    finishSession(notice);
}

void MacAssistanceViewer::wireSession(const std::shared_ptr<NativePeer>& peer) {
    if (localViewerFlow) localViewerFlow->phase = Flow::Phase::negotiation;
    auto sink = diagnostics().eventSink();
    eventSink_ = sink;
    std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
    std::weak_ptr<NativePeer> weakPeer = peer;
    peer->onUnexpectedEnd = [weak, weakPeer, sink](const Platform::Json::Value& report) {
        if (auto self = weak.lock()) self->handleUnexpectedEnd(report, weakPeer, sink);
    };
    connectionHealth = ConnectionHealthMonitor{};
    connectionDiagnosis = std::nullopt;
    networkSlow = false;
    std::optional<std::string> hostID;
    if (session && session->remote())
        hostID = hexDigest(Platform::Crypto::sha256(session->remote()->publicKey));
    loadVideoPreferences(hostID);

    // The slots in order.
    peer->onMetrics = [weak, weakPeer](const StreamMetrics& m) {
        if (auto self = weak.lock()) self->handleMetrics(m, weakPeer);
    };
    std::weak_ptr<ZorvikStreamDisplay> weakDisplay = renderer->zorvikStreamDisplay;
    peer->onZorvikStreamVideo = [weakDisplay](const ZorvikStreamVideoFrame& frame, const std::string& track) {
        if (auto display = weakDisplay.lock()) display->enqueue(frame, track);
    };
    wireStreamDisplay(peer);
    peer->onZorvikStreamStart = [weak, weakPeer](const std::string& track) {
        if (auto self = weak.lock()) self->handleStreamStart(track, weakPeer);
    };
    peer->onZorvikStreamEnd = [weak, weakPeer] {
        if (auto self = weak.lock()) self->handleStreamEnd(weakPeer);
    };
    peer->onDisplayTrack = [weak, weakPeer](std::uint32_t id, std::shared_ptr<NativePeer::RemoteVideoTrack> t) {
        if (auto self = weak.lock()) self->handleDisplayTrack(id, std::move(t), weakPeer);
    };
    peer->onVideoTrack = [weak, weakPeer](std::shared_ptr<NativePeer::RemoteVideoTrack> t) {
        if (auto self = weak.lock()) self->handleVideoTrack(std::move(t), weakPeer);
    };
    peer->onAudioTrack = [weak, weakPeer](std::shared_ptr<NativePeer::RemoteAudioTrack> t) {
        if (auto self = weak.lock()) self->handleAudioTrack(std::move(t), weakPeer);
    };
    peer->onControl = [weak, weakPeer](const ControlMessage& m, bool fast) {
        if (auto self = weak.lock()) self->handleControl(m, fast, weakPeer);
    };
    peer->onConnection = [weak, weakPeer](PeerState state) {
        if (auto self = weak.lock()) self->handlePeerConnectionState(state, weakPeer);
    };
    peer->onChannelReady = [weak, weakPeer] {
        if (auto self = weak.lock()) self->controlChannelReady(weakPeer);
    };

    heartbeat = Platform::MainActor::every(Platform::milliseconds(500), [weak] {
        if (!Platform::MainActor::isCurrent()) std::abort(); // a firing elsewhere is a programming error
        if (auto self = weak.lock()) self->heartbeatTick();
    });
    armFirstFrameDeadline();
}

void MacAssistanceViewer::handleUnexpectedEnd(const Platform::Json::Value& report, const std::weak_ptr<NativePeer>& from,
                                              const std::function<void(const OperationalDiagnostics::EventRecord&)>& sink) {
    auto peer = from.lock();
    if (!peer || peer != currentPeer()) return;
    if (ending || stopping) return;
    const auto* cause = report.isObject() ? report.find("cause") : nullptr;
    const std::string text = peer->connectionDiagnostics(cause && cause->isString() ? cause->asString() : "session_failure");
    if (localViewerFlow) {
        localViewerFlow->peerEvidence = text;
        diagnostics().logViewerFailure(*localViewerFlow, text);
    } else {
        diagnostics().storeFailureLog(text);
    }
    if (sink) sink(report);
}

void MacAssistanceViewer::armFirstFrameDeadline() {
    firstFrameDeadline.cancel();
    firstFrameDeadline = Platform::spawn(runFirstFrameDeadline(weak_from_this(), generation));
}

Platform::Task<void> MacAssistanceViewer::runFirstFrameDeadline(std::weak_ptr<MacAssistanceViewer> weak, UUID carried) {
    try {
        co_await sleepOnContinuousClock(Platform::seconds(60));
    } catch (const Platform::CancellationError&) {
        // An interrupted wait is not an error; the checks below decide.
    }
    if (co_await Platform::isCancelled()) co_return;
    auto self = weak.lock();
    if (!self || self->generation != carried || self->hasVideo) co_return;
    auto peer = self->currentPeer();
    if (peer && peer->isControlReady() &&
        ((self->preVideoStatus && self->preVideoStatus->capture == PreVideoCapture::unavailable) ||
         (peer->zorvikStreamMode() && self->presentationTrack && self->readyTrack))) {
        self->resetPreVideo(peer);
        self->videoRetryAvailable = true;
        self->status = localized(firstFrameText);
        co_return;
    }
    if (peer) peer->recordConnectionAttempt("frame_timeout");
    self->finishSession(localized(firstFrameText));
}

void MacAssistanceViewer::handleHostEnded() {
    if (auto peer = currentPeer()) peer->announceSessionEnd();
    finishSession(localized(endedNotice));
}

void MacAssistanceViewer::finishSession(const std::string& notice) {
    finishSession(notice, notice != localized(endedNotice));
}

void MacAssistanceViewer::finishSession(const std::string& notice, bool failure) {
    // 1.
    if (stopping) return;
    stopping = true;
    auto peer = currentPeer();
    // 2.
    if (presented || connection) {
        if (!ending && !windowsController && failure) {
            if (localViewerFlow && !localViewerFlow->peerEvidence) {
                const auto elapsed =
                    std::int64_t(std::trunc((Platform::uptimeSeconds() - localViewerFlow->started) * 1000.0));
                const std::string line = peer ? peer->connectionDiagnostics("session_failure")
                                              : "+" + std::to_string(elapsed) + "ms failure_before_peer phase=" +
                                                    OperationalDiagnostics::name(localViewerFlow->phase);
                diagnostics().logViewerFailure(*localViewerFlow, line);
            }
            std::vector<std::string> parts{notice};
            const auto finding = connectionHealth.recentFinding(Platform::uptimeSeconds(), 15);
            parts.push_back(finding ? ConnectionHealthDiagnosis::endOfSessionNote(*finding) : ConnectionHealthDiagnosis::unconfirmedNote());
            if (peer) {
                if (peer->transportEverConnected() || peer->reliableChannelOpened())
                    parts.push_back(localized("기기 간 연결 후 중단됐어요. 상대 앱 종료와 회선 단절은 이 상태만으로 구분할 수 없어요."));
                else if (peer->remoteSet())
                    parts.push_back(localized("상대 연결 정보는 적용됐지만 직접 경로를 만들지 못했어요. 원인은 아직 확인되지 않았어요."));
                else
                    parts.push_back(localized("상대 기기의 연결 응답 적용이 끝나지 않았어요. 인터넷 속도 부족인지는 확인되지 않았어요."));
            }
            std::string joined;
            for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n\n" : "") + parts[i];
            connectionNotice = joined;
        } else {
            connectionNotice = notice;
        }
        connectionLogger.notice("mac_viewer_end", {Platform::Log::pub("had_video", hasVideo ? "true" : "false"),
                                                   Platform::Log::pub("zorvikStream", peer && peer->zorvikStreamMode() ? "true" : "false"),
                                                   Platform::Log::priv("reason", notice)});
    }
    // 3.
    connectionHealth = ConnectionHealthMonitor{};
    connectionDiagnosis = std::nullopt;
    networkSlow = false;
    // 4.
    displayWindows.closeAll();
    primaryMonitorClosed = false;
    reopenPrimaryMonitor = nullptr;
    displayTracks.clear();
    readyWindowIDs.clear();
    supportsDisplayWindows = false;
    reconnectForReceivePolicy = nullptr;
    receivePolicyWorkspace.reset();
    // 5: while ending is still false, so the release still goes out.
    releaseRemoteInput();
    // 6.
    ending = true;
    generation = UUID::random();
    // 7.
    windowsTask.cancel();
    windowsTask = {};
    windowsObservation.reset();
    if (auto pc = windowsSession()) {
        if (windowsPointerBinding) pc->releasePointerBinding(*windowsPointerBinding);
        if (windowsSurface) pc->detachSurface(windowsSurface);
    }
    windowsPointerBinding.reset();
    auto oldController = std::move(windowsController);
    windowsController.reset();
    windowsSurface.reset();
    if (oldController) oldController->end();
    if (windowsBridge) {
        windowsBridge->live = false;
        windowsBridge.reset();
    }
    windowsWorkspace = {};
    windowsFit.reset();
    windowsFitEpoch.reset();
    windowsStarted = false;
    // 8.
    thumbnailTask.cancel();
    thumbnailTask = {};
    // An end that came before the grace ran out leaves it nothing to do.
    disconnectGrace.cancel();
    disconnectGrace = {};
    thumbnailSaved = false;
    // 9.
    fitTask.cancel();
    fitTask = {};
    fitTimeout.cancel();
    fitTimeout = {};
    fittingDisplay = false;
    fitResultReceived = false;
    lastFit.reset();
    displayFitWasRequested = false;
    fitRequestID.reset();
    hostEchoesFitID = false;
    // 10.
    presentationTrack.reset();
    videoRetryAvailable = false;
    workspaceSize = {};
    queuedFit.reset();
    connectionDisplayMode.reset();
    // 11.
    supportsDisplayFit = false;
    supportsDesktopScale = false;
    supportsLowLatencyQuality = false;
    supportsExperimentalLatency = false;
    supportsExperimentalPerformance = false;
    supportsZorvikStreamMode = false;
    displayFitNotice = std::nullopt;
    preferenceHostID.reset();
    // 12.
    desktopInputVersion.reset();
    middleMouseSupported = false;
    inputSourceSupported = false;
    inputSourceStatus = std::nullopt;
    sourceRequestSequence.reset();
    inputProfileKey.reset();
    inputRevision = UUID::random();
    // 13.
    automaticUnlockTask.cancel();
    automaticUnlockTask = {};
    unlockPreparing = false;
    clearUnlockPending();
    automaticUnlockAttempted = false;
    unlockNotice = std::nullopt;
    // 14.
    heartbeat.cancel();
    firstFrameDeadline.cancel();
    firstFrameDeadline = {};
    // 15.
    fileCapabilities = viewOnlyCapabilities();
    // 16.
    if (fileBinding) {
        auto invalidate = invalidateFiles;
        unbindFileReceiver(*fileBinding);
        if (invalidate) invalidate(false);
    }
    fileSessionStatus.reset();
    if (mediaBinding) {
        auto invalidate = invalidateMedia;
        unbindMediaClient(*mediaBinding);
        if (invalidate) invalidate();
    }
    // 17.
    auto oldConnection = std::move(connection);
    connection.reset();
    if (session) session->close();
    session.reset();
    // 18.
    activeTransport.reset();
    accountOwner.reset();
    activeAccount.reset();
    connectedMac.reset();
    // 19.
    if (oldConnection) {
        oldConnection->onFailure = nullptr;
        oldConnection->close();
    }
    // 20.
    transport->stop();
    accountTransport->stop();
    // 21–26.
    renderer->detach();
    cursor = ViewerCursor{};
    cursorAppearance.reset();
    cursorSequence = 0;
    audio.reset();
    screenLocked = false;
    preVideoStatus.reset();
    geometry.reset();
    readyTrack.reset();
    frameTrack.reset();
    controlGranted = false;
    inputDelivery = DesktopInputDelivery{};
    clockOffsetMS = 0;
    hasVideo = false;
    canControl = false;
    sequence = 0;
    displays = std::vector<RemoteDisplay>{};
    // 27–31.
    ending = false;
    status = notice;
    presented = false;
    stopping = false;
    localViewerFlow.reset();
    // Its observers have read it with the notice.
    connectionFailureDetail.reset();
}

} // namespace Kaldrevian
