// Encode and decode of the busiest control messages, each beside Boost.JSON
// alone writing or parsing the same document in the same run, with the ratio.
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "bench/BareRatio.h"
#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <string_view>

using namespace Kaldrevian;

namespace {

// Only the two ids change between calls; every other field is fixed, so runs work on comparable
// documents.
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

// A view without a copy, so the bytes must outlive it. A temporary is fine as an argument to
// parse, which builds its own value before the statement ends.
std::string_view text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Bare: Boost.JSON writing the same document, parsed once beforehand.
void encodeBench(benchmark::State& state, ControlMessage m) {
    // Parsed before the loop, so the bare side is charged for writing only.
    const auto document = boost::json::parse(text(m.encode()));
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = BenchRatio::Clock::now();
        benchmark::DoNotOptimize(m.encode());
        // One reading ends our part and starts the bare part, so both run under the same
        // conditions within an iteration.
        const auto t1 = BenchRatio::Clock::now();
        benchmark::DoNotOptimize(boost::json::serialize(document));
        const auto t2 = BenchRatio::Clock::now();
        ours += BenchRatio::micros(t0, t1);
        bare += BenchRatio::micros(t1, t2);
    }
    state.SetItemsProcessed(state.iterations());
    // The sums become means and a ratio: 300 us against 200 us over 100 iterations gives 3, 2 and
    // 1.5.
    BenchRatio::report(state, ours, bare, "bare_json_us");
}

// Bare: Boost.JSON parsing the same bytes.
void decodeBench(benchmark::State& state, ControlMessage m) {
    // Encoded once outside the timing; both decoders then read the same bytes.
    auto bytes = m.encode();
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = BenchRatio::Clock::now();
        benchmark::DoNotOptimize(ControlMessage::decode(bytes));
        const auto t1 = BenchRatio::Clock::now();
        benchmark::DoNotOptimize(boost::json::parse(text(bytes)));
        const auto t2 = BenchRatio::Clock::now();
        ours += BenchRatio::micros(t0, t1);
        bare += BenchRatio::micros(t1, t2);
    }
    state.SetItemsProcessed(state.iterations());
    // Bytes are counted once per iteration although two parsers read them, and the rate covers the
    // time of both.
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
    BenchRatio::report(state, ours, bare, "bare_json_us");
}

} // namespace

// The macro calls mouseMove() inside the registered function, so the message is built anew for
// each run, before its timing loop.
BENCHMARK_CAPTURE(encodeBench, inputMouseMove, mouseMove());
BENCHMARK_CAPTURE(decodeBench, inputMouseMove, mouseMove());
BENCHMARK_CAPTURE(encodeBench, hostPointer, hostPointer());
BENCHMARK_CAPTURE(decodeBench, hostPointer, hostPointer());
BENCHMARK_CAPTURE(encodeBench, videoTiming, videoTiming());
BENCHMARK_CAPTURE(decodeBench, videoTiming, videoTiming());

BENCHMARK_MAIN();
