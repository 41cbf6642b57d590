// What the connected viewer may do, re-derived whenever a limit changes, and
// the ready record that tells it.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Files/FileTypes.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Platform/XInput/VirtualGamepad.h"

#include <algorithm>

namespace Kaldrevian {

bool AgentModel::grantAllows(bool SessionCapabilities::*flag) const {
    if (!activeCloudKey) return true;
    auto it = cloudGrants.find(*activeCloudKey);
    return it != cloudGrants.end() && it->second.*flag;
}

void AgentModel::refreshSessionPermissions(std::optional<std::uint32_t> rejectedMonitorID) {
    auto peer = currentPeer();
    if (needsInitialDisplayFit() || captureSelectionPending) {
        if (peer) {
            input->endSession();
            frames->setPeer(nullptr, false);
            startCapture(peer, false);
            sendPreVideoStatus();
        }
        return;
    }
    if (session && session->filesOnly) {
        input->endSession();
        sendFileSessionStatus();
        return;
    }
    if (endingSessionID || (peer && peer->recoveringConnection())) {
        input->endSession();
        return;
    }
    // A new epoch lets the viewer tell this record from a repeated one.
    if (geometry) geometry->epoch = UUID::random();
    if (captureActive.get() && session && geometry) {
        updateAudioCapture();
        if (screenLockState() == 1) {
            input->endSession();
            sendPreVideoStatus();
            sendSessionReady(std::nullopt);
            return;
        }
        const bool control = (assistanceActive.get() || allowControl_) && grantAllows(&SessionCapabilities::control);
        input->beginSession(session->sessionID, *geometry, control);
        sendSessionReady(rejectedMonitorID);
        if (!assistanceActive.get() && curtainOnConnect_ && !automaticCurtainApplied) {
            automaticCurtainApplied = true;
            setCurtain(true, 0, true);
        }
        return;
    }
    input->endSession();
    sendPreVideoStatus();
}

std::pair<bool, bool> AgentModel::effectiveFilePermissions() const {
    const bool open = !assistanceActive.get() && fileEngine;
    return {open && allowFileRead.get() && grantAllows(&SessionCapabilities::fileRead),
            open && allowFileWrite.get() && grantAllows(&SessionCapabilities::fileWrite)};
}

bool AgentModel::nativeGamepadSupported() {
    // The device nodes' access comes from the system and does not change while the host runs.
    static const bool available = Platform::XInput::VirtualGamepad::available();
    return available;
}

void AgentModel::sendSessionReady(std::optional<std::uint32_t> rejectedMonitorID) {
    sendFileSessionStatus();
    if (!session || session->filesOnly || endingSessionID || !captureActive.get() || needsInitialDisplayFit() ||
        captureSelectionPending || !geometry)
        return;
    const std::uint32_t physical = desktopDisplayFit->mirror.physicalDisplayID(geometry->displayID);
    if (std::none_of(availableDisplays.begin(), availableDisplays.end(),
                     [&](const RemoteDisplay& d) { return d.id == physical; }))
        return;
    const auto [fileRead, fileWrite] = effectiveFilePermissions();
    if (fileEngine) fileEngine->setPermissions(fileRead, fileWrite);
    auto peer = currentPeer();
    if (!peer) return;
    const int lock = screenLockState();
    const bool locked = lock == 1;
    const bool assisting = assistanceActive.get();
    SessionReady r;
    r.hostTimestampMS = SessionReady::currentWallMS();
    r.videoTrackID = peer->videoTrackID();
    r.displays = availableDisplays;
    r.geometry = *geometry;
    r.capabilities.view = true;
    r.capabilities.control = input->enabled || remoteUnlockAllowed();
    r.capabilities.audio = audioActive && !locked;
    r.capabilities.clipboard =
        !assisting && allowClipboard_ && grantAllows(&SessionCapabilities::clipboard) && !locked;
    r.capabilities.fileRead = fileRead;
    r.capabilities.fileWrite = fileWrite;
    // Left out while the host cannot tell.
    if (lock != 2) r.screenLocked = locked;
    if (audioOutputIsolation) r.hostAudioRoutingNotice = audioOutputIsolation->notice();
    r.supportsSessionEnd = true;
    r.desktopInputVersion = 1;
    r.supportsGamepad = true;
    r.supportsNativeGamepad = nativeGamepadSupported();
    r.supportsImmediateClicks = r.supportsMiddleMouse = r.supportsInputSourceToggle = r.supportsDisplayFit = true;
    // No virtual display can be made here until the displays subsystem makes one.
    r.supportsDesktopScale = false;
    r.supportsVideoTiming = r.supportsLowLatencyQuality = r.supportsExperimentalLatency =
        r.supportsExperimentalPerformance = r.supportsZorvikStreamMode = r.supportsZorvikStreamTransports = true;
    r.supportsMediaLibrary = !assisting;
    r.supportsCurtain = !assisting;
    if (!assisting && isRebootRecoveryEnabled(environment.infoPlist)) r.rebootRecoveryVersion = 1;
    r.embeddedCursor = embeddedCursorActive;
    r.curtainActive = curtainActive.get();
    r.macFileRead = macFileReadAllowed();
    r.preparedDisplayFit = preparedDisplayFit;
    r.currentDisplayID = physical;
    r.rejectedMonitorID = rejectedMonitorID;
    r.supportsExistingDesktopFit = r.supportsDisplayFitRequestID = true;
    if (peer->zorvikStreamMode()) r.monitorFrameFloor = monitorFrameFloor;
    r.macAdvancedVideoVersion = r.macAdvancedQueueVersion = r.s1ReportVersion = 1;
    r.finderPhotoPaste = r.finderFilePaste = finderIsFrontmost;
    r.pencilTablet = true;
    auto windows = readyWindowDisplayIDs();
    std::sort(windows.begin(), windows.end());
    r.windowDisplayIDs = std::move(windows);
    if (peer->sendControl(ControlMessage{ControlMessage::Ready{std::move(r)}}, "control-reliable"))
        startViewerPresenceTimer();
}

} // namespace Kaldrevian
