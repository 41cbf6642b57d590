// S2 deadline video: fragment, parse and reassembly of whole frames beside a
// memcpy of the same frame; messages per second through the S2 sender on
// loopback webrtcbin beside a bare unordered sendBinary loop.
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Reassembly.h"
#include "Kaldrevian/Transport/ZorvikStreamS2RTC.h"
#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

using namespace Kaldrevian;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void report(benchmark::State& state, double bytes, double seconds, double memcpySeconds) {
    state.SetBytesProcessed(std::int64_t(bytes));
    state.counters["bytes_per_second"] = bytes / seconds;
    state.counters["memcpy_bytes_per_second"] = bytes / memcpySeconds;
    state.counters["memcpy_over_path"] = seconds / memcpySeconds;
}

double memcpyTime(const Bytes& frame, Bytes& target) {
    auto t = Clock::now();
    std::memcpy(target.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
    return since(t);
}

void BM_FragmentAndParse(benchmark::State& state) {
    Bytes frame(size_t(state.range(0)), 0x3c), target(frame.size());
    double path = 0, copy = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto packets = ZorvikStreamS2Video::fragment(frame, 1, frame.size(), true, 1);
        for (auto& p : *packets) benchmark::DoNotOptimize(ZorvikStreamS2Video::parse(p));
        path += since(t);
        copy += memcpyTime(frame, target);
    }
    report(state, double(state.iterations()) * double(frame.size()), path, copy);
}
BENCHMARK(BM_FragmentAndParse)->Arg(65536)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// Reassembly of a whole frame; with the argument 1, one data fragment per group lost.
void BM_Reassembly(benchmark::State& state) {
    Bytes frame(size_t(state.range(0)), 0x5d), target(frame.size());
    bool lossy = state.range(1) != 0;
    std::uint64_t sequence = 0, end = 0;
    ZorvikStreamS2Reassembly r;
    double path = 0, copy = 0;
    for (auto _ : state) {
        end += frame.size();
        auto packets = *ZorvikStreamS2Video::fragment(frame, ++sequence, end, true, 1);
        if (lossy) std::erase_if(packets, [](const Bytes& p) { return !(p[30] & 1) && ((p[24] << 8 | p[25]) % 8) == 0; });
        auto t = Clock::now();
        size_t delivered = 0;
        for (auto& p : packets) delivered += r.insert(p, 1).size();
        path += since(t);
        if (delivered != 1) return state.SkipWithError("frame not delivered");
        copy += memcpyTime(frame, target);
    }
    report(state, double(state.iterations()) * double(frame.size()), path, copy);
    state.counters["recovered"] = double(r.recovered);
}
BENCHMARK(BM_Reassembly)->ArgsProduct({{65536, 1 << 20, 8 << 20}, {0, 1}})->Unit(benchmark::kMillisecond);

struct Loopback {
    std::shared_ptr<NativePeer> host, viewer;
    std::shared_ptr<ZorvikStreamS2RTC> sender = ZorvikStreamS2RTC::create();
    std::shared_ptr<ZorvikStreamS2RTC> receiver = ZorvikStreamS2RTC::create();
    std::atomic<int> ready{0};
    std::atomic<std::uint64_t> packets{0};

    bool open() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        SessionPeerConfiguration h, v;
        h.host = true;
        h.s2Deadline = true;
        h.s2WideArea = v.s2WideArea = true;
        host = NativePeer::create(h);
        viewer = NativePeer::create(v);
        pairInProcess(host, viewer);
        auto offer = UUID::random();
        for (auto& s : {sender, receiver}) {
            s->setOnReady([this] { ++ready; });
            s->begin(offer);
        }
        receiver->setOnPacket([this](Bytes, UUID) { ++packets; });
        host->setS2Sender(sender);
        viewer->setS2Sender(receiver);
        host->createOffer(false);
        return Platform::MainActor::loop().runUntil([&] { return ready.load() == 2; }, Platform::seconds(15));
    }
    ~Loopback() {
        for (auto& p : {host, viewer})
            if (p) p->close();
        Platform::MainActor::loop().drain();
        for (auto& s : {sender, receiver}) {
            s->setOnPacket(nullptr);
            s->setOnReady(nullptr);
            s->close();
            s->drainQueue();
        }
    }
};

void BM_LoopbackSenderAndBareChannel(benchmark::State& state) {
    Loopback l;
    if (!l.open()) return state.SkipWithError("loopback peers did not connect");
    auto raw = l.host->channel(ZorvikStreamS2Video::label(ZorvikStreamS2Video::Profile::wideArea));
    constexpr size_t frameSize = 1 << 20; // 1,024 data and 128 parity fragments
    Bytes frame(frameSize, 7);
    std::uint64_t sequence = 0, end = 0;
    double senderSeconds = 0, bareSeconds = 0;
    std::uint64_t senderMessages = 0, bareMessages = 0;
    for (auto _ : state) {
        end += frameSize;
        auto packets = *ZorvikStreamS2Video::fragment(frame, ++sequence, end, true, 2.0);
        senderMessages += packets.size();
        std::promise<bool> done;
        auto t = Clock::now();
        l.sender->submit(std::move(packets), true, 2.0, [&](bool ok) { done.set_value(ok); });
        if (!done.get_future().get()) return state.SkipWithError("batch not delivered");
        senderSeconds += since(t);

        Bytes bare(1092, 0); // a foreign epoch: the receiver drops them
        auto b = Clock::now();
        for (size_t i = 0; i < 1152;) {
            if (raw->bufferedAmount() >= 16384) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            if (!raw->sendBinary(bare)) return state.SkipWithError("bare send refused");
            ++i;
        }
        while (raw->bufferedAmount() > 0 && since(b) < 30) std::this_thread::sleep_for(std::chrono::microseconds(50));
        bareSeconds += since(b);
        bareMessages += 1152;
    }
    state.counters["sender_messages_per_second"] = double(senderMessages) / senderSeconds;
    state.counters["bare_messages_per_second"] = double(bareMessages) / bareSeconds;
    state.counters["bare_over_sender"] = (double(bareMessages) / bareSeconds) / (double(senderMessages) / senderSeconds);
}
BENCHMARK(BM_LoopbackSenderAndBareChannel)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
