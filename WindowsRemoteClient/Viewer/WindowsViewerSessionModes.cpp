#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Protocol/SettingsRecords.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"

namespace WindowsRemoteClient {

namespace {
constexpr unsigned kLockedSite = 236;
constexpr unsigned kVideoChannelUnavailableSite = 255;
} // namespace

void WindowsViewer::handleFileStatus(const FileSessionStatus& status, const UUID& sessionID) {
    const UUID current = generation;
    // 1.
    auto modes = *sessionModes;
    if (!modes.acceptFileStatus(status, sessionID)) return;
    sessionModes = modes;
    // 2.
    if (status.locked) return fail(SessionModeText::locked, current, true, WindowsRemoteOutcome::unknown, kLockedSite);
    // 3.
    if (!status.readAllowed) {
        if (fileCapabilities) fileCapabilities->fileRead = false;
        if (auto hook = mediaInvalidated) hook();
        if (generation != current) return;
        if (auto hook = filesInvalidated) hook(false);
        if (generation != current) return;
    }
    // 4.
    const auto& pending = sessionModes->pending;
    const bool filesOnly = status.filesOnly && (!pending || !pending->enabled);
    // 5.-6.
    modes = *sessionModes;
    const bool recovery = modes.beginScreenRecovery(environment_.uptime());
    sessionModes = modes;
    if (recovery) preservingFitDuringCaptureRecovery = true;
    // 7.
    if (filesOnly) resetVideoKeepingFiles(preservingFitDuringCaptureRecovery);
    if (generation != current) return;
    // 8.-9.
    if (recovery) sendScreenSharingChange();
    if (generation != current) return;
    sendViewerActivity();
}

void WindowsViewer::handleScreenSharingAnswer(const ScreenSharingRequest& answer, const UUID& sessionID) {
    const UUID current = generation;
    // 1.
    auto modes = *sessionModes;
    if (!modes.acceptScreenSharingAnswer(answer, sessionID)) return;
    sessionModes = modes;
    // 2.
    if (modes.wantsScreen && answer.windowsResult == "videoChannelUnavailable" && modes.notice) {
        const std::string notice = *modes.notice;
        if (keepFilesAfterVideoLoss(notice, WindowsRemoteOutcome::unknown)) return;
        if (initialFilesOnly) return;
        return fail(notice, current, false, WindowsRemoteOutcome::unknown, kVideoChannelUnavailableSite, true);
    }
    // 3.-4.
    preservingFitDuringCaptureRecovery = false;
    if (answer.enabled) {
        started = environment_.wall();
        lastFrame = started;
    } else {
        resetVideoKeepingFiles(false);
        if (generation != current) return;
    }
    // 5.
    sendScreenSharingChange();
}

void WindowsViewer::handlePermissions(const WindowsPermissions& update, const UUID& sessionID) {
    const UUID current = generation;
    // Every rule is judged before anything is taken: with a ready kept, an
    // update failing the version rule must not touch the file rights either.
    const auto judgement = WindowsPermissions::judge(update, {sessionID, permissionsSequence, readyRecord(), sessionModes->negotiated});
    if (judgement.verdict == WindowsPermissionsVerdict::drop) return;
    const auto& granted = update.capabilities;
    bool filesCalled = false, mediaCalled = false;
    // Each hook runs at most once per update; false when it stopped the attempt.
    auto invalidateMedia = [&] {
        if (mediaCalled) return true;
        mediaCalled = true;
        if (auto hook = mediaInvalidated) hook();
        return generation == current;
    };
    auto invalidateFiles = [&] {
        if (filesCalled) return true;
        filesCalled = true;
        if (auto hook = filesInvalidated) hook(false);
        return generation == current;
    };
    // 1.
    if (sessionModes->negotiated) {
        if (!granted.fileRead) {
            const bool couldRead = canReadFiles();
            if (!invalidateMedia() || (couldRead && !invalidateFiles())) return;
        } else if (!granted.fileWrite && canWriteFiles()) {
            if (!invalidateFiles()) return;
        }
        fileResumeVersion = update.windowsFileTransferResumeVersion;
        auto taken = granted;
        taken.view = true;
        fileCapabilities = taken;
        if (!readyRecord()) {
            permissionsSequence = update.sequence;
            changes.notify();
            return;
        }
    }
    if (judgement.verdict != WindowsPermissionsVerdict::take || !readyRecord()) return;
    // 3.
    if (judgement.withdrawsControl) {
        sendInput(InputKind::releaseAll);
        if (generation != current) return;
        if (curtain.requested.get() == true) curtain.cancelPending();
    }
    // 4.
    if (judgement.withdrawsClipboard) {
        clipboard.finish(std::nullopt);
        clipboard.text = std::nullopt;
    }
    // 5.
    const auto before = readyRecord()->capabilities;
    if (!granted.fileRead) {
        if (!invalidateMedia() || (before.fileRead && !invalidateFiles())) return;
    } else if (!granted.fileWrite && before.fileWrite) {
        if (!invalidateFiles()) return;
    }
    if (!readyRecord()) return;
    // 6.
    permissionsSequence = update.sequence;
    fileResumeVersion = update.windowsFileTransferResumeVersion;
    // 7.
    SessionReady next = *readyRecord();
    update.applyTo(next);
    next.capabilities.view = true;
    auto audio = *audioOutput;
    audio.applyReady(next);
    audioOutput = audio;
    ready = next;
    // 8.
    restoreSavedVideoSettings();
    if (generation != current) return;
    updateRemoteAudioPlayback(false);
    sendInput(InputKind::heartbeat);
}

void WindowsViewer::handleAudioOutputStatus(const WindowsAudioOutputStatus& status, const UUID& sessionID) {
    const auto* r = readyRecord();
    if (!r) return;
    auto audio = *audioOutput;
    audio.applyStatus(status, sessionID, r->geometry.epoch);
    audioOutput = audio;
}

bool WindowsViewer::acceptsTextFocusHints() const {
    WindowsTextFocusPolicy::AnswerContext c;
    c.ending = ending;
    c.interactive = interactive;
    c.foreground = !backgrounded;
    c.connected = connected;
    c.mayConnect = canConnect && canConnect();
    c.sessionModeChangePending = sessionModes->modeChangePending();
    c.displayFitPending = pendingDisplayFit.has_value();
    c.videoConfigurationPending = pendingVideoConfiguration.has_value();
    c.ready = readyRecord();
    // The preference is the hint handler's own first check.
    c.automaticKeyboard = true;
    return WindowsTextFocusPolicy::mayTakeAnswers(c) && supportsWindowsKeyboard();
}

void WindowsViewer::handleTextFocusHint(bool editable) {
    // 1.
    if (!acceptsTextFocusHints() || !automaticKeyboardEnabled()) return;
    // 2.
    if (!textFocusPolicy.accepts(readyRecord()->geometry.epoch, environment_.uptime())) return;
    // 3.
    textFocusHint = WindowsTextFocusHint{UUID::random(), editable};
}

bool WindowsViewer::sendViewerActivity() {
    auto channel = controlChannel();
    WindowsViewerActivityDelivery::Context c;
    if (session) c.sessionID = session->sessionID();
    c.channel = channel.get();
    c.sessionModesNegotiated = sessionModes->negotiated;
    c.ready = readyRecord();
    c.active = !backgrounded;
    return activityDelivery.check(c);
}

bool WindowsViewer::sendClipboardMessage(const ControlMessage& message) {
    auto channel = session ? controlChannel() : nullptr;
    return channel && channel->sendClipboard(message);
}

WindowsClipboard::Send WindowsViewer::clipboardSend() {
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    return [weak](const ControlMessage& message) {
        auto viewer = weak.lock();
        return viewer && viewer->sendClipboardMessage(message);
    };
}

} // namespace WindowsRemoteClient
