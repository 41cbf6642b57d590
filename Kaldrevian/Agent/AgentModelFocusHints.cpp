// Focused-text hints for a touch viewer: after a remote click (or when the
// input executor asks for a refresh) the accessibility probe is asked a few
// times on a short schedule, since an application needs a moment to move its
// focus, and one answer is sent.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Clock.h"

#include <cmath>
#include <deque>

namespace Kaldrevian {

namespace {

constexpr const char* agentModelFocusHintsReliable = "control-reliable";

bool gameModeBlocksRefresh(const AgentModel& m) { return m.customQuality && m.customQuality->gameMode == true; }

struct FocusQuery {
    DisplayGeometry::Point point;
    bool refresh = false;
    bool wantsRegion = false;
    std::weak_ptr<AgentModel> model;
    std::weak_ptr<NativePeer> peer;
    UUID generation;
    std::optional<UUID> sessionID;
    DisplayGeometry geometry;
};

void requestFocusHint(AgentModel& m, DisplayGeometry::Point point, bool refresh, const std::shared_ptr<NativePeer>& peer,
                      bool wantsRegion);

// Whether the query may still probe: same generation, session and peer,
// input on, unlocked, and not a refresh in game mode.
bool pollAllowed(const FocusQuery& q, std::shared_ptr<AgentModel>& m, std::shared_ptr<NativePeer>& p) {
    m = q.model.lock();
    p = q.peer.lock();
    if (!m || !p || m->focusHintGeneration != q.generation || !m->isCurrentPeer(p.get())) return false;
    if (!m->input->enabled || m->screenLockState() == 1) return false;
    return !(q.refresh && gameModeBlocksRefresh(*m));
}

void report(const FocusQuery& q, const FocusedInputDetector::Snapshot& snapshot) {
    auto m = q.model.lock();
    if (!m) return;
    if (m->focusHintGeneration == q.generation) m->focusQueryRunning = false;
    auto p = q.peer.lock();
    if (!p || !m->input->enabled || m->focusHintGeneration != q.generation) return;
    if (!m->session || m->session->sessionID != q.sessionID || !m->isCurrentPeer(p.get())) return;
    if (!m->geometry || m->geometry->epoch != q.geometry.epoch || m->displayChanging) return;
    if (m->screenLockState() == 1 || (q.refresh && gameModeBlocksRefresh(*m))) return;
    if (!q.refresh) p->sendControl(ControlMessage{ControlMessage::FocusedTextInput{snapshot.editable}}, agentModelFocusHintsReliable);
    if (q.wantsRegion) {
        if (snapshot.anchor) {
            const double x = (snapshot.anchor->first - q.geometry.originX) / q.geometry.logicalWidth;
            const double y = (snapshot.anchor->second - q.geometry.originY) / q.geometry.logicalHeight;
            std::optional<RemoteTextRegion> region;
            if (std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1) {
                RemoteTextRegion r;
                r.epoch = q.geometry.epoch;
                r.displayID = q.geometry.displayID;
                r.anchor.x = x;
                r.anchor.y = y;
                r.hasCaretBounds = snapshot.hasCaretBounds;
                region = r;
            }
            p->sendControl(ControlMessage{ControlMessage::FocusedTextRegion{region}}, agentModelFocusHintsReliable);
        } else if (!snapshot.editable || snapshot.isProtected || !q.refresh) {
            p->sendControl(ControlMessage{ControlMessage::FocusedTextRegion{std::nullopt}}, agentModelFocusHintsReliable);
        }
    }
    if (m->focusRefreshPending) requestFocusHint(*m, {0, 0}, true, p, true);
}

Platform::Task<void> focusHintQuery(FocusQuery q) {
    std::deque<int> schedule = q.refresh ? std::deque<int>{70} : std::deque<int>{140, 210, 350};
    bool extended = false;
    FocusedInputDetector::Snapshot last;
    while (!schedule.empty()) {
        const int wait = schedule.front();
        schedule.pop_front();
        co_await Platform::sleep(Platform::milliseconds(wait));
        std::shared_ptr<AgentModel> m;
        std::shared_ptr<NativePeer> p;
        if (!pollAllowed(q, m, p)) {
            // A query that is still the current one is over: later refreshes
            // must not wait behind it.
            if (m && m->focusHintGeneration == q.generation) m->focusQueryRunning = false;
            co_return;
        }
        auto probing = m->focusedInputSnapshot(q.point.x, q.point.y, q.refresh, q.wantsRegion);
        // The model and peer are not held across the probe.
        m.reset();
        p.reset();
        last = co_await std::move(probing);
        if (last.editable) break;
        if (!q.refresh && last.awaitingAccessibility && !extended) {
            schedule.insert(schedule.end(), {700, 700, 700});
            extended = true;
        }
    }
    report(q, last);
}

void requestFocusHint(AgentModel& m, DisplayGeometry::Point point, bool refresh, const std::shared_ptr<NativePeer>& peer,
                      bool wantsRegion) {
    const UUID generation = UUID::random();
    m.focusHintGeneration = generation;
    std::optional<UUID> sessionID;
    if (m.session) sessionID = m.session->sessionID;
    if (refresh && gameModeBlocksRefresh(m)) return;
    if (!m.geometry || m.displayChanging) return;
    m.focusQueryRunning = true;
    m.focusRefreshPending = false;
    FocusQuery q{point, refresh, wantsRegion, m.weak_from_this(), peer, generation, sessionID, *m.geometry};
    AgentModel::startTask([q]() { return focusHintQuery(q); });
}

} // namespace

void AgentModel::onRemoteClick(const std::shared_ptr<NativePeer>& peer, DisplayGeometry::Point point,
                               bool acceptsTextFocusHints, bool acceptsTextFocusRegions) {
    if (!peer || !acceptsTextFocusHints) return;
    requestFocusHint(*this, point, false, peer, acceptsTextFocusRegions);
}

void AgentModel::onTextFocusRefresh(const std::shared_ptr<NativePeer>& peer) {
    if (!peer || screenLockState() == 1 || gameModeBlocksRefresh(*this)) return;
    if (focusQueryRunning) {
        focusRefreshPending = true;
        return;
    }
    requestFocusHint(*this, {0, 0}, true, peer, true);
}

} // namespace Kaldrevian
