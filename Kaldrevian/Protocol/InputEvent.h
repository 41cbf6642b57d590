/*
 * Defines the input event and its parts, together with the names and order of their fields on the
 * wire. Each record lists its members in wireFields, and the record macro builds on that list, so
 * a new member has to be added there to be sent. Decoding only gives the event its shape; isValid
 * must be called afterwards to learn whether the fields fit the kind and each other. Absent
 * optionals are left out of the encoded text.
 */
#pragma once
#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Kaldrevian/Protocol/ZorvikStreamScrollState.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>

// One viewer input action or heartbeat, as carried by the control message `input`.
namespace Kaldrevian {

// The order of the cases has no bearing on the wire, where kinds travel by name. A new kind needs
// an entry in wireRawValues and a case in isValid, which otherwise falls through to false.
enum class InputKind {
    rightMouseDown, rightMouseUp, auxiliaryMouseDown, auxiliaryMouseUp, mouseDelta, inputSourceQuery, mouseMove,
    mouseDown, mouseUp, leftClick, rightClick, doubleClick, scroll, keyDown, keyUp, textInput, releaseAll, heartbeat,
    gamepad, middleMouseDown, middleMouseUp, inputSourceToggle,
};
// The unnamed parameter only selects the overload for this enum; its value is not used. The names
// are matched with case, so "Scroll" doesn't decode.
constexpr auto wireRawValues(InputKind) {
    using K = InputKind;
    // The size is written out and must follow the list. Too many entries don't compile, but too
    // few do, and leave a last entry with the first kind and an empty name.
    return std::array<std::pair<K, std::string_view>, 22>{{
        {K::rightMouseDown, "rightMouseDown"}, {K::rightMouseUp, "rightMouseUp"},
        {K::auxiliaryMouseDown, "auxiliaryMouseDown"}, {K::auxiliaryMouseUp, "auxiliaryMouseUp"},
        {K::mouseDelta, "mouseDelta"}, {K::inputSourceQuery, "inputSourceQuery"}, {K::mouseMove, "mouseMove"},
        {K::mouseDown, "mouseDown"}, {K::mouseUp, "mouseUp"}, {K::leftClick, "leftClick"}, {K::rightClick, "rightClick"},
        {K::doubleClick, "doubleClick"}, {K::scroll, "scroll"}, {K::keyDown, "keyDown"}, {K::keyUp, "keyUp"},
        {K::textInput, "textInput"}, {K::releaseAll, "releaseAll"}, {K::heartbeat, "heartbeat"}, {K::gamepad, "gamepad"},
        {K::middleMouseDown, "middleMouseDown"}, {K::middleMouseUp, "middleMouseUp"},
        {K::inputSourceToggle, "inputSourceToggle"},
    }};
}

// Modifier keys held during an event; coded as the bare number.
struct KeyModifiers {
    // Bits beyond the named ones can be stored and decoded; InputEvent::isValid is what refuses
    // values of 32 and up.
    std::uint64_t rawValue = 0;
    static constexpr std::uint64_t command = 1, option = 2, control = 4, shift = 8, function = 16;
    // True when all the given bits are held, not just one of them. With 9, command and shift,
    // contains(command | shift) holds but contains(command | option), which is 3, does not. Asking
    // for 0 gives true.
    bool contains(std::uint64_t bits) const { return (rawValue & bits) == bits; }
    bool operator==(const KeyModifiers&) const = default;
};

} // namespace Kaldrevian

namespace Kaldrevian::Wire {
// Writes the number itself instead of an object, so command with shift becomes "modifiers":9. A
// negative number fails to decode because the value is unsigned. The specialisation has to stand
// before InputEvent, whose fields use it.
template <> struct Codec<KeyModifiers> {
    static Json encode(const KeyModifiers& m) { return Codec<std::uint64_t>::encode(m.rawValue); }
    static KeyModifiers decode(const Json& v) { return {Codec<std::uint64_t>::decode(v)}; }
};
} // namespace Kaldrevian::Wire

