#pragma once
// One thread running jobs in order. With a limit, submit waits while that
// many jobs are queued or running (a command queue's buffers in flight),
// except when called from the worker itself, which would wait on itself.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

namespace ZorvikHEVCQuality {

class SerialWorker {
public:
    SerialWorker(std::string name, int limit = 0) : state_(std::make_shared<State>()) {
        state_->limit = limit;
        auto state = state_;
        thread_ = std::thread([state, name] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            run(*state);
        });
    }
    ~SerialWorker() {
        {
            std::lock_guard guard(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        // The last owner may let go on the worker itself: it finishes alone.
        if (abandoned_ || std::this_thread::get_id() == thread_.get_id()) thread_.detach();
        else thread_.join();
    }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    bool submit(std::function<void()> job) {
        std::unique_lock guard(state_->mutex);
        if (state_->stopping) return false;
        if (state_->limit > 0 && std::this_thread::get_id() != thread_.get_id())
            state_->room.wait(guard, [&] { return state_->stopping || int(state_->jobs.size()) + state_->running < state_->limit; });
        if (state_->stopping) return false;
        state_->jobs.push_back(std::move(job));
        state_->wake.notify_one();
        return true;
    }
    // A job that hangs keeps its thread: the owner no longer waits for it.
    void abandon() { abandoned_ = true; }
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake, room;
        std::deque<std::function<void()>> jobs;
        int running = 0;
        int limit = 0;
        bool stopping = false;
    };
    // Jobs queued before stopping still run: each promises its caller a callback.
    static void run(State& s) {
        std::unique_lock guard(s.mutex);
        for (;;) {
            s.wake.wait(guard, [&] { return s.stopping || !s.jobs.empty(); });
            if (s.jobs.empty()) return;
            auto job = std::move(s.jobs.front());
            s.jobs.pop_front();
            ++s.running;
            guard.unlock();
            job();
            job = nullptr;
            guard.lock();
            --s.running;
            s.room.notify_all();
        }
    }
    std::shared_ptr<State> state_;
    std::thread thread_;
    bool abandoned_ = false;
};

} // namespace ZorvikHEVCQuality
