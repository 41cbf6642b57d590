/*
 * Turns viewer actions into numbered, time-stamped input events and hands them to the session's
 * control channel. An ordinary action checks the session's rights, brings the host's modifiers in
 * line, builds an event and sends it. The sender remembers which keys and modifiers it has pressed
 * at the host, so that it can lift them later. Results are sent, dropped, or endSession, which
 * callers must pass up at once because the host's state can no longer be relied on. startAttempt()
 * resets the numbering and that record for a new connection.
 */
#include "WindowsRemoteClient/Protocol/InputSender.h"

#include "WindowsRemoteClient/Protocol/S2Control.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <cmath>

namespace WindowsRemoteClient {

namespace {
using K = InputKind;

const Platform::Log& inputSenderLog() {
    static const Platform::Log l("com.telvorani.kaldrevian.windows", "Input");
    return l;
}

WindowsSendResult sent() { return {}; }
// The middle field stays empty because it holds a message text; the last one is a short reason
// code.
WindowsSendResult dropped(std::optional<std::string> reason = std::nullopt) {
    return {WindowsSendOutcome::dropped, std::nullopt, std::move(reason)};
}
// Callers build this before the send and pass it along as the answer to a refusal, so making one
// does not end anything by itself.
WindowsSendResult ending(const char* text) { return {WindowsSendOutcome::endSession, std::string(text), std::string("refused")}; }

// An absent version counts as unsupported, and so does any number other than the wanted one.
bool is(const std::optional<std::int64_t>& v, std::int64_t want) { return v && *v == want; }

// Left and right variants count as their generic modifier.
bool isDesktopKind(K k) {
    switch (k) {
    case K::releaseAll: case K::heartbeat: case K::gamepad: return false;
    default: return true;
    }
}

// 1500 becomes 1000, but NaN and infinities go through unchanged, so isValid() drops the event
// rather than sending an infinite delta as full motion.
double clamp1000(double v) { return std::isfinite(v) ? std::clamp(v, -1000.0, 1000.0) : v; }

} // namespace

// Sends nothing; it only forgets what belonged to the previous connection. With the counter at 0
// the first event gets number 1, the lowest that isValid() takes.
void WindowsInputSender::startAttempt() {
    counter_ = 0;
    clockOffset_ = 0;
    heldModifiers_.clear();
    heldKeys_.clear();
    inputSourceRequestPending_ = false;
    if (textFocus_) textFocus_->clear();
}

// Joins the modifiers pressed by syncModifiers() with those the user holds as real keys. A set
// removes the overlap when both sources name the same one.
WindowsInputSender::Modifiers WindowsInputSender::heldModifiers() const {
    Modifiers out = heldModifiers_;
    for (const auto& [key, _] : heldKeys_)
        if (auto g = WindowsPhysicalKey::modifierFamily(key.code)) out.insert(*g);
    return out;
}

// A release passes before any right is looked at, so a key pressed while control was granted can
// still be lifted after it is withdrawn.
bool WindowsInputSender::rightsAllow(const SessionReady& ready, InputKind kind, bool release) {
    if (release || kind == K::heartbeat) return true;
    if (!ready.capabilities.view || !ready.capabilities.control) return false;
    if (kind == K::gamepad) return ready.supportsGamepad.value_or(false);
    if (isDesktopKind(kind)) return is(ready.desktopInputVersion, 1);
    // Heartbeats and game-pad reports were settled above, which leaves releaseAll.
    return true;
}

// Reads the contract from the current ready message on each call, so a new message takes effect
// with the next key.
bool WindowsInputSender::contractAccepts(std::uint16_t code) const {
    if (!session_.ready) return false;
    auto contract = WindowsKeyboardContract::from(*session_.ready);
    return contract.usable() && contract.supports(code);
}

// Returns nothing without a session, and no number is used then. Otherwise it returns a numbered
// event, possibly with a held result that send() gives back instead of sending.
std::optional<WindowsInputSender::Built> WindowsInputSender::build(InputKind kind, Gate gate) {
    const SessionReady* ready = session_.ready;
    if (!ready || !session_.sessionID || !session_.channel) return std::nullopt;
    Built b;
    // The number is taken before the clock is consulted, so a held or invalid event leaves a gap:
    // after 5 is sent and 6 is held, the next one out is 7. Numbers rise but need not be
    // consecutive.
    b.event.sequence = ++counter_;
    b.event.sessionID = *session_.sessionID;
    b.event.epoch = ready->geometry.epoch;
    b.event.kind = kind;
    const double now = Platform::uptimeSeconds();
    const double wallMS = Platform::wallSecondsSince1970() * 1000;
    const bool clockRequired = is(ready->windowsInputClockVersion, 1);
    const auto* clock = session_.clock;
    // The offset is in milliseconds, and the fraction is cut off rather than rounded.
    const std::int64_t wallStamp = std::int64_t(std::trunc(wallMS + clockOffset_));
    if (gate == Gate::gamepad) {
        if (!clockRequired) b.event.createdAtMS = wallStamp;
        else if (auto v = clock ? clock->confidentHostMilliseconds(now) : std::nullopt) b.event.createdAtMS = *v;
        else b.held = dropped("clock_pending"); // game-pad input waits for a confident reading
        return b;
    }
    // With no reading yet, control falls through to the wall stamp below.
    if (clockRequired && clock) {
        if (auto v = clock->hostMilliseconds(now)) {
            b.event.createdAtMS = *v;
            return b;
        }
    }
    // Exempt events, such as key releases and heartbeats, keep this stamp and are not held.
    b.event.createdAtMS = wallStamp;
    // Without a reading ordinary input waits: a PC that announces the clock
    // takes no event stamped in the viewer's wall time.
    if (gate == Gate::ordinary && clockRequired) b.held = dropped("clock_pending");
    return b;
}

// Relies on build() having found a channel. The event is moved into the message, so callers must
// not read b.event afterwards.
WindowsSendResult WindowsInputSender::send(Built& b, std::string_view label, bool validate, WindowsSendResult onRefusal) {
    if (b.held) return *b.held;
    if (validate && !b.event.isValid()) return dropped("invalid");
    // Kind and text size are copied first, because the log line needs them after the event has
    // been moved away.
    const auto kind = b.event.kind;
    const std::size_t textBytes = b.event.text ? b.event.text->size() : 0;
    if (session_.channel->sendControl(ControlMessage{ControlMessage::Input{std::move(b.event)}}, label)) return sent();
    // Only the kind and a size: text, key codes and the like stay out of the log.
    inputSenderLog().info("windows_input_refused", {Platform::Log::pub("kind", Wire::rawValueText(kind)),
                                         Platform::Log::pub("textBytes", textBytes)});
    return onRefusal;
}

// Lifts what is held but not wanted, then presses what is wanted but not held. With A and B held
// and B and C wanted, it sends A up and C down and leaves B alone. A dropped key does not stop it;
// only endSession does.
WindowsSendResult WindowsInputSender::syncModifiers(const Modifiers& wanted) {
    // A copy, since the loop below erases from the sets it was made from.
    const Modifiers held = heldModifiers();
    for (std::uint16_t m : held) {
        if (wanted.count(m)) continue;
        if (contractAccepts(m)) {
            auto r = sendKey(m, false, false, std::nullopt, WindowsInputText::modifierLiftFailed, Gate::exempt);
            if (r.outcome == WindowsSendOutcome::endSession) return r;
        }
        heldModifiers_.erase(m);
        // The modifier may be held through a left or right key, so the matching entries go too;
        // otherwise heldModifiers() would go on reporting it.
        std::erase_if(heldKeys_, [&](const auto& e) { return WindowsPhysicalKey::modifierFamily(e.first.code) == m; });
    }
    for (std::uint16_t m : wanted) {
        if (held.count(m) || !WindowsPhysicalKey::modifierFamily(m) || !contractAccepts(m)) continue;
        auto r = sendKey(m, true, false, std::nullopt, WindowsInputText::modifierPressFailed, Gate::ordinary);
        if (r.outcome == WindowsSendOutcome::endSession) return r;
        // Recorded only once it went out. A press held back for the clock stays unrecorded, and
        // the next call tries it again.
        if (r.outcome == WindowsSendOutcome::sent) heldModifiers_.insert(m);
    }
    return sent();
}

// Leaves the held records alone; callers update them from the result. A refused key ends the
// session for presses as well as releases.
WindowsSendResult WindowsInputSender::sendKey(std::uint16_t code, bool down, bool keypadEnter,
                                              std::optional<WindowsScanCode> scan, const char* refusalText, Gate gate) {
    auto b = build(down ? K::keyDown : K::keyUp, gate);
    if (!b) return dropped("no_session");
    b->event.windowsKeyCode = code;
    // Set only when true, so other keys leave the member out of the message.
    if (keypadEnter) b->event.windowsKeypadEnter = true;
    if (scan) {
        b->event.windowsScanCode = scan->code;
        b->event.windowsExtended = scan->extended;
    }
    return send(*b, ChannelLabel::controlReliable, true, ending(refusalText));
}

WindowsSendResult WindowsInputSender::pointerAction(InputKind kind, NormalizedPoint point, const Modifiers& modifiers) {
    if (!session_.ready || !rightsAllow(*session_.ready, kind, false)) return dropped("not_allowed");
    // Comes before build() so that modifier keys get lower sequence numbers than the action they
    // apply to.
    if (auto r = syncModifiers(modifiers); r.outcome == WindowsSendOutcome::endSession) return r;
    auto b = build(kind, Gate::ordinary);
    if (!b) return dropped("no_session");
    b->event.point = point;
    const bool hints = textFocus_ && textFocus_->wantsHints(kind);
    if (hints) b->event.acceptsTextFocusHints = true;
    // A lost release would leave the PC's button held: only motion may be dropped.
    auto onRefusal = kind == K::mouseUp ? ending(WindowsInputText::inputStopped) : dropped("refused");
    auto r = send(*b, kind == K::mouseMove ? ChannelLabel::pointerFast : ChannelLabel::controlReliable, true, onRefusal);
    // Armed only after a successful send, so a dropped event leaves no wait for hints behind. The
    // flag was saved earlier because the event has been moved.
    if (r.outcome == WindowsSendOutcome::sent && hints) textFocus_->arm(kind);
    return r;
}

// Buttons 0 to 2 have kinds of their own, while 3 and 4 share the auxiliary kinds and are told
// apart by the mouseButton field. Another number is dropped before any modifier is touched.
WindowsSendResult WindowsInputSender::mouseButton(int button, bool down, NormalizedPoint point, std::int64_t clickCount,
                                                  bool relative, const Modifiers& modifiers) {
    K kind;
    switch (button) {
    case 0: kind = down ? K::mouseDown : K::mouseUp; break;
    case 1: kind = down ? K::rightMouseDown : K::rightMouseUp; break;
    case 2: kind = down ? K::middleMouseDown : K::middleMouseUp; break;
    case 3: case 4: kind = down ? K::auxiliaryMouseDown : K::auxiliaryMouseUp; break;
    default: return dropped("invalid");
    }
    if (!session_.ready || !rightsAllow(*session_.ready, kind, false)) return dropped("not_allowed");
    if (auto r = syncModifiers(modifiers); r.outcome == WindowsSendOutcome::endSession) return r;
    auto b = build(kind, Gate::ordinary);
    if (!b) return dropped("no_session");
    // Needed even for a relative press, since isValid() refuses button kinds without a point.
    b->event.point = point;
    b->event.clickCount = clickCount;
    if (button >= 3) b->event.mouseButton = button;
    if (relative) b->event.relativeMouse = true;
    return send(*b, ChannelLabel::controlReliable, true, ending(WindowsInputText::inputStopped));
}

WindowsSendResult WindowsInputSender::relativeMotion(double dx, double dy, const Modifiers& modifiers) {
    if (!session_.ready || !rightsAllow(*session_.ready, K::mouseDelta, false)) return dropped("not_allowed");
    if (auto r = syncModifiers(modifiers); r.outcome == WindowsSendOutcome::endSession) return r;
    auto b = build(K::mouseDelta, Gate::ordinary);
    if (!b) return dropped("no_session");
    // What lies beyond the limit is lost, not carried over to the next motion.
    b->event.deltaX = clamp1000(dx);
    b->event.deltaY = clamp1000(dy);
    return send(*b, ChannelLabel::pointerFast, true, dropped("refused"));
}

// Borrows the given modifiers for one scroll event. With nothing held and one modifier given, the
// host sees that key go down, the scroll, and the key come up.
WindowsSendResult WindowsInputSender::scroll(double dx, double dy, const Modifiers& modifiers) {
    if (!session_.ready || !rightsAllow(*session_.ready, K::scroll, false)) return dropped("not_allowed");
    // Has to be read before syncModifiers() changes the record, or there would be nothing to go
    // back to.
    const Modifiers before = heldModifiers();
    if (auto r = syncModifiers(modifiers); r.outcome == WindowsSendOutcome::endSession) return r;
    auto b = build(K::scroll, Gate::ordinary);
    if (!b) return dropped("no_session");
    b->event.deltaX = clamp1000(dx);
    b->event.deltaY = clamp1000(dy);
    auto r = send(*b, ChannelLabel::controlReliable, true, dropped("refused"));
    // Runs even when the scroll was dropped. Its endSession outranks the scroll's own result.
    if (auto restore = syncModifiers(before); restore.outcome == WindowsSendOutcome::endSession) return restore;
    return r;
}

WindowsSendResult WindowsInputSender::inputSourceToggle() {
    if (!session_.ready || !rightsAllow(*session_.ready, K::inputSourceToggle, false)) return dropped("not_allowed");
    auto b = build(K::inputSourceToggle, Gate::ordinary);
    if (!b) return dropped("no_session");
    return send(*b, ChannelLabel::controlReliable, true, ending(WindowsInputText::inputStopped));
}

// Leaves modifiers as they are. The host must announce pen version 1, and a kind other than press,
// move or release is dropped as invalid.
WindowsSendResult WindowsInputSender::pen(InputKind kind, NormalizedPoint point, const WindowsPenSample& sample) {
    if (!session_.ready || !rightsAllow(*session_.ready, kind, false) || !is(session_.ready->windowsPenVersion, 1))
        return dropped("not_allowed");
    auto b = build(kind, Gate::ordinary);
    if (!b) return dropped("no_session");
    b->event.point = point;
    b->event.windowsPen = sample;
    return send(*b, ChannelLabel::controlReliable, true, ending(WindowsInputText::inputStopped));
}

WindowsSendResult WindowsInputSender::key(std::uint16_t code, bool down, bool keypadEnter,
                                          std::optional<WindowsScanCode> scanCode, const Modifiers& modifiers) {
    if (!session_.ready) return dropped("no_session");
    const SessionReady& ready = *session_.ready;
    if (!rightsAllow(ready, down ? K::keyDown : K::keyUp, !down)) return dropped("not_allowed");
    if (!contractAccepts(code)) return dropped("key_unsupported");
    // The flag is removed rather than the key refused: without the extension a keypad Enter goes
    // out as a plain 13. The reduced flag is also part of the key in heldKeys_, so press and
    // release must reduce alike to match.
    if (keypadEnter && (code != 13 || !is(ready.windowsKeyboardExtensionVersion, 1))) keypadEnter = false;
    // An out-of-range scan code would make isValid() refuse the whole key, so only the scan code
    // is given up.
    if (scanCode && (!is(ready.desktopInputVersion, 1) || scanCode->code < 1 || scanCode->code > 127)) scanCode.reset();
    if (down) {
        if (auto r = syncModifiers(modifiers); r.outcome == WindowsSendOutcome::endSession) return r;
    }
    auto r = sendKey(code, down, keypadEnter, scanCode, WindowsInputText::keyboardStopped, down ? Gate::ordinary : Gate::exempt);
    if (r.outcome == WindowsSendOutcome::sent) {
        // The scan code is kept so that releaseKeys() can lift the key with the same one. A
        // repeated press overwrites its own entry.
        if (down) heldKeys_[{code, keypadEnter}] = scanCode;
        else heldKeys_.erase({code, keypadEnter});
    }
    return r;
}

// Covers the keys in heldKeys_; modifiers pressed by syncModifiers() stay recorded.
WindowsSendResult WindowsInputSender::releaseKeys() {
    while (!heldKeys_.empty()) {
        // Copies the entry, because the next line destroys the original. Erasing before the send
        // also means that the loop ends even if a release is dropped.
        auto [key, scanCode] = *heldKeys_.begin();
        heldKeys_.erase(heldKeys_.begin());
        auto r = sendKey(key.code, false, key.keypadEnter, scanCode, WindowsInputText::keyReleaseStopped, Gate::exempt);
        if (r.outcome == WindowsSendOutcome::endSession) return r;
    }
    return sent();
}

WindowsSendResult WindowsInputSender::text(std::string_view text) {
    // Counts bytes of the whole text, before it is split. Unlike the other drops this one carries
    // a message text.
    if (text.size() > 8192) return {WindowsSendOutcome::dropped, std::string(WindowsInputText::textTooLong), std::string("too_long")};
    if (text.empty() || text.find('\0') != std::string_view::npos) return dropped("ignored");
    if (!session_.ready || !rightsAllow(*session_.ready, K::textInput, false)) return dropped("not_allowed");
    // While a modifier is held, text that maps to a virtual key goes as a press and release of
    // that key, so it can act as a shortcut. Text without such a key goes on as typed text.
    if (!heldModifiers().empty()) {
        if (auto code = WindowsKeyboardContract::virtualKey(text)) {
            if (!contractAccepts(*code)) return dropped("key_unsupported");
            auto r = sendKey(*code, true, false, std::nullopt, WindowsInputText::keyboardStopped, Gate::ordinary);
            if (r.outcome != WindowsSendOutcome::sent) return r;
            // Reached only if the press went out. Being exempt, the release does not wait for the
            // clock, and the pair never enters heldKeys_.
            return sendKey(*code, false, false, std::nullopt, WindowsInputText::keyboardStopped, Gate::exempt);
        }
    }
    if (auto r = releaseKeys(); r.outcome == WindowsSendOutcome::endSession) return r;
    WindowsSendResult last = sent();
    // Each piece is an event with its own number. The first one that fails stops the rest, so the
    // host never gets later text with a hole before it, though earlier pieces have already gone.
    for (auto& piece : WindowsKeyboardContract::textChunks(text)) {
        auto b = build(K::textInput, Gate::ordinary);
        if (!b) return dropped("no_session");
        b->event.text = std::move(piece);
        last = send(*b, ChannelLabel::controlReliable, true, ending(WindowsInputText::textStopped));
        if (last.outcome != WindowsSendOutcome::sent) return last;
    }
    return last;
}

// Exempt from the clock and without a rights check, so it can go out whenever there is a session.
WindowsSendResult WindowsInputSender::releaseAll(bool preserveGamepad) {
    auto b = build(K::releaseAll, Gate::exempt);
    if (!b) return dropped("no_session");
    if (preserveGamepad) b->event.preserveGamepad = true;
    // The record goes only with a release that went: one lost here would
    // leave keys held at the PC while this side believed them released.
    auto r = send(*b, ChannelLabel::controlReliable, true, ending(WindowsInputText::inputStopped));
    if (r.outcome != WindowsSendOutcome::sent) return r;
    heldModifiers_.clear();
    heldKeys_.clear();
    if (textFocus_) textFocus_->clear();
    inputSourceRequestPending_ = false;
    return r;
}

// Sends an event the caller has already numbered and stamped. It does not touch the counter, the
// rights or the held records.
bool WindowsInputSender::transmit(const InputEvent& event, std::string_view label) {
    if (!session_.channel || !event.isValid()) return false;
    if (session_.channel->sendControl(ControlMessage{ControlMessage::Input{event}}, label)) return true;
    inputSenderLog().info("windows_input_refused", {Platform::Log::pub("kind", Wire::rawValueText(event.kind)),
                                         Platform::Log::pub("textBytes", event.text ? event.text->size() : 0)});
    return false;
}

// Where build() would hold an event for want of a reading, this falls back to wall time. It takes
// no sequence number.
std::int64_t WindowsInputSender::stamp(bool gamepad) const {
    const double now = Platform::uptimeSeconds();
    const SessionReady* ready = session_.ready;
    if (ready && is(ready->windowsInputClockVersion, 1) && session_.clock) {
        auto v = gamepad ? session_.clock->confidentHostMilliseconds(now) : session_.clock->hostMilliseconds(now);
        if (v) return *v;
    }
    return std::int64_t(std::trunc(Platform::wallSecondsSince1970() * 1000 + clockOffset_));
}

WindowsSendResult WindowsInputSender::heartbeat(const WindowsHeartbeatState& s) {
    auto b = build(K::heartbeat, Gate::exempt);
    if (!b) return dropped("no_session");
    // Not null here, because build() returns nothing without a ready message.
    const SessionReady& ready = *session_.ready;
    const bool output = is(ready.windowsAudioOutputVersion, 1);
    // For a host that announces neither version the audio fields stay unset and are left out of
    // the message.
    if (is(ready.windowsAudioControlVersion, 1) || output) {
        const bool audio = ready.capabilities.audio;
        if (s.muted || s.background || s.ending || s.reconnecting) {
            b->event.remoteAudioPlaybackRequested = false;
            b->event.remoteAudioPlaybackReady = false;
        } else {
            const auto flags = playback_ ? playback_->read() : WindowsPlaybackFlagsReader::Flags{};
            b->event.remoteAudioPlaybackRequested = audio;
            // Can be true only while playback is also requested. With no reader this uses default
            // flags.
            b->event.remoteAudioPlaybackReady = audio && flags.enabled && flags.playbackReady;
        }
        if (output) b->event.windowsAudioOutputIsolationRequested = s.audioOutputIsolationRequested ? audio : false;
    }
    return send(*b, ChannelLabel::controlReliable, true, dropped("refused"));
}

// The packet is checked before build(), so an unacceptable one uses up no number. That is also why
// send() is told not to validate again.
WindowsSendResult WindowsInputSender::gamepad(const Kaldrevian::RemoteGamepadPacket& packet) {
    if (!session_.ready || !rightsAllow(*session_.ready, K::gamepad, false)) return dropped("not_allowed");
    if (!packet.isAcceptable()) return dropped("invalid");
    auto b = build(K::gamepad, Gate::gamepad);
    if (!b) return dropped("no_session");
    b->event.gamepad = packet;
    return send(*b, ChannelLabel::controlReliable, false, dropped("refused"));
}

} // namespace WindowsRemoteClient