namespace Kaldrevian {

// A position on one display as fractions 0...1 from its top-left corner.
struct NormalizedPoint {
    double x = 0;
    double y = 0;
    // Both edges count as inside, so (1, 0) is valid. NaN and infinite values are not.
    bool isValid() const;
    static auto wireFields() { return std::tuple{Wire::field("x", &NormalizedPoint::x), Wire::field("y", &NormalizedPoint::y)}; }
    ZORVIK_WIRE_RECORD(NormalizedPoint)
};

// A stylus reading that goes with a mouseMove, mouseDown or mouseUp. Its ranges are checked in
// InputEvent::isValid: pressure 0 to 1, each tilt -1 to 1.
struct PencilSample {
    double pressure = 0;
    double tiltX = 0;
    double tiltY = 0;
    // Allowed only on a mouseMove with zero pressure.
    bool leaving = false;
    static auto wireFields() {
        using P = PencilSample;
        return std::tuple{Wire::field("pressure", &P::pressure), Wire::field("tiltX", &P::tiltX),
                          Wire::field("tiltY", &P::tiltY), Wire::field("leaving", &P::leaving)};
    }
    ZORVIK_WIRE_RECORD(PencilSample)
};

// One flat record for all kinds, so most members are optional and mean something for some kinds
// only. Default construction gives a heartbeat that is not yet valid.
struct InputEvent {
    UUID sessionID;
    UUID epoch;
    // Has to be set by the sender: the default 0 is refused by isValid.
    std::uint64_t sequence = 0;
    // The default serves events built in code. Wire text without "kind" is a decoding error, not a
    // heartbeat.
    InputKind kind = InputKind::heartbeat;
    std::optional<PencilSample> pencil;
    std::optional<RemoteGamepadPacket> gamepad;
    // Stamped when the object is made, so an event that is built early and sent late keeps the
    // earlier time. Must be above 0.
    std::int64_t createdAtMS = currentWallMS();
    std::optional<NormalizedPoint> point;
    double deltaX = 0;
    double deltaY = 0;
    // Required for keyDown and keyUp, and below 128. Key code 0 is a real value, so test for
    // presence, not for zero.
    std::optional<std::uint16_t> keyCode;
    KeyModifiers modifiers;
    std::optional<std::string> text;
    std::optional<std::int64_t> clickCount;
    // 3 or 4, and only on the auxiliary button events, which can't do without it.
    std::optional<std::int64_t> mouseButton;
    std::optional<bool> relativeMouse;
    std::optional<bool> inputSourceControlSpace;
    // 1 to 127, on key events only, and never without windowsExtended.
    std::optional<std::int64_t> windowsScanCode;
    std::optional<bool> windowsExtended;
    std::optional<ZorvikStreamScrollPhase> zorvikStreamScrollPhase;
    // From here to targetDisplayID isValid sets no condition, so these may come with an event of
    // any kind.
    std::optional<bool> acceptsTextFocusHints;
    std::optional<bool> acceptsTextFocusRegions;
    std::optional<bool> acceptsVideoTiming;
    std::optional<bool> acceptsHostPointer;
    std::optional<bool> acceptsFinderPasteUpdates;
    std::optional<bool> acceptsHostCursor;
    std::optional<bool> wantsDisplayWindows;
    std::optional<std::uint32_t> targetDisplayID;
    // This and the next two are for heartbeats; on another kind the event is invalid even if the
    // value is false.
    std::optional<bool> remoteAudioPlaybackReady;
    std::optional<bool> remoteAudioPlaybackRequested;
    std::optional<bool> viewerBackgrounded;

    // The structural check run by both ends.
    bool isValid() const;
    // Whole wall-clock milliseconds now (truncated).
    static std::int64_t currentWallMS();

    // The scroll phase is written as "sillScrollPhase", not under its member name. The key is part
    // of the protocol: text with the member's name decodes without an error but loses the phase.
    static auto wireFields() {
        using E = InputEvent;
        using Wire::field;
        return std::tuple{
            field("sessionID", &E::sessionID), field("epoch", &E::epoch), field("sequence", &E::sequence),
            field("kind", &E::kind), field("pencil", &E::pencil), field("gamepad", &E::gamepad),
            field("createdAtMS", &E::createdAtMS), field("point", &E::point), field("deltaX", &E::deltaX),
            field("deltaY", &E::deltaY), field("keyCode", &E::keyCode), field("modifiers", &E::modifiers),
            field("text", &E::text), field("clickCount", &E::clickCount), field("mouseButton", &E::mouseButton),
            field("relativeMouse", &E::relativeMouse), field("inputSourceControlSpace", &E::inputSourceControlSpace),
            field("windowsScanCode", &E::windowsScanCode), field("windowsExtended", &E::windowsExtended),
            field("sillScrollPhase", &E::zorvikStreamScrollPhase),
            field("acceptsTextFocusHints", &E::acceptsTextFocusHints),
            field("acceptsTextFocusRegions", &E::acceptsTextFocusRegions),
            field("acceptsVideoTiming", &E::acceptsVideoTiming), field("acceptsHostPointer", &E::acceptsHostPointer),
            field("acceptsFinderPasteUpdates", &E::acceptsFinderPasteUpdates),
            field("acceptsHostCursor", &E::acceptsHostCursor), field("wantsDisplayWindows", &E::wantsDisplayWindows),
            field("targetDisplayID", &E::targetDisplayID),
            field("remoteAudioPlaybackReady", &E::remoteAudioPlaybackReady),
            field("remoteAudioPlaybackRequested", &E::remoteAudioPlaybackRequested),
            field("viewerBackgrounded", &E::viewerBackgrounded),
        };
    }
    ZORVIK_WIRE_RECORD(InputEvent)
};

} // namespace Kaldrevian
