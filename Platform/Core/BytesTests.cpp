#include "Platform/Core/Bytes.h"
#include <gtest/gtest.h>

using namespace Platform;

// Every length around the word size, at every alignment of either side.
TEST(BytesTest, XorIntoMatchesTheByteDefinition) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 960u, 1023u, 1024u})
        for (std::size_t dstAt = 0; dstAt < 8; ++dstAt)
            for (std::size_t srcAt : {0u, 3u, 5u}) {
                Bytes dst(n + 16), src(n + 16);
                for (std::size_t i = 0; i < dst.size(); ++i) {
                    dst[i] = std::uint8_t(i * 37 + 11);
                    src[i] = std::uint8_t(i * 101 + 7);
                }
                Bytes expected = dst;
                for (std::size_t i = 0; i < n; ++i) expected[dstAt + i] ^= src[srcAt + i];
                xorInto(dst.data() + dstAt, src.data() + srcAt, n);
                ASSERT_EQ(dst, expected) << "n " << n << " at " << dstAt << "/" << srcAt;
            }
}

TEST(BytesTest, XorIntoTwiceRestores) {
    Bytes a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, b{0xff, 0x0f, 0xf0, 0, 0x80, 1, 2, 3, 4, 5, 6};
    const Bytes original = a;
    xorInto(a.data(), b.data(), a.size());
    EXPECT_EQ(a, (Bytes{0xfe, 0x0d, 0xf3, 4, 0x85, 7, 5, 11, 13, 15, 13}));
    xorInto(a.data(), b.data(), a.size());
    EXPECT_EQ(a, original);
}
