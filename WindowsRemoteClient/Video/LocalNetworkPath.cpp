/*
 * Watches the network path and keeps whether it is unsatisfied in a State reached by both the
 * object and the monitor's callback. Each path update sets the flag and passes it to onChange,
 * changed or not.
 */
#include "WindowsRemoteClient/Video/LocalNetworkPath.h"
#include "Platform/Core/Log.h"
#include "Platform/Net/PathMonitor.h"
#include <atomic>

namespace WindowsRemoteClient {

namespace {
const Platform::Log logger{"com.telvorani.kaldrevian.windows", "LocalNetworkPath"};
}

WindowsLocalNetworkPath::WindowsLocalNetworkPath(std::function<void(bool)> onChange) {
    state_->onChange = std::move(onChange);
    // The callback holds the State weakly, so an update that comes after its release does nothing.
    std::weak_ptr<State> weak = state_;
    monitor_ = Platform::Net::PathMonitor::start([weak](const Platform::Net::NetworkPath& path) {
        auto state = weak.lock();
        if (!state) return;
        const bool none = path.status == Platform::Net::NetworkPath::Status::unsatisfied;
        std::function<void(bool)> report;
        {
            std::lock_guard guard(state->lock);
            state->unavailable = none;
            report = state->onChange;
        }
        // Called with the lock released, so onChange can itself call unavailable() without
        // deadlock.
        if (report) report(none);
    });
    if (!monitor_) {
        static std::atomic<bool> said{false};
        // exchange returns the old value, so only the first failure in the process is logged.
        if (!said.exchange(true)) logger.error("network_path_unmonitored", {Platform::Log::pub("reason", "netlink socket")});
    }
}

// The monitor's destructor stops its thread: no report follows.
WindowsLocalNetworkPath::~WindowsLocalNetworkPath() { monitor_.reset(); }

bool WindowsLocalNetworkPath::unavailable() const {
    std::lock_guard guard(state_->lock);
    return state_->unavailable;
}

} // namespace WindowsRemoteClient
