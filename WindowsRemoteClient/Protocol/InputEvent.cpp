/*
 * Decides whether one input event is consistent enough to send, by weighing its optional fields
 * against its kind. isValid() starts with rules that tie a field to certain kinds, goes on to
 * limits shared by every kind, and ends with what the single kind demands. The audio, relative and
 * preserve flags are judged by presence, so one that is set to false on the wrong kind is refused
 * as well.
 */
#include "WindowsRemoteClient/Protocol/InputEvent.h"

#include "WindowsRemoteClient/Protocol/S2Control.h"

#include <cmath>

namespace WindowsRemoteClient {

namespace {
using K = InputKind;

// Both bounds pass. NaN and the infinities fail whatever the bounds are.
bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }
// Scroll and mouseDelta are absent, so those two pass without a position.
bool needsPoint(K k) {
    switch (k) {
    case K::rightMouseDown: case K::rightMouseUp: case K::middleMouseDown: case K::middleMouseUp: case K::mouseMove:
    case K::mouseDown: case K::mouseUp: case K::leftClick: case K::rightClick: case K::doubleClick:
    case K::auxiliaryMouseDown: case K::auxiliaryMouseUp: return true;
    default: return false;
    }
}
bool isKey(K k) { return k == K::keyDown || k == K::keyUp; }
} // namespace

bool isButtonPressOrRelease(InputKind k) {
    switch (k) {
    case K::mouseDown: case K::mouseUp: case K::rightMouseDown: case K::rightMouseUp: case K::middleMouseDown:
    case K::middleMouseUp: case K::auxiliaryMouseDown: case K::auxiliaryMouseUp: return true;
    default: return false;
    }
}

bool InputEvent::isValid() const {
    // 1. Pen.
    if (windowsPen) {
        const auto& p = *windowsPen;
        // Presence of the point is enough here: the three kinds allowed below are all in
        // needsPoint(), so step 10 checks its coordinates.
        if (!within(p.pressure, 0, 1) || !within(p.tiltX, -1, 1) || !within(p.tiltY, -1, 1) || !point) return false;
        if (kind != K::mouseDown && kind != K::mouseMove && kind != K::mouseUp) return false;
        if (p.leaving && kind != K::mouseMove) return false;
    }
    // 2. Audio flags only on heartbeats.
    if (kind != K::heartbeat && (remoteAudioPlaybackRequested || remoteAudioPlaybackReady || windowsAudioOutputIsolationRequested))
        return false;
    // 3. Click count.
    if (clickCount) {
        if (kind != K::leftClick && !isButtonPressOrRelease(kind)) return false;
        // A count of 3 passes on mouseDown but fails on leftClick, which stops at 2.
        if (*clickCount < 1 || *clickCount > 3 || (kind == K::leftClick && *clickCount > 2)) return false;
    }
    // 4. Relative flag.
    if (relativeMouse && !isButtonPressOrRelease(kind)) return false;
    // 5. Extra button.
    if (mouseButton && ((kind != K::auxiliaryMouseDown && kind != K::auxiliaryMouseUp) || (*mouseButton != 3 && *mouseButton != 4)))
        return false;
    // 6. Scan code.
    if (windowsScanCode || windowsExtended) {
        // The two fields go as a pair. The presence tests stand first because the range test
        // dereferences the code.
        if (!isKey(kind) || !windowsScanCode || !windowsExtended || *windowsScanCode < 1 || *windowsScanCode > 127) return false;
    }
    // 7. Common fields.
    if (sequence == 0 || createdAtMS < 1 || modifiers.rawValue > 31) return false;
    if (!within(deltaX, -1000, 1000) || !within(deltaY, -1000, 1000)) return false;
    // 8. Game pad and its release flag.
    if (gamepad && kind != K::gamepad) return false;
    if (preserveGamepad && kind != K::releaseAll) return false;
    // 9. Windows key.
    if (windowsKeyCode && !isKey(kind)) return false;
    // A false flag may go with any Windows key code, a true one only with 13.
    if (windowsKeypadEnter && (!isKey(kind) || !windowsKeyCode || (*windowsKeypadEnter && *windowsKeyCode != 13))) return false;
    // 10. By kind.
    if (needsPoint(kind) && !(point && point->isValid())) return false;
    switch (kind) {
    case K::auxiliaryMouseDown: case K::auxiliaryMouseUp: return mouseButton.has_value();
    case K::mouseDelta: return !point && !keyCode && !text;
    case K::inputSourceQuery: return !point && !keyCode && !text && modifiers.rawValue == 0 && deltaX == 0 && deltaY == 0;
    case K::inputSourceToggle:
        return !point && !keyCode && !text && modifiers.rawValue == 0 && deltaX == 0 && deltaY == 0 && !windowsKeyCode;
    case K::keyDown: case K::keyUp:
        // The two code fields exclude each other: keyCode 127 alone passes, 128 fails, and with
        // windowsKeyCode set even keyCode 0 is refused.
        if (!windowsKeyCode) return keyCode && *keyCode < 128;
        return !keyCode && WindowsKeyboardContract::widest().supports(*windowsKeyCode);
    case K::textInput: {
        // The limit counts bytes, not characters: 4096 two-byte characters just fit.
        if (!text || text->empty() || text->size() > 8192) return false;
        return text->find('\0') == std::string::npos;
    }
    case K::gamepad: return gamepad && gamepad->isAcceptable();
    default: return true;
    }
}

} // namespace WindowsRemoteClient
