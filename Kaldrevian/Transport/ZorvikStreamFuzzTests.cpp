#include "Kaldrevian/Transport/ZorvikStreamFuzzTargets.h"
#include "testing/FuzzMutation.h"
#include <gtest/gtest.h>
#include <random>

using namespace Kaldrevian;
using Testing::mutate;

TEST(ZorvikStreamFuzzTargets, SeedsAndMutationsKeepInvariants) {
    std::mt19937 rng(20260101);
    for (const auto& seed : Fuzz::streamSeeds()) {
        ASSERT_TRUE(Fuzz::streamCutter(seed.data(), seed.size()));
        Bytes header(seed.begin(), seed.begin() + long(std::min<size_t>(14, seed.size())));
        ASSERT_TRUE(Fuzz::streamHeader(header.data(), header.size()));
        Bytes input = seed;
        for (int i = 0; i < 400; ++i) {
            input = mutate(input, rng);
            if (input.empty()) input = seed;
            ASSERT_TRUE(Fuzz::streamCutter(input.data(), input.size())) << Platform::hexString(input);
            ASSERT_TRUE(Fuzz::streamHeader(input.data(), input.size())) << Platform::hexString(input);
            Bytes h = mutate(header, rng);
            h.resize(14, 0);
            ASSERT_TRUE(Fuzz::streamHeader(h.data(), h.size())) << Platform::hexString(h);
        }
    }
}
