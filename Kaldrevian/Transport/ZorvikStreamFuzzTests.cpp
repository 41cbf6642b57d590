#include "Kaldrevian/Transport/ZorvikStreamFuzzTargets.h"
#include <gtest/gtest.h>
#include <random>

using namespace Kaldrevian;

namespace {

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (std::uint8_t kind : {0, 1, 10, 13, 245, 248, 250}) out.push_back(ZorvikStreamMessage::encode(kind, 1.25, kind == 1, Bytes(kind % 5, 0x41)));
    Bytes stream{0, 4};
    for (const auto& m : out) stream.insert(stream.end(), m.begin(), m.end());
    out.push_back(stream);
    Bytes hostStream = stream;
    hostStream[0] = 1;
    out.push_back(hostStream);
    out.push_back(ZorvikStreamParameterSets::payload(4, {Bytes{1}, Bytes{2}, Bytes{3}}));
    return out;
}

// Deterministic mutations: bit flips, byte overwrites with edge values, truncations and duplications.
Bytes mutate(Bytes b, std::mt19937& rng) {
    static const std::uint8_t edges[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF, 0xF8, 0xFA};
    int steps = 1 + int(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 5) {
        case 0:
            if (!b.empty()) b[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8));
            break;
        case 1:
            if (!b.empty()) b[rng() % b.size()] = edges[rng() % std::size(edges)];
            break;
        case 2:
            if (!b.empty()) b.resize(rng() % b.size());
            break;
        case 3:
            if (!b.empty() && b.size() < 4096) {
                size_t from = rng() % b.size();
                b.insert(b.end(), b.begin() + long(from), b.end());
            }
            break;
        default: b.push_back(std::uint8_t(rng()));
        }
    }
    return b;
}

} // namespace

TEST(ZorvikStreamFuzzTargets, SeedsAndMutationsKeepInvariants) {
    std::mt19937 rng(20260101);
    for (const auto& seed : seeds()) {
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
