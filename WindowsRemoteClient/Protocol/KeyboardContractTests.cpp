// Held keys, the keyboard contract's code table, typed characters and the
// cutting of typed text.
#include "WindowsRemoteClient/Protocol/PhysicalKey.h"
#include "WindowsRemoteClient/Protocol/S2Control.h"

#include <gtest/gtest.h>

#include <numeric>
#include <unordered_set>

using namespace WindowsRemoteClient;

TEST(WindowsKeyboardContract, CodesByContract) {
    struct Case {
        std::uint16_t code;
        std::int64_t version, extension;
        bool accepted;
    };
    const Case cases[] = {
        {0x0C, 1, 0, false}, {0x0C, 2, 0, true},  {0x60, 1, 0, false}, {0x60, 2, 0, true},
        {0xBA, 1, 0, false}, {0xBA, 2, 0, true},  {0xE2, 2, 0, true},  {0xDF, 2, 0, true},
        {0x7C, 2, 0, false}, {0x7C, 2, 1, true},  {0xA0, 2, 0, false}, {0xA0, 2, 1, true},
        {0x87, 2, 1, true},  {0x88, 2, 1, false}, {0xB3, 2, 1, true},  {0x14, 2, 1, true},
        {0x5C, 2, 0, false}, {0x5D, 2, 1, true},  {0x90, 2, 1, true},  {0x0C, 2, 1, true},
        {0x41, 1, 0, true},  {0x5B, 1, 0, true},  {0x7B, 1, 0, true},  {0x7C, 1, 0, false},
        {0x2D, 1, 0, true},  {0x29, 1, 0, false},
        // Only (1, 0), (2, 0) and (2, 1) are contracts at all.
        {0x41, 1, 1, false}, {0x41, 2, 2, false}, {0x41, 0, 0, false}, {0x41, 3, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowsKeyboardContract::supports(c.code, c.version, c.extension), c.accepted)
            << std::hex << c.code << " under " << c.version << "." << c.extension;
    // The browser keys, under every contract.
    for (std::uint16_t code = 0xA6; code <= 0xAC; ++code)
        for (auto [v, e] : {std::pair{1, 0}, {2, 0}, {2, 1}})
            EXPECT_FALSE(WindowsKeyboardContract::supports(code, v, e)) << std::hex << code;
}

TEST(WindowsKeyboardContract, KeysModifiersAndCharacters) {
    EXPECT_EQ(WindowsPhysicalKey::modifierCodes(), (std::set<std::uint16_t>{0x10, 0x11, 0x12, 0x5B}));
    struct Family {
        std::uint16_t code;
        std::optional<std::uint16_t> generic;
    };
    for (const auto& f : {Family{0xA5, 0x12}, Family{0xA4, 0x12}, Family{0x12, 0x12}, Family{0xA0, 0x10}, Family{0xA1, 0x10},
                          Family{0xA2, 0x11}, Family{0xA3, 0x11}, Family{0x5C, 0x5B}, Family{0x5B, 0x5B}, Family{0x14, std::nullopt},
                          Family{0x5D, std::nullopt}})
        EXPECT_EQ(WindowsPhysicalKey::modifierFamily(f.code), f.generic) << std::hex << f.code;

    struct Character {
        const char* text;
        std::optional<std::uint16_t> code;
    };
    for (const auto& c : {Character{"q", 0x51}, Character{"Q", 0x51}, Character{"a", 0x41}, Character{"z", 0x5A},
                          Character{"0", 0x30}, Character{"9", 0x39}, Character{" ", 0x20}, Character{"\t", 0x09},
                          Character{"\n", 0x0D}, Character{"\xC3\xA9", std::nullopt}, Character{"ab", std::nullopt},
                          Character{"", std::nullopt}, Character{"-", std::nullopt}, Character{"\r", std::nullopt}})
        EXPECT_EQ(WindowsKeyboardContract::virtualKey(c.text), c.code) << c.text;

    const WindowsPhysicalKey enter{0x0D, false}, keypadEnter{0x0D, true};
    EXPECT_NE(enter, keypadEnter);
    std::unordered_set<WindowsPhysicalKey> held{enter, keypadEnter, WindowsPhysicalKey{0x0D, false}};
    EXPECT_EQ(held.size(), 2u);
    held.erase(enter);
    EXPECT_TRUE(held.count(keypadEnter));
}

TEST(WindowsKeyboardContract, TextChunks) {
    const auto chunks = WindowsKeyboardContract::textChunks(std::string(8'192, 'x'));
    ASSERT_EQ(chunks.size(), 32u);
    for (const auto& c : chunks) EXPECT_EQ(c.size(), 256u);
    EXPECT_TRUE(WindowsKeyboardContract::textChunks(std::string(8'193, 'x')).empty());
    EXPECT_TRUE(WindowsKeyboardContract::textChunks("").empty());

    // A three-byte character at byte 255 would straddle the limit: it opens the next piece.
    const std::string text = std::string(255, 'a') + "\xEA\xB0\x80" + "bc";
    const auto pieces = WindowsKeyboardContract::textChunks(text);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], std::string(255, 'a'));
    EXPECT_EQ(pieces[1], "\xEA\xB0\x80" "bc");

    // Mixed widths up to the limit: no piece above 256 bytes, no scalar split, joined they give the text.
    std::string mixed;
    while (mixed.size() < 8'100) mixed += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const auto parts = WindowsKeyboardContract::textChunks(mixed);
    for (const auto& p : parts) {
        EXPECT_LE(p.size(), 256u);
        EXPECT_NE(static_cast<unsigned char>(p[0]) & 0xC0, 0x80) << "a piece starts inside a character";
    }
    EXPECT_EQ(std::accumulate(parts.begin(), parts.end(), std::string()), mixed);
    // Malformed bytes still end: 300 stray continuation bytes make two pieces.
    const auto stray = WindowsKeyboardContract::textChunks(std::string(300, '\x80'));
    ASSERT_EQ(stray.size(), 2u);
    EXPECT_EQ(stray[0].size() + stray[1].size(), 300u);
}
