// The capture operation that brings the host's screen to the session's peer:
// inventory, display preference, the initial display fit, the stream start
// with its fitted-display fallback, publication of geometry and monitors,
// and the failure handling; the quality decision applied once it runs.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/CaptureError.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

using Platform::Log;

namespace {
// Brings the host's screen to one peer as a coroutine on the capture-operation chain, and deals
// with streams that fail or stop later. An attempt checks the session, fits the display if asked,
// starts a stream, and then publishes geometry, monitors and quality. The session can change at
// each suspension, so peer, session and stream generation are checked again after waits before
// state is changed. Errors travel up as exceptions to captureOperationBody, which reports them
// before it closes the attempt. The mark verifyingCaptureGeneration keeps the stop handler and a
// start still waiting for its first frame from both acting on one error.
std::int64_t millisSince(double start) { return std::int64_t((Platform::uptimeSeconds() - start) * 1000); }

// Platform::Error is tried first so that its localized text is used; what() serves for other
// standard exceptions. The text ends up in the status shown to the user.
std::string agentModelCaptureOperationDescribe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Platform::Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The type behind an exception_ptr can only be learned by throwing it again. The pointer must not
// be null, which the caller tests first.
bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}
} // namespace

// ---- capture callbacks ----

void AgentModel::installCaptureCallbacks() {
    // The callbacks are set once and keep the forwarder that was current then. Replacing the
    // frames member afterwards does not redirect frames.
    if (captureCallbacksInstalled) return;
    captureCallbacksInstalled = true;
    // The frame callback runs on the capture queue and holds the forwarder,
    // never the model; the error callback hops to the main actor.
    std::weak_ptr<AgentModel> weak = weak_from_this();
    auto forwarder = frames;
    capture->onFrame = [forwarder](const CaptureManager::SampleBuffer& sample) { forwarder->deliverFrame(sample); };
    capture->onError = [weak](std::exception_ptr error, UUID generation) {
        Platform::MainActor::post([weak, error, generation] {
            if (auto m = weak.lock()) m->handleCaptureStopped(error, generation);
        });
    };
}

// ---- the operation ----

Platform::Task<void> AgentModel::captureOperationBody(std::shared_ptr<AgentModel> m, std::weak_ptr<NativePeer> weakPeer,
                                                      const void* peerID, bool displayTransition, double queuedAt) {
    // 1, 2: the chain awaited the previous operation and loaded the model.
    std::weak_ptr<AgentModel> weak = m;
    // The error is stored so that success, failure and cancellation all go on to the same closing
    // steps below.
    std::exception_ptr failure;
    try {
        co_await m->runCaptureOperation(weakPeer, displayTransition, queuedAt);
    } catch (...) {
        failure = std::current_exception();
    }
    m = weak.lock();
    if (!m) co_return;
    // The failure is handled before the attempt is finished because the handler may mark capture
    // unavailable or end the session, and finishCaptureAttempt reads both before it starts another
    // attempt. A cancellation is not reported, since it means the attempt was given up and not
    // that capture broke.
    if (failure && !isCancellation(failure)) m->handleCaptureFailure(weakPeer, failure);
    m->finishCaptureAttempt(peerID, weakPeer);
}

// Tells whether an attempt for this peer should still go on. It is asked again after suspensions,
// since sharing may stop or the peer may be replaced meanwhile. The session pointer is tested
// before filesOnly is read through it.
bool AgentModel::captureSessionCheck(const NativePeer* peer, bool filesOnlyMatters) const {
    return sharing.get() && session && (!filesOnlyMatters || !session->filesOnly) && isCurrentPeer(peer) && !endingSessionID;
}

