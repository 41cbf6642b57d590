#include "Kaldrevian/Viewer/MacMonitorWindows.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include <atomic>

namespace Kaldrevian {

namespace {
constexpr std::string_view separator = " · ";
}

std::string MacMonitorWindows::windowTitle(const std::string& remoteName, const std::string& displayName, std::size_t position) {
    std::string rewritten;
    auto at = displayName.find(separator);
    if (at == std::string::npos) {
        rewritten = Platform::localized(displayName);
    } else {
        rewritten = Platform::localized(displayName.substr(0, at)) + displayName.substr(at);
    }
    return remoteName + std::string(separator) + rewritten + " (" + std::to_string(position) + ")";
}

void MacMonitorWindows::closeWindow(const std::shared_ptr<ViewerWindow>& window) {
    if (!window) return;
    window->onUserClose = nullptr;
    window->close();
    window->clearContent();
}

void MacMonitorWindows::update(const std::string& remoteName, const std::vector<RemoteDisplay>& displays,
                               std::uint32_t selectedDisplay, const std::set<std::uint32_t>& readyWindowIDs,
                               const std::map<std::uint32_t, std::shared_ptr<VideoTrack>>& displayTracks,
                               MacAssistanceViewer& viewer) {
    // 1.
    std::set<std::uint32_t> wanted;
    for (const auto& d : displays)
        if (readyWindowIDs.count(d.id) && d.id != selectedDisplay) wanted.insert(d.id);
    // 2.
    for (auto it = windows.begin(); it != windows.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        auto window = it->second;
        it = windows.erase(it);
        closeWindow(window);
    }
    // 3.
    for (auto it = surfaces.begin(); it != surfaces.end();) {
        if (displayTracks.count(it->first)) {
            ++it;
            continue;
        }
        auto renderer = it->second.renderer;
        it = surfaces.erase(it);
        renderer->detach();
    }
    // 4.
    for (const auto& [id, track] : displayTracks) {
        auto existing = surfaces.find(id);
        if (existing != surfaces.end() && existing->second.track == track) continue;
        auto renderer = existing != surfaces.end() ? existing->second.renderer : MacAssistanceRenderer::make();
        renderer->attach(track);
        surfaces[id] = Surface{renderer, track};
    }
    // 5.
    std::size_t position = 0;
    for (const auto& d : displays) {
        ++position;
        if (!wanted.count(d.id) || windows.count(d.id) || !surfaces.count(d.id)) continue;
        if (!service) {
            static std::atomic<bool> said{false};
            if (!said.exchange(true))
                viewer.connectionLogger.notice("monitor_windows_unsupported", {Platform::Log::pub("reason", "unsupported here")});
            continue;
        }
        ViewerWindowService::Request request;
        request.title = windowTitle(remoteName, d.name, position);
        request.content = surfaces[d.id].renderer->surface();
        request.width = windowWidth;
        request.height = windowHeight;
        request.displayID = d.id;
        auto window = service->open(request);
        if (!window) continue;
        std::weak_ptr<MacAssistanceViewer> weakViewer = viewer.weak_from_this();
        std::uint32_t displayID = d.id;
        window->onUserClose = [weakViewer, displayID] {
            if (auto v = weakViewer.lock()) v->monitorWindowClosed(displayID);
        };
        windows[d.id] = window;
        place(*window);
        window->show(false);
    }
}

// The first window goes 24 right of and 24 below the key window's top-left
// (X11's y points down); each next one 24 further along.
void MacMonitorWindows::place(ViewerWindow& window) {
    if (cascadePoint == Point{} && service) {
        if (auto key = service->keyWindowFrame()) cascadePoint = {key->x + cascadeStep, key->y + cascadeStep};
    }
    if (cascadePoint == Point{}) return;
    window.setTopLeft(cascadePoint.x, cascadePoint.y);
    cascadePoint = {cascadePoint.x + cascadeStep, cascadePoint.y + cascadeStep};
}

void MacMonitorWindows::closeAll() {
    auto open = std::move(windows);
    windows.clear();
    for (auto& [id, window] : open) closeWindow(window);
    auto bound = std::move(surfaces);
    surfaces.clear();
    for (auto& [id, surface] : bound) surface.renderer->detach();
    cascadePoint = {};
}

bool MacMonitorWindows::hasOtherOpenWindow(std::optional<std::uint32_t> displayID) const {
    for (const auto& [id, window] : windows) {
        if (displayID && id == *displayID) continue;
        if (window && (window->isVisible() || window->isMinimized())) return true;
    }
    return false;
}

} // namespace Kaldrevian
