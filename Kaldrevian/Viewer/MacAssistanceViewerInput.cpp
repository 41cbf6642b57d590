// Input to the host: numbering, host-clock stamps, the channel rule, the
// release owed after a failed send, modifier sync, and the heartbeat.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace Kaldrevian {

namespace {
// Pairs the bit tested in a modifier set with the key code sent when that bit changes.
struct ModifierKey {
    std::uint64_t bit;
    std::uint16_t keyCode;
};
// Command, Control, Option, Shift: the order of every modifier pass.
constexpr std::array<ModifierKey, 4> kModifierKeys{{{KeyModifiers::command, 55},
                                                    {KeyModifiers::control, 59},
                                                    {KeyModifiers::option, 58},
                                                    {KeyModifiers::shift, 56}}};

RemoteInputRequest bare(InputKind kind, std::optional<std::uint16_t> key = std::nullopt, KeyModifiers modifiers = {}) {
    RemoteInputRequest r;
    r.kind = kind;
    r.keyCode = key;
    r.modifiers = modifiers;
    return r;
}

// The middle button and the input source toggle are absent here because sendInputEvent tests them
// separately, against wider conditions than desktop input alone.
bool needsDesktopInput(InputKind kind) {
    switch (kind) {
    case InputKind::rightMouseDown:
    case InputKind::rightMouseUp:
    case InputKind::auxiliaryMouseDown:
    case InputKind::auxiliaryMouseUp:
    case InputKind::mouseDelta:
    case InputKind::inputSourceQuery: return true;
    default: return false;
    }
}
} // namespace

// Only pointer motion takes the fast channel. A lost press or release would leave a button or key
// in the wrong state on the host, so every other kind defaults to the reliable one.
const char* MacAssistanceViewer::inputChannel(InputKind kind) {
    return kind == InputKind::mouseMove || kind == InputKind::mouseDelta ? "pointer-fast" : "control-reliable";
}

bool MacAssistanceViewer::sendInputMessage(const InputEvent& event, NativePeer& peer) {
    return peer.sendControl(ControlMessage{ControlMessage::Input{event}}, inputChannel(event.kind));
}

bool MacAssistanceViewer::desktopInputAvailable() const {
    // A Windows PC answers for itself once its session is attached.
    if (windowsController) return windowsDesktopInput();
    return desktopInputVersion == 1;
}
bool MacAssistanceViewer::middleMouseAvailable() const {
    // The conditional binds more loosely than the "or": a Windows session is judged by
    // windowsDesktopInput() alone, and a Mac host passes with either version 1 or its own middle
    // button flag.
    return windowsController ? windowsDesktopInput() : desktopInputVersion == 1 || middleMouseSupported;
}
bool MacAssistanceViewer::inputSourceAvailable() const {
    return windowsController ? windowsDesktopInput() : desktopInputVersion == 1 || inputSourceSupported;
}

// Support for a kind is checked here, before the split by host type. sendHostInput does not repeat
// it, so a method that calls that directly has to check first, as requestRemoteInputSource does.
void MacAssistanceViewer::sendInputEvent(const RemoteInputRequest& r) {
    // 1.
    if (needsDesktopInput(r.kind) && !desktopInputAvailable()) return;
    if ((r.kind == InputKind::middleMouseDown || r.kind == InputKind::middleMouseUp) && !middleMouseAvailable()) return;
    if (r.kind == InputKind::inputSourceToggle && !inputSourceAvailable()) return;
    // 2.
    if (windowsController) return sendWindowsInput(r);
    sendHostInput(r);
}

// Null means the event is dropped by the caller, not queued: the viewer is ending, there is no
// peer, or the connection is recovering.
std::shared_ptr<NativePeer> MacAssistanceViewer::inputPeer() const {
    if (ending) return nullptr;
    auto peer = currentPeer();
    if (!peer || peer->recoveringConnection()) return nullptr;
    return peer;
}

