// The dispatcher of the viewer's control messages. Refused messages are
// dropped without a reply and without a log line; no log line here or in the
// handlers carries a message's payload (an unlock password travels as text).
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Platform/Core/Clock.h"

namespace Kaldrevian {

namespace {
using M = ControlMessage;
using Route = AgentModel::ControlRoute;

bool flag(const std::optional<bool>& b) { return b.value_or(false); }

// The cases that pass while the Mac is locked or capture is off.
bool passesLockGate(const ControlMessage& message) {
    switch (message.codingKey()) {
    case M::CodingKeys::retryCapture:
    case M::CodingKeys::unlock:
    case M::CodingKeys::liveLockInput:
    case M::CodingKeys::sessionSignal:
    case M::CodingKeys::quality:
    case M::CodingKeys::qualitySettings:
    case M::CodingKeys::endSession:
        return true;
    case M::CodingKeys::input:
        return message.get<M::Input>()->_0.kind == InputKind::heartbeat;
    default:
        return false;
    }
}
} // namespace

AgentModel::ControlRoute AgentModel::controlRoute(const NativePeer* peer, const ControlMessage& message,
                                                  bool viaPointerFast) const {
    // A.
    if (!isCurrentPeer(peer) || endingSessionID) return Route::dropped;
    const auto& hello = session->remote();
    const bool sessionModes = hello && flag(hello->supportsSessionModes);
    const auto matches = [this](const UUID& id) { return id == session->sessionID; };
    const bool locked = screenLockState() == 1;

    // B.
    if (auto* s = message.get<M::ScreenSharing>()) {
        if (viaPointerFast || !matches(s->_0.sessionID) || !sessionModes || assistanceActive.get()) return Route::dropped;
        return Route::screenSharing;
    }
    if (auto* h = message.get<M::FileHeartbeat>(); h && !viaPointerFast && matches(h->_0) && sessionModes)
        return Route::fileHeartbeat;

    // C.
    const auto key = message.codingKey();
    if (session->filesOnly) {
        if (key == M::CodingKeys::fileHeartbeat) {
            const bool taken = !viaPointerFast && matches(message.get<M::FileHeartbeat>()->_0);
            return taken ? Route::fileHeartbeat : Route::dropped;
        }
        if (key != M::CodingKeys::endSession && key != M::CodingKeys::sessionSignal) return Route::dropped;
    } else if ((locked || !captureActive.get()) && !passesLockGate(message)) {
        // D.
        return Route::dropped;
    }

    // E.
    if (viaPointerFast && key != M::CodingKeys::input) return Route::dropped;
    switch (key) {
    case M::CodingKeys::curtain: {
        const auto& r = message.get<M::Curtain>()->_0;
        const bool ok = matches(r.sessionID) && hello && flag(hello->supportsCurtain) && input->enabled && !locked;
        return ok ? Route::curtain : Route::dropped;
    }
    case M::CodingKeys::retryCapture: {
        const bool ok = matches(message.get<M::RetryCapture>()->_0) && hello && flag(hello->supportsLockedSession) &&
                        screenAllowed.get() && !locked && !captureActive.get();
        return ok ? Route::retryCapture : Route::dropped;
    }
    case M::CodingKeys::unlock: return Route::unlock;
    case M::CodingKeys::liveLockInput: return Route::liveLockInput;
    case M::CodingKeys::rebootRecoveryRequest: {
        if (assistanceActive.get() || !cloud->isSignedIn() || !sharing.get() || locked || !identity) return Route::dropped;
        // The profile names the login, endpoint and port for remote login:
        // only a viewer that may control this Mac learns them.
        if (!allowControl_ || !grantAllows(&SessionCapabilities::control)) return Route::dropped;
        return Route::rebootRecovery;
    }
    case M::CodingKeys::selectDisplay: return Route::selectDisplay;
    case M::CodingKeys::displayFit:
        return message.get<M::DisplayFit>()->_0.isValid() ? Route::displayFit : Route::dropped;
    case M::CodingKeys::sessionSignal: return Route::sessionSignal;
    case M::CodingKeys::input: return Route::input;
    case M::CodingKeys::clipboardRequest: return Route::clipboardRequest;
    case M::CodingKeys::clipboardText: return Route::clipboardText;
    case M::CodingKeys::quality: return Route::quality;
    case M::CodingKeys::qualitySettings:
        return message.get<M::QualitySettings>()->_0.fixedVideo ? Route::fixedVideo : Route::qualitySettings;
    case M::CodingKeys::macAdvancedVideoRequest: return Route::advancedVideo;
    case M::CodingKeys::endSession:
        return matches(message.get<M::EndSession>()->_0) ? Route::endSession : Route::dropped;
    case M::CodingKeys::s1ReportEntry: return Route::s1Report;
    default: return Route::dropped;
    }
}

void AgentModel::onControl(const std::shared_ptr<NativePeer>& peer, const ControlMessage& message, bool viaPointerFast) {
    if (!peer) return;
    switch (controlRoute(peer.get(), message, viaPointerFast)) {
    case Route::dropped: return;
    case Route::screenSharing: handleScreenSharingRequest(message.get<M::ScreenSharing>()->_0, peer); return;
    case Route::fileHeartbeat:
        fileHeartbeatAt = Platform::uptimeSeconds();
        sendFileSessionStatus();
        return;
    case Route::curtain: setCurtain(message.get<M::Curtain>()->_0.enabled, 0, true); return;
    case Route::retryCapture:
        startCapture(peer, false);
        sendPreVideoStatus();
        return;
    case Route::unlock: handleUnlockRequest(message.get<M::Unlock>()->_0, peer); return;
    case Route::liveLockInput: handleLiveLockInput(message.get<M::LiveLockInput>()->_0, peer); return;
    case Route::rebootRecovery: answerRebootRecovery(message.get<M::RebootRecoveryRequest>()->_0, peer); return;
    case Route::selectDisplay:
        pendingMonitor = std::pair{message.get<M::SelectDisplay>()->_0, std::weak_ptr<NativePeer>(peer)};
        schedulePendingDisplayChange();
        return;
    case Route::displayFit: {
        std::weak_ptr<AgentModel> weak = weak_from_this();
        std::weak_ptr<NativePeer> weakPeer = peer;
        fitDebouncer.schedule([weak, weakPeer, request = message.get<M::DisplayFit>()->_0] {
            auto m = weak.lock();
            auto p = weakPeer.lock();
            if (m && p) startTask([m, p, request] { return m->handleDisplayFitRequest(request, p); });
        });
        return;
    }
    case Route::sessionSignal: {
        const auto& signal = message.get<M::SessionSignal>()->_0;
        try {
            session->receiveSessionSignal(signal.body, signal.signature);
        } catch (const std::exception&) {
            endSession("모니터 전환 연결 정보 검증 실패", std::string("session_failure"));
        }
        return;
    }
    case Route::input: handleViewerInput(message.get<M::Input>()->_0, peer, viaPointerFast); return;
    case Route::clipboardRequest: handleClipboardRequest(message.get<M::ClipboardRequest>()->_0); return;
    case Route::clipboardText: handleClipboardText(message.get<M::ClipboardText>()->_1); return;
    case Route::quality: handleQualityProfile(message.get<M::Quality>()->_0, peer); return;
    case Route::fixedVideo: handleFixedVideoRequest(message.get<M::QualitySettings>()->_0, peer); return;
    case Route::qualitySettings: handleQualitySettings(message.get<M::QualitySettings>()->_0, peer); return;
    case Route::advancedVideo: handleAdvancedVideoRequest(message.get<M::MacAdvancedVideoRequest>()->_0, peer); return;
    case Route::endSession: handleViewerEndSession(message.get<M::EndSession>()->_0, peer); return;
    case Route::s1Report: receiveReportEntry(message.get<M::S1ReportEntry>()->_0, peer); return;
    }
}

void AgentModel::answerRebootRecovery(UUID requestID, const std::shared_ptr<NativePeer>& peer) {
    RebootRecoveryReply reply;
    reply.requestID = requestID;
    // The profile names this computer's login, its external SSH address and
    // its host keys: only the owner's own device gets it, that is a session
    // opened with an account key of this account whose grant allows control.
    // A code session, or one without an account key, learns nothing.
    const auto grant = activeCloudKey ? cloudGrants.find(*activeCloudKey) : cloudGrants.end();
    const bool owner = !assistanceActive.get() && grant != cloudGrants.end() && grant->second.control;
    if (owner && identity) {
        try {
            reply.profile = rebootRecovery->makeProfile(identity->key);
        } catch (const std::exception& e) {
            connectionStartupLogger.info("reboot_recovery_profile_refused",
                                         {Platform::Log::pub("reason", std::string(e.what()))});
        }
    }
    if (!reply.profile) reply.notice = "Mac에서 재부팅 후 원격 복구 설정을 완료해 주세요.";
    peer->sendControl(ControlMessage{M::RebootRecoveryReply{std::move(reply)}}, "control-reliable");
}

// ---- display fit ----

Platform::Task<void> AgentModel::handleDisplayFitRequest(DisplayFitRequest request, std::shared_ptr<NativePeer> peer) {
    std::weak_ptr<AgentModel> weak = weak_from_this();
    std::weak_ptr<NativePeer> weakPeer = peer;
    peer.reset();
    // Admission, queueing during a display change and the answer are the fit request's own.
    co_await applyDisplayFitRequest(weak, std::move(request), weakPeer);
}

} // namespace Kaldrevian
