#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"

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

bool WindowsViewer::preservesGamepadOnRelease() const {
    if (!preserveGamepadDuringInputRelease || ending || !interactive || backgrounded || !connected || reconnecting) return false;
    if (!canConnect || !canConnect()) return false;
    const auto* r = readyRecord();
    return r && r->capabilities.control && r->supportsGamepad.value_or(false);
}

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
        failEarly(failed->text, current, readyFailureSite(failed->text));
        return;
    }
    const auto& take = std::get<WindowsReadyIntake::Take>(decision);
    // The keyboard pair was checked by the intake; this fixes it for the session.
    if (!negotiateKeyboardContract(received)) {
        failEarly(WindowsReadyIntake::sharingUnchecked, current, 1473);
        return;
    }
    // The rights take effect only now, with every check passed: a refused
    // ready leaves the rights in force as they were.
    fileCapabilities = take.rights.capabilities;
    fileResumeVersion = take.rights.windowsFileTransferResumeVersion;
    gamepadStatus = std::nullopt;
    if (take.releaseAll) {
        sendReleaseAll(take.preserveGamepad && preservesGamepadOnRelease(), &received);
        // releaseHeldKeys and resetHostPointer: with the input sending and the PC pointer.
        desktopSourceStatus = std::nullopt;
    }
    if (generation != current) return;
    curtain.applyReady(received);
    auto audio = *audioOutput;
    audio.applyReady(received);
    audioOutput = audio;
    ready = received;
    // restoreSavedVideoSettings: with the quality settings.
    const double wallMS = environment_.wall() * 1000.0;
    clockOffset = received.hostTimestampMS - wallMS;
    inputSender.takeClockOffset(received.hostTimestampMS, wallMS);
    // Then, in this order: sendInputClockProbe (input gate), sendViewerActivity
    // (session modes), updateRemoteAudioPlayback (side features),
    // sendVideoConfiguration (quality settings), sendDisplayFit (display fit).
}

} // namespace WindowsRemoteClient
