#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace Platform {

using Duration = std::chrono::nanoseconds;
constexpr Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }
constexpr Duration milliseconds(double ms) { return seconds(ms / 1000.0); }
constexpr double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The three clocks the system reads. Every time query goes through the
// installed clock so tests can run timer logic in virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    virtual Duration uptime() const = 0;     // CLOCK_MONOTONIC: stops while asleep
    virtual Duration continuous() const = 0; // CLOCK_BOOTTIME: runs while asleep
    virtual bool isVirtual() const { return false; }

    static Clock& current();
    static std::shared_ptr<Clock> system();
    // Installs a clock for the whole process (tests); nullptr restores the system clock.
    static void install(std::shared_ptr<Clock> clock);
};

// A clock that moves only when told to; all three readings move together.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(std::chrono::system_clock::time_point wallStart =
                              std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    std::chrono::system_clock::time_point wallNow() const override;
    Duration uptime() const override;
    Duration continuous() const override;
    bool isVirtual() const override { return true; }
    void advance(Duration d);
    // Steps the wall clock alone (as a user or NTP would), leaving uptime alone.
    void stepWall(Duration d);
    // Advances the continuous clock alone, as a system sleep would.
    void sleepSystem(Duration d);

private:
    // Atomic: fixture servers read the test's clock from their own threads.
    std::atomic<std::int64_t> uptimeNs_{1'000'000'000};
    std::atomic<std::int64_t> wallOffsetNs_{0};
    std::atomic<std::int64_t> sleptNs_{0};
    std::chrono::system_clock::time_point wallStart_;
};

// RAII installation of a virtual clock for a test.
class ScopedVirtualClock {
public:
    ScopedVirtualClock() : clock_(std::make_shared<VirtualClock>()) { Clock::install(clock_); }
    ~ScopedVirtualClock() { Clock::install(nullptr); }
    VirtualClock& operator*() { return *clock_; }
    VirtualClock* operator->() { return clock_.get(); }
    std::shared_ptr<VirtualClock> shared() { return clock_; }

private:
    std::shared_ptr<VirtualClock> clock_;
};

// Convenience readings of the installed clock.
inline double uptimeSeconds() { return toSeconds(Clock::current().uptime()); }
inline double continuousSeconds() { return toSeconds(Clock::current().continuous()); }
std::int64_t wallMilliseconds();   // since 1970-01-01 UTC
double wallSecondsSince1970();

} // namespace Platform
