// Framing and cutting throughput of the stream's byte format against a plain
// memcpy of the same buffers; the ratio is printed as a counter.
#include "Kaldrevian/Transport/ZorvikStreamReceiver.h"
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>

using namespace Kaldrevian;

namespace {

// A realistic mix: one large video message per 30 small control-sized ones.
std::vector<Bytes> payloads() {
    std::vector<Bytes> out;
    // The set holds 31 payloads: 30 x 200 = 6000 bytes of small ones plus one of 250000, so 256000
    // bytes before headers. The large one therefore dominates byte rates, while the small ones
    // bring most of the per-message cost.
    for (int i = 0; i < 30; ++i) out.push_back(Bytes(200, std::uint8_t(i)));
    out.push_back(Bytes(250000, 0x26));
    return out;
}

size_t totalBytes(const std::vector<Bytes>& ps) {
    size_t n = 0;
    // Counts the header of each message as well, so the result is the framed size: 256000 + 31 x
    // headerSize for the set above.
    for (const auto& p : ps) n += p.size() + ZorvikStreamMessage::headerSize;
    return n;
}

void BM_MemcpyBaseline(benchmark::State& state) {
    auto ps = payloads();
    // Allocated once before the loop, so the baseline times copying without allocation.
    Bytes out(totalBytes(ps));
    for (auto _ : state) {
        size_t at = 0;
        for (const auto& p : ps) {
            // Each payload lands where it would sit in a framed stream, after a gap of headerSize
            // bytes that is left unwritten. The offset must advance by payload plus header, or the
            // last copy would no longer match the size from totalBytes.
            std::memcpy(out.data() + at + ZorvikStreamMessage::headerSize, p.data(), p.size());
            at += p.size() + ZorvikStreamMessage::headerSize;
        }
        benchmark::DoNotOptimize(out.data());
        // Nothing reads the buffer afterwards; this pair makes the compiler treat the writes as
        // observed, so the copies cannot be removed.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * totalBytes(ps)));
}
BENCHMARK(BM_MemcpyBaseline);

void BM_FrameMessages(benchmark::State& state) {
    auto ps = payloads();
    for (auto _ : state) {
        for (const auto& p : ps) {
            // Every message is encoded by itself and dropped at the end of the pass, so the figure
            // covers framing without joining the results into one stream.
            auto m = ZorvikStreamMessage::encode(ZorvikStreamKind::video, 1.0, false, p);
            benchmark::DoNotOptimize(m.data());
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * totalBytes(ps)));
}
BENCHMARK(BM_FrameMessages);

void BM_CutByteStream(benchmark::State& state) {
    auto ps = payloads();
    // The framed stream is built before the loop, which keeps encoding out of the cutting time.
    Bytes stream;
    for (const auto& p : ps) {
        auto m = ZorvikStreamMessage::encode(ZorvikStreamKind::video, 1.0, false, p);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    const size_t chunk = size_t(state.range(0));
    size_t messages = 0;
    // Bare, in the same run: the same chunks copied into one receive buffer, as any reader of a byte stream must.
    Bytes received(stream.size());
    double cutSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // A new cutter per iteration starts with no partial message left from the previous pass;
        // its construction and destruction count towards the loop, the construction within the cut
        // time.
        ZorvikStreamMessageCutter cutter(ZorvikStreamMessageCutter::Role::viewer, false);
        for (size_t at = 0; at < stream.size(); at += chunk) {
            // Chunks ignore message boundaries, and the last may be shorter. The 250000-byte
            // payload alone spans at least 209 chunks of 1200 bytes but only about 4 of 65536, so
            // the argument decides how often the cutter must resume a message.
            auto n = std::min(chunk, stream.size() - at);
            cutter.receive(ByteView(stream).subspan(at, n), 1.0, [&](ZorvikStreamMessage&& m, std::optional<double>) {
                benchmark::DoNotOptimize(m.payload.data());
                ++messages;
                return true;
            });
        }
        const auto t1 = std::chrono::steady_clock::now();
        for (size_t at = 0; at < stream.size(); at += chunk) std::memcpy(received.data() + at, stream.data() + at, std::min(chunk, stream.size() - at));
        benchmark::DoNotOptimize(received.data());
        benchmark::ClobberMemory();
        const auto t2 = std::chrono::steady_clock::now();
        // Both spans are summed over all iterations and divided only after the loop. The
        // benchmark's own time, and so its bytes per second, covers cut and copy together; the
        // counters below separate them.
        cutSeconds += std::chrono::duration<double>(t1 - t0).count();
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * stream.size()));
    state.counters["cut_bytes_per_second"] = cutSeconds > 0 ? double(state.iterations() * stream.size()) / cutSeconds : 0;
    state.counters["bare_copy_bytes_per_second"] = copySeconds > 0 ? double(state.iterations() * stream.size()) / copySeconds : 0;
    // A ratio of times over the same bytes: 2 ms of cutting against 1 ms of copying gives 2, so
    // higher means costlier cutting. The guard yields 0 when no copy time was measured.
    state.counters["cut_over_bare"] = copySeconds > 0 ? cutSeconds / copySeconds : 0;
    benchmark::DoNotOptimize(messages);
}
BENCHMARK(BM_CutByteStream)->Arg(1200)->Arg(16384)->Arg(65536);

// Framing plus cutting, with the memcpy baseline measured in the same run.
void BM_FrameAndCutVersusMemcpy(benchmark::State& state) {
    auto ps = payloads();
    const size_t total = totalBytes(ps);
    Bytes copy(total);
    double framingSeconds = 0, memcpySeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ZorvikStreamMessageCutter cutter(ZorvikStreamMessageCutter::Role::viewer, false);
        for (const auto& p : ps) {
            auto m = ZorvikStreamMessage::encode(ZorvikStreamKind::video, 1.0, false, p);
            // Each message arrives whole in a single call here, unlike the chunked stream in
            // BM_CutByteStream, so no message has to be resumed across calls.
            cutter.receive(m, 1.0, [](ZorvikStreamMessage&& msg, std::optional<double>) {
                benchmark::DoNotOptimize(msg.payload.data());
                return true;
            });
        }
        auto t1 = std::chrono::steady_clock::now();
        size_t at = 0;
        for (const auto& p : ps) {
            // Same number of passes over the bytes as framing plus cutting (encode, buffer, cut out).
            std::memcpy(copy.data() + at, p.data(), p.size());
            at += p.size() + ZorvikStreamMessage::headerSize;
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        framingSeconds += std::chrono::duration<double>(t1 - t0).count();
        memcpySeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * total));
    state.counters["framing_bytes_per_second"] = framingSeconds > 0 ? double(state.iterations() * total) / framingSeconds : 0;
    state.counters["memcpy_bytes_per_second"] = memcpySeconds > 0 ? double(state.iterations() * total) / memcpySeconds : 0;
    // Framing time over memcpy time. As both sides use the same byte count, this equals memcpy
    // throughput over framing throughput: 3 ms against 1 ms gives 3.
    state.counters["memcpy_over_framing"] = framingSeconds > 0 && memcpySeconds > 0 ? framingSeconds / memcpySeconds : 0;
}
BENCHMARK(BM_FrameAndCutVersusMemcpy);

} // namespace

BENCHMARK_MAIN();
