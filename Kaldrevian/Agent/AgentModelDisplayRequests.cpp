// The viewer's display selection and display-fit requests: admitted when
// they may run now, queued (one of each kind) while a display change is
// under way, answered when refused, and chained after the running capture
// operation so that only one display change runs at a time.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/ControlMessage.h"

namespace Kaldrevian {

namespace {
// The system's log lines spell flags as words.
std::string word(bool value) { return value ? "true" : "false"; }

// Ends the display change begun before an operation, and runs what queued meanwhile.
void endDisplayChange(const std::shared_ptr<AgentModel>& m) {
    // The old value is read before the flag is cleared. If the flag was already down, this call
    // starts no task for the queue.
    const bool was = m->displayChanging;
    m->displayChanging = false;
    if (was) m->schedulePendingDisplayChange();
}
} // namespace

bool AgentModel::needsInitialDisplayFit() const {
    if (!screenStreamingAllowed() || !session || !session->initialDisplayFit) return false;
    // The fit is owed until initialDisplayFitSession names this very session. An empty value or
    // the ID of an earlier session compares unequal, so a new session owes its fit afresh.
    return initialDisplayFitSession != session->sessionID;
}

void AgentModel::schedulePendingDisplayChange() {
    // 1.
    if (!pendingMonitor && !pendingDisplayFit) return;
    // 2.
    startTask([weak = weak_from_this()]() -> Platform::Task<void> {
        auto m = weak.lock();
        // Checked when the task runs, not when it was scheduled. A change begun in between keeps
        // the queued entries, and its endDisplayChange schedules them again.
        if (!m || m->displayChanging || m->captureResumePeerID) co_return;
        // 3. A selection goes first.
        if (m->pendingMonitor) {
            auto [id, peer] = *m->pendingMonitor;
            // The slot is emptied before the selection runs, because applyMonitorSelection may
            // queue into the same slot again and a later reset would wipe that entry.
            m->pendingMonitor.reset();
            // The strong reference is given up across the co_await so that a suspended task does
            // not keep the model alive; afterwards it is locked anew and may be gone.
            m.reset();
            co_await applyMonitorSelection(weak, id, peer);
            m = weak.lock();
            if (!m || m->displayChanging) co_return;
        }
        // 4.
        if (m->pendingDisplayFit) {
            // The end of the selection above may already have scheduled a second task like this
            // one. Whichever comes first empties the slot, and the other finds nothing to do.
            auto [request, peer] = *m->pendingDisplayFit;
            m->pendingDisplayFit.reset();
            m.reset();
            co_await applyDisplayFitRequest(weak, std::move(request), peer);
        }
    });
}

Platform::Task<void> AgentModel::applyMonitorSelection(std::weak_ptr<AgentModel> weak, std::uint32_t id,
                                                       std::weak_ptr<NativePeer> weakPeer) {
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    // 1.
    if (!m || !m->isCurrentPeer(peer.get()) || !m->sharing.get() || m->session->filesOnly || m->endingSessionID)
        co_return;
    peer.reset();
    // 2.
    if (m->displayChanging || m->captureResumePeerID) {
        // One slot, so a newer selection overwrites the older: 6 and then 5 leaves 5. The peer is
        // kept weakly and checked again when the entry is taken out.
        m->pendingMonitor = std::make_pair(id, weakPeer);
        co_return;
    }
    // 3.
    if (m->screenLockState() == 1 || !m->captureActive.get() || !m->geometry) {
        m->sendPreVideoStatus();
        co_return;
    }
    // 4.
    const std::uint32_t current = m->physicalDisplayID(m->geometry->displayID, m->environment.displaySnapshot());
    // 5.
    bool listed = false;
    for (const auto& d : m->availableDisplays) listed = listed || d.id == id;
    // Comes before the comparison with the current display, so an unlisted ID is answered with
    // that ID even if it is the one being captured.
    if (!listed) {
        m->sendSessionReady(id);
        co_return;
    }
    if (id == current) {
        m->sendSessionReady();
        co_return;
    }
    // 6.
    m->preparedDisplayFit.reset();
    // No co_await lies between the test in step 2 and this line, so no other coroutine on this
    // thread can begin a change in between.
    m->displayChanging = true;
    // The operation may wait behind a running one, so it carries `current` as it was at admission.
    auto operation = m->chainCaptureOperation([weakPeer, current, id](std::shared_ptr<AgentModel> model) {
        return runMonitorSelection(model, weakPeer, current, id);
    });
    m.reset();
    try {
        co_await operation.value();
    } catch (const Platform::CancellationError&) {
        // A cancellation is not a failed switch: it is passed on to the awaiter unlogged, and step
        // 7 is not reached.
        throw;
    } catch (const std::exception& e) {
        // The switch reports its own failure; the change is over all the same.
        Platform::Log("com.telvorani.kaldrevian", "DisplayPreparation")
            .debug("monitor_selection_failed", {Platform::Log::pub("reason", std::string(e.what()))});
    }
    // 7.
    if (auto model = weak.lock()) endDisplayChange(model);
}

Platform::Task<void> AgentModel::applyDisplayFitRequest(std::weak_ptr<AgentModel> weak, DisplayFitRequest request,
                                                        std::weak_ptr<NativePeer> weakPeer) {
    auto m = weak.lock();
    // 1.
    if (!m || !m->isCurrentPeer(weakPeer.lock().get())) co_return;
    // 2.
    if (m->displayChanging) {
        m->pendingDisplayFit = std::make_pair(std::move(request), weakPeer);
        m->displayFitLogger.notice("fit_request queued_during_display_change");
        co_return;
    }
    // 3.
    const bool control = m->input && m->input->enabled;
    const bool samePeer = m->isCurrentPeer(weakPeer.lock().get());
    // The request names the epoch of the geometry it was made for. If the geometry has been
    // replaced since, the epochs differ and the fit is refused rather than applied to another
    // layout.
    const bool epochMatches = m->geometry && request.epoch == m->geometry->epoch;
    const bool admitted = control && m->sharing.get() && m->captureActive.get() && !m->endingSessionID &&
                          !m->displayChanging && !m->needsInitialDisplayFit() && samePeer && m->geometry && epochMatches;
    // 4.
    if (!admitted) {
        if (!samePeer) co_return;
        m->displayFitLogger.notice("fit_request rejected",
                                   {Platform::Log::pub("capture", word(m->captureActive.get())),
                                    Platform::Log::pub("control", word(control)),
                                    Platform::Log::pub("epoch_matches", word(epochMatches))});
        // requestID goes back as it came, so a request without one is answered without one.
        ControlMessage reply{ControlMessage::DisplayFitResult{DisplayFitResult::failed, request.requestID}};
        if (auto peer = weakPeer.lock()) peer->sendControl(reply, "control-reliable");
        if (m->desktopDisplayFit->onAnswer) m->desktopDisplayFit->onAnswer(DisplayFitResult::failed, m->captureDisplayID());
        co_return;
    }
    // 5.
    const UUID sessionID = m->session->sessionID;
    m->preparedDisplayFit.reset();
    m->displayFitLogger.notice("fit_request begin",
                               {Platform::Log::pub("enabled", word(request.enabled)), Platform::Log::pub("width", request.width),
                                Platform::Log::pub("height", request.height),
                                Platform::Log::pub("capture", m->captureDisplayID()),
                                Platform::Log::pub("state", m->fitStateText())});
    m->displayChanging = true;
    // 6. The fit generation and geometry go with the operation as they are now.
    auto operation = m->beginViewerDisplayFit(weakPeer, sessionID, std::move(request));
    m.reset();
    try {
        co_await operation.value();
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        // Nothing is sent to the viewer from here, unlike the refusal in step 4; the failure is
        // logged and the change is then ended as usual.
        Platform::Log("com.telvorani.kaldrevian", "DisplayPreparation")
            .debug("display_fit_failed", {Platform::Log::pub("reason", std::string(e.what()))});
    }
    // 7.
    if (auto model = weak.lock()) endDisplayChange(model);
}

} // namespace Kaldrevian
