/*
 * Watches the turnaround of encoder outputs during steady motion, asks for a replacement session
 * when a fast one has become slow, and then judges the replacement. recordCapture and recordReturn
 * feed two windows of 2 s; recordReturn moves the phase from watching to making, swapIn from
 * making to judging, and a verdict or dropAttempt back to watching. Times must come from one clock
 * and captures in ascending order, since pruning and the search in motionContinues rely on it.
 */
#include "Kaldrevian/Encoding/ZorvikStreamEncoderSlowState.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace Kaldrevian {

using State = ZorvikStreamEncoderSlowState;

// Sorts its own copy, so the caller's order is kept. An even count averages the middle two: 1, 2,
// 3, 4 gives 2.5.
double medianOfDoubles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void State::recordCapture(double now) {
    captures.push_back(now);
    prune(now);
}

void State::prune(double now) {
    while (!captures.empty() && captures.front() <= now - 2) captures.pop_front();
    while (!returns.empty() && returns.front().at <= now - 2) returns.pop_front();
}

namespace {
// Captures in (from, to].
std::size_t countIn(const std::deque<double>& captures, double from, double to) {
    return std::size_t(std::count_if(captures.begin(), captures.end(), [&](double c) { return c > from && c <= to; }));
}
} // namespace

// Looks at the captures up to t: the last two must be less than 0.1 s apart and the second before
// t must hold at least 45.
bool State::motionContinues(double t) const {
    auto it = std::upper_bound(captures.begin(), captures.end(), t);
    if (it == captures.begin()) return false;
    const auto latest = std::prev(it);
    if (latest == captures.begin()) return false;
    return *latest - *std::prev(latest) < 0.1 && countIn(captures, t - 1, t) > 44;
}

std::optional<State::Verdict> State::recordReturn(std::int64_t bytes, double turnaround, double at) {
    // Noted in every phase, also while making, because swapIn takes it as the old session's last
    // output.
    lastReturnAt = at;
    returns.push_back({at, turnaround});
    prune(at);
    fastest = std::min(fastest, turnaround);

    if (std::holds_alternative<Making>(phase)) return std::nullopt;

    if (std::holds_alternative<Watching>(phase)) {
        // Only a session that has been under 25 ms can count as having become slow.
        if (gaveUp || !(fastest < 0.025) || turnaround < 0.025) return std::nullopt;
        if (at - watchingSince < 2 || at - lastAttempt < 10) return std::nullopt;
        // Each of the last two seconds needs at least 45 captures, so a short burst starts
        // nothing.
        if (countIn(captures, at - 1, at) <= 44 || countIn(captures, at - 2, at - 1) <= 44) return std::nullopt;
        if (returns.size() < 10) return std::nullopt;
        std::vector<double> turnarounds;
        for (const auto& r : returns) turnarounds.push_back(r.turnaround);
        const double m = medianOfDoubles(turnarounds);
        // The larger of 25 ms and 1.5 times the fastest: 10 ms gives 25 ms, 20 ms gives 30 ms.
        const double limit = 1.5 * fastest >= 0.025 ? 1.5 * fastest : 0.025;
        if (m < limit) return std::nullopt;
        // Both windows span 2 s, so half their size is a rate per second.
        const Slow slow{m, double(captures.size()) * 0.5, double(returns.size()) * 0.5};
        phase = Making{slow};
        return Verdict{Verdict::Kind::attempt, slow, std::nullopt, 0, 0};
    }

    auto& judging = std::get<Judging>(phase);
    // The first output is kept for its size and time and is not counted as a sample.
    if (!judging.first) {
        judging.first = First{bytes, turnaround, at};
        return std::nullopt;
    }
    // Asks about the moment the picture went in, not the moment it came back.
    if (motionContinues(at - turnaround)) {
        judging.turnarounds.push_back(turnaround);
        // Motion goes on: wait for 30 samples or for 2 s since the swap.
        if (judging.turnarounds.size() < 30 && at - judging.swapAt < 2) return std::nullopt;
    } else {
        judging.motionEnded = true;
    }
    Verdict v{Verdict::Kind::judged, judging.slow, std::nullopt, judging.first->bytes,
              judging.first->at - judging.lastOldReturn};
    if (judging.turnarounds.size() >= 5) {
        v.newMedian = medianOfDoubles(judging.turnarounds);
        // An old median of 40 ms makes 32 ms the bar; at or above it no further attempt is made by
        // this object.
        if (*v.newMedian >= 0.8 * judging.slow.turnaround) gaveUp = true;
    }
    phase = Watching{};
    watchingSince = at;
    return v;
}

void State::swapIn(double now) {
    auto making = std::get_if<Making>(&phase);
    if (!making) return;
    const Slow slow = making->slow;
    phase = Judging{slow, now, lastReturnAt, std::nullopt, {}, false};
    lastAttempt = now;
    // The new session has to prove itself fast before it can be called slow.
    fastest = std::numeric_limits<double>::infinity();
}

void State::dropAttempt(double now) {
    if (!std::holds_alternative<Making>(phase)) return;
    phase = Watching{};
    lastAttempt = now;
}

std::string State::millisecondsText(double seconds) { return fmt::format("{} ms", std::llround(seconds * 1000)); }

std::string State::judgementText(const Verdict& v, const std::string& description) {
    const std::string size = v.firstBytes < 1'000'000
                                 ? fmt::format("{} kB", std::llround(double(v.firstBytes) / 1000))
                                 : fmt::format("{:.1f} MB", double(v.firstBytes) / 1'000'000);
    const std::string head = fmt::format("Encoder ({}): frames took {} each ({} fps out of {} captured)", description,
                                         millisecondsText(v.slow.turnaround), std::llround(v.slow.outputFPS),
                                         std::llround(v.slow.inputFPS));
    const std::string tail = fmt::format("a {} keyframe, {} between frames", size, millisecondsText(v.gap));
    if (!v.newMedian)
        return head + "; a new session took over (" + tail + "), and the picture went still before it could be timed.";
    // Same bar as in recordReturn, so the text says "gets no other" exactly when that method gave
    // up.
    if (*v.newMedian >= 0.8 * v.slow.turnaround)
        return head + "; a new session takes " + millisecondsText(*v.newMedian) +
               ", no faster, so this stream keeps it and gets no other (" + tail + ").";
    return head + "; a new session takes " + millisecondsText(*v.newMedian) + " (" + tail + ").";
}

} // namespace Kaldrevian
