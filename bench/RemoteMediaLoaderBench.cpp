// A 20-second 1080p clip decoded to the end of its stream through the remote
// media loader: the player's source pulls go through the adapter's blocks and
// the loader's reads to a local pread reader. Beside it, in the same run, the
// same playbin fed by GStreamer's own file source (the bare baseline). Prints
// both times, the reads made and the ratio; the target is at most 1.2.
#include "Kaldrevian/Viewer/RemoteMediaPlayback.h"
#include "Platform/Core/RunLoop.h"
#include "testing/MediaClip.h"
#include "testing/TempDir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

using namespace Kaldrevian;
using Clock = std::chrono::steady_clock;
using Platform::MainActor::loop;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Counters shared by the read calls of all plays, the warm-up included. They are plain integers
// without a lock, so the reads must all run on one thread.
struct Reads {
    int fd = -1;
    std::size_t count = 0;
    int running = 0, most = 0;
};

// The shared pointer is taken by value, so the coroutine's frame keeps the counters alive however
// long the task lasts. There is no suspension between raising and lowering the running count.
Platform::Task<Bytes> preadAt(std::shared_ptr<Reads> reads, std::int64_t offset, std::int64_t count) {
    ++reads->count;
    reads->most = std::max(reads->most, ++reads->running);
    Bytes bytes(static_cast<std::size_t>(count));
    const ssize_t n = ::pread(reads->fd, bytes.data(), bytes.size(), off_t(offset));
    // A short read shrinks the result to what was read; the end of the file and a failed read both
    // give an empty one.
    bytes.resize(n > 0 ? std::size_t(n) : 0);
    --reads->running;
    co_return bytes;
}

void BM_RemoteMediaPlaybackBesideFileSource(benchmark::State& state) {
    Testing::TempDir dir("zorvik-remote-media-bench");
    const auto clip = dir.path() / "clip.mp4";
    std::string why;
    // 600 frames at 30 per second make the 20 seconds. The frame count and picture size are
    // repeated as fixed text in the report below, so change them together.
    if (!Testing::writeTestClip(clip, 600, 1920, 1080, &why, 30)) {
        state.SkipWithError(("no clip: " + why).c_str());
        return;
    }
    MediaEntry entry;
    entry.path = "movies/clip.mp4";
    entry.name = "clip.mp4";
    // Taken from the written file, so the entry states the exact length that the reads can
    // deliver.
    entry.size = std::int64_t(std::filesystem::file_size(clip));
    entry.revision = "r";
    auto reads = std::make_shared<Reads>();
    reads->fd = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
    if (reads->fd < 0) {
        state.SkipWithError("the clip cannot be opened");
        return;
    }
    // Once each before measuring: the page cache and the plugin registry are warm for both.
    std::uint64_t bareFrames = 0;
    if (!Testing::decodeClipFromFile(clip, &bareFrames, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    // Plays the clip once with a fresh playback, running the main loop until it is done. A refused
    // start, 300 seconds without an end, or a failure reported by the playback gives false and a
    // message; the frame count is written on success alone.
    auto playRemote = [&](std::uint64_t* frames, std::string* failure) {
        auto playback = RemoteMediaPlayback::make(
            entry, [reads](std::int64_t o, std::int64_t n) { return preadAt(reads, o, n); }, true);
        if (!playback->start() || !loop().runUntil([&] { return playback->done(); }, Platform::seconds(300)) ||
            playback->failure()) {
            *failure = playback->failure().value_or("the play did not end in 300 s");
            return false;
        }
        *frames = playback->frames();
        playback->stop();
        return true;
    };
    std::uint64_t remoteFrames = 0;
    std::string failure;
    if (!playRemote(&remoteFrames, &failure)) {
        state.SkipWithError(failure.c_str());
        return;
    }
    std::vector<double> remote, bare;
    std::size_t readsPerPlay = 0;
    for (auto _ : state) {
        // The count keeps growing across plays, so the reads of this play are the difference: if
        // it stood at 40 and ends at 80, this play made 40.
        const std::size_t before = reads->count;
        auto t0 = Clock::now();
        if (!playRemote(&remoteFrames, &failure)) {
            state.SkipWithError(failure.c_str());
            break;
        }
        // Covers the whole life of one play, from making the playback to stopping it, not just the
        // decoding.
        remote.push_back(seconds(t0, Clock::now()));
        readsPerPlay = reads->count - before;
        // The baseline runs right after the remote play in the same iteration, so a slow spell of
        // the machine tends to touch both.
        t0 = Clock::now();
        if (!Testing::decodeClipFromFile(clip, &bareFrames, &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        bare.push_back(seconds(t0, Clock::now()));
    }
    ::close(reads->fd);
    loop().drain();
    // Nothing was measured if the first iteration failed, and the medians below would index an
    // empty list. After a failure in a later iteration, the times gathered so far are still
    // reported.
    if (remote.empty() || bare.empty()) return;
    std::sort(remote.begin(), remote.end());
    std::sort(bare.begin(), bare.end());
    const double remoteMedian = remote[remote.size() / 2], bareMedian = bare[bare.size() / 2];
    const double ratio = remoteMedian / bareMedian;
    state.counters["remote_s"] = remoteMedian;
    state.counters["filesrc_s"] = bareMedian;
    state.counters["reads"] = double(readsPerPlay);
    state.counters["ratio"] = ratio;
    std::printf("clip %lld bytes, 600 frames at 1920x1080\n", static_cast<long long>(entry.size));
    std::printf("through the loader (pread reader): %.3f s, %llu frames, %zu reads of at most %lld bytes, at most %d at once\n",
                remoteMedian, static_cast<unsigned long long>(remoteFrames), readsPerPlay,
                static_cast<long long>(RemoteMediaLoader::readLimit), reads->most);
    std::printf("bare filesrc into the same playbin:  %.3f s, %llu frames\n", bareMedian,
                static_cast<unsigned long long>(bareFrames));
    std::printf("ratio %.3f (target at most 1.2): %s\n", ratio, ratio <= 1.2 ? "met" : "NOT met");
}
// Three iterations put the median at index 1. The time the framework prints spans both plays of an
// iteration, so the counters are what compares them. Wall time is used because CPU time of the
// calling thread would miss work done on other threads.
BENCHMARK(BM_RemoteMediaPlaybackBesideFileSource)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
