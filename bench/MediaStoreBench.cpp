// A media range read of 262144 bytes at random offsets of a 256 MiB file in
// whole-disk mode (the kept descriptor: the path's status, the read, the
// descriptor's status), beside a bare pread of the same ranges on one open
// descriptor, in the same run, each going first on every other range; warm
// page cache. Prints mean and p95 of both and their ratios.
#include "Kaldrevian/Files/MediaFileStore.h"
#include "testing/TempDir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

namespace {

using namespace Kaldrevian;

constexpr std::int64_t kFileSize = 256ll << 20;
constexpr std::int64_t kRange = 262144;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

void BM_MediaStoreRead(benchmark::State& state) {
    Testing::TempDir dir("zorvik-media-bench");
    const auto file = std::filesystem::canonical(dir.path()) / "movie.bin";
    {
        int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        Bytes block(1 << 20, 0x5A);
        for (std::int64_t at = 0; at < kFileSize; at += std::int64_t(block.size()))
            if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) state.SkipWithError("write failed");
        ::close(fd);
    }
    MediaFileStore store("/", true);
    const std::string path = file.string().substr(1);
    const std::string folder = file.parent_path().string().substr(1);
    const std::string revision = store.list(folder, 0).entries.at(0).revision;
    int bare = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    Bytes buffer(kRange);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> offsets(0, kFileSize - kRange);
    // Warm the page cache.
    for (std::int64_t at = 0; at < kFileSize; at += kRange) benchmark::DoNotOptimize(::pread(bare, buffer.data(), kRange, at));
    std::vector<double> ours, base;
    // The first of the two reads of a range brings its page-cache pages into
    // the processor's caches for the second, so which goes first alternates:
    // each side pays for the cold copy on half of its reads.
    bool storeFirst = true;
    for (auto _ : state) {
        const std::int64_t offset = offsets(random);
        auto storeRead = [&] {
            auto t0 = std::chrono::steady_clock::now();
            auto data = store.read(path, revision, offset, kRange);
            benchmark::DoNotOptimize(data.data());
            ours.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        };
        auto bareRead = [&] {
            auto t0 = std::chrono::steady_clock::now();
            Bytes plain(kRange);
            benchmark::DoNotOptimize(::pread(bare, plain.data(), kRange, offset));
            benchmark::DoNotOptimize(plain.data());
            base.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        };
        if (storeFirst) storeRead(), bareRead();
        else bareRead(), storeRead();
        storeFirst = !storeFirst;
    }
    ::close(bare);
    auto mean = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return v.empty() ? 0 : s / double(v.size());
    };
    state.counters["store_mean_us"] = mean(ours);
    state.counters["store_p95_us"] = percentile(ours, 0.95);
    state.counters["bare_pread_mean_us"] = mean(base);
    state.counters["bare_pread_p95_us"] = percentile(base, 0.95);
    state.counters["mean_ratio"] = mean(base) > 0 ? mean(ours) / mean(base) : 0;
    state.counters["p95_ratio"] = percentile(base, 0.95) > 0 ? percentile(ours, 0.95) / percentile(base, 0.95) : 0;
}
BENCHMARK(BM_MediaStoreRead)->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
