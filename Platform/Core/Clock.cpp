#include "Platform/Core/Clock.h"
#include <atomic>
#include <ctime>
#include <mutex>

namespace Platform {

namespace {
Duration readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class SystemClock : public Clock {
public:
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
    Duration uptime() const override { return readClock(CLOCK_MONOTONIC); }
    Duration continuous() const override { return readClock(CLOCK_BOOTTIME); }
};

// Never destroyed, like the main loop: threads the process does not join
// (audio and codec queues) still read the clock while exit runs.
std::shared_ptr<Clock>& systemInstance() {
    static std::shared_ptr<Clock>& c = *new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return c;
}
std::mutex installedMutex;
std::shared_ptr<Clock>& installedClock() {
    static std::shared_ptr<Clock>& c = *new std::shared_ptr<Clock>;
    return c;
}
std::atomic<Clock*> currentClock{nullptr};
} // namespace

std::shared_ptr<Clock> Clock::system() { return systemInstance(); }

Clock& Clock::current() {
    Clock* c = currentClock.load(std::memory_order_acquire);
    return c ? *c : *systemInstance();
}

void Clock::install(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(installedMutex);
    auto& installed = installedClock();
    installed = std::move(clock);
    currentClock.store(installed.get(), std::memory_order_release);
}

VirtualClock::VirtualClock(std::chrono::system_clock::time_point wallStart) : wallStart_(wallStart) {}

std::chrono::system_clock::time_point VirtualClock::wallNow() const {
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(uptimeNs_ + sleptNs_ + wallOffsetNs_));
}
Duration VirtualClock::uptime() const { return Duration(uptimeNs_); }
Duration VirtualClock::continuous() const { return Duration(uptimeNs_ + sleptNs_); }
void VirtualClock::advance(Duration d) { uptimeNs_ += d.count(); }
void VirtualClock::stepWall(Duration d) { wallOffsetNs_ += d.count(); }
void VirtualClock::sleepSystem(Duration d) { sleptNs_ += d.count(); }

std::int64_t wallMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::current().wallNow().time_since_epoch()).count();
}
double wallSecondsSince1970() {
    return std::chrono::duration<double>(Clock::current().wallNow().time_since_epoch()).count();
}

} // namespace Platform
