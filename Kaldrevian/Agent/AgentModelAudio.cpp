// System audio for the session: when it may flow, the switch of the audio
// stream on the capture-operation chain, and the recovery of a stream that
// stopped by itself.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/CaptureError.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/LogOnce.h"

namespace Kaldrevian {

using Platform::Log;

namespace {

// One automatic restart of the audio stream per this many seconds.
constexpr auto audioRecoveryInterval = Platform::seconds(5);

const Log& audioLog() {
    static const Log log("com.telvorani.kaldrevian.agent", "RemoteAudio");
    return log;
}

std::string agentModelAudioDescribe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void switchSucceeded(AgentModel& m, const std::shared_ptr<NativePeer>& peer, bool wanted) {
    const bool enabled = wanted && m.audioStreamingAllowed();
    m.audioActive = enabled;
    if (peer) peer->setAudioRequested(enabled);
    m.frames->setAudioEnabled(enabled);
    m.sendSessionReady();
}

void switchFailed(AgentModel& m, const std::shared_ptr<NativePeer>& peer, std::exception_ptr error) {
    // Without a sound server every session's switches fail alike: a terminal hears of it once.
    const std::string reason = agentModelAudioDescribe(error);
    audioLog().log(Platform::firstOccurrence("system_audio_switch_failed " + reason) ? Log::Level::error : Log::Level::notice,
                   "system_audio_switch_failed", {Log::pub("reason", reason)});
    m.audioOutputIsolation->restore();
    m.audioActive = false;
    if (peer) peer->setAudioRequested(false);
    m.frames->setAudioEnabled(false);
    m.status = std::string("시스템 소리 캡처 설정 실패");
    m.sendSessionReady();
}

Platform::Task<void> recoverAudioCapture(std::weak_ptr<AgentModel> weak, UUID generation, std::exception_ptr error) {
    auto m = weak.lock();
    // 1.
    if (!m || !m->currentPeer() || m->endingSessionID || !(m->captureActive.get() || m->audioActive)) co_return;
    // 2. A stream of that generation that still runs was not the one that stopped.
    if (m->capture->audioGeneration() != generation || m->capture->hasAudioStream()) co_return;
    // 3.
    if (!isRetryableCaptureError(error)) {
        co_await m->stopSharing(agentModelAudioDescribe(error));
        co_return;
    }
    // 4.
    m->audioActive = false;
    m->frames->setAudioEnabled(false);
    m->currentPeer()->setAudioRequested(false);
    m->audioOutputIsolation->restore();
    // 5.
    if (!m->audioStreamingAllowed()) {
        m->sendSessionReady();
        co_return;
    }
    // 6.
    const auto now = Platform::Clock::current().continuous();
    if (m->lastAudioRecovery && now - *m->lastAudioRecovery <= audioRecoveryInterval) {
        m->sendSessionReady();
        co_return;
    }
    // 7.
    m->lastAudioRecovery = now;
    audioLog().notice("system_audio_restart", {});
    m->updateAudioCapture();
}

// The audio stream's samples go to the forwarder on the audio queue; its own
// stop is recovered on the main actor.
void installAudioCallbacks(AgentModel& m) {
    if (m.capture->onAudio) return;
    auto forwarder = m.frames;
    m.capture->onAudio = [forwarder](std::shared_ptr<const Platform::Audio::SampleBuffer> buffer) {
        forwarder->deliverAudio(std::move(buffer));
    };
    std::weak_ptr<AgentModel> weak = m.weak_from_this();
    m.capture->onAudioStopped = [weak](std::exception_ptr error, UUID generation) {
        Platform::MainActor::post([weak, error, generation] {
            AgentModel::startTask([weak, error, generation] { return recoverAudioCapture(weak, generation, error); });
        });
    };
}

Platform::Task<void> switchSystemAudio(std::shared_ptr<AgentModel> m, std::weak_ptr<NativePeer> weakPeer, bool hadPeer) {
    std::weak_ptr<AgentModel> weak = m;
    // The session's peer now and the remembered one: both none, or the same object.
    auto samePeer = [&](const AgentModel& model) {
        auto current = model.currentPeer();
        auto remembered = weakPeer.lock();
        if (!hadPeer) return !current;
        return remembered && current == remembered;
    };
    // 2.
    if (!samePeer(*m)) co_return;
    // 3, 4.
    const bool wanted = m->audioStreamingAllowed();
    installAudioCallbacks(*m);
    auto capture = m->capture;
    m.reset();
    std::exception_ptr failure;
    try {
        co_await capture->setAudioCapture(wanted);
    } catch (...) {
        failure = std::current_exception();
    }
    // 5.
    m = weak.lock();
    if (!m || !samePeer(*m)) co_return;
    auto peer = weakPeer.lock();
    if (failure) switchFailed(*m, peer, failure);
    else switchSucceeded(*m, peer, wanted);
}

} // namespace

bool AgentModel::audioStreamingAllowed() const {
    // 1.
    auto peer = currentPeer();
    if (!peer) return false;
    // 2.
    if (peer->zorvikStreamMode() && peer->zorvikStreamTransport() != ZorvikStreamTransport::webRTC) return false;
    // 3.
    if (session->filesOnly) return false;
    // 4.
    if (!(captureActive.get() || (displayChanging && audioActive && !captureUnavailable))) return false;
    if (screenLockState() == 1) return false;
    // 5.
    if (endingSessionID) return false;
    // 6. An owner's "no audio" for a device holds as well as its "no view".
    return grantAllows(&SessionCapabilities::view) && grantAllows(&SessionCapabilities::audio);
}

void AgentModel::updateAudioCapture() {
    // 1, 2.
    const bool allowed = audioStreamingAllowed();
    if (!allowed) audioOutputIsolation->restore();
    // 3, 4.
    auto peer = currentPeer();
    if (peer) peer->setAudioRequested(allowed);
    frames->setAudioEnabled(allowed);
    // 5.
    std::weak_ptr<NativePeer> weakPeer = peer;
    const bool hadPeer = bool(peer);
    chainCaptureOperation([weakPeer, hadPeer](std::shared_ptr<AgentModel> m) {
        return switchSystemAudio(std::move(m), weakPeer, hadPeer);
    });
}

} // namespace Kaldrevian
