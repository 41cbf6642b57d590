#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace Platform::XInput {

// A system input event as the host's input executor builds it: a type, a
// global location, numbered fields and flags, shaped after the platform
// event model the executor was written for. The injector turns it into what
// the X server understands.
struct SyntheticEvent {
    enum Type : int {
        null = 0,
        leftMouseDown = 1,
        leftMouseUp = 2,
        rightMouseDown = 3,
        rightMouseUp = 4,
        mouseMoved = 5,
        leftMouseDragged = 6,
        rightMouseDragged = 7,
        keyDown = 10,
        keyUp = 11,
        // A modifier key changed: pressed when the flags carry its bit.
        flagsChanged = 12,
        scrollWheel = 22,
        tabletProximity = 24,
        otherMouseDown = 25,
        otherMouseUp = 26,
        otherMouseDragged = 27,
    };
    // Field numbers the executor sets.
    enum Field : int {
        mouseClickState = 1,
        mousePressure = 2,
        mouseDeltaX = 4,
        mouseDeltaY = 5,
        mouseSubtype = 7,
        keyboardAutorepeat = 8,
        tabletPointX = 15,
        tabletPointY = 16,
        tabletButtons = 18,
        tabletPressure = 19,
        tabletTiltX = 20,
        tabletTiltY = 21,
        tabletDeviceID = 24,
        tabletPointerID = 30,
        proximityDeviceID = 31,
        proximitySystemTabletID = 32,
        proximityCapabilityMask = 36,
        proximityPointerType = 37,
        proximityEnter = 38,
        sourceUserData = 42,
        scrollIsContinuous = 88,
        scrollPointDeltaAxis1 = 96,
        scrollPointDeltaAxis2 = 97,
        scrollPhase = 99,
        scrollMomentumPhase = 123,
    };
    // Flag bits.
    static constexpr std::uint64_t flagAlphaShift = 0x10000, flagShift = 0x20000, flagControl = 0x40000, flagAlternate = 0x80000,
                                   flagCommand = 0x100000, flagNumericPad = 0x200000, flagSecondaryFn = 0x800000;

    int type = null;
    double x = 0, y = 0;
    int mouseButton = 0;
    std::uint64_t flags = 0;
    std::uint16_t keyCode = 0; // platform virtual key code
    std::u16string unicode;    // typed text of a keyboard event
    // The key code only stands in (committed text): type the text on the
    // press, and the release is nothing to the server.
    bool typedText = false;
    // The flags only describe the event: the modifier keys it needs are
    // pressed by events of their own, so none are pressed around it.
    bool exactModifiers = false;
    // The event-source user data (field 42) as the 64-bit integer it is.
    std::int64_t userData = 0;
    std::int32_t wheel1 = 0, wheel2 = 0; // pixel units: wheel 1 vertical, wheel 2 horizontal
    std::map<int, double> fields;

    double field(int f) const { auto it = fields.find(f); return it == fields.end() ? 0.0 : it->second; }
    void setField(int f, double v) { fields[f] = v; }
    bool isMouseType() const { return (type >= 1 && type <= 7) || type == 25 || type == 26 || type == 27; }
    bool operator==(const SyntheticEvent&) const = default;
};

} // namespace Platform::XInput
