#include "Kaldrevian/Viewer/ScreenThumbnails.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/SecureFile.h"
#include "testing/TempDir.h"
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kaldrevian;
namespace fs = std::filesystem;
using Platform::Image::RGBAImage;

namespace {

RGBAImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    RGBAImage img;
    img.width = w;
    img.height = h;
    img.rgba.assign(std::size_t(w) * h * 4, value);
    for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
    return img;
}

// The cache folder pointed at a scratch folder for the test's length.
struct ScratchCache {
    Testing::TempDir dir{"zorvik-thumbs"};
    std::optional<std::string> old;
    ScratchCache() {
        if (const char* v = std::getenv("XDG_CACHE_HOME")) old = v;
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        fs::create_directories(dir / "cache");
    }
    ~ScratchCache() {
        if (old) ::setenv("XDG_CACHE_HOME", old->c_str(), 1);
        else ::unsetenv("XDG_CACHE_HOME");
    }
    fs::path root() const { return dir / "cache/zorvik/MacScreenPreviews"; }
};

} // namespace

TEST(ScreenThumbnails, TheBT601FormulaExactly) {
    struct Case { int y, u, v; std::array<std::uint8_t, 3> rgb; };
    const Case cases[] = {
        {0, 128, 128, {0, 0, 0}},       {15, 128, 128, {0, 0, 0}},   {16, 128, 128, {0, 0, 0}},
        {235, 128, 128, {255, 255, 255}}, {128, 128, 128, {130, 130, 130}}, {81, 90, 240, {255, 0, 0}},
        {128, 0, 0, {0, 255, 0}},       {128, 255, 255, {255, 0, 255}}, {128, 0, 255, {255, 77, 0}},
        {128, 255, 0, {0, 185, 255}},   {0, 0, 0, {0, 154, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(ScreenThumbnails::bt601(c.y, c.u, c.v), c.rgb) << c.y << "," << c.u << "," << c.v;
}

TEST(ScreenThumbnails, FramesAreConvertedAndScaled) {
    struct Case { int w, h; std::uint32_t outW, outH; };
    for (auto c : {Case{3840, 2160, 1024, 576}, Case{640, 480, 640, 480}, Case{1, 1, 1, 1}}) {
        std::vector<std::uint8_t> y(std::size_t(c.w) * c.h, 200), u(std::size_t((c.w + 1) / 2) * ((c.h + 1) / 2), 128), v = u;
        ScreenThumbnails::I420View f{c.w, c.h, y.data(), u.data(), v.data(), c.w, (c.w + 1) / 2, (c.w + 1) / 2};
        auto img = ScreenThumbnails::fromI420(f);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, c.outW);
        EXPECT_EQ(img->height, c.outH);
        const auto grey = ScreenThumbnails::bt601(200, 128, 128);
        EXPECT_EQ(img->rgba[0], grey[0]);
    }
    ScreenThumbnails::I420View empty;
    EXPECT_FALSE(ScreenThumbnails::fromI420(empty));
    // Nearest samples: the left half red, the right half blue, at 4096 wide.
    const int w = 4096, h = 16;
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2)), v(u.size());
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) y[std::size_t(r) * w + x] = x < w / 2 ? 81 : 41;
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w / 2; ++x) {
            u[std::size_t(r) * (w / 2) + x] = x < w / 4 ? 90 : 240;
            v[std::size_t(r) * (w / 2) + x] = x < w / 4 ? 240 : 110;
        }
    auto img = ScreenThumbnails::fromI420({w, h, y.data(), u.data(), v.data(), w, w / 2, w / 2});
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 1024u);
    EXPECT_EQ(img->rgba[0], 255); // red at the left edge
    EXPECT_EQ(img->rgba[(1023) * 4 + 2], ScreenThumbnails::bt601(41, 240, 110)[2]);
    // BGRA frames keep their colours.
    std::vector<std::uint8_t> bgra = {10, 20, 30, 0};
    auto one = ScreenThumbnails::fromBGRA(1, 1, bgra.data(), 4);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->rgba, (Platform::Bytes{30, 20, 10, 255}));
}

