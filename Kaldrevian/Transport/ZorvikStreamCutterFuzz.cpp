/*
 * Passes each libFuzzer input to streamCutter and traps on false.
 */
#include "Kaldrevian/Transport/ZorvikStreamFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (!Kaldrevian::Fuzz::streamCutter(data, size)) __builtin_trap();
    return 0;
}
