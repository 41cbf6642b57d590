/*
 * Turns the views' pointer, button, scroll, key and text calls into input for the PC. Some events
 * are built here and go through sendFacadeEvent, while the rest are left to the viewer's own send
 * methods. Where this code syncs modifiers, it does so before the event and gives up if the sync
 * fails. Scrolls, shortcuts and clicks then put the earlier modifiers back, while buttons and
 * relative moves leave the new ones. A drag remembers its earlier modifiers in
 * pointerRestoreModifiers_ from the down to the up.
 */
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Viewer/WindowsFailureSites.h"

#include <algorithm>
#include <cmath>

namespace WindowsRemoteClient {

namespace {

bool inUnit(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }
// Limits a value to the range: 2500 becomes 1000. NaN would pass through std::clamp, so the
// callers refuse values that are not finite first.
double clamp1000(double v) { return std::clamp(v, -1000.0, 1000.0); }

// Ready with desktop input, inputs allowed and a peer: what every event the
// facade builds needs before it goes.
bool mayBuild(const WindowsViewer& v) {
    const auto* r = v.readyRecord();
    return r && r->desktopInputVersion == 1 && v.inputAllowed() && v.session && v.controlChannel();
}

// A reliable event that cannot go ends the session: a lost button release
// or source toggle would leave the PC in a state this side does not know.
void sendReliably(WindowsViewer& v, InputEvent event) {
    // An invalid event is dropped quietly; only a valid one that cannot be sent ends the session.
    if (!event.isValid()) return;
    if (!v.sendFacadeEvent(std::move(event), ChannelLabel::controlReliable))
        v.fail(WindowsInputText::inputStopped, v.generation, false, WindowsRemoteOutcome::unknown, FailureSite::facadeInput, true);
}

} // namespace

void RemoteSession::releaseAllInput() {
    // Forgotten first, so that an up arriving after the release does not bring back the modifiers
    // of the old drag.
    pointerRestoreModifiers_.reset();
    viewer_->sendInput(InputKind::releaseAll, std::nullopt, viewer_->preserveGamepadDuringInputRelease);
}

bool RemoteSession::syncModifiers(const std::set<std::uint16_t>& modifierKeys) { return viewer_->syncModifiers(modifierKeys); }

void RemoteSession::toggleInputSource(bool toggle) {
    auto& v = *viewer_;
    if (!toggle || !mayBuild(v)) return;
    auto event = v.makeInputEvent(InputKind::inputSourceToggle);
    if (!event || !event->isValid()) return;
    // The PC's input-source status answers with this number.
    v.sourceRequestSequence = event->sequence;
    // The sequence number and this mark are set before the event goes, so both are in place when
    // an answer comes.
    v.inputSender.setInputSourceRequestPending(true);
    sendReliably(v, std::move(*event));
}

void RemoteSession::sendMouseButton(int button, bool pressed, std::int64_t clickCount,
                                    const std::set<std::uint16_t>& modifierKeys, bool relative, double x, double y) {
    auto& v = *viewer_;
    // 1.-2.
    if (!supportsDesktopInput() || button < 0 || button > 4 || !v.inputAllowed()) return;
    // The position is required even for a relative press, and both edges of the range count as
    // inside. The click count is 1 to 3 for a release too.
    if (!inUnit(x) || !inUnit(y) || clickCount < 1 || clickCount > 3) return;
    // 4. before 3.: modifiers synthesised for a button that then cannot go
    // would stay pressed at the PC.
    if (!mayBuild(v)) return;
    // 3.
    if (!v.syncModifiers(modifierKeys)) return;
    // Asked again because the sync itself sends, and a failed send can change the state that the
    // first check saw.
    if (!mayBuild(v)) return;
    // 5.
    static constexpr InputKind downs[] = {InputKind::mouseDown, InputKind::rightMouseDown, InputKind::middleMouseDown,
                                          InputKind::auxiliaryMouseDown, InputKind::auxiliaryMouseDown};
    static constexpr InputKind ups[] = {InputKind::mouseUp, InputKind::rightMouseUp, InputKind::middleMouseUp,
                                        InputKind::auxiliaryMouseUp, InputKind::auxiliaryMouseUp};
    // button was limited to 0 to 4 above, so it stays inside both tables. Button 1 gives the
    // right-button kind, while 3 and 4 share the auxiliary kind.
    auto event = v.makeInputEvent(pressed ? downs[button] : ups[button]);
    if (!event) return;
    event->point = NormalizedPoint{x, y};
    event->clickCount = clickCount;
    // The shared kind cannot tell 3 from 4, so the number travels with those two.
    if (button >= 3) event->mouseButton = button;
    if (relative) event->relativeMouse = true;
    sendReliably(v, std::move(*event));
}

void RemoteSession::sendPointerMove(const std::set<std::uint16_t>& modifierKeys, double deltaX, double deltaY) {
    auto& v = *viewer_;
    // 1.
    if (!std::isfinite(deltaX) || !std::isfinite(deltaY) || !supportsDesktopInput()) return;
    // 3. before 2., as for a button.
    if (!mayBuild(v)) return;
    // 2.
    if (!v.syncModifiers(modifierKeys)) return;
    if (!mayBuild(v)) return;
    // 4.-5. A lost relative move neither retries nor ends anything.
    auto event = v.makeInputEvent(InputKind::mouseDelta);
    if (!event) return;
    // A larger move is cut, not split: 1500 goes as 1000 and the rest is lost.
    event->deltaX = clamp1000(deltaX);
    event->deltaY = clamp1000(deltaY);
    if (event->isValid()) v.sendFacadeEvent(std::move(*event), ChannelLabel::pointerFast);
}

void RemoteSession::sendPointerAction(PointerAction action, std::optional<double> x, std::optional<double> y,
                                      const std::set<std::uint16_t>& modifierKeys) {
    auto& v = *viewer_;
    // 1.
    InputKind kind = InputKind::mouseMove;
    switch (action) {
    case PointerAction::move: kind = InputKind::mouseMove; break;
    case PointerAction::down: kind = InputKind::mouseDown; break;
    case PointerAction::up: kind = InputKind::mouseUp; break;
    case PointerAction::click: kind = InputKind::leftClick; break;
    case PointerAction::rightClick: kind = InputKind::rightClick; break;
    }
    const bool up = action == PointerAction::up;
    // 2. An up always forgets its drag: a stale set would be restored by the next drag's up.
    if (!v.inputAllowed()) {
        // An up that cannot go as itself still has to free the button at the PC, so everything is
        // released. The game pad is not preserved in this case.
        if (up) {
            pointerRestoreModifiers_.reset();
            v.sendInput(InputKind::releaseAll, std::nullopt, false);
        }
        return;
    }
    // 3.
    if (!x || !y || !inUnit(*x) || !inUnit(*y)) {
        // An up without a usable position also becomes a release of everything, but here the
        // viewer's setting decides whether the game pad is preserved.
        if (up) {
            pointerRestoreModifiers_.reset();
            v.sendInput(InputKind::releaseAll, std::nullopt, v.preserveGamepadDuringInputRelease);
        }
        return;
    }
    // 4.
    const std::set<std::uint16_t> previous = *v.keyboardModifiers;
    // previous is a copy from before the sync, which changes the current set. With nothing held, a
    // down with Shift stores the empty set, the moves leave Shift pressed, and the up returns to
    // the empty set.
    if (action == PointerAction::down) pointerRestoreModifiers_ = previous;
    // 5.
    if (!v.syncModifiers(modifierKeys)) {
        pointerRestoreModifiers_.reset();
        return;
    }
    // 6.
    v.sendInput(kind, NormalizedPoint{*x, *y});
    // 7.
    switch (action) {
    case PointerAction::click:
    // A click is complete in one event, so the earlier modifiers return at once.
    case PointerAction::rightClick: v.syncModifiers(previous); break;
    case PointerAction::move:
        // During a drag the modifiers stay as they are; restoring them after each move would
        // release them halfway through.
        if (!pointerRestoreModifiers_) v.syncModifiers(previous);
        break;
    case PointerAction::down: break;
    case PointerAction::up: {
        // An up without a remembered down falls back to the modifiers held just before this call.
        const auto restore = pointerRestoreModifiers_.value_or(previous);
        pointerRestoreModifiers_.reset();
        v.syncModifiers(restore);
        break;
    }
    }
}

void RemoteSession::sendScroll(const std::set<std::uint16_t>& modifierKeys, double deltaX, double deltaY) {
    auto& v = *viewer_;
    if (!std::isfinite(deltaX) || !std::isfinite(deltaY) || !v.inputAllowed()) return;
    const std::set<std::uint16_t> previous = *v.keyboardModifiers;
    if (!v.syncModifiers(modifierKeys)) return;
    v.sendInput(InputKind::scroll, std::nullopt, false, clamp1000(deltaX), clamp1000(deltaY));
    // previous was copied before the sync, so the scroll leaves the PC's modifiers as it found
    // them.
    v.syncModifiers(previous);
}

void RemoteSession::sendShortcut(std::uint16_t virtualKey, const std::set<std::uint16_t>& modifierKeys, bool keypadEnter) {
    auto& v = *viewer_;
    if (!v.supportsWindowsKeyboard() || !v.inputAllowed()) return;
    const std::set<std::uint16_t> previous = *v.keyboardModifiers;
    if (!v.syncModifiers(modifierKeys)) return;
    // The key goes out between the two syncs, so the PC sees it with exactly the shortcut's
    // modifiers held.
    v.sendWindowsKey(virtualKey, keypadEnter);
    v.syncModifiers(previous);
}

void RemoteSession::sendKey(std::uint16_t virtualKey, bool pressed, const std::set<std::uint16_t>& modifierKeys, bool keypadEnter,
                            std::optional<int> scanCode, std::optional<bool> extended) {
    viewer_->sendKey(virtualKey, pressed, modifierKeys, keypadEnter, scanCode, extended);
}

void RemoteSession::sendText(const std::string& text) { viewer_->sendText(text); }

} // namespace WindowsRemoteClient
