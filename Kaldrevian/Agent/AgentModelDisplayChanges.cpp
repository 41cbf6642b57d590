// What follows a display transition or a display-configuration change: the
// frame-recovery check two seconds after a transition, the reconciliation of
// capture with the displays now present, the display-change task that
// refreshes geometry and monitor choices, and the resumption afterwards.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/AgentModelCaptureSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/ContinuousSleep.h"

namespace Kaldrevian {

using Platform::Log;
using Display = Platform::ScreenCapture::Display;
using CaptureSupport::awaitContinuityOperation;
using CaptureSupport::listed;

namespace {
// The chained operation's own failure is its own to report; the waiter goes on.
void noteFailure(const char* what, const std::exception& e) {
    Log("com.telvorani.kaldrevian", "DisplayPreparation").debug(what, {Log::pub("reason", std::string(e.what()))});
}

// Only a known lock (state 1) shuts the viewer out, and only if it has not announced support for
// locked sessions. Without a session a locked screen gives true, while an unknown state gives
// false.
bool lockedOut(const AgentModel& m) {
    return m.screenLockState() == 1 &&
           !(m.session && m.session->remote() && m.session->remote()->supportsLockedSession.value_or(false));
}
} // namespace

// ---- frame recovery ----

void AgentModel::cancelFrameRecoveryCheck() {
    // The new token also stops a check that has already moved on to the capture chain, which
    // cancelling the sleeping task cannot reach.
    frameRecoveryToken = UUID::random();
    if (frameRecoveryCheck) frameRecoveryCheck->cancel();
    frameRecoveryCheck.reset();
}

void AgentModel::scheduleFrameRecoveryCheck() {
    // 1, 2.
    cancelFrameRecoveryCheck();
    auto peer = currentPeer();
    // The session is read only after a current peer has been found.
    if (!peer || !sharing.get() || session->filesOnly || endingSessionID) return;
    // 3, 4.
    const UUID token = frameRecoveryToken;
    // A snapshot taken before the sleep. With 120 complete frames now, 121 after two seconds means
    // the stream is alive, while 120 again under the same output generation means it has stalled.
    const auto saved = capture->checkpoint();
    // Model and peer are held weakly, so a sleeping check does not keep a closed session alive for
    // two seconds.
    frameRecoveryCheck = Platform::spawn([](std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> weakPeer, UUID token,
                                            UUID generation, std::uint64_t completed) -> Platform::Task<void> {
        co_await Platform::sleepOnContinuousClock(Platform::seconds(2));
        // Named first: g++ 12 miscompiles a co_await inside an if condition here.
        const bool cancelled = co_await Platform::isCancelled();
        if (cancelled) co_return;
        auto m = weak.lock();
        if (!m || !weakPeer.lock() || m->frameRecoveryToken != token) co_return;
        // The check itself runs as a capture operation, so it cannot stop or start the stream in
        // the middle of another one.
        m->chainCaptureOperation([weakPeer, token, generation, completed](std::shared_ptr<AgentModel> model) {
            return frameRecoveryCheckOperation(model, weakPeer, token, generation, completed);
        });
    }(weak_from_this(), peer, token, saved.outputGeneration, saved.completeFrameCount));
}

Platform::Task<void> AgentModel::frameRecoveryCheckOperation(std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> weakPeer,
                                                             UUID token, UUID generation, std::uint64_t completed) {
    // 1 is the chain's; 2-4.
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    // Time has passed in the chain since the sleep ended, so the token, the peer and the ending
    // session are all tested again.
    if (!m || !peer || m->frameRecoveryToken != token || !m->isCurrentPeer(peer.get()) || m->endingSessionID) co_return;
    // In each of these states missing frames are expected or another path is already handling
    // capture, so a restart from here would get in its way.
    if (!m->sharing.get() || m->session->filesOnly || !m->screenCaptureVerified.get() || m->checkingScreenPermission.get() ||
        m->hostRecovery.get().sleeping || !m->displayPowerAllowsCapture() || m->displayChanging)
        co_return;
    if (lockedOut(*m)) co_return;
    // 5, 6. Frames arrive, or another output began since the transition.
    const bool active = m->captureActive.get();
    const auto fresh = m->capture->checkpoint();
    // Applies to an active capture only. An inactive one has no stream to judge and goes straight
    // on to the start below.
    if (active && (fresh.outputGeneration != generation || fresh.completeFrameCount != completed)) co_return;
    // 7. A stalled stream stops.
    if (m->captureActive.get()) {
        // Input and frame delivery are detached and the capture is marked inactive before the
        // awaited stop, so other tasks running meanwhile no longer see it as live.
        m->input->endSession();
        m->frames->setPeer(nullptr, true);
        m->setCaptureActive(false);
        auto manager = m->capture;
        // The strong reference is dropped for each await and taken again afterwards, so stopping a
        // slow capture does not hold the model alive.
        m.reset();
        co_await manager->stop();
        m = weak.lock();
        if (!m) co_return;
        auto draining = m->captureQueueBarrier();
        m.reset();
        co_await std::move(draining);
        m = weak.lock();
        if (!m) co_return;
    }
    // 8, 9.
    if (m->frameRecoveryToken != token || !m->isCurrentPeer(peer.get()) || m->endingSessionID) co_return;
    if (!m->sharing.get() || m->session->filesOnly) co_return;
    m->connectionStartupLogger.notice("display_transition_resume_capture", {});
    m->startCapture(peer, true);
}

// ---- reconciliation ----

Platform::Task<bool> AgentModel::reconcileDisplayConfiguration(std::optional<UUID> stopped) {
    // True means the change is dealt with here or belongs to newer work, and the caller stops.
    // False lets the caller go on to refresh geometry and resume. A value in stopped names the
    // capture generation that ended; without one, the call comes from a display change.
    auto self = shared_from_this();
    // 1-7.
    const UUID entry = displayConfigurationGeneration;
    if (!displayPowerAllowsCapture() || !sharing.get()) co_return false;
    if (session && session->filesOnly) co_return false;
    if (endingSessionID) co_return false;
    auto peer = currentPeer();
    if (!peer) co_return false;
    if (!geometry) co_return false;
    const std::uint32_t captured = geometry->displayID;
    // 8.
    if (!stopped && displayChanging) co_return true;
    // 9.
    std::vector<Display> displays;
    try {
        auto fetching = CaptureManager::fetchDisplays();
        displays = co_await std::move(fetching);
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        co_return false;
    }
    // These three read the live members on every call, so they can be repeated after each await. A
    // lost session gives false, while a replaced display or a newer change gives true.
    auto sameSession = [&] { return isCurrentPeer(peer.get()) && sharing.get() && !endingSessionID; };
    auto sameDisplay = [&] { return geometry && geometry->displayID == captured; };
    auto superseded = [&] { return displayConfigurationGeneration != entry || displayChanging; };
    // 10-12.
    if (!sameSession()) co_return false;
    if (!sameDisplay()) co_return true;
    if (!stopped && superseded()) co_return true;
    std::optional<std::uint32_t> preserved;
    if (listed(displays, captured)) {
        // 13.
        if (!captureActive.get()) co_return false;
        if (!stopped || *stopped != capture->generation) co_return false;
        if (screenStreamingAllowed() && session) {
            const std::uint32_t physical = desktopDisplayFit->mirror.physicalDisplayID(captured);
            const auto owned = desktopDisplayFit->sessionDisplays(session->sessionID);
            // If this session owns the physical display behind the captured one, its number goes
            // along to the restart operation.
            if (std::find(owned.begin(), owned.end(), physical) != owned.end()) preserved = physical;
        }
    } else {
        // 14.
        monitorContinuity->requestRefresh();
        co_await awaitContinuityOperation(monitorContinuity);
        if (!sameSession()) co_return false;
        if (superseded()) co_return true;
        if (!sameDisplay()) co_return true;
        std::vector<Display> again;
        try {
            auto fetching = CaptureManager::fetchDisplays();
            again = co_await std::move(fetching);
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            co_return false;
        }
        if (!sameSession()) co_return false;
        if (superseded()) co_return true;
        if (!sameDisplay()) co_return true;
        // The display came back in the second list, so the running capture keeps its target and
        // nothing is restarted.
        if (listed(again, captured)) co_return true;
        // No display could be chosen for capture, so no restart is queued and the caller carries
        // on.
        if (!chooseCaptureDisplay(again)) co_return false;
    }
    // The restart, as the next capture operation.
    displayChanging = true;
    std::weak_ptr<NativePeer> weakPeer = peer;
    auto restart = chainCaptureOperation([weakPeer, captured, preserved, stopped, displays, entry](std::shared_ptr<AgentModel> m) {
        return captureRestartOperation(m, weakPeer, captured, preserved, stopped, displays, entry);
    });
    try {
        co_await restart.value();
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        // A failed restart is logged and the code goes on, so the flag below is still lowered and
        // a waiting change can be scheduled.
        noteFailure("capture_restart_failed", e);
    }
    // If something else lowered the flag during the await, the pending change is not scheduled
    // from here.
    const bool was = displayChanging;
    displayChanging = false;
    if (was) schedulePendingDisplayChange();
    co_return true;
}

// ---- the display-change task ----

void AgentModel::reconcileDisplayChange(UUID generation) {
    // Each generation gets its own task, and the task gives up wherever it finds a newer one, so
    // in a burst of changes only the latest runs through to the resume.
    startTask([weak = weak_from_this(), generation]() -> Platform::Task<void> {
        auto m = weak.lock();
        // 1.
        if (!m || m->displayConfigurationGeneration != generation) co_return;
        // 2.
        if (!m->desktopDisplayFit->deferredRestores.empty()) {
            auto restores = m->chainCaptureOperation([](std::shared_ptr<AgentModel> model) -> Platform::Task<void> {
                auto fit = model->desktopDisplayFit;
                // Only the fit object is needed for the restores, so the model is released while
                // they run.
                model.reset();
                co_await fit->runDeferredRestores();
            });
            m.reset();
            try {
                co_await restores.value();
            } catch (const Platform::CancellationError&) {
                throw;
            } catch (const std::exception& e) {
                noteFailure("deferred_restores_failed", e);
            }
            m = weak.lock();
            if (!m || m->displayConfigurationGeneration != generation) co_return;
        }
        // 3, 4.
        auto reconciling = m->reconcileDisplayConfiguration(std::nullopt);
        m.reset();
        const bool handled = co_await std::move(reconciling);
        if (handled) co_return;
        m = weak.lock();
        if (!m || m->displayConfigurationGeneration != generation) co_return;
        // 5, 6.
        if (m->sharing.get() && m->captureActive.get() && m->geometry) {
            // Copied, because the model is released during the fetch and its geometry may be
            // replaced in that time.
            const DisplayGeometry remembered = *m->geometry;
            std::optional<std::vector<Display>> displays;
            m.reset();
            try {
                auto fetching = CaptureManager::fetchDisplays();
                displays = co_await std::move(fetching);
            } catch (const Platform::CancellationError&) {
                throw;
            } catch (const std::exception&) {
                // No inventory: nothing to refresh; the resume below still runs.
            }
            m = weak.lock();
            if (!m) co_return;
            // The list is used only if nothing relevant changed during the fetch. The same epoch
            // shows that the geometry is still the one remembered, so the new frame is not applied
            // to another capture's geometry.
            if (displays && m->displayConfigurationGeneration == generation && m->geometry &&
                m->geometry->epoch == remembered.epoch && m->captureActive.get() && !m->displayChanging) {
                m->availableDisplays = m->monitorChoices(*displays);
                std::optional<DisplayGeometry> moved;
                for (const auto& d : *displays)
                    if (d.displayID == remembered.displayID)
                        moved = remembered.withLogicalFrame({d.frame.x, d.frame.y, d.frame.width, d.frame.height});
                if (moved) {
                    // Only the logical frame is replaced. If the display moved from x 0 to x 1920,
                    // the geometry takes the new origin while the capture goes on running.
                    m->geometry = *moved;
                    m->refreshSessionPermissions();
                } else {
                    // The remembered display is not in the new list, so there is no frame to apply
                    // and the session-ready message is sent instead.
                    m->sendSessionReady();
                }
            }
        }
        // 7.
        if (m->displayConfigurationGeneration == generation) m->resumeAfterDisplayChange();
    });
}

void AgentModel::resumeAfterDisplayChange() {
    // 1, 2.
    startCodeConnectionIfPossible();
    // A viewer is connected but nothing is being captured, so capture starts again and the
    // function ends there. Only lock state 1 holds it back; an unknown state does not. A peer that
    // is recovering its connection is left alone.
    if (auto peer = currentPeer(); peer && screenLockState() != 1 && !captureActive.get() && !peer->recoveringConnection()) {
        startCapture(peer, false);
        return;
    }
    // 3-5.
    if (!restartWhenScreenReturns) return;
    // These conditions return with the flag still set, so a later display change can try again.
    if (busy.get() || sharing.get() || !cloud->isSignedIn() || !startSharingOnLaunch_ || !screenAllowed.get()) return;
    // Cleared just before the start, so one return of the screen starts sharing once.
    restartWhenScreenReturns = false;
    startSharing(false);
}

} // namespace Kaldrevian
