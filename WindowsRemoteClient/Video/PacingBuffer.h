#pragma once
// Decoded pictures between the paced display's decoder and the display
// refresh: stale pictures go, a burst after a gap is not replayed, a run
// starts with a second picture, and the pictures follow the stream's own
// cadence on a faster screen. A plain value used under the paced display's
// lock. Times are seconds of the media clock.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace WindowsRemoteClient {

template <class Picture>
struct ZorvikStreamPacingBuffer {
    struct Waiting {
        Picture picture;
        double arrival = 0;
    };

    std::deque<Waiting> pictures;
    bool primed = false;
    std::optional<double> nextTarget;
    std::optional<double> lastArrival;
    int maximumPictures = 2;
    std::int64_t dropped = 0;
    int fps = 60;

    static int limitedRate(int rate) { return std::clamp(rate, 15, 120); }
    double period() const { return 1.0 / double(limitedRate(fps)); }

    void flush() {
        pictures.clear();
        primed = false;
        nextTarget.reset();
        lastArrival.reset();
        dropped = 0;
    }

    void push(Picture picture, double arrival) {
        if (lastArrival && arrival - *lastArrival > 0.25) {
            dropped += std::int64_t(pictures.size());
            pictures.clear();
            primed = false;
            nextTarget.reset();
        }
        lastArrival = arrival;
        pictures.push_back({std::move(picture), arrival});
        while (std::int64_t(pictures.size()) > maximumPictures) dropOldest();
    }

    std::optional<std::pair<Picture, double>> next(double now, double target) {
        if (!std::isfinite(now) || !std::isfinite(target) || !(now < target)) return std::nullopt;
        if (nextTarget && target + 0.0005 < *nextTarget) return std::nullopt;
        const double p = period();
        const double threshold = std::max(3 * p, 0.05);
        while (pictures.size() > 1 && now - pictures.front().arrival > threshold) dropOldest();
        if (pictures.empty()) return std::nullopt;
        if (!primed) {
            if (pictures.size() == 1 && maximumPictures >= 2 && now - pictures.front().arrival < p) return std::nullopt;
            primed = true;
        }
        Waiting oldest = std::move(pictures.front());
        pictures.pop_front();
        const double base = nextTarget.value_or(target) + p;
        nextTarget = base > target ? base : base + p * (std::floor((target - base) / p) + 1);
        return std::pair<Picture, double>{std::move(oldest.picture), std::max(now - oldest.arrival, 0.0)};
    }

    // Any valid capacity, even the current one, restarts the run.
    void setMaximumPictures(int n) {
        if (n < 1 || n > 4) return;
        maximumPictures = n;
        while (std::int64_t(pictures.size()) > n) dropOldest();
        primed = false;
        nextTarget.reset();
    }

private:
    void dropOldest() {
        pictures.pop_front();
        ++dropped;
    }
};

} // namespace WindowsRemoteClient
