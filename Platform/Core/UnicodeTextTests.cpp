/*
 * Checks the text functions against literal strings, with bytes written as escapes where the exact
 * sequence matters. The cases cover clusters of several code points, white space outside ASCII,
 * malformed UTF-8 and collation order.
 */
#include "Platform/Core/UnicodeText.h"
#include <gtest/gtest.h>

using namespace Platform::UnicodeText;

TEST(UnicodeTextTest, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\xCC\x81", 1},                                  // e + combining acute
        {"\xED\x95\x9C\xEA\xB8\x80", 2},                   // 한글
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},           // thumbs up + skin tone
        {"\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7", 1},           // regional indicators K R
        {"\r\n", 1},
    };
    // Prints the text on a mismatch, since the loop would otherwise not tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(characterCount(c.text), c.count) << c.text;
}

TEST(UnicodeTextTest, CutsAtClusterBoundaries) {
    EXPECT_EQ(prefixCharacters("abcdef", 3), "abc");
    EXPECT_EQ(prefixCharacters("ab", 3), "ab");
    // The e and its combining accent form one cluster, so two characters take four bytes.
    EXPECT_EQ(prefixCharacters("ae\xCC\x81z", 2), "ae\xCC\x81");
    EXPECT_EQ(prefixCharacters("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBDx", 1), "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
    // A limit of zero cuts before the first cluster.
    EXPECT_EQ(prefixCharacters("abc", 0), "");
}

TEST(UnicodeTextTest, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trimWhitespace("  a b \t\n"), "a b");
    EXPECT_EQ(trimWhitespace("\xE3\x80\x80name\xC2\xA0"), "name"); // ideographic space, no-break space
    EXPECT_EQ(trimWhitespace("\xE2\x80\xA8x\xC2\x85"), "x");        // line separator, next line
    EXPECT_EQ(trimWhitespace("   "), "");
    // Zero-width space is not White_Space.
    EXPECT_EQ(trimWhitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

TEST(UnicodeTextTest, ChecksUTF8) {
    EXPECT_TRUE(isValidUTF8("\xED\x95\x9C"));
    // A three-byte sequence without its last byte.
    EXPECT_FALSE(isValidUTF8("\xED\x95"));
    // An overlong two-byte form of "/", which UTF-8 forbids.
    EXPECT_FALSE(isValidUTF8("\xC0\xAF"));
}

TEST(UnicodeTextTest, ComparesDigitRunsAsNumbers) {
    EXPECT_LT(compareNatural("Mac 2", "Mac 10"), 0);
    EXPECT_GT(compareNatural("Mac 10", "Mac 2"), 0);
    EXPECT_EQ(compareNatural("Mac", "Mac"), 0);
    // As bytes, "B" (0x42) would come before "a" (0x61).
    EXPECT_LT(compareNatural("a", "B"), 0); // collation, not byte order
    EXPECT_LT(compareNatural("가", "나"), 0);
    EXPECT_LT(compareNatural("", "a"), 0);
}
