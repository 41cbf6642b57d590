// Encode and decode of the busiest control messages.
#include "Kaldrevian/Protocol/ControlMessage.h"
#include <benchmark/benchmark.h>

using namespace Kaldrevian;

namespace {

ControlMessage mouseMove() {
    InputEvent e;
    e.sessionID = UUID::random();
    e.epoch = UUID::random();
    e.sequence = 123456;
    e.kind = InputKind::mouseMove;
    e.createdAtMS = 1'700'000'000'123;
    e.point = NormalizedPoint{0.123456789, 0.87654321};
    return {ControlMessage::Input{e}};
}

ControlMessage hostPointer() {
    HostPointerPosition p{UUID::random(), UUID::random(), 98765, NormalizedPoint{0.5, 0.25}, std::nullopt, 98760};
    return {ControlMessage::HostPointer{p}};
}

ControlMessage videoTiming() {
    SenderVideoTiming t{"video0", 4.25, 1.5, 12.75, 59.94, 0, 0.31, 28.5, std::string("libx265"), std::string("none"), 60, 2.5e7, 2.1e7};
    return {ControlMessage::VideoTiming{t}};
}

void encodeBench(benchmark::State& state, ControlMessage m) {
    for (auto _ : state) benchmark::DoNotOptimize(m.encode());
    state.SetItemsProcessed(state.iterations());
}

void decodeBench(benchmark::State& state, ControlMessage m) {
    auto bytes = m.encode();
    for (auto _ : state) benchmark::DoNotOptimize(ControlMessage::decode(bytes));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}

} // namespace

BENCHMARK_CAPTURE(encodeBench, inputMouseMove, mouseMove());
BENCHMARK_CAPTURE(decodeBench, inputMouseMove, mouseMove());
BENCHMARK_CAPTURE(encodeBench, hostPointer, hostPointer());
BENCHMARK_CAPTURE(decodeBench, hostPointer, hostPointer());
BENCHMARK_CAPTURE(encodeBench, videoTiming, videoTiming());
BENCHMARK_CAPTURE(decodeBench, videoTiming, videoTiming());

BENCHMARK_MAIN();
