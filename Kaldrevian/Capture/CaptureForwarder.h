#pragma once
#include "Kaldrevian/Capture/HostStreamingActivity.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/X11/ScreenCapture.h"

#include <functional>
#include <memory>
#include <mutex>

namespace Kaldrevian {

class NativePeer;

// Hands captured frames and system-audio buffers to the current session's
// peer, synchronously on the queue they arrive on; holds the streaming
// activity while a peer takes frames. Lock order: this object's lock, then the
// activity's, then the peer's frame hand-off.
class CaptureForwarder {
public:
    using AudioBuffer = std::shared_ptr<const Platform::Audio::SampleBuffer>;
    using AudioSink = std::function<void(AudioBuffer)>;

    // The default audio sink is the process-wide ScreenAudioDevice.
    CaptureForwarder();
    CaptureForwarder(std::unique_ptr<HostStreamingActivity> activity, AudioSink audioSink);

    // Main actor.
    void setPeer(std::shared_ptr<NativePeer> peer, bool keepAudioPeer);
    void setAudioEnabled(bool enabled);

    // The capture engine's sample queue.
    void deliverFrame(const Platform::ScreenCapture::SampleBuffer& sample);
    // The capture engine's audio queue.
    void deliverAudio(AudioBuffer buffer);

    std::shared_ptr<NativePeer> peer() const;
    std::shared_ptr<NativePeer> audioPeer() const;
    const HostStreamingActivity& streamingActivity() const { return *activity_; }

private:
    mutable std::mutex lock_;
    std::unique_ptr<HostStreamingActivity> activity_;
    AudioSink audioSink_;
    std::shared_ptr<NativePeer> peer_;
    std::weak_ptr<NativePeer> audioPeer_;
    bool audioEnabled_ = false;
};

} // namespace Kaldrevian
