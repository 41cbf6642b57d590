/*
 * Runs the kernels on small synthetic pictures and checks what they refuse, how many outputs may
 * be held at once, the colours they write and the numbers of the metric. scaleNow and compareNow
 * turn the callback interface into plain calls: each hands over a Catch, expects it to be ready
 * and returns what arrived. Tests of early refusals pass their own lambda instead, because they
 * also count the calls made before the kernel returns. The last test recomputes the planar
 * conversion texel by texel and demands identical bytes.
 */
#include "ZorvikHEVCQuality/QualityKernels.h"
#include "ZorvikHEVCQuality/tests/TestPictures.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace ZorvikHEVCQuality {
namespace {

using namespace TestPictures;

// A null picture is a normal answer here. Only a callback that never came fails the expectation,
// so callers must check the result themselves.
QualityPixel scaleNow(QualityKernels& k, QualityPixel source, int w, int h, bool full) {
    Catch<QualityPixel> out;
    k.scale(std::move(source), w, h, out.callback(), full);
    EXPECT_TRUE(out.ready());
    return out.get();
}

QualityError compareNow(QualityKernels& k, QualityPixel source, QualityPixel decoded, std::uint32_t phase) {
    Catch<QualityError> out;
    k.compare(std::move(source), std::move(decoded), phase, out.callback());
    EXPECT_TRUE(out.ready());
    return out.get();
}

TEST(QualityKernels, ValidSizes) {
    // 16 passes and 15 fails on either side, 8193 is too wide even at 16 rows, and 4097 rows are
    // too many at a width of 8192.
    struct Row { int w, h; bool ok; } rows[] = {
        {16, 16, true}, {15, 16, false}, {8193, 16, false}, {8192, 4096, true}, {8192, 4097, false}, {16, 15, false},
    };
    for (const auto& r : rows) {
        auto p = QualityPicture::allocate(PictureFormat::bgra, r.w, r.h);
        EXPECT_EQ(QualityKernels::valid(p, PictureFormat::bgra), r.ok) << r.w << " x " << r.h;
    }
    auto p = QualityPicture::allocate(PictureFormat::bgra, 64, 64);
    EXPECT_FALSE(QualityKernels::valid(p, PictureFormat::yuv420f)) << "another format";
    EXPECT_FALSE(QualityKernels::valid(nullptr, PictureFormat::bgra));
    // The copy points at the same pixels, which p still keeps alive, so only the missing storage
    // reference can make it invalid.
    auto borrowed = std::make_shared<QualityPicture>(*p);
    borrowed->storage.reset();
    EXPECT_FALSE(QualityKernels::valid(borrowed, PictureFormat::bgra)) << "memory the picture does not hold";
    QualityPicture::Plane plane{p->planes[0].data, 64 * 4, 64, 64};
    EXPECT_EQ(QualityPicture::wrap(PictureFormat::bgra, 64, 64, 1, &plane, nullptr), nullptr);
    // p itself serves as the storage, so the wrapped picture keeps p and its pixels alive.
    EXPECT_TRUE(QualityKernels::valid(QualityPicture::wrap(PictureFormat::bgra, 64, 64, 1, &plane, p), PictureFormat::bgra));
}

TEST(QualityKernels, ThresholdIsClampedToThreeToFive) {
    EXPECT_EQ(QualityKernels(1).poolThreshold(), 3);
    EXPECT_EQ(QualityKernels(4).poolThreshold(), 4);
    EXPECT_EQ(QualityKernels(9).poolThreshold(), 5);
}

TEST(QualityKernels, LowBias32) {
    EXPECT_EQ(qualityMix(1), 0x688990c0u);
    EXPECT_EQ(qualityMix(2), 0xd1132181u);
    EXPECT_EQ(qualityMix(0xdeadbeefu), 0xe628c683u);
}

TEST(QualityKernels, GreyScalesToItsLumaAndMidChroma) {
    QualityKernels k(5);
    for (const int v : {0, 37, 128, 200, 255})
        for (const bool full : {false, true}) {
            auto out = scaleNow(k, flat(64, 48, std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)), 32, 24, full);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->format, full ? PictureFormat::yuv444f : PictureFormat::yuv420f);
            EXPECT_EQ(out->planes[1].width, full ? 32 : 16);
            // Grey has equal channels and the luma weights sum to 1, so Y is the grey value itself
            // and both colour differences vanish. Rows are reached through the stride because they
            // may be padded.
            EXPECT_EQ(int(out->planes[0].data[5 * out->planes[0].stride + 7]), v);
            // A CbCr pair takes two bytes, so byte 4 of the row is the Cb of the third pair and
            // the next byte its Cr.
            const std::uint8_t* c = out->planes[1].data + 3 * out->planes[1].stride + 4;
            EXPECT_EQ(int(c[0]), 128) << "Cb 0.5 rounds to 128";
            EXPECT_EQ(int(c[1]), 128) << "Cr 0.5";
            EXPECT_TRUE(out->colour.present);
            EXPECT_STREQ(out->colour.matrix, "ITU_R_709_2");
            EXPECT_STREQ(out->colour.primaries, "ITU_R_709_2");
            EXPECT_STREQ(out->colour.transfer, "sRGB");
        }
}

