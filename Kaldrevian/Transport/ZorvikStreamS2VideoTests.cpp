#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"
#include <gtest/gtest.h>
#include <limits>

using namespace Kaldrevian;
using V = ZorvikStreamS2Video;

namespace {
Bytes frame(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = std::uint8_t(i * 31 + 7);
    return b;
}
// Header bytes written out by hand, most significant byte first.
Bytes header(std::uint64_t seq, std::uint64_t end, std::uint32_t size, std::uint16_t index, std::uint16_t count, std::uint16_t life,
             std::uint8_t flags, std::uint8_t reserved = 0) {
    Bytes h{'S', '2', 'V', '1'};
    for (int s = 56; s >= 0; s -= 8) h.push_back(std::uint8_t(seq >> s));
    for (int s = 56; s >= 0; s -= 8) h.push_back(std::uint8_t(end >> s));
    for (int s = 24; s >= 0; s -= 8) h.push_back(std::uint8_t(size >> s));
    h.push_back(std::uint8_t(index >> 8)); h.push_back(std::uint8_t(index));
    h.push_back(std::uint8_t(count >> 8)); h.push_back(std::uint8_t(count));
    h.push_back(std::uint8_t(life >> 8)); h.push_back(std::uint8_t(life));
    h.push_back(flags);
    h.push_back(reserved);
    return h;
}
Bytes packet(Bytes h, size_t payload) {
    h.resize(h.size() + payload, 0x5a);
    return h;
}
} // namespace

TEST(ZorvikStreamS2Video, Profiles) {
    EXPECT_EQ(V::label(V::Profile::legacy), "sill-hevc-s2-v1");
    EXPECT_EQ(V::label(V::Profile::wideArea), "sill-hevc-s2-v2");
    EXPECT_EQ(V::profile(1), V::Profile::legacy);
    EXPECT_EQ(V::profile(2), V::Profile::wideArea);
    EXPECT_FALSE(V::profile(0));
    EXPECT_FALSE(V::profile(3));
    EXPECT_TRUE(V::accepts(V::Profile::wideArea, "sill-hevc-s2-v2", false, 1000));
    EXPECT_TRUE(V::accepts(V::Profile::legacy, "sill-hevc-s2-v1", false, 150));
    EXPECT_FALSE(V::accepts(V::Profile::wideArea, "sill-hevc-s2-v2", false, 150));
    EXPECT_FALSE(V::accepts(V::Profile::wideArea, "sill-hevc-s2-v2", true, 1000));
    EXPECT_FALSE(V::accepts(V::Profile::wideArea, "sill-hevc-s2-v3", false, 1000));
    EXPECT_FALSE(V::accepts(V::Profile::legacy, "sill-hevc-s2-v1", false, std::nullopt));
}

TEST(ZorvikStreamS2Video, GoldenPackets) {
    auto f = frame(1024);
    auto one = V::fragment(f, 5, 4096, true, 0.35);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 2u);
    Bytes expected = header(5, 4096, 1024, 0, 1, 350, 2);
    expected.insert(expected.end(), f.begin(), f.end());
    EXPECT_EQ((*one)[0], expected);
    Bytes parity = header(5, 4096, 1024, 0, 1, 350, 3);
    parity.insert(parity.end(), f.begin(), f.end());
    EXPECT_EQ((*one)[1], parity);

    auto g = frame(1025);
    auto two = V::fragment(g, 1, 1025, false, 0.25);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 3u);
    EXPECT_EQ((*two)[0].size(), 32u + 1024);
    EXPECT_EQ((*two)[1].size(), 32u + 1);
    EXPECT_EQ(Bytes((*two)[1].begin(), (*two)[1].begin() + 32), header(1, 1025, 1025, 1, 2, 250, 0));
    auto& p = (*two)[2];
    ASSERT_EQ(p.size(), 32u + 1024);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 32), header(1, 1025, 1025, 0, 2, 250, 1));
    EXPECT_EQ(p[32], std::uint8_t(g[0] ^ g[1024]));
    EXPECT_TRUE(std::equal(p.begin() + 33, p.end(), g.begin() + 1));
}

TEST(ZorvikStreamS2Video, GroupOrder) {
    auto packets = V::fragment(frame(9 * 1024), 1, 9 * 1024, false, 0.2);
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 11u);
    std::vector<std::string> order;
    for (auto& pk : *packets) {
        auto f = V::parse(pk);
        ASSERT_TRUE(f);
        order.push_back((f->parity ? "p" : "d") + std::to_string(f->index));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "p0", "d8", "p8"}));
}

