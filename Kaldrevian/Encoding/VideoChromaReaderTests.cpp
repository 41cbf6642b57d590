/*
 * Checks the reader against sets built bit by bit and against output of a real encoder session.
 * makeSPS writes just enough fields to reach the chroma format, so the hand-made sets cover
 * chroma, limits and escapes, while a size is read successfully only from encoder output. Several
 * rejection cases keep the set itself readable, so that a single broken rule explains the nullopt.
 */
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include "Platform/Video/tests/SyntheticFrames.h"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace Kaldrevian;
using Platform::Bytes;

namespace {

// A minimal SPS: header 0x42 0x01, then vps id, max_sub_layers_minus1 = n, nesting,
// 96 bits of profile/tier/level, the sub-layer flags, and two Exp-Golomb codes.
Bytes makeSPS(unsigned subLayers, unsigned chromaIdc, std::uint8_t firstByte = 0x42) {
    std::vector<bool> bits;
    auto put = [&](std::uint32_t v, int n) { for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1); };
    // Writes v + 1 behind one zero for each bit after its first: v = 3 gives x = 100 in binary and
    // len = 2, so 00100.
    auto golomb = [&](std::uint32_t v) {
        const std::uint32_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        put(0, len);
        put(x, len + 1);
    };
    put(0, 4);
    put(subLayers, 3);
    put(1, 1);
    // With a one in every seventh place, no byte here is 00, so the set needs no escapes.
    for (int i = 0; i < 96; ++i) bits.push_back(i % 7 == 0);
    for (unsigned i = 0; i < subLayers && i < 8; ++i) { put(1, 1); put(1, 1); }
    if (subLayers > 0 && subLayers < 8) put(0, 2 * (8 - subLayers));
    // 16 + 72 = 88 profile bits and 8 level bits per sub-layer, matching the two flags set above;
    // the reader skips both.
    for (unsigned i = 0; i < subLayers && i < 8; ++i) { put(0x5555, 16); for (int k = 0; k < 72; ++k) bits.push_back(1); put(0x3c, 8); }
    golomb(0);
    golomb(chromaIdc);
    put(1, 1); // stop bit
    while (bits.size() % 8) bits.push_back(false);
    Bytes out{firstByte, 0x01};
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t b = 0;
        for (int k = 0; k < 8; ++k) b = static_cast<std::uint8_t>((b << 1) | bits[i + k]);
        out.push_back(b);
    }
    return out;
}

} // namespace

TEST(VideoChroma, ReadsTheChromaFormatOfHandMadeSets) {
    struct Case {
        Bytes sps;
        std::optional<VideoChroma> expected;
    };
    // The two short sets fail at different points: two bytes are too few to be taken as a sequence
    // parameter set, while three bytes are accepted as one and then run out in the 96-bit skip.
    // makeSPS(7, 1) fails because the reader allows at most 6.
    const std::vector<Case> cases = {
        {makeSPS(0, 1), VideoChroma::yuv420},
        {makeSPS(0, 3), VideoChroma::yuv444},
        {makeSPS(0, 3, 0x43), VideoChroma::yuv444}, // lowest bit is the layer id
        {makeSPS(2, 1), VideoChroma::yuv420},
        {makeSPS(6, 3), VideoChroma::yuv444},
        {makeSPS(7, 1), std::nullopt},
        {makeSPS(0, 0), std::nullopt}, // monochrome
        {makeSPS(0, 2), std::nullopt}, // 4:2:2
        {Bytes{0x42, 0x01}, std::nullopt},
        {Bytes{0x42, 0x01, 0x01}, std::nullopt}, // runs past the end
    };
    // The sets on either side carry other NAL types, so the reader has to pick the right one from
    // the middle.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(Chroma::fromParameterSets({Bytes{0x40, 0x01, 0x0c}, cases[i].sps, Bytes{0x44, 0x01}}),
                  cases[i].expected)
            << i;
    EXPECT_EQ(Chroma::fromParameterSets({Bytes{0x40, 0x01, 0x0c}, Bytes{0x44, 0x01, 0xc1}}), std::nullopt);
    Bytes huge = makeSPS(0, 1);
    // One byte over the limit. The start is still a readable set, so only the size check can
    // reject it.
    huge.resize(16385, 0xff);
    EXPECT_EQ(Chroma::fromParameterSets({huge}), std::nullopt);
}

