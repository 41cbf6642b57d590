#pragma once
// The WebRTC side of the audio devices. webrtcbin has no pluggable audio
// device, so these stand where the stack's audio engine would: each is the
// delegate of its device, owns the stack's audio thread, and moves blocks
// between the device and the tracks. One per factory kind, for the life of
// the process.
#include "Kaldrevian/Peer/AudioDeviceInterface.h"
#include "Kaldrevian/Protocol/SessionPeer.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/WebRTC/PeerConnection.h"
#include <memory>
#include <mutex>
#include <vector>

namespace Kaldrevian {

class ScreenAudioDevice;
class MacRemotePlaybackAudioDevice;

// Host: the system-audio device records; every live "system-audio" track
// gets each 10 ms block.
class HostAudioStack : public AudioDeviceDelegate, public std::enable_shared_from_this<HostAudioStack> {
public:
    // Made on first use with ScreenAudioDevice::shared(), recording from then on.
    static std::shared_ptr<HostAudioStack> shared();
    void addSender(const std::shared_ptr<Platform::WebRTC::AudioSender>& sender);
    std::uint64_t blocksDelivered() const;

    int deliverRecordedData(std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames, const AudioBufferList* input,
                            void* renderContext, const AudioRenderBlock& render) override;
    int getPlayoutData(std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames, AudioBufferList& list) override;
    void dispatchAsync(std::function<void()> work) override { audioThread_.async(std::move(work)); }
    void dispatchSync(const std::function<void()>& work) override;

private:
    HostAudioStack() = default;
    Platform::DispatchQueue audioThread_{"Zorvik.webrtc.audio"};
    mutable std::mutex lock_;
    std::vector<std::weak_ptr<Platform::WebRTC::AudioSender>> senders_;
    std::vector<std::int16_t> block_; // audio thread only
    std::uint64_t blocks_ = 0;
};

// Viewer: received tracks fill a short queue that the playout device drains.
class ViewerAudioStack : public AudioDeviceDelegate, public std::enable_shared_from_this<ViewerAudioStack> {
public:
    static constexpr int queueFrames = 48000 / 2; // 500 ms at most
    static constexpr int holdFrames = 48000 * 12 / 100; // more than this and the oldest goes
    // One per receive policy, each with its own playout device.
    static std::shared_ptr<ViewerAudioStack> shared(ReceiveLatencyPolicy policy);

    // Plays the track until it is removed; playout runs while any track is added.
    void addTrack(const std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>& track);
    void removeTrack(const std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>& track);
    bool playing() const;

    int deliverRecordedData(std::uint32_t&, const AudioTimeStamp&, int, std::uint32_t, const AudioBufferList*, void*,
                            const AudioRenderBlock&) override {
        return audioParameterError; // the viewer records nothing
    }
    int getPlayoutData(std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames, AudioBufferList& list) override;
    void dispatchAsync(std::function<void()> work) override { audioThread_.async(std::move(work)); }
    void dispatchSync(const std::function<void()>& work) override;

private:
    ViewerAudioStack() = default;
    void received(const std::int16_t* samples, int frames);
    Platform::DispatchQueue audioThread_{"Zorvik.webrtc.audio.playout"};
    std::shared_ptr<MacRemotePlaybackAudioDevice> device_;
    std::mutex operation_; // track set and device start/stop
    std::vector<std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>> tracks_;
    mutable std::mutex queueLock_; // held only to copy samples in or out
    std::vector<std::int16_t> queue_ = std::vector<std::int16_t>(std::size_t(queueFrames) * 2);
    std::size_t head_ = 0, count_ = 0; // in frames
};

} // namespace Kaldrevian