// Returning quietly means there is nothing more to do for this peer; throwing means capture failed
// and the caller must report it. A step added after a co_await needs its own session check before
// it changes state.
Platform::Task<void> AgentModel::runCaptureOperation(std::weak_ptr<NativePeer> weakPeer, bool displayTransition,
                                                     double queuedAt) {
    auto self = shared_from_this();
    std::weak_ptr<AgentModel> weak = self;
    auto peer = weakPeer.lock();
    if (!peer) co_return;
    // 3, 4.
    if (!captureSessionCheck(peer.get(), true)) co_return;
    // A running stream is left alone unless a display fit is still due or another display was
    // selected.
    if (captureActive.get() && !needsInitialDisplayFit() && !captureSelectionPending) co_return;
    // 5.
    auto manager = capture;
    installCaptureCallbacks();
    // 6-8.
    auto inventory = CaptureManager::fetchDisplays();
    auto displays = co_await std::move(inventory);
    if (auto chosen = chooseCaptureDisplay(displays))
        preferredCaptureDisplayID = desktopDisplayFit->mirror.physicalDisplayID(*chosen);
    displayFitLogger.notice("monitor_selection",
                            {Log::pub("initial", preferredCaptureDisplayID.value_or(0)), Log::pub("user_main", userMainDisplayID.value_or(0)),
                             Log::pub("system_main", environment.displaySnapshot().mainDisplayID),
                             Log::pub("count", std::int64_t(displays.size())), Log::pub("fit", needsInitialDisplayFit())});
    // 9.
    if (captureSelectionPending && captureActive.get()) co_await stopCaptureForRestart();
    // 10, 11.
    monitorContinuity->setEnabled(sharing.get() && keepMacAwake_ && maintainMonitorContinuity_);
    // The session is checked again right after this wait, before the fit below reads it.
    co_await monitorContinuity->settled();
    if (!captureSessionCheck(peer.get(), false)) co_return;

    // Both set: a fitted display is ready and the physical one is the way back. Only prepared set:
    // capture the physical display with no way back. Neither set: choose a display from a fresh
    // inventory.
    std::optional<std::uint32_t> prepared, fallback;
    if (needsInitialDisplayFit()) {
        // 12-24.
        bool finished = false;
        // The callee writes through references into this coroutine's frame, which stays alive
        // because this coroutine is suspended until the callee ends.
        co_await initialDisplayFit(peer, prepared, fallback, finished);
        if (finished) co_return;
    }
    // 25, 26.
    captureSelectionPending = false;
    // Capture that is still active here was stopped neither for a new selection nor for a fit, so
    // the running stream is kept and only the peer and its permissions are renewed.
    if (captureActive.get()) {
        frames->setPeer(peer, false);
        refreshSessionPermissions();
        co_return;
    }
    // 27.
    if (!screenCaptureVerified.get() || checkingScreenPermission.get()) {
        // Besides telling the viewer, this mark keeps finishCaptureAttempt from starting the next
        // attempt at once while the check is still open.
        captureUnavailable = true;
        remoteUnlockNotice = std::string("Mac 홈에서 화면 캡처 확인을 마쳐 주세요.");
        sendPreVideoStatus();
        co_return;
    }
    // 28-31.
    const double inventoryStart = Platform::uptimeSeconds();
    // Stays empty when the fit prepared a display; startCaptureStream then fetches the list
    // itself.
    std::optional<std::vector<Platform::ScreenCapture::Display>> list;
    if (!prepared) {
        auto fresh = CaptureManager::fetchDisplays();
        list = co_await std::move(fresh);
    }
    if (!captureSessionCheck(peer.get(), true)) co_return;
    std::optional<std::uint32_t> target = prepared;
    // Reading the list is valid here: an empty target means nothing was prepared, and in that case
    // the list was fetched above.
    if (!target) target = chooseCaptureDisplay(*list);
    if (!target) throw CaptureError::noDisplay();
    // 32-34.
    const double streamStart = Platform::uptimeSeconds();
    auto starting = startCaptureStream(*target, list, peer, fallback, displayTransition);
    auto [started, usedFallback] = co_await std::move(starting);
    // The fit had been recorded as matched, but the stream now runs on the original display, so
    // the recorded result is corrected.
    if (usedFallback && preparedDisplayFit) preparedDisplayFit->result = DisplayFitResult::unavailable;
    displayFitLogger.notice("capture_prepare", {Log::pub("inventory_ms", std::int64_t((streamStart - inventoryStart) * 1000)),
                                                Log::pub("capture_ms", millisSince(streamStart)),
                                                Log::pub("queued_total_ms", millisSince(queuedAt))});
    // 35.
    if (!captureSessionCheck(peer.get(), true)) {
        // The stream started while the session went away. It has no owner and captureActive was
        // not raised for it, so it has to be stopped here.
        co_await manager->stop();
        co_return;
    }
    // 36, 37.
    if (!manager->activeDisplay) throw CaptureError::noDisplay();
    const auto active = *manager->activeDisplay;
    const auto snapshot = environment.displaySnapshot();
    const std::uint32_t physical = desktopDisplayFit->mirror.physicalDisplayID(active.displayID);
    displayFitLogger.notice("capture_selected", {Log::pub("display", active.displayID), Log::pub("physical", physical),
                                                 Log::pub("main", snapshot.mainDisplayID),
                                                 Log::pub("mirror_source", snapshot.facts(active.displayID).mirrors)});
    // 38.
    preferredCaptureDisplayID = physical;
    DisplayGeometry g;
    // Each successful start gets a fresh epoch, even for the same display, so two geometries of
    // the same size can still be told apart.
    g.epoch = UUID::random();
    g.displayID = active.displayID;
    g.originX = active.frame.x;
    g.originY = active.frame.y;
    g.logicalWidth = active.frame.width;
    g.logicalHeight = active.frame.height;
    g.pixelWidth = manager->width;
    g.pixelHeight = manager->height;
    geometry = g;
    availableDisplays = monitorChoices(started);
    // Geometry and the monitor list are stored before the flag is raised, so code that tests the
    // flag finds them already filled in.
    setCaptureActive(true);
    screenAllowed = true;
    frames->setPeer(peer, false);
    applyQualityDecision(peer);
    refreshSessionPermissions();
}

