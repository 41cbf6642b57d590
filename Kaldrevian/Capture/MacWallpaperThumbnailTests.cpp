#include "Kaldrevian/Capture/MacWallpaperPublisher.h"
#include "Platform/Image/tests/JPEGTestImages.h"
#include "Platform/Image/tests/PNGTestImages.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kaldrevian;
using namespace Platform::Image::Testing;
using Platform::Bytes;
using Platform::Image::RGBAImage;
using Outcome = MacWallpaperPublisher::StripOutcome;

namespace {

constexpr std::uint32_t red = 0xFF0000, blue = 0x0000FF;

class WallpaperThumbnailTest : public ::testing::Test {
protected:
    Testing::TempDir dir;
    std::string file(const std::string& name, const Bytes& bytes) {
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return url(name);
    }
    std::string url(const std::string& name) { return "file://" + (dir / name).string(); }
    static Bytes jpeg(std::uint32_t w, std::uint32_t h) {
        return *Platform::Image::encodeJPEG(twoHalves(w, h, red, blue), 90);
    }
    static RGBAImage decoded(const Bytes& b) {
        auto d = Platform::Image::decodeJPEG(b);
        EXPECT_TRUE(d);
        return d ? d->image : RGBAImage{};
    }
};

// Every marker before the start of scan, in order.
std::vector<std::uint8_t> markersBeforeScan(const Bytes& b) {
    std::vector<std::uint8_t> out;
    size_t p = 2;
    while (p + 4 <= b.size() && b[p] == 0xFF && b[p + 1] != 0xDA) {
        out.push_back(b[p + 1]);
        p += 2 + (size_t(b[p + 2]) << 8 | b[p + 3]);
    }
    return out;
}

// A stand-in encoder's output: APP0, a table segment, the scan, end of image;
// `size` bytes once the APP0 is stripped.
Bytes encoderOutput(size_t size) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};
    b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00});
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x02});
    const size_t fixed = 2 + 6 + 4 + 2; // start, table, scan header, end
    b.insert(b.end(), size - fixed, 0x55);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

} // namespace

TEST_F(WallpaperThumbnailTest, LongSideAtMost320NeverEnlarged) {
    struct Case {
        std::uint32_t w, h, expectedW, expectedH;
    } cases[] = {{4000, 3000, 320, 240}, {200, 100, 200, 100}, {3000, 4000, 240, 320}};
    for (const auto& c : cases) {
        auto out = MacWallpaperPublisher::thumbnailJPEG(file("p.jpg", jpeg(c.w, c.h)));
        ASSERT_TRUE(out) << c.w;
        auto image = decoded(*out);
        EXPECT_EQ(image.width, c.expectedW);
        EXPECT_EQ(image.height, c.expectedH);
    }
    auto png = MacWallpaperPublisher::thumbnailJPEG(file("p.png", makePNG(640, 480)));
    ASSERT_TRUE(png);
    EXPECT_EQ(decoded(*png).width, 320u);
    EXPECT_EQ(decoded(*png).height, 240u);
}

TEST_F(WallpaperThumbnailTest, OutputIsABareJPEGWithinTheLimit) {
    auto turned = insertedAfterStart(jpeg(800, 400), exifOrientationSegment(6));
    Bytes comment = {0xFF, 0xFE, 0x00, 0x07, 'h', 'e', 'l', 'l', 'o'};
    auto out = MacWallpaperPublisher::thumbnailJPEG(file("turned.jpg", insertedAfterStart(turned, comment)));
    ASSERT_TRUE(out);
    EXPECT_LE(out->size(), 32'768u);
    ASSERT_GE(out->size(), 4u);
    EXPECT_EQ((*out)[0], 0xFF);
    EXPECT_EQ((*out)[1], 0xD8);
    EXPECT_EQ((*out)[out->size() - 2], 0xFF);
    EXPECT_EQ(out->back(), 0xD9);
    for (auto m : markersBeforeScan(*out)) {
        EXPECT_NE(m, 0xFE);
        EXPECT_FALSE(m >= 0xE0 && m <= 0xEF) << int(m);
    }
    // Already turned: the left half on top, and no tag left to turn it again.
    auto d = Platform::Image::decodeJPEG(*out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->orientation, 1);
    EXPECT_EQ(d->image.width, 160u);
    EXPECT_EQ(d->image.height, 320u);
    EXPECT_TRUE(near(colourAt(d->image, 80, 20), red));
    EXPECT_TRUE(near(colourAt(d->image, 80, 300), blue));
}

TEST_F(WallpaperThumbnailTest, OnlyLocalFileURLs) {
    file("a b.jpg", jpeg(64, 64));
    const std::string path = (dir / "a b.jpg").string();
    EXPECT_TRUE(MacWallpaperPublisher::thumbnailJPEG("file://" + std::string(path).replace(path.find(' '), 1, "%20")));
    EXPECT_TRUE(MacWallpaperPublisher::thumbnailJPEG("FILE://localhost" + std::string(path).replace(path.find(' '), 1, "%20")));
    // No network: these are refused before anything is opened.
    for (const std::string& u : {std::string("http://127.0.0.1:9/wallpaper.jpg"), std::string("https://example.invalid/a.jpg"),
                                 "file://otherhost" + path, std::string("file:relative.jpg"), "file://" + path + "%00.jpg",
                                 std::string("/plain/path.jpg"), std::string("")}) {
        EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(u)) << u;
    }
    EXPECT_EQ(MacWallpaperPublisher::filePath("file:///a/b%2Fc"), std::filesystem::path("/a/b/c"));
}

