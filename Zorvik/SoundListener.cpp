/*
 * Measures how much of the captured sound holds one given tone. open() starts a capture stream
 * whose callback feeds take(), which mixes stereo to mono, fills blocks and passes each full one
 * to toneLevel(). The totals sit behind lock_, so heard() and restart() can be called while
 * capture runs.
 */
#include "Zorvik/SoundListener.h"

#include "Platform/Audio/Pulse.h"

#include <cmath>
#include <vector>

namespace Zorvik {

namespace {
constexpr int blockFrames = 4800; // 100 ms at 48 kHz
// A tone fainter than this is not the desktop's (it plays at -12 dBFS).
constexpr double quietestTone = -40;
} // namespace

std::optional<double> SoundListener::toneLevel(const float* samples, int count, int toneHz, double sampleRate) {
    if (count <= 0) return std::nullopt;
    // Goertzel at the tone's frequency against the block's whole energy.
    const double w = 2 * M_PI * double(toneHz) / sampleRate;
    // The recurrence needs only this coefficient, so the loop calls no trigonometric function per
    // sample.
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (int i = 0; i < count; ++i) {
        const double x = samples[i];
        energy += x * x;
        const double s = x + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    // A sine of amplitude A gives a magnitude of A * count / 2: at 0.25 over 4800 samples that is
    // 600, which comes back as 0.25, or -12.04 dBFS. Rounding can leave power slightly below zero,
    // hence the clamp.
    const double amplitude = 2 * std::sqrt(std::max(0.0, power)) / double(count);
    const double meanSquare = energy / double(count);
    if (amplitude <= 0 || meanSquare <= 0) return std::nullopt;
    const double level = 20 * std::log10(amplitude);
    // Most of the block's energy in the tone (a sine's mean square is A²/2).
    if (level < quietestTone || amplitude * amplitude / 2 < 0.5 * meanSquare) return std::nullopt;
    return level;
}

std::unique_ptr<SoundListener> SoundListener::open(int toneHz, std::string& why) {
    std::unique_ptr<SoundListener> listener(new SoundListener(toneHz));
    auto* self = listener.get();
    listener->stream_ = std::make_unique<Platform::Audio::CaptureStream>(
        Platform::Audio::CaptureStream::Options{},
        [self](const std::int16_t* samples, int frames, double) { self->take(samples, frames); },
        [](const std::string&) {});
    try {
        listener->stream_->start();
    } catch (const std::exception& e) {
        why = e.what();
        return nullptr;
    }
    return listener;
}

SoundListener::SoundListener(int toneHz) : tone_(toneHz) {}

SoundListener::~SoundListener() {
    // lock_ and block_ are declared after stream_ and so destroyed before it; stopping here keeps
    // the callback from outliving them.
    if (stream_) stream_->stop();
}

void SoundListener::restart() {
    std::lock_guard guard(lock_);
    // A partly filled block goes too, so no counted block mixes samples from before and after the
    // restart.
    block_.clear();
    heard_ = {};
    levelSum_ = 0;
}

SoundListener::Heard SoundListener::heard() const {
    std::lock_guard guard(lock_);
    return heard_;
}

void SoundListener::take(const std::int16_t* samples, int frames) {
    std::lock_guard guard(lock_);
    for (int i = 0; i < frames; ++i) {
        // Averages both channels and scales to [-1, 1): 16384 on each gives 0.5.
        block_.push_back(float((int(samples[2 * i]) + int(samples[2 * i + 1])) / 65536.0));
        if (int(block_.size()) < blockFrames) continue;
        heard_.listened += 0.1;
        if (auto level = toneLevel(block_.data(), int(block_.size()), tone_)) {
            heard_.seconds += 0.1;
            levelSum_ += *level;
            heard_.levelDBFS = levelSum_ / (heard_.seconds / 0.1);
        }
        block_.clear();
    }
}

} // namespace Zorvik
