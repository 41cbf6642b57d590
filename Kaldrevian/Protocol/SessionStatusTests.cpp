#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Platform/Image/tests/PNGTestImages.h"
#include <gtest/gtest.h>
#include <functional>

using namespace Kaldrevian;
using Platform::Image::Testing::makePNG;

TEST(SessionStatus, PreVideoStatusRules) {
    using C = PreVideoCapture;
    struct Case { C capture; std::optional<bool> locked; bool unlock; std::optional<bool> video; std::size_t notice; bool ok; };
    const Case cases[] = {
        {C::locked, std::nullopt, false, std::nullopt, 0, false}, {C::locked, true, true, true, 512, true},
        {C::preparing, std::nullopt, false, std::nullopt, 0, true}, {C::unavailable, std::nullopt, false, false, 0, true},
        {C::unavailable, std::nullopt, false, true, 0, false},     {C::preparing, false, true, std::nullopt, 0, false},
        {C::locked, true, false, std::nullopt, 513, false},
    };
    for (const auto& c : cases) {
        PreVideoSessionStatus s{UUID::random(), UUID::random(), c.capture, c.locked, c.unlock, std::nullopt, c.video, std::nullopt, std::nullopt};
        if (c.notice) s.unlockNotice = std::string(c.notice, 'n');
        EXPECT_EQ(s.isValid(), c.ok) << Wire::rawValueText(c.capture) << " notice " << c.notice;
        EXPECT_EQ(PreVideoSessionStatus::decode(s.encode()), s);
    }
    // Two-byte characters count twice: 256 of them fit, 257 do not.
    PreVideoSessionStatus s{UUID::random(), UUID::random(), C::preparing};
    s.unlockNotice = std::string();
    for (int i = 0; i < 257; ++i) *s.unlockNotice += "\xC3\xA9";
    EXPECT_FALSE(s.isValid());
    auto text = Platform::toString(s.encode());
    text.replace(text.find(R"("preparing")"), 11, R"("Preparing")");
    EXPECT_THROW(PreVideoSessionStatus::decode(Platform::view(text)), Wire::DecodingError);
}

TEST(SessionStatus, CursorAppearance) {
    auto arrow = HostCursorAppearance::builtInArrow();
    EXPECT_TRUE(arrow.isValid());
    EXPECT_EQ(HostCursorAppearance::decode(arrow.encode()), arrow);
    struct Case { const char* name; std::function<void(HostCursorAppearance&)> change; bool ok; };
    auto withPNG = [](Bytes png) { return [png](HostCursorAppearance& c) { c.png = png; }; };
    auto header = [](std::uint32_t w, std::uint32_t h, std::size_t size) {
        auto p = makePNG(1, 1);
        p.resize(std::max<std::size_t>(size, 24));
        p.resize(size);
        for (int i = 0; i < 4; ++i) {
            p[16 + i] = std::uint8_t(w >> (24 - 8 * i));
            p[20 + i] = std::uint8_t(h >> (24 - 8 * i));
        }
        return p;
    };
    const Case cases[] = {
        {"arrow width 21", [](auto& c) { c.width = 21; }, false},
        {"openHand without png", [](auto& c) { c.kind = "openHand"; }, false},
        {"unknown kind", [](auto& c) { c.kind = "beam"; }, false},
        {"png 32 bytes", withPNG(header(16, 16, 32)), false},
        {"png 33 bytes", withPNG(header(16, 16, 33)), true},
        {"png 16384 bytes", withPNG(header(16, 16, 16384)), true},
        {"png 16385 bytes", withPNG(header(16, 16, 16385)), false},
        {"192 pixels", withPNG(header(192, 192, 40)), true},
        {"193 pixels wide", withPNG(header(193, 1, 40)), false},
        {"193 pixels high", withPNG(header(1, 193, 40)), false},
        {"0 pixels", withPNG(header(0, 5, 40)), false},
        {"bad signature", [&](auto& c) { c.png = header(4, 4, 40); (*c.png)[1] = 'Q'; }, false},
        {"first chunk not IHDR", [&](auto& c) { c.png = header(4, 4, 40); (*c.png)[12] = 'X'; }, false},
        {"width 96", [&](auto& c) { c.png = makePNG(4, 4); c.width = 96; }, true},
        {"width 96.5", [&](auto& c) { c.png = makePNG(4, 4); c.width = 96.5; }, false},
        {"width 0", [&](auto& c) { c.png = makePNG(4, 4); c.width = 0; }, false},
        {"hotspot past 1", [&](auto& c) { c.png = makePNG(4, 4); c.hotspot.y = 1.5; }, false},
    };
    for (const auto& c : cases) {
        auto cursor = arrow;
        c.change(cursor);
        EXPECT_EQ(cursor.isValid(), c.ok) << c.name;
    }
}

