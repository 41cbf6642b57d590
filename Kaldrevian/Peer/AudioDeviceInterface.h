#pragma once
// The pluggable audio-device seam between the WebRTC side and the audio
// devices: the peer implements the delegate (it owns the audio thread and
// the track); the devices call it.
#include <array>
#include <cstdint>
#include <functional>

namespace Kaldrevian {

struct AudioTimeStamp {
    static constexpr std::uint32_t sampleTimeValid = 1;
    static constexpr std::uint32_t hostTimeValid = 2;
    double sampleTime = 0;
    std::uint64_t hostTime = 0; // host-clock nanoseconds
    std::uint32_t flags = 0;
};

struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;
    void* data = nullptr;
};

struct AudioBufferList {
    std::uint32_t numberBuffers = 0;
    std::array<AudioBuffer, 2> buffers{};
};

// Render-action flag: the output is silence.
constexpr std::uint32_t audioRenderOutputIsSilence = 0x10;
constexpr int audioParameterError = -50;

using AudioRenderBlock = std::function<int(std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames, AudioBufferList& list)>;

class AudioDeviceDelegate {
public:
    virtual ~AudioDeviceDelegate() = default;
    // Takes a recorded block; the stack fetches the samples through render.
    virtual int deliverRecordedData(std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames,
                                    const AudioBufferList* input, void* renderContext, const AudioRenderBlock& render) = 0;
    // Fills a playout block.
    virtual int getPlayoutData(std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames, AudioBufferList& list) = 0;
    // Runs work on the stack's audio thread.
    virtual void dispatchAsync(std::function<void()> work) = 0;
    virtual void dispatchSync(const std::function<void()>& work) = 0;
    virtual void notifyAudioInputParametersChange() {}
    virtual void notifyAudioInputInterrupted() {}
    virtual void notifyAudioOutputParametersChange() {}
    virtual void notifyAudioOutputInterrupted() {}
};

} // namespace Kaldrevian
