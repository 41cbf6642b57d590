// The own-stream readers this receiver reuses from Kaldrevian/Transport,
// checked against the rules the Windows stream states for them.
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Reassembly.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"

#include <gtest/gtest.h>

#include <bit>

using namespace Kaldrevian;

namespace {
// Lays out the kind (1 byte), the timestamp's bits (8), the key byte (1) and the length (4), 14
// bytes in all. Another size cuts the header or pads it with zeros, to give one of the wrong
// length.
Bytes header(std::uint8_t kind, std::uint8_t key, std::uint32_t length, std::size_t size = 14) {
    Bytes h{kind};
    Platform::appendBE64(h, std::bit_cast<std::uint64_t>(2.5));
    h.push_back(key);
    Platform::appendBE32(h, length);
    h.resize(size, 0);
    return h;
}
// Writes the header length, the number of sets, then each set as a two-byte length and that many
// filler bytes. sets(4, {20, 40, 8}) is 2 + 22 + 42 + 10 = 76 bytes. trailing adds bytes that no
// set claims.
Bytes sets(std::uint8_t headerLength, std::vector<std::size_t> sizes, std::size_t trailing = 0) {
    Bytes p{headerLength, std::uint8_t(sizes.size())};
    for (auto n : sizes) {
        Platform::appendBE16(p, std::uint16_t(n));
        p.insert(p.end(), n, 0x40);
    }
    p.insert(p.end(), trailing, 0);
    return p;
}
// Writes a 32-byte header and then the payload: 4 + 8 + 8 + 4 + 2 + 2 + 2 + 1 + 1, with zero
// landing in byte 31. Nothing is checked here, so a row can break one rule at will.
Bytes fragment(std::uint64_t sequence, std::uint64_t end, std::uint32_t size, std::uint16_t index, std::uint16_t count,
               std::uint16_t lifetime, std::uint8_t flags, std::size_t payload, std::uint8_t zero = 0) {
    Bytes f = Platform::toBytes("S2V1");
    Platform::appendBE64(f, sequence);
    Platform::appendBE64(f, end);
    Platform::appendBE32(f, size);
    Platform::appendBE16(f, index);
    Platform::appendBE16(f, count);
    Platform::appendBE16(f, lifetime);
    f.push_back(flags);
    f.push_back(zero);
    f.insert(f.end(), payload, 0x33);
    return f;
}
} // namespace

TEST(WindowsTransportConformance, MessageHeader) {
    auto h = ZorvikStreamMessage::parse(header(3, 7, 4194304));
    ASSERT_TRUE(h); // neither the kind, the key byte's range nor the timestamp is checked here
    EXPECT_EQ(h->kind, 3);
    EXPECT_TRUE(h->keyframe);
    EXPECT_EQ(h->timestamp, 2.5);
    EXPECT_EQ(h->length, 4194304u);
    // The length limit depends on the kind: kind 0 is refused one byte past 4 MiB, while kind 1 is
    // accepted up to 32 MiB.
    EXPECT_FALSE(ZorvikStreamMessage::parse(header(0, 1, 4194305)));
    EXPECT_TRUE(ZorvikStreamMessage::parse(header(1, 0, 33554432)));
    EXPECT_FALSE(ZorvikStreamMessage::parse(header(1, 0, 33554433)));
    // A header one byte short and one a byte too long are both refused.
    EXPECT_FALSE(ZorvikStreamMessage::parse(header(1, 0, 10, 13)));
    EXPECT_FALSE(ZorvikStreamMessage::parse(header(1, 0, 10, 15)));
}

TEST(WindowsTransportConformance, ParameterSets) {
    struct Row {
        const char* name;
        Bytes payload;
        bool accepted;
    };
    // Kept apart so that the last row can drop its final byte, leaving 7 of the 8 bytes the third
    // set announces.
    Bytes whole = sets(4, {20, 40, 8});
    std::vector<Row> rows = {
        {"three sets", whole, true},
        {"eight sets", sets(4, {1, 1, 1, 1, 1, 1, 1, 1}), true},
        {"a set of 16,384", sets(4, {16384, 2, 2}), true},
        {"two sets", sets(4, {20, 40}), false},
        {"nine sets", sets(4, {1, 1, 1, 1, 1, 1, 1, 1, 1}), false},
        {"header length 2", sets(2, {20, 40, 8}), false},
        {"an empty set", sets(4, {20, 0, 8}), false},
        {"a set of 16,385", sets(4, {16385, 2, 2}), false},
        {"a byte after the last set", sets(4, {20, 40, 8}, 1), false},
        {"cut inside a set", Bytes(whole.begin(), whole.end() - 1), false},
    };
    for (const auto& r : rows) EXPECT_EQ(ZorvikStreamParameterSets::parse(r.payload).has_value(), r.accepted) << r.name;
}

