/*
 * Tests the parameter-set limits, the exact payload bytes, and the joining and reading back of a
 * whole UDP video payload. Valid input goes through the writers and then the parsers, and must
 * come back equal. Malformed input is mostly made by damaging a good payload or by joining
 * unsuitable blocks, which videoPayload accepts because it looks only at sizes.
 */
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Core/Bytes.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;

namespace {
// Three is the fewest sets isValid accepts, and the middle one is longer so that a mixed-up size
// or order shows.
std::vector<Bytes> threeSets() { return {Bytes{0x40, 0x01}, Bytes{0x42, 0x01, 0x01}, Bytes{0x44, 0x01}}; }
Bytes picture(size_t n) { return Bytes(n, 0x26); }
} // namespace

TEST(ZorvikStreamParameterSets, Validity) {
    struct Case {
        const char* name;
        std::int64_t length;
        std::vector<Bytes> sets;
        bool valid;
    };
    // Each refused case breaks a single rule, and the accepted ones sit on the limits: eight sets
    // pass and nine fail, 16,384 bytes pass and 16,385 fail.
    const Case cases[] = {
        {"three small", 4, threeSets(), true},
        {"header length 2", 2, threeSets(), false},
        {"two sets", 4, {Bytes{1}, Bytes{2}}, false},
        {"eight sets", 4, std::vector<Bytes>(8, Bytes{1}), true},
        {"nine sets", 4, std::vector<Bytes>(9, Bytes{1}), false},
        {"empty set", 4, {Bytes{1}, Bytes{}, Bytes{3}}, false},
        {"set of 16,385", 4, {Bytes{1}, Bytes(16385, 2), Bytes{3}}, false},
        {"three of 16,384", 4, std::vector<Bytes>(3, Bytes(16384, 7)), true},
    };
    for (const auto& c : cases) EXPECT_EQ(ZorvikStreamParameterSets::isValid(c.length, c.sets), c.valid) << c.name;
}

TEST(ZorvikStreamParameterSets, PayloadGoldenAndParse) {
    auto p = ZorvikStreamParameterSets::payload(4, threeSets());
    // 4 is the header length and 3 the set count; each set then follows its size, so 0, 2 comes
    // before 0x40, 0x01.
    EXPECT_EQ(p, (Bytes{4, 3, 0, 2, 0x40, 0x01, 0, 3, 0x42, 0x01, 0x01, 0, 2, 0x44, 0x01}));
    auto parsed = ZorvikStreamParameterSets::parse(p);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (ZorvikStreamParameterSets{4, threeSets()}));

    auto m = ZorvikStreamParameterSets::message(4, threeSets());
    // The first 14 bytes are the message header, which parses without the payload behind it.
    auto h = ZorvikStreamMessage::parse(ByteView(m).first(14));
    EXPECT_EQ(h->kind, 0);
    EXPECT_TRUE(h->keyframe);
    EXPECT_EQ(h->length, p.size());
    EXPECT_GT(h->timestamp, 1.7e9); // wall clock

    struct Case {
        const char* name;
        Bytes payload;
    };
    Bytes trailing = p;
    trailing.push_back(0);
    // Nine well-formed one-byte sets, so that only the count is over the limit.
    Bytes nine{4, 9};
    for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {0, 1, 0x40});
    // "half a length" holds two full sets and then one byte where a two-byte size should start.
    // "zero sets" ends exactly at its last byte, so only the final isValid call refuses it.
    const Case refused[] = {
        {"empty", {}},
        {"count missing", {4}},
        {"nine sets", nine},
        {"trailing byte", trailing},
        {"truncated set", Bytes(p.begin(), p.end() - 1)},
        {"half a length", {4, 3, 0, 1, 9, 0, 1, 9, 0}},
        {"zero sets", {4, 0}},
        {"header length 2", {2, 3, 0, 1, 1, 0, 1, 2, 0, 1, 3}},
    };
    for (const auto& c : refused) EXPECT_FALSE(ZorvikStreamParameterSets::parse(c.payload)) << c.name;
}

TEST(ZorvikStreamUDPVideoPayload, RoundTrip) {
    auto params = ZorvikStreamParameterSets::message(4, threeSets());
    auto video = *ZorvikStreamMessage::video(picture(100), true);
    // A fixed stamp that a double holds exactly lets the whole message be compared with == below.
    ZorvikStreamMessage::restamp(video, 7.5);
    auto payload = ZorvikStreamUDPFraming::videoPayload(params, video);
    ASSERT_TRUE(payload);
    // The prefix counts the parameter block alone, not its own four bytes.
    EXPECT_EQ(Platform::readBE32(payload->data()), params.size());
    auto parsed = ZorvikStreamVideoFrame::parse(*payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, (ZorvikStreamParameterSets{4, threeSets()}));
    EXPECT_EQ(parsed->second, (ZorvikStreamMessage{1, 7.5, true, picture(100)}));
}

