/*
 * Checks the datagram format byte by byte, what the parser refuses, the hello text, and the rule
 * for sending copies. Expected headers are built here by hand and not with the code under test, so
 * a mistake in the layout cannot cancel itself out. The last test runs the copies rule together
 * with the adaptive quality level that feeds it.
 */
#include "Kaldrevian/Transport/ZorvikStreamUDPFraming.h"
#include "Kaldrevian/Encoding/ZorvikStreamAdaptiveQuality.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
namespace F = ZorvikStreamUDPFraming;

namespace {
// The i >> 8 term shifts the pattern every 256 bytes, so pieces taken from different offsets do
// not come out alike by accident.
Bytes frame(size_t size, std::uint8_t seed = 7) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = std::uint8_t(seed + i * 31 + (i >> 8));
    return b;
}
// A header written by hand from the datagram layout.
Bytes header(std::uint64_t seq, std::uint32_t size, std::uint16_t index, std::uint16_t count, std::uint8_t parity) {
    Bytes h{'Z', 'U', 'D', '1'};
    // Writes the most significant byte first: the shift runs from 56 down to 0 for the eight
    // sequence bytes, and from 24 for the four size bytes.
    for (int s = 56; s >= 0; s -= 8) h.push_back(std::uint8_t(seq >> s));
    for (int s = 24; s >= 0; s -= 8) h.push_back(std::uint8_t(size >> s));
    h.push_back(std::uint8_t(index >> 8));
    h.push_back(std::uint8_t(index));
    h.push_back(std::uint8_t(count >> 8));
    h.push_back(std::uint8_t(count));
    h.push_back(parity);
    h.insert(h.end(), {0, 0, 0});
    return h;
}
// Appends filler of any length, so a case can pair a header with a payload that does not fit it.
Bytes datagram(Bytes h, size_t payload) {
    h.resize(h.size() + payload, 0x5a);
    return h;
}
} // namespace

TEST(ZorvikStreamUDPFraming, OnePieceFrameHasParityEqualToThePiece) {
    auto f = frame(960);
    auto d = *F::fragment(f, 1);
    ASSERT_EQ(d.size(), 2u);
    ASSERT_EQ(d[0].size(), 984u);
    ASSERT_EQ(d[1].size(), 984u);
    Bytes expected = header(1, 960, 0, 1, 0);
    expected.insert(expected.end(), f.begin(), f.end());
    EXPECT_EQ(d[0], expected);
    // XOR of a single piece with zeros is the piece itself, so only the flag in the header tells
    // the two datagrams apart.
    Bytes parity = header(1, 960, 0, 1, 1);
    parity.insert(parity.end(), f.begin(), f.end());
    EXPECT_EQ(d[1], parity);
}

TEST(ZorvikStreamUDPFraming, ShortLastPieceIsZeroExtendedInParity) {
    auto f = frame(961);
    auto d = *F::fragment(f, 9);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].size(), 984u);
    // 961 bytes leave one byte for the second piece, which makes 24 + 1 = 25.
    EXPECT_EQ(d[1].size(), 25u);
    EXPECT_EQ(Bytes(d[1].begin(), d[1].begin() + 24), header(9, 961, 1, 2, 0));
    EXPECT_EQ(d[1][24], f[960]);
    ASSERT_EQ(d[2].size(), 984u);
    EXPECT_EQ(Bytes(d[2].begin(), d[2].begin() + 24), header(9, 961, 0, 2, 1));
    // Both pieces have a first byte, so the parity mixes them there. From the second byte on the
    // short piece counts as zero and the parity repeats the first piece.
    EXPECT_EQ(d[2][24], std::uint8_t(f[0] ^ f[960]));
    EXPECT_TRUE(std::equal(d[2].begin() + 25, d[2].end(), f.begin() + 1));
}

TEST(ZorvikStreamUDPFraming, LargestFrameAndOneByteMore) {
    auto f = frame(8388608);
    auto d = *F::fragment(f, 3);
    // 8738 full pieces cover 8388480 bytes and the remaining 128 make piece 8739. Groups of eight
    // give 1093 parity datagrams.
    ASSERT_EQ(d.size(), 8739u + 1093u);
    size_t parity = 0;
    // Byte 20 is the parity flag, 0 or 1, so the sum counts the parity datagrams.
    for (auto& x : d) parity += x[20];
    EXPECT_EQ(parity, 1093u);
    // The last group (pieces 8736-8738) ends with the 128-byte piece, then its parity.
    EXPECT_EQ(d[d.size() - 2].size(), 24u + 128u);
    auto last = *F::parse(d[d.size() - 2]);
    EXPECT_EQ(last.index, 8738);
    EXPECT_EQ(last.count, 8739);
    EXPECT_EQ(F::parse(d.back())->index, 8736);
    EXPECT_FALSE(F::fragment(frame(8388609), 3));
    EXPECT_FALSE(F::fragment(Bytes{}, 3));
    EXPECT_FALSE(F::fragment(frame(10), 0));
}

TEST(ZorvikStreamUDPFraming, ParseReadsWhatFragmentWrote) {
    auto f = frame(5000);
    auto d = *F::fragment(f, 42);
    // 5000 bytes make five full pieces and one of 200, which fit in a single group with one parity
    // datagram.
    ASSERT_EQ(d.size(), 6u + 1u);
    for (size_t i = 0; i < 6; ++i) {
        auto p = F::parse(d[i]);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->sequence, 42u);
        EXPECT_EQ(p->size, 5000);
        EXPECT_EQ(p->index, std::int64_t(i));
        EXPECT_EQ(p->count, 6);
        EXPECT_FALSE(p->parity);
        EXPECT_EQ(p->bytes, Bytes(f.begin() + i * 960, f.begin() + std::min<size_t>(5000, (i + 1) * 960)));
    }
    auto p = F::parse(d[6]);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->parity);
    EXPECT_EQ(p->index, 0);
    EXPECT_EQ(p->bytes.size(), 960u);
}

