#include "Kaldrevian/Peer/PeerNetworkPath.h"
#include "Platform/Core/RunLoop.h"

namespace Kaldrevian {

std::string PeerNetworkPath::signature(const Platform::Net::NetworkPath& p) {
    auto word = [](bool b) { return b ? "true" : "false"; };
    return std::string(Platform::Net::statusName(p.status)) + "-" + word(p.usesWiFi) + "-" + word(p.usesCellular) + "-" +
           word(p.usesWiredEthernet) + "-" + word(p.isExpensive) + "-" + word(p.isConstrained);
}

std::shared_ptr<PeerNetworkPath> PeerNetworkPath::start() {
    auto self = std::make_shared<PeerNetworkPath>();
    std::weak_ptr<PeerNetworkPath> weak = self;
    self->monitor_ = Platform::Net::PathMonitor::start([weak](const Platform::Net::NetworkPath& path) {
        auto text = signature(path);
        Platform::MainActor::post([weak, text] {
            if (auto s = weak.lock()) s->apply(text);
        });
    });
    return self;
}

void PeerNetworkPath::apply(const std::string& text) {
    if (!monitor_ && networkSignature) return; // stopped
    bool changed = networkSignature && *networkSignature != text;
    networkSignature = text;
    if (!changed) return;
    ++networkRevision;
    if (onChanged) onChanged();
}

void PeerNetworkPath::stop() { monitor_.reset(); }

} // namespace Kaldrevian
