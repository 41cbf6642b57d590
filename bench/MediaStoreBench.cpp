// A media range read of 262144 bytes at random offsets of a 256 MiB file in
// whole-disk mode (path resolution, component-wise opens, three status
// reads), beside a bare pread of the same ranges on one open descriptor, in
// the same run; warm cache. Prints mean and p95 of both and their ratios.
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
    for (auto _ : state) {
        const std::int64_t offset = offsets(random);
        auto t0 = std::chrono::steady_clock::now();
        auto data = store.read(path, revision, offset, kRange);
        benchmark::DoNotOptimize(data.data());
        auto t1 = std::chrono::steady_clock::now();
        Bytes plain(kRange);
        benchmark::DoNotOptimize(::pread(bare, plain.data(), kRange, offset));
        benchmark::DoNotOptimize(plain.data());
        auto t2 = std::chrono::steady_clock::now();
        ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        base.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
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
