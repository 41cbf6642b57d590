#pragma once
#include "Platform/Audio/Pulse.h"
#include <cstdint>

namespace Kaldrevian {

// Converts any linear PCM layout to 48 kHz signed 16-bit interleaved stereo.
// Resampling is linear and keeps its position across buffers, so a stream
// converted buffer by buffer runs on without seams.
class PCMConverter {
public:
    static constexpr double outputRate = 48000;

    // Formats outside 8–192 kHz or 1–8 channels are refused.
    static bool supports(const Platform::Audio::Format& format);
    explicit PCMConverter(const Platform::Audio::Format& input);

    const Platform::Audio::Format& inputFormat() const { return input_; }
    static int outputCapacity(int frames, double rate);
    // Returns the frames written to out (room for outputCapacity frames).
    int convert(const std::uint8_t* data, int frames, std::int16_t* out, int capacity);

private:
    float sample(const std::uint8_t* data, int frames, int frame, int channel) const;
    Platform::Audio::Format input_;
    double step_;
    double position_ = 0; // input position of the next output frame, relative to the buffer
    float previous_[2] = {0, 0};
    bool havePrevious_ = false;
};

} // namespace Kaldrevian
