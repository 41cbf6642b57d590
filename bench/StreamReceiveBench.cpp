// The stream engine's receive path (data-channel bytes → framing → dispatch)
// beside the bare message cutter on the same bytes; the ratio is printed.
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/RunLoop.h"
#include <benchmark/benchmark.h>
#include <chrono>

using namespace Kaldrevian;

namespace {

// Sets the viewer's state by hand: the offer and mode are assigned straight after reset(), so no
// negotiation is part of the benchmark. run() later passes this same offer id back with each
// chunk.
std::shared_ptr<ZorvikStreamStream> viewerEngine() {
    ZorvikStreamStream::Services services;
    // The queue is the main run loop's, so work the engine puts on it waits until run() drains
    // that loop.
    services.makeQueue = [] { return ZorvikStreamQueue::mainRunLoop(); };
    auto s = ZorvikStreamStream::create(false, services);
    s->reset();
    ZorvikStreamOffer offer;
    offer.id = UUID::random();
    offer.port = 1;
    offer.serverFingerprint = Bytes(32, 1);
    offer.trackID = "screen-0";
    offer.transport = ZorvikStreamTransport::webRTC;
    s->offer = offer;
    s->mode = ZorvikStreamTransport::webRTC;
    // Both callbacks only mark their argument as used. The compiler has to keep the result, while
    // the handler itself adds almost no time.
    s->onVideo = [](const ZorvikStreamVideoFrame& f, const std::string&) { benchmark::DoNotOptimize(f.bytes.data()); };
    s->onControl = [](const ControlMessage& m, bool) { benchmark::DoNotOptimize(&m); };
    return s;
}

// Chunks as the data-channel transport hands them over (16,348 bytes after the epoch).
std::vector<Bytes> chunks(const std::vector<Bytes>& messages) {
    // Messages are joined before cutting, so chunk edges ignore message edges: many small controls
    // share a chunk, while a 1 MiB message spans more than 64 of them.
    Bytes all;
    for (auto& m : messages) all.insert(all.end(), m.begin(), m.end());
    std::vector<Bytes> out;
    // The last chunk may be short: 40,000 bytes become 16,348, 16,348 and 7,304. Empty input gives
    // no chunks.
    for (std::size_t at = 0; at < all.size(); at += 16348)
        out.emplace_back(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + 16348)));
    return out;
}

void run(benchmark::State& state, const std::vector<Bytes>& messages) {
    auto input = chunks(messages);
    std::size_t total = 0;
    for (auto& c : input) total += c.size();
    // One engine serves all iterations, whereas the cutter is built anew inside its own timed
    // span.
    auto engine = viewerEngine();
    double engineSeconds = 0, cutterSeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (auto& c : input) {
            // The drain sits inside the timed span, so work posted to the main loop counts as
            // engine time.
            engine->receiveDataChannelBytes(c, engine->offer->id);
            Platform::MainActor::loop().drain(); // the owner takes its controls
        }
        auto t1 = std::chrono::steady_clock::now();
        ZorvikStreamMessageCutter cutter(ZorvikStreamMessageCutter::Role::viewer, false);
        for (auto& c : input)
            cutter.receive(c, 1.0, [](ZorvikStreamMessage&& m, std::optional<double>) {
                benchmark::DoNotOptimize(m.payload.data());
                return true;
            });
        auto t2 = std::chrono::steady_clock::now();
        engineSeconds += std::chrono::duration<double>(t1 - t0).count();
        cutterSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    double n = double(state.iterations());
    state.counters["engine_messages_per_second"] = engineSeconds > 0 ? n * double(messages.size()) / engineSeconds : 0;
    state.counters["engine_bytes_per_second"] = engineSeconds > 0 ? n * double(total) / engineSeconds : 0;
    state.counters["cutter_bytes_per_second"] = cutterSeconds > 0 ? n * double(total) / cutterSeconds : 0;
    // A ratio of times: 0.3 s for the engine against 0.2 s for the cutter gives 1.5. A zero
    // divisor reports 0 instead of infinity.
    state.counters["engine_over_cutter"] = cutterSeconds > 0 ? engineSeconds / cutterSeconds : 0;
}

void BM_ReceiveSmallControls(benchmark::State& state) {
    ControlMessage m{ControlMessage::RetryCapture{UUID::random()}};
    std::vector<Bytes> messages(256, ZorvikStreamMessage::encode(ZorvikStreamKind::control, 1, false, m.encode()));
    run(state, messages);
}
BENCHMARK(BM_ReceiveSmallControls);

void BM_ReceiveVideo1MiB(benchmark::State& state) {
    std::vector<Bytes> messages(8, ZorvikStreamMessage::encode(ZorvikStreamKind::video, 1, false, Bytes(1 << 20, 0x26)));
    run(state, messages);
}
BENCHMARK(BM_ReceiveVideo1MiB);

} // namespace

BENCHMARK_MAIN();