void MacAssistanceViewer::sendHostInput(const RemoteInputRequest& r) {
    // 3–4.
    auto peer = inputPeer();
    if (!peer) return;
    // Handled ahead of the control check, so heartbeats also go out from a viewer that may only
    // watch.
    if (r.kind == InputKind::heartbeat) return sendHeartbeat();
    // 5–7.
    const std::int64_t stamp = peer->inputTimestampMS(clockOffsetMS);
    // A release passes without control, so that keys and buttons held on the host can still be let
    // go after control is withdrawn. It needs geometry like the rest, for the epoch.
    if (!canControl && r.kind != InputKind::releaseAll) return;
    if (!geometry) return;
    // 8–9.
    InputEvent e;
    e.sessionID = session->sessionID;
    e.epoch = geometry->epoch;
    // The number is taken before validation, so a rejected event leaves a gap in the sequence but
    // never a repeated number.
    e.sequence = nextSequence();
    e.kind = r.kind;
    e.createdAtMS = stamp;
    e.point = r.point;
    // A scroll or movement of 2500 is sent as 1000, and one of -1200 as -1000.
    e.deltaX = std::clamp(r.deltaX, -1000.0, 1000.0);
    e.deltaY = std::clamp(r.deltaY, -1000.0, 1000.0);
    e.keyCode = r.keyCode;
    e.modifiers = r.modifiers;
    e.text = r.text;
    e.clickCount = r.clickCount;
    e.mouseButton = r.mouseButton;
    if (r.relative && desktopInputAvailable()) e.relativeMouse = true;
    e.zorvikStreamScrollPhase = r.scrollPhase;
    // 10: checked before the display target is filled in.
    if (!e.isValid()) return;
    e.targetDisplayID = r.targetDisplayID;
    // 11–13.
    const bool delivered = deliver(e, *peer);
    // Recorded only after delivery, so the viewer does not wait for an answer to a request that
    // never left.
    if (delivered && (r.kind == InputKind::inputSourceQuery || r.kind == InputKind::inputSourceToggle))
        sourceRequestSequence = e.sequence;
}

void MacAssistanceViewer::sendGameOverlayKeys() {
    // The peer and the state are read again for each of the two events, because the first delivery
    // can change them. Command travels only as a modifier bit; no key event of its own is sent for
    // it.
    for (auto kind : {InputKind::keyDown, InputKind::keyUp}) {
        auto peer = inputPeer();
        if (!session || !peer || !canControl || !geometry) return;
        InputEvent e;
        e.sessionID = session->sessionID;
        e.epoch = geometry->epoch;
        e.sequence = nextSequence();
        e.kind = kind;
        e.createdAtMS = peer->inputTimestampMS(clockOffsetMS);
        e.keyCode = 53;
        e.modifiers = KeyModifiers{1}; // Command
        e.deltaX = 0;
        e.deltaY = 0;
        if (!e.isValid()) continue;
        deliver(e, *peer);
    }
}

std::uint64_t MacAssistanceViewer::nextSequence() {
    // A full counter is a programming error.
    if (sequence == std::numeric_limits<std::uint64_t>::max()) std::abort();
    return ++sequence;
}

bool MacAssistanceViewer::deliver(const InputEvent& e, NativePeer& peer) {
    const bool wasPending = inputDelivery.pendingRelease.has_value();
    const bool sent = inputDelivery.send(e, [&peer](const InputEvent& event) { return sendInputMessage(event, peer); });
    // Only the step from no release owed to one owed resets the state. Held modifiers and the
    // awaited source answer no longer count once everything is to be released, and further
    // failures while it is still owed leave the revision alone.
    if (!wasPending && inputDelivery.pendingRelease) {
        desktopModifiers = KeyModifiers{};
        sourceRequestSequence.reset();
        inputRevision = UUID::random();
    }
    return sent;
}

