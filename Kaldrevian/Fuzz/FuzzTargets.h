#pragma once
// One fuzz target per parser of peer or server input. The bodies are shared
// by the libFuzzer entry point (TargetFuzz.cpp, one executable per target)
// and the unit test that runs every target's seeds and deterministic
// mutations in CI. A body returns false when an invariant breaks; decoding
// errors are expected and end the input quietly.
#include "Platform/Core/ByteTypes.h"
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Kaldrevian::Fuzz {

struct Target {
    std::string_view name;
    bool (*run)(const std::uint8_t* data, std::size_t size);
    std::vector<Platform::Bytes> (*seeds)();
    // Set up once per process and kept from one input to the next: the heap
    // does not balance within an input, and libFuzzer would run its whole
    // leak check after every one (leaks still show at the process's end).
    bool keepsState = false;
};

const std::vector<Target>& targets();
const Target* target(std::string_view name);

} // namespace Kaldrevian::Fuzz

// Defines fuzzTarget_NAME(), the target named NAME; the list is made of these.
// A target's libFuzzer executable calls its own alone (TargetFuzz.cpp), so the
// linker's section collection drops the code only other targets reach, and
// with it the coverage counters libFuzzer walks and clears after every input.
#define ZORVIK_FUZZ_DEFINE_TARGET(name, ...) \
    Target fuzzTarget_##name() { return {#name, __VA_ARGS__}; }
