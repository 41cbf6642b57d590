/*
 * Applies the PC's pointer reports to hostPointer and passes on only the parts that changed.
 * Clearing it runs through the same two callbacks, which then receive an empty value.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"

namespace WindowsRemoteClient {

void WindowsViewer::handleHostPointer(const HostPointerPosition& position, bool fromPointerFast) {
    // 1.-2.
    const SessionReady* r = readyRecord();
    WindowsStatusContext context;
    context.ready = r;
    if (session) context.sessionID = session->sessionID();
    context.hasVideoTrack = activeVideoTrackID().has_value();
    context.uptime = environment_.uptime();
    // 3.
    const auto change = hostPointer.apply(position, fromPointerFast, context);
    // A position that was not applied ends here, so neither the observers nor the callbacks see
    // it.
    if (!change.applied) return;
    // 4. Appearance first, then the cursor, then the pointer.
    if (change.hiddenChanged || change.embeddedChanged) changes.notify();
    if (change.cursorChanged && onHostCursor) onHostCursor(hostPointer.cursor);
    if (change.pointChanged && onHostPointer) onHostPointer(position.point);
}

void WindowsViewer::resetHostPointer() {
    // The last local input survives: it only ever moves forward.
    const auto localInput = hostPointer.localInputAt;
    // The reset comes before the callbacks, so a callback that reads hostPointer already finds it
    // cleared.
    hostPointer.reset();
    hostPointer.localInputAt = localInput;
    if (onHostPointer) onHostPointer(std::nullopt);
    if (onHostCursor) onHostCursor(std::nullopt);
}

} // namespace WindowsRemoteClient
