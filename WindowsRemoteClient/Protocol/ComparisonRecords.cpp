/*
 * Moves the comparison state from an issued request to its result or interruption. A result must
 * match the pending request, while an interruption must match the active run and needs no request.
 * Both accept methods finish all their checks before the first write, which is how a refusal
 * leaves the state untouched.
 */
#include "WindowsRemoteClient/Protocol/ComparisonRecords.h"

#include <algorithm>

namespace WindowsRemoteClient {

// The run becomes active on sending, before any result, so an interruption that overtakes the
// result can still be matched. A second call replaces the earlier request.
void WindowsComparisonState::setPending(const WindowsComparisonRequest& request) {
    comparisonPending = request;
    if (request.action == "begin") comparisonActiveRun = request.runID;
}

void WindowsComparisonState::dropPending(const UUID& requestID) {
    if (comparisonPending && comparisonPending->requestID == requestID) comparisonPending.reset();
}

bool WindowsComparisonState::acceptResult(const WindowsComparisonResult& r, const Context& c) {
    if (c.viaPointerFast || !comparisonPending) return false;
    // Refers into comparisonPending, so it must not be used after the reset below.
    const auto& p = *comparisonPending;
    if (r.version != 1) return false;
    if (!c.sessionID || r.sessionID != *c.sessionID) return false;
    if (r.sessionID != p.sessionID || r.requestID != p.requestID || r.runID != p.runID || r.action != p.action || r.epoch != p.epoch)
        return false;
    // The ids above already tie the result's epoch to the request's, so this one test refuses both
    // once the geometry has moved on.
    if (!c.ready || p.epoch != c.ready->geometry.epoch) return false;
    static constexpr std::string_view statuses[] = {"applied", "restored", "busy", "unavailable", "stale", "invalid", "restoreFailed", "unknown"};
    if (std::find(std::begin(statuses), std::end(statuses), r.status) == std::end(statuses)) return false;
    comparisonPending.reset();
    comparisonResult = r;
    const bool restoreOrStatus = r.action == "restore" || r.action == "status";
    // "restoreFailed" and "unknown" are left out, so after them the run stays active and can still
    // be restored or interrupted.
    const bool beginRefused = r.action == "begin" &&
                              (r.status == "unavailable" || r.status == "stale" || r.status == "invalid" || r.status == "busy");
    if ((restoreOrStatus && r.status == "restored") || beginRefused) comparisonActiveRun.reset();
    return true;
}

bool WindowsComparisonState::acceptInterruption(const WindowsComparisonInterrupted& i, const Context& c) {
    if (c.viaPointerFast) return false;
    if (!c.sessionID || i.sessionID != *c.sessionID) return false;
    if (!c.ready || i.epoch != c.ready->geometry.epoch) return false;
    if (!comparisonActiveRun || *comparisonActiveRun != i.runID) return false;
    const bool reason = i.reason == "paused" || i.reason == "screenStopped" || i.reason == "timeout" || i.reason == "permissionRevoked";
    if (!reason || (i.status != "restored" && i.status != "restoreFailed")) return false;
    // The interruption overrides any request in flight; a result arriving later for it finds
    // nothing pending and is refused.
    comparisonPending.reset();
    comparisonRestoreUnconfirmed = i.status == "restoreFailed";
    if (i.status == "restored") {
        comparisonActiveRun.reset();
        comparisonInterrupted = restoredText;
    } else {
        comparisonInterrupted = unconfirmedText;
    }
    return true;
}

} // namespace WindowsRemoteClient