TEST(ZorvikStreamUDPVideoPayload, LargestValidParameterSetsFit) {
    // Eight sets of 16,384 bytes make a 131,104-byte parameter block.
    auto params = ZorvikStreamParameterSets::message(4, std::vector<Bytes>(8, Bytes(16384, 1)));
    // 14 + 2 + 8 × (2 + 16,384) = 131,104, so the largest valid sets meet the limit with nothing
    // to spare.
    EXPECT_EQ(params.size(), ZorvikStreamUDPFraming::maximumParameterBlock);
    auto video = *ZorvikStreamMessage::video(picture(10), false);
    auto payload = ZorvikStreamUDPFraming::videoPayload(params, video);
    ASSERT_TRUE(payload);
    EXPECT_TRUE(ZorvikStreamVideoFrame::parse(*payload));
    Bytes tooBig = params;
    tooBig.push_back(0);
    EXPECT_FALSE(ZorvikStreamUDPFraming::videoPayload(tooBig, video));
    // The whole frame is at most 8 MiB.
    auto huge = *ZorvikStreamMessage::video(picture(8388608 - 4 - params.size() - 14), false);
    // The prefix, parameter block, 14-byte header and picture add up to exactly 8,388,608, which
    // still passes; the byte added next does not.
    EXPECT_TRUE(ZorvikStreamUDPFraming::videoPayload(params, huge));
    huge.push_back(0);
    EXPECT_FALSE(ZorvikStreamUDPFraming::videoPayload(params, huge));
}

TEST(ZorvikStreamUDPVideoPayload, RefusesMalformedPayloads) {
    auto params = ZorvikStreamParameterSets::message(4, threeSets());
    auto video = *ZorvikStreamMessage::video(picture(100), true);
    auto good = *ZorvikStreamUDPFraming::videoPayload(params, video);
    // Overwrites only the big-endian prefix and leaves the blocks as they were; 131,105 becomes 0,
    // 2, 0, 33.
    auto withM = [&](std::uint32_t m) {
        Bytes b = good;
        b[0] = std::uint8_t(m >> 24), b[1] = std::uint8_t(m >> 16), b[2] = std::uint8_t(m >> 8), b[3] = std::uint8_t(m);
        return b;
    };
    Bytes bareHeader; // M = 14: a kind-0 header of length 0, whose empty payload does not parse
    Platform::appendBE32(bareHeader, 14);
    auto empty0 = ZorvikStreamMessage::encode(0, 1, true, {});
    bareHeader.insert(bareHeader.end(), empty0.begin(), empty0.end());
    bareHeader.insert(bareHeader.end(), video.begin(), video.end());
    Bytes short99 = good;
    short99.pop_back(); // header announces 100, carries 99
    // The header is complete and its length of 0 matches the data, so only the rule of at least
    // one picture byte refuses it.
    Bytes emptyPicture = *ZorvikStreamUDPFraming::videoPayload(params, ZorvikStreamMessage::encode(1, 1, true, {}));
    Bytes wrongKind = *ZorvikStreamUDPFraming::videoPayload(params, ZorvikStreamMessage::encode(250, 1, false, picture(3)));
    // Both blocks are intact, but the first now carries the video kind and fails the parameter-set
    // check.
    Bytes swapped = *ZorvikStreamUDPFraming::videoPayload(video, params);
    struct Case {
        const char* name;
        Bytes payload;
    };
    // 13 and 131,105 lie one outside the accepted range of M. "M beyond input" is within that
    // range, but asks for more bytes than the payload has.
    const Case cases[] = {
        {"three bytes", {0, 0, 0}},
        {"M 13", withM(13)},
        {"M 131,105", withM(131105)},
        {"M beyond input", withM(std::uint32_t(good.size()))},
        {"M 14 bare header", bareHeader},
        {"picture 99 of 100", short99},
        {"empty picture", emptyPicture},
        {"picture not kind 1", wrongKind},
        {"blocks swapped", swapped},
        {"no picture block", Bytes(good.begin(), good.begin() + long(4 + params.size()))},
    };
    for (const auto& c : cases) EXPECT_FALSE(ZorvikStreamVideoFrame::parse(c.payload)) << c.name;
}
