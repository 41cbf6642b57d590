#include "Kaldrevian/Transport/ZorvikStreamUDPReassembly.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <random>

using namespace Kaldrevian;
namespace F = ZorvikStreamUDPFraming;
using R = ZorvikStreamUDPReassembly;

namespace {
Bytes udpFrame(size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = std::uint8_t(seed + i * 13 + (i >> 9));
    return b;
}
std::vector<Bytes> cut(const Bytes& f, std::uint64_t seq) { return *F::fragment(f, seq); }
bool isParity(const Bytes& d) { return d[20] == 1; }
std::int64_t indexOf(const Bytes& d) { return (d[16] << 8) | d[17]; }
std::vector<Bytes> without(std::vector<Bytes> d, std::vector<std::int64_t> dataIndices) {
    std::erase_if(d, [&](const Bytes& x) { return !isParity(x) && std::count(dataIndices.begin(), dataIndices.end(), indexOf(x)); });
    return d;
}
// The invariant: storage is every byte held in the frames.
void expectStorage(const R& r) {
    std::int64_t held = 0;
    for (const auto& [_, f] : r.frames) {
        for (const auto& [__, b] : f.pieces) held += std::int64_t(b.size());
        for (const auto& [__, b] : f.parity) held += std::int64_t(b.size());
        if (f.complete) held += std::int64_t(f.complete->size());
    }
    EXPECT_EQ(r.storage, held);
}
std::vector<Bytes> feed(R& r, const std::vector<Bytes>& d, double now) {
    std::vector<Bytes> out;
    for (const auto& x : d) {
        auto o = r.insert(x, now);
        expectStorage(r);
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}
} // namespace

TEST(ZorvikStreamUDPReassembly, AnyOrderWithOnePieceRepairedFromParity) {
    auto f = udpFrame(20000, 3); // 21 pieces, 3 groups
    for (std::int64_t missing : {0, 9, 20}) {
        // Only the damaged group's parity, so no other group is rebuilt
        // before its last piece arrives.
        auto d = without(cut(f, 1), {missing});
        std::erase_if(d, [&](const Bytes& x) { return isParity(x) && indexOf(x) != missing / 8 * 8; });
        std::mt19937 rng(unsigned(missing) + 1);
        std::shuffle(d.begin(), d.end(), rng);
        R r;
        auto out = feed(r, d, 1.0);
        ASSERT_EQ(out.size(), 1u) << missing;
        EXPECT_EQ(out[0], f);
        EXPECT_EQ(r.recovered, 1);
        EXPECT_EQ(r.lost, 0);
        EXPECT_EQ(r.next, 2u);
        EXPECT_FALSE(r.needsResync);
        EXPECT_EQ(r.storage, 0);
        EXPECT_TRUE(r.frames.empty());
    }
}

TEST(ZorvikStreamUDPReassembly, TwoMissingInAGroupIsGivenUpAfter75ms) {
    auto f1 = udpFrame(9000, 1);
    R r;
    EXPECT_TRUE(feed(r, without(cut(f1, 1), {2, 5}), 10.0).empty());
    EXPECT_EQ(r.recovered, 0);
    EXPECT_TRUE(r.drain(10.0749).empty());
    EXPECT_FALSE(r.needsResync);
    EXPECT_TRUE(r.drain(10.0751).empty());
    expectStorage(r);
    EXPECT_EQ(r.lost, 1);
    EXPECT_TRUE(r.needsResync);
    EXPECT_EQ(r.next, 2u);
    EXPECT_EQ(r.storage, 0);
}

// Frames leave the host whole and in order: a later frame that arrived whole
// says the missing pieces before it are lost, so no 75 ms wait.
TEST(ZorvikStreamUDPReassembly, LaterWholeFrameEndsTheWaitAtOnce) {
    auto f1 = udpFrame(9000, 1), f2 = udpFrame(3000, 2);
    R r;
    EXPECT_TRUE(feed(r, without(cut(f1, 1), {2, 5}), 10.0).empty());
    auto d2 = cut(f2, 2);
    // Part of frame 2 is not enough: its tail may still come.
    EXPECT_TRUE(feed(r, {d2[0]}, 10.001).empty());
    EXPECT_FALSE(r.needsResync);
    auto out = feed(r, {d2.begin() + 1, d2.end()}, 10.002);
    expectStorage(r);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], f2);
    EXPECT_EQ(r.lost, 1);
    EXPECT_TRUE(r.needsResync);
    EXPECT_EQ(r.next, 3u);
    EXPECT_EQ(r.storage, 0);
}

