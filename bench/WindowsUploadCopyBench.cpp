// The staging copy of an upload (WindowsFileTransfer::copyForUpload: the
// source opened without following a link, fstat, a new 0600 file made
// relative to the files folder's descriptor, copied fd to fd) of a 1 GiB file
// beside a bare copy_file_range loop between the same folders, in the same
// run. Target: the staging copy at least 0.9 of the bare figure.
#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"
#include "testing/TempDir.h"

#include "bench/PatternFile.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t fileSize = std::size_t(1) << 30;

bool bareCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    for (std::size_t left = fileSize; ok && left > 0;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, left, 0);
        if (n <= 0) ok = false;
        else left -= std::size_t(n);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

void BM_StageA1GiBUpload(benchmark::State& state) {
    ::Testing::TempDir dir{"windows-upload-copy-bench"};
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_directory(dir / "files");
    if (!makePatternFile(dir / "out" / "big.bin", fileSize)) {
        state.SkipWithError("could not write the 1 GiB file");
        return;
    }
    const int folder = ::open((dir / "files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    double ours = 0, bare = 0;
    bool stagingFirst = true;
    for (auto _ : state) {
        // The two take turns going first: the later copy of a pair meets a
        // different page cache and disk queue.
        const auto staging = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            auto inode = WindowsRemoteClient::WindowsFileTransfer::copyForUpload(dir / "out" / "big.bin", folder, "big.bin");
            benchmark::DoNotOptimize(inode);
            ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        };
        const auto plain = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = bareCopy(dir / "out" / "big.bin", dir / "files" / "bare.bin");
            bare += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            return ok;
        };
        bool ok = true;
        if (stagingFirst) {
            staging();
            ok = plain();
        } else {
            ok = plain();
            staging();
        }
        stagingFirst = !stagingFirst;
        if (!ok) {
            state.SkipWithError("the bare copy failed");
            break;
        }
        ::unlinkat(folder, "big.bin", 0);
        ::unlinkat(folder, "bare.bin", 0);
    }
    ::close(folder);
    const double mb = double(fileSize) * double(state.iterations()) / 1e6;
    state.counters["staging_MBps"] = ours > 0 ? mb / ours : 0;
    state.counters["bare_copy_file_range_MBps"] = bare > 0 ? mb / bare : 0;
    state.counters["staging_over_bare"] = ours > 0 ? bare / ours : 0; // target >= 0.9
}
BENCHMARK(BM_StageA1GiBUpload)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

BENCHMARK_MAIN();
