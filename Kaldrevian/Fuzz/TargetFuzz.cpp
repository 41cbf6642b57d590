// libFuzzer entry point of the target named by ZORVIK_FUZZ_TARGET. With
// ZORVIK_FUZZ_SEEDS set to a folder, it first writes the target's seeds there.
#include "Kaldrevian/Fuzz/FuzzTargets.h"
#include "Platform/Core/Log.h"
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace Kaldrevian::Fuzz {
// This target's alone, not the list: see ZORVIK_FUZZ_DEFINE_TARGET.
Target ZORVIK_FUZZ_TARGET_FUNCTION();
} // namespace Kaldrevian::Fuzz

namespace {
const Kaldrevian::Fuzz::Target& chosen() {
    static const auto t = Kaldrevian::Fuzz::ZORVIK_FUZZ_TARGET_FUNCTION();
    if (t.name != ZORVIK_FUZZ_TARGET) std::abort();
    return t;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // A refused input logs what a failed session would, a line or more for
    // each of millions of inputs; ZORVIK_LOG still turns printing back on.
    if (!std::getenv("ZORVIK_LOG")) Platform::Log::setPrintLevel(std::nullopt);
    // libFuzzer reads its flags after this returns; a later flag wins.
    if (chosen().keepsState) {
        static std::vector<char*> args;
        static char noLeakCheckPerInput[] = "-detect_leaks=0";
        args.assign(*argv, *argv + *argc);
        args.push_back(noLeakCheckPerInput);
        args.push_back(nullptr);
        *argc += 1;
        *argv = args.data();
    }
    if (const char* dir = std::getenv("ZORVIK_FUZZ_SEEDS")) {
        int i = 0;
        for (const auto& seed : chosen().seeds()) {
            std::ofstream out(std::string(dir) + "/seed-" + std::to_string(i++), std::ios::binary);
            out.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!chosen().run(data, size)) __builtin_trap();
    return 0;
}
