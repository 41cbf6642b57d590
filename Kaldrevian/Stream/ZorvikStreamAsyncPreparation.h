#pragma once
#include "Platform/Core/Clock.h"
#include "Platform/Core/DetachedJobs.h"
#include "Platform/Core/DispatchQueue.h"
#include <cassert>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace Kaldrevian {

// One preparation at a time, built on a worker queue and finished on the owner
// queue; a result counts as current only while `revision` is still the one it
// started under. Starts, completions and revision bumps run on the owner.
template <class T> class ZorvikStreamAsyncPreparation {
public:
    using Value = std::shared_ptr<T>;
    // Runs on the worker; throws on failure.
    using Build = std::function<Value()>;
    // Runs on the owner: the value or the build's error, whether it is current, seconds taken.
    using Finish = std::function<void(Value, std::exception_ptr, bool, double)>;
    // Posts to the owner queue (holding its owner weakly); isCurrent tells whether we are on it.
    using Post = std::function<void(std::function<void()>)>;

    ZorvikStreamAsyncPreparation(Post owner, std::function<bool()> onOwner, std::string workerLabel)
        : state_(std::make_shared<State>()) {
        state_->owner = std::move(owner);
        state_->onOwner = std::move(onOwner);
        state_->workerLabel = std::move(workerLabel);
    }
    ZorvikStreamAsyncPreparation(const ZorvikStreamAsyncPreparation&) = delete;
    ZorvikStreamAsyncPreparation& operator=(const ZorvikStreamAsyncPreparation&) = delete;
    ~ZorvikStreamAsyncPreparation() {
        // The worker may still be building: its thread is joined on a thread of its own,
        // one the process waits for before it exits.
        if (state_->worker) Platform::DetachedJobs::run([worker = std::move(state_->worker)]() mutable { worker.reset(); });
    }

    // False when one is already pending (its completion decides).
    bool start(Build build, Finish finish) {
        assert(state_->onOwner());
        if (state_->pending) return false;
        state_->pending = true;
        // Made on first use: a stream that never encodes has no worker thread.
        if (!state_->worker) state_->worker = std::make_shared<Platform::DispatchQueue>(state_->workerLabel);
        const auto revision = state_->revision;
        const double began = Platform::uptimeSeconds();
        std::weak_ptr<State> weak = state_;
        state_->worker->async([weak, revision, began, build = std::move(build), finish = std::move(finish)]() mutable {
            Value value;
            std::exception_ptr error;
            try {
                value = build();
            } catch (...) {
                error = std::current_exception();
            }
            auto state = weak.lock();
            if (!state) return;
            auto owner = state->owner;
            state.reset();
            owner([weak, revision, began, value = std::move(value), error, finish = std::move(finish)]() mutable {
                auto state = weak.lock();
                if (!state) return;
                state->pending = false;
                finish(std::move(value), error, revision == state->revision, Platform::uptimeSeconds() - began);
            });
        });
        return true;
    }

    std::uint64_t revision() const { return state_->revision; }
    void bumpRevision() { state_->revision += 1; }
    bool pending() const { return state_->pending; }

private:
    struct State {
        Post owner;
        std::function<bool()> onOwner;
        std::string workerLabel;
        std::shared_ptr<Platform::DispatchQueue> worker;
        std::uint64_t revision = 0;
        bool pending = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace Kaldrevian
