#include "Platform/Core/Task.h"
#include <unordered_map>
#include <vector>

namespace Platform {
namespace {
struct Registry {
    std::mutex mutex;
    std::unordered_map<const CancelState*, std::weak_ptr<CancelState>> live;
};
Registry& registry() {
    // Never destroyed, like the main loop: a task may end while exit runs.
    static Registry& instance = *new Registry;
    return instance;
}
} // namespace

namespace detail {
void registerDetached(const std::shared_ptr<CancelState>& cancel) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.live[cancel.get()] = cancel;
}
void forgetDetached(const CancelState* cancel) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.live.erase(cancel);
}
} // namespace detail

size_t cancelDetachedTasks() {
    std::vector<std::shared_ptr<CancelState>> running;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto it = r.live.begin(); it != r.live.end();) {
            if (auto c = it->second.lock()) { running.push_back(std::move(c)); ++it; }
            else it = r.live.erase(it); // its frame went without reaching its end
        }
    }
    // Outside the lock: a cancel hook may post, or end a task at once.
    for (auto& c : running) c->cancel();
    return running.size();
}
} // namespace Platform