TEST(ScreenThumbnails, ContentMeansAComponentAboveEight) {
    EXPECT_FALSE(ScreenThumbnails::hasContent(filled(640, 400, 8)));
    EXPECT_TRUE(ScreenThumbnails::hasContent(filled(640, 400, 9)));
    auto dark = filled(64, 40, 0);
    dark.rgba[(10 * 64 + 10) * 4 + 1] = 9; // one pixel's green
    EXPECT_TRUE(ScreenThumbnails::hasContent(dark));
    EXPECT_FALSE(ScreenThumbnails::hasContent(RGBAImage{}));
}

TEST(ScreenThumbnails, PicturesAreStoredPrivatelyPerOwnerAndMac) {
    ScratchCache cache;
    ScreenThumbnailStore store(cache.root());
    const auto file = store.fileURL("u1", "d1");
    EXPECT_EQ(file, cache.root() / (Platform::hexString(Platform::Crypto::sha256Bytes(Platform::view(std::string("u1:d1")))) + ".jpg"));
    EXPECT_NE(store.fileURL("u2", "d1"), file);
    EXPECT_FALSE(store.save(filled(320, 200, 8), "u1", "d1")); // nothing to see
    EXPECT_FALSE(fs::exists(file));
    auto saved = store.save(filled(320, 200, 120), "u1", "d1");
    ASSERT_TRUE(saved);
    struct stat st{};
    // Every folder the store made, its own and the ones above it, is private.
    for (const auto& folder : {cache.root(), cache.root().parent_path()}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = store.load("u1", "d1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->image.width, 320u);
    EXPECT_NEAR(loaded->savedAt, double(st.st_mtim.tv_sec), 1.0);
    EXPECT_FALSE(store.load("u2", "d1"));
    store.remove("u1", "d1");
    EXPECT_FALSE(fs::exists(file));
}

TEST(ScreenThumbnails, RemoveAllDeletesOnlyOurPicturesInOurCache) {
    ScratchCache cache;
    ScreenThumbnailStore store(cache.root());
    ASSERT_TRUE(store.save(filled(32, 20, 99), "u1", "d1"));
    ASSERT_TRUE(store.save(filled(32, 20, 99), "u1", "d2"));
    store.removeAll();
    EXPECT_FALSE(fs::exists(cache.root()));

    // A foreign file stays, and so does the folder that holds it.
    ASSERT_TRUE(store.save(filled(32, 20, 99), "u1", "d1"));
    std::ofstream(cache.root() / "notes.txt") << "mine";
    store.removeAll();
    EXPECT_TRUE(fs::exists(cache.root() / "notes.txt"));
    EXPECT_FALSE(fs::exists(store.fileURL("u1", "d1")));

    struct Case { const char* name; fs::path root; };
    const fs::path cacheHome = cache.dir / "cache";
    fs::create_directories(cache.dir / "elsewhere");
    fs::create_directory_symlink(cache.dir / "elsewhere", cacheHome / "linked");
    fs::create_directories(cacheHome / "theirs");
    const bool root = ::geteuid() == 0;
    if (root) ::chown((cacheHome / "theirs").c_str(), 4242, 4242);
    std::vector<Case> cases = {{"relative", "cache/zorvik"}, {"the file system root", "/"}, {"the cache folder", cacheHome},
                               {"outside the cache", cache.dir / "elsewhere"}, {"a linked root", cacheHome / "linked"},
                               {"dot dot", cacheHome / ".." / "elsewhere"}};
    if (root) cases.push_back({"another user's folder", cacheHome / "theirs"});
    for (const auto& c : cases) {
        const fs::path victim = (c.root.is_absolute() ? c.root : cache.dir / c.root);
        fs::path target = c.root == "/" ? cache.dir / "elsewhere" : victim;
        const fs::path picture = target / store.fileURL("u1", "x").filename();
        std::error_code ec;
        fs::create_directories(target, ec);
        std::ofstream(picture) << "p";
        if (c.root == cacheHome / "theirs" && root) ::chown(picture.c_str(), 4242, 4242);
        ScreenThumbnailStore(c.root).removeAll();
        EXPECT_TRUE(fs::exists(picture)) << c.name;
    }
}
