#include "Kaldrevian/Displays/DisplayRecords.h"

namespace Kaldrevian {

namespace {
bool isCurrent(const InputEvent& event, const UUID& sessionID, std::int64_t now) {
    if (!event.isValid() || event.sessionID != sessionID) return false;
    const std::int64_t age = now - event.createdAtMS;
    return age >= -ViewerPresence::earliestFutureMS && age <= ViewerPresence::latestPastMS;
}
} // namespace

void ViewerPresence::noteInput(const InputEvent& event, const UUID& sessionID, const UUID& geometryEpoch,
                               bool viaPointerFast, double uptime, std::int64_t now) {
    if (!isCurrent(event, sessionID, now) || event.epoch != geometryEpoch) return;
    if (viaPointerFast) {
        // The unordered channel: only moves count, and only newer ones.
        if (event.kind != InputKind::mouseMove || event.sequence <= pointerSequence) return;
        pointerSequence = event.sequence;
    } else {
        if (event.sequence <= reliableSequence) return;
        reliableSequence = event.sequence;
        if (event.point && pointerSequence < event.sequence) pointerSequence = event.sequence;
    }
    if (event.kind == InputKind::heartbeat) {
        if (!event.viewerBackgrounded.value_or(false)) backgroundUntil.reset();
        else if (!backgroundUntil) backgroundUntil = uptime + backgroundGraceSeconds;
    }
    lastSeen = uptime;
}

void ViewerPresence::noteHeartbeat(const InputEvent& event, const UUID& sessionID,
                                   const std::optional<UUID>& preVideoEpoch, const std::optional<UUID>& geometryEpoch,
                                   double uptime, std::int64_t now) {
    if (event.kind != InputKind::heartbeat) return;
    if (preVideoEpoch && event.epoch == *preVideoEpoch) noteInput(event, sessionID, *preVideoEpoch, false, uptime, now);
    else if (geometryEpoch && event.epoch == *geometryEpoch) noteInput(event, sessionID, *geometryEpoch, false, uptime, now);
}

} // namespace Kaldrevian
