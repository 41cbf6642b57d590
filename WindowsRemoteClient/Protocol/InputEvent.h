/*
 * Holds one viewer input event as a flat record in which the kind decides which optional fields
 * may be set. The wireFields() tables tie the members to their JSON names, and isValid() checks
 * the combination that results. The record itself enforces nothing, so whoever fills it in has to
 * run the check before sending.
 */
#pragma once
// The Windows form of one viewer input event, with the pen sample it may carry.
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Protocol/RemoteGamepad.h"

#include <cstdint>
#include <optional>
#include <string>

namespace WindowsRemoteClient {

using Kaldrevian::InputKind;
using Kaldrevian::KeyModifiers;
using Kaldrevian::NormalizedPoint;

// The limits are kept by InputEvent::isValid(), not here: pressure 0 to 1, each tilt -1 to 1, NaN
// refused.
struct WindowsPenSample {
    double pressure = 0;
    double tiltX = 0;
    double tiltY = 0;
    // May be true only on a mouseMove; a mouseUp that carries it is invalid.
    bool leaving = false;
    // None of the four is optional, so a pen object without "leaving" fails to decode.
    static auto wireFields() {
        using P = WindowsPenSample;
        return std::tuple{Wire::field("pressure", &P::pressure), Wire::field("tiltX", &P::tiltX),
                          Wire::field("tiltY", &P::tiltY), Wire::field("leaving", &P::leaving)};
    }
    WINDOWS_WIRE_RECORD(WindowsPenSample)
};

// A default-constructed event is not valid yet, since sequence and createdAtMS both start at 0 and
// must be at least 1.
struct InputEvent {
    std::optional<WindowsPenSample> windowsPen;
    UUID sessionID;
    UUID epoch;
    std::uint64_t sequence = 0;
    InputKind kind = InputKind::heartbeat;
    std::optional<Kaldrevian::RemoteGamepadPacket> gamepad;
    // Accepted on releaseAll alone, whatever its value.
    std::optional<bool> preserveGamepad;
    // Milliseconds, in the host's time when the sender has a clock reading for it, otherwise the
    // viewer's wall time plus an offset.
    std::int64_t createdAtMS = 0;
    std::optional<NormalizedPoint> point;
    double deltaX = 0;
    double deltaY = 0;
    // On a key event either this or keyCode is set, not both; other kinds may not carry it.
    std::optional<std::uint16_t> windowsKeyCode;
    std::optional<bool> windowsKeypadEnter;
    std::optional<std::uint16_t> keyCode;
    KeyModifiers modifiers;
    std::optional<std::string> text;
    std::optional<std::int64_t> clickCount;
    // Set for the auxiliary kinds only, where it must be 3 or 4; the other buttons are told by the
    // kind.
    std::optional<std::int64_t> mouseButton;
    std::optional<bool> relativeMouse;
    // Runs from 1 to 127 and needs windowsExtended beside it, even when that is false.
    std::optional<std::int64_t> windowsScanCode;
    std::optional<bool> windowsExtended;
    // isValid() looks at none of the five accepts flags, so they may go with any kind.
    std::optional<bool> acceptsTextFocusHints;
    std::optional<bool> acceptsTextFocusRegions;
    std::optional<bool> acceptsVideoTiming;
    std::optional<bool> acceptsHostPointer;
    std::optional<bool> acceptsHostCursor;
    // The three audio fields belong to heartbeats; on another kind even a false value makes the
    // event invalid.
    std::optional<bool> remoteAudioPlaybackRequested;
    std::optional<bool> remoteAudioPlaybackReady;
    std::optional<bool> windowsAudioOutputIsolationRequested;

    // The check every event but a game-pad report passes before it is sent.
    bool isValid() const;

    // The order here is the order of the encoded text, and unset optionals are left out. A new
    // member that is missing from this table would not reach the other side.
    static auto wireFields() {
        using E = InputEvent;
        using Wire::field;
        return std::tuple{field("windowsPen", &E::windowsPen),
                          field("sessionID", &E::sessionID),
                          field("epoch", &E::epoch),
                          field("sequence", &E::sequence),
                          field("kind", &E::kind),
                          field("gamepad", &E::gamepad),
                          field("preserveGamepad", &E::preserveGamepad),
                          field("createdAtMS", &E::createdAtMS),
                          field("point", &E::point),
                          field("deltaX", &E::deltaX),
                          field("deltaY", &E::deltaY),
                          field("windowsKeyCode", &E::windowsKeyCode),
                          field("windowsKeypadEnter", &E::windowsKeypadEnter),
                          field("keyCode", &E::keyCode),
                          field("modifiers", &E::modifiers),
                          field("text", &E::text),
                          field("clickCount", &E::clickCount),
                          field("mouseButton", &E::mouseButton),
                          field("relativeMouse", &E::relativeMouse),
                          field("windowsScanCode", &E::windowsScanCode),
                          field("windowsExtended", &E::windowsExtended),
                          field("acceptsTextFocusHints", &E::acceptsTextFocusHints),
                          field("acceptsTextFocusRegions", &E::acceptsTextFocusRegions),
                          field("acceptsVideoTiming", &E::acceptsVideoTiming),
                          field("acceptsHostPointer", &E::acceptsHostPointer),
                          field("acceptsHostCursor", &E::acceptsHostCursor),
                          field("remoteAudioPlaybackRequested", &E::remoteAudioPlaybackRequested),
                          field("remoteAudioPlaybackReady", &E::remoteAudioPlaybackReady),
                          field("windowsAudioOutputIsolationRequested", &E::windowsAudioOutputIsolationRequested)};
    }
    WINDOWS_WIRE_RECORD(InputEvent)
};

// The press and release kinds of the pointer buttons.
bool isButtonPressOrRelease(InputKind kind);

} // namespace WindowsRemoteClient
