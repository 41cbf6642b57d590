#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// Hands captured frames to the video source, either directly on the
// submitting thread or, in latest-frame mode, through a queue that keeps only
// the newest frame. Every change of mode or endpoint starts a new generation
// and frames of an older one are never delivered. Any thread.
template <class Frame> class HostFrameDelivery : public std::enable_shared_from_this<HostFrameDelivery<Frame>> {
public:
    using Schedule = std::function<void(std::function<void()>)>;
    using Clock = std::function<double()>;
    using Consume = std::function<void(Frame, bool fromQueue)>;

    struct Statistics {
        int coalesced = 0;
        int delivered = 0;
        std::optional<double> averageWaitMS;
        std::optional<double> maxWaitMS;
        bool pending = false;
    };

    static std::shared_ptr<HostFrameDelivery> make(Schedule schedule, Clock clock, Consume consume) {
        return std::shared_ptr<HostFrameDelivery>(new HostFrameDelivery(std::move(schedule), std::move(clock), std::move(consume)));
    }

    std::uint64_t currentGeneration() const {
        std::lock_guard l(lock_);
        return generation_;
    }
    bool isActive() const {
        std::lock_guard l(lock_);
        return active_;
    }
    bool isLowLatency() const {
        std::lock_guard l(lock_);
        return lowLatency_;
    }

    void setActive(bool active) { change([&] { if (active_ == active) return false; active_ = active; return true; }); }
    void setLowLatency(bool lowLatency) { change([&] { if (lowLatency_ == lowLatency) return false; lowLatency_ = lowLatency; return true; }); }
    // The endpoint was replaced: a new generation, the pending frame released.
    void bumpGeneration() { change([] { return true; }); }

    void submit(Frame frame, std::optional<std::uint64_t> generation = std::nullopt) {
        double at = clock_();
        std::unique_lock l(lock_);
        if (!active_ || (generation && *generation != generation_)) return;
        if (lowLatency_) {
            if (pending_) ++coalesced_;
            pending_ = Pending{std::move(frame), at, generation_};
            if (scheduled_) return;
            scheduled_ = true;
            l.unlock();
            std::weak_ptr<HostFrameDelivery> weak = this->weak_from_this();
            schedule_([weak] { if (auto self = weak.lock()) self->drain(); });
            return;
        }
        auto g = generation_;
        l.unlock();
        std::lock_guard d(deliveryLock_);
        l.lock();
        if (!active_ || g != generation_ || lowLatency_) return;
        account(at);
        l.unlock();
        consume_(std::move(frame), false);
    }

    Statistics takeStatistics() {
        std::lock_guard l(lock_);
        Statistics s{coalesced_, delivered_, std::nullopt, std::nullopt, pending_.has_value()};
        if (delivered_ > 0) {
            s.averageWaitMS = waitTotal_ / delivered_;
            s.maxWaitMS = waitMax_;
        }
        coalesced_ = delivered_ = 0;
        waitTotal_ = waitMax_ = 0;
        return s;
    }
    // Frames handed to the source since creation; never reset, so readers
    // other than takeStatistics can take their own differences.
    std::uint64_t deliveredFrames() const {
        std::lock_guard l(lock_);
        return deliveredTotal_;
    }

private:
    struct Pending {
        Frame frame;
        double at;
        std::uint64_t generation;
    };

    HostFrameDelivery(Schedule schedule, Clock clock, Consume consume)
        : schedule_(std::move(schedule)), clock_(std::move(clock)), consume_(std::move(consume)) {}

    template <class F> void change(F&& mutate) {
        std::optional<Pending> released;
        std::lock_guard l(lock_);
        if (!mutate()) return;
        ++generation_;
        released = std::move(pending_); // released outside the caller's view, never delivered
        pending_.reset();
    }

    void account(double at) {
        ++delivered_;
        ++deliveredTotal_;
        double wait = std::max(0.0, (clock_() - at) * 1000.0);
        waitTotal_ += wait;
        waitMax_ = std::max(waitMax_, wait);
    }

    void drain() {
        std::unique_lock l(lock_);
        while (active_ && lowLatency_ && pending_) {
            Pending p = std::move(*pending_);
            pending_.reset();
            l.unlock();
            deliverPending(std::move(p));
            l.lock();
            if (!active_) break;
        }
        scheduled_ = false;
    }

    void deliverPending(Pending p) {
        std::lock_guard d(deliveryLock_);
        std::unique_lock l(lock_);
        if (!active_ || !lowLatency_ || p.generation != generation_) return;
        account(p.at);
        l.unlock();
        consume_(std::move(p.frame), true);
    }

    mutable std::mutex lock_;
    std::mutex deliveryLock_;
    Schedule schedule_;
    Clock clock_;
    Consume consume_;
    bool active_ = true;
    bool lowLatency_ = false;
    std::uint64_t generation_ = 0;
    std::optional<Pending> pending_;
    bool scheduled_ = false;
    int coalesced_ = 0;
    int delivered_ = 0;
    std::uint64_t deliveredTotal_ = 0;
    double waitTotal_ = 0;
    double waitMax_ = 0;
};

// The host's capture figures between statistics ticks, and the stale rule of
// direct delivery. Any thread.
class HostCaptureFigures {
public:
    struct Reading {
        std::optional<double> captureAgeMS;
        std::optional<double> sourceSubmitMS;
        int submitted = 0;
        int staleCaptureDrops = 0;
    };
    // Before handing a frame over: false drops it as stale (counted).
    bool admit(double ptsSeconds, double nowSeconds, bool fromQueue);
    // After the source took it.
    void submitted(double ptsSeconds, double nowSeconds, double doneSeconds);
    // Reads and zeroes the figures.
    Reading take();

private:
    std::mutex lock_;
    double captureAgeTotal_ = 0;
    int captureAgeCount_ = 0;
    double submitTotal_ = 0;
    int submitCount_ = 0;
    int staleCaptureDrops_ = 0;
    double lastSubmittedHostTime_ = -1e300;
};

// The display id of a received track named "zorvik-monitor-<id>" by its track
// id or a stream id (the first such name decides), or none for the primary
// screen. `unparsable` is set when the first such name has no valid id.
std::optional<std::uint32_t> displayTrackID(const std::vector<std::string>& names, bool* unparsable = nullptr);

} // namespace Kaldrevian