// Input ends and the forwarder lets go of the peer before the stream stops, so frames that arrive
// during the stop find no peer to go to. captureActive falls once the stop has completed.
Platform::Task<void> AgentModel::stopCaptureForRestart() {
    input->endSession();
    frames->setPeer(nullptr, true);
    auto manager = capture;
    co_await manager->stop();
    setCaptureActive(false);
    co_await captureQueueBarrier();
}

// Applies the size the session asked for and reports through its references. With finished set,
// the caller must return; otherwise it goes on with prepared and fallback, which may both be
// empty. The caller has made sure that a session with a requested fit exists.
Platform::Task<void> AgentModel::initialDisplayFit(std::shared_ptr<NativePeer> peer, std::optional<std::uint32_t>& prepared,
                                                   std::optional<std::uint32_t>& fallback, bool& finished) {
    auto self = shared_from_this();
    // 12-14.
    const UUID sessionID = session->sessionID;
    // Taken by copy, like the session ID, before the first suspension: the session may be gone
    // when this coroutine resumes, and a restore still needs the ID it was applied under.
    const DisplayFitSelection selection = *session->initialDisplayFit;
    const bool virtualDisplays = false; // no helper-made displays on this build
    auto inventory = CaptureManager::fetchDisplays();
    auto displays = co_await std::move(inventory);
    auto chosen = chooseCaptureDisplay(displays);
    if (!chosen) throw CaptureError::noDisplay();
    const std::uint32_t physical = desktopDisplayFit->mirror.physicalDisplayID(*chosen);
    // 15-17.
    DisplayFitRequest request;
    request.epoch = UUID::random();
    request.width = selection.width;
    request.height = selection.height;
    request.enabled = selection.enabled;
    // With virtualDisplays false the requested scale is left out of the request, and it is also
    // removed from the recorded outcome, so the scale is not reported as applied.
    if (virtualDisplays) request.uiScale = selection.uiScale;
    const double fitStart = Platform::uptimeSeconds();
    const bool single = monitorChoices(displays).size() == 1;
    // 18-20.
    if (captureActive.get() && desktopDisplayFit->needsChange(request, physical, sessionID, single))
        co_await stopCaptureForRestart();
    if (!captureSessionCheck(peer.get(), true)) {
        finished = true;
        co_return;
    }
    // Without permission to stream, no fit is tried. Nothing is prepared and finished stays false,
    // so the caller goes on and picks the display itself.
    if (!screenStreamingAllowed()) co_return;
    // 21.
    peer->appendLocalStage("fit_initial_begin");
    auto applying = desktopDisplayFit->apply(request, physical, sessionID, single);
    const DisplayFitResult result = co_await std::move(applying);
    // 22.
    if (!captureSessionCheck(peer.get(), true)) {
        // The display was changed for a session that is no longer current, so the change is taken
        // back before the attempt ends.
        auto restoring = desktopDisplayFit->restore(sessionID, "initial_session_changed");
        co_await std::move(restoring);
        finished = true;
        co_return;
    }
    auto logFit = [&](std::uint32_t captureID) {
        const auto snapshot = environment.displaySnapshot();
        displayFitLogger.notice("initial_fit", {Log::pub("mode_ms", millisSince(fitStart)), Log::pub("result", fitResultText(result)),
                                                Log::pub("physical", physical), Log::pub("capture", captureID),
                                                Log::pub("main", snapshot.mainDisplayID),
                                                Log::pub("mirror_source", snapshot.facts(physical).mirrors)});
    };
    // 23.
    if (!screenStreamingAllowed()) {
        auto restoring = desktopDisplayFit->restore(sessionID, "initial_permission_changed");
        const DisplayFitResult restored = co_await std::move(restoring);
        // The display may be left in the wrong mode, so no stream is started on it and the user is
        // told instead.
        if (restored == DisplayFitResult::failed) {
            captureUnavailable = true;
            status = std::string("Mac 화면 설정 복원 실패 · 디스플레이 설정을 확인해 주세요.");
            sendPreVideoStatus();
            finished = true;
            co_return;
        }
        // The fit was undone, so its outcome is dropped and the physical display is captured.
        // Without a fallback, a failed start is not retried on another display.
        preparedDisplayFit.reset();
        prepared = physical;
        logFit(physical);
        co_return;
    }
    // 24.
    initialDisplayFitSession = sessionID;
    peer->appendLocalStage("fit_initial_result=" + fitResultText(result));
    InitialDisplayFitResult outcome;
    outcome.selection = selection;
    if (!virtualDisplays) outcome.selection.uiScale.reset();
    outcome.result = result;
    preparedDisplayFit = outcome;
    // For example, if physical display 1 is to be captured as display 5, prepared becomes 5 and
    // fallback 1. The start then waits for a first frame from 5 and can return to 1. With another
    // result both stay empty and the caller chooses anew.
    if (result == DisplayFitResult::matched) {
        prepared = desktopDisplayFit->captureDisplayID(physical);
        fallback = physical;
    }
    logFit(prepared.value_or(physical));
}

