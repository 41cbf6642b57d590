#pragma once
#include <cstdint>
#include <utility>

namespace Testing {

// A connected pair of TCP sockets on 127.0.0.1: {client, server}. Throws
// std::runtime_error when the pair cannot be made.
std::pair<int, int> loopbackPair();

// A UDP socket bound to an ephemeral port of 127.0.0.1 (or another loopback
// address), its port in `port`. Throws std::runtime_error.
int boundLoopbackUDP(std::uint16_t& port, const char* address = "127.0.0.1");

// The relays' deterministic drop decisions: xorshift64 from a fixed seed.
struct XorShift {
    std::uint64_t x;
    explicit XorShift(std::uint64_t seed) : x(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    std::uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

} // namespace Testing