TEST(WindowsTransportConformance, S2Fragments) {
    struct Row {
        const char* name;
        Bytes bytes;
        bool accepted;
    };
    const std::uint64_t top = 0xFFFFFFFFFFFFFFFEull;
    // Frames are cut into pieces of 1,024 bytes, so 2,000 bytes need two: 1,024 and 976. The
    // oversized row has the right count, 8,193, and an end above its size, so that only the size
    // can refuse it. Flag value 2 marks a keyframe, which may live up to 2,000 instead of 250;
    // flag value 1 marks parity, accepted here at index 8 but not at 3.
    std::vector<Row> rows = {
        {"one piece", fragment(1, 100, 100, 0, 1, 200, 0, 100), true},
        {"the highest sequence", fragment(top, 100, 100, 0, 1, 200, 0, 100), true},
        {"sequence 0", fragment(0, 100, 100, 0, 1, 200, 0, 100), false},
        {"sequence 2^64 - 1", fragment(top + 1, 100, 100, 0, 1, 200, 0, 100), false},
        {"end below size", fragment(1, 99, 100, 0, 1, 200, 0, 100), false},
        {"size 0", fragment(1, 100, 0, 0, 0, 200, 0, 0), false},
        {"size 8,388,609", fragment(1, 9000000, 8388609, 0, 8193, 200, 0, 1024), false},
        {"count not ceil(size / 1,024)", fragment(1, 2000, 2000, 0, 1, 200, 0, 1024), false},
        {"index not below count", fragment(1, 2000, 2000, 2, 2, 200, 0, 976), false},
        {"lifetime 149", fragment(1, 100, 100, 0, 1, 149, 0, 100), false},
        {"lifetime 251 without key", fragment(1, 100, 100, 0, 1, 251, 0, 100), false},
        {"lifetime 2,000 with key", fragment(1, 100, 100, 0, 1, 2000, 2, 100), true},
        {"lifetime 2,001 with key", fragment(1, 100, 100, 0, 1, 2001, 2, 100), false},
        {"another flag bit", fragment(1, 100, 100, 0, 1, 200, 4, 100), false},
        {"byte 31 not zero", fragment(1, 100, 100, 0, 1, 200, 0, 100, 1), false},
        {"parity at index 8", fragment(1, 20000, 20000, 8, 20, 200, 1, 1024), true},
        {"parity at index 3", fragment(1, 20000, 20000, 3, 20, 200, 1, 1024), false},
        {"a piece one byte short", fragment(1, 2000, 2000, 0, 2, 200, 0, 1023), false},
        {"the last piece", fragment(1, 2000, 2000, 1, 2, 200, 0, 976), true},
    };
    for (const auto& r : rows) EXPECT_EQ(ZorvikStreamS2Video::parse(r.bytes).has_value(), r.accepted) << r.name;
}

TEST(WindowsTransportConformance, S2ReassemblyOrderAndLoss) {
    ZorvikStreamS2Reassembly r;
    // Frame 2 complete behind a gap waits 0.1 s, then the gap is one lost output.
    auto f2 = ZorvikStreamS2Video::fragment(Bytes(100, 2), 2, 200, false, 0.2);
    ASSERT_TRUE(f2);
    // Frame 2 arrives first, so it is held back for the missing frame 1. At 10.05 only half of the
    // 0.1 s has passed; at 10.15 the wait is over.
    EXPECT_TRUE(r.insert((*f2)[0], 10.0).empty());
    EXPECT_TRUE(r.drain(10.05).empty());
    auto out = r.drain(10.15);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].sequence, 1u);
    EXPECT_FALSE(out[0].data);
    // The lost frame's end is worked out from its successor: frame 2 ends at 200 and is 100 bytes
    // long, so the gap ends at 100.
    EXPECT_EQ(out[0].end, 100u);
    EXPECT_EQ(out[1].sequence, 2u);
    EXPECT_EQ(out[1].data, Bytes(100, 2));
    EXPECT_EQ(r.next, 3u);
    // Retired bytes run to the end of frame 2 and so include the 100 bytes that were lost.
    EXPECT_EQ(r.retired, 200u);
    // A stale fragment is ignored; one more than 64 ahead resets.
    EXPECT_TRUE(r.insert((*f2)[0], 10.2).empty());
    // With 3 expected next, 70 is 67 ahead and passes the limit of 64. The loss is reported as
    // sequence 69, ending where frame 70 starts: 1,000 - 10 = 990.
    auto far = ZorvikStreamS2Video::fragment(Bytes(10, 9), 70, 1000, false, 0.2);
    auto reset = r.insert((*far)[0], 10.3);
    ASSERT_GE(reset.size(), 2u);
    EXPECT_EQ(reset[0].sequence, 69u);
    EXPECT_FALSE(reset[0].data);
    EXPECT_EQ(reset[0].end, 990u);
    EXPECT_EQ(reset.back().data, Bytes(10, 9));
    // The 1 is the earlier gap. The jump is expected to add 64, not the 67 sequences from 3 to 69.
    EXPECT_EQ(r.lost, 1 + 64);
}
