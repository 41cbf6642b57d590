#include "Kaldrevian/Interface/WindowRegistry.h"
#include "Platform/Core/RunLoop.h"

namespace Kaldrevian::Interface {

bool WindowRegistry::openWindow(const std::string& id) {
    if (auto open = open_.find(id); open != open_.end()) {
        if (open->second->raise) open->second->raise();
        return true;
    }
    auto factory = factories_.find(id);
    if (factory == factories_.end()) return false;
    // The window tells of its closing from inside its own event: it is let go afterwards,
    // and only if it is still the one registered.
    auto made = std::make_shared<std::weak_ptr<Handle>>();
    auto handle = factory->second([this, id, made] {
        Platform::MainActor::post([this, id, made] {
            auto open = open_.find(id);
            if (open != open_.end() && open->second == made->lock()) open_.erase(open);
        });
    });
    if (!handle) return false;
    *made = handle;
    open_[id] = handle;
    return true;
}

void WindowRegistry::dismissWindow(const std::string& id) {
    auto open = open_.find(id);
    if (open == open_.end()) return;
    auto handle = open->second;
    open_.erase(open);
    if (handle->close) handle->close();
}

} // namespace Kaldrevian::Interface
