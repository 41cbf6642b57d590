#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Clock.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;

namespace {
Bytes header(std::uint8_t kind, std::uint32_t length, std::uint8_t keyframe = 0) {
    Bytes h{kind, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, keyframe}; // timestamp 1.5
    Platform::appendBE32(h, length);
    return h;
}
} // namespace

TEST(ZorvikStreamMessage, GoldenEncoding) {
    ZorvikStreamMessage m{250, 1.5, false, Platform::toBytes("{}")};
    EXPECT_EQ(m.encoded(), (Bytes{0xFA, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0x00, 0, 0, 0, 2, '{', '}'}));
    ZorvikStreamMessage k{1, -0.0, true, {}};
    EXPECT_EQ(k.encoded(), (Bytes{0x01, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0}));
    auto h = ZorvikStreamMessage::parse(ByteView(m.encoded()).first(14));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (ZorvikStreamMessage::Header{250, 1.5, false, 2}));
}

TEST(ZorvikStreamMessage, HeaderLimitsPerKind) {
    struct Case {
        std::uint8_t kind;
        std::uint32_t length;
        bool parses;
    };
    const Case cases[] = {
        {1, 33554432, true}, {1, 33554433, false}, {0, 33554432, false}, {0, 4194304, true}, {250, 4194304, true},
        {250, 4194305, false}, {13, 0, true}, {7, 100, true}, // unused kinds are the receiver's concern
        {1, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ZorvikStreamMessage::parse(header(c.kind, c.length)).has_value(), c.parses) << int(c.kind) << " " << c.length;
}

TEST(ZorvikStreamMessage, HeaderInputLengthAndKeyframeByte) {
    Bytes h = header(1, 10, 0x02);
    EXPECT_TRUE(ZorvikStreamMessage::parse(h)->keyframe); // any non-zero byte reads as set
    EXPECT_FALSE(ZorvikStreamMessage::parse(header(1, 10, 0))->keyframe);
    EXPECT_FALSE(ZorvikStreamMessage::parse(ByteView(h).first(13)));
    Bytes longer = h;
    longer.push_back(0);
    EXPECT_FALSE(ZorvikStreamMessage::parse(longer));
    EXPECT_FALSE(ZorvikStreamMessage::parse({}));
}

TEST(ZorvikStreamMessage, VideoBuilderAndStamps) {
    Platform::ScopedVirtualClock clock;
    EXPECT_FALSE(ZorvikStreamMessage::video({}, true));
    auto v = ZorvikStreamMessage::video(Platform::view("pic"), true);
    ASSERT_TRUE(v);
    auto h = ZorvikStreamMessage::parse(ByteView(*v).first(14));
    EXPECT_EQ(h->kind, ZorvikStreamKind::video);
    EXPECT_TRUE(h->keyframe);
    EXPECT_EQ(h->length, 3u);
    EXPECT_EQ(h->timestamp, Platform::uptimeSeconds());

    ZorvikStreamMessage::restamp(*v, 42.25);
    EXPECT_EQ(ZorvikStreamMessage::parse(ByteView(*v).first(14))->timestamp, 42.25);
    EXPECT_EQ(Bytes(v->end() - 3, v->end()), Platform::toBytes("pic"));

    ZorvikStreamVideoStamp stamp;
    EXPECT_EQ(stamp.next(10.0), 10.0);
    EXPECT_EQ(stamp.next(10.0), 10.0 + 0.000001); // uptime has not passed the previous stamp
    EXPECT_EQ(stamp.next(9.0), (10.0 + 0.000001) + 0.000001);
    EXPECT_EQ(stamp.next(11.0), 11.0);
}

TEST(ZorvikStreamMessage, VideoBuilderRefusesOver32MiB) {
    Bytes big(ZorvikStreamMessage::maximumVideoPayload + 1, 0);
    EXPECT_FALSE(ZorvikStreamMessage::video(big, false));
    big.pop_back();
    EXPECT_TRUE(ZorvikStreamMessage::video(big, false));
}
