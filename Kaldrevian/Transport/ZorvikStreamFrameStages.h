#pragma once
// The own stream's per-frame stage times, kept as the intervals between a
// frame's consecutive stages and reported as medians. Standard library only.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

class ZorvikStreamFrameStages {
public:
    // The last frames kept (about five minutes at 60 frames per second).
    static constexpr std::size_t maximumFrames = 18'000;

    // `stages` stamps a frame: stages - 1 intervals.
    explicit ZorvikStreamFrameStages(std::size_t stages) : stages_(stages) {}

    // One frame's stamps (seconds, one clock) in stage order; a frame with a
    // missing, non-finite or backward stamp is not counted.
    void record(const std::vector<std::optional<double>>& stamps);
    void clear();
    std::size_t frames() const;
    // Each interval's median in milliseconds; empty without a counted frame.
    std::vector<double> mediansMS() const;
    // "a→b 1.20 ms, b→c 3.40 ms" under the stage names given; empty without a counted frame.
    std::string describe(const std::vector<std::string>& names) const;

    // What this process's host streams stamp: capture, submit, encoded, sent (the host's uptime).
    static ZorvikStreamFrameStages& host();

private:
    const std::size_t stages_;
    mutable std::mutex lock_;
    std::vector<std::vector<double>> intervals_; // per frame, in ms
    std::size_t next_ = 0;                        // the oldest once full
};

} // namespace Kaldrevian