TEST(ZorvikStreamUDPFraming, ParseRefusals) {
    // 20 000 bytes: 21 pieces, the last one 800 bytes.
    struct Case {
        const char* name;
        Bytes datagram;
        bool accepted;
    };
    auto h = [](std::uint64_t seq, std::uint32_t size, std::uint16_t idx, std::uint16_t count, std::uint8_t par) { return header(seq, size, idx, count, par); };
    Bytes badMagic = datagram(h(1, 20000, 0, 21, 0), 960);
    Bytes length23 = h(1, 20000, 0, 21, 0);
    length23.pop_back();
    // Changes only the last of the four magic bytes, so a comparison that stopped early would let
    // it through.
    badMagic[3] = '2';
    std::vector<Case> cases = {
        {"valid data piece", datagram(h(1, 20000, 0, 21, 0), 960), true},
        {"valid last piece", datagram(h(1, 20000, 20, 21, 0), 800), true},
        {"valid parity of last group", datagram(h(1, 20000, 16, 21, 1), 960), true},
        {"largest sequence", datagram(h(0xFFFFFFFFFFFFFFFEull, 20000, 0, 21, 0), 960), true},
        {"parity index 4", datagram(h(1, 20000, 4, 21, 1), 960), false},
        {"parity flag 2", datagram(h(1, 20000, 0, 21, 2), 960), false},
        {"last piece one byte long", datagram(h(1, 20000, 20, 21, 0), 801), false},
        {"last piece one byte short", datagram(h(1, 20000, 20, 21, 0), 799), false},
        {"short parity", datagram(h(1, 20000, 16, 21, 1), 800), false},
        {"sequence 0", datagram(h(0, 20000, 0, 21, 0), 960), false},
        {"sequence 2^64-1", datagram(h(0xFFFFFFFFFFFFFFFFull, 20000, 0, 21, 0), 960), false},
        {"count disagrees", datagram(h(1, 20000, 0, 22, 0), 960), false},
        {"index = count", datagram(h(1, 20000, 21, 21, 0), 960), false},
        {"size 0", datagram(h(1, 0, 0, 0, 0), 960), false},
        {"size above 8 MiB", datagram(h(1, 8388609, 0, 8740, 0), 960), false},
        {"length 23", length23, false},
        {"header only", h(1, 20000, 0, 21, 0), false},
        {"length 985", datagram(h(1, 20000, 0, 21, 0), 961), false},
        {"bad magic", badMagic, false},
    };
    // Bytes 21 to 23 must be zero. Each is set in turn, so a check that skipped one of them would
    // fail here.
    for (int r = 21; r <= 23; ++r) {
        Bytes d = datagram(h(1, 20000, 0, 21, 0), 960);
        d[size_t(r)] = 1;
        cases.push_back({"reserved byte nonzero", d, false});
    }
    for (const auto& c : cases) EXPECT_EQ(F::parse(c.datagram).has_value(), c.accepted) << c.name;
}

TEST(ZorvikStreamUDPFraming, HelloIsLowerCaseOfferID) {
    auto id = *Platform::UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    auto h = F::hello(id);
    EXPECT_EQ(h.size(), 40u);
    EXPECT_EQ(Platform::toString(h), "ZUH1e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
}

TEST(ZorvikStreamUDPFraming, CopiesOnlyWhileHeldAndAtFullQuality) {
    // The hold ends exactly at until: with both at 10 no copies are wanted. A repeatUntil of 0
    // stands for no reported loss.
    struct Case {
        const char* name;
        double now, until;
        std::int64_t level;
        bool wanted;
    } cases[] = {
        {"held, full quality", 5, 10, 0, true},
        {"hold ended", 10, 10, 0, false},
        {"never lost", 5, 0, 0, false},
        {"held, stepped down once", 5, 10, 1, false},
        {"held, lowest level", 5, 10, 3, false},
    };
    for (const auto& c : cases) EXPECT_EQ(F::copiesWanted(c.now, c.until, c.level), c.wanted) << c.name;
}

// Loss that the copies do not stop steps the quality down, and the step takes the copies off:
// on a full link they would double what it is asked to carry.
TEST(ZorvikStreamUDPFraming, LossThatStepsQualityDownTakesTheCopiesOff) {
    ZorvikStreamAdaptiveQuality quality;
    const double connectedAt = 0, repeatUntil = 100;
    double now = 5;
    // Two bad samples, at 5 and 6, leave the level at 0 and the copies on. The third, at 7, steps
    // it to 1.
    for (int sample = 0; sample < 2; ++sample, now += 1) {
        quality.updateForLoss(90, 10, 4'000'000.0, now, connectedAt); // 10 % of frames lost
        EXPECT_TRUE(F::copiesWanted(now, repeatUntil, quality.level)) << "sample " << sample;
    }
    EXPECT_TRUE(quality.updateForLoss(90, 10, 4'000'000.0, now, connectedAt));
    EXPECT_EQ(quality.level, 1);
    EXPECT_FALSE(F::copiesWanted(now, repeatUntil, quality.level));
    // Clean samples step it back up, and the copies come back while the hold lasts.
    for (int sample = 0; sample < 2; ++sample) {
        // Two samples without loss, at 8 and 9, bring the level back to 0. The hold runs until
        // 100, so only the level decides whether copies are wanted.
        now += 1;
        quality.updateForLoss(100, 0, std::nullopt, now, connectedAt);
    }
    EXPECT_EQ(quality.level, 0);
    EXPECT_TRUE(F::copiesWanted(now, repeatUntil, quality.level));
}
