#include "KaldrevianDisplayHelper/EDID.h"
#include "Platform/X11/DisplayQueries.h"

#include <gtest/gtest.h>

using namespace KaldrevianDisplayHelper;

TEST(DisplayHelperEDIDTest, ReadsBackWithTheHelpersVendorProductAndUserSerial) {
    struct Row {
        DisplayKind kind;
        unsigned uid;
        std::uint16_t product;
        std::uint32_t serial;
    } rows[] = {{DisplayKind::standby, 1000, 2, 0x4B000002u | (1000u << 2)},
                {DisplayKind::workspace, 0, 1, 0x4B000001u},
                // Only the low 22 bits of the user id.
                {DisplayKind::standby, 0x7FFFFFFFu, 2, 0x4B000002u | (0x3FFFFFu << 2)}};
    for (const auto& r : rows) {
        const auto id = identityFor(r.kind, {3200, 1800}, r.uid);
        EXPECT_EQ(id.serial, r.serial);
        const auto e = makeEDID(id);
        const auto parsed = Platform::X11::parseEDID(e.data(), e.size());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->vendor, 0x4B44);
        EXPECT_EQ(e[8], 0x4B);
        EXPECT_EQ(e[9], 0x44);
        EXPECT_EQ(e[10] | (e[11] << 8), r.product);
        EXPECT_EQ(std::uint32_t(e[12] | (e[13] << 8) | (e[14] << 16) | (std::uint32_t(e[15]) << 24)), r.serial);
        // One name descriptor holds 13 characters.
        EXPECT_EQ(parsed->name, r.kind == DisplayKind::standby ? "Zorvik Standb" : "Zorvik Remote");
    }
}

TEST(DisplayHelperEDIDTest, CarriesSRGBAndTheSizeAt144PixelsPerInch) {
    const auto e = makeEDID(identityFor(DisplayKind::standby, {3200, 1800}, 0));
    // 3200 px at 144 ppi = 564.4 mm, 1800 px = 317.5 mm: 56 cm by 32 cm.
    EXPECT_EQ(e[21], 56);
    EXPECT_EQ(e[22], 32);
    EXPECT_TRUE(e[24] & 0x04); // sRGB is the default colour space
    auto tenBits = [&](int hi, int lowByte, int shift) { return (e[hi] << 2) | ((e[lowByte] >> shift) & 3); };
    EXPECT_EQ(tenBits(27, 25, 6), 655); // red x 0.64
    EXPECT_EQ(tenBits(28, 25, 4), 338); // red y 0.33
    EXPECT_EQ(tenBits(29, 25, 2), 307); // green x 0.30
    EXPECT_EQ(tenBits(30, 25, 0), 614); // green y 0.60
    EXPECT_EQ(tenBits(31, 26, 6), 154); // blue x 0.15
    EXPECT_EQ(tenBits(32, 26, 4), 61);  // blue y 0.06
    EXPECT_EQ(tenBits(33, 26, 2), 320); // white x 0.3127
    EXPECT_EQ(tenBits(34, 26, 0), 337); // white y 0.3290
    // The preferred timing: 3200 by 1800.
    EXPECT_EQ(e[56] | ((e[58] >> 4) << 8), 3200);
    EXPECT_EQ(e[59] | ((e[61] >> 4) << 8), 1800);
    unsigned sum = 0;
    for (auto b : e) sum += b;
    EXPECT_EQ(sum % 256, 0u);
}
