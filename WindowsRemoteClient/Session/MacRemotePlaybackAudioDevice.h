#pragma once
// The Windows client's one playback device for the PCs' sound: playout only,
// through a PulseAudio playback stream (the "engine"). On top of the stack's
// start and stop of playout the viewer switches it with setEnabled; sound
// plays only while both hold.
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

class MacRemotePlaybackAudioDevice : public std::enable_shared_from_this<MacRemotePlaybackAudioDevice> {
public:
    struct Options {
        Platform::Audio::Server server; // libpulse's own choice when empty
        double targetLatency = 0.02;
    };
    // The error text a failed start hands to setEnabled's completion.
    static constexpr const char* startFailureText = "Mac 소리 출력을 시작하지 못했어요.";
    static constexpr const char* errorDomain = "ZorvikWindowsMacAudio";
    using Completion = std::function<void(const std::optional<std::string>& error)>;
    using Flags = WindowsPlaybackFlagsReader::Flags;

    static std::shared_ptr<MacRemotePlaybackAudioDevice> create(Options options);
    static std::shared_ptr<MacRemotePlaybackAudioDevice> create();
    ~MacRemotePlaybackAudioDevice();

    double deviceInputSampleRate() const { return 48000; }
    double deviceOutputSampleRate() const { return 48000; }
    double inputIOBufferDuration() const { return 0.01; }
    double outputIOBufferDuration() const { return outputIOBufferDuration_; }
    void setOutputIOBufferDuration(double v) { outputIOBufferDuration_ = v; }
    int inputNumberOfChannels() const { return 2; }
    int outputNumberOfChannels() const { return 2; }
    double inputLatency() const { return 0; }
    double outputLatency() const { return outputLatency_; }
    void setOutputLatency(double v) { outputLatency_ = v; }
    bool isInitialized() const { return isInitialized_; }
    bool isPlayoutInitialized() const { return isPlayoutInitialized_; }
    bool isPlaying() const { return isPlaying_; }
    bool isRecordingInitialized() const { return false; }
    bool isRecording() const { return false; }

    bool initializeWithDelegate(std::shared_ptr<AudioDeviceDelegate> delegate);
    bool terminateDevice();
    bool initializeRecording() { return false; }
    bool startRecording() { return false; }
    bool stopRecording() { return true; }
    bool initializePlayout();
    bool startPlayout();
    bool stopPlayout();

    // Main actor. Disabling returns at once: playbackReady is already false,
    // the stream stops on the audio thread and the completion then runs on
    // the main actor. A failed start hands the completion startFailureText.
    void setEnabled(bool enabled, bool restart, Completion completion);
    bool enabled() const;
    bool playbackReady() const;
    Flags flags() const; // both under one hold of the lock

    // The running engine's identity (0 without one).
    std::uint64_t engineIdentity() const;
    // The output of that engine changed (any thread); other engines' changes are ignored.
    void engineConfigurationChanged(std::uint64_t engine);

    struct Engine;

private:
    explicit MacRemotePlaybackAudioDevice(Options options);
    std::shared_ptr<AudioDeviceDelegate> delegate() const;
    void applyEnabled(bool restart, const Completion& completion);
    bool startEngine();
    void stopEngine();
    bool engineRunning() const;
    void outputMayHaveChanged();
    void restartIfCurrent(std::uint64_t engine);

    Options options_;
    std::atomic<double> outputIOBufferDuration_{0.01};
    std::atomic<double> outputLatency_{0.001};
    std::atomic<bool> isInitialized_{false}, isPlayoutInitialized_{false}, isPlaying_{false};
    mutable std::mutex lock_; // guards delegate_, enabled_, playbackReady_
    std::shared_ptr<AudioDeviceDelegate> delegate_;
    bool enabled_ = false;
    bool playbackReady_ = false;
    std::recursive_mutex operation_; // engine start, stop and restart, one at a time
    mutable std::mutex engineLock_;  // guards engine_ (read by the change observer)
    std::shared_ptr<Engine> engine_;
    std::uint64_t nextEngine_ = 0;
    std::shared_ptr<Platform::Audio::Connection> observer_;
    int observerId_ = 0;
    Platform::Log logger_{"com.telvorani.kaldrevian", "MacReceiveAudio"};
};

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
