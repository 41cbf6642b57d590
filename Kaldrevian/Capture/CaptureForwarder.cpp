#include "Kaldrevian/Capture/CaptureForwarder.h"
#include "Kaldrevian/Capture/CaptureForwarderTestHook.h"
#include "Kaldrevian/Capture/HostFrameConversion.h"

#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/ScreenAudioDevice.h"
#include "Platform/Core/RunLoop.h"

#include <atomic>

namespace Kaldrevian {

NativePeer::HostFrameSample hostFrameSample(const Platform::ScreenCapture::SampleBuffer& sample) {
    NativePeer::HostFrameSample frame;
    if (!sample.imageBuffer) return frame;
    const auto& image = sample.imageBuffer;
    frame.width = image->width;
    frame.height = image->height;
    frame.presentationTime = sample.presentationTime;
    frame.bgra = image->format == Platform::ScreenCapture::PixelFormat::bgra;
    if (!image->planes.empty()) frame.stride = image->planes[0].stride;
    // The pixels stay in the capture pool's buffer: the frame holds the buffer, nothing is copied.
    if (!frame.bgra && image->planes.size() == 2) {
        const auto& y = image->planes[0];
        const auto& uv = image->planes[1];
        frame.nv12 = NativePeer::NV12Planes{y.data, y.stride, uv.data, uv.stride,
                                            image->format == Platform::ScreenCapture::PixelFormat::yuv420FullRange, image};
    } else if (image->bytes) {
        frame.pixels = std::shared_ptr<const std::vector<std::uint8_t>>(image, image->bytes.get());
    } else if (!image->planes.empty()) {
        // A frame in the capture's shared memory (BGRA at the source size): one copy.
        const auto& p = image->planes[0];
        frame.pixels = std::make_shared<const std::vector<std::uint8_t>>(p.data, p.data + size_t(p.stride) * p.height);
    }
    return frame;
}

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
    if (peer) activity_->begin();
    if (!peer_) {
        peer_ = std::move(peer);
        peer_->setCaptureForwarding(true);
        return;
    }
    // Off before the new one is on; switching off makes the hand-off drop the frame it holds.
    peer_->setCaptureForwarding(false);
    peer_ = std::move(peer);
    if (peer_) peer_->setCaptureForwarding(true);
    else activity_->end();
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
    const auto frame = hostFrameSample(sample);
    peer->submitHostFrame(frame);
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
