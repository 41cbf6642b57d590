#include "Kaldrevian/Displays/MacHostNetworkMonitor.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/RunLoop.h"

namespace Kaldrevian {

struct MacHostNetworkMonitor::State {
    std::function<void()> onRestored;
    bool usable = false;
};

MacHostNetworkMonitor::Source MacHostNetworkMonitor::systemSource() {
    return [](Platform::Net::PathMonitor::Handler handler) -> std::shared_ptr<void> {
        return std::shared_ptr<Platform::Net::PathMonitor>(Platform::Net::PathMonitor::start(std::move(handler)));
    };
}

MacHostNetworkMonitor::MacHostNetworkMonitor(std::function<void()> onRestored, Source source)
    : state_(std::make_shared<State>()) {
    state_->onRestored = std::move(onRestored);
    std::weak_ptr<State> weak = state_;
    // Paths are noted on the monitor's own serial queue; only the main actor
    // touches the state, so the queue never holds it.
    auto queue = std::make_shared<Platform::DispatchQueue>("zorvik.host-network-recovery");
    source_ = source([weak, queue](const Platform::Net::NetworkPath& path) {
        const bool usable = path.status == Platform::Net::NetworkPath::Status::satisfied;
        queue->async([weak, usable] {
            Platform::MainActor::post([weak, usable] {
                auto s = weak.lock();
                if (!s) return;
                if (!usable) {
                    s->usable = false;
                    return;
                }
                if (s->usable) return;
                s->usable = true;
                if (s->onRestored) s->onRestored();
            });
        });
    });
}

MacHostNetworkMonitor::~MacHostNetworkMonitor() {
    // The source stops first, so no path is reported into a state being dropped.
    source_.reset();
}

bool MacHostNetworkMonitor::usable() const { return state_->usable; }

} // namespace Kaldrevian
