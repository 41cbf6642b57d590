#pragma once
// What this computer's sound output plays, as the main command's checks hear
// it: the monitor of the sound server's default sink, cut into 100 ms blocks,
// each asked whether it holds the test desktop's tone.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Audio {
class CaptureStream;
}

namespace Zorvik {

class SoundListener {
public:
    struct Heard {
        double seconds = 0;       // blocks that held the tone
        double listened = 0;      // blocks taken in
        std::optional<double> levelDBFS; // the tone's mean level over its blocks
    };

    // Listens on $PULSE_SERVER's default sink monitor; none (with the reason
    // in `why`) when no sound server answers.
    static std::unique_ptr<SoundListener> open(int toneHz, std::string& why);
    ~SoundListener();

    // Counting starts now (blocks before are dropped).
    void restart();
    Heard heard() const;

    // One 100 ms block of mono samples in [-1, 1]: the tone's level in dBFS
    // when it holds the tone, none otherwise. Exposed for tests.
    static std::optional<double> toneLevel(const float* samples, int count, int toneHz, double sampleRate = 48000);

private:
    explicit SoundListener(int toneHz);
    void take(const std::int16_t* samples, int frames);

    int tone_;
    std::unique_ptr<Platform::Audio::CaptureStream> stream_;
    mutable std::mutex lock_;
    std::vector<float> block_;
    Heard heard_;
    double levelSum_ = 0;
};

} // namespace Zorvik