TEST(ZorvikStreamUDPReassembly, LateMissingPiecesStillCompleteTheFrame) {
    auto f = udpFrame(9000, 1);
    auto d = cut(f, 1);
    R r;
    EXPECT_TRUE(feed(r, without(d, {2, 5}), 1.0).empty());
    std::vector<Bytes> rest;
    for (auto& x : d)
        if (!isParity(x) && (indexOf(x) == 2 || indexOf(x) == 5)) rest.push_back(x);
    auto out = feed(r, rest, 1.05);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], f);
}

TEST(ZorvikStreamUDPReassembly, DuplicateChangesNothing) {
    auto d = cut(udpFrame(5000, 4), 1);
    R r;
    feed(r, {d[0], d[1]}, 1.0);
    auto storage = r.storage;
    auto pieces = r.frames.at(1).pieces;
    feed(r, {d[1], d[0]}, 1.01);
    EXPECT_EQ(r.storage, storage);
    EXPECT_EQ(r.frames.at(1).pieces, pieces);
    EXPECT_EQ(r.storage, 2 * 960);
}

TEST(ZorvikStreamUDPReassembly, FarJumps) {
    struct Case {
        std::uint64_t sequence;
        std::int64_t lost;
    } cases[] = {{69, 0}, {70, 65}, {600, 512}};
    for (auto c : cases) {
        R r;
        r.next = 5;
        feed(r, {cut(udpFrame(3000, 1), 5)[0], cut(udpFrame(3000, 1), 6)[0]}, 1.0);
        // Within the window the new frame is left incomplete: one that arrived
        // whole would say at once that frames 5 and 6 are lost.
        auto out = feed(r, c.lost == 0 ? std::vector<Bytes>{cut(udpFrame(3000, 9), c.sequence)[0]} : cut(udpFrame(500, 9), c.sequence), 1.01);
        EXPECT_EQ(r.lost, c.lost) << c.sequence;
        if (c.lost == 0) {
            EXPECT_EQ(r.next, 5u);
            EXPECT_FALSE(r.needsResync);
            EXPECT_EQ(r.frames.size(), 3u);
        } else {
            EXPECT_EQ(r.next, c.sequence + 1);
            EXPECT_TRUE(r.needsResync);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(r.storage, 0);
        }
    }
}

// Frame 2 never showed up. After a cut the first frame through is whole at
// once; an incomplete one still waits its own 75 ms.
TEST(ZorvikStreamUDPReassembly, FramesThatNeverShowedUp) {
    auto f1 = udpFrame(500, 1), f3 = udpFrame(2000, 3);
    {
        R r;
        ASSERT_EQ(feed(r, cut(f1, 1), 1.0).size(), 1u);
        auto out = feed(r, cut(f3, 3), 2.0);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], f3);
        EXPECT_EQ(r.lost, 1);
        EXPECT_TRUE(r.needsResync);
        EXPECT_EQ(r.next, 4u);
        expectStorage(r);
    }
    {
        R r;
        ASSERT_EQ(feed(r, cut(f1, 1), 1.0).size(), 1u);
        auto d3 = cut(f3, 3);
        d3.pop_back(); // parity
        d3.pop_back(); // the last piece, which parity would have rebuilt
        EXPECT_TRUE(feed(r, d3, 2.0).empty());
        EXPECT_TRUE(r.drain(2.0749).empty());
        EXPECT_EQ(r.lost, 0);
        EXPECT_TRUE(r.drain(2.0751).empty());
        EXPECT_EQ(r.lost, 2); // frame 2, then frame 3 itself
        EXPECT_TRUE(r.needsResync);
        EXPECT_EQ(r.next, 4u);
        expectStorage(r);
    }
}