TEST(ZorvikStreamS2Video, Lifetimes) {
    struct Case { double seconds; std::optional<std::int64_t> ms; };
    for (auto c : {Case{0.15, 150}, Case{0.1501, 151}, Case{2.0, 2000}, Case{2.0001, std::nullopt}, Case{0.1499, std::nullopt},
                   Case{std::numeric_limits<double>::quiet_NaN(), std::nullopt}}) {
        auto packets = V::fragment(frame(10), 1, 10, true, c.seconds);
        ASSERT_EQ(bool(packets), bool(c.ms)) << c.seconds;
        if (packets) {
            EXPECT_EQ(V::parse((*packets)[0])->lifetimeMS, *c.ms);
        }
    }
}

TEST(ZorvikStreamS2Video, FragmentRefusals) {
    auto f = frame(100);
    EXPECT_FALSE(V::fragment({}, 1, 0, false, 0.2));
    EXPECT_FALSE(V::fragment(f, 0, 100, false, 0.2));
    EXPECT_FALSE(V::fragment(f, std::numeric_limits<std::uint64_t>::max(), 100, false, 0.2));
    EXPECT_TRUE(V::fragment(f, std::numeric_limits<std::uint64_t>::max() - 1, 100, false, 0.2));
    EXPECT_FALSE(V::fragment(f, 1, 99, false, 0.2));
    EXPECT_FALSE(V::fragment(Bytes(8388609), 1, 8388609, true, 1));
    auto largest = V::fragment(Bytes(8388608), 1, 8388608, true, 1);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 8192u + 1024u);
}

TEST(ZorvikStreamS2Video, ParseRefusals) {
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    struct Case { const char* name; Bytes packet; bool accepted; };
    const Case cases[] = {
        {"good data", packet(header(1, 2048, 2000, 1, 2, 200, 0), 976), true},
        {"good parity", packet(header(1, 2048, 2000, 0, 2, 200, 1), 1024), true},
        {"data length against index and size", packet(header(1, 2048, 2000, 1, 2, 200, 0), 977), false},
        {"full piece where the last is short", packet(header(1, 2048, 2000, 1, 2, 200, 0), 1024), false},
        {"short parity", packet(header(1, 2048, 2000, 0, 2, 200, 1), 976), false},
        {"parity index 4", packet(header(1, 9000, 9000, 4, 9, 200, 1), 1024), false},
        {"parity index 8", packet(header(1, 9000, 9000, 8, 9, 200, 1), 1024), true},
        {"flags 4", packet(header(1, 2048, 2000, 0, 2, 200, 4), 1024), false},
        {"byte 31 set", packet(header(1, 2048, 2000, 0, 2, 200, 0, 1), 1024), false},
        {"sequence 0", packet(header(0, 2048, 2000, 0, 2, 200, 0), 1024), false},
        {"sequence 2^64 - 1", packet(header(top, 2048, 2000, 0, 2, 200, 0), 1024), false},
        {"sequence 2^64 - 2", packet(header(top - 1, 2048, 2000, 0, 2, 200, 0), 1024), true},
        {"size 0", packet(header(1, 2048, 0, 0, 0, 200, 0), 0), false},
        {"size 8,388,609", packet(header(1, 9000000, 8388609, 0, 8193, 2000, 2), 1024), false},
        {"wrong count", packet(header(1, 2048, 2000, 0, 3, 200, 0), 1024), false},
        {"index not below count", packet(header(1, 2048, 2000, 2, 2, 200, 0), 1024), false},
        {"end below size", packet(header(1, 1999, 2000, 0, 2, 200, 0), 1024), false},
        {"251 ms without the key flag", packet(header(1, 2048, 2000, 0, 2, 251, 0), 1024), false},
        {"251 ms with the key flag", packet(header(1, 2048, 2000, 0, 2, 251, 2), 1024), true},
        {"2001 ms with the key flag", packet(header(1, 2048, 2000, 0, 2, 2001, 2), 1024), false},
        {"149 ms", packet(header(1, 2048, 2000, 0, 2, 149, 0), 1024), false},
        {"wrong magic", [] { auto p = packet(header(1, 2048, 2000, 0, 2, 200, 0), 1024); p[3] = '2'; return p; }(), false},
        {"header only", header(1, 2048, 2000, 0, 2, 200, 0), false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(V::parse(c.packet)), c.accepted) << c.name;
    auto f = V::parse(packet(header(7, 3000, 2000, 1, 2, 300, 2), 976));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sequence, 7u);
    EXPECT_EQ(f->end, 3000u);
    EXPECT_EQ(f->size, 2000);
    EXPECT_EQ(f->index, 1);
    EXPECT_EQ(f->count, 2);
    EXPECT_EQ(f->lifetimeMS, 300);
    EXPECT_TRUE(f->key);
    EXPECT_FALSE(f->parity);
    EXPECT_EQ(f->bytes, Bytes(976, 0x5a));
}
