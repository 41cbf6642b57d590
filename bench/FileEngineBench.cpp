// Two temporary (windowed) transfer engines joined in process, no channel
// and no pacing, moving a 64 MiB file, beside the bare work of the same
// bytes: SHA-256 of the source, pread of 8192-byte blocks, Base64 encode and
// decode of each, pwrite, and SHA-256 of the copy. Target: the engines at
// least 0.5 of the bare figure.
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Sha256.h"
#include "testing/TempDir.h"

#include "bench/PatternFile.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace Kaldrevian;
// 64u << 20 is 67,108,864 bytes, exactly 8192 blocks of 8192 bytes, so the bare copy meets no
// partial block before the end of the file.
constexpr size_t fileSize = 64u << 20;

bool makeFile(const std::filesystem::path& file) { return makePatternFile(file, fileSize); }

// Reads the file to its end in 256 KiB steps, 256 full reads for 64 MiB, so memory use stays at
// one block whatever the size of the file.
void hashFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> block(262144);
    Platform::Crypto::Sha256 h;
    ssize_t n;
    while ((n = ::read(fd, block.data(), block.size())) > 0) h.update(ByteView(block.data(), size_t(n)));
    // Nothing else uses the digest, so this keeps the optimiser from dropping the hashing that is
    // being timed.
    benchmark::DoNotOptimize(h.finish());
    ::close(fd);
}

// Does the same work in one thread with plain system calls: hash the source, carry each block
// through Base64 and back, write it at its own offset, then hash the copy.
void bareCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    hashFile(from);
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::uint8_t> block(8192);
    // The offset moves by the full block size, not by n. That holds because reads of this file
    // come back full until the one at 67,108,864, which returns 0 and ends the loop.
    for (off_t at = 0;; at += off_t(block.size())) {
        const ssize_t n = ::pread(in, block.data(), block.size(), at);
        if (n <= 0) break;
        const auto text = Platform::base64Encode(ByteView(block.data(), size_t(n)));
        const auto back = Platform::base64Decode(text);
        if (::pwrite(out, back->data(), back->size(), at) != ssize_t(back->size())) break;
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
    // Hashed after the descriptors are closed, by reading the finished copy again through its
    // path.
    hashFile(to);
}

void BM_TwoEnginesMove64MiB(benchmark::State& state) {
    ::Testing::TempDir dir{"file-engine-bench"};
    std::filesystem::create_directory(dir / "from");
    std::filesystem::create_directory(dir / "to");
    // Written once, before the timed loop, so making the pattern is in neither figure.
    if (!makeFile(dir / "from" / "big.bin")) {
        state.SkipWithError("could not write the file");
        return;
    }
    // Each engine has a store over its own folder. The second argument, true, makes both of them
    // the temporary, windowed kind.
    auto sender = std::make_shared<FileTransferEngine>(SafeFileStore::init(dir / "from"), true);
    auto receiver = std::make_shared<FileTransferEngine>(SafeFileStore::init(dir / "to"), true);
    const std::string senderID(64, 'a'), receiverID(64, 'b');
    sender->setPermissions(true, true);
    receiver->setPermissions(true, true);
    // Each engine is attached under the other's ID, and its output goes straight into the other's
    // receive together with its own ID. The two IDs must stay crossed in this way for a message to
    // arrive as coming from the attached peer.
    sender->attach(receiverID, [receiver, senderID](ByteView b) { receiver->receive(b, senderID); });
    receiver->attach(senderID, [sender, receiverID](ByteView b) { sender->receive(b, receiverID); });
    int sent = 0, failures = 0;
    sender->onSent = [&](const std::string&) { ++sent; };
    sender->onFailure = receiver->onFailure = [&](const std::string&, bool) { ++failures; };
    double ours = 0, bare = 0;
    for (auto _ : state) {
        // Removes the copy left by the iteration before, so that each transfer starts with no
        // big.bin at the receiver.
        std::filesystem::remove(dir / "to" / "big.bin");
        // The count of finished sends runs on over the iterations: the second starts at 1 and
        // waits for 2.
        const int before = sent;
        const auto t0 = std::chrono::steady_clock::now();
        sender->sendFile("big.bin");
        // Runs the main loop on this thread until the send ends, a failure is counted or 300
        // seconds pass. The check below tells these apart, after t1 and t2 are taken.
        Platform::MainActor::loop().runUntil([&] { return sent > before || failures > 0; }, Platform::seconds(300));
        const auto t1 = std::chrono::steady_clock::now();
        bareCopy(dir / "from" / "big.bin", dir / "to" / "bare.bin");
        const auto t2 = std::chrono::steady_clock::now();
        if (failures > 0 || sent == before) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
        ours += std::chrono::duration<double>(t1 - t0).count();
        bare += std::chrono::duration<double>(t2 - t1).count();
    }
    // Decimal megabytes over all iterations: two runs of 67,108,864 bytes are about 134.2 MB.
    const double mb = double(fileSize) * double(state.iterations()) / 1e6;
    state.counters["engines_MBps"] = ours > 0 ? mb / ours : 0;
    state.counters["bare_MBps"] = bare > 0 ? mb / bare : 0;
    // Both sides move the same bytes, so the ratio of speeds is the inverse ratio of times: 2 s
    // for the engines beside 1 s bare gives 0.5.
    state.counters["engines_over_bare"] = ours > 0 ? bare / ours : 0; // target >= 0.5
}
BENCHMARK(BM_TwoEnginesMove64MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
