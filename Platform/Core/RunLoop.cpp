#include "Platform/Core/RunLoop.h"
#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace Platform {

namespace detail {
struct TimerState {
    Duration deadline{};
    std::uint64_t sequence = 0;
    std::optional<Duration> repeat;
    std::function<void()> work;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> fired{false};
};
} // namespace detail

namespace {
struct Later {
    bool operator()(const std::shared_ptr<detail::TimerState>& a, const std::shared_ptr<detail::TimerState>& b) const {
        if (a->deadline != b->deadline) return a->deadline > b->deadline;
        return a->sequence > b->sequence;
    }
};
} // namespace

void TimerHandle::cancel() {
    if (s_) s_->cancelled = true;
}
bool TimerHandle::isActive() const {
    return s_ && !s_->cancelled && (s_->repeat || !s_->fired);
}

RunLoop::RunLoop() : owner_(std::this_thread::get_id()) {}
RunLoop::~RunLoop() = default;

void RunLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    wake_.notify_all();
    wakeHost();
}

void RunLoop::setHost(std::function<void()> wake, std::function<void(Duration)> wait) {
    std::lock_guard lock(mutex_);
    hostWake_ = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
    hostWait_ = std::move(wait);
}

void RunLoop::wakeHost() {
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        wake = hostWake_;
    }
    if (wake) (*wake)();
}

TimerHandle RunLoop::after(Duration delay, std::function<void()> work) { return schedule(delay, std::move(work), std::nullopt); }
TimerHandle RunLoop::every(Duration interval, std::function<void()> work) {
    if (interval <= Duration::zero()) throw std::invalid_argument("repeating timer needs a positive interval");
    return schedule(interval, std::move(work), interval);
}

TimerHandle RunLoop::schedule(Duration delay, std::function<void()> work, std::optional<Duration> repeat) {
    auto t = std::make_shared<detail::TimerState>();
    t->deadline = Clock::current().uptime() + std::max(delay, Duration::zero());
    t->repeat = repeat;
    t->work = std::move(work);
    {
        std::lock_guard lock(mutex_);
        t->sequence = ++sequence_;
        timers_.push_back(t);
        std::push_heap(timers_.begin(), timers_.end(), Later{});
    }
    wake_.notify_all();
    wakeHost();
    return TimerHandle(t);
}

bool RunLoop::isCurrent() const {
    std::lock_guard lock(mutex_);
    return owner_ == std::this_thread::get_id();
}

void RunLoop::claim() {
    std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
}

std::optional<Duration> RunLoop::nextDeadline() {
    std::lock_guard lock(mutex_);
    while (!timers_.empty() && timers_.front()->cancelled) {
        std::pop_heap(timers_.begin(), timers_.end(), Later{});
        timers_.pop_back();
    }
    if (timers_.empty()) return std::nullopt;
    return timers_.front()->deadline;
}

bool RunLoop::runOne(Duration now) {
    std::function<void()> work;
    TimerPtr timer;
    {
        std::lock_guard lock(mutex_);
        if (!posted_.empty()) {
            work = std::move(posted_.front());
            posted_.pop_front();
        } else {
            while (!timers_.empty() && timers_.front()->cancelled) {
                std::pop_heap(timers_.begin(), timers_.end(), Later{});
                timers_.pop_back();
            }
            if (timers_.empty() || timers_.front()->deadline > now) return false;
            std::pop_heap(timers_.begin(), timers_.end(), Later{});
            timer = timers_.back();
            timers_.pop_back();
            if (timer->repeat) {
                // Next fire is measured from the planned time, so a late tick does not drift.
                timer->deadline = std::max(timer->deadline + *timer->repeat, now);
                timer->sequence = ++sequence_;
                timers_.push_back(timer);
                std::push_heap(timers_.begin(), timers_.end(), Later{});
            }
        }
    }
    if (work) {
        work();
    } else if (!timer->cancelled) {
        timer->fired = true;
        auto fn = timer->repeat ? timer->work : std::move(timer->work);
        fn();
    }
    return true;
}

void RunLoop::drain() {
    claim();
    while (runOne(Clock::current().uptime())) {}
}

bool RunLoop::drainSome(size_t maxItems) {
    claim();
    for (size_t i = 0; i < maxItems; ++i) {
        if (!runOne(Clock::current().uptime())) return false;
    }
    std::lock_guard lock(mutex_);
    if (!posted_.empty()) return true;
    return !timers_.empty() && timers_.front()->deadline <= Clock::current().uptime();
}

void RunLoop::run() {
    claim();
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    for (;;) {
        while (runOne(Clock::current().uptime())) {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        std::unique_lock lock(mutex_);
        if (stopping_) { stopping_ = false; return; }
        if (!posted_.empty()) continue;
        lock.unlock();
        auto next = nextDeadline();
        lock.lock();
        if (!posted_.empty() || stopping_) continue;
        Duration wait = std::chrono::milliseconds(100);
        if (next && !Clock::current().isVirtual()) wait = *next - Clock::current().uptime();
        if (wait <= Duration::zero()) continue;
        if (hostWait_) {
            auto hostWait = hostWait_;
            lock.unlock();
            hostWait(wait);
        } else {
            wake_.wait_for(lock, wait);
        }
    }
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

bool RunLoop::runUntil(const std::function<bool()>& pred, Duration realTimeout) {
    claim();
    auto end = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
        while (runOne(Clock::current().uptime())) {
            if (pred()) return true;
        }
        if (pred()) return true;
        auto realNow = std::chrono::steady_clock::now();
        if (realNow >= end) return pred();
        Duration wait = end - realNow;
        if (!Clock::current().isVirtual()) {
            if (auto next = nextDeadline()) wait = std::min(wait, std::max(Duration::zero(), *next - Clock::current().uptime()));
        }
        wait = std::min<Duration>(wait, std::chrono::milliseconds(50));
        std::unique_lock lock(mutex_);
        if (!posted_.empty()) continue;
        if (hostWait_) {
            auto hostWait = hostWait_;
            lock.unlock();
            hostWait(wait);
        } else {
            wake_.wait_for(lock, wait);
        }
    }
}

void RunLoop::advance(Duration d) {
    advanceUntil([] { return false; }, d);
}

bool RunLoop::advanceUntil(const std::function<bool()>& pred, Duration d) {
    auto* clock = dynamic_cast<VirtualClock*>(&Clock::current());
    if (!clock) throw std::logic_error("advance needs a virtual clock");
    claim();
    Duration target = clock->uptime() + d;
    for (;;) {
        while (runOne(clock->uptime())) {
            if (pred()) return true;
        }
        if (pred()) return true;
        auto next = nextDeadline();
        if (!next || *next > target) break;
        if (*next > clock->uptime()) clock->advance(*next - clock->uptime());
    }
    if (target > clock->uptime()) clock->advance(target - clock->uptime());
    while (runOne(clock->uptime())) {
        if (pred()) return true;
    }
    return pred();
}

size_t RunLoop::pendingTimerCount() const {
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(timers_.begin(), timers_.end(), [](auto& t) { return !t->cancelled; }));
}

void RunLoop::discardAll() {
    std::lock_guard lock(mutex_);
    posted_.clear();
    for (auto& t : timers_) t->cancelled = true;
    timers_.clear();
}

namespace MainActor {
RunLoop& loop() {
    // Never destroyed: threads the process does not join (audio, capture and
    // codec queues of process-wide factories) may still post while exit
    // destroys the statics, and a destroyed loop is freed memory to them.
    static RunLoop& instance = *new RunLoop;
    return instance;
}
} // namespace MainActor

} // namespace Platform
