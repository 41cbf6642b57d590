// Runs the fuzz corpus seeds and deterministic mutations of them through the
// decoders, so CI exercises what the fuzz target does without libFuzzer.
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

using namespace Kaldrevian;

namespace {

std::filesystem::path corpus() { return std::filesystem::path(__FILE__).parent_path() / "fuzz-corpus"; }

std::vector<Bytes> seeds(const char* sub) {
    std::vector<Bytes> out;
    for (const auto& entry : std::filesystem::directory_iterator(corpus() / sub)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Whatever the bytes, decoding ends in a message or a decoding error.
template <class F> void mustNotCrash(const Bytes& b, F decode) {
    try {
        decode(b);
    } catch (const Platform::Error&) {
    }
}

void decodeControl(const Bytes& b) {
    auto m = ControlMessage::decode(b);
    (void)m.sendChannel();
    (void)m.encode();
    if (auto* p = m.get<ControlMessage::HostPointer>(); p && p->_0.cursor) (void)p->_0.cursor->picture();
}
void decodeSignal(const Bytes& b) { (void)SignalMessage::decode(b).encode(); }

std::vector<Bytes> mutations(const Bytes& seed, std::mt19937& rng, int count) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        Bytes m = seed;
        switch (rng() % 5) {
        case 0: if (!m.empty()) m[rng() % m.size()] = std::uint8_t(rng()); break;
        case 1: if (!m.empty()) m.resize(rng() % m.size()); break;
        case 2: m.insert(m.begin() + (m.empty() ? 0 : rng() % m.size()), std::uint8_t("{}[]\",:0-e9"[rng() % 11])); break;
        case 3: { auto at = m.empty() ? 0 : rng() % m.size(); m.insert(m.begin() + at, seed.begin(), seed.begin() + (seed.size() / 2)); break; }
        case 4: if (m.size() > 2) m.erase(m.begin() + rng() % m.size()); break;
        }
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace

TEST(FuzzCorpus, SeedsDecode) {
    auto control = seeds("control");
    ASSERT_FALSE(control.empty());
    int decoded = 0;
    for (const auto& s : control) {
        try {
            decodeControl(s);
            ++decoded;
        } catch (const Wire::DecodingError&) {
        }
    }
    EXPECT_EQ(decoded, int(control.size()) - 1); // all but the two-key seed
    auto signal = seeds("signal");
    ASSERT_FALSE(signal.empty());
    for (const auto& s : signal) mustNotCrash(s, decodeSignal);
}

TEST(FuzzCorpus, MutatedSeedsNeverCrash) {
    std::mt19937 rng(20240601);
    for (const auto& s : seeds("control"))
        for (const auto& m : mutations(s, rng, 300)) mustNotCrash(m, decodeControl);
    for (const auto& s : seeds("signal"))
        for (const auto& m : mutations(s, rng, 300)) mustNotCrash(m, decodeSignal);
    // Deep nesting must end in an error, not a stack overflow.
    Bytes deep(100000, '[');
    mustNotCrash(deep, decodeControl);
    Bytes deepObject;
    for (int i = 0; i < 20000; ++i) for (char c : std::string_view(R"({"input":)")) deepObject.push_back(std::uint8_t(c));
    mustNotCrash(deepObject, decodeControl);
}

// The control target starts from one valid message of each of the 40 cases
// the dispatcher decodes, and from a cursor whose picture decodes.
TEST(FuzzCorpus, SeedsReachEveryControlCase) {
    std::set<std::size_t> cases;
    bool picture = false;
    for (const auto& s : seeds("control")) {
        try {
            auto m = ControlMessage::decode(s);
            cases.insert(m.value.index());
            if (auto* p = m.get<ControlMessage::HostPointer>(); p && p->_0.cursor && p->_0.cursor->picture()) picture = true;
        } catch (const Wire::DecodingError&) {
        }
    }
    EXPECT_EQ(cases.size(), 40u);
    EXPECT_TRUE(picture);
}