// Acts only for the session's current peer, so a late failure of a replaced peer changes nothing.
// A retryable error with the screen permission in place keeps the session and sends a status;
// other cases end it.
void AgentModel::handleCaptureFailure(const std::weak_ptr<NativePeer>& weakPeer, std::exception_ptr error) {
    auto peer = weakPeer.lock();
    if (!peer || !isCurrentPeer(peer.get()) || endingSessionID) return;
    frames->setPeer(nullptr, true);
    if (isRetryableCaptureError(error) && screenAllowed.get()) {
        const bool locked = screenLockState() == 1;
        // A locked screen is reported as waiting for the unlock and not as a capture that cannot
        // run, so this mark is left untouched.
        if (!locked) captureUnavailable = true;
        status = locked ? std::string("Mac 잠금 해제 대기 중") : "화면 전송을 시작하지 못했습니다: " + agentModelCaptureOperationDescribe(error);
        OperationalDiagnostics::shared().storeFailureLog(peer->connectionDiagnostics("capture_failed"));
        sendPreVideoStatus();
        return;
    }
    endSession(Platform::localized("화면 캡처를 다시 시작하지 못했습니다: ") + agentModelCaptureOperationDescribe(error), std::string("capture_failed"));
}

// Closes an attempt only if its ID is still the recorded one. The ID is cleared before the
// follow-up work, so a new attempt started below does not meet the old one's mark.
void AgentModel::finishCaptureAttempt(const void* peerID, const std::weak_ptr<NativePeer>& weakPeer) {
    if (captureResumePeerID != peerID) return;
    captureResumePeerID.reset();
    schedulePendingDisplayChange();
    auto peer = weakPeer.lock();
    if (!peer) return;
    // A display fit may still be due when the attempt ends, and one more attempt is started for
    // it. An unavailable capture blocks this, or a failing attempt would start its successor
    // without end.
    if (isCurrentPeer(peer.get()) && needsInitialDisplayFit() && !endingSessionID && !captureUnavailable)
        startCapture(peer, false);
}

// ---- stream start ----

