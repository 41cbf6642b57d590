#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Viewer/WindowsFailureSites.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"

namespace WindowsRemoteClient {

void WindowsViewer::requestScreenSharing(bool wanted) {
    // 1. and 5.: the session modes take the wish (nothing before negotiation).
    auto modes = *sessionModes;
    const auto action = modes.userSwitch(wanted, modeContext());
    if (!action) return;
    // 2.-4.
    preservingFitDuringCaptureRecovery = false;
    if (onScreenIntent) onScreenIntent(wanted);
    if (action->restartFirstFrameClock) started = environment_.wall();
    sessionModes = modes;
    // 6.
    sendScreenSharingChange();
}

void WindowsViewer::sendScreenSharingChange() {
    // 1.
    if (!connected || ending || !session) return;
    auto channel = controlChannel();
    if (!channel || !channel->isControlChannelOpen()) return;
    // 2.-3.
    auto modes = *sessionModes;
    const auto request = modes.nextRequest(environment_.uptime(), modeContext());
    sessionModes = modes;
    if (!request) return;
    // 4.
    const UUID current = generation;
    sendInput(InputKind::releaseAll);
    if (generation != current) return;
    if (!channel->sendControl(ControlMessage{ControlMessage::ScreenSharing{*request}}, ChannelLabel::controlReliable))
        fail(SessionModeText::sendFailed, current, false, WindowsRemoteOutcome::unknown, FailureSite::screenSharingSend, true);
}

bool WindowsViewer::canTransferFiles() const {
    if (ending || !connected || !canConnect || !canConnect()) return false;
    const auto* r = readyRecord();
    if (!(r && r->windowsFileTransferVersion == 1) && !sessionModes->hasFileStatus()) return false;
    auto native = nativePeer();
    return native && native->isFilesChannelOpen();
}

bool WindowsViewer::canReadFiles() const {
    // 1.
    if (fileCapabilities) return fileCapabilities->fileRead;
    // 2.
    const auto& modes = *sessionModes;
    if (modes.hasFileStatus()) {
        const auto& s = *modes.fileStatus;
        return s.readAllowed && !s.locked && s.direct && s.channelReady;
    }
    // 3.
    const auto* r = readyRecord();
    return r && r->capabilities.fileRead;
}

bool WindowsViewer::canUseMediaLibrary() const {
    if (ending || !connected || !canConnect || !canConnect()) return false;
    const auto* r = readyRecord();
    const bool offered = r && r->windowsMediaVersion == 1 && r->supportsMediaLibrary.value_or(false);
    if (!sessionModes->hasFileStatus() && !offered) return false;
    if (!canReadFiles()) return false;
    auto native = nativePeer();
    return native && native->isMediaLibraryChannelOpen();
}

std::optional<std::string> WindowsViewer::fileStorageKey() const {
    if (!fileStorageOwner || fileStorageOwner->empty() || !accountDevice.get() || !session || !session->remote())
        return std::nullopt;
    Bytes material(fileStorageOwner->begin(), fileStorageOwner->end());
    const Bytes& own = session->identity().publicKey();
    const Bytes& pc = session->remote()->publicKey;
    material.insert(material.end(), own.begin(), own.end());
    material.insert(material.end(), pc.begin(), pc.end());
    return Platform::hexString(Platform::Crypto::sha256Bytes(material));
}

bool WindowsViewer::canUseCurtain() const {
    if (!connected || ending || !canConnect || !canConnect()) return false;
    const auto* r = readyRecord();
    return r && r->windowsCurtainVersion == 1 && r->supportsCurtain.value_or(false) && r->screenLocked == false;
}

bool WindowsViewer::canControlCurtain() const {
    return canUseCurtain() && interactive && !backgrounded && readyRecord()->capabilities.control;
}

void WindowsViewer::requestCurtain(bool enabled) {
    // 1.-2. Lowering the curtain needs no control right.
    if (!session) return;
    if (!canUseCurtain() || (enabled && !canControlCurtain())) return;
    // 3.-7.: one request at a time, its wait and its refusal are the curtain model's.
    auto channel = controlChannel();
    curtain.begin(enabled, session->sessionID(), [channel](const ControlMessage& message) {
        return channel && channel->sendControl(message, ChannelLabel::controlReliable);
    });
}

bool WindowsViewer::canUseClipboard() const {
    if (ending || !interactive || backgrounded || !connected || !canConnect || !canConnect()) return false;
    const auto* r = readyRecord();
    return r && r->windowsInteractionVersion == 1 && r->capabilities.clipboard;
}

void WindowsViewer::receiveClipboardAnswer(const ControlMessage& message, const std::weak_ptr<WindowsViewer>& weak, UUID current) {
    auto viewer = weak.lock();
    if (!viewer || viewer->generation != current) return;
    viewer->clipboard.receive(message, viewer->canUseClipboard());
}

bool WindowsViewer::playsRemoteAudio() const {
    if (!connected || ending || backgrounded || !canConnect || !canConnect() || muted) return false;
    const auto* r = readyRecord();
    return r && r->capabilities.audio;
}

bool WindowsViewer::remotePlaybackWanted() const {
    if (!canConnect || !canConnect() || !connected || backgrounded || ending || !firstFrame) return false;
    const auto* r = readyRecord();
    const auto shown = activeVideoTrackID();
    return r && shown && r->videoTrackID == *shown && r->capabilities.audio && !muted;
}

void WindowsViewer::updateRemoteAudioPlayback(bool restart) {
    // 1.
    if (!hasPeer) return;
    // 2.-3.
    switchRemotePlayback(remotePlaybackWanted(), restart);
}

void WindowsViewer::switchRemotePlayback(bool enabled, bool restart) {
    if (!environment_.remotePlayback) {
        if (!playbackSwitchUnsupportedLogged_) {
            playbackSwitchUnsupportedLogged_ = true;
            lifecycleLog.notice("remote_playback_switch", {Platform::Log::pub("state", "unsupported here")});
        }
        return;
    }
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    environment_.remotePlayback(enabled, restart, [weak, current = generation](const std::optional<std::string>& error) {
        relayPlaybackFailure(error, weak, current);
    });
}

void WindowsViewer::relayPlaybackFailure(const std::optional<std::string>& error, const std::weak_ptr<WindowsViewer>& weak,
                                         UUID current) {
    if (!error) return;
    Platform::MainActor::post([weak, current, text = *error] {
        if (auto viewer = weak.lock()) viewer->showPlaybackFailure(current, text);
    });
}

} // namespace WindowsRemoteClient
