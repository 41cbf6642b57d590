#pragma once
#include "Kaldrevian/Peer/AudioDeviceInterface.h"
#include "Kaldrevian/Peer/PCMConverter.h"
#include "Kaldrevian/Peer/ScreenAudioPCMQueue.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace Kaldrevian {

// Absolute-deadline clock of the recording side: a block is due every 10 ms
// of uptime; a clock more than 40 ms behind restarts from the present.
struct ScreenAudioSendClock {
    std::uint64_t nextSampleTime = 0; // uptime nanoseconds
    // Advances for a tick that started at t; returns when the next tick fires.
    std::uint64_t advance(std::uint64_t t) {
        std::uint64_t next = nextSampleTime;
        if (next + 40'000'000 < t) next = t;
        next += 10'000'000;
        nextSampleTime = next;
        return std::max(next, t + 8'000'000);
    }
};

class DeadlineTimer;

// The host's audio device for the WebRTC side: records the system audio
// (captured buffers, converted to 48 kHz s16 stereo, queued by capture time)
// as 480-frame blocks on its own 10 ms clock; its playout side only drains.
class ScreenAudioDevice : public std::enable_shared_from_this<ScreenAudioDevice> {
public:
    static constexpr int blockFrames = 480;
    static constexpr int maximumBufferFrames = 4800;

    static std::shared_ptr<ScreenAudioDevice> create();
    // The one process-wide device, made on first use.
    static std::shared_ptr<ScreenAudioDevice> shared();
    ~ScreenAudioDevice();

    double deviceInputSampleRate() const { return 48000; }
    double deviceOutputSampleRate() const { return 48000; }
    double inputIOBufferDuration() const { return 0.01; }
    double outputIOBufferDuration() const { return 0.01; }
    int inputNumberOfChannels() const { return 2; }
    int outputNumberOfChannels() const { return 2; }
    double inputLatency() const;
    void setInputLatency(double v);
    double outputLatency() const { return 0; }
    bool isInitialized() const { return isInitialized_; }
    bool isRecordingInitialized() const { return isRecordingInitialized_; }
    bool isRecording() const;
    bool isPlayoutInitialized() const { return isPlayoutInitialized_; }
    bool isPlaying() const { return isPlaying_; }

    bool initializeWithDelegate(std::shared_ptr<AudioDeviceDelegate> delegate);
    bool terminateDevice();
    bool initializeRecording();
    bool startRecording();
    bool stopRecording();
    bool initializePlayout();
    bool startPlayout();
    bool stopPlayout();

    // Entry from capture; never blocks on conversion.
    void appendCapturedAudio(std::shared_ptr<const Platform::Audio::SampleBuffer> buffer);
    void captureSample(std::shared_ptr<const Platform::Audio::SampleBuffer> buffer) { appendCapturedAudio(std::move(buffer)); }

    struct Counters {
        int convertedFrames, rejectedFrames, overflowFrames, underruns, queuedConversions, queuedConversionFrames, queuedFrames;
    };
    Counters counters() const;
    // Waits until no conversion is queued (tests).
    void drainConversions();
    // Holds the conversion queue until the returned call (tests).
    std::function<void()> pauseConversions();

private:
    ScreenAudioDevice();
    void convert(std::uint64_t generation, int n, const std::shared_ptr<const Platform::Audio::SampleBuffer>& buffer);
    void recordTick(std::uint64_t generation);
    void tickOnAudioThread(std::uint64_t generation);
    void playoutFire();
    int render(std::uint32_t frames, AudioBufferList& list);

    mutable std::mutex lock_;
    std::shared_ptr<AudioDeviceDelegate> delegate_;
    std::atomic<bool> isInitialized_{false}, isRecordingInitialized_{false}, isPlayoutInitialized_{false}, isPlaying_{false};
    bool isRecording_ = false;
    double inputLatency_ = 0.1;
    std::unique_ptr<Platform::DispatchQueue> conversion_;
    std::unique_ptr<DeadlineTimer> playout_;
    std::unique_ptr<DeadlineTimer> recording_;
    bool playoutPending_ = false;
    ScreenAudioSendClock recordClock_;
    double sampleTime_ = 0;
    double recordSampleTime_ = 0;
    std::uint64_t generation_ = 0;
    int queuedConversions_ = 0, queuedConversionFrames_ = 0;
    ScreenAudioPCMQueue fifo_;
    int convertedFrames_ = 0, rejectedFrames_ = 0, overflowFrames_ = 0, underruns_ = 0;
    // Confined to the conversion queue.
    std::uint64_t converterGeneration_ = 0;
    std::unique_ptr<PCMConverter> converter_;
    std::vector<std::int16_t> conversionOutput_;
    // Block buffers (480 frames).
    std::vector<std::int16_t> recordBuffer_;
    bool hasRecordBuffer_ = false;
    std::vector<std::int16_t> playoutBuffer_;
    int reportedCaptureEpoch_ = 0;
    double diagnosticAt_ = 0;
    Platform::Log logger_{"com.telvorani.kaldrevian.agent", "RemoteAudio"};
};

} // namespace Kaldrevian
