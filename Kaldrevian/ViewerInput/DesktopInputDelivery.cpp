/*
 * Passes input events to the caller's sender and remembers, in one slot, the session and epoch
 * that a refused event leaves owing a release; while an event matches that slot, a heartbeat or
 * releaseAll goes out as the bare release and other kinds are dropped.
 */
#include "Kaldrevian/ViewerInput/DesktopInputDelivery.h"

namespace Kaldrevian {

bool DesktopInputDelivery::armsRelease(InputKind kind) {
    switch (kind) {
    case InputKind::mouseMove:
    case InputKind::mouseDelta:
    case InputKind::inputSourceQuery:
    case InputKind::heartbeat: return false;
    default: return true;
    }
}

InputEvent DesktopInputDelivery::releaseFor(const InputEvent& event) {
    InputEvent r;
    r.sessionID = event.sessionID;
    r.epoch = event.epoch;
    r.sequence = event.sequence;
    r.createdAtMS = event.createdAtMS;
    r.kind = InputKind::releaseAll;
    return r;
}

bool DesktopInputDelivery::send(const InputEvent& event, const Sender& sendInputMessage) {
    const std::pair<UUID, UUID> key{event.sessionID, event.epoch};
    if (pendingRelease && *pendingRelease == key) {
        if (event.kind != InputKind::releaseAll && event.kind != InputKind::heartbeat) return false;
        if (!sendInputMessage(releaseFor(event))) return false;
        pendingRelease.reset();
        // A heartbeat answers false even when the release was taken, since the heartbeat itself
        // did not go out.
        return event.kind == InputKind::releaseAll;
    }
    // Reached when nothing is owed, or when the debt belongs to another session or epoch and is
    // now forgotten.
    pendingRelease.reset();
    if (sendInputMessage(event)) return true;
    if (armsRelease(event.kind)) pendingRelease = key;
    return false;
}

} // namespace Kaldrevian
