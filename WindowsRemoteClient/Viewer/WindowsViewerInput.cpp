/*
 * Turns local pointer, key, text and heartbeat input into numbered events and hands them to
 * inputSender, which transmits them over the session's control channel. Presses and ordinary input
 * must pass inputAllowed(), while releases skip it so that a key can still come up when the gate
 * is shut. Two records, heldKeys and the synthesized modifiers, say what is down on the PC, and
 * they change along with the events sent. Modifiers are brought in line before the key that needs
 * them. A key or text event that cannot be sent ends in fail(), because the PC's key state is then
 * unknown.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Viewer/WindowsFailureSites.h"

#include "Platform/Core/Localization.h"

#include <algorithm>

namespace WindowsRemoteClient {

namespace {

// An absent version matches nothing, so a feature the PC did not announce stays off.
bool windowsViewerInputIs(const std::optional<std::int64_t>& v, std::int64_t want) { return v && *v == want; }

// The PCs' sound plays through the peers' one playback device.
struct PlaybackStackFlags : WindowsPlaybackFlagsReader {
    Flags read() const override {
        const auto f = NativePeerFactory::shared().playbackDevice()->flags();
        return {f.enabled, f.playbackReady};
    }
};

} // namespace

// Each call that passes the guard uses up a sequence number, even if the caller later drops the
// event. The counter is copied into sequence after advance(), so the two agree. The epoch comes
// from the current geometry, so an event should be built right before it is sent and not kept.
std::optional<InputEvent> WindowsViewer::makeInputEvent(InputKind kind) {
    const SessionReady* r = readyRecord();
    if (!r || !session) return std::nullopt;
    InputEvent e;
    e.sessionID = session->sessionID();
    e.epoch = r->geometry.epoch;
    e.sequence = inputSender.advance();
    sequence = inputSender.inputCounter();
    e.kind = kind;
    e.createdAtMS = inputTimestamp();
    return e;
}

// Decides whether the announced keyboard version knows this key; absent versions count as 0.
// Extension 1 is accepted only with version 2: the pair 2 and 1 passes, 1 and 1 is refused. Keypad
// Enter also needs code 13 and extension 1.
bool WindowsViewer::keyboardContractAllows(std::uint16_t code, bool keypadEnter) const {
    const SessionReady* r = readyRecord();
    if (!r) return false;
    const auto version = r->windowsKeyboardVersion.value_or(0);
    const auto extension = r->windowsKeyboardExtensionVersion.value_or(0);
    if (version > 2 || !(extension == 0 || (version == 2 && extension == 1))) return false;
    if (!WindowsKeyboardContract::supports(code, version, extension)) return false;
    return !keypadEnter || (code == 13 && extension == 1);
}

// Lends the sender the session and a raw channel pointer for this one call. The local channel
// variable keeps the object reachable meanwhile, and the empty session set afterwards removes the
// pointer. A false result covers a missing channel, an invalid event and a refused transmit alike;
// the caller decides what follows.
bool WindowsViewer::sendFacadeEvent(InputEvent event, std::string_view label) {
    auto channel = controlChannel();
    if (!channel || !event.isValid()) return false;
    inputSender.setSession({readyRecord(), event.sessionID, channel.get(), &inputClock});
    const bool sent = inputSender.transmit(event, label);
    inputSender.setSession({});
    return sent;
}

// Sends events that carry no key or text. Early returns are silent, and only a release that could
// not go out may end the session.
void WindowsViewer::sendInput(InputKind kind, std::optional<NormalizedPoint> point, bool preserveGamepad, double deltaX,
                              double deltaY) {
    const bool release = kind == InputKind::releaseAll;
    // 2.-3. Releases never wait; a heartbeat of a running session neither.
    if (kind == InputKind::heartbeat) {
        // The exemption lets a heartbeat through while, for example, the first frame or a display
        // fit is still awaited. Without it the heartbeat must pass the full gate.
        const bool exempt = *connected && canConnect && canConnect() && !*ending;
        if (!exempt && !inputAllowed()) return;
    } else if (!release && !inputAllowed()) {
        return;
    }
    // 4.
    const SessionReady* r = readyRecord();
    auto channel = controlChannel();
    if (!r || !session || !channel) return;
    // 5.-6.
    auto event = makeInputEvent(kind);
    if (!event) return;
    event->point = point;
    event->deltaX = deltaX;
    event->deltaY = deltaY;
    if (release && preserveGamepad) event->preserveGamepad = true;
    // Validity is checked once the point and deltas are filled in. An event refused here is
    // dropped, but its sequence number is spent.
    if (!event->isValid()) return;
    // 7.
    if (point) hostPointer.noteLocalPointerInput(environment_.uptime());
    // 8.
    const bool hints = WindowsTextFocusPolicy::wantsHints(kind, r->windowsTextFocusVersion, automaticKeyboardEnabled());
    if (hints) event->acceptsTextFocusHints = true;
    // 9.
    if (kind == InputKind::heartbeat && (windowsViewerInputIs(r->windowsAudioControlVersion, 1) || windowsViewerInputIs(r->windowsAudioOutputVersion, 1))) {
        // The condition covers all four flags joined by "or": if one of them is set the answer is
        // false, otherwise the audio capability decides.
        const bool requested = backgrounded || *ending || *reconnecting || *muted ? false : r->capabilities.audio;
        bool playing = false;
        if (requested && nativePeer()) {
            static const PlaybackStackFlags reader;
            const auto flags = reader.read();
            playing = flags.enabled && flags.playbackReady;
        }
        // Requested and ready are separate, so the PC can be told that sound is wanted while
        // playback is not yet running. Ready is never true without requested.
        event->remoteAudioPlaybackRequested = requested;
        event->remoteAudioPlaybackReady = requested && playing;
        if (windowsViewerInputIs(r->windowsAudioOutputVersion, 1))
            event->windowsAudioOutputIsolationRequested = audioOutput->requested ? r->capabilities.audio : false;
    }
    // 10.
    inputSender.setSession({r, session->sessionID(), channel.get(), &inputClock});
    // Mouse moves take the pointerFast channel; everything else, clicks and releases included,
    // goes over controlReliable.
    const bool sent =
        inputSender.transmit(*event, kind == InputKind::mouseMove ? ChannelLabel::pointerFast : ChannelLabel::controlReliable);
    inputSender.setSession({});
    // 11.
    if (sent && hints) textFocusPolicy.arm(r->geometry.epoch, environment_.uptime());
    if (!release) return;
    if (sent) {
        // 1. The record goes with the release that went.
        inputSender.synthesizedModifiers().clear();
        inputSender.mutableHeldKeys().clear();
        textFocusPolicy.disarm();
        sourceRequestSequence.reset();
        inputSender.setInputSourceRequestPending(false);
        if (!keyboardModifiers->empty()) keyboardModifiers = std::set<std::uint16_t>{};
        return;
    }
    // A recovering or hidden session keeps the record; the tick sends the
    // release again. A running one whose queue is full cannot be trusted.
    if (*connected && !*reconnecting && !backgrounded && channel->isControlChannelOpen())
        fail(WindowsInputText::inputStopped, generation, false, WindowsRemoteOutcome::unknown, FailureSite::facadeInput, true);
}

// Brings the synthesized modifiers to the target set, leaving out families the user physically
// holds. With target {A, B}, A held and C synthesized, only B is effective: C goes up, then B goes
// down. False means the target was refused or a send failed.
bool WindowsViewer::syncModifiers(const std::set<std::uint16_t>& target) {
    const auto& codes = WindowsPhysicalKey::modifierCodes();
    // 1.
    std::set<std::uint16_t> held;
    for (const auto& [key, _] : inputSender.heldKeys())
        if (auto family = WindowsPhysicalKey::modifierFamily(key.code)) held.insert(*family);
    // set_difference and includes need sorted input, which std::set provides.
    std::set<std::uint16_t> effective;
    std::set_difference(target.begin(), target.end(), held.begin(), held.end(), std::inserter(effective, effective.end()));
    // 2.
    if (!std::includes(codes.begin(), codes.end(), target.begin(), target.end())) return false;
    // Only presses need the gate. An empty effective set passes even when input is blocked, so
    // modifiers can still be lifted.
    if (!effective.empty() && !(supportsWindowsKeyboard() && inputAllowed())) return false;
    auto& synthesized = inputSender.synthesizedModifiers();
    auto publish = [&] {
        if (*keyboardModifiers != synthesized) keyboardModifiers = synthesized;
    };
    // Sends one modifier change and leaves the record to the caller. The gate is asked again for
    // each press, as it may close between two of them.
    auto one = [&](std::uint16_t code, bool down) {
        if (!keyboardContractAllows(code, false) || !session || !controlChannel()) return false;
        if (down && !(supportsWindowsKeyboard() && inputAllowed())) return false;
        auto e = makeInputEvent(down ? InputKind::keyDown : InputKind::keyUp);
        if (!e) return false;
        e->windowsKeyCode = code;
        return sendFacadeEvent(*e, ChannelLabel::controlReliable);
    };
    // 3. Releases, ascending.
    const std::set<std::uint16_t> before = synthesized;
    for (std::uint16_t code : before) {
        if (effective.count(code)) continue;
        if (!one(code, false)) {
            // Published before fail(), so keyboardModifiers shows what was really sent up to this
            // point.
            publish();
            fail(WindowsInputText::modifierLiftFailed, generation, false, WindowsRemoteOutcome::unknown,
                 FailureSite::modifierRelease, true);
            return false;
        }
        // Erased one by one after each successful send, which is why the loop runs over a copy.
        synthesized.erase(code);
    }
    // 4. Presses, ascending.
    for (std::uint16_t code : effective) {
        // A modifier that is already down is not pressed a second time.
        if (synthesized.count(code)) continue;
        if (!one(code, true)) {
            publish();
            fail(WindowsInputText::modifierPressFailed, generation, false, WindowsRemoteOutcome::unknown,
                 FailureSite::modifierPress, true);
            return false;
        }
        synthesized.insert(code);
    }
    publish();
    return true;
}

// Sends a single key transition without touching heldKeys; the callers keep that record. A press
// needs the gate, a release only a session and a channel.
bool WindowsViewer::sendKeyEvent(std::uint16_t code, bool down, bool keypadEnter, std::optional<WindowsScanCode> scan) {
    if (!keyboardContractAllows(code, keypadEnter)) return false;
    if (down && !(supportsWindowsKeyboard() && inputAllowed())) return false;
    if (!session || !controlChannel()) return false;
    auto e = makeInputEvent(down ? InputKind::keyDown : InputKind::keyUp);
    if (!e) return false;
    e->windowsKeyCode = code;
    if (keypadEnter) e->windowsKeypadEnter = true;
    const SessionReady* r = readyRecord();
    // The scan code is attached only for desktop input version 1; otherwise the key code travels
    // alone.
    if (scan && windowsViewerInputIs(r->desktopInputVersion, 1)) {
        e->windowsScanCode = scan->code;
        e->windowsExtended = scan->extended;
    }
    return sendFacadeEvent(*e, ChannelLabel::controlReliable);
}

// Handles one physical key: modifiers first, then the key, then the record. A release of a key
// that is not in heldKeys is ignored.
void WindowsViewer::sendKey(std::uint16_t code, bool down, const std::set<std::uint16_t>& modifiers, bool keypadEnter,
                            std::optional<int> scanCode, std::optional<bool> extended) {
    // 1.
    const SessionReady* r = readyRecord();
    if (!r || !keyboardContractAllows(code, keypadEnter)) return;
    // Keypad Enter is part of the identity, so both Enter keys can be held at once under code 13.
    const WindowsPhysicalKey key{code, keypadEnter};
    const auto& held = inputSender.heldKeys();
    const auto recorded = held.find(key);
    const bool isHeld = recorded != held.end();
    // 2.
    if (down ? !(supportsWindowsKeyboard() && inputAllowed()) : !isHeld) return;
    // 3.
    std::set<std::uint16_t> target = modifiers;
    // A modifier key is not also synthesized for its own press.
    if (auto family = WindowsPhysicalKey::modifierFamily(code)) target.erase(*family);
    // 4.-5.
    std::optional<WindowsScanCode> scan = isHeld ? recorded->second : std::nullopt;
    // The scan code is fixed at the first press and reused for repeats and the release, so both
    // ends match. A scan code of 30 is kept, while 0 or 128 leaves it empty.
    if (down && !isHeld && windowsViewerInputIs(r->desktopInputVersion, 1) && scanCode && *scanCode >= 1 && *scanCode <= 127 && extended)
        scan = WindowsScanCode{*scanCode, *extended};
    // A release keeps only modifiers already published, so letting go of a key never presses new
    // ones. Target {A, B} with A published becomes {A}.
    if (!down) {
        std::set<std::uint16_t> narrowed;
        for (auto m : target)
            if (keyboardModifiers->count(m)) narrowed.insert(m);
        target = std::move(narrowed);
    }
    // 6.
    if (!syncModifiers(target)) {
        fail(WindowsInputText::keyboardStopped, generation, false, WindowsRemoteOutcome::unknown, FailureSite::key, true);
        return;
    }
    // 7.
    if (!sendKeyEvent(code, down, keypadEnter, scan)) {
        fail(WindowsInputText::keyboardStopped, generation, false, WindowsRemoteOutcome::unknown, FailureSite::key, true);
        return;
    }
    // 8.
    auto& keys = inputSender.mutableHeldKeys();
    if (down) {
        keys[key] = scan;
    } else {
        keys.erase(key);
        // Once the last key is up, this lifts the modifiers that were synthesized for it.
        if (keys.empty()) releaseHeldKeys();
    }
}

// Presses and releases at once, without an entry in heldKeys. If the press fails, the release is
// not tried.
void WindowsViewer::sendWindowsKey(std::uint16_t code, bool keypadEnter) {
    if (!supportsWindowsKeyboard() || !inputAllowed() || !readyRecord() || !keyboardContractAllows(code, keypadEnter)) return;
    if (!sendKeyEvent(code, true, keypadEnter, std::nullopt) || !sendKeyEvent(code, false, keypadEnter, std::nullopt))
        fail(WindowsInputText::keyboardStopped, generation, false, WindowsRemoteOutcome::unknown, FailureSite::key, true);
}

// Lifts the recorded keys first and the synthesized modifiers after them. Failures are counted and
// reported once at the end, when both records are already empty.
void WindowsViewer::releaseHeldKeys() {
    int failures = 0;
    auto& keys = inputSender.mutableHeldKeys();
    // 1.-2. Every release is tried; none needs the gate.
    const auto pressed = keys;
    for (const auto& [key, scan] : pressed)
        if (!sendKeyEvent(key.code, false, key.keypadEnter, scan)) ++failures;
    // Cleared even if some sends failed, so the same keys are not released again later.
    keys.clear();
    // 3.-4.
    auto& synthesized = inputSender.synthesizedModifiers();
    for (std::uint16_t code : std::set<std::uint16_t>(synthesized))
        if (!sendKeyEvent(code, false, false, std::nullopt)) ++failures;
    synthesized.clear();
    if (!keyboardModifiers->empty()) keyboardModifiers = std::set<std::uint16_t>{};
    // 5.
    if (failures > 0)
        fail(WindowsInputText::keyReleaseStopped, generation, false, WindowsRemoteOutcome::unknown, FailureSite::keyRelease, true);
}

// Sends text in chunks, or as a key press when a modifier is down and the text maps to one key.
void WindowsViewer::sendText(const std::string& text) {
    // 1.-2.
    if (!supportsWindowsKeyboard() || !inputAllowed()) return;
    if (text.empty() || text.find('\0') != std::string::npos) return;
    // 3. Too long is a notice, not an end: the session goes on.
    if (text.size() > 8192) {
        // The limit counts bytes, not characters: 8192 pass and 8193 are refused.
        inputNotice = Platform::localized(WindowsInputText::textTooLong);
        return;
    }
    // The notice was about the text refused before this one.
    if (*inputNotice) inputNotice = std::nullopt;
    // 4. A modified character reaches the PC as a shortcut.
    if (!keyboardModifiers->empty())
        if (auto code = WindowsKeyboardContract::virtualKey(text)) return sendWindowsKey(*code, false);
    // 5.-6.
    releaseHeldKeys();
    // Checked again because releaseHeldKeys() may just have called fail().
    if (!readyRecord() || !session || !controlChannel()) return;
    // 7.
    for (auto& chunk : WindowsKeyboardContract::textChunks(text)) {
        auto e = makeInputEvent(InputKind::textInput);
        if (!e) return;
        e->text = std::move(chunk);
        // Chunks sent before a failure stay sent, so the PC may have received the beginning of the
        // text.
        if (!sendFacadeEvent(*e, ChannelLabel::controlReliable)) {
            fail(WindowsInputText::textStopped, generation, false, WindowsRemoteOutcome::unknown, FailureSite::text, true);
            return;
        }
    }
}

} // namespace WindowsRemoteClient
