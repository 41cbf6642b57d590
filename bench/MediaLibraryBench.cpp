// 262144-byte range reads of a 64 MiB file at random offsets through the
// media library host between two in-process peers over loopback, request to
// last reply, with binary and with JSON replies; beside, in the same run, a
// bare pread of the same ranges and the bare transfer of 262144 bytes over
// the "media-library" channel in 32768-byte messages within the same buffer
// limit. Prints p50 and p95 of each and the ratio of the binary read to
// bare pread + bare transfer.
#include "Kaldrevian/Files/MediaLibraryHost.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "testing/TempDir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace {

using namespace Kaldrevian;
using Clock = std::chrono::steady_clock;
using Platform::MainActor::loop;

constexpr std::int64_t kFileSize = 64ll << 20;
constexpr std::int64_t kRange = 262144;

// Takes its own copy to sort, so the caller's samples keep their order. The index is p times the
// count, cut down to a whole number and capped at the last element: 100 samples at 0.5 give index
// 50, the 51st smallest. No samples give 0.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}
double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

void BM_MediaLibraryRangeRead(benchmark::State& state) {
    NativePeer::setLocalAddresses({"127.0.0.1"});
    NativePeer::setPublicSTUNEnabled(false);
    Testing::TempDir dir("zorvik-media-library-bench");
    {
        int fd = ::open((dir.path() / "movie.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        Bytes block(1 << 20, 0x3C);
        for (std::int64_t at = 0; at < kFileSize; at += std::int64_t(block.size()))
            if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) state.SkipWithError("write failed");
        ::close(fd);
    }
    auto store = std::make_shared<MediaFileStore>(dir.path(), false);
    // The file is the folder's single entry, and each range request below carries the revision
    // from this listing.
    const std::string revision = store->list("", 0).entries.at(0).revision;
    SessionPeerConfiguration h, v;
    h.host = true;
    auto hostPeer = NativePeer::create(h);
    auto viewerPeer = NativePeer::create(v);
    pairInProcess(hostPeer, viewerPeer);
    hostPeer->createOffer(false);
    if (!loop().runUntil([&] { return hostPeer->isMediaLibraryChannelOpen() && viewerPeer->isMediaLibraryChannelOpen(); },
                         Platform::seconds(20))) {
        state.SkipWithError("the peers did not connect");
        return;
    }
    auto host = MediaLibraryHost::make(store, mediaPeerLink(hostPeer), [] { return true; });
    // The peer's handler holds the host weakly, so the callback alone does not keep it alive;
    // messages that come once it is gone are dropped.
    std::weak_ptr<MediaLibraryHost> weak = host;
    hostPeer->onMedia = [weak](const Bytes& m) {
        if (auto h = weak.lock()) h->receive(m);
    };
    bool finished = false;
    std::size_t received = 0;
    // One handler serves both measurements: the byte count ends a bare transfer, and a decoded
    // reply marked finished ends a range read. A message that does not decode as a reply is still
    // counted.
    viewerPeer->onMedia = [&](const Bytes& m) {
        received += m.size();
        try {
            if (MediaReplies::decode(m).finished) finished = true;
        } catch (const Wire::DecodingError&) {
        }
    };
    auto rangeRead = [&](std::int64_t offset, bool binary) {
        // The optional 1 asks for binary replies; leaving it out gives the JSON ones.
        MediaRequest r{UUID::random(), "movie.bin", revision, offset, kRange, 0,
                       binary ? std::optional<std::int64_t>(1) : std::nullopt, {}, {}, {}};
        // Must be cleared before sending: the previous read left it true, and the wait below would
        // end at once.
        finished = false;
        auto t0 = Clock::now();
        viewerPeer->sendMediaData(r.encode());
        loop().runUntil([&] { return finished; }, Platform::seconds(20));
        return ms(t0, Clock::now());
    };
    int bare = ::open((dir.path() / "movie.bin").c_str(), O_RDONLY | O_CLOEXEC);
    Bytes buffer(kRange);
    // Reads the whole file once, 256 ranges of 262144 bytes, so that the timed reads find it in
    // the page cache.
    for (std::int64_t at = 0; at < kFileSize; at += kRange) benchmark::DoNotOptimize(::pread(bare, buffer.data(), kRange, at));
    // The same 262144 bytes straight over the channel, as fast as its buffer limit lets them go.
    const Bytes piece(32768, 0x42);
    auto bareTransfer = [&] {
        // Range replies were added to the same counter, so it starts again from zero here.
        received = 0;
        auto t0 = Clock::now();
        int sent = 0;
        // Sending happens inside the condition: when the channel refuses a piece, the loop runs on
        // and the next check tries again from the same count. Eight pieces of 32768 bytes make
        // exactly the 262144 awaited.
        loop().runUntil(
            [&] {
                while (sent < 8 && hostPeer->sendMediaData(piece)) ++sent;
                return received >= std::size_t(kRange);
            },
            Platform::seconds(20));
        return ms(t0, Clock::now());
    };
    std::mt19937_64 random(11);
    // Both bounds are inclusive, so the highest offset, 66846720, gives a range that ends exactly
    // at the end of the file.
    std::uniform_int_distribution<std::int64_t> offsets(0, kFileSize - kRange);
    std::vector<double> binaryMS, jsonMS, preadMS, transferMS;
    for (auto _ : state) {
        const std::int64_t offset = offsets(random);
        binaryMS.push_back(rangeRead(offset, true));
        jsonMS.push_back(rangeRead(offset, false));
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(::pread(bare, buffer.data(), kRange, offset));
        preadMS.push_back(ms(t0, Clock::now()));
        transferMS.push_back(bareTransfer());
    }
    ::close(bare);
    host->stop();
    hostPeer->close();
    viewerPeer->close();
    // The condition is never true, so this simply runs the loop for 100 ms and lets work queued by
    // the closing peers finish while the locals their handlers refer to still exist.
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    state.counters["binary_p50_ms"] = percentile(binaryMS, 0.5);
    state.counters["binary_p95_ms"] = percentile(binaryMS, 0.95);
    state.counters["json_p50_ms"] = percentile(jsonMS, 0.5);
    state.counters["json_p95_ms"] = percentile(jsonMS, 0.95);
    state.counters["bare_pread_p50_ms"] = percentile(preadMS, 0.5);
    state.counters["bare_transfer_p50_ms"] = percentile(transferMS, 0.5);
    state.counters["bare_transfer_p95_ms"] = percentile(transferMS, 0.95);
    // The baseline is the sum of two medians, not the median of summed pairs.
    const double bareP50 = percentile(preadMS, 0.5) + percentile(transferMS, 0.5);
    state.counters["binary_over_bare_p50"] = bareP50 > 0 ? percentile(binaryMS, 0.5) / bareP50 : 0;
}
// The fixed count gives every list 100 samples, enough for a p95 that is not just the maximum.
BENCHMARK(BM_MediaLibraryRangeRead)->Unit(benchmark::kMillisecond)->Iterations(100);

} // namespace

BENCHMARK_MAIN();
