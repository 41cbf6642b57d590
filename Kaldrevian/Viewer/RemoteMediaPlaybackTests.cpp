// The player, the adapter and the loader for real: a clip made by the test
// played through GStreamer with a reader that preads the clip locally and
// counts its reads.
#include "Kaldrevian/Viewer/RemoteMediaPlayback.h"
#include "testing/MediaClip.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

struct PlaybackTest : ::testing::Test {
    ::Testing::TempDir dir{"media-playback"};
    std::filesystem::path clip = dir / "clip.mp4";
    int fd = -1;
    int running = 0, mostAtOnce = 0, reads = 0;
    std::vector<std::int64_t> offsets;
    std::optional<std::int64_t> failAt; // a read at or after this offset fails
    MediaEntry entry;

    void SetUp() override {
        std::string why;
        if (!::Testing::writeTestClip(clip, 60, 320, 240, &why)) ZORVIK_SERVER_UNAVAILABLE("no test clip: " << why);
        fd = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        entry.path = "movies/clip.mp4";
        entry.name = "clip.mp4";
        entry.size = std::int64_t(std::filesystem::file_size(clip));
        entry.revision = "r";
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
        loop().drain();
    }
    static Platform::Task<Bytes> readAt(PlaybackTest* t, std::int64_t offset, std::int64_t count) {
        ++t->reads;
        t->offsets.push_back(offset);
        t->mostAtOnce = std::max(t->mostAtOnce, ++t->running);
        // Each read takes a turn of the loop, as a remote one would.
        co_await Platform::sleep(milliseconds(1));
        --t->running;
        if (t->failAt && offset >= *t->failAt) throw Platform::Error("the host's disk failed");
        Bytes bytes(static_cast<std::size_t>(count));
        const ssize_t n = ::pread(t->fd, bytes.data(), bytes.size(), off_t(offset));
        bytes.resize(n > 0 ? std::size_t(n) : 0);
        co_return bytes;
    }
    std::shared_ptr<RemoteMediaPlayback> play() {
        return RemoteMediaPlayback::make(entry, [this](std::int64_t o, std::int64_t c) { return readAt(this, o, c); }, true);
    }
};

TEST_F(PlaybackTest, TheClipPlaysToItsEndThroughTheLoader) {
    auto playback = play();
    ASSERT_TRUE(playback->start());
    ASSERT_TRUE(loop().runUntil([&] { return playback->done(); }, seconds(60)));
    EXPECT_FALSE(playback->failure()) << *playback->failure();
    EXPECT_EQ(playback->frames(), 60u);
    EXPECT_GE(reads, 1);
    EXPECT_LE(mostAtOnce, 3);
    for (auto o : offsets) EXPECT_EQ(o % RemoteMediaPlayback::blockSize, 0) << o;
}

TEST_F(PlaybackTest, AFailingReaderEndsPlaybackWithItsText) {
    failAt = 0;
    auto playback = play();
    ASSERT_TRUE(playback->start());
    ASSERT_TRUE(loop().runUntil([&] { return playback->done(); }, seconds(60)));
    ASSERT_TRUE(playback->failure());
    EXPECT_EQ(*playback->failure(), "the host's disk failed");
}

} // namespace
} // namespace Kaldrevian
