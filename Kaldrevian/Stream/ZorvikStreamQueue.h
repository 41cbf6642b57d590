#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Kaldrevian {

// The stream's serial executor: work in order, one-shot and repeating timers
// (no leeway), cancel. Production runs on a timer queue of its own; tests run
// it on the main actor's loop, so every time-out can be driven in virtual time.
class ZorvikStreamQueue {
public:
    virtual ~ZorvikStreamQueue() = default;
    virtual void async(std::function<void()> work) = 0;
    virtual std::uint64_t after(double seconds, std::function<void()> work) = 0;
    virtual std::uint64_t every(double firstSeconds, double intervalSeconds, std::function<void()> work) = 0;
    virtual void cancel(std::uint64_t id) = 0;
    virtual bool isCurrent() const = 0;

    static std::unique_ptr<ZorvikStreamQueue> timerQueue(std::string label);
    static std::unique_ptr<ZorvikStreamQueue> mainRunLoop();
};

} // namespace Kaldrevian
