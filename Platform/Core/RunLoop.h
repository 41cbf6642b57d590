#pragma once
#include "Platform/Core/Clock.h"
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Platform {

namespace detail { struct TimerState; }

// A timer of a run loop. Copies share the timer; destroying a handle does
// not cancel it (use ScopedTimer for that).
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
    void cancel();
    bool isActive() const;
    explicit operator bool() const { return isActive(); }

private:
    std::shared_ptr<detail::TimerState> s_;
};

class ScopedTimer {
public:
    ScopedTimer() = default;
    ScopedTimer(TimerHandle h) : h_(std::move(h)) {}
    ScopedTimer(ScopedTimer&&) = default;
    ScopedTimer& operator=(ScopedTimer&& o) { if (this != &o) { h_.cancel(); h_ = std::move(o.h_); } return *this; }
    ScopedTimer& operator=(TimerHandle h) { h_.cancel(); h_ = std::move(h); return *this; }
    ~ScopedTimer() { h_.cancel(); }
    void cancel() { h_.cancel(); }
    bool isActive() const { return h_.isActive(); }

private:
    TimerHandle h_;
};

// The main actor's run loop: posted work and timers, run on one thread.
// Timers are measured on the installed clock's uptime. With a virtual clock
// a test drives time explicitly with advance().
class RunLoop {
public:
    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Thread-safe.
    void post(std::function<void()> work);
    TimerHandle after(Duration delay, std::function<void()> work);
    TimerHandle every(Duration interval, std::function<void()> work);

    bool isCurrent() const;

    // Runs until stop() (real clock).
    void run();
    void stop();
    // Runs posted work and timers until pred holds or the real-time timeout
    // passes; returns pred(). With a virtual clock only posted work and
    // already-due timers run; virtual time does not move.
    bool runUntil(const std::function<bool()>& pred, Duration realTimeout = seconds(10));
    // Runs everything that is ready now, without waiting.
    void drain();
    // Runs at most maxItems ready items; true when more are ready.
    bool drainSome(size_t maxItems);
    // Virtual clock only: moves time forward to each due timer in order and
    // runs it, then to now + d.
    void advance(Duration d);
    // Virtual clock only: advances until pred holds or d has passed.
    bool advanceUntil(const std::function<bool()>& pred, Duration d);

    size_t pendingTimerCount() const;
    // Drops all posted work and timers (between tests).
    void discardAll();

    // An outside event loop serving this one (Qt's, Platform/UI). wake is
    // called from any thread after each post and each new timer; wait
    // replaces the condition-variable wait of run() and runUntil(), so that
    // loop's own events keep flowing while the main actor waits. Either may
    // be empty; install both before other threads post.
    void setHost(std::function<void()> wake, std::function<void(Duration)> wait);
    // The uptime at which the next live timer is due.
    std::optional<Duration> nextTimerDeadline() { return nextDeadline(); }

private:
    using TimerPtr = std::shared_ptr<detail::TimerState>;
    TimerHandle schedule(Duration delay, std::function<void()> work, std::optional<Duration> repeat);
    bool runOne(Duration now); // one posted item or one due timer
    std::optional<Duration> nextDeadline();
    void claim();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
    std::vector<TimerPtr> timers_; // heap by (deadline, sequence)
    std::uint64_t sequence_ = 0;
    bool stopping_ = false;
    std::thread::id owner_;
    std::shared_ptr<const std::function<void()>> hostWake_;
    std::function<void(Duration)> hostWait_;
    void wakeHost();
};

namespace MainActor {
RunLoop& loop();
inline void post(std::function<void()> work) { loop().post(std::move(work)); }
inline TimerHandle after(Duration d, std::function<void()> work) { return loop().after(d, std::move(work)); }
inline TimerHandle every(Duration d, std::function<void()> work) { return loop().every(d, std::move(work)); }
inline bool isCurrent() { return loop().isCurrent(); }
} // namespace MainActor

} // namespace Platform
