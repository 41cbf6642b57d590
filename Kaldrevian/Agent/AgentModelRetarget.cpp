// Moving capture onto another display while a session goes on: the
// re-targeting itself with its standby-display and rollback fallbacks, the
// viewer's display fit that pauses capture around a mode change, and the
// viewer's monitor switch.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/AgentModelCaptureStop.h"
#include "Kaldrevian/Agent/AgentModelCaptureSupport.h"
#include "Kaldrevian/Capture/CaptureError.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"

#include <algorithm>

namespace Kaldrevian {

using Platform::Log;
using Display = Platform::ScreenCapture::Display;
using CaptureSupport::awaitContinuityOperation;
using CaptureSupport::listed;

namespace {
void sendChangingDisplay(NativePeer& peer) {
    peer.sendControl(ControlMessage{ControlMessage::ChangingDisplay{}}, "control-reliable");
}

void sendFitResult(NativePeer& peer, DisplayFitResult result, std::optional<UUID> requestID) {
    peer.sendControl(ControlMessage{ControlMessage::DisplayFitResult{result, requestID}}, "control-reliable");
}

void sendFitResult(NativePeer& peer, DisplayFitResult result, std::optional<UUID> requestID, const DesktopDisplayFit& fit,
                   std::uint32_t display) {
    sendFitResult(peer, result, requestID);
    if (fit.onAnswer) fit.onAnswer(result, display);
}
} // namespace

// ---- re-targeting ----

Platform::Task<bool> AgentModel::retargetCapture(std::uint32_t displayID, std::shared_ptr<NativePeer> peer, bool renewTrack,
                                                 std::optional<std::uint32_t> rollbackDisplayID,
                                                 std::optional<std::uint32_t> rejectedMonitorID, bool continuityRecovery,
                                                 std::optional<std::uint32_t> fallbackDisplayID, bool displayTransition) {
    auto self = shared_from_this();
    auto target = [this, &peer] { return session && isCurrentPeer(peer.get()) && !endingSessionID; };
    // 1, 2.
    if (!screenCaptureVerified.get() || checkingScreenPermission.get()) {
        captureUnavailable = true;
        updateAudioCapture();
        sendPreVideoStatus();
        co_return false;
    }
    if (!target()) co_return false;
    // 3, 4.
    if (auto stream = peer->zorvikStreamMode() ? peer->zorvikStream() : nullptr) {
        auto reading = stream->frameFloor();
        monitorFrameFloor = co_await std::move(reading);
    } else {
        monitorFrameFloor = peer->zorvikStreamMode() ? std::optional<double>(Platform::uptimeSeconds()) : std::nullopt;
    }
    if (!target()) co_return false;

    std::exception_ptr error;
    std::vector<Display> inventory;
    bool usedFallback = false;
    try {
        // 5-7.
        if (renewTrack) peer->replaceScreenTrack();
        if (!target()) co_return false;
        auto starting = startCaptureStream(displayID, std::nullopt, peer, fallbackDisplayID, displayTransition);
        auto started = co_await std::move(starting);
        inventory = std::move(started.first);
        usedFallback = started.second;
    } catch (...) {
        error = std::current_exception();
    }
    auto manager = capture;
    if (!error) {
        // 8. The start belongs to a session that is gone.
        if (!target()) {
            co_await stopSessionCapture(manager);
            co_return false;
        }
        // 9, 10.
        setCaptureActive(true);
        captureUnavailable = false;
        screenAllowed = true;
        if (!manager->activeDisplay) error = std::make_exception_ptr(CaptureError::noDisplay());
    }
    if (!error) {
        // 11-13.
        const auto active = *manager->activeDisplay;
        preferredCaptureDisplayID = desktopDisplayFit->mirror.physicalDisplayID(active.displayID);
        DisplayGeometry g;
        g.epoch = UUID::random();
        g.displayID = active.displayID;
        g.originX = active.frame.x;
        g.originY = active.frame.y;
        g.logicalWidth = active.frame.width;
        g.logicalHeight = active.frame.height;
        g.pixelWidth = manager->width;
        g.pixelHeight = manager->height;
        geometry = g;
        availableDisplays = monitorChoices(inventory);
        // 14, 15.
        frames->setPeer(peer, false);
        applyQualityDecision(peer);
        refreshSessionPermissions(rejectedMonitorID);
        co_return !usedFallback;
    }

    // 16, 17.
    if (!target()) co_return false;
    input->endSession();
    const bool retryable = isRetryableCaptureError(error);
    // 18. The standby display, when the requested display has vanished.
    if (!fallbackDisplayID && continuityRecovery && screenLockState() != 1 && retryable) {
        std::optional<std::vector<Display>> first;
        try {
            auto fetching = CaptureManager::fetchDisplays();
            first = co_await std::move(fetching);
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // No inventory: the rollback below decides.
        }
        if (first && !listed(*first, displayID)) {
            monitorContinuity->requestRefresh();
            co_await awaitContinuityOperation(monitorContinuity);
            std::optional<std::vector<Display>> second;
            try {
                auto fetching = CaptureManager::fetchDisplays();
                second = co_await std::move(fetching);
            } catch (const Platform::CancellationError&) {
                throw;
            } catch (const std::exception&) {
                // Decided below: no standby display to move to.
            }
            if (!target() || !sharing.get() || session->filesOnly) co_return false;
            if (second) {
                if (auto chosen = chooseCaptureDisplay(*second)) {
                    auto nested = retargetCapture(*chosen, peer, false, std::nullopt, std::nullopt, false, std::nullopt, false);
                    co_await std::move(nested);
                    co_return false;
                }
            }
        }
    }
    // 19.
    if (!target()) co_return false;
    frames->setPeer(nullptr, true);
    if (rollbackDisplayID && retryable && screenLockState() != 1) {
        auto nested = retargetCapture(desktopDisplayFit->captureDisplayID(*rollbackDisplayID), peer, false, std::nullopt,
                                      displayID, false, std::nullopt, false);
        co_await std::move(nested);
        co_return false;
    }
    setCaptureActive(false);
    reportCaptureFailure(peer);
    co_return false;
}

// ---- the viewer's display fit ----

bool AgentModel::isDisplayFitCurrent(const NativePeer* peer, const UUID& sessionID, const UUID& generation) const {
    return session && isCurrentPeer(peer) && session->sessionID == sessionID && fitGeneration == generation &&
           sharing.get() && !session->filesOnly && !endingSessionID;
}

Platform::Task<void> AgentModel::runDisplayFit(std::shared_ptr<AgentModel> model, std::shared_ptr<NativePeer> strongPeer,
                                               UUID generation, UUID sessionID, DisplayFitRequest request,
                                               std::optional<DisplayGeometry> captured) {
    // 2. Held weakly from here on.
    std::weak_ptr<AgentModel> weak = model;
    std::weak_ptr<NativePeer> weakPeer = strongPeer;
    model.reset();
    strongPeer.reset();
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    if (!m || !peer) co_return;
    // 3.
    if (!m->isDisplayFitCurrent(peer.get(), sessionID, generation)) co_return;
    // 4.
    if (!m->captureActive.get() || !m->input->enabled || !m->geometry || m->geometry->epoch != request.epoch ||
        !m->screenStreamingAllowed()) {
        sendFitResult(*peer, DisplayFitResult::failed, request.requestID, *m->desktopDisplayFit,
                      m->geometry ? m->geometry->displayID : 0);
        co_return;
    }
    // 5, 6.
    const std::uint32_t fitted = m->desktopDisplayFit->mirror.physicalDisplayID((captured ? *captured : *m->geometry).displayID);
    bool single = m->availableDisplays.size() == 1;
    if (request.preserveExistingDesktop.value_or(false))
        single = request.preserveWindowsForCustomMode.value_or(false) ||
                 (single && m->monitorContinuity->displayID.get() == std::optional<std::uint32_t>(fitted));
    // 7-9.
    const bool paused = m->desktopDisplayFit->needsChange(request, fitted, sessionID, single);
    if (paused) {
        m->input->endSession();
        m->frames->setPeer(nullptr, true);
        sendChangingDisplay(*peer);
        auto manager = m->capture;
        m.reset();
        peer.reset();
        co_await manager->stop();
        m = weak.lock();
        peer = weakPeer.lock();
        if (!m || !peer) co_return;
        m->setCaptureActive(false);
        auto draining = m->captureQueueBarrier();
        m.reset();
        peer.reset();
        co_await std::move(draining);
        m = weak.lock();
        peer = weakPeer.lock();
        if (!m || !peer) co_return;
        // 10.
        if (!m->isDisplayFitCurrent(peer.get(), sessionID, generation)) co_return;
        if (!m->screenStreamingAllowed()) {
            sendFitResult(*peer, DisplayFitResult::failed, request.requestID, *m->desktopDisplayFit, fitted);
            m->startCapture(peer, false);
            co_return;
        }
    }
    // 11.
    peer->appendLocalStage(request.enabled ? "fit_resize_begin" : "fit_restore_begin");
    auto fit = m->desktopDisplayFit;
    m.reset();
    peer.reset();
    auto applying = fit->apply(request, fitted, sessionID, single);
    const DisplayFitResult applied = co_await std::move(applying);
    m = weak.lock();
    peer = weakPeer.lock();
    if (!m || !peer) co_return;
    // 12.
    if (!m->isDisplayFitCurrent(peer.get(), sessionID, generation)) co_return;
    DisplayFitResult reported = applied;
    if (!m->screenStreamingAllowed()) {
        m.reset();
        peer.reset();
        auto restoring = fit->restore(sessionID, "fit_permission_changed");
        co_await std::move(restoring);
        m = weak.lock();
        peer = weakPeer.lock();
        if (!m || !peer || !m->isDisplayFitCurrent(peer.get(), sessionID, generation)) co_return;
        sendFitResult(*peer, DisplayFitResult::failed, request.requestID, *fit, fitted);
        if (paused) m->startCapture(peer, false);
        co_return;
    }
    if (paused) {
        const auto fallback = applied == DisplayFitResult::matched ? std::optional<std::uint32_t>(fitted) : std::nullopt;
        auto moving = m->retargetCapture(fit->captureDisplayID(fitted), peer, false, std::nullopt, std::nullopt, true,
                                         fallback, true);
        m.reset();
        const bool moved = co_await std::move(moving);
        m = weak.lock();
        if (!m) co_return;
        const bool passOn = applied == DisplayFitResult::unavailable || applied == DisplayFitResult::mirrored ||
                            applied == DisplayFitResult::failed;
        if (!moved && !passOn) reported = m->captureActive.get() ? DisplayFitResult::unavailable : DisplayFitResult::failed;
    }
    // 13.
    if (!m->isDisplayFitCurrent(peer.get(), sessionID, generation)) co_return;
    m->logFitRequestEnd(reported);
    peer->appendLocalStage("fit_resize_result=" + fitResultText(reported));
    sendFitResult(*peer, reported, request.requestID, *fit, fitted);
}

// ---- the viewer's monitor switch ----

Platform::Task<void> AgentModel::runMonitorSelection(std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> weakPeer,
                                                     std::uint32_t current, std::uint32_t requested) {
    // 1 is the chain's; 2.
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    if (!m || !peer) co_return;
    auto target = [&] { return m->session && m->isCurrentPeer(peer.get()) && !m->endingSessionID; };
    // 3.
    if (!m->sharing.get() || !target()) co_return;
    // 4.
    m->input->endSession();
    m->frames->setPeer(nullptr, true);
    sendChangingDisplay(*peer);
    auto manager = m->capture;
    m.reset();
    co_await manager->stop();
    m = weak.lock();
    if (!m) co_return;
    m->setCaptureActive(false);
    auto draining = m->captureQueueBarrier();
    m.reset();
    co_await std::move(draining);
    m = weak.lock();
    // 5.
    if (!m || !target()) co_return;
    // 6.
    auto fit = m->desktopDisplayFit;
    const UUID sessionID = m->session->sessionID;
    m.reset();
    auto restoring = fit->restore(sessionID, "viewer_monitor_selection");
    const DisplayFitResult restored = co_await std::move(restoring);
    m = weak.lock();
    if (!m || !target()) co_return;
    // 7, 8.
    if (restored == DisplayFitResult::restored) {
        auto moving = m->retargetCapture(requested, peer, !peer->zorvikStreamMode(), current, std::nullopt, false,
                                         std::nullopt, false);
        co_await std::move(moving);
    } else {
        auto moving = m->retargetCapture(fit->captureDisplayID(current), peer, false, std::nullopt, requested, false,
                                         std::nullopt, false);
        co_await std::move(moving);
    }
}

} // namespace Kaldrevian
