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
    std::function<bool(std::int64_t offset)> hold; // a read of this offset waits while this holds
    int holding = 0;                                // reads waiting so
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
        if (t->hold && t->hold(offset)) {
            ++t->holding;
            for (int i = 0; i < 12000 && t->hold(offset); ++i) co_await Platform::sleep(milliseconds(5));
            --t->holding;
        }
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

// A 10-second clip with a key frame every second, held mid-play (the reads of its
// second quarter on wait) and sought to its middle: the blocks no longer wanted
// are given up, the reads go on from the middle of the file, and the player shows
// the second half, not the frames it skipped.
TEST_F(PlaybackTest, ASeekToTheMiddlePlaysOnFromThere) {
    std::string why;
    const auto longClip = dir / "long.mp4";
    ASSERT_TRUE(::Testing::writeTestClip(longClip, 300, 320, 240, &why, 30)) << why;
    ::close(fd);
    fd = ::open(longClip.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    entry.path = "movies/long.mp4";
    entry.name = "long.mp4";
    entry.size = std::int64_t(std::filesystem::file_size(longClip));
    // Blocks past the middle that the held player never read.
    ASSERT_GT(entry.size, 6 * RemoteMediaPlayback::blockSize);
    auto playback = play();
    bool sought = false, released = false;
    std::size_t readsBefore = 0;
    // The player's start reads the last block (the muxer's index) and the middle one (type finding):
    // neither is held. The held reads go on once the adapter has taken in the seek, which it has
    // when it reads anew.
    const std::int64_t middleBlock = entry.size / 2 / RemoteMediaPlayback::blockSize;
    hold = [&](std::int64_t offset) {
        released = released || (sought && offsets.size() > readsBefore);
        return !released && offset >= entry.size / 4 && offset + RemoteMediaPlayback::blockSize <= entry.size &&
               offset / RemoteMediaPlayback::blockSize != middleBlock;
    };
    ASSERT_TRUE(playback->start());
    // Held: frames were shown, and a block before the middle is asked for (its read waits).
    const std::int64_t heldBlock = (entry.size / 4 + RemoteMediaPlayback::blockSize - 1) / RemoteMediaPlayback::blockSize;
    ASSERT_LT(heldBlock, middleBlock);
    ASSERT_TRUE(loop().runUntil(
        [&] { return playback->done() || (playback->frames() > 0 && holding > 0 && playback->awaits(heldBlock)); }, seconds(60)));
    ASSERT_FALSE(playback->done()) << (playback->failure() ? *playback->failure() : "played to its end before the seek");
    readsBefore = offsets.size();
    const std::size_t cancelledBefore = playback->cancelledBlocks();
    ASSERT_TRUE(playback->player()->seekTo(5.0));
    sought = true;
    ASSERT_TRUE(loop().runUntil([&] { return playback->done(); }, seconds(60)));
    EXPECT_FALSE(playback->failure()) << *playback->failure();
    // Frames 150 to 299 after the seek; before it only some of the first quarter's.
    const auto after = playback->player()->framesSinceSeek();
    EXPECT_GE(after, 140u);
    EXPECT_LE(after, 160u);
    EXPECT_GT(playback->frames(), after) << "no frame was shown before the seek";
    EXPECT_LT(playback->frames(), 300u) << "the skipped frames were not shown";
    EXPECT_GT(playback->cancelledBlocks(), cancelledBefore) << "the held block before the middle was not given up";
    // The reads after the seek start at the middle of the file (or the blocks after it that the start
    // read beside the middle one), past where the player was held.
    ASSERT_GT(offsets.size(), readsBefore);
    const std::int64_t firstAfter = *std::min_element(offsets.begin() + std::ptrdiff_t(readsBefore), offsets.end());
    EXPECT_GT(firstAfter, heldBlock * RemoteMediaPlayback::blockSize);
    EXPECT_LE(firstAfter, (middleBlock + RemoteMediaPlayback::blocksAhead + 1) * RemoteMediaPlayback::blockSize);
    for (auto o : offsets) EXPECT_EQ(o % RemoteMediaPlayback::blockSize, 0) << o;
}

} // namespace
} // namespace Kaldrevian
