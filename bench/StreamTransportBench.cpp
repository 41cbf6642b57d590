// The own stream's data-channel transport: slicing, epoch prefix and
// completions over a channel that drains at once, beside memcpy of the same
// bytes; achieved against configured pacing rates; and on loopback webrtcbin,
// the transport beside a bare sendBinary loop, with the delay from hand-over
// to completion.
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Transport/ZorvikStreamRTCTransport.h"
#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>

using namespace Kaldrevian;
using Clock = std::chrono::steady_clock;

namespace {

// Reports itself open with nothing buffered and accepts each message, so the transport never meets
// back-pressure and the time measured is its own work.
class DrainingChannel : public ZorvikStreamDataChannel {
public:
    ReadyState readyState() const override { return ReadyState::open; }
    std::uint64_t bufferedAmount() const override { return 0; }
    bool sendBinary(ByteView message) override {
        benchmark::DoNotOptimize(message.data());
        return true;
    }
};

constexpr size_t messageSize = 1 << 20;
constexpr int messagesPerRun = 16;

// Sends `count` messages and waits for the last completion; returns seconds.
double sendAll(ZorvikStreamRTCTransport& t, size_t size, int count) {
    // The completions capture these locals by reference, so the function must not return before
    // the last one has run. `count` must be at least 1: with 0 nothing would fulfil the promise
    // and the wait would never end.
    std::promise<void> done;
    std::atomic<int> left{count};
    auto start = Clock::now();
    // Each payload is allocated and filled here, inside the timed span, so that cost is part of
    // the transport's figure.
    for (int i = 0; i < count; ++i)
        t.send(Bytes(size, std::uint8_t(i)), [&](auto) {
            // Decrement and test are one atomic step, so exactly one completion sees zero and the
            // promise is set once, even if completions run on several threads.
            if (--left == 0) done.set_value();
        });
    done.get_future().wait();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TransportOverDrainingChannel(benchmark::State& state) {
    auto t = ZorvikStreamRTCTransport::create();
    t->attach(std::make_shared<DrainingChannel>());
    t->begin(UUID::random());
    // The memcpy side reuses these two buffers for the whole run, while sendAll builds a new
    // buffer for each message.
    Bytes source(messageSize, 1), target(messageSize);
    double transportSeconds = 0, memcpySeconds = 0;
    for (auto _ : state) {
        transportSeconds += sendAll(*t, messageSize, messagesPerRun);
        auto m0 = Clock::now();
        for (int i = 0; i < messagesPerRun; ++i) {
            std::memcpy(target.data(), source.data(), messageSize);
            // Without this the compiler could drop the repeated identical copies, since nothing
            // reads the target.
            benchmark::ClobberMemory();
        }
        memcpySeconds += std::chrono::duration<double>(Clock::now() - m0).count();
    }
    // With the 20 iterations registered below this is 20 x 16 x 1 MiB, or 335,544,320 bytes, and
    // it applies to both sides.
    double bytes = double(state.iterations()) * messageSize * messagesPerRun;
    state.SetBytesProcessed(std::int64_t(bytes));
    state.counters["transport_bytes_per_second"] = bytes / transportSeconds;
    state.counters["memcpy_bytes_per_second"] = bytes / memcpySeconds;
    state.counters["memcpy_over_transport"] = transportSeconds / memcpySeconds;
    t->close();
    t->drainQueue();
}
BENCHMARK(BM_TransportOverDrainingChannel)->Unit(benchmark::kMillisecond)->Iterations(20);

// Pacing: about one second of traffic at the configured rate.
void BM_PacedRate(benchmark::State& state) {
    std::int64_t bits = state.range(0);
    auto t = ZorvikStreamRTCTransport::create();
    t->attach(std::make_shared<DrainingChannel>());
    t->begin(UUID::random());
    t->setRate(bits);
    // Bits become bytes, then 15% is added to the configured rate. For 5,000,000 bits per second
    // that is 718,750 bytes per second, and a sixteenth of it, cut to a whole number, gives
    // messages of 44,921 bytes.
    double pacedBytesPerSecond = double(bits) / 8 * 1.15;
    size_t size = size_t(pacedBytesPerSecond / 16);
    for (auto _ : state) {
        double seconds = sendAll(*t, size, 16);
        // The registration asks for manual time, so this value, not the loop's own clock, is what
        // the benchmark reports.
        state.SetIterationTime(seconds);
        state.counters["achieved_bits_per_second"] = double(size) * 16 * 8 / seconds;
        state.counters["configured_bits_per_second"] = double(bits);
        // Reads about 1.15 rather than 1 when the 16 messages take one second: 44,921 x 16 x 8 is
        // 5,749,888 bits against 5,000,000 configured.
        state.counters["achieved_over_configured"] = double(size) * 16 * 8 / seconds / double(bits);
    }
    t->close();
    t->drainQueue();
}
BENCHMARK(BM_PacedRate)->Arg(5000000)->Arg(20000000)->Arg(30000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two webrtcbin peers on loopback with the transport bound on both ends.
struct LoopbackStream {
    std::shared_ptr<NativePeer> host, viewer;
    std::shared_ptr<ZorvikStreamRTCTransport> sender = ZorvikStreamRTCTransport::create();
    std::shared_ptr<ZorvikStreamRTCTransport> receiver = ZorvikStreamRTCTransport::create();
    // Both counters are raised in transport callbacks and polled by the benchmark, hence atomic.
    // receivedBytes is never reset, so users work from a base value.
    std::atomic<std::uint64_t> receivedBytes{0};
    std::atomic<int> ready{0};

    bool open() {
        // These are static settings rather than per-peer ones, made before either peer is created.
        // They limit the peers to loopback and turn public STUN off.
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        SessionPeerConfiguration h, v;
        h.host = true;
        host = NativePeer::create(h);
        viewer = NativePeer::create(v);
        pairInProcess(host, viewer);
        // Both ends begin with the same id. The benchmark's bare messages carry a different random
        // one, which keeps them out of receivedBytes.
        auto offer = UUID::random();
        for (auto& t : {sender, receiver}) {
            t->setOnReady([this] { ++ready; });
            t->begin(offer);
        }
        receiver->setOnBytes([this](Bytes b, UUID) { receivedBytes += b.size(); });
        host->setStreamTransport(sender);
        viewer->setStreamTransport(receiver);
        host->createOffer(false);
        // Runs the main loop while waiting, so work posted there can proceed. The result is false
        // if both transports have not reported ready within 15 seconds.
        return Platform::MainActor::loop().runUntil([&] { return ready.load() == 2; }, Platform::seconds(15));
    }
    // `bytes` is an absolute running total, not an amount still to come, so a caller adds its base
    // first.
    bool waitFor(std::uint64_t bytes) {
        return Platform::MainActor::loop().runUntil([&] { return receivedBytes.load() >= bytes; }, Platform::seconds(60));
    }
    ~LoopbackStream() {
        // The peers are null if open() never created them. The transport callbacks hold a raw
        // `this`, so they are cleared below before the members are destroyed.
        for (auto& p : {host, viewer})
            if (p) p->close();
        Platform::MainActor::loop().drain();
        for (auto& t : {sender, receiver}) {
            t->setOnBytes(nullptr);
            t->setOnReady(nullptr);
            t->close();
            t->drainQueue();
        }
    }
};

void BM_LoopbackTransportAndBareChannel(benchmark::State& state) {
    LoopbackStream s;
    if (!s.open()) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    auto raw = s.host->channel("sill-hevc");
    constexpr size_t total = 16 << 20;
    double transportSeconds = 0, bareSeconds = 0, completionSeconds = 0;
    int completionSamples = 0;
    for (auto _ : state) {
        // Earlier traffic is already in the counter: with a base of 1,000 the wait below ends at
        // 16,778,216 bytes.
        auto base = s.receivedBytes.load();
        auto t0 = Clock::now();
        // No completion is passed, because progress is judged by what arrives at the receiver.
        for (size_t sent = 0; sent < total; sent += messageSize) s.sender->send(Bytes(messageSize, 3), nullptr);
        if (!s.waitFor(base + total)) return state.SkipWithError("transport stalled");
        transportSeconds += std::chrono::duration<double>(Clock::now() - t0).count();

        // A bare loop of 16 KiB channel messages, bounded by the same 64 KiB level.
        Bytes bare(16384, 0);
        auto text = UUID::random().uuidString(); // a foreign epoch: counted by no one
        // A UUID's text is 36 characters, 32 hex digits and 4 hyphens, which leaves 16,348 of the
        // 16,384 bytes for payload.
        std::memcpy(bare.data(), text.data(), 36);
        auto b0 = Clock::now();
        for (size_t sent = 0; sent < total;) {
            // The level is tested before a send, so it is a threshold and not a hard cap: 65,535
            // buffered still lets one more message through, up to 81,919. `sent` does not advance
            // while waiting.
            if (raw->bufferedAmount() >= 65536) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            if (!raw->sendBinary(bare)) return state.SkipWithError("bare send refused");
            sent += bare.size();
        }
        // The bare time ends when the local buffer is empty, while the transport's ends on arrival
        // at the receiver. The 60-second limit keeps a stuck channel from hanging the run.
        while (raw->bufferedAmount() > 0 && std::chrono::duration<double>(Clock::now() - b0).count() < 60)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        bareSeconds += std::chrono::duration<double>(Clock::now() - b0).count();

        // One small message on an idle channel: hand-over to completion.
        for (int i = 0; i < 10; ++i) {
            // A promise can be fulfilled only once, so each sample has its own. Waiting before the
            // next send keeps one sample in flight at a time.
            std::promise<void> done;
            auto c0 = Clock::now();
            s.sender->send(Bytes(1024, 1), [&](auto) { done.set_value(); });
            done.get_future().wait();
            completionSeconds += std::chrono::duration<double>(Clock::now() - c0).count();
            ++completionSamples;
        }
    }
    double bytes = double(state.iterations()) * total;
    state.counters["transport_bytes_per_second"] = bytes / transportSeconds;
    state.counters["bare_channel_bytes_per_second"] = bytes / bareSeconds;
    state.counters["bare_over_transport"] = transportSeconds / bareSeconds;
    // The mean over ten samples per iteration, 20 in all for the two registered iterations, turned
    // from seconds into milliseconds.
    state.counters["send_to_completion_ms"] = completionSeconds / completionSamples * 1000;
}
BENCHMARK(BM_LoopbackTransportAndBareChannel)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
