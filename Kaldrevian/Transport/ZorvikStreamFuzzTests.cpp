/*
 * Runs the fuzz target bodies as unit tests, feeding them their seeds and then chains of random
 * mutations, and fails as soon as a target returns false. The random generators start from
 * constants, and a failing mutation is printed as hex so that it can be replayed.
 */
#include "Kaldrevian/Transport/ZorvikStreamDatagramFuzzTargets.h"
#include "Platform/Core/Bytes.h"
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
        // The header target reaches its field checks only for input of exactly the header size, so
        // longer seeds are cut to 14 bytes.
        Bytes header(seed.begin(), seed.begin() + long(std::min<size_t>(14, seed.size())));
        ASSERT_TRUE(Fuzz::streamHeader(header.data(), header.size()));
        Bytes input = seed;
        for (int i = 0; i < 400; ++i) {
            // Mutations pile up on the same input, so later rounds drift further from the seed.
            input = mutate(input, rng);
            if (input.empty()) input = seed;
            ASSERT_TRUE(Fuzz::streamCutter(input.data(), input.size())) << Platform::hexString(input);
            ASSERT_TRUE(Fuzz::streamHeader(input.data(), input.size())) << Platform::hexString(input);
            Bytes h = mutate(header, rng);
            // Cuts or pads with zeros, as a mutation may change the length.
            h.resize(14, 0);
            ASSERT_TRUE(Fuzz::streamHeader(h.data(), h.size())) << Platform::hexString(h);
        }
    }
}

// The datagram paths' targets here too: the sanitizer part of CI builds this
// folder's tests but not the whole fuzz module.
TEST(ZorvikStreamDatagramFuzzTargets, SeedsAndMutationsKeepInvariants) {
    using Target = bool (*)(const std::uint8_t*, size_t);
    const std::vector<std::pair<Target, std::vector<Bytes>>> targets = {
        {Fuzz::udpDatagrams, Fuzz::udpDatagramSeeds()},
        {Fuzz::s2Fragments, Fuzz::s2FragmentSeeds()},
        {Fuzz::udpFeedback, Fuzz::udpFeedbackSeeds()},
        {Fuzz::receivedMessage, Fuzz::receivedMessageSeeds()}};
    std::mt19937 rng(20261228);
    for (const auto& [run, seeds] : targets) {
        ASSERT_FALSE(seeds.empty());
        Bytes input;
        for (int i = 0; i < 1500; ++i) {
            // Rounds 0 to 49 start from seed 0, rounds 50 to 99 from the next, and the modulus
            // wraps round, which makes 30 starts in 1500 rounds.
            if (i % 50 == 0 || input.empty()) input = seeds[(i / 50) % seeds.size()];
            if (i % 50 == 0) {
                ASSERT_TRUE(run(input.data(), input.size())) << "seed " << Platform::hexString(input);
            }
            input = mutate(input, rng);
            ASSERT_TRUE(run(input.data(), input.size())) << Platform::hexString(input);
        }
    }
}