TEST(QualityKernels, ColoursFollowBT709FullRange) {
    QualityKernels k(5);
    // Pure red: Y = 0.2126, Cb = -0.2126 / 1.8556 + 0.5, Cr = 0.7874 / 1.5748 + 0.5 = 1.0.
    auto out = scaleNow(k, flat(32, 32, 255, 0, 0), 16, 16, true);
    ASSERT_TRUE(out);
    EXPECT_EQ(int(out->planes[0].data[0]), 54);  // 0.2126 * 255 = 54.2
    EXPECT_EQ(int(out->planes[1].data[0]), 98);  // 0.38543 * 255 = 98.28
    // 1.0 * 255 + 0.5 = 255.5, which the 8-bit write must hold at 255 rather than wrap to 0.
    EXPECT_EQ(int(out->planes[1].data[1]), 255);
}

TEST(QualityKernels, ScaleOf420ResamplesEachPlane) {
    QualityKernels k(5);
    // Each plane is flat, so resampling must return its value exactly. 90, 60 and 190 differ, so
    // swapped Cb and Cr or a mixed-up plane changes an expected byte.
    auto nv12 = QualityPicture::allocate(PictureFormat::yuv420f, 64, 32);
    std::memset(nv12->planes[0].data, 90, std::size_t(nv12->planes[0].stride) * 32);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            nv12->planes[1].data[y * nv12->planes[1].stride + 2 * x] = 60;
            nv12->planes[1].data[y * nv12->planes[1].stride + 2 * x + 1] = 190;
        }
    auto out = scaleNow(k, nv12, 32, 16, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->planes[0].data[0], 90);
    EXPECT_EQ(out->planes[1].data[0], 60);
    EXPECT_EQ(out->planes[1].data[1], 190);
}

TEST(QualityKernels, ScaleRefusesAtOnce) {
    QualityKernels k(5);
    auto rgb = flat(64, 64, 10, 20, 30);
    auto nv12 = QualityPicture::allocate(PictureFormat::yuv420f, 64, 64);
    // One rule is broken per row: odd width, odd height, width or height below 16, full chroma
    // from a 4:2:0 source, a width above 8192 and no source. 14 and 8194 are even, so they fail on
    // range alone.
    struct Row { QualityPixel src; int w, h; bool full; } rows[] = {
        {rgb, 33, 16, false}, {rgb, 32, 17, false}, {rgb, 14, 16, false}, {rgb, 16, 14, false}, {nv12, 32, 32, true},
        {rgb, 8194, 16, false}, {nullptr, 32, 32, false},
    };
    for (const auto& r : rows) {
        int calls = 0;
        // Starts as a real picture, so the null expected below can only have come from the
        // callback.
        QualityPixel got = rgb;
        k.scale(r.src, r.w, r.h, [&](QualityPixel p) { ++calls, got = p; }, r.full);
        EXPECT_EQ(calls, 1) << "answered before returning: " << r.w << " x " << r.h;
        EXPECT_EQ(got, nullptr);
    }
}

TEST(QualityKernels, PoolHoldsAtMostTheThreshold) {
    QualityKernels k(5);
    auto src = detailed(128, 96, 0);
    std::vector<QualityPixel> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(scaleNow(k, src, 64, 48, false));
        ASSERT_TRUE(held.back()) << i;
    }
    // An exhausted pool answers with null instead of waiting for a buffer to come back.
    EXPECT_EQ(scaleNow(k, src, 64, 48, false), nullptr) << "the sixth while five are held";
    // Dropping the last reference sends the buffer back to the pool. The scale that follows drops
    // its result at once, so four outputs remain held.
    held.erase(held.begin());
    EXPECT_TRUE(scaleNow(k, src, 64, 48, false)) << "one let go";
    // A new size makes a new pool; the old outputs stay as they were.
    std::vector<std::vector<std::uint8_t>> before;
    for (const auto& p : held) before.emplace_back(p->planes[0].data, p->planes[0].data + p->planes[0].stride * p->planes[0].height);
    std::vector<QualityPixel> other;
    // Five more succeed while four of the old size are still held, nine in all, so the threshold
    // counts per pool and not per instance.
    for (int i = 0; i < 5; ++i) {
        other.push_back(scaleNow(k, flat(128, 96, 1, 2, 3), 32, 16, false));
        ASSERT_TRUE(other.back());
    }
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(0, std::memcmp(before[i].data(), held[i]->planes[0].data, before[i].size())) << i;
}

