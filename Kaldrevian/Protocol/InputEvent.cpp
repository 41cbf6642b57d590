/*
 * Decides whether an input event is well formed. isValid first ties the optional fields to the
 * kinds that may carry them and checks their ranges, then switches on the kind to see that what it
 * needs is there. It looks at one event alone and keeps no state, so the order of sequence numbers
 * is not checked here.
 */
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Protocol/TextRules.h"
#include "Platform/Core/Clock.h"
#include <cmath>

namespace Kaldrevian {

bool NormalizedPoint::isValid() const {
    return std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

std::int64_t InputEvent::currentWallMS() { return Platform::wallMilliseconds(); }

namespace {
using K = InputKind;

// Folds the comparisons with ||, so it is true when k equals at least one of the listed kinds.
template <class... Ks> bool isOneOf(InputKind k, Ks... ks) { return ((k == ks) || ...); }

// Both ends are included: 1000 passes, 1000.5 doesn't.
bool deltaInRange(double d) { return std::isfinite(d) && d >= -1000 && d <= 1000; }
} // namespace

bool InputEvent::isValid() const {
    // Worked out once, but only acted on by pencil samples and pointer kinds. A keyDown with the
    // point (5, 5) still passes.
    const bool pointInRange = point && point->isValid();
    if (pencil) {
        const auto& p = *pencil;
        // Comparisons fail for NaN, so a NaN pressure or tilt is rejected here.
        if (!(p.pressure >= 0 && p.pressure <= 1 && p.tiltX >= -1 && p.tiltX <= 1 && p.tiltY >= -1 && p.tiltY <= 1)) return false;
        if (!pointInRange || !isOneOf(kind, K::mouseMove, K::mouseDown, K::mouseUp)) return false;
        // A pencil leaves with a move of zero pressure; with a button event or remaining pressure
        // the sample contradicts itself.
        if (p.leaving && (p.pressure != 0 || kind != K::mouseMove)) return false;
    }
    // These tests ask whether the optional is set, not what it holds: false on a wrong kind is
    // refused just like true.
    if (inputSourceControlSpace && kind != K::inputSourceToggle) return false;
    if (viewerBackgrounded && kind != K::heartbeat) return false;
    if (zorvikStreamScrollPhase && kind != K::scroll) return false;
    if ((remoteAudioPlaybackReady || remoteAudioPlaybackRequested) && kind != K::heartbeat) return false;
    if (clickCount) {
        if (!isOneOf(kind, K::leftClick, K::mouseDown, K::mouseUp, K::rightMouseDown, K::rightMouseUp, K::middleMouseDown,
                     K::middleMouseUp, K::auxiliaryMouseDown, K::auxiliaryMouseUp))
            return false;
        if (*clickCount < 1 || *clickCount > 3) return false;
        // Tighter than the 1 to 3 above: a leftClick may count to 2, a mouseDown to 3.
        if (kind == K::leftClick && *clickCount > 2) return false;
    }
    if (relativeMouse && !isOneOf(kind, K::mouseDown, K::mouseUp, K::rightMouseDown, K::rightMouseUp, K::middleMouseDown,
                                  K::middleMouseUp, K::auxiliaryMouseDown, K::auxiliaryMouseUp))
        return false;
    if (mouseButton) {
        if (!isOneOf(kind, K::auxiliaryMouseDown, K::auxiliaryMouseUp)) return false;
        if (*mouseButton != 3 && *mouseButton != 4) return false;
    }
    // The scan code and its extended flag come as a pair or not at all.
    if (windowsScanCode || windowsExtended) {
        if (!windowsScanCode || !windowsExtended) return false;
        if (!isOneOf(kind, K::keyDown, K::keyUp)) return false;
        if (*windowsScanCode < 1 || *windowsScanCode > 127) return false;
    }
    if (sequence == 0 || createdAtMS <= 0) return false;
    // The known modifier bits add up to 1 + 2 + 4 + 8 + 16 = 31, so 32 or more means an unknown
    // bit.
    if (modifiers.rawValue >= 32) return false;
    if (!deltaInRange(deltaX) || !deltaInRange(deltaY)) return false;
    if (gamepad && kind != K::gamepad) return false;

    switch (kind) {
    case K::mouseMove: case K::mouseDown: case K::mouseUp: case K::leftClick: case K::rightClick: case K::doubleClick:
    case K::rightMouseDown: case K::rightMouseUp: case K::middleMouseDown: case K::middleMouseUp:
        return pointInRange;
    case K::auxiliaryMouseDown: case K::auxiliaryMouseUp:
        return pointInRange && mouseButton.has_value();
    case K::mouseDelta:
        return !point && !keyCode && !text;
    case K::inputSourceQuery: case K::inputSourceToggle:
        return !point && !keyCode && !text && modifiers.rawValue == 0 && deltaX == 0 && deltaY == 0;
    case K::scroll: case K::releaseAll: case K::heartbeat:
        return true;
    case K::keyDown:
        if (!keyCode || *keyCode >= 128) return false;
        if (text) {
            // Counted in UTF-16 units, so an emoji outside the basic plane counts as 2 and 64 of
            // them fill the limit of 128.
            auto units = TextRules::utf16Length(*text);
            if (units < 1 || units > 128 || TextRules::containsNul(*text)) return false;
        }
        return true;
    case K::keyUp:
        return keyCode && *keyCode < 128 && !text;
    case K::textInput:
        // Here the limit is in bytes of the stored string, not UTF-16 units.
        return text && !text->empty() && text->size() <= 8192 && !TextRules::containsNul(*text);
    case K::gamepad:
        return gamepad && gamepad->isAcceptable();
    }
    return false;
}

} // namespace Kaldrevian
