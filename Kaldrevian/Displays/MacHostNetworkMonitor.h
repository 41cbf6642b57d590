#pragma once
#include "Platform/Net/PathMonitor.h"
#include <functional>
#include <memory>

namespace Kaldrevian {

// Calls back on the main actor each time the network path becomes usable,
// the first usable path after start included.
class MacHostNetworkMonitor {
public:
    // Starts reporting paths from another thread; the token keeps it running.
    using Source = std::function<std::shared_ptr<void>(Platform::Net::PathMonitor::Handler)>;
    static Source systemSource();

    explicit MacHostNetworkMonitor(std::function<void()> onRestored, Source source = systemSource());
    ~MacHostNetworkMonitor();
    MacHostNetworkMonitor(const MacHostNetworkMonitor&) = delete;
    MacHostNetworkMonitor& operator=(const MacHostNetworkMonitor&) = delete;

    bool usable() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<void> source_;
};

} // namespace Kaldrevian
