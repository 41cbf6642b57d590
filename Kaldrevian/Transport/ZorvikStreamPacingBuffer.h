#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace Kaldrevian {

// Decoded pictures waiting for their display-link tick, with their arrival
// times (media clock, seconds). A plain value: the paced display owns one and
// calls it under its own lock. Every dropped picture goes to the caller's
// handler, oldest first, and is counted in `dropped`.
template <class Picture>
struct ZorvikStreamPacingBuffer {
    enum class Skip { none, invalidDeadline, notDue, empty, priming };
    struct Waiting {
        Picture picture;
        double arrival = 0;
    };

    std::deque<Waiting> pictures;
    bool primed = false;
    std::optional<double> nextTarget;
    std::optional<double> lastArrival;
    std::int64_t maximumPictures = 2;
    std::int64_t dropped = 0;
    Skip lastSkip = Skip::none;
    std::int64_t fps = 60;

    static std::int64_t limitedRate(std::int64_t rate) { return std::clamp<std::int64_t>(rate, 15, 120); }

    explicit ZorvikStreamPacingBuffer(std::int64_t rate) : fps(limitedRate(rate)) {}

    void reset() {
        pictures.clear();
        primed = false;
        nextTarget.reset();
        lastArrival.reset();
        dropped = 0;
    }

    template <class OnDrop>
    void setMaximumPictures(std::int64_t count, OnDrop&& onDrop) {
        if (count < 1 || count > 4 || count == maximumPictures) return;
        maximumPictures = count;
        while (std::int64_t(pictures.size()) > count) dropOldest(onDrop);
        primed = false;
        nextTarget.reset();
    }

    template <class OnDrop>
    void append(Picture picture, double now, OnDrop&& onDrop) {
        // A gap this long means the stream stalled: what waits is stale as a group.
        if (lastArrival && now - *lastArrival > 0.25) {
            while (!pictures.empty()) dropOldest(onDrop);
            primed = false;
            nextTarget.reset();
        }
        lastArrival = now;
        bool wasFull = std::int64_t(pictures.size()) >= maximumPictures;
        pictures.push_back({std::move(picture), now});
        if (wasFull)
            while (std::int64_t(pictures.size()) > maximumPictures) dropOldest(onDrop);
    }

    // The oldest picture due now and its age; a single waiting picture is
    // always returned, however old.
    template <class OnDrop>
    std::optional<std::pair<Picture, double>> take(double now, OnDrop&& onDrop) {
        double threshold = std::max(3.0 / double(limitedRate(fps)), 0.05);
        while (pictures.size() >= 2 && now - pictures.front().arrival > threshold) dropOldest(onDrop);
        if (pictures.empty()) return std::nullopt;
        Waiting oldest = std::move(pictures.front());
        pictures.pop_front();
        return std::pair<Picture, double>{std::move(oldest.picture), std::max(now - oldest.arrival, 0.0)};
    }

private:
    template <class OnDrop>
    void dropOldest(OnDrop& onDrop) {
        Waiting oldest = std::move(pictures.front());
        pictures.pop_front();
        ++dropped;
        onDrop(std::move(oldest.picture));
    }
};

} // namespace Kaldrevian
