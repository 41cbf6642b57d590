// The checks' ear: which 100 ms blocks hold the test desktop's tone.
#include "Zorvik/SoundListener.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<float> sine(double hz, double amplitude, int count = 4800) {
    std::vector<float> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out[std::size_t(i)] = float(amplitude * std::sin(2 * M_PI * hz * i / 48000.0));
    return out;
}

TEST(SoundListener, AToneIsHeardAtItsLevelAndNothingElseIs) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 0.1f);
    struct Case {
        const char* what;
        std::vector<float> block;
        std::optional<double> level; // dBFS, within 0.5
    };
    std::vector<Case> cases = {
        {"the desktop's tone at a quarter of full scale", sine(1000, 0.25), -12.04},
        {"the tone at full scale", sine(1000, 1.0), 0.0},
        {"another frequency", sine(440, 0.25), std::nullopt},
        {"the tone at -46 dBFS, under the threshold", sine(1000, 0.005), std::nullopt},
        {"silence", std::vector<float>(4800, 0.0f), std::nullopt},
    };
    // The tone under noise of more energy than itself is not the tone alone.
    auto noisy = sine(1000, 0.05);
    for (auto& v : noisy) v += noise(random);
    cases.push_back({"the tone buried in louder noise", noisy, std::nullopt});
    // A little noise under the tone leaves it heard.
    auto clean = sine(1000, 0.25);
    for (auto& v : clean) v += noise(random) * 0.1f;
    cases.push_back({"the tone over faint noise", clean, -12.04});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto level = Zorvik::SoundListener::toneLevel(c.block.data(), int(c.block.size()), 1000);
        ASSERT_EQ(level.has_value(), c.level.has_value());
        if (level) {
            EXPECT_NEAR(*level, *c.level, 0.5);
        }
    }
    EXPECT_FALSE(Zorvik::SoundListener::toneLevel(nullptr, 0, 1000));
}

} // namespace