Platform::Task<std::pair<std::vector<Platform::ScreenCapture::Display>, bool>> AgentModel::startCaptureStream(
    std::uint32_t displayID, std::optional<std::vector<Platform::ScreenCapture::Display>> displays,
    std::shared_ptr<NativePeer> peer, std::optional<std::uint32_t> fallbackDisplayID, bool displayTransition) {
    auto self = shared_from_this();
    // 1, 2.
    if (!session) throw Platform::CancellationError();
    // Both attempts below are bound to this ID, so a session that takes over during the fallback
    // is not given this stream.
    const UUID sessionID = session->sessionID;
    // A fitted display or one in transition may start without delivering pictures, so for these
    // the start counts only once a first frame has arrived.
    const bool verify = fallbackDisplayID || displayTransition;
    std::vector<Platform::ScreenCapture::Display> list;
    std::exception_ptr first;
    try {
        if (displays) list = *displays;
        else {
            auto fetch = CaptureManager::fetchDisplays();
            list = co_await std::move(fetch);
        }
        // 3.
        co_await streamAttempt(displayID, list, peer, sessionID, verify, fallbackDisplayID ? "fit_fitted_frame" : "");
        co_return std::pair{list, false};
    } catch (...) {
        // co_await is not allowed inside a catch block, so the error is kept and the fallback runs
        // after it.
        first = std::current_exception();
    }
    // 4.
    if (!fallbackDisplayID || !isDisplayLossCaptureError(first)) std::rethrow_exception(first);
    auto rolling = rollBackFittedCapture(sessionID, peer);
    const bool rolledBack = co_await std::move(rolling);
    // If the original display could not be brought back, the first error is reported, since that
    // is what broke the capture.
    if (!rolledBack) std::rethrow_exception(first);
    // The rollback changed the display arrangement, so the earlier list may no longer match it.
    auto fetch = CaptureManager::fetchDisplays();
    auto fresh = co_await std::move(fetch);
    // This attempt is always verified, and its error goes to the caller: there is one fallback and
    // no third try.
    co_await streamAttempt(*fallbackDisplayID, fresh, peer, sessionID, true, "fit_original_frame");
    co_return std::pair{fresh, true};
}

Platform::Task<void> AgentModel::streamAttempt(std::uint32_t displayID, std::vector<Platform::ScreenCapture::Display> list,
                                               std::shared_ptr<NativePeer> peer, UUID sessionID, bool verify,
                                               std::string stage) {
    auto self = shared_from_this();
    std::weak_ptr<AgentModel> weak = self;
    // 1, 2.
    if (!captureAttemptIsCurrent(sessionID, peer.get())) throw Platform::CancellationError();
    if (std::none_of(list.begin(), list.end(), [&](const auto& d) { return d.displayID == displayID; }))
        throw CaptureError::noDisplay();
    // 3.
    auto manager = capture;
    std::weak_ptr<NativePeer> weakPeer = peer;
    // Holds model and peer weakly, so a pending start does not keep them alive, and answers false
    // once either is gone.
    std::function<bool()> commit = [weak, sessionID, weakPeer, verify] {
        auto m = weak.lock();
        auto p = weakPeer.lock();
        return m && p && m->prepareCaptureStart(sessionID, p, verify);
    };
    try {
        auto starting = manager->start(displayID, 4096, 3200, 60, list, commit);
        co_await std::move(starting);
    } catch (...) {
        // The mark must go on failure as well. If it stayed, handleCaptureStopped would keep
        // ignoring retryable errors of that generation.
        verifyingCaptureGeneration.reset();
        throw;
    }
    // 4, 5.
    const UUID generation = manager->generation;
    if (verify) {
        std::exception_ptr waitFailure;
        try {
            auto waiting = manager->waitForFirstFrame(generation);
            co_await std::move(waiting);
        } catch (...) {
            waitFailure = std::current_exception();
        }
        if (waitFailure) {
            // The stop applies to whatever stream the manager runs now, so it is done only while
            // that is still the stream that was waited for.
            if (manager->generation == generation && isRetryableCaptureError(waitFailure)) {
                frames->setPeer(nullptr, true);
                co_await manager->stop();
                co_await captureQueueBarrier();
            }
            verifyingCaptureGeneration.reset();
            std::rethrow_exception(waitFailure);
        }
        // Written only after the first frame, so the stage on the peer means that a picture
        // arrived and not merely that the stream started.
        if (!stage.empty()) peer->appendLocalStage(stage);
    }
    // 6.
    verifyingCaptureGeneration.reset();
}

// ---- a stopped stream ----