TEST_F(WallpaperThumbnailTest, RefusesWhatIsNotASafeRegularPicture) {
    const auto good = jpeg(64, 64);
    file("good.jpg", good);
    // A link is followed to its target; the target must be a regular file.
    std::filesystem::create_symlink(dir / "good.jpg", dir / "link.jpg");
    EXPECT_TRUE(MacWallpaperPublisher::thumbnailJPEG(url("link.jpg")));
    ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "fifo.jpg", dir / "fifo-link.jpg");
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(url("fifo.jpg"))); // returns at once, no writer needed
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(url("fifo-link.jpg")));
    std::filesystem::create_directory(dir / "folder.jpg");
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(url("folder.jpg")));
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(url("missing.jpg")));
    std::filesystem::create_symlink(dir / "missing.jpg", dir / "dangling.jpg");
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(url("dangling.jpg")));

    // Damaged, over 64 MiB, or over the pixel limits by its header.
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(file("damaged.jpg", Bytes(good.begin(), good.begin() + 30))));
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(file("text.jpg", Platform::toBytes("plain text"))));
    file("huge.jpg", good);
    ASSERT_EQ(::truncate((dir / "huge.jpg").c_str(), (64 << 20) + 1), 0);
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(url("huge.jpg")));
    file("limit.jpg", good);
    ASSERT_EQ(::truncate((dir / "limit.jpg").c_str(), 64 << 20), 0); // trailing zeros after the end of image
    EXPECT_TRUE(MacWallpaperPublisher::thumbnailJPEG(url("limit.jpg")));
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(file("wide.jpg", withFrameSize(good, 16385, 64))));
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(file("many.jpg", withFrameSize(good, 10001, 10000))));
    EXPECT_FALSE(MacWallpaperPublisher::thumbnailJPEG(file("wide.png", makePNG(2, 2, 16385, 2))));
}

TEST_F(WallpaperThumbnailTest, QualitiesAndTheByteLimit) {
    const auto picture = file("p.jpg", jpeg(64, 64));
    struct Case {
        const char* name;
        std::vector<std::optional<Bytes>> outputs; // per call
        std::vector<double> expectedQualities;
        std::optional<size_t> expectedSize;
    } cases[] = {
        {"exactly the limit at 0.65", {encoderOutput(32'768)}, {0.65}, 32'768},
        {"one over at 0.65, fits at 0.4", {encoderOutput(32'769), encoderOutput(20'000)}, {0.65, 0.4}, 20'000},
        {"over at both", {encoderOutput(32'769), encoderOutput(32'769)}, {0.65, 0.4}, std::nullopt},
        {"encoding fails at 0.65", {std::nullopt, encoderOutput(1'000)}, {0.65, 0.4}, 1'000},
        {"malformed length: no retry", {Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x01, 0xFF, 0xDA, 0, 2}}, {0.65}, std::nullopt},
        {"no marker at a segment: next quality", {Bytes{0xFF, 0xD8, 0x00, 0xDB, 0x00, 0x04, 0, 0}, encoderOutput(500)},
         {0.65, 0.4}, 500},
    };
    for (const auto& c : cases) {
        std::vector<double> qualities;
        auto out = MacWallpaperPublisher::thumbnailJPEG(picture, [&](const RGBAImage& image, double q) {
            EXPECT_EQ(image.width, 64u);
            qualities.push_back(q);
            return c.outputs.at(qualities.size() - 1);
        });
        EXPECT_EQ(qualities, c.expectedQualities) << c.name;
        EXPECT_EQ(out ? std::optional<size_t>(out->size()) : std::nullopt, c.expectedSize) << c.name;
    }
}

TEST(WallpaperStrip, WalksTheSegments) {
    struct Case {
        const char* name;
        Bytes in;
        Outcome outcome;
        Bytes out;
    } cases[] = {
        {"metadata left out, tables kept, scan copied",
         {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 1, 2, 0xFF, 0xE1, 0, 2, 0xFF, 0xEF, 0, 3, 9, 0xFF, 0xFE, 0, 3, 7, 0xFF, 0xDB, 0,
          3, 5, 0xFF, 0xC0, 0, 2, 0xFF, 0xDD, 0, 2, 0xFF, 0xDA, 0xE0, 0xFE, 0xFF, 0xD9},
         Outcome::stripped,
         {0xFF, 0xD8, 0xFF, 0xDB, 0, 3, 5, 0xFF, 0xC0, 0, 2, 0xFF, 0xDD, 0, 2, 0xFF, 0xDA, 0xE0, 0xFE, 0xFF, 0xD9}},
        {"the start of image is not read", {0x00, 0x00, 0xFF, 0xDA, 1, 2}, Outcome::stripped, {0xFF, 0xD8, 0xFF, 0xDA, 1, 2}},
        {"fewer than four bytes left", {0xFF, 0xD8, 0xFF, 0xDA, 1}, Outcome::qualityFailed, {}},
        {"no FF where a segment starts", {0xFF, 0xD8, 0xFF, 0xDB, 0, 2, 0x00, 0xDA, 0, 0}, Outcome::qualityFailed, {}},
        {"fill bytes are not skipped", {0xFF, 0xD8, 0xFF, 0xFF, 0xDA, 0, 0, 0}, Outcome::malformed, {}},
        {"length below 2", {0xFF, 0xD8, 0xFF, 0xDB, 0, 1, 0, 0}, Outcome::malformed, {}},
        {"segment past the end", {0xFF, 0xD8, 0xFF, 0xDB, 0, 9, 0, 0}, Outcome::malformed, {}},
        {"no start of scan", {0xFF, 0xD8, 0xFF, 0xDB, 0, 2}, Outcome::qualityFailed, {}},
    };
    for (const auto& c : cases) {
        auto r = MacWallpaperPublisher::stripMetadata(c.in);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        if (c.outcome == Outcome::stripped) {
            EXPECT_EQ(r.bytes, c.out) << c.name;
        }
    }
}