TEST(SessionStatus, CursorPictureIsDecodedOnlyWithinLimits) {
    HostCursorAppearance c{"system", 24, 24, {0.5, 0.5}, makePNG(48, 48)};
    auto picture = c.picture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 48u);
    EXPECT_FALSE(HostCursorAppearance::builtInArrow().picture()); // no picture to decode

    // A header that passes the checks but a body that cannot be decoded.
    auto lying = c;
    lying.png = makePNG(2, 2, 2, 50); // announces more rows than it holds
    EXPECT_TRUE(lying.isValid());
    EXPECT_FALSE(lying.picture());
    auto damaged = c;
    (*damaged.png)[damaged.png->size() / 2] ^= 0x55;
    EXPECT_TRUE(damaged.isValid());
    EXPECT_FALSE(damaged.picture());
}

TEST(SessionStatus, PointerAndInputSource) {
    HostPointerPosition p{UUID::random(), UUID::random(), 0};
    EXPECT_FALSE(p.isValid());
    p.sequence = 1;
    EXPECT_TRUE(p.isValid());
    p.point = NormalizedPoint{1.5, 0};
    EXPECT_FALSE(p.isValid());
    p.point = NormalizedPoint{1, 0};
    p.cursor = HostCursorAppearance{"arrow", 21, 28, {0.1, 1.0 / 14}, std::nullopt};
    EXPECT_FALSE(p.isValid());
    p.cursor = HostCursorAppearance::builtInArrow();
    p.appliedInputSequence = 0;
    EXPECT_TRUE(p.isValid());
    EXPECT_EQ(HostPointerPosition::decode(p.encode()), p);

    struct Case { std::uint64_t seq; std::size_t notice, id, name; std::optional<std::string> language; bool ok; };
    const Case cases[] = {
        {1, 512, 256, 256, "ko", true}, {0, 0, 0, 0, std::nullopt, false}, {1, 513, 0, 0, std::nullopt, false},
        {1, 0, 257, 0, std::nullopt, false}, {1, 0, 0, 257, "en", false}, {1, 0, 0, 0, "other", true},
        {1, 0, 0, 0, "ja", false}, {1, 0, 0, 0, "KO", false}, {1, 0, 0, 0, std::nullopt, true},
    };
    for (const auto& c : cases) {
        RemoteInputSourceStatus s{UUID::random(), UUID::random(), c.seq, true};
        if (c.notice) s.notice = std::string(c.notice, 'n');
        if (c.id) s.inputSourceID = std::string(c.id, 'i');
        if (c.name) s.inputSourceName = std::string(c.name, 'm');
        s.inputSourceLanguage = c.language;
        EXPECT_EQ(s.isValid(), c.ok) << c.seq << " " << c.notice << " " << c.id << " " << c.name << " " << c.language.value_or("-");
    }
}

TEST(SessionStatus, RequestsAndStatuses) {
    ScreenSharingRequest r{UUID::random(), UUID::random(), true, DisplayFitSelection{4000, 3000, true}};
    EXPECT_TRUE(r.hasAcceptableDisplayFit());
    r.displayFit = DisplayFitSelection{3000, 4000, true};
    EXPECT_FALSE(r.hasAcceptableDisplayFit());
    r.displayFit = DisplayFitSelection{3000, 4000, false};
    EXPECT_TRUE(r.hasAcceptableDisplayFit());
    r.displayFit = DisplayFitSelection{31, 100, false};
    EXPECT_FALSE(r.hasAcceptableDisplayFit());
    EXPECT_EQ(ScreenSharingRequest::decode(r.encode()), r);
    EXPECT_NE(ScreenSharingRequest{}.requestID, ScreenSharingRequest{}.requestID);

    FileSessionStatus f{UUID::random(), true, false, true, false, true};
    EXPECT_EQ(FileSessionStatus::decode(f.encode()), f);
    CurtainStatus cs{UUID::random(), true, std::nullopt};
    EXPECT_EQ(Platform::toString(cs.encode()).find("notice"), std::string::npos);
    EXPECT_EQ(CurtainStatus::decode(cs.encode()), cs);
    EXPECT_THROW(CurtainRequest::decode(Platform::view(R"({"enabled":true})")), Wire::DecodingError);
}
