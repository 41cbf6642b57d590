/*
 * Gives the stream's serial executor two backends: one passes everything to a timer queue, the
 * other runs work on the main actor's loop. The second keeps its own table from id to timer
 * handle, guarded by a mutex, and its timer callbacks reach that table through a weak pointer. The
 * mutex is released before work runs, so work may call back into the queue.
 */
#include "Kaldrevian/Stream/ZorvikStreamQueue.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/TimerQueue.h"
#include <chrono>
#include <map>
#include <mutex>

namespace Kaldrevian {

namespace {

std::chrono::nanoseconds delay(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

class TimerQueueBackend : public ZorvikStreamQueue {
public:
    explicit TimerQueueBackend(std::string label) : queue_(std::move(label)) {}
    void async(std::function<void()> work) override { queue_.async(std::move(work)); }
    std::uint64_t after(double seconds, std::function<void()> work) override { return queue_.after(delay(seconds), std::move(work)); }
    std::uint64_t every(double first, double interval, std::function<void()> work) override {
        return queue_.every(delay(first), delay(interval), std::move(work));
    }
    void cancel(std::uint64_t id) override { queue_.cancel(id); }
    bool isCurrent() const override { return queue_.isCurrent(); }

private:
    Platform::TimerQueue queue_;
};

// Timers are run-loop timers; ids map to their handles. A repeating timer
// whose first firing differs from its interval starts as a one-shot.
class RunLoopBackend : public ZorvikStreamQueue {
public:
    // Cancels timers only; work already handed to async is not withdrawn.
    ~RunLoopBackend() override {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, handle] : state_->timers) handle.cancel();
        state_->timers.clear();
    }
    void async(std::function<void()> work) override { Platform::MainActor::post(std::move(work)); }
    std::uint64_t after(double seconds, std::function<void()> work) override {
        // The lock is held while the timer is created, so a callback can't look for its id before
        // the entry is in the table. Ids start at 1.
        std::lock_guard lock(state_->mutex);
        auto id = ++state_->next;
        std::weak_ptr<State> weak = state_;
        state_->timers[id] = Platform::MainActor::after(Platform::seconds(seconds), [weak, id, work = std::move(work)] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                // The entry goes before work runs, so a cancel of this id from within work finds
                // nothing and does nothing.
                state->timers.erase(id);
            }
            work();
        });
        return id;
    }
    std::uint64_t every(double first, double interval, std::function<void()> work) override {
        std::lock_guard lock(state_->mutex);
        auto id = ++state_->next;
        std::weak_ptr<State> weak = state_;
        auto shared = std::make_shared<std::function<void()>>(std::move(work));
        state_->timers[id] = Platform::MainActor::after(Platform::seconds(first), [weak, id, interval, shared] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                auto found = state->timers.find(id);
                // Cancelled in the meantime: neither the work nor the repeating timer may start.
                if (found == state->timers.end()) return;
                // The repeating timer takes over the same id before the first call of work, so
                // work can already cancel it by that id. A first of 0.2 and an interval of 1 fire
                // at about 0.2, 1.2 and 2.2 s.
                found->second = Platform::MainActor::every(Platform::seconds(interval), [shared] { (*shared)(); });
            }
            (*shared)();
        });
        return id;
    }
    void cancel(std::uint64_t id) override {
        Platform::TimerHandle handle;
        {
            std::lock_guard lock(state_->mutex);
            auto found = state_->timers.find(id);
            if (found == state_->timers.end()) return;
            // Copied out so that the timer is cancelled after the lock is released. An unknown id,
            // or a one-shot that has fired, has already returned above.
            handle = found->second;
            state_->timers.erase(found);
        }
        handle.cancel();
    }
    bool isCurrent() const override { return Platform::MainActor::isCurrent(); }

private:
    struct State {
        std::mutex mutex;
        std::uint64_t next = 0;
        std::map<std::uint64_t, Platform::TimerHandle> timers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace

std::unique_ptr<ZorvikStreamQueue> ZorvikStreamQueue::timerQueue(std::string label) {
    return std::make_unique<TimerQueueBackend>(std::move(label));
}

std::unique_ptr<ZorvikStreamQueue> ZorvikStreamQueue::mainRunLoop() { return std::make_unique<RunLoopBackend>(); }

} // namespace Kaldrevian
