/*
 * Returns a damaged copy of a byte string, making one to four random edits drawn from the caller's
 * generator, so equal seeds and inputs give equal results.
 */
#pragma once
// Deterministic mutations for running fuzz targets in unit tests: bit flips,
// byte overwrites with edge values, truncations and duplications.
#include "Platform/Core/ByteTypes.h"
#include <iterator>
#include <random>

namespace Testing {

inline Platform::Bytes mutate(Platform::Bytes b, std::mt19937& rng) {
    static const std::uint8_t edges[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF, 0xF8, 0xFA, '"', '\\', '{', '}', ':', ','};
    int steps = 1 + int(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 5) {
        case 0:
            // The empty checks also keep rng() % b.size() from dividing by zero.
            if (!b.empty()) b[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8));
            break;
        case 1:
            if (!b.empty()) b[rng() % b.size()] = edges[rng() % std::size(edges)];
            break;
        case 2:
            // The remainder is below the size, so at least one byte goes: 5 bytes become 0 to 4.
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

} // namespace Testing