void MacAssistanceViewer::releaseRemoteInput() {
    // Cleared before the send, so the next syncModifiers starts from nothing held and presses
    // again whatever is still down.
    desktopModifiers = KeyModifiers{};
    sourceRequestSequence.reset();
    if (windowsController) return releaseWindowsInput();
    sendHostInput(bare(InputKind::releaseAll));
}

void MacAssistanceViewer::sendReleaseAll() {
    // Sends only when an earlier failure left a release owed; otherwise calling it has no effect.
    if (!inputDelivery.pendingRelease) return;
    if (windowsController) return releaseWindowsInput();
    sendHostInput(bare(InputKind::releaseAll));
}

void MacAssistanceViewer::syncModifiers(KeyModifiers next) {
    if (windowsController) return syncWindowsModifiers(next);
    const KeyModifiers previous = desktopModifiers;
    // Stored before the sends on purpose: a failure inside deliver empties this field, and
    // assigning afterwards would overwrite that reset.
    desktopModifiers = next;
    // Releases go before presses. Going from Command to Shift sends key up 55 and then key down
    // 56, both carrying the new set, Shift.
    for (const auto& m : kModifierKeys)
        if (previous.contains(m.bit) && !next.contains(m.bit)) sendHostInput(bare(InputKind::keyUp, m.keyCode, next));
    for (const auto& m : kModifierKeys)
        if (next.contains(m.bit) && !previous.contains(m.bit)) sendHostInput(bare(InputKind::keyDown, m.keyCode, next));
}

void MacAssistanceViewer::switchRemoteApplication() {
    if (!canControl || screenLocked || !hasVideo) return;
    // Anything still held would otherwise combine with the Command shortcut that follows.
    releaseRemoteInput();
    if (windowsController) return switchWindowsApplication();
    const KeyModifiers command{KeyModifiers::command};
    sendHostInput(bare(InputKind::keyDown, 55, command));
    sendHostInput(bare(InputKind::keyDown, 48, command));
    sendHostInput(bare(InputKind::keyUp, 48, command));
    // Command is already up in this event, so its modifier set is empty.
    sendHostInput(bare(InputKind::keyUp, 55, {}));
}

// ---- heartbeat ----

void MacAssistanceViewer::heartbeatTick() { sendHeartbeat(); }

void MacAssistanceViewer::controlChannelReady(const std::weak_ptr<NativePeer>& from) {
    // Only the session's present peer: a released or replaced one is never it.
    auto peer = from.lock();
    if (!peer || peer != currentPeer()) return;
    sendQualitySettings();
    // Sent at once, so the host need not wait for the next tick after the channel opens.
    sendHeartbeat();
    scheduleAutomaticUnlock();
}

void MacAssistanceViewer::sendHeartbeat() {
    // 1–2.
    if (windowsController) return;
    auto peer = inputPeer();
    if (!peer) return;
    // 3.
    if (session->remoteSupportsSessionModes())
        peer->sendControl(ControlMessage{ControlMessage::FileHeartbeat{session->sessionID}}, "control-reliable");
    // 4.
    const std::int64_t stamp = peer->inputTimestampMS(clockOffsetMS);
    InputEvent e;
    e.sessionID = session->sessionID;
    e.kind = InputKind::heartbeat;
    e.createdAtMS = stamp;
    // 5: tied to the pre-video status, straight on the reliable channel.
    if ((!geometry || screenLocked) && preVideoStatus) {
        // A locked screen takes this path even when geometry is known. The send bypasses deliver,
        // so a failure here leaves no release owed.
        e.epoch = preVideoStatus->epoch;
        e.sequence = nextSequence();
        peer->sendControl(ControlMessage{ControlMessage::Input{e}}, "control-reliable");
        return;
    }
    // 6.
    if (!geometry) return;
    e.epoch = geometry->epoch;
    e.sequence = nextSequence();
    e.acceptsHostPointer = true;
    e.acceptsHostCursor = true;
    if (!e.isValid()) return;
    if (supportsDisplayWindows) e.wantsDisplayWindows = true;
    deliver(e, *peer);
}

} // namespace Kaldrevian
