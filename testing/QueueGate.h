#pragma once
// Holds a dispatch queue until released (or its bound passes), so that the
// work queued behind it stays queued. Header-only.
#include "Platform/Core/DispatchQueue.h"

#include <chrono>
#include <future>

namespace Testing {

class QueueGate {
public:
    QueueGate(Platform::DispatchQueue& queue, std::chrono::seconds bound) {
        auto opened = open_.get_future().share();
        queue.async([opened, bound] { opened.wait_for(bound); });
    }
    ~QueueGate() { release(); }
    QueueGate(const QueueGate&) = delete;
    QueueGate& operator=(const QueueGate&) = delete;
    void release() {
        if (!released_) open_.set_value();
        released_ = true;
    }

private:
    std::promise<void> open_;
    bool released_ = false;
};

} // namespace Testing
