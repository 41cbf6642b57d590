// The safe file store's digest of a 256 MiB file beside the bare loop (read
// of 262144-byte blocks into OpenSSL's SHA-256) on the same file in the same
// run. Target: the store at least 0.95 of the bare figure.
#include "Kaldrevian/Files/SafeFileStore.h"
#include "testing/TempDir.h"

#include "bench/PatternFile.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Kaldrevian;
// 256u << 20 is 268,435,456 bytes, which the bare loop takes in 1024 full reads.
constexpr size_t fileSize = 256u << 20;

bool makeFile(const std::filesystem::path& file) { return makePatternFile(file, fileSize); }

// Writes 32 bytes to out, which the caller must provide. Returns false if the file can't be opened
// or a read fails partway.
bool bareDigest(const std::filesystem::path& file, unsigned char* out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<std::uint8_t> block(262144);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    ssize_t n;
    while ((n = ::read(fd, block.data(), block.size())) > 0) EVP_DigestUpdate(ctx, block.data(), size_t(n));
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    // read gives 0 at the end of the file and -1 on an error, so the last n tells a full digest
    // from one cut short.
    return n == 0;
}

void BM_DigestOf256MiB(benchmark::State& state) {
    ::Testing::TempDir dir{"file-store-bench"};
    // The file is written once and then read by both sides in every iteration, outside the timed
    // spans.
    if (!makeFile(dir / "big.bin")) {
        state.SkipWithError("could not write the 256 MiB file");
        return;
    }
    // The store is rooted at the temporary folder, so it takes the bare name "big.bin" where
    // bareDigest needs the full path.
    auto store = SafeFileStore::init(dir.path());
    double ours = 0, bare = 0;
    unsigned char digest[32];
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto d = store->digest("big.bin");
        benchmark::DoNotOptimize(d);
        // One time point both ends the store's span and starts the bare one, so nothing between
        // them goes uncounted.
        const auto t1 = std::chrono::steady_clock::now();
        bool ok = bareDigest(dir / "big.bin", digest);
        benchmark::DoNotOptimize(ok);
        const auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        bare += std::chrono::duration<double>(t2 - t1).count();
    }
    // Decimal megabytes over all iterations: four passes make about 1073.7 MB.
    const double mb = double(fileSize) * double(state.iterations()) / 1e6;
    state.counters["store_MBps"] = ours > 0 ? mb / ours : 0;
    state.counters["bare_read_sha256_MBps"] = bare > 0 ? mb / bare : 0;
    // Times are divided the other way round because the bytes are equal: 1.00 s bare against 1.05
    // s for the store gives about 0.95.
    state.counters["store_over_bare"] = ours > 0 ? bare / ours : 0; // target >= 0.95
}
BENCHMARK(BM_DigestOf256MiB)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

BENCHMARK_MAIN();
