// The Windows stream receiver: the paced path fed 16,348-byte slices and the
// realtime path fed 1,156-byte pieces of a 20 Mbit/s, 60 fps stream, each
// beside copying the same bytes once into a reused buffer.
#include "WindowsRemoteClient/Video/StreamReceiver.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

using namespace WindowsRemoteClient;
using Clock = std::chrono::steady_clock;

namespace {

const UUID kOffer = *UUID::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
constexpr int kFrames = 120;
constexpr std::size_t kFrameBytes = 20'000'000 / 8 / 60;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Bytes nal(int type, std::size_t payload) {
    Bytes out;
    Platform::appendBE32(out, std::uint32_t(2 + payload));
    out.push_back(std::uint8_t(type << 1));
    out.push_back(1);
    out.insert(out.end(), payload, 0x5a);
    return out;
}

// Frame i as the PC frames it: a key frame every 60 carries the parameter sets.
Bytes frame(int i) {
    bool key = i % 60 == 0;
    Bytes out;
    if (key) out = Kaldrevian::ZorvikStreamParameterSets::message(4, {Bytes(24, 0x40), Bytes(40, 0x42), Bytes(8, 0x44)});
    Bytes video = Kaldrevian::ZorvikStreamMessage::encode(1, 1000 + i / 60.0, key, nal(key ? 19 : 1, kFrameBytes - 20));
    out.insert(out.end(), video.begin(), video.end());
    return out;
}

struct Fed {
    std::vector<Bytes> messages;
    std::size_t bytes = 0;
};

Fed pacedMessages() {
    Fed fed;
    Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
        Bytes f = frame(i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    Bytes epoch = streamEpoch(kOffer);
    for (std::size_t at = 0; at < stream.size(); at += 16348) {
        Bytes m = epoch;
        m.insert(m.end(), stream.begin() + std::ptrdiff_t(at),
                 stream.begin() + std::ptrdiff_t(std::min(stream.size(), at + 16348)));
        fed.bytes += m.size();
        fed.messages.push_back(std::move(m));
    }
    return fed;
}

std::vector<Fed> realtimeMessages() {
    std::vector<Fed> perFrame;
    Bytes epoch = streamEpoch(kOffer);
    for (int i = 0; i < kFrames; ++i) {
        Bytes unit = frame(i);
        Fed fed;
        for (std::size_t offset = 0; offset < unit.size(); offset += kRealtimePieceSize) {
            Bytes m = epoch;
            m.insert(m.end(), {'R', 'V', 1, std::uint8_t(i % 60 == 0 ? 1 : 0)});
            Platform::appendBE64(m, std::uint64_t(i + 1));
            Platform::appendBE32(m, std::uint32_t(unit.size()));
            Platform::appendBE32(m, std::uint32_t(offset));
            std::size_t n = std::min(kRealtimePieceSize, unit.size() - offset);
            m.insert(m.end(), unit.begin() + std::ptrdiff_t(offset), unit.begin() + std::ptrdiff_t(offset + n));
            fed.bytes += m.size();
            fed.messages.push_back(std::move(m));
        }
        perFrame.push_back(std::move(fed));
    }
    return perFrame;
}

double copyOnce(const std::vector<Bytes>& messages, Bytes& target) {
    auto t = Clock::now();
    std::size_t at = 0;
    for (const auto& m : messages) {
        std::memcpy(target.data() + at, m.data(), m.size());
        at += m.size();
    }
    benchmark::ClobberMemory();
    return since(t);
}

void report(benchmark::State& state, double bytes, double path, double copy, std::uint64_t frames) {
    state.SetBytesProcessed(std::int64_t(bytes));
    state.counters["path_bytes_per_second"] = bytes / path;
    state.counters["copy_bytes_per_second"] = bytes / copy;
    state.counters["path_over_copy"] = path / copy;
    state.counters["frames"] = double(frames);
}

void BM_PacedSlices(benchmark::State& state) {
    Fed fed = pacedMessages();
    Bytes target(fed.bytes);
    double path = 0, copy = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        auto receiver = WindowsZorvikStreamReceiver::make();
        receiver->setOnVideo([&](const ZorvikStreamVideoFrame& f) { frames += !f.bytes.empty(); });
        receiver->start(kOffer, false, false, false, false);
        auto t = Clock::now();
        for (const auto& m : fed.messages) receiver->receive(m, true);
        path += since(t);
        copy += copyOnce(fed.messages, target);
    }
    if (frames != std::uint64_t(state.iterations()) * kFrames) return state.SkipWithError("frames were lost");
    report(state, double(state.iterations()) * double(fed.bytes), path, copy, frames);
}
BENCHMARK(BM_PacedSlices)->Unit(benchmark::kMillisecond);

void BM_RealtimePieces(benchmark::State& state) {
    auto perFrame = realtimeMessages();
    std::vector<Bytes> all;
    std::size_t bytes = 0;
    for (const auto& f : perFrame) {
        all.insert(all.end(), f.messages.begin(), f.messages.end());
        bytes += f.bytes;
    }
    Bytes target(bytes);
    double path = 0, copy = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        double now = 100;
        WindowsZorvikStreamReceiver::Clocks clocks{[&] { return now; }, [&] { return now; }};
        auto receiver = WindowsZorvikStreamReceiver::make(clocks);
        receiver->setOnVideo([&](const ZorvikStreamVideoFrame&) { ++frames; });
        receiver->start(kOffer, true, false, false, false);
        auto t = Clock::now();
        for (const auto& f : perFrame) {
            for (const auto& m : f.messages) receiver->receive(m, true);
            now += 1.0 / 60;
        }
        path += since(t);
        receiver->stop();
        copy += copyOnce(all, target);
    }
    if (frames != std::uint64_t(state.iterations()) * kFrames) return state.SkipWithError("units were lost");
    report(state, double(state.iterations()) * double(bytes), path, copy, frames);
}
BENCHMARK(BM_RealtimePieces)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