TEST(QualityKernels, CopyRGBMakesItsOwnBuffer) {
    QualityKernels k(5);
    auto src = detailed(64, 40, 1);
    Catch<QualityPixel> out;
    k.copyRGB(src, out.callback());
    ASSERT_TRUE(out.ready());
    auto copy = out.get();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->planes[0].data, src->planes[0].data);
    // One run of 64 * 40 * 4 = 10240 bytes covers every pixel only while both pictures have a
    // stride of 256 bytes.
    EXPECT_EQ(0, std::memcmp(copy->planes[0].data, src->planes[0].data, 64 * 40 * 4));
    int calls = 0;
    QualityPixel none = src;
    k.copyRGB(QualityPicture::allocate(PictureFormat::yuv420f, 64, 40), [&](QualityPixel p) { ++calls, none = p; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(none, nullptr) << "only BGRA is copied";
}

TEST(QualityKernels, CompareOfAPictureWithItself) {
    QualityKernels k(5);
    // The smallest valid picture has 256 pixels, so 131072 samples must hit each about 512 times
    // on average; the large one has more pixels than samples.
    for (auto size : {std::pair{16, 16}, std::pair{1280, 720}}) {
        auto src = detailed(size.first, size.second, 0);
        auto r = compareNow(k, src, src, 1234);
        EXPECT_TRUE(r.ok) << "exactly 131072 samples at " << size.first;
        // Both sides read the same memory at the same points, so the differences are exactly zero
        // and need no tolerance.
        EXPECT_EQ(r.mse, 0.0);
        EXPECT_EQ(r.edgeMSE, 0.0);
        EXPECT_GT(r.gradientEnergy, 0.0);
    }
    auto grey = flat(200, 100, 90, 90, 90);
    auto r = compareNow(k, grey, grey, 7);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.gradientEnergy, 0.0) << "a flat picture has no gradient";
    auto other = flat(200, 100, 90, 90, 141);
    r = compareNow(k, grey, other, 7);
    EXPECT_TRUE(r.ok);
    // Only blue differs, by 141 - 90 = 51. That is 0.2 of full scale, squared 0.04, and averaged
    // over three channels about 0.0133.
    EXPECT_NEAR(r.mse, (51.0 / 255) * (51.0 / 255) / 3, 1e-6);
    EXPECT_EQ(compareNow(k, grey, QualityPicture::allocate(PictureFormat::yuv420f, 200, 100), 7).ok, false)
        << "the decoded picture must be BGRA";
}

TEST(QualityKernels, ComparePhaseDecidesThePositions) {
    QualityKernels k(5);
    auto src = detailed(640, 360, 0);
    // Each pixel is hashed from its index, so the noise is the same on every run while neighbours
    // are unrelated. Sampling other positions therefore changes the sums.
    auto noisy = bgra(640, 360, [](int x, int y, std::uint8_t* px) {
        const std::uint32_t h = qualityMix(std::uint32_t(y * 640 + x));
        px[0] = std::uint8_t(h), px[1] = std::uint8_t(h >> 8), px[2] = std::uint8_t(h >> 16), px[3] = 255;
    });
    const auto a = compareNow(k, src, noisy, 5);
    const auto b = compareNow(k, src, noisy, 5);
    const auto c = compareNow(k, src, noisy, 6);
    ASSERT_TRUE(a.ok && b.ok && c.ok);
    // Equal phases must agree to the last bit, so a summing order that varied from run to run
    // could fail here.
    EXPECT_EQ(a.mse, b.mse);
    EXPECT_EQ(a.edgeMSE, b.edgeMSE);
    EXPECT_EQ(a.gradientEnergy, b.gradientEnergy);
    EXPECT_NE(a.mse, c.mse);
    EXPECT_NE(a.edgeMSE, c.edgeMSE);
}

TEST(QualityKernels, ASmallerDecodedPictureIsReadAtTheSameNormalizedPoints) {
    QualityKernels k(5);
    auto halves = [](int w, int h) {
        return bgra(w, h, [w](int x, int, std::uint8_t* px) {
            const bool left = x < w / 2;
            px[0] = left ? 0 : 255, px[1] = 0, px[2] = left ? 255 : 0, px[3] = 255;
        });
    };
    const auto r = compareNow(k, halves(512, 256), halves(128, 64), 99);
    ASSERT_TRUE(r.ok);
    // Only the seam blends; read at source pixel positions the small picture
    // would look all red over three quarters of the source.
    EXPECT_LT(r.mse, 0.01);
}

