// Captures of the host's additional displays for the viewer's display
// windows: one capture engine per display on its own queue, its frames handed
// to the peer's sender for that display while it is enabled, a failed one
// retried after 5 s of uptime, and the ready ones reported to the viewer.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/HostFrameConversion.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <set>

namespace Kaldrevian {

namespace {
constexpr int windowCaptureSize = 2560;
constexpr int windowCaptureFPS = 30;
constexpr double windowRetrySeconds = 5;

const Platform::Log& windowLog() {
    static const Platform::Log log("com.telvorani.kaldrevian", "DisplayPreparation");
    return log;
}
} // namespace

std::vector<std::uint32_t> AgentModel::readyWindowDisplayIDs() const {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, w] : windowCaptures)
        if (w->ready) ids.push_back(id); // the map is ordered: ascending
    return ids;
}

void AgentModel::stopWindowCaptures() {
    for (const auto& [id, w] : windowCaptures) stopWindowCapture(w);
    windowCaptures.clear();
    windowRetryAfter.clear();
}

void AgentModel::stopWindowCapture(const std::shared_ptr<WindowCapture>& w) {
    {
        std::lock_guard lock(w->lock);
        w->enabled = false;
    }
    auto start = w->start;
    if (start) start->cancel();
    startTask([w, start]() -> Platform::Task<void> {
        if (start) {
            try {
                co_await start->value();
            } catch (const std::exception&) {
                // A start cut short is what a stop expects; the stream stops below either way.
            }
        }
        if (w->capture) co_await w->capture->stop();
    });
}

void AgentModel::onWindowCaptureFailed(std::weak_ptr<AgentModel> weak, std::weak_ptr<WindowCapture> weakCapture,
                                       std::uint32_t id) {
    auto m = weak.lock();
    auto w = weakCapture.lock();
    if (!m || !w) return;
    auto it = m->windowCaptures.find(id);
    if (it == m->windowCaptures.end() || it->second != w) return; // a newer capture is left alone
    m->windowRetryAfter[id] = Platform::uptimeSeconds() + windowRetrySeconds;
    m->windowCaptures.erase(it);
    m->stopWindowCapture(w);
    m->sendSessionReady();
}

