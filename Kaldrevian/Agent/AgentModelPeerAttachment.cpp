// The peer of a viewer session becomes the model's current peer: per-session
// state starts fresh, capture starts (or stops for a files-only session), the
// file channels attach, and the peer's and input executor's callbacks report
// to the model. Every callback holds model and peer weakly and acts only for
// the current peer.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/AgentModelCaptureStop.h"
#include "Kaldrevian/Files/FileMessage.h"
#include "Kaldrevian/Agent/AgentModelFileFrames.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Input/RemoteGamepadExecutor.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Clock.h"

#include <pwd.h>
#include <unistd.h>

namespace Kaldrevian {

using Platform::Log;

namespace {
constexpr const char* agentModelPeerAttachmentReliable = "control-reliable";

template <class C> bool sendTo(NativePeer& peer, C payload) {
    return peer.sendControl(ControlMessage{std::move(payload)}, agentModelPeerAttachmentReliable);
}

// The current user's home folder from the password database, not $HOME.
std::filesystem::path homeFolder() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// The media library's home: $HOME when it names a folder, as the XDG user
// folders it lists are found through it; else the password database's.
std::filesystem::path mediaHomeFolder() {
    std::error_code error;
    if (const char* home = std::getenv("HOME"); home && *home == '/' && std::filesystem::is_directory(home, error))
        return home;
    return homeFolder();
}
} // namespace

bool AgentModel::isCurrentPeer(const NativePeer* peer) const {
    return peer && session && session->peer().get() == static_cast<const SessionPeer*>(peer);
}

std::shared_ptr<NativePeer> AgentModel::currentPeer() const {
    if (!session) return nullptr;
    return std::dynamic_pointer_cast<NativePeer>(session->peer());
}

void AgentModel::attachPeer(const std::shared_ptr<NativePeer>& peer) {
    std::weak_ptr<AgentModel> weak = weak_from_this();
    std::weak_ptr<NativePeer> weakPeer = peer;
    // Runs f(model, peer) only while the peer is the session's peer.
    auto current = [weak, weakPeer](auto f) {
        return [weak, weakPeer, f = std::move(f)](auto&&... args) {
            auto m = weak.lock();
            auto p = weakPeer.lock();
            if (!m || !p || !m->isCurrentPeer(p.get())) return;
            f(*m, p, std::forward<decltype(args)>(args)...);
        };
    };

    // 1.
    auto sink = OperationalDiagnostics::shared().eventSink();
    peer->onUnexpectedEnd = current([sink](AgentModel& m, const std::shared_ptr<NativePeer>& p, const Platform::Json::Value& details) {
        if (m.endingSessionID) return;
        const auto* cause = details.isObject() ? details.find("cause") : nullptr;
        const std::string code = cause && cause->isString() ? cause->asString() : std::string("session_failure");
        OperationalDiagnostics::shared().storeFailureLog(p->connectionDiagnostics(code));
        if (sink) sink(details);
    });
    // 2.
    const std::optional<UUID> sessionID = session ? std::optional(session->sessionID) : std::nullopt;
    if (displaySelectionSession != sessionID) {
        displaySelectionSession = sessionID;
        preferredCaptureDisplayID.reset();
        cancelDisplayFitRequests();
        pendingMonitor.reset();
        captureSelectionPending = true;
    }
    // 3. The engine waits on the policy's answer: a request the model can no
    // longer take is declined at once.
    peer->onHostVideoUnavailable = current([](AgentModel& m, const std::shared_ptr<NativePeer>& p) { m.onHostVideoUnavailable(p); });
    peer->onZorvikStreamEncoderPolicy = [weak, weakPeer](bool software, const ZorvikStreamAdaptiveQuality::Output& output,
                                                         std::function<void(bool)> done) {
        auto m = weak.lock();
        auto p = weakPeer.lock();
        if (!m || !p) {
            if (done) done(false);
            return;
        }
        m->onZorvikStreamEncoderPolicy(p, software, output, std::move(done));
    };
    // 4.
    initialDisplayFitSession.reset();
    preparedDisplayFit.reset();
    automaticCurtainApplied = false;
    hostPointerTimer.cancel();
    hostPointerLast.reset();
    viewerAcceptsHostCursor = false;
    lastSentCursor.reset();
    lastSentCursorAt = -std::numeric_limits<double>::infinity();
    hostCursorSampler->sampledAt = -std::numeric_limits<double>::infinity();
    hostCursorSampler->lastRaster.reset();
    hostCursorSampler->lastAppearance = HostCursorAppearance::builtInArrow();
    embeddedCursorActive = false;
    cursorUpdateToken.reset();
    cursorRetryAt = -std::numeric_limits<double>::infinity();
    focusQueryRunning = false;
    focusRefreshPending = false;
    viewerAcceptsVideoTiming = false;
    endingSessionID.reset();
    // 5.
    quality = peer->zorvikStreamMode() ? QualityProfile::custom : QualityProfile::automatic;
    customQuality = session ? session->initialZorvikStream : std::nullopt;
    adaptive = AdaptiveQuality{};
    adaptive.ceiling = customQuality ? QualityDecision::fromSettings(*customQuality) : QualityDecision::defaults(quality);
    encoderCadence = EncoderCadence{};
    // 6.
    fixedVideoOperationID.reset();
    viewerPresenceTimer.cancel();
    viewerPresence = ViewerPresence{};
    metrics = StreamMetrics::initial();
    preVideoEpoch = UUID::random();
    captureUnavailable = false;
    remoteUnlockNotice.reset();
    captureResumePeerID.reset();
    lastFileStatus.reset();
    fileHeartbeatAt = Platform::uptimeSeconds();
    // 7.
    if (session && session->filesOnly) {
        frames->setPeer(nullptr, false);
        frames->setAudioEnabled(false);
        input->endSession();
        if (idleCaptureTask) idleCaptureTask->cancel();
        idleCaptureTask.reset();
        chainCaptureOperation([weakPeer](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
            return stopCaptureForFilesOnly(m, weakPeer);
        });
    } else {
        frames->setPeer(needsInitialDisplayFit() ? nullptr : peer, false);
        updateEmbeddedCursor(peer);
        startCapture(peer, false);
    }
    // 8.
    startFileSession(peer);
    // 9.
    input->onControlAvailabilityChanged = current([](AgentModel& m, const std::shared_ptr<NativePeer>&) { m.sendSessionReady(); });
    input->onAudioPlaybackReady = current([](AgentModel& m, const std::shared_ptr<NativePeer>& p, bool ready, bool requested) {
        const bool allowed = m.audioActive && m.audioStreamingAllowed();
        m.audioOutputIsolation->request(m.session->sessionID, ready && allowed && !p->recoveringConnection(),
                                        requested && allowed);
    });
    input->onInputSourceStatus = current([](AgentModel& m, const std::shared_ptr<NativePeer>& p,
                                            const RemoteInputSourceStatus& status) {
        const std::optional<UUID> epoch = m.geometry ? std::optional(m.geometry->epoch) : std::nullopt;
        if (status.sessionID != m.session->sessionID || status.epoch != epoch || m.endingSessionID) return;
        if (status.notice) m.status = *status.notice;
        sendTo(*p, ControlMessage::InputSourceStatus{status});
    });
    input->onRemoteClick = current([](AgentModel& m, const std::shared_ptr<NativePeer>& p, GlobalPoint point, bool a,
                                      bool b) { m.onRemoteClick(p, point, a, b); });
    input->onTextFocusRefresh = current([](AgentModel& m, const std::shared_ptr<NativePeer>& p) { m.onTextFocusRefresh(p); });
    // 10.
    lockStateTimer.cancel();
    lastReportedLockState.reset();
    lockStateTimer = Platform::MainActor::every(Platform::seconds(1), [weak] {
        if (auto m = weak.lock()) m->checkLockState();
    });
    // 11.
    peer->onChannelReady = current([](AgentModel& m, const std::shared_ptr<NativePeer>&) {
        if (m.endingSessionID) return;
        m.changes.notify();
        m.refreshSessionPermissions();
        m.checkLockState();
        m.sendPreVideoStatus();
        m.sendFileSessionStatus();
    });
    peer->onMediaReady = [weak] {
        if (auto m = weak.lock()) m->sendFileSessionStatus();
    };
    peer->onMetrics = current([](AgentModel& m, const std::shared_ptr<NativePeer>& p, const StreamMetrics& sample) {
        m.onPeerMetrics(p, sample);
    });
    // 12.
    if (captureActive.get()) applyQualityDecision(peer);
    // 13.
    peer->onConnection = current([](AgentModel& m, const std::shared_ptr<NativePeer>& p, NativePeer::State state) {
        m.peerConnectionChanged(p, state);
    });
    input->displayWindowGeometry = [weak, weakPeer](std::uint32_t displayID) -> std::optional<DisplayGeometry> {
        auto m = weak.lock();
        auto p = weakPeer.lock();
        if (!m || !p || !m->isCurrentPeer(p.get())) return std::nullopt;
        return m->displayWindowGeometry(displayID);
    };
    // The game-pad status holds only the peer.
    if (input->gamepad)
        input->gamepad->onStatus = [weakPeer](const RemoteGamepadStatus& status) { sendGamepadStatus(weakPeer, status); };
    peer->onControl = current([](AgentModel& m, const std::shared_ptr<NativePeer>& p, const ControlMessage& message,
                                 bool viaPointerFast) { m.onControl(p, message, viaPointerFast); });
}

bool AgentModel::sendGamepadStatus(const std::weak_ptr<NativePeer>& peer, const RemoteGamepadStatus& status) {
    auto p = peer.lock();
    return p && sendTo(*p, ControlMessage::GamepadStatus{status});
}

Platform::Task<void> AgentModel::stopCaptureForFilesOnly(std::shared_ptr<AgentModel> m, std::weak_ptr<NativePeer> weakPeer) {
    auto peer = weakPeer.lock();
    if (!peer || !m->isCurrentPeer(peer.get()) || !m->session->filesOnly) co_return;
    std::weak_ptr<AgentModel> weak = m;
    auto capture = m->capture;
    m.reset();
    peer.reset();
    co_await stopSessionCapture(capture);
    m = weak.lock();
    if (!m) co_return;
    m->setCaptureActive(false);
    m->audioActive = false;
}

std::optional<DisplayGeometry> AgentModel::displayWindowGeometry(std::uint32_t displayID) const {
    auto it = windowCaptures.find(displayID);
    // A capture is kept only while its display is active and unmirrored.
    if (it == windowCaptures.end() || !it->second->ready || !it->second->bounds || !geometry) return std::nullopt;
    const auto& bounds = *it->second->bounds;
    if (bounds.width <= 0 || bounds.height <= 0) return std::nullopt;
    DisplayGeometry g = *geometry;
    g.displayID = displayID;
    g.originX = bounds.x;
    g.originY = bounds.y;
    g.logicalWidth = bounds.width;
    g.logicalHeight = bounds.height;
    return g;
}

// ---- lock state ----

void AgentModel::checkLockState() {
    const int lock = screenLockState();
    // 1.
    if (!windowCaptures.empty() && captureLockState() != 0) stopWindowCaptures();
    // 2.
    if (assistanceActive.get() && lock == 1) {
        endSession("Mac이 잠겨 코드 연결을 종료했어요.", std::string("host_locked"));
        return;
    }
    // 3.
    auto peer = currentPeer();
    if (!peer || !peer->isControlReady()) return;
    // 4.
    if (session->filesOnly) {
        sendFileSessionStatus();
        return;
    }
    // 5.
    const bool locked = lock == 1;
    const auto previous = lastReportedLockState;
    bool unlocked = false;
    if (!previous) {
        if (locked) scheduleFrameRecoveryCheck();
    } else if (*previous == locked) {
        return;
    } else {
        scheduleFrameRecoveryCheck();
        unlocked = *previous && !locked;
    }
    // 6.
    lastReportedLockState = locked;
    sendTo(*peer, ControlMessage::LockState{locked});
    // 7.
    if (locked) {
        if (remoteUnlockAllowed()) environment.declareUserActivity("Zorvik 잠금 화면 보기");
        if (!captureActive.get()) updateAudioCapture();
        input->endSession();
        refreshSessionPermissions();
        if (!captureActive.get()) startCapture(peer, false);
    }
    // 8.
    if (unlocked) {
        remoteUnlockNotice.reset();
        liveLockInputActive = false;
        if (captureActive.get()) {
            refreshSessionPermissions();
        } else {
            startCapture(peer, false);
            sendPreVideoStatus();
        }
    }
}

// ---- files ----

void AgentModel::sendFileSessionStatus() {
    if (endingSessionID || !session || !session->remote() || !session->remote()->supportsFileSessions) return;
    auto peer = currentPeer();
    if (!peer) return;
    FileSessionStatus status;
    status.sessionID = session->sessionID;
    status.filesOnly = session->filesOnly;
    status.readAllowed = macFileReadAllowed();
    status.locked = screenLockState() == 1;
    status.direct = peer->selectedPath() == "Direct" && !peer->recoveringConnection();
    status.channelReady = peer->isMediaLibraryChannelOpen() && mediaHost &&
                          peer->transportState() == NativePeer::State::connected;
    if (lastFileStatus == status) return;
    if (!sendTo(*peer, ControlMessage::FileStatus{status})) return;
    lastFileStatus = status;
    if (session->filesOnly) startViewerPresenceTimer();
}

void AgentModel::startFileSession(const std::shared_ptr<NativePeer>& peer) {
    // 1.
    discardFinderPhotoReceiver();
    // 2.
    if (mediaHost) {
        mediaHost->stop();
        mediaHost.reset();
    }
    // 3.
    if (assistanceActive.get()) {
        peer->onMedia = nullptr;
        peer->onFile = nullptr;
        discardFinderPhotoReceiver();
        if (filePump) filePump->reset();
        filePump.reset();
        if (fileEngine) fileEngine->detach();
        return;
    }
    // 4.
    std::weak_ptr<AgentModel> weak = weak_from_this();
    std::weak_ptr<NativePeer> weakPeer = peer;
    auto authorized = [weak, weakPeer] {
        auto m = weak.lock();
        auto p = weakPeer.lock();
        // Served only over a direct path, never relayed.
        return m && p && m->isCurrentPeer(p.get()) && m->session->remote() && !m->endingSessionID && m->sharing.get() &&
               m->screenLockState() != 1 && m->macFileReadAllowed() && p->selectedPath() == "Direct";
    };
    try {
        auto store = std::make_shared<MacMediaFileStore>(mediaHomeFolder(), MediaDeniedSet::standard(environment.stateFolder));
        mediaHost = MediaLibraryHost::make(std::move(store), mediaPeerLink(peer), authorized);
    } catch (const MediaLibraryError&) {
        // The session runs without a media library.
        mediaHost.reset();
    }
    std::weak_ptr<MediaLibraryHost> weakMedia = mediaHost;
    peer->onMedia = [weakMedia](const Bytes& data) {
        if (auto h = weakMedia.lock()) h->receive(data);
    };
    // 5.
    if (fileEngine && session && session->remote()) {
        if (filePump) filePump->reset();
        filePump = std::make_shared<FileChannelPump>(weakPeer);
        std::weak_ptr<FileTransferEngine> blockedEngine = fileEngine;
        filePump->onBlocked = [weak, blockedEngine] {
            if (auto m = weak.lock()) m->onFilePumpBlocked(blockedEngine);
        };
        std::weak_ptr<FileChannelPump> weakPump = filePump;
        const std::string owner = hexDigest(Platform::Crypto::sha256(session->remote()->publicKey));
        fileEngine->attach(owner, [weakPump](ByteView message) {
            if (auto pump = weakPump.lock()) pump->enqueue(message);
        });
        fileEngine->setPermissions(fileReadAllowed(), fileWriteAllowed());
        std::weak_ptr<FileTransferEngine> weakEngine = fileEngine;
        std::weak_ptr<NativePeer> weakFilePeer = peer;
        auto pump = filePump;
        peer->onFile = [weak, weakFilePeer, weakEngine, owner, pump](const Bytes& data) {
            auto m = weak.lock();
            auto p = weakFilePeer.lock();
            if (!m || !admitsFileFrame(*m, p.get())) return;
            if (!data.empty() && data[0] == FileFrame::marker) {
                auto frame = FileFrame::parse(data);
                if (frame) m->receiveFinderPhotos(frame->first, frame->second, owner, pump);
                return;
            }
            if (auto e = weakEngine.lock()) e->receive(data, owner);
        };
    }
}

// ---- cursor ----

void AgentModel::updateEmbeddedCursor(const std::shared_ptr<NativePeer>& peer) {
    if (cursorUpdateToken || Platform::uptimeSeconds() < cursorRetryAt) return;
    const bool pen = input->penInRange;
    const bool visible = capture->cursorVisible;
    if (pen == visible && visible == embeddedCursorActive) return;
    const UUID token = UUID::random();
    cursorUpdateToken = token;
    std::weak_ptr<NativePeer> weakPeer = peer;
    chainCaptureOperation([weakPeer, token](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
        return m->embeddedCursorTask(weakPeer, token);
    });
}

// ---- connection state ----

void AgentModel::peerConnectionChanged(const std::shared_ptr<NativePeer>& peer, NativePeer::State state) {
    using S = NativePeer::State;
    switch (state) {
    case S::connected:
        if (auto c = manual.get()) c->markEstablished();
        if (geometry) geometry->epoch = UUID::random();
        lastFileStatus.reset();
        status = "● " + activeDeviceName + " 연결됨";
        refreshSessionPermissions();
        break;
    case S::disconnected:
        if (peer->recoveringConnection()) {
            const double inf = std::numeric_limits<double>::infinity();
            const double seen = std::max(fileHeartbeatAt, viewerPresence.lastSeen.value_or(-inf));
            if (!viewerPresence.transportLossAt || *viewerPresence.transportLossAt < seen)
                viewerPresence.transportLossAt = Platform::uptimeSeconds();
        }
        input->endSession();
        status = std::string("네트워크 연결 복구 중");
        break;
    case S::failed:
        if (auto c = manual.get()) {
            endSession("화면 연결 경로 실패 · " + peer->handshakeDiagnosticText() + " / " + c->candidateSummary(), std::nullopt);
            break;
        }
        input->endSession();
        status = std::string("연결 복구 중");
        {
            std::weak_ptr<AgentModel> weak = weak_from_this();
            std::weak_ptr<NativePeer> weakPeer = peer;
            iceRestartTimer = Platform::MainActor::after(Platform::seconds(2), [weak, weakPeer] {
                auto m = weak.lock();
                auto p = weakPeer.lock();
                if (m && p && m->isCurrentPeer(p.get())) p->createOffer(true);
            });
        }
        break;
    case S::closed:
        endSession("연결 종료", std::nullopt);
        break;
    default:
        break;
    }
}

// ---- quality ----

QualityDecision AgentModel::currentQualityDecision() const {
    if (quality == QualityProfile::custom)
        return customQuality ? QualityDecision::fromSettings(*customQuality) : QualityDecision::defaults(QualityProfile::automatic);
    return QualityDecision::defaults(QualityProfiles::canonical(quality));
}

void AgentModel::applyQualityToStream(const QualityDecision& decision, const std::shared_ptr<NativePeer>& peer) {
    // 1.
    if (currentQualityDecision().fixedVideo && !decision.fixedVideo) return;
    // 2.
    const auto size = decision.encoderParameters(std::max(1, capture->sourceWidth), std::max(1, capture->sourceHeight));
    const bool referenceChange = capture->needsReferenceModeChange(decision);
    peer->applyQualityDecision(decision, int(size.width), int(size.height));
    // 3.
    if (size.width == capture->width && size.height == capture->height && size.fps == capture->frameRate &&
        capture->zorvikStreamMode == decision.zorvikStreamMode && !referenceChange)
        return;
    // 4.
    const UUID generation = capture->generation;
    std::weak_ptr<NativePeer> weakPeer = peer;
    chainCaptureOperation([weakPeer, generation, decision](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
        return m->applyCaptureQuality(weakPeer, generation, decision);
    });
}

} // namespace Kaldrevian
