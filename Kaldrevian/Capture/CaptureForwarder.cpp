#include "Kaldrevian/Capture/CaptureForwarder.h"
#include "Kaldrevian/Capture/CaptureForwarderTestHook.h"

#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/ScreenAudioDevice.h"
#include "Platform/Core/RunLoop.h"

#include <atomic>

namespace Kaldrevian {

namespace {
std::atomic<std::shared_ptr<const std::function<void()>>> afterHandOff;
} // namespace

void CaptureForwarderTestHook::setAfterHandOff(std::function<void()> hook) {
    afterHandOff.store(hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr);
}

CaptureForwarder::CaptureForwarder()
    : CaptureForwarder(std::make_unique<HostStreamingActivity>(),
                       [](AudioBuffer buffer) { ScreenAudioDevice::shared()->captureSample(std::move(buffer)); }) {}

CaptureForwarder::CaptureForwarder(std::unique_ptr<HostStreamingActivity> activity, AudioSink audioSink)
    : activity_(std::move(activity)), audioSink_(std::move(audioSink)) {}

void CaptureForwarder::setPeer(std::shared_ptr<NativePeer> peer, bool keepAudioPeer) {
    std::lock_guard lock(lock_);
    if (!keepAudioPeer) audioPeer_ = peer;
    if (peer == peer_) return;
    if (peer) activity_->beginIfNeeded();
    if (!peer_) {
        peer_ = std::move(peer);
        peer_->setCaptureForwarding(true);
        return;
    }
    // Off before the new one is on; switching off makes the hand-off drop the frame it holds.
    peer_->setCaptureForwarding(false);
    peer_ = std::move(peer);
    if (peer_) peer_->setCaptureForwarding(true);
    else activity_->endIfHeld();
}

void CaptureForwarder::setAudioEnabled(bool enabled) {
    std::lock_guard lock(lock_);
    audioEnabled_ = enabled;
}

void CaptureForwarder::deliverFrame(const Platform::ScreenCapture::SampleBuffer& sample) {
    if (!sample.imageBuffer) return;
    std::shared_ptr<NativePeer> peer;
    {
        std::lock_guard lock(lock_);
        peer = peer_;
    }
    if (!peer) return;
    peer->deliverCapturedFrame(sample);
    if (auto hook = afterHandOff.load()) (*hook)();
    {
        std::lock_guard lock(lock_);
        // While this object holds the peer too, the copy is not the last one.
        if (peer_ == peer) {
            peer.reset();
            return;
        }
    }
    // The peer was let go meanwhile: this copy may be the last, and a peer is
    // torn down on the main actor, never on a capture queue.
    Platform::MainActor::post([peer = std::move(peer)]() mutable { peer.reset(); });
}

void CaptureForwarder::deliverAudio(AudioBuffer buffer) {
    {
        std::lock_guard lock(lock_);
        if (!audioEnabled_ || audioPeer_.expired()) return;
    }
    if (audioSink_) audioSink_(std::move(buffer));
}

std::shared_ptr<NativePeer> CaptureForwarder::peer() const {
    std::lock_guard lock(lock_);
    return peer_;
}

std::shared_ptr<NativePeer> CaptureForwarder::audioPeer() const {
    std::lock_guard lock(lock_);
    return audioPeer_.lock();
}

} // namespace Kaldrevian