void AgentModel::updateWindowCaptures(const std::shared_ptr<NativePeer>& peer) {
    // 1.
    if (!sharing.get() || (session && session->filesOnly) || !captureActive.get() || !screenAllowed.get() ||
        !screenCaptureVerified.get() || curtainPending.get() || captureLockState() != 0 || !geometry || displayChanging ||
        hostRecovery.get().sleeping || !displayPowerAllowsCapture() || !isCurrentPeer(peer.get()) || endingSessionID)
        return;
    // 2, 3.
    const auto snapshot = environment.displaySnapshot();
    const std::uint32_t main = physicalDisplayID(geometry->displayID, snapshot);
    std::vector<RemoteDisplay> extras;
    for (const auto& d : availableDisplays) {
        const auto facts = snapshot.facts(d.id);
        if (d.id != main && facts.active && facts.mirrors == 0) extras.push_back(d);
    }
    auto same = [](const RemoteDisplay& a, const RemoteDisplay& b) {
        return a.id == b.id && a.name == b.name && a.width == b.width && a.height == b.height;
    };
    // 4.
    for (auto it = windowCaptures.begin(); it != windowCaptures.end();) {
        bool kept = false;
        for (const auto& d : extras) kept = kept || same(d, it->second->topology);
        if (kept) {
            ++it;
            continue;
        }
        auto w = it->second;
        it = windowCaptures.erase(it);
        stopWindowCapture(w);
        sendSessionReady();
    }
    // 5.
    std::set<std::uint32_t> ids;
    for (const auto& d : extras) ids.insert(d.id);
    if (!peer->setExtraDisplays(ids) || extras.empty()) return;
    // 6.
    std::weak_ptr<AgentModel> weakModel = weak_from_this();
    std::weak_ptr<NativePeer> weakPeer = peer;
    for (const auto& d : extras) {
        if (windowCaptures.count(d.id)) continue;
        auto retry = windowRetryAfter.find(d.id);
        if (retry != windowRetryAfter.end() && retry->second > Platform::uptimeSeconds()) continue;
        auto sender = peer->displaySenders().find(d.id);
        if (sender == peer->displaySenders().end()) continue;
        // Creation.
        auto w = std::make_shared<WindowCapture>();
        w->topology = d;
        w->capture = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("Zorvik.monitor." + std::to_string(d.id)));
        std::weak_ptr<WindowCapture> weakCapture = w;
        // The capture queue sees the peer only weakly; the sender record is its own copy.
        w->capture->onFrame = [weakCapture, weakPeer, display = sender->second](const CaptureManager::SampleBuffer& s) {
            auto wc = weakCapture.lock();
            if (!wc) return;
            std::lock_guard lock(wc->lock);
            if (!wc->enabled) return;
            auto p = weakPeer.lock();
            if (!p) return;
            p->deliverExtraDisplayFrame(hostFrameSample(s), display);
            // This copy may be the last; a peer is torn down on the main actor.
            Platform::MainActor::post([p = std::move(p)]() mutable { p.reset(); });
        };
        windowCaptures[d.id] = w;
        const std::uint32_t id = d.id;
        w->capture->onError = [weakModel, weakCapture, id](std::exception_ptr, Platform::UUID) {
            Platform::MainActor::post([weakModel, weakCapture, id] { onWindowCaptureFailed(weakModel, weakCapture, id); });
        };
        const auto excluded = capture->excludedWindowIDs;
        w->start = Platform::SharedTask<void>::start(
            [](std::weak_ptr<AgentModel> weakModel, std::weak_ptr<WindowCapture> weakCapture,
               std::weak_ptr<NativePeer> weakPeer, std::set<std::uint32_t> excluded, std::uint32_t id) -> Platform::Task<void> {
                auto wc = weakCapture.lock();
                if (!wc) co_return;
                auto engine = wc->capture;
                wc.reset();
                auto failed = [&](const char* step, const std::exception& e) {
                    windowLog().info("window_capture_failed", {Platform::Log::pub("display", id),
                                                               Platform::Log::pub("step", step),
                                                               Platform::Log::pub("reason", std::string(e.what()))});
                    onWindowCaptureFailed(weakModel, weakCapture, id);
                };
                try {
                    co_await engine->updateExcludedWindows(excluded);
                } catch (const std::exception& e) {
                    failed("exclude", e);
                    co_return;
                }
                try {
                    co_await engine->setCursorVisible(true);
                } catch (const std::exception& e) {
                    failed("cursor", e);
                    co_return;
                }
                // The engine asks this just before its stream starts, on the main actor.
                auto shouldContinue = [weakModel, weakCapture, weakPeer, id]() -> bool {
                    auto m = weakModel.lock();
                    auto p = weakPeer.lock();
                    auto w = weakCapture.lock();
                    if (!m || !p || !w || !m->isCurrentPeer(p.get())) return false;
                    auto it = m->windowCaptures.find(id);
                    if (it == m->windowCaptures.end() || it->second != w) return false;
                    {
                        // A stop clears it as it cancels the start.
                        std::lock_guard lock(w->lock);
                        if (!w->enabled) return false;
                    }
                    return m->captureActive.get() && m->sharing.get() && !m->session->filesOnly &&
                           m->captureLockState() == 0;
                };
                // The same inventory starts the stream and gives the display's frame for input.
                std::vector<CaptureManager::Display> displays;
                try {
                    auto fetch = CaptureManager::fetchDisplays();
                    displays = co_await std::move(fetch);
                } catch (const std::exception& e) {
                    failed("displays", e);
                    co_return;
                }
                std::optional<Platform::ScreenCapture::Rect> bounds;
                for (const auto& d : displays)
                    if (d.displayID == id) bounds = d.frame;
                try {
                    co_await engine->start(id, windowCaptureSize, windowCaptureSize, windowCaptureFPS, displays,
                                           shouldContinue);
                } catch (const std::exception& e) {
                    failed("start", e); // a cancellation included
                    co_return;
                }
                auto m = weakModel.lock();
                auto w = weakCapture.lock();
                if (!m || !w) co_return;
                auto it = m->windowCaptures.find(id);
                if (it == m->windowCaptures.end() || it->second != w) co_return;
                w->bounds = bounds;
                w->ready = true;
                m->sendSessionReady();
            }(weakModel, weakCapture, weakPeer, excluded, id));
    }
}

} // namespace Kaldrevian
