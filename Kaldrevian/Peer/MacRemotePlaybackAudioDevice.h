#pragma once
#include "Kaldrevian/Peer/AudioDeviceInterface.h"
#include "Kaldrevian/Peer/RemoteAudioSampleContinuity.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/Core/Log.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Kaldrevian {

// Output timing of the device the viewer plays to, in seconds.
struct MacRemoteOutputTiming {
    double ioBufferDuration = 0.01;
    double totalLatency = 0.001;
    double presentationLatency = 0;
    double minimumLatency = 0.001;
    bool operator==(const MacRemoteOutputTiming&) const = default;
};

// What the output device reports, as frame counts; absent when unreadable.
struct MacRemoteOutputDeviceProperties {
    std::optional<double> bufferFrames;
    std::optional<double> latencyFrames;
    std::optional<double> safetyOffsetFrames;
};

// device is absent when no output device could be queried.
MacRemoteOutputTiming measureOutputTiming(double rate, const std::optional<MacRemoteOutputDeviceProperties>& device,
                                          double presentationLatency);

// Pulls 16-bit interleaved stereo from the stack in chunks of at most 4096
// frames and writes two float channels, crossfading every change between
// real audio and silence. Used by one render thread only; renders without
// allocating or locking.
class MacRemoteAudioPCMRenderer {
public:
    static constexpr std::uint32_t chunkFrames = 4096;
    static constexpr double sampleRate = 48000;

    explicit MacRemoteAudioPCMRenderer(AudioRenderBlock pull);
    MacRemoteAudioPCMRenderer(const MacRemoteAudioPCMRenderer&) = delete;
    MacRemoteAudioPCMRenderer& operator=(const MacRemoteAudioPCMRenderer&) = delete;

    // output: two buffers of one channel each (left, right) of at least
    // frames × 4 bytes. Returns 0, or audioParameterError for another layout.
    int render(bool& isSilence, const AudioTimeStamp& time, std::uint32_t frames, AudioBufferList& output);

    const RemoteAudioSampleContinuity& continuity() const { return continuity_; }

private:
    std::unique_ptr<std::int16_t[]> samples_; // chunkFrames stereo frames
    AudioRenderBlock pull_;
    RemoteAudioSampleContinuity continuity_;
};

// The viewers' audio device for the WebRTC side (the Mac viewer's and the
// Windows client's): playout only, through a PulseAudio playback stream (the
// "engine"), rebuilt on every start and whenever the output changes (the
// default sink moves, or the stream ends).
class MacRemotePlaybackAudioDevice : public std::enable_shared_from_this<MacRemotePlaybackAudioDevice> {
public:
    struct Options {
        Platform::Audio::Server server;   // libpulse's own choice when empty
        double targetLatency = 0.02;      // seconds buffered by the stream
        // Off until setEnabled(true): sound plays only while both the stack's
        // playout and the switch hold (the Windows client's viewer switch).
        bool switchable = false;
    };
    // The error text a failed start hands to setEnabled's completion.
    static constexpr const char* startFailureText = "Mac 소리 출력을 시작하지 못했어요.";
    static constexpr const char* errorDomain = "ZorvikWindowsMacAudio";
    using Completion = std::function<void(const std::optional<std::string>& error)>;
    struct Flags {
        bool enabled = false;
        bool playbackReady = false;
    };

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
    void setIsInitialized(bool v) { isInitialized_ = v; }
    bool isPlayoutInitialized() const { return isPlayoutInitialized_; }
    void setIsPlayoutInitialized(bool v) { isPlayoutInitialized_ = v; }
    bool isPlaying() const { return isPlaying_; }
    void setIsPlaying(bool v) { isPlaying_ = v; }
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

    // Main actor; for a switchable device. Disabling returns at once:
    // playbackReady is already false, the stream stops on the audio thread
    // and the completion then runs on the main actor. A failed start hands
    // the completion startFailureText.
    void setEnabled(bool enabled, bool restart, Completion completion);
    bool enabled() const;
    bool playbackReady() const;
    Flags flags() const; // both under one hold of the lock

    // The running engine's identity (0 without one) and the sink it plays to.
    std::uint64_t engineIdentity() const;
    std::optional<std::string> outputName() const;
    // The configuration of that engine's output changed (any thread); other engines' changes are ignored.
    void engineConfigurationChanged(std::uint64_t engine);

    struct Engine;

private:
    explicit MacRemotePlaybackAudioDevice(Options options);
    std::shared_ptr<AudioDeviceDelegate> delegate() const;
    void applyEnabled(bool restart, const Completion& completion);
    bool startEngine();
    void stopEngine();
    bool engineRunning() const;
    std::shared_ptr<Engine> engine() const;
    void outputMayHaveChanged();
    void checkOutput(std::uint64_t engine);
    void restartIfCurrent(std::uint64_t engine);

    Options options_;
    std::atomic<double> outputIOBufferDuration_{0.01};
    std::atomic<double> outputLatency_{0.001};
    std::atomic<bool> isInitialized_{false}, isPlayoutInitialized_{false}, isPlaying_{false};
    mutable std::mutex lock_; // guards delegate_, enabled_, playbackReady_
    std::shared_ptr<AudioDeviceDelegate> delegate_;
    bool enabled_;
    bool playbackReady_ = false;
    // Engine start, stop and restart come from the stack's threads; one at a time.
    std::recursive_mutex operation_;
    mutable std::mutex engineLock_; // guards engine_ (read by observers)
    std::shared_ptr<Engine> engine_;
    std::uint64_t nextEngine_ = 0;
    // The change observer of the output (the stand-in for the engine's
    // configuration-change notification).
    std::shared_ptr<Platform::Audio::Connection> observer_;
    int observerId_ = 0;
    std::atomic<bool> checkPending_{false};
    Platform::Log logger_{"com.telvorani.kaldrevian", "MacReceiveAudio"};
};

} // namespace Kaldrevian
