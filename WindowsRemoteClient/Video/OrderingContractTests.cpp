// The realtime ordering check over SPS units written bit by bit here, and
// over the parameter sets libx265 writes with and without B-frames.
#include "WindowsRemoteClient/Video/tests/DisplayTestFrames.h"
#include "WindowsRemoteClient/Video/RealtimeOrderingContract.h"
#include <gtest/gtest.h>

namespace WindowsRemoteClient {
namespace {

using Platform::Bytes;

// Writes bits most significant first and keeps a running bit total in count_, which marks both the
// current byte and the place in it. unit() appends the closing bits to the same buffer, so a
// writer yields one unit and is then spent.
class BitWriter {
public:
    void bits(std::uint64_t value, int n) {
        for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    // Exp-Golomb code: with v = value + 1, k zeros come first and then v in k + 1 bits. For value
    // 3, v is 4 and k is 2, which gives 00 100.
    void ue(std::uint64_t value) {
        const std::uint64_t v = value + 1;
        int k = 0;
        while ((v >> (k + 1)) != 0) ++k;
        bits(0, k);
        bits(v, k + 1);
    }
    void bit(int b) {
        // A new byte starts at each multiple of 8. The tenth bit has count_ 9, so it lands in the
        // second byte as 0x80 >> 1 = 0x40.
        if (count_ % 8 == 0) raw_.push_back(0);
        if (b) raw_.back() |= std::uint8_t(0x80 >> (count_ % 8));
        ++count_;
    }
    // The RBSP trailing bits and the emulation prevention of a NAL unit.
    Bytes unit(std::uint8_t h0, std::uint8_t h1, bool prevent = true) {
        bit(1);
        while (count_ % 8) bit(0);
        Bytes out{h0, h1};
        int zeros = 0;
        for (std::uint8_t b : raw_) {
            // After two zero bytes, a byte of 0 to 3 gets a 03 before it, so 00 00 00 00 becomes
            // 00 00 03 00 00. The run restarts at the inserted byte, and the two header bytes are
            // not part of it. With prevent off the payload goes out as it is, start code patterns
            // included.
            if (prevent && zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<std::uint8_t> raw_;
    int count_ = 0;
};

// The fields of an HEVC SPS up to the ordering info. The defaults describe a stream the check
// accepts, so a case changes just what it is about. write() checks nothing: entries must hold
// subLayers + 1 pairs when orderingInfo is 1, and one pair when it is 0.
struct Sps {
    // 0x42 holds NAL unit type 33 (SPS) in bits 1 to 6. In h1 the low three bits are the temporal
    // id plus 1 and the upper five belong to the layer id, so 0x09 means layer 1.
    std::uint8_t h0 = 0x42, h1 = 0x01;
    int subLayers = 0; // M
    int nesting = 1;
    int profile = 1;
    std::uint32_t compatibility = 0x60000000;
    int chroma = 1;
    int width = 1920, height = 1080;
    // Left, right, top and bottom offsets in chroma units. At 4:2:0 a horizontal unit is 2 pixels:
    // 960 + 960 crops all 3840 columns, while 959 + 960 crops 3838 and leaves 2.
    std::optional<std::array<int, 4>> window;
    // Stored as the depth minus 8, for luma and chroma alike: 2 is 10 bits and 3 is 11.
    int bitDepth = 0;
    int orderingInfo = 1;
    std::vector<std::array<int, 2>> entries{{4, 0}}; // buffering, reorder
    bool prevent = true;

    Bytes write() const {
        BitWriter w;
        w.bits(0, 4);
        w.bits(std::uint64_t(subLayers), 3);
        w.bits(std::uint64_t(nesting), 1);
        // The general profile and level part is 2 + 1 + 5 + 32 + 48 + 8 = 96 bits. It starts on a
        // byte boundary, which is why a compatibility value can place whole zero bytes in the
        // payload.
        w.bits(0, 2), w.bits(0, 1), w.bits(std::uint64_t(profile), 5);
        w.bits(compatibility, 32);
        w.bits(0x900000000000ull, 48);
        w.bits(120, 8);
        for (int i = 0; i < subLayers; ++i) w.bits(0, 2);
        // Once there is a sub-layer above the first, the flag pairs are padded to eight: with M =
        // 2, two pairs and six of padding make 16 bits. Since the flags are all 0, no sub-layer
        // profile or level follows.
        if (subLayers > 0)
            for (int i = subLayers; i < 8; ++i) w.bits(0, 2);
        w.ue(0);
        w.ue(std::uint64_t(chroma));
        // The separate colour plane flag exists in the syntax only for chroma format 3; written
        // for another format it would shift every later field.
        if (chroma == 3) w.bits(0, 1);
        w.ue(std::uint64_t(width)), w.ue(std::uint64_t(height));
        w.bits(window ? 1 : 0, 1);
        if (window)
            for (int v : *window) w.ue(std::uint64_t(v));
        w.ue(std::uint64_t(bitDepth)), w.ue(std::uint64_t(bitDepth)), w.ue(4);
        w.bits(std::uint64_t(orderingInfo), 1);
        for (auto [buffering, reorder] : entries) w.ue(std::uint64_t(buffering)), w.ue(std::uint64_t(reorder)), w.ue(0);
        w.ue(0); // the rest of the SPS, never read
        return w.unit(h0, h1, prevent);
    }
};

// Swaps the SPS units of a real libx265 stream for the given ones and keeps its other sets, so a
// verdict depends on the SPS alone. The new units start at index 1, and an empty list leaves no
// SPS at all.
std::vector<Bytes> withSps(const std::vector<Bytes>& sps) {
    const auto& x265 = WindowsDisplayTesting::frames(320, 180, 1);
    std::vector<Bytes> sets;
    for (const auto& s : x265[0].parameters->sets)
        if ((s[0] & 0x7E) != 0x42) sets.push_back(s);
    sets.insert(sets.begin() + 1, sps.begin(), sps.end());
    return sets;
}

TEST(WindowsRealtimeOrderingContract, TheTable) {
    const auto& plain = WindowsDisplayTesting::frames(1280, 720, 1);
    const auto& reordered = WindowsDisplayTesting::reorderedFrames(320, 180, 30);
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(reordered.empty());
    ASSERT_TRUE(reordered[0].parameters);
    auto with = [](auto change) {
        Sps s;
        change(s);
        return withSps({s.write()});
    };
    // An SPS whose compatibility flags write 00 00 01 in the payload: sent as 00 00 03 01.
    auto zeroRun = [](Sps& s) { s.compatibility = 0x00000100, s.profile = 1; };
    Sps oneByte;
    struct Case {
        const char* name;
        std::vector<Bytes> sets;
        bool verify;
    } cases[] = {
        {"libx265 1280 x 720 bframes=0", plain[0].parameters->sets, true},
        {"libx265 bframes=3", reordered[0].parameters->sets, false},
        {"Main 4:2:0 1920 x 1080, one sub-layer, nesting 1, reorder 0, buffering 4", with([](Sps&) {}), true},
        {"the same with reorder 1", with([](Sps& s) { s.entries = {{4, 1}}; }), false},
        {"one sub-layer without nesting", with([](Sps& s) { s.nesting = 0; }), false},
        {"second header byte 0x03", with([](Sps& s) { s.h1 = 0x03; }), false},
        {"layer id 1", with([](Sps& s) { s.h1 = 0x09; }), false},
        {"profile 4", with([](Sps& s) { s.profile = 4; }), false},
        {"Main 10", with([](Sps& s) { s.profile = 2, s.bitDepth = 2; }), true},
        {"bit depth 11", with([](Sps& s) { s.profile = 2, s.bitDepth = 3; }), false},
        {"chroma 3", with([](Sps& s) { s.chroma = 3; }), false},
        {"3840 x 2160", with([](Sps& s) { s.width = 3840, s.height = 2160; }), true},
        {"4096 x 2160", with([](Sps& s) { s.width = 4096, s.height = 2160; }), false},
        {"ordering-info flag 0, M = 2: only entry 2 read",
         with([](Sps& s) { s.subLayers = 2, s.nesting = 0, s.orderingInfo = 0, s.entries = {{4, 0}}; }), true},
        {"ordering-info flag 1, M = 2, buffering going down",
         with([](Sps& s) { s.subLayers = 2, s.entries = {{4, 0}, {3, 0}, {4, 0}}; }), false},
        {"ordering-info flag 1, M = 2, reorder in sub-layer 1",
         with([](Sps& s) { s.subLayers = 2, s.entries = {{1, 0}, {2, 1}, {4, 0}}; }), false},
        {"buffering 16", with([](Sps& s) { s.entries = {{16, 0}}; }), false},
        {"conformance window 960 + 960 on width 3840",
         with([](Sps& s) { s.width = 3840, s.height = 2160, s.window = std::array{960, 960, 0, 0}; }), false},
        {"conformance window 959 + 960 on width 3840",
         with([](Sps& s) { s.width = 3840, s.height = 2160, s.window = std::array{959, 960, 0, 0}; }), true},
        {"payload 00 00 03 01 reads 00 00 01", with(zeroRun), true},
        {"payload 00 00 01", with([&](Sps& s) { zeroRun(s), s.prevent = false; }), false},
        {"payload ending 00 00 03",
         [] {
             auto sets = withSps({Sps{}.write()});
             // Index 1 is where withSps put the SPS. The bytes are added after unit() has
             // finished, so they bypass its emulation prevention.
             sets[1].insert(sets[1].end(), {0, 0, 3});
             return sets;
         }(),
         false},
        {"two SPS, one refused", withSps({Sps{}.write(), [] { Sps s; s.entries = {{4, 1}}; return s.write(); }()}), false},
        {"the only SPS 1 byte long", withSps({Bytes{0x42}}), false},
        {"no SPS", withSps({}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(RealtimeOrderingContract::verify(4, c.sets), c.verify) << c.name;
    // The header length must be 4 (the own stream's parameter sets).
    EXPECT_FALSE(RealtimeOrderingContract::verify(2, plain[0].parameters->sets));
    // The emulation prevention on its own.
    auto removed = RealtimeOrderingContract::removeEmulationPrevention(Bytes{0x42, 0x01, 0xAA, 0, 0, 3, 1, 0xBB});
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, (std::vector<std::uint8_t>{0xAA, 0, 0, 1, 0xBB}));
    // An inserted 03 is valid only before a byte of 0 to 3, so 04 after it is refused. The next
    // line refuses a bare 00 00 02, which should have been escaped.
    EXPECT_FALSE(RealtimeOrderingContract::removeEmulationPrevention(Bytes{0x42, 0x01, 0, 0, 3, 4}));
    EXPECT_FALSE(RealtimeOrderingContract::removeEmulationPrevention(Bytes{0x42, 0x01, 0, 0, 2}));
}

TEST(WindowsRealtimeOrderingContract, TheBitReadersEdges) {
    HEVCBitReader r({0xA5, 0xFF, 0x00, 0x0F, 0x80});
    EXPECT_EQ(r.readBits(0), std::optional<std::uint32_t>(0u));
    EXPECT_EQ(r.position(), 0u);
    EXPECT_FALSE(r.readBits(33));
    EXPECT_EQ(r.readBits(4), std::optional<std::uint32_t>(0xAu));
    // The read begins in the middle of a byte and spans five: the 5 of A5, then FF 00 0F, then the
    // 8 of 80.
    EXPECT_EQ(r.readBits(32), std::optional<std::uint32_t>(0x5FF000F8u));
    EXPECT_FALSE(r.readBits(5)) << "past the end";
    // Four bits were left when the read of 5 failed. That they can still be read shows that a
    // failed read does not move the position.
    EXPECT_EQ(r.readBits(4), std::optional<std::uint32_t>(0u));
    // ue(v): 0 is "1", 3 is "00100", and a value above the maximum is none.
    HEVCBitReader g({0b10010000, 0b10000000});
    EXPECT_EQ(g.readUnsignedExpGolomb(10), std::optional<std::uint64_t>(0u));
    EXPECT_EQ(g.readUnsignedExpGolomb(10), std::optional<std::uint64_t>(3u));
    HEVCBitReader above({0b00100000});
    EXPECT_FALSE(above.readUnsignedExpGolomb(2));
    // 31 zeros then a 1 and 31 bits: the largest value; 32 zeros: none.
    std::vector<std::uint8_t> largest(8, 0);
    // Three zero bytes and the seven leading zeros of 0x01 make the 31-zero prefix.
    largest[3] = 0x01;
    for (std::size_t i = 4; i < 8; ++i) largest[i] = 0xFF;
    HEVCBitReader big(largest);
    EXPECT_EQ(big.readUnsignedExpGolomb(4'294'967'294ull), std::optional<std::uint64_t>(4'294'967'294ull));
    std::vector<std::uint8_t> tooMany(9, 0);
    // The 1 comes after 32 zeros, and 39 bits still follow it. With the maximum wide open too,
    // only the prefix length can be the reason for the refusal.
    tooMany[4] = 0x80;
    HEVCBitReader none(tooMany);
    EXPECT_FALSE(none.readUnsignedExpGolomb(~0ull));
    HEVCBitReader empty({});
    EXPECT_FALSE(empty.readUnsignedExpGolomb(1));
}

} // namespace
} // namespace WindowsRemoteClient
