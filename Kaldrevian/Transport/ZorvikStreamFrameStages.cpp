/*
 * Turns each frame's stage stamps into millisecond intervals, keeps them in a bounded ring and
 * reduces them to one median per stage pair on request. One mutex guards both the ring and its
 * write position, so threads may record and read at the same time.
 */
#include "Kaldrevian/Transport/ZorvikStreamFrameStages.h"
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace Kaldrevian {

void ZorvikStreamFrameStages::record(const std::vector<std::optional<double>>& stamps) {
    if (stamps.size() != stages_ || stages_ < 2) return;
    std::vector<double> intervals;
    intervals.reserve(stages_ - 1);
    for (std::size_t i = 1; i < stages_; ++i) {
        // A bad stamp drops the whole frame, so each stored row has exactly stages_ - 1 entries
        // and mediansMS can index it unchecked.
        if (!stamps[i - 1] || !stamps[i] || !std::isfinite(*stamps[i - 1]) || !std::isfinite(*stamps[i])) return;
        const double ms = (*stamps[i] - *stamps[i - 1]) * 1000;
        if (ms < 0) return;
        intervals.push_back(ms);
    }
    std::lock_guard guard(lock_);
    if (intervals_.size() < maximumFrames) {
        intervals_.push_back(std::move(intervals));
    } else {
        // next_ moves on past the slot just written and so points at the oldest frame again.
        intervals_[next_] = std::move(intervals);
        next_ = (next_ + 1) % maximumFrames;
    }
}

void ZorvikStreamFrameStages::clear() {
    std::lock_guard guard(lock_);
    intervals_.clear();
    // A position left over from a full ring would not be the oldest frame after a refill.
    next_ = 0;
}

std::size_t ZorvikStreamFrameStages::frames() const {
    std::lock_guard guard(lock_);
    return intervals_.size();
}

std::vector<double> ZorvikStreamFrameStages::mediansMS() const {
    std::lock_guard guard(lock_);
    if (intervals_.empty()) return {};
    std::vector<double> medians;
    std::vector<double> column(intervals_.size());
    for (std::size_t i = 0; i + 1 < stages_; ++i) {
        for (std::size_t f = 0; f < intervals_.size(); ++f) column[f] = intervals_[f][i];
        const auto middle = column.begin() + std::ptrdiff_t(column.size() / 2);
        std::nth_element(column.begin(), middle, column.end());
        double median = *middle;
        // nth_element leaves nothing larger before middle, so the lower middle is the maximum of
        // that part: 1, 2, 4, 9 gives (4 + 2) / 2 = 3.
        if (column.size() % 2 == 0) median = (median + *std::max_element(column.begin(), middle)) / 2;
        medians.push_back(median);
    }
    return medians;
}

std::string ZorvikStreamFrameStages::describe(const std::vector<std::string>& names) const {
    const auto medians = mediansMS();
    // There is one name more than medians, which keeps names[i + 1] in range.
    if (medians.empty() || names.size() != stages_) return {};
    std::string text;
    for (std::size_t i = 0; i < medians.size(); ++i)
        text += fmt::format("{}{}→{} {:.2f} ms", i ? ", " : "", names[i], names[i + 1], medians[i]);
    return text;
}

ZorvikStreamFrameStages& ZorvikStreamFrameStages::host() {
    static ZorvikStreamFrameStages stages(4);
    return stages;
}

} // namespace Kaldrevian
