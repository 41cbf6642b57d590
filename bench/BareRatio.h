#pragma once
// Timing a benchmark's own work and its bare baseline in the same iteration,
// and the counters that show both and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>

namespace BenchRatio {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// ours and bare: microseconds summed over the iterations.
inline void report(benchmark::State& state, double ours, double bare, const char* bareName) {
    const double n = double(state.iterations());
    state.counters["ours_us"] = ours / n;
    state.counters[bareName] = bare / n;
    state.counters["ours_over_bare"] = bare > 0 ? ours / bare : 0;
}

} // namespace BenchRatio