TEST(QualityKernels, CompareOf420SourceAgainstItsRGB) {
    QualityKernels k(5);
    auto src = flat(64, 64, 100, 150, 200);
    // Scaling to the same size is only a colour conversion. On a flat colour the halved chroma
    // loses nothing, so what remains is 8-bit rounding.
    auto nv12 = scaleNow(k, src, 64, 64, false);
    ASSERT_TRUE(nv12);
    const auto r = compareNow(k, nv12, src, 3);
    ASSERT_TRUE(r.ok);
    // 1e-4 is an RMS error of 0.01, about 2.5 steps of 8 bits.
    EXPECT_LT(r.mse, 1e-4) << "the reference conversion undoes the scaler's";
}


// The decoded frame's conversion texel by texel: each plane sampled
// bilinearly at the texel's centre (clamped to the edge), the BT.709
// full-range equations, 8-bit writes rounded to nearest. Rows that split
// unevenly over the threads, odd sizes and padded strides.
TEST(QualityKernels, DecodedFrameConversionSamplesEachTexel) {
    struct Size { int w, h, stride, cStride; } sizes[] = {{16, 16, 16, 8}, {38, 23, 48, 27}, {641, 361, 641, 330}, {1282, 722, 1344, 672}};
    std::uint32_t seed = 7;
    auto next = [&] {
        // A linear congruential step that relies on unsigned wraparound. The top byte is used
        // because the low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        return std::uint8_t(seed >> 24);
    };
    // The sampler's arithmetic: along x, then along y, then to 0...1.
    auto sample = [](const std::vector<std::uint8_t>& p, int stride, int pw, int ph, int X, int Y, int W, int H) {
        // Maps the output texel's centre into the plane. With W = 641 and pw = 321, X = 0 gives
        // 0.5 / 641 * 321 - 0.5 = -0.25, left of the first chroma centre. For luma pw equals W, so
        // the point falls on the texel itself, up to float rounding.
        const float x = ((float(X) + 0.5f) / float(W)) * float(pw) - 0.5f;
        const float y = ((float(Y) + 0.5f) / float(H)) * float(ph) - 0.5f;
        const float fx = std::floor(x), fy = std::floor(y);
        // Only the indices are clamped, while fx stays as it is for the blend weight. At x = -0.25
        // fx is -1 and both indices become 0, so the weight of 0.75 blends equal values and the
        // edge is repeated.
        const int x0 = std::clamp(int(fx), 0, pw - 1), x1 = std::clamp(int(fx) + 1, 0, pw - 1);
        const int y0 = std::clamp(int(fy), 0, ph - 1), y1 = std::clamp(int(fy) + 1, 0, ph - 1);
        auto at = [&](int c, int r) { return float(p[std::size_t(r) * std::size_t(stride) + std::size_t(c)]); };
        const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * (x - fx);
        const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * (x - fx);
        return (top + (bottom - top) * (y - fy)) * (1.0f / 255.0f);
    };
    for (const auto& s : sizes) {
        // Chroma sizes round up, so the last odd row or column still has a sample: 23 luma rows
        // need 12 chroma rows.
        const int cw = (s.w + 1) / 2, ch = (s.h + 1) / 2;
        std::vector<std::uint8_t> y(std::size_t(s.stride) * s.h), cb(std::size_t(s.cStride) * ch), cr(cb.size());
        // The noise fills the padding at the row ends too, so a conversion that reads beyond a
        // plane's width gives wrong pixels.
        for (auto* plane : {&y, &cb, &cr})
            for (auto& v : *plane) v = next();
        auto out = QualityPicture::allocate(PictureFormat::bgra, s.w, s.h);
        planarYUVToBGRA({y.data(), s.stride, cb.data(), cr.data(), s.cStride, s.w, s.h, cw, ch}, *out);
        int wrong = 0;
        for (int Y = 0; Y < s.h; ++Y)
            for (int X = 0; X < s.w; ++X) {
                const RGB c = fromYUV({sample(y, s.stride, s.w, s.h, X, Y, s.w, s.h), sample(cb, s.cStride, cw, ch, X, Y, s.w, s.h),
                                       sample(cr, s.cStride, cw, ch, X, Y, s.w, s.h)});
                const std::uint8_t* px = out->planes[0].data + std::size_t(Y) * out->planes[0].stride + std::size_t(X) * 4;
                // Bytes lie in B, G, R, A order and alpha must be opaque. Mismatches are counted
                // so that a broken conversion reports once per size, not for up to 925604 pixels.
                if (px[0] != toUnorm8(c.b) || px[1] != toUnorm8(c.g) || px[2] != toUnorm8(c.r) || px[3] != 255) ++wrong;
            }
        EXPECT_EQ(wrong, 0) << s.w << " x " << s.h;
    }
}

} // namespace
} // namespace ZorvikHEVCQuality
