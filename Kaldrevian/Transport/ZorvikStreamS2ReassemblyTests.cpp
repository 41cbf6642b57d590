#include "Kaldrevian/Transport/ZorvikStreamS2Reassembly.h"
#include <gtest/gtest.h>
#include <algorithm>

using namespace Kaldrevian;
using V = ZorvikStreamS2Video;
using R = ZorvikStreamS2Reassembly;

namespace {
Bytes frame(size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = std::uint8_t(seed + i * 13);
    return b;
}
std::vector<Bytes> cut(const Bytes& f, std::uint64_t seq, std::uint64_t end, double lifetime = 0.25, bool key = false) {
    return *V::fragment(f, seq, end, key, lifetime);
}
bool isParity(const Bytes& p) { return p[30] & 1; }
std::int64_t indexOf(const Bytes& p) { return (p[24] << 8) | p[25]; }
// Feeds packets; returns every output.
std::vector<R::Output> feed(R& r, const std::vector<Bytes>& packets, double now) {
    std::vector<R::Output> out;
    for (auto& p : packets) {
        auto o = r.insert(p, now);
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}
std::vector<Bytes> without(std::vector<Bytes> packets, std::vector<std::int64_t> dataIndices) {
    std::erase_if(packets, [&](const Bytes& p) {
        return !isParity(p) && std::find(dataIndices.begin(), dataIndices.end(), indexOf(p)) != dataIndices.end();
    });
    return packets;
}
} // namespace

TEST(ZorvikStreamS2Reassembly, ReverseOrderParityFirst) {
    R r;
    auto f = frame(20000, 1);
    auto packets = cut(f, 1, 20000);
    std::reverse(packets.begin(), packets.end());
    ASSERT_TRUE(isParity(packets[0]));
    auto out = feed(r, packets, 5);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (R::Output{1, 20000, f, 5}));
    EXPECT_EQ(r.next, 2u);
    EXPECT_EQ(r.retired, 20000u);
    EXPECT_EQ(r.bufferedBytes(), 0u);
}

TEST(ZorvikStreamS2Reassembly, ParityRebuildsOnePiecePerGroup) {
    R r;
    auto f = frame(12 * 1024 + 300, 2); // groups 0-7 and 8-12, the last piece short
    auto out = feed(r, without(cut(f, 1, f.size()), {3, 12}), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, f) << "the short last piece rebuilt to exactly its 300 bytes";
    EXPECT_EQ(r.recovered, 2);

    // Two missing in one group: no repair; expiry after the lifetime gives a loss with ingress now.
    R two;
    auto g = frame(4096, 3);
    EXPECT_TRUE(feed(two, without(cut(g, 1, 4096, 0.2), {0, 1}), 10).empty());
    EXPECT_EQ(two.recovered, 0);
    EXPECT_TRUE(two.drain(10.19).empty());
    auto expired = two.drain(10.25);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0], (R::Output{1, 4096, std::nullopt, 10.25}));
    EXPECT_EQ(two.lost, 1);
}

TEST(ZorvikStreamS2Reassembly, DuplicatesAndDisagreeingHeadersChangeNothing) {
    R r;
    auto f = frame(3000, 4);
    auto packets = cut(f, 1, 3000);
    r.insert(packets[0], 1);
    auto before = r.bufferedBytes();
    EXPECT_TRUE(r.insert(packets[0], 1).empty());
    EXPECT_EQ(r.bufferedBytes(), before);
    auto otherEnd = cut(f, 1, 3001);
    auto otherLife = cut(f, 1, 3000, 0.2);
    EXPECT_TRUE(r.insert(otherEnd[1], 1).empty());
    EXPECT_TRUE(r.insert(otherLife[1], 1).empty());
    EXPECT_EQ(r.bufferedBytes(), before);
    auto out = feed(r, {packets[1], packets[2]}, 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, f);
}

TEST(ZorvikStreamS2Reassembly, GapIsWaitedForThenSkipped) {
    R r;
    auto f1 = frame(1000, 5), f2 = frame(1500, 6), f3 = frame(800, 7);
    ASSERT_EQ(feed(r, cut(f1, 1, 1000), 1).size(), 1u);
    auto out = feed(r, cut(f3, 3, 3300), 2); // frame 2 never comes
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(r.drain(2.099).empty());
    out = r.drain(2.1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (R::Output{2, 2500, std::nullopt, 2})) << "gap marker at the start of frame 3";
    EXPECT_EQ(out[1], (R::Output{3, 3300, f3, 2}));
    EXPECT_EQ(r.lost, 1);
    EXPECT_EQ(r.next, 4u);

    // The same while frame 2 is open: frame 3 waits for it.
    R w;
    feed(w, cut(f1, 1, 1000), 1);
    auto p2 = cut(f2, 2, 2500);
    w.insert(p2[0], 1);
    EXPECT_TRUE(feed(w, cut(f3, 3, 3300), 1.01).empty());
    out = w.insert(p2[1], 1.02);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data, f2);
    EXPECT_EQ(out[1].data, f3);
}

TEST(ZorvikStreamS2Reassembly, Resynchronisation) {
    auto f = frame(100, 8);
    for (std::uint64_t ahead : {64u, 65u}) {
        R r;
        r.next = 10;
        r.retired = 5000;
        auto seq = 10 + ahead;
        auto out = feed(r, cut(f, seq, 9100), 3);
        if (ahead == 65) {
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[0], (R::Output{seq - 1, 9000, std::nullopt, 3}));
            EXPECT_EQ(out[1].data, f);
            EXPECT_EQ(r.lost, 64);
        } else {
            EXPECT_TRUE(out.empty()) << "waits for the gap";
            EXPECT_EQ(r.lost, 0);
            EXPECT_EQ(r.frames.size(), 1u);
        }
    }
}

TEST(ZorvikStreamS2Reassembly, NinthFrameGivesUpTheOldest) {
    R r;
    for (std::uint64_t s = 1; s <= 8; ++s) r.insert(cut(frame(2048, 1), s, s * 2048)[0], 1);
    ASSERT_EQ(r.frames.size(), 8u);
    auto out = r.insert(cut(frame(2048, 1), 9, 9 * 2048)[0], 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (R::Output{1, 2048, std::nullopt, 1}));
    EXPECT_EQ(r.frames.size(), 8u);
    EXPECT_EQ(r.frames.begin()->first, 2u);
    EXPECT_EQ(r.lost, 1);
}

TEST(ZorvikStreamS2Reassembly, StaleFragmentsAreIgnoredWithoutDraining) {
    R r;
    r.next = 5;
    r.retired = 10000;
    // A due frame waits, to show that nothing drains.
    auto held = cut(frame(3000, 1), 5, 13000, 0.2);
    r.insert(held[0], 1);
    EXPECT_TRUE(r.insert(cut(frame(100, 2), 4, 20000)[0], 50).empty()) << "sequence below next";
    EXPECT_TRUE(r.insert(cut(frame(100, 2), 6, 10000)[0], 50).empty()) << "end at retired";
    EXPECT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.lost, 0);
    EXPECT_TRUE(r.insert(Bytes(40, 0), 50).empty());
}