void AgentModel::handleCaptureStopped(std::exception_ptr error, UUID generation) {
    // 1.
    if (capture->generation != generation) return;
    // 2.
    try {
        std::rethrow_exception(error);
    } catch (const Platform::ScreenCapture::ServiceError& e) {
        if (auto peer = currentPeer(); peer && e.domain() == Platform::ScreenCapture::streamErrorDomain)
            peer->appendLocalStage("capture_stop=" + std::to_string(e.code()));
    } catch (...) {
        // Other errors carry no stream code.
    }
    // Decided once for all that follows: a retryable error may lead to a restart or a display
    // check, any other stops sharing.
    const bool retryable = isRetryableCaptureError(error);
    // 3.
    if (verifyingCaptureGeneration == generation && retryable) return;
    // 4.
    std::weak_ptr<AgentModel> weak = weak_from_this();
    if (!retryable) {
        const std::string text = agentModelCaptureOperationDescribe(error);
        startTask([weak, text, generation]() -> Platform::Task<void> {
            auto m = weak.lock();
            // The task runs later, and by then a new stream may have replaced the failed one. The
            // generation is compared again so that the old error does not end the new stream.
            if (!m || m->capture->generation != generation) co_return;
            co_await m->stopSharing(text);
        });
        return;
    }
    // 5.
    auto peer = currentPeer();
    const bool live = peer && sharing.get() && !session->filesOnly && !endingSessionID;
    // The displays are not ready for capture but the session is live, so the restart is queued on
    // the capture chain, where it runs after the operations already there.
    if (!displayPowerAllowsCapture() && live) {
        std::weak_ptr<NativePeer> weakPeer = peer;
        chainCaptureOperation([weakPeer, generation](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
            return restartCaptureTask(std::move(m), weakPeer, generation);
        });
        return;
    }
    startTask([weak, generation]() -> Platform::Task<void> {
        auto m = weak.lock();
        if (!m) co_return;
        if (m->displayChanging && m->captureOperation) {
            auto running = *m->captureOperation;
            // The model is released during the wait, so this task does not keep it alive, and is
            // looked up again afterwards.
            m.reset();
            try {
                co_await running.value();
            } catch (const std::exception& e) {
                // An error of the awaited operation is only logged here. This task needs to know
                // that the operation has ended, not how.
                Log("com.telvorani.kaldrevian", "DisplayPreparation").debug("capture_stop_wait_failed", {Log::pub("reason", std::string(e.what()))});
            }
            m = weak.lock();
            if (!m || m->capture->generation != generation) co_return;
        }
        auto reconciling = m->reconcileDisplayConfiguration(generation);
        const bool handled = co_await std::move(reconciling);
        if (handled) co_return;
        auto peer = m->currentPeer();
        // The capture is stopped as failed only if the display check did not handle the case and
        // the same stream and a live session are still in place.
        if (m->capture->generation == generation && peer && m->sharing.get() && !m->session->filesOnly && !m->endingSessionID)
            m->stopFailedCapture(peer, generation);
    });
}

// Time passes between queueing and running, so the conditions are tested again before anything is
// torn down, and the peer once more after the stop.
Platform::Task<void> AgentModel::restartCaptureTask(std::shared_ptr<AgentModel> m, std::weak_ptr<NativePeer> weakPeer,
                                                    UUID generation) {
    std::weak_ptr<AgentModel> weak = m;
    auto peer = weakPeer.lock();
    // 2.
    if (!peer || !m->isCurrentPeer(peer.get()) || m->capture->generation != generation || !m->sharing.get() ||
        m->session->filesOnly || m->endingSessionID)
        co_return;
    // 3.
    m->input->endSession();
    m->frames->setPeer(nullptr, true);
    m->setCaptureActive(false);
    auto manager = m->capture;
    m.reset();
    // The manager is held by its own pointer because the model reference was given up before this
    // wait.
    co_await manager->stop();
    m = weak.lock();
    if (!m || !m->isCurrentPeer(peer.get()) || m->endingSessionID) co_return;
    // 4.
    if (m->displayPowerAllowsCapture()) m->startCapture(peer, false);
    else m->sendPreVideoStatus();
}

// ---- quality ----

void AgentModel::applyQualityDecision(const std::shared_ptr<NativePeer>& peer) {
    const auto ceiling = currentQualityDecision();
    QualityDecision d = ceiling;
    // A fixed video setting is used as it stands. Otherwise the adaptive controller is first reset
    // to the new ceiling and then asked, since asking before the reset would give a decision based
    // on the old ceiling.
    if (!ceiling.fixedVideo) {
        resetAdaptiveCeiling(ceiling);
        d = plainDecision(adaptive.decision());
    }
    applyQualityToStream(d, peer);
}

} // namespace Kaldrevian