TEST(ZorvikStreamUDPReassembly, FifthPendingFrameGivesUpTheOldest) {
    R r;
    for (std::uint64_t s = 1; s <= 4; ++s) feed(r, {cut(udpFrame(3000, 1), s)[0]}, 1.0);
    EXPECT_EQ(r.frames.size(), 4u);
    feed(r, {cut(udpFrame(3000, 1), 5)[0]}, 1.01);
    EXPECT_EQ(r.frames.size(), 4u);
    EXPECT_FALSE(r.frames.count(1));
    EXPECT_TRUE(r.frames.count(5));
    EXPECT_EQ(r.next, 2u);
    EXPECT_EQ(r.lost, 1);
    EXPECT_TRUE(r.needsResync);
}

TEST(ZorvikStreamUDPReassembly, GiveUpPastANewFrameDropsIt) {
    // Frames 3-6 pending with 2 not yet seen: the first datagram of frame 2
    // gives up frame 3, which moves `next` past 2, so frame 2 is no longer
    // held (it could never be delivered).
    R r;
    r.next = 2;
    for (std::uint64_t s = 3; s <= 6; ++s) feed(r, {cut(udpFrame(3000, 1), s)[0]}, 1.0);
    feed(r, {cut(udpFrame(3000, 1), 2)[0]}, 1.01);
    EXPECT_FALSE(r.frames.count(2));
    EXPECT_EQ(r.next, 4u);
    EXPECT_EQ(r.frames.size(), 3u);
}

TEST(ZorvikStreamUDPReassembly, LateAndDisagreeingDatagramsAreDropped) {
    R r;
    ASSERT_EQ(feed(r, cut(udpFrame(500, 1), 1), 1.0).size(), 1u);
    EXPECT_TRUE(feed(r, cut(udpFrame(500, 1), 1), 1.01).empty());
    EXPECT_TRUE(r.frames.empty());
    feed(r, {cut(udpFrame(3000, 2), 2)[0]}, 1.02);
    auto before = r.frames.at(2).pieces;
    auto storage = r.storage;
    feed(r, {cut(udpFrame(4000, 2), 2)[1]}, 1.03); // another size
    EXPECT_EQ(r.frames.at(2).pieces, before);
    EXPECT_EQ(r.frames.at(2).size, 3000);
    EXPECT_EQ(r.storage, storage);
    EXPECT_TRUE(r.insert(Bytes(30, 0), 1.04).empty());
    EXPECT_EQ(r.storage, storage);
}

TEST(ZorvikStreamUDPReassembly, TickDrainGivesUpAStuckFrame) {
    R r;
    feed(r, without(cut(udpFrame(9000, 1), 1), {0, 1}), 5.0);
    EXPECT_TRUE(r.drain(5.05).empty());
    EXPECT_FALSE(r.needsResync);
    EXPECT_TRUE(r.drain(5.08).empty());
    EXPECT_TRUE(r.needsResync);
    EXPECT_EQ(r.lost, 1);
    EXPECT_EQ(r.next, 2u);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.storage, 0);
}

TEST(ZorvikStreamUDPReassembly, StorageLimitGivesUpTheOldest) {
    // Four 8 MiB frames, each missing two pieces of its first group, hold more
    // than 32 MiB.
    R r;
    auto big = udpFrame(8388608, 5);
    for (std::uint64_t s = 1; s <= 4; ++s) {
        for (const auto& d : cut(big, s)) {
            if (!isParity(d) && indexOf(d) < 2) continue;
            r.insert(d, 1.0);
            ASSERT_LE(r.storage, R::maximumStorage);
        }
    }
    expectStorage(r);
    EXPECT_FALSE(r.frames.count(1));
    EXPECT_EQ(r.lost, 1);
    EXPECT_TRUE(r.needsResync);
    EXPECT_EQ(r.next, 2u);
}
