/*
 * Turns blocks of captured PCM in several sample formats into interleaved 16-bit stereo at
 * outputRate. Equal rates are copied frame by frame; other rates go through linear interpolation,
 * whose read position and last input frame carry over between calls. Blocks of one stream must
 * therefore arrive in order at the same converter.
 */
#include "Kaldrevian/Peer/PCMConverter.h"
#include <algorithm>
#include <cmath>
#include <cstring>

namespace Kaldrevian {
using Platform::Audio::Format;
using Platform::Audio::SampleType;

bool PCMConverter::supports(const Format& f) {
    return std::isfinite(f.sampleRate) && f.sampleRate >= 8000 && f.sampleRate <= 192000 && f.channels >= 1 && f.channels <= 8;
}

PCMConverter::PCMConverter(const Format& input) : input_(input), step_(input.sampleRate / outputRate) {}

int PCMConverter::outputCapacity(int frames, double rate) { return int(std::ceil(frames * outputRate / rate)) + 32; }

float PCMConverter::sample(const std::uint8_t* data, int frames, int frame, int channel) const {
    int ch = std::min(channel, input_.channels - 1); // mono feeds both sides
    // Planar data holds one whole channel after another, so frames must be the block's full count:
    // with 480 frames, frame 3 of channel 1 is at 483, but at 7 in interleaved stereo.
    size_t index = input_.interleaved ? size_t(frame) * size_t(input_.channels) + size_t(ch) : size_t(ch) * size_t(frames) + size_t(frame);
    switch (input_.type) {
    case SampleType::int16: {
        std::int16_t v;
        std::memcpy(&v, data + index * 2, 2);
        return float(v) / 32768.0f;
    }
    case SampleType::int32: {
        std::int32_t v;
        std::memcpy(&v, data + index * 4, 4);
        return float(double(v) / 2147483648.0);
    }
    case SampleType::float32: {
        float v;
        std::memcpy(&v, data + index * 4, 4);
        // NaN or infinity becomes silence, since lround has no defined result for them.
        return std::isfinite(v) ? v : 0.0f;
    }
    }
    return 0;
}

namespace {
// Full scale 1.0 gives 32768, one too many for 16 bits, hence the clamp.
std::int16_t toInt16(float v) { return std::int16_t(std::clamp(std::lround(double(v) * 32768.0), -32768L, 32767L)); }
} // namespace

// Capacity and the result count stereo frames, so out needs room for twice as many values.
int PCMConverter::convert(const std::uint8_t* data, int frames, std::int16_t* out, int capacity) {
    if (frames <= 0) return 0;
    int written = 0;
    if (input_.sampleRate == outputRate) {
        int n = std::min(frames, capacity);
        for (int i = 0; i < n; ++i) {
            out[i * 2] = toInt16(sample(data, frames, i, 0));
            out[i * 2 + 1] = toInt16(sample(data, frames, i, 1));
        }
        previous_[0] = sample(data, frames, frames - 1, 0);
        previous_[1] = sample(data, frames, frames - 1, 1);
        havePrevious_ = true;
        return n;
    }
    if (!havePrevious_) position_ = std::max(position_, 0.0);
    while (written < capacity) {
        double idx = std::floor(position_);
        int i = int(idx);
        if (i + 1 >= frames) break;
        double frac = position_ - idx;
        for (int c = 0; c < 2; ++c) {
            // Index -1 is the last frame of the block before, which joins the two without a gap.
            float a = i < 0 ? previous_[c] : sample(data, frames, i, c);
            float b = sample(data, frames, i + 1, c);
            out[written * 2 + c] = toInt16(float(a + (b - a) * frac));
        }
        ++written;
        position_ += step_;
    }
    previous_[0] = sample(data, frames, frames - 1, 0);
    previous_[1] = sample(data, frames, frames - 1, 1);
    havePrevious_ = true;
    // Rebases the position onto the next block: with step 0.5 and 4 frames from 0, six frames come
    // out, the loop ends at 3, and the next call starts at -1.
    position_ -= frames;
    return written;
}

} // namespace Kaldrevian
