/*
 * Decides whether input may reach the PC and which time is stamped on it. inputAllowed() answers
 * yes or no, and inputGateMask() gathers every blocking reason for the log. Both depend on
 * inputClockReady(), which reads the clock that sendInputClockProbe() binds to the session and
 * geometry epoch. The canSend methods ask less: they tell what the session supports, even while it
 * reconnects.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"

#include <cmath>

namespace WindowsRemoteClient {

namespace {
// An absent version matches nothing.
bool windowsViewerInputGateIs(const std::optional<std::int64_t>& v, std::int64_t want) { return v && *v == want; }
} // namespace

// Zero means open. Several bits can be set together: without a ready record, both the track and
// the control bit appear. The two arguments add only their own bits, and inputAllowed() knows
// nothing of them.
unsigned WindowsViewer::inputGateMask(bool first, bool second) const {
    const SessionReady* r = readyRecord();
    unsigned mask = 0;
    if (*ending) mask |= gateEnding;
    if (!*interactive) mask |= gateNotInteractive;
    if (!inputClockReady()) mask |= gateClock;
    if (sessionModes->pending || sessionModes->desired) mask |= gateScreenChange;
    if (pendingDisplayFit) mask |= gateDisplayFit;
    if (pendingVideoConfiguration) mask |= gateVideoConfiguration;
    if (!canConnect || !canConnect()) mask |= gateCannotConnect;
    if (!*connected) mask |= gateNotConnected;
    if (!*firstFrame) mask |= gateNoFirstFrame;
    // Stream modes ask the display whether it admits input; the others go by the age of the last
    // frame.
    if (isStreamVideoMode(requestedMode)) {
        if (!zorvikStreamDisplay || !zorvikStreamDisplay->admitsInput()) mask |= gateVideoAdmission;
    } else if (!lastFrame || !(environment_.wall() - *lastFrame < 2)) {
        // The age is in seconds: a frame 1.9 old passes, one exactly 2 old blocks.
        mask |= gateVideoAdmission;
    }
    const auto active = activeVideoTrackID();
    if (!r || !active || r->videoTrackID != *active) mask |= gateTrackMismatch;
    if (!r || !r->capabilities.control) mask |= gateNoControl;
    if (!first) mask |= gateFirstFlag;
    if (!second) mask |= gateSecondFlag;
    return mask;
}

// A condition changed here must change in inputGateMask() too, or the log will name the wrong
// reason.
bool WindowsViewer::inputAllowed() const {
    // The conditions in the order that answers cheapest first; the mask
    // evaluates the same ones without a short cut.
    if (*ending || !*interactive || !inputClockReady()) return false;
    if (sessionModes->pending || sessionModes->desired || pendingDisplayFit || pendingVideoConfiguration) return false;
    if (!canConnect || !canConnect() || !*connected || !*firstFrame) return false;
    if (isStreamVideoMode(requestedMode)) {
        if (!zorvikStreamDisplay || !zorvikStreamDisplay->admitsInput()) return false;
    } else if (!lastFrame || !(environment_.wall() - *lastFrame < 2)) {
        return false;
    }
    const SessionReady* r = readyRecord();
    if (!r) return false;
    const auto active = activeVideoTrackID();
    // The ready record must describe the track that is active now, so input waits while the two
    // differ.
    if (!active || r->videoTrackID != *active) return false;
    return r->capabilities.control;
}

void WindowsViewer::logInputGate(bool first, bool second) const {
    const unsigned mask = inputGateMask(first, second);
    if (mask == 0) {
        lifecycleLog.info("input gate open");
        return;
    }
    lifecycleLog.info("input gate blocked", {Platform::Log::pub("mask", mask)});
    // The display's details are logged only when they can explain the block, that is in a stream
    // mode with a display present.
    if ((mask & gateVideoAdmission) && isStreamVideoMode(requestedMode) && zorvikStreamDisplay) {
        const auto p = zorvikStreamDisplay->presentationState();
        lifecycleLog.info("input video", {Platform::Log::pub("admission_ms", p.admissionAgeMS), Platform::Log::pub("ready", p.ready),
                                          Platform::Log::pub("failed", p.failed),
                                          Platform::Log::pub("waiting_keyframe", p.waitingForKeyframe)});
    }
}

// Only versions 1 and 2 count; an absent or newer version means no keyboard.
bool WindowsViewer::supportsWindowsKeyboard() const {
    const SessionReady* r = readyRecord();
    return r && (windowsViewerInputGateIs(r->windowsKeyboardVersion, 1) || windowsViewerInputGateIs(r->windowsKeyboardVersion, 2));
}

// Leaves out frames, clock and pending screen changes, so a true result does not mean that a key
// press would pass now.
bool WindowsViewer::canSendKeyboard() const {
    const SessionReady* r = readyRecord();
    return canConnect && canConnect() && (*connected || *reconnecting) && supportsWindowsKeyboard() && r &&
           r->capabilities.control;
}

bool WindowsViewer::canSendGamepad() const {
    const SessionReady* r = readyRecord();
    return !*ending && canConnect && canConnect() && (*connected || *reconnecting) && r && r->supportsGamepad.value_or(false) &&
           r->capabilities.control;
}

// On top of the common gate, the gamepad needs a confident clock reading.
bool WindowsViewer::gamepadInputAllowed() const {
    const SessionReady* r = readyRecord();
    return inputAllowed() && gamepadClockReady() && r && r->supportsGamepad.value_or(false);
}

// Without the announced clock there is nothing to wait for. With it, the stored flag and a fresh
// reading must both hold, since a reading may be gone before the flag is refreshed.
bool WindowsViewer::inputClockReady() const {
    const SessionReady* r = readyRecord();
    if (!r || !windowsViewerInputGateIs(r->windowsInputClockVersion, 1)) return true;
    const double now = environment_.uptime();
    // A PC that announces the clock stamps input in its own time: without a
    // reading input waits (releases do not), however long the answer takes.
    return *inputClockAvailable && inputClock.hostMilliseconds(now).has_value();
}

bool WindowsViewer::gamepadClockReady() const {
    const SessionReady* r = readyRecord();
    if (!r || !windowsViewerInputGateIs(r->windowsInputClockVersion, 1)) return true;
    if (!*gamepadClockAvailable) return false;
    return inputClock.confidentHostMilliseconds(environment_.uptime()).has_value();
}

// Both flags are judged at the same instant and written only when they differ.
void WindowsViewer::refreshInputClockAvailability() {
    const double now = environment_.uptime();
    const bool input = inputClock.hostMilliseconds(now).has_value();
    const bool pad = inputClock.confidentHostMilliseconds(now).has_value();
    if (*inputClockAvailable != input) inputClockAvailable = input;
    if (*gamepadClockAvailable != pad) gamepadClockAvailable = pad;
}

// Prefers the PC's time and falls back to local wall time plus the offset. Releases can reach the
// fallback because they skip the gate. A wall time of 1000.5 s with an offset of 20.7 gives
// 1000520.7, cut to 1000520.
std::int64_t WindowsViewer::inputTimestamp() const {
    const SessionReady* r = readyRecord();
    if (r && windowsViewerInputGateIs(r->windowsInputClockVersion, 1))
        if (auto v = inputClock.hostMilliseconds(environment_.uptime())) return *v;
    return std::int64_t(std::trunc(environment_.wall() * 1000 + clockOffset));
}

void WindowsViewer::sendInputClockProbe() {
    // 1.-3.
    if (*ending || backgrounded) return;
    const SessionReady* r = readyRecord();
    if (!r || !windowsViewerInputGateIs(r->windowsInputClockVersion, 1) || !session) return;
    // 4.-5.
    const double now = environment_.uptime();
    // Binding comes first, so that the flags and the probe belong to the current session and
    // epoch. The flags are refreshed even if the channel turns out to be closed.
    inputClock.bind(session->sessionID(), r->geometry.epoch, now);
    refreshInputClockAvailability();
    // 6.
    auto channel = controlChannel();
    if (!channel || !channel->isControlChannelOpen()) return;
    // 7.-9.
    auto probe = inputClock.makeProbe(now, environment_.wall() * 1000);
    if (!probe) return;
    // A probe that was not sent can get no answer, so the clock is told to drop it.
    if (!channel->sendControl(ControlMessage{ControlMessage::ClockProbe{*probe}}, ChannelLabel::controlReliable))
        inputClock.forgetProbe(*probe);
}

} // namespace WindowsRemoteClient
