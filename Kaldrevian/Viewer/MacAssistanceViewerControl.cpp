// The host's control messages, its pre-video status and ready record, and the
// first shown frame.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/SessionReady.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/RunLoop.h"
#include <mutex>

namespace Kaldrevian {

using Platform::localized;

namespace {
// Turns the host's messages into the viewer's state. handleControl admits a message, then applies
// it or hands it to applySessionStatus or applyReady. The ready record must come first and a
// presented frame of its track second; updateVideoPresence compares the two and derives hasVideo,
// canControl and the status text. Display fits and thumbnails wait for that picture. Stale
// messages are dropped, while an invalid ready record, a refused signal or a locked host without
// an account owner ends the session.
std::optional<std::string> shownFitNotice(DisplayFitResult result) {
    if (result == DisplayFitResult::matched || result == DisplayFitResult::restored) return std::nullopt;
    return notice(result);
}
} // namespace

void MacAssistanceViewer::handleControl(const ControlMessage& message, bool viaPointerFast,
                                        const std::weak_ptr<NativePeer>& from) {
    // Admission: the session's own peer, the channel its case belongs on.
    auto peer = from.lock();
    if (!peer || !session || peer != currentPeer()) return;
    const bool pointerCase = message.get<ControlMessage::HostPointer>() != nullptr;
    // This works in both directions: a pointer on the ordinary channel is dropped, and so is
    // anything else on the fast one.
    if (pointerCase != viaPointerFast) return;

    if (auto m = message.get<ControlMessage::HostPointer>()) {
        const auto& p = m->_0;
        if (!p.isValid() || p.sessionID != session->sessionID) return;
        if (!geometry || p.epoch != geometry->epoch) return;
        // Only a rising sequence is taken: after 3, another 3 or a 2 is dropped and 4 passes. It
        // is stored before the cursor is looked at, so a pointer without a cursor still advances
        // it.
        if (cursorSequence >= p.sequence) return;
        cursorSequence = p.sequence;
        if (!p.cursor) return;
        // An unchanged appearance keeps the cursor already built.
        if (cursorAppearance && *cursorAppearance == *p.cursor) return;
        cursorAppearance = *p.cursor;
        cursor = ViewerCursor::from(*p.cursor);
    } else if (auto m = message.get<ControlMessage::InputSourceStatus>()) {
        const auto& st = m->_0;
        if (!st.isValid() || st.sessionID != session->sessionID) return;
        if (!geometry || st.epoch != geometry->epoch) return;
        // Only the awaited request's answer counts. Clearing the number afterwards makes a
        // repeated answer fall through here.
        if (!sourceRequestSequence || *sourceRequestSequence != st.sequence) return;
        sourceRequestSequence.reset();
        inputSourceStatus = st;
    } else if (auto m = message.get<ControlMessage::SessionStatus>()) {
        applySessionStatus(m->_0, peer);
    } else if (auto m = message.get<ControlMessage::Ready>()) {
        applyReady(m->_0, peer);
    } else if (auto m = message.get<ControlMessage::FileStatus>()) {
        if (m->_0.sessionID == session->sessionID) fileSessionStatus = m->_0;
    } else if (auto m = message.get<ControlMessage::LockState>()) {
        // Returning at once matters, since the session is finished and no further state should be
        // applied to it.
        if (m->_0 && !accountOwner) return finishSession(localized(lockedEndText));
        applyScreenLocked(m->_0);
    } else if (auto m = message.get<ControlMessage::DisplayFitResult>()) {
        if (!fittingDisplay) return;
        if (m->requestID != fitRequestID) return; // both absent match, one absent does not
        // This is cleared before completeDisplayFit, which may go on to requestDisplayFit.
        if (m->_0 == DisplayFitResult::restored) displayFitWasRequested = false;
        displayFitNotice = shownFitNotice(m->_0);
        fitResultReceived = true;
        if (onDisplayFitResult) onDisplayFitResult(m->_0);
        completeDisplayFit();
    } else if (auto m = message.get<ControlMessage::SessionSignal>()) {
        try {
            // A signal the session refuses throws. It ends the session here instead of passing out
            // of the dispatcher.
            session->receiveSessionSignal(m->_0.body, m->_0.signature);
        } catch (const std::exception&) {
            finishSession(localized(signalRefusedText));
        }
    } else if (auto m = message.get<ControlMessage::SessionEnded>()) {
        if (m->_0 == session->sessionID) handleHostEnded();
    } else if (message.get<ControlMessage::ChangingDisplay>()) {
        releaseRemoteInput();
        hasVideo = false;
        canControl = false;
        // Both tracks are cleared so that the old frame cannot pass for the new picture. The
        // geometry stays, but even a ready record of the same epoch then differs from the empty
        // readyTrack and forces a fresh start.
        readyTrack.reset();
        frameTrack.reset();
        readyWindowIDs.clear();
        refreshMonitorWindows();
        renderer->resetPresentation();
        status = localized("화면 전환 중…");
        armFirstFrameDeadline();
    }
    // Every other case is not the viewer's to take.
}

// An absent, undecodable or invalid cursor gives the arrow, so an earlier picture does not linger.
void MacAssistanceViewer::applyWindowsCursor(const std::optional<Bytes>& json) {
    ViewerCursor next = ViewerCursor::arrow();
    if (json) {
        try {
            auto appearance = HostCursorAppearance::decode(*json);
            if (appearance.isValid()) next = ViewerCursor::from(appearance);
        } catch (const std::exception&) {
            // Undecodable: the arrow.
        }
    }
    cursor = next;
}

void MacAssistanceViewer::scheduleWindowsSessionUpdate(std::weak_ptr<MacAssistanceViewer> weak, UUID carried) {
    // The generation is compared when the posted block runs, not when it is posted, because the
    // session may change in between.
    Platform::MainActor::post([weak, carried] {
        auto self = weak.lock();
        if (!self || self->generation != carried) return;
        self->applyWindowsSessionState();
    });
}

// The lock rule comes before any state is stored. The lock state is applied before the capture is
// judged, because a failed capture offers a retry only on an unlocked screen.
void MacAssistanceViewer::applySessionStatus(const PreVideoSessionStatus& s, const std::shared_ptr<NativePeer>& from) {
    // 1–2.
    if (!session || !s.isValid() || s.sessionID != session->sessionID) return;
    if (s.screenLocked.value_or(false) && !accountOwner) return finishSession(localized(lockedEndText));
    // 3–5.
    preVideoStatus = s;
    applyScreenLocked(s.screenLocked.value_or(false));
    applyHostUnlockState(s);
    // 6.
    bool noVideo = false;
    if (s.capture == PreVideoCapture::unavailable) {
        if (!screenLocked) {
            resetPreVideo(from);
            videoRetryAvailable = true;
            status = localized("Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요.");
        }
        noVideo = true;
    } else if (s.videoAvailable == false) {
        noVideo = true;
    }
    if (noVideo) {
        hasVideo = false;
        readyTrack.reset();
        frameTrack.reset();
        // Without geometry, pointers are dropped, and the next ready record counts as a new epoch.
        geometry.reset();
        canControl = false;
        renderer->resetPresentation();
    }
    // 7.
    if (!hasVideo && !videoRetryAvailable)
        status = screenLocked ? localized("Mac 잠금 화면 연결 중…") : localized("상대 Mac에서 화면을 준비하고 있어요.");
    // 8–9.
    sendHeartbeat();
    scheduleAutomaticUnlock();
}

// An invalid record ends the session, unlike an invalid status, which is ignored.
void MacAssistanceViewer::applyReady(const SessionReady& r, const std::shared_ptr<NativePeer>& from) {
    // 1–3.
    if (!r.isValid()) return finishSession(localized(invalidReadyText));
    if (r.screenLocked.value_or(false) && !accountOwner) return finishSession(localized(lockedEndText));
    applyScreenLocked(r.screenLocked.value_or(false));
    // 4–5.
    const bool sameEpoch = geometry && geometry->epoch == r.geometry.epoch;
    // The same epoch and track describe the picture already shown, so its frame is kept and
    // updateVideoPresence below can confirm it at once. Otherwise a new frame must arrive. The
    // comparison has to precede the assignments to geometry and readyTrack.
    if (!(sameEpoch && readyTrack == r.videoTrackID)) {
        frameTrack.reset();
        hasVideo = false;
        renderer->resetPresentation();
    }
    if (!sameEpoch) {
        releaseRemoteInput();
        // A new epoch may number its pointers from the start. With the old value kept, they would
        // be dropped until they passed it.
        cursorSequence = 0;
    }
    // 6–8.
    if (!screenLocked) preVideoStatus.reset();
    geometry = r.geometry;
    readyTrack = r.videoTrackID;
    // Host time minus local time in milliseconds: a host 2500 ms ahead gives about 2500. The local
    // clock is read on arrival, so the message's travel time lowers the result.
    clockOffsetMS = r.hostTimestampMS - Platform::wallSecondsSince1970() * 1000.0;
    controlGranted = r.capabilities.control;
    fileCapabilities = r.capabilities;
    desktopInputVersion = r.desktopInputVersion ? std::optional<int>(int(*r.desktopInputVersion)) : std::nullopt;
    middleMouseSupported = r.supportsMiddleMouse.value_or(false);
    inputSourceSupported = r.supportsInputSourceToggle.value_or(false);
    // 9: the computer's input profile.
    std::string hostKey = connectedMac ? connectedMac->id : preferenceHostID.value_or("");
    hostKey += ":";
    if (session && session->remote()) hostKey += Platform::base64Encode(session->remote()->publicKey);
    loadInputProfile(hostKey);
    // 10.
    supportsDisplayFit = r.supportsDisplayFit.value_or(false);
    // An absent flag counts as unsupported, and each ready record overwrites them all, so nothing
    // carries over from an earlier one.
    hostEchoesFitID = r.supportsDisplayFitRequestID.value_or(false);
    supportsDesktopScale = r.supportsDesktopScale.value_or(false);
    supportsLowLatencyQuality = r.supportsLowLatencyQuality.value_or(false);
    supportsExperimentalLatency = r.supportsExperimentalLatency.value_or(false);
    supportsExperimentalPerformance = r.supportsExperimentalPerformance.value_or(false);
    supportsZorvikStreamMode = r.supportsZorvikStreamTransports.value_or(false);
    // 11.
    if (from && from->zorvikStreamMode() && !from->host()) beginOwnStreamPresentation(from);
    // 12.
    if (r.preparedDisplayFit) {
        lastFit = r.preparedDisplayFit->selection;
        displayFitNotice = shownFitNotice(r.preparedDisplayFit->result);
    }
    // 13.
    displays = r.displays;
    selectedDisplay = resolveDisplayID(r.currentDisplayID, r.geometry.displayID, r.displays).value_or(0);
    // 14.
    supportsDisplayWindows = r.windowDisplayIDs.has_value();
    // An empty list still means that display windows are supported; only an absent one means they
    // are not. Both leave this set empty.
    readyWindowIDs = r.windowDisplayIDs ? std::set<std::uint32_t>(r.windowDisplayIDs->begin(), r.windowDisplayIDs->end())
                                        : std::set<std::uint32_t>{};
    std::set<std::uint32_t> listed;
    for (const auto& d : r.displays) listed.insert(d.id);
    // Tracks of displays no longer listed go before the windows are refreshed from the remaining
    // state.
    std::erase_if(displayTracks, [&](const auto& entry) { return !listed.count(entry.first); });
    // 15–18.
    refreshMonitorWindows();
    updateVideoPresence();
    sendHeartbeat();
    sendQualitySettings();
    if (from && from == currentPeer()) scheduleAutomaticUnlock();
}

// A frame before the ready record is ignored. The track is stored before updateVideoPresence
// compares it, and the fit comes last because it needs hasVideo.
void MacAssistanceViewer::handleFramePresented(const std::string& track) {
    if (!session || !readyTrack) return;
    if (auto peer = currentPeer()) notePresentedFrame(peer, track);
    frameTrack = track;
    updateVideoPresence();
    scheduleThumbnailCapture();
    scheduleAutomaticUnlock();
    completeDisplayFit();
    requestDisplayFit();
}

void MacAssistanceViewer::updateVideoPresence() {
    if (!readyTrack || !frameTrack || *readyTrack != *frameTrack || !geometry) return;
    hasVideo = true;
    videoRetryAvailable = false;
    auto peer = currentPeer();
    // A frame that arrives while the peer is recovering still shows the picture, but without
    // control and with the view-only text.
    canControl = !screenLocked && controlGranted && !ending && !(peer && peer->recoveringConnection());
    const std::string text = screenLocked ? localized("Mac 잠금 화면")
                             : canControl ? localized("연결됨")
                                          : localized("화면 보기");
    status = text;
    // The picture is there, so the deadline must not end the session later. The empty handle also
    // makes isValid() false.
    firstFrameDeadline.cancel();
    firstFrameDeadline = {};
}

void MacAssistanceViewer::scheduleThumbnailCapture() {
    if (!hasVideo || screenLocked || thumbnailSaved || thumbnailTask.isValid()) return;
    auto account = activeAccount.lock();
    if (!account || !connectedMac) return;
    const auto& credential = account->credential.get();
    const std::optional<std::string> owner =
        credential ? std::optional<std::string>(accountOwnerText(*credential)) : std::nullopt;
    // The account must still be the one this session was opened with. Two absent owners would
    // compare equal, hence the separate check of the credential.
    if (owner != accountOwner || !account->isSignedIn() || !credential) return;
    thumbnailTask = Platform::spawn(captureThumbnailAfterDelay(weak_from_this(), generation, account, credential->userId,
                                                               *connectedMac));
}

// Both the host's answer and the presented frame call this, so whichever comes last completes the
// fit. The flags are cleared before requestDisplayFit, which can then start another one.
void MacAssistanceViewer::completeDisplayFit() {
    if (!fittingDisplay || !fitResultReceived || !hasVideo) return;
    fitTimeout.cancel();
    fitTimeout = {};
    fittingDisplay = false;
    fitResultReceived = false;
    requestDisplayFit();
}

} // namespace Kaldrevian
