/*
 * Exercises the secret parsers, encoders and locked buffer with accepted input, lists of refused
 * input and round trips. Expected values are spelled out as bytes where the exact encoding
 * matters, so an encoder and decoder that were wrong in the same way would still be caught there.
 */
#include "Platform/Helpers/Secret.h"
#include "Platform/Core/Bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace Platform::Helpers {
namespace {

TEST(SecretReaderTest, FlatObjectsOfStringsAndBooleans) {
    auto m = parseFlatObject(" {\"a\" : \"x\\\"y\\\\z\\/\\n\\u00e9\\ud83d\\ude00\", \"b\":true,\"c\":false, \"a2\":\"\"} ");
    ASSERT_TRUE(m);
    EXPECT_EQ(view(m->at("a").text), "x\"y\\z/\n\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(m->at("b").boolean);
    EXPECT_FALSE(m->at("b").isString);
    EXPECT_FALSE(m->at("c").boolean);
    EXPECT_EQ(view(m->at("a2").text), "");
    EXPECT_EQ(view(parseFlatObject("{\"k\":\"1\",\"k\":\"2\"}")->at("k").text), "2"); // the last one wins
    EXPECT_TRUE(parseFlatObject("{}"));
    // Each text breaks one rule. Among the byte cases, C0 AF is an overlong slash, ED A0 80 a
    // surrogate and F4 90 80 80 is U+110000, one past the last code point.
    for (const char* bad : {"", "{", "{\"a\":1}", "{\"a\":null}", "{\"a\":{}}", "{\"a\":[\"x\"]}", "{\"a\":\"x\"} x",
                            "{\"a\":\"x\",}", "{a:\"x\"}", "{\"a\":\"\x01\"}", "{\"a\":\"\\ud83d\"}", "{\"a\":\"\\ude00\"}",
                            "{\"a\":\"\\x\"}", "{\"a\":\"\xFF\"}", "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xED\xA0\x80\"}",
                            "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"x", "[\"a\"]", "{\"a\":tru}"})
        EXPECT_FALSE(parseFlatObject(bad)) << bad;
}

TEST(SecretReaderTest, Base64BothWaysAndJsonStrings) {
    // Lengths zero to six meet each padding case twice or more. The last text needs its explicit
    // length because it starts with a NUL.
    const std::vector<std::string> texts{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xFF\x80", 3)};
    for (const auto& text : texts) {
        SecretBytes encoded;
        base64Append(encoded, text);
        auto decoded = base64Decode(view(encoded));
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(view(*decoded), text);
    }
    SecretBytes encoded;
    base64Append(encoded, "foobar");
    EXPECT_EQ(view(encoded), "Zm9vYmFy");
    // Covers wrong lengths, padding in the wrong place, and spaces, newlines or other characters
    // outside the alphabet.
    for (const char* bad : {"Zm9", "Zm9v=", "Zm=v", "Z===", "Zm9v YmFy", "Zm9v\nYmFy", "Zm9v!mFy", "=Zm9"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
    SecretBytes json;
    appendJsonString(json, std::string("a\"b\\c\n\x01", 7));
    EXPECT_EQ(view(json), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(view(parseFlatObject("{\"k\":" + std::string(view(json)) + "}")->at("k").text), std::string("a\"b\\c\n\x01", 7));
}

TEST(SecretReaderTest, LockedBuffersAreWipedOnClear) {
    LockedBuffer b(16);
    EXPECT_TRUE(b.assign("secret"));
    EXPECT_EQ(b.bytes(), "secret");
    // The pointer stays readable after clear(), because the mapping lasts until the destructor;
    // that is what allows the bytes to be inspected below.
    const char* at = b.bytes().data();
    b.clear();
    EXPECT_TRUE(b.empty());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(at[i], 0);
    // 17 bytes exceed the requested 16, although the mapping behind it is at least a page.
    EXPECT_FALSE(b.assign(std::string(17, 'x')));
    EXPECT_TRUE(b.empty());
}

} // namespace
} // namespace Platform::Helpers
