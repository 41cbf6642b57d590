#pragma once
// The Windows client's one playback device for the PCs' sound is the Mac
// viewer's, switchable: on top of the stack's start and stop of playout the
// viewer switches it with setEnabled; sound plays only while both hold. Here
// its WebRTC side: the ring and the playout stack.
#include "Kaldrevian/Peer/AudioDeviceInterface.h"
#include "Kaldrevian/Peer/MacRemotePlaybackAudioDevice.h"
#include "Kaldrevian/Peer/RemoteAudioSampleContinuity.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "WindowsRemoteClient/Protocol/InputSender.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace WindowsRemoteClient {

using Kaldrevian::AudioBufferList;
using Kaldrevian::AudioDeviceDelegate;
using Kaldrevian::AudioTimeStamp;
// The render contract (4,096-frame pulls, stamps advanced, −50 for another
// layout, a 96-frame fade on every change between sound and silence) is the
// Mac viewer's, so one renderer serves both.
using MacRemoteAudioPCMRenderer = Kaldrevian::MacRemoteAudioPCMRenderer;
using RemoteAudioSampleContinuity = Kaldrevian::RemoteAudioSampleContinuity;

// The Mac viewer's device, made switchable ({.switchable = true}).
using MacRemotePlaybackAudioDevice = Kaldrevian::MacRemotePlaybackAudioDevice;

// The decoded PCs' sound (S16LE, 48 kHz, stereo) between the tracks'
// streaming threads and the render thread. The render side takes no lock;
// writers are serialised among themselves.
class RemotePlaybackRing {
public:
    static constexpr std::size_t capacityFrames = 48000 / 2;      // 500 ms
    static constexpr std::size_t holdFrames = 48000 * 12 / 100;   // more is latency: the oldest goes
    void push(const std::int16_t* samples, std::size_t frames);
    // Fills frames stereo frames, zero where nothing is queued; false when nothing was.
    bool pull(std::int16_t* out, std::size_t frames);
    // Only while nothing pulls.
    void clear();
    std::size_t queuedFrames() const;

private:
    std::vector<std::int16_t> samples_ = std::vector<std::int16_t>(capacityFrames * 2);
    std::mutex writers_;
    std::atomic<std::uint64_t> written_{0}, read_{0}; // in frames, never wrapping
};

// The WebRTC side of the device (webrtcbin has no pluggable audio device):
// the stack's audio thread and the playout pull over the ring.
class WindowsPlayoutStack : public AudioDeviceDelegate {
public:
    RemotePlaybackRing ring;
    int deliverRecordedData(std::uint32_t&, const AudioTimeStamp&, int, std::uint32_t, const AudioBufferList*, void*,
                            const Kaldrevian::AudioRenderBlock&) override {
        return Kaldrevian::audioParameterError; // the viewer records nothing
    }
    int getPlayoutData(std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames,
                       AudioBufferList& list) override;
    void dispatchAsync(std::function<void()> work) override { audioThread_.async(std::move(work)); }
    void dispatchSync(const std::function<void()>& work) override;

private:
    Platform::DispatchQueue audioThread_{"Zorvik.windows.audio.playout"};
};

} // namespace WindowsRemoteClient
