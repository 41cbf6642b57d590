/*
 * Takes in two host messages that set the terms of a session: the ready record and the answer to a
 * display or video change. Both are judged first against what the viewer asked for and accepted,
 * and bad terms end in fail before rights, clock or audio change. An accepted message is then
 * applied in order: held input is released where needed, state is replaced, and requests that
 * build on the new record go out. Both paths share the keyboard pair, the file rights and the
 * ready record.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Session/DisplayFitRules.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"

#include "Platform/Core/Localization.h"

namespace WindowsRemoteClient {

namespace {

// The failure texts of the ready intake and where they are reported from.
unsigned readyFailureSite(const std::string& text) {
    if (text == WindowsReadyIntake::settingsMismatch) return 1466;
    if (text == WindowsReadyIntake::videoSessionMismatch) return 1475;
    return 1473;
}

} // namespace

// A missing version counts as 0. An extension is accepted only as 1 and only on version 2, so 2
// with 1 and 1 with 0 pass, while 1 with 1 and 3 with 0 are refused. The first accepted pair is
// pinned: a later message must bring the same one, and a refusal leaves the held pair unchanged.
bool WindowsViewer::negotiateKeyboardContract(const SessionReady& r) {
    const std::int64_t version = r.windowsKeyboardVersion.value_or(0);
    if (version > 2) return false;
    const std::int64_t extension = r.windowsKeyboardExtensionVersion.value_or(0);
    if (extension != 0 && !(version == 2 && extension == 1)) return false;
    if (negotiatedKeyboard && (negotiatedKeyboard->version != version || negotiatedKeyboard->extensionVersion != extension))
        return false;
    negotiatedKeyboard = WindowsKeyboardContract{version, extension};
    return true;
}

// Keeping the gamepad needs the preference, a connected, interactive foreground session, a
// canConnect callback that is set and agrees, and a ready record granting control with gamepad
// support. A missing support flag counts as no.
bool WindowsViewer::preservesGamepadOnRelease() const {
    if (!preserveGamepadDuringInputRelease || ending || !interactive || backgrounded || !connected || reconnecting) return false;
    if (!canConnect || !canConnect()) return false;
    const auto* r = readyRecord();
    return r && r->capabilities.control && r->supportsGamepad.value_or(false);
}

// Rights stored from the last accepted message win over the ready record, which serves only while
// none are stored. With neither, writing is refused. fileReadAllowed follows the same order.
bool WindowsViewer::canWriteFiles() const {
    if (fileCapabilities) return fileCapabilities->fileWrite;
    if (const auto* r = readyRecord()) return r->capabilities.fileWrite;
    return false;
}

void WindowsViewer::handleReady(const SessionReady& received, UUID current) {
    const auto& modes = *sessionModes;
    WindowsReadyIntake::Input input{received};
    input.current = readyRecord();
    if (negotiatedKeyboard) input.keyboardPair = WindowsKeyboardPair{negotiatedKeyboard->version, negotiatedKeyboard->extensionVersion};
    if (zorvikStreamOffer) input.heldOfferTrackID = zorvikStreamOffer->trackID;
    input.retiredTracks = &retiredVideoTracks;
    input.modes = {modes.negotiated, modes.expectsScreen(), modes.pausedScreenFailure.has_value()};
    input.requestedMode = requestedMode;
    input.accepted = {s2Accepted, realtimeHEVCSettingsAccepted, realtimeKeyframeDeadlineAccepted};
    input.viewerNowMS = environment_.wall() * 1000.0;
    const auto decision = WindowsReadyIntake::judge(input);
    if (std::holds_alternative<WindowsReadyIntake::Drop>(decision)) return;
    if (auto* failed = std::get_if<WindowsReadyIntake::Fail>(&decision)) {
        fail(failed->text, current, false, WindowsRemoteOutcome::unknown, readyFailureSite(failed->text));
        return;
    }
    const auto& take = std::get<WindowsReadyIntake::Take>(decision);
    // The keyboard pair was checked by the intake; this fixes it for the session.
    if (!negotiateKeyboardContract(received)) {
        fail(WindowsReadyIntake::sharingUnchecked, current, false, WindowsRemoteOutcome::unknown, 1473);
        return;
    }
    // The rights take effect only now, with every check passed: a refused
    // ready leaves the rights in force as they were.
    fileCapabilities = take.rights.capabilities;
    fileResumeVersion = take.rights.windowsFileTransferResumeVersion;
    gamepadStatus = std::nullopt;
    // The release runs before ready is replaced, so the new record has to be handed to
    // sendReleaseAll separately.
    if (take.releaseAll) {
        sendReleaseAll(take.preserveGamepad && preservesGamepadOnRelease(), &received);
        releaseHeldKeys();
        resetHostPointer();
        desktopSourceStatus = std::nullopt;
    }
    // If the generation moved on during the release, the lines below would write this message's
    // clock and record into a newer attempt.
    if (generation != current) return;
    curtain.applyReady(received);
    auto audio = *audioOutput;
    audio.applyReady(received);
    audioOutput = audio;
    ready = received;
    restoreSavedVideoSettings();
    const double wallMS = environment_.wall() * 1000.0;
    // Host time minus viewer time in milliseconds, while wall() counts seconds. With a host stamp
    // of 5000 and wall() at 3.2, the offset is 5000 - 3200 = 1800.
    clockOffset = received.hostTimestampMS - wallMS;
    inputSender.takeClockOffset(received.hostTimestampMS, wallMS);
    sendInputClockProbe();
    sendViewerActivity();
    updateRemoteAudioPlayback(false);
    sendVideoConfiguration();
    sendDisplayFit();
}

bool WindowsViewer::fileReadAllowed() const {
    if (fileCapabilities) return fileCapabilities->fileRead;
    if (const auto* r = readyRecord()) return r->capabilities.fileRead;
    return false;
}

// Applies the host's answer to a pending fit, a pending video change, or both at once. An answer
// matching neither is ignored without a failure, whereas a matching one with bad terms fails the
// attempt.
void WindowsViewer::handleDisplayConfiguration(const WindowsDisplayConfiguration& c, UUID current) {
    using Result = Kaldrevian::DisplayFitResult;
    // 1.
    const SessionReady* before = readyRecord();
    const std::optional<std::uint32_t> oldDisplay =
        before ? std::optional<std::uint32_t>(before->geometry.displayID) : std::nullopt;
    // 2. Only an answer to what the viewer asked is taken.
    const auto version = before ? before->windowsConfigurationVersion : std::nullopt;
    const bool fitAnswered = pendingDisplayFit && matchesPendingDisplayFit(c, version, *pendingDisplayFit);
    const bool videoAnswered = pendingVideoConfiguration && pendingVideoConfiguration->matches(c, version);
    if (!fitAnswered && !videoAnswered) return;
    // 3.-5.
    WindowsConfigurationContext context;
    context.accepted = {s2Accepted, realtimeHEVCSettingsAccepted, realtimeKeyframeDeadlineAccepted};
    context.requestedMode = requestedMode;
    context.heldOffer = zorvikStreamOffer;
    if (negotiatedKeyboard) context.keyboardPair = WindowsKeyboardPair{negotiatedKeyboard->version, negotiatedKeyboard->extensionVersion};
    context.viewerNowMS = environment_.wall() * 1000.0;
    // checkConfiguration yields a true value when something is wrong. The keyboard pair is tried
    // only after that check passes, so a rejected configuration cannot pin a pair.
    if (checkConfiguration(c, context) || !negotiateKeyboardContract(c.ready)) {
        fail(kDisplayChangeUnchecked, current, false, WindowsRemoteOutcome::unknown, 1391);
        return;
    }
    // 6.
    releaseHeldKeys();
    resetHostPointer();
    if (generation != current) return;
    // 7.
    std::optional<WindowsPendingDisplayFit> fit;
    if (fitAnswered) {
        fit = std::exchange(pendingDisplayFit, std::nullopt);
        lastDisplayFit = fit->selection;
        // A restored result counts as a match only when the request was to turn the fit off.
        lastFitMatched = c.result == Result::matched || (c.result == Result::restored && !fit->selection.enabled);
    }
    // 8.
    if (videoAnswered) {
        const auto asked = *std::exchange(pendingVideoConfiguration, std::nullopt);
        videoSettingsFailed = c.result == Result::failed;
        // False without automatic video support, and also when only the bitrate can be automatic
        // and the user has switched that off. Fuller support gives true whatever the bitrate
        // choice is.
        const bool automaticBitrate = supportsAutomaticVideo() && !(supportsAutomaticBitrateOnly() && !*userAutomaticBitrate);
        auto text = videoConfigurationNotice(c, asked, automaticBitrate);
        videoSettingsNotice = text ? std::optional<std::string>(Platform::localized(*text)) : std::nullopt;
        checkFixedVideoAnswer(asked, c.result != Result::failed, c.fixedVideo, c.appliedLongEdge, c.appliedFPS, c.appliedBitrate);
    }
    // 9.
    firstFrame = false;
    lastFrame = environment_.wall();
    started = environment_.wall();
    receivedResolution = std::string("—");
    // 10.
    curtain.applyReady(c.ready);
    auto audio = *audioOutput;
    audio.applyReady(c.ready);
    audioOutput = audio;
    // 11. Judged against the rights in force before this message.
    const auto& granted = c.ready.capabilities;
    // Only a loss counts: going from read and write to read alone calls filesInvalidated, the
    // reverse does not. The test must precede the assignment to fileCapabilities, which both
    // helpers read.
    if (((fileReadAllowed() && !granted.fileRead) || (canWriteFiles() && !granted.fileWrite)) && filesInvalidated)
        filesInvalidated(false);
    if (!granted.fileRead && mediaInvalidated) mediaInvalidated();
    fileCapabilities = granted;
    fileResumeVersion = c.ready.windowsFileTransferResumeVersion;
    // 12.
    automaticVideoStatus = std::nullopt;
    ready = c.ready;
    zorvikStreamOffer = c.offer;
    zorvikStreamTrackID = std::optional<std::string>(c.offer.trackID);
    const double wallMS = environment_.wall() * 1000.0;
    clockOffset = c.ready.hostTimestampMS - wallMS;
    inputSender.takeClockOffset(c.ready.hostTimestampMS, wallMS);
    // 13.
    sendInputClockProbe();
    if (auto native = nativePeer())
        restartStreamForConfiguration(c.offer, native, c.offer.trackID);
    // 14.-15.
    if (fit) {
        confirmDesktopScale(fit->selection.enabled, fit->selection.uiScale, c.result, true);
        std::string notice = Platform::localized(WindowsRemoteClient::displayFitNotice(c.result));
        if (auto scale = uiScaleNotice(c.result, fit->selection.enabled, fit->selection.uiScale)) notice = Platform::localized(*scale);
        displayFitNotice = notice;
    } else if (!oldDisplay || c.ready.geometry.displayID != *oldDisplay) {
        // Without a fit answer, a changed display ID makes the confirmed scale and last fit stale,
        // as they described another display. A video answer on the same display keeps them.
        confirmedDesktopScale = std::nullopt;
        lastDisplayFit.reset();
        lastFitMatched = false;
    }
    // 16.
    updateRemoteAudioPlayback(false);
    sendVideoConfiguration();
    requestKeyframe(current);
}

} // namespace WindowsRemoteClient
