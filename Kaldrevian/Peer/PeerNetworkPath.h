#pragma once
#include "Platform/Net/PathMonitor.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

// The peer's view of the network path: a signature of the path's status and
// interface kinds, and a revision that counts its changes. Updates arrive on
// the monitor's thread and are applied on the main actor.
class PeerNetworkPath : public std::enable_shared_from_this<PeerNetworkPath> {
public:
    static std::shared_ptr<PeerNetworkPath> start();
    // "<status>-<wifi>-<cellular>-<wired>-<expensive>-<constrained>"
    static std::string signature(const Platform::Net::NetworkPath& path);

    // Main actor: applies one signature; a change after the first raises the
    // revision and calls onChanged.
    void apply(const std::string& signature);
    void stop();

    std::optional<std::string> networkSignature;
    int networkRevision = 0;
    std::function<void()> onChanged;

private:
    std::unique_ptr<Platform::Net::PathMonitor> monitor_;
};

} // namespace Kaldrevian
