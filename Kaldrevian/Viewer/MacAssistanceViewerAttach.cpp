// Attaching a session's video to the windows' renderers, the audio switch,
// the statistics report, and the extra monitor windows.
#include "Kaldrevian/Protocol/QualitySettings.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Peer/PeerAudio.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Localization.h"
#include <algorithm>

namespace Kaldrevian {

namespace {
// The event's peer, when it is the session's present peer (never when both are absent).
std::shared_ptr<NativePeer> currentSender(const MacAssistanceViewer& viewer, const std::weak_ptr<NativePeer>& from) {
    auto sender = from.lock();
    if (!sender || sender != viewer.currentPeer()) return nullptr;
    return sender;
}
} // namespace

// The frame rate the own stream is paced at: the peer's stream target, or,
// before the peer has one, what the viewer asked the host for.
int MacAssistanceViewer::ownStreamFPS(const std::shared_ptr<NativePeer>& peer) const {
    if (peer && peer->zorvikStreamQuality() && peer->zorvikStreamQuality()->fps > 0)
        return int(peer->zorvikStreamQuality()->fps);
    return std::min(customFPS.get(), screenFrameRateLimit());
}

void MacAssistanceViewer::wireStreamDisplay(const std::shared_ptr<NativePeer>& peer) {
    std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
    std::weak_ptr<NativePeer> weakPeer = peer;
    auto& display = *renderer->zorvikStreamDisplay;
    // Any thread: the engine takes the request on its own queue.
    display.onNeedsKeyframe = [weakPeer] {
        if (auto p = weakPeer.lock()) p->zorvikStream()->requestKeyframe();
    };
    display.onDecoderFailure = [weak, weakPeer](const std::string& message) {
        if (auto self = weak.lock()) self->handleDecoderFailure(message, weakPeer);
    };
    display.onFailure = [weak, weakPeer](const std::string& message) {
        if (auto self = weak.lock()) self->handleStreamFailure(message, weakPeer);
    };
    display.onPacingStatus = [weakPeer](const std::string& text) {
        if (auto p = weakPeer.lock(); p && p->onZorvikStreamStatus) p->onZorvikStreamStatus(text);
    };
}

void MacAssistanceViewer::handleMetrics(const StreamMetrics& metrics, const std::weak_ptr<NativePeer>& from) {
    if (!currentSender(*this, from)) return;
    renderer->logReceiveStages(metrics.decodeMS, metrics.bufferMS);
    ConnectionHealthSample sample = metrics.connectionHealth;
    sample.encodeMS = metrics.encodeMS;
    sample.decodeMS = metrics.decodeMS;
    sample.queueMS = metrics.sendQueueMS;
    bool active = hasVideo && !screenLocked && !ending;
    auto finding = connectionHealth.record(sample, active, Platform::uptimeSeconds());
    connectionDiagnosis = finding ? std::optional<std::string>(finding->title + " · " + finding->evidence) : std::nullopt;
    networkSlow = finding.has_value();
}

void MacAssistanceViewer::handleStreamStart(const std::string& trackID, const std::weak_ptr<NativePeer>& from) {
    auto peer = currentSender(*this, from);
    if (!peer || !peer->zorvikStreamMode()) return;
    hasVideo = false;
    frameTrack.reset();
    canControl = false;
    connectionHealth = ConnectionHealthMonitor{};
    connectionDiagnosis = std::nullopt;
    networkSlow = false;
    presentationTrack = trackID;
    videoRetryAvailable = false;
    status = Platform::localized(connectingVideoText);
    const auto& quality = peer->zorvikStreamQuality();
    const auto test = quality ? quality->stutterTest : stutterTest.get();
    renderer->attachStream(trackID, StutterTest::needsDisplayPacingSupport(test), ownStreamFPS(peer));
    if (screenLocked) forgetOwnStreamPresentation(peer);
}

void MacAssistanceViewer::handleStreamEnd(const std::weak_ptr<NativePeer>& from) {
    if (!currentSender(*this, from)) return;
    presentationTrack.reset();
    videoRetryAvailable = false;
    hasVideo = false;
    frameTrack.reset();
    canControl = false;
    renderer->detach();
}

void MacAssistanceViewer::handleVideoTrack(std::shared_ptr<NativePeer::RemoteVideoTrack> track,
                                           const std::weak_ptr<NativePeer>& from) {
    if (!currentSender(*this, from)) return;
    renderer->attach(track);
}

void MacAssistanceViewer::handleDisplayTrack(std::uint32_t id, std::shared_ptr<NativePeer::RemoteVideoTrack> track,
                                             const std::weak_ptr<NativePeer>& from) {
    if (!currentSender(*this, from) || ending) return;
    displayTracks[id] = std::move(track);
    refreshMonitorWindows();
}

void MacAssistanceViewer::handleAudioTrack(std::shared_ptr<NativePeer::RemoteAudioTrack> track,
                                           const std::weak_ptr<NativePeer>& from) {
    auto peer = currentSender(*this, from);
    if (!peer) return;
    audio = std::move(track);
    audioPolicy = peer->receiveLatencyPolicy();
    setRemoteAudioEnabled(!(peer->zorvikStreamMode() && peer->zorvikStreamTransport() == ZorvikStreamTransport::tcp) &&
                          !screenLocked);
}

// Off: the track leaves its playout (it keeps receiving); on: it plays again.
void MacAssistanceViewer::setRemoteAudioEnabled(bool enabled) {
    if (!audio) return;
    audioEnabled = enabled;
    auto stack = ViewerAudioStack::shared(audioPolicy);
    if (enabled) stack->addTrack(audio);
    else stack->removeTrack(audio);
}

void MacAssistanceViewer::resetPreVideo(const std::shared_ptr<NativePeer>& peer) {
    releaseRemoteInput();
    hasVideo = false;
    canControl = false;
    frameTrack.reset();
    firstFrameDeadline.cancel();
    firstFrameDeadline = {};
    if (peer) forgetOwnStreamPresentation(peer);
}

void MacAssistanceViewer::forgetOwnStreamPresentation(const std::shared_ptr<NativePeer>& peer) {
    peer->forgetZorvikStreamPresentation();
}

void MacAssistanceViewer::beginOwnStreamPresentation(const std::shared_ptr<NativePeer>& peer) {
    if (!renderer->zorvikStreamActive) startOwnStreamPresentation(peer);
}

void MacAssistanceViewer::notePresentedFrame(const std::shared_ptr<NativePeer>& peer, const std::string& trackID) {
    peer->noteRenderedFrame(trackID);
}

void MacAssistanceViewer::handleDecoderFailure(const std::string& message, const std::weak_ptr<NativePeer>& from) {
    auto peer = currentSender(*this, from);
    if (!peer || ending) return;
    if (!renderer->zorvikStreamActive || !presentationTrack) return;
    resetPreVideo(peer);
    if (renderer->zorvikStreamDisplay->recoverDecoder(*presentationTrack, renderer->surface(), ownStreamFPS(peer))) {
        status = Platform::localized(connectingVideoText);
    } else {
        videoRetryAvailable = true;
        status = message;
    }
}

void MacAssistanceViewer::handleStreamFailure(const std::string& message, const std::weak_ptr<NativePeer>& from) {
    auto peer = currentSender(*this, from);
    if (!peer || ending) return;
    resetPreVideo(peer);
    videoRetryAvailable = true;
    status = message;
}

void MacAssistanceViewer::refreshVideoSurface() {
    if (windowsSurface) {
        // The Windows PC's surface is drawn by its own session (not built here).
        if (!windowsController) renderer->redraw(false);
        return;
    }
    if (renderer->zorvikStreamActive) {
        if (renderer->zorvikStreamDisplay->onNeedsKeyframe) renderer->zorvikStreamDisplay->onNeedsKeyframe();
    } else {
        renderer->redraw(true);
    }
}

// ---- extra monitor windows ----

void MacAssistanceViewer::refreshMonitorWindows() {
    if (screenLocked) displayWindows.closeAll();
    else displayWindows.update(name, displays, selectedDisplay, readyWindowIDs, displayTracks, *this);
    reopenPrimaryIfNeeded();
}

void MacAssistanceViewer::reopenPrimaryIfNeeded() {
    if (!primaryMonitorClosed) return;
    if (displayWindows.hasOtherOpenWindow(std::nullopt)) return;
    if (ending || stopping) return;
    primaryMonitorClosed = false;
    if (reopenPrimaryMonitor) reopenPrimaryMonitor();
}

bool MacAssistanceViewer::showMonitorWindow(std::uint32_t displayID) {
    auto it = displayWindows.windows.find(displayID);
    if (it == displayWindows.windows.end() || !it->second) return false;
    it->second->bringToFront();
    return true;
}

} // namespace Kaldrevian