TEST(VideoChroma, EmulationPreventionBytesAreRemoved) {
    // A set whose payload needs an escape: the reader must see through "00 00 03".
    Bytes sps = makeSPS(0, 3);
    Bytes escaped{sps[0], sps[1]};
    int zeros = 0;
    for (std::size_t i = 2; i < sps.size(); ++i) {
        // The encoder's rule: after two zeros, a byte of 3 or less gets 03 in front. The count
        // restarts because the 03 breaks the run.
        if (zeros >= 2 && sps[i] <= 3) { escaped.push_back(0x03); zeros = 0; }
        escaped.push_back(sps[i]);
        zeros = sps[i] == 0 ? zeros + 1 : 0;
    }
    // Force zero runs into the profile bytes.
    Bytes zeroed = sps;
    // These bytes lie within the 96 skipped bits, so the chroma code stays intact. The six zeros
    // become 00 00 03 00 00 03 00 00; left in, the two extra bytes would shift the chroma code by
    // 16 bits.
    for (int i = 4; i < 10; ++i) zeroed[i] = 0;
    Bytes zeroedEscaped{zeroed[0], zeroed[1]};
    zeros = 0;
    for (std::size_t i = 2; i < zeroed.size(); ++i) {
        if (zeros >= 2 && zeroed[i] <= 3) { zeroedEscaped.push_back(0x03); zeros = 0; }
        zeroedEscaped.push_back(zeroed[i]);
        zeros = zeroed[i] == 0 ? zeros + 1 : 0;
    }
    // Makes sure an escape was inserted; without one the last check would show nothing about
    // removal.
    ASSERT_GT(zeroedEscaped.size(), zeroed.size());
    EXPECT_EQ(Chroma::fromParameterSets({escaped}), VideoChroma::yuv444);
    EXPECT_EQ(Chroma::fromParameterSets({zeroedEscaped}), VideoChroma::yuv444);
}

TEST(VideoChroma, FormatDescriptionBoundsAndDecoderAttributes) {
    Platform::Video::FormatDescription two;
    two.parameterSets = {Bytes{0x40, 0x01, 0x0c}, makeSPS(0, 3)};
    EXPECT_EQ(Chroma::fromFormatDescription(&two), std::nullopt);
    Platform::Video::FormatDescription nine;
    // Each of the nine sets is readable alone, so the count is what fails.
    nine.parameterSets.assign(9, makeSPS(0, 3));
    EXPECT_EQ(Chroma::fromFormatDescription(&nine), std::nullopt);
    Platform::Video::FormatDescription full;
    full.parameterSets = {Bytes{0x40, 0x01, 0x0c}, makeSPS(0, 3), Bytes{0x44, 0x01, 0xc1}};
    EXPECT_EQ(Chroma::fromFormatDescription(&full), VideoChroma::yuv444);
    EXPECT_EQ(Chroma::decoderPixelBufferAttributes(&full).size(), 3u);
    EXPECT_EQ(Chroma::decoderPixelBufferAttributes(&full).at(std::string(Chroma::attributePixelFormatType)).integer(),
              0x42475241);
    // 4:2:0 leaves out the pixel format entry, hence two attributes instead of three.
    full.parameterSets[1] = makeSPS(0, 1);
    EXPECT_EQ(Chroma::decoderPixelBufferAttributes(&full).size(), 2u);
    EXPECT_EQ(Chroma::fromFormatDescription(nullptr), std::nullopt);
    // A set that ends after its chroma format has no size to read.
    EXPECT_EQ(Chroma::pictureSizeFromParameterSets({makeSPS(0, 1)}), std::nullopt);
    EXPECT_EQ(Chroma::pictureSizeFromParameterSets({}), std::nullopt);
}

TEST(VideoChroma, ReadsRealEncoderOutput) {
    using namespace Platform::Video;
    // 326 x 186 is not a whole number of coding blocks: the encoder pads it and
    // declares a conformance window, which the size leaves out.
    struct Case {
        std::string_view profile;
        int width, height;
    } cases[] = {{ProfileLevel::hevcMainAutoLevel, 320, 240},
                 {ProfileLevel::hevcMainAutoLevel, 326, 186},
                 {ProfileLevel::hevcMain444AutoLevel, 326, 186}};
    for (auto [profile, width, height] : cases) {
        SCOPED_TRACE(testing::Message() << profile << " " << width << "x" << height);
        auto [status, session] = CompressionSession::create(width, height, std::nullopt);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(session->setProperty(PropertyKey::profileLevel, PropertyValue(profile)), 0);
        ASSERT_EQ(session->prepareToEncodeFrames(), 0);
        std::mutex m;
        std::condition_variable cv;
        std::shared_ptr<const EncodedSample> out;
        session->encodeFrame(makeDesktopFrame(width, height, 0), MediaTime::make(0, 30), MediaTime::invalid(), true,
                             [&](std::int32_t, std::uint32_t, std::shared_ptr<const EncodedSample> s) {
                                 std::lock_guard l(m);
                                 out = std::move(s);
                                 cv.notify_all();
                             });
        std::unique_lock l(m);
        // The predicate covers a callback that ran before the wait; on timeout out stays null and
        // the assertion below ends the test.
        cv.wait_for(l, std::chrono::seconds(20), [&] { return out != nullptr; });
        ASSERT_TRUE(out && out->format);
        EXPECT_EQ(Chroma::fromFormatDescription(out->format.get()),
                  profile == ProfileLevel::hevcMainAutoLevel ? VideoChroma::yuv420 : VideoChroma::yuv444);
        EXPECT_EQ(Chroma::pictureSizeFromParameterSets(out->format->parameterSets), (Chroma::PictureSize{width, height}));
        session->invalidate();
    }
}
