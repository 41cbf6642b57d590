/*
 * Carries the screen stream of one connection attempt from the peer's offer to the shown picture,
 * and routes losses and failures back. installStreamIntake hangs callbacks on the peer, its
 * receiver and the display; an offer then passes the checks of acceptStreamOffer, which prepares
 * the display, binds and starts the receiver and asks for a keyframe. From there frames go from
 * receiver to display directly, while failures and keyframe needs are posted to the main actor.
 * Callbacks hold weak references, and many carry the generation they were installed under, so a
 * late one from an earlier attempt is dropped.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "WindowsRemoteClient/Video/StreamReceiver.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/WebRTC/PeerConnection.h"

#include <cctype>
#include <cmath>

namespace WindowsRemoteClient {

namespace {

constexpr const char* kWindowsViewerStreamProtectExisting = "기존 연결을 보호하기 위해 컴퓨터 연결을 종료했습니다.";
constexpr const char* kDuplicateOffer = "영상 연결이 중복 등록됐습니다.";
constexpr const char* kTrackMismatch = "영상 세션 정보가 일치하지 않습니다.";
constexpr const char* kModeMismatch = "선택한 영상 방식과 받은 영상이 일치하지 않습니다.";
constexpr const char* kUpdatePC = "컴퓨터 앱을 최신 버전으로 업데이트해 주세요.";
constexpr const char* kUnreadable = "영상 데이터를 읽지 못했습니다.";
// The failure category video_channel_closed is found by this exact text, so a change here must be
// made in failureCategory as well.
constexpr const char* kVideoChannelClosed = "Windows 영상 연결이 종료됐습니다.";
constexpr const char* kKeyframeKind = "windows-sill-keyframe";

std::string lowerText(const UUID& id) {
    std::string t = id.uuidString();
    // The cast matters because std::tolower is undefined for a negative char.
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// What the offer's presentation must be under the accepted hello.
std::string expectedPresentation(bool s2Accepted, const std::string& requestedMode) {
    // S2 is tested first and wins over the mode: with s2Accepted and "realtimeHEVC" the answer is
    // "s2", not "realtimeV1".
    if (s2Accepted) return "s2";
    if (requestedMode == "realtimeHEVC") return "realtimeV1";
    return "pacedBacklog";
}

// An optional version in the offer has to be present exactly when the matching feature was
// accepted, and its value must be 1. An extra field is refused just like a missing one, so both
// ends run the same stream format.
bool offerFitsNegotiation(const WindowsZorvikStreamOffer& o, const WindowsViewer& v) {
    // With a version in the offer the first branch applies, without one the second. For example,
    // s2Accepted with no version in the offer takes the second branch, yields true and refuses the
    // offer.
    if (o.windowsS2Version ? !(v.s2Accepted && *o.windowsS2Version == 1) : v.s2Accepted) return false;
    if (o.videoMode() != v.requestedMode) return false;
    // The keyframe deadline builds on the realtime settings, so it is refused unless those are
    // accepted too and the mode is realtimeHEVC.
    if (o.windowsRealtimeKeyframeDeadlineVersion) {
        if (!v.realtimeKeyframeDeadlineAccepted || *o.windowsRealtimeKeyframeDeadlineVersion != 1 ||
            !v.realtimeHEVCSettingsAccepted || v.requestedMode != "realtimeHEVC")
            return false;
    } else if (v.realtimeKeyframeDeadlineAccepted) {
        return false;
    }
    if (v.requestedMode != "realtimeHEVC") return !o.windowsRealtimeHEVCSettingsVersion;
    // Comparing an empty optional with 1 gives false, so an offer that lacks the settings version
    // fails here without a separate check.
    return v.realtimeHEVCSettingsAccepted && o.windowsRealtimeHEVCSettingsVersion == 1;
}

// Posts work for the viewer to the main actor; nothing once it is gone.
void onMain(const std::weak_ptr<WindowsViewer>& weak, std::function<void(WindowsViewer&)> work) {
    // The weak pointer is locked when the work runs, not when it is posted, so queued work does
    // not prolong the viewer's life. The generation is not checked here; work that depends on the
    // attempt has to compare it itself.
    Platform::MainActor::post([weak, work = std::move(work)] {
        if (auto v = weak.lock()) work(*v);
    });
}

} // namespace

// The lambdas are stored on the peer, its receiver and the display. The peer is captured weakly
// because a strong capture in its own callback would keep it alive through itself.
void WindowsViewer::installStreamIntake(const std::shared_ptr<NativePeer>& native, UUID current) {
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    std::weak_ptr<NativePeer> weakPeer = native;
    // The session modes are read at each call, so the answer follows a change of modes during the
    // attempt. A viewer that is gone needs no channel.
    native->windowsVideoChannelRequired = [weak] {
        auto v = weak.lock();
        return v && v->needsVideoChannel();
    };
    native->onWindowsVideoChannelClosed = [weak, current] {
        if (auto v = weak.lock()) v->videoChannelClosed(current);
    };
    native->onWindowsZorvikStreamOffer = [weak, weakPeer, current](const WindowsZorvikStreamOffer& offer) {
        if (auto v = weak.lock()) v->acceptStreamOffer(offer, weakPeer, current);
    };
    native->onVideoTrack = [weak, current](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> t) {
        if (auto v = weak.lock()) v->receiveVideoTrack(std::move(t), current);
    };
    // The S2 report hook is set here and not in bindReceiver, so restartStreamForConfiguration
    // leaves it untouched.
    if (auto receiver = native->windowsZorvikStream()) {
        receiver->setOnS2Report([weak, weakPeer, current](std::uint64_t retired, std::uint64_t received, bool waiting, bool recovery) {
            if (auto v = weak.lock()) v->sendS2Feedback(retired, received, waiting, recovery, current, weakPeer);
        });
    }
    // The display outlives the attempt and a stop empties these slots, so they have to be filled
    // again for each attempt.
    auto& d = zorvikStreamDisplay;
    if (!d) return;
    // onFrame comes on the main actor; the others on the display's thread.
    d->onFrame = [weak, current](int width, int height, const std::string& t) {
        if (auto v = weak.lock()) v->streamFramePresented(width, height, t, current);
    };
    // The epoch travels with the failure because the display may have been reset before the posted
    // work runs; streamDisplayFailed compares it then.
    auto failed = [weak, current](const std::string& text, const UUID& epoch) {
        onMain(weak, [text, epoch, current](WindowsViewer& v) { v.streamDisplayFailed(text, epoch, current); });
    };
    d->onPresentationFailure = failed;
    d->onMeasuredFailure = failed;
    d->onNeedsKeyframe = [weak, current] { onMain(weak, [current](WindowsViewer& v) { v.streamNeedsKeyframe(current); }); };
    d->onMeasuredNeedsKeyframe = [weak, current](const UUID& epoch) {
        onMain(weak, [epoch, current](WindowsViewer& v) { v.streamMeasuredNeedsKeyframe(epoch, current); });
    };
}

namespace {

// Binds the receiver to the display for `trackID`; the failure slot is the caller's.
void bindReceiver(WindowsZorvikStreamReceiver& receiver, const std::shared_ptr<ZorvikStreamDisplay>& display,
                  const std::weak_ptr<WindowsViewer>& weak, const std::string& trackID, bool referenceLoss) {
    // The receiver's handlers hold the display weakly, and each has its own copy of trackID so
    // that the display can tell which stream a frame or loss belongs to.
    std::weak_ptr<ZorvikStreamDisplay> weakDisplay = display;
    // The else branch matters when the same receiver is bound again: it removes a handler left by
    // an earlier binding.
    if (referenceLoss)
        receiver.setOnReferenceLoss([weakDisplay, trackID] {
            if (auto d = weakDisplay.lock()) d->referenceLost(trackID);
        });
    else
        receiver.setOnReferenceLoss(nullptr);
    // Frames are handed over on the receiver's calling thread, without a hop to the main actor.
    receiver.setOnVideo([weakDisplay, trackID](const ZorvikStreamVideoFrame& frame) {
        if (auto d = weakDisplay.lock()) d->enqueue(frame, trackID);
    });
    // The receiver calls this on the main actor, after its lock is released.
    receiver.setOnRealtimeStatus([weak, trackID](std::uint64_t assembled, std::uint64_t lost, const std::string& text) {
        onMain(weak, [text, assembled, lost, trackID](WindowsViewer& v) { v.showRealtimeStatus(text, assembled, lost, trackID); });
    });
}

// The last value, measured, needs both flags: a paced offer gives false even with the realtime
// settings accepted.
ZorvikStreamDisplay::PendingPresentation pendingFor(const WindowsZorvikStreamOffer& offer, bool realtime, bool measuredAccepted) {
    return {offer.trackID, int(offer.fps), realtime, realtime && measuredAccepted};
}

} // namespace

// An offer that is stale, names a retired track or comes while no screen is expected is ignored
// quietly; the other refusals end the attempt. Nothing is recorded before step 8, so an offer
// refused earlier leaves no trace in zorvikStreamOffer.
void WindowsViewer::acceptStreamOffer(const WindowsZorvikStreamOffer& offer, const std::weak_ptr<NativePeer>& weakPeer,
                                      UUID current) {
    // 1.
    auto peer = weakPeer.lock();
    if (!peer || generation != current) return;
    auto self = shared_from_this();
    if (generation != current) return;
    const UUID g = generation;
    // 2.
    if (!canConnect()) return fail(kWindowsViewerStreamProtectExisting, g, false, WindowsRemoteOutcome::unknown, 1977);
    // 3.
    if (retiredVideoTracks.count(offer.trackID)) return;
    // 4.
    if (sessionModes->negotiated && !sessionModes->expectsScreen()) return;
    // 5.
    if (zorvikStreamOffer) return fail(kDuplicateOffer, g, false, WindowsRemoteOutcome::unknown, 1208);
    // 6.
    if (const auto* r = readyRecord(); r && r->videoTrackID != offer.trackID)
        return fail(kTrackMismatch, g, false, WindowsRemoteOutcome::unknown, 1210);
    // 7.
    if (!offerFitsNegotiation(offer, *this)) return fail(kModeMismatch, g, false, WindowsRemoteOutcome::unknown, 1215);
    // 8.
    zorvikStreamOffer = offer;
    // In the stream modes activeVideoTrackID answers with this id, and the frame, status and data
    // failure handlers compare against it. Without it they would drop everything from the new
    // stream.
    zorvikStreamTrackID = std::optional<std::string>(offer.trackID);
    // 9.
    if (!desiredVideoSettings && !pendingVideoConfiguration) {
        // Reached only when neither the user nor a pending configuration has set values, so the
        // offer's rate cannot overwrite a choice.
        auto shown = *videoSettings;
        shown.fps = offer.fps;
        // A paced offer at 60 fps shows 60 × 250,000 = 15,000,000; S2 shows a fixed 10,000,000. In
        // realtimeHEVC the bitrate stays as it was and only fps follows the offer.
        if (requestedMode != "realtimeHEVC") shown.bitrate = s2Accepted ? 10'000'000 : offer.fps * 250'000;
        videoSettings = shown;
    }
    // 10. The offer stays recorded: the update text is the answer to it.
    const std::string expected = expectedPresentation(s2Accepted, requestedMode);
    if (offer.presentation != expected) return fail(kUpdatePC, g, false, WindowsRemoteOutcome::unknown, 1224);
    const bool realtime = expected == "realtimeV1";
    // 11.
    auto& display = zorvikStreamDisplay;
    // The display is told the track, rate and kind of stream before start lets the receiver
    // deliver frames for them.
    display->reset();
    display->setPendingPresentation(pendingFor(offer, realtime, realtimeHEVCSettingsAccepted));
    // 12.
    auto receiver = peer->windowsZorvikStream();
    if (!receiver) return;
    std::weak_ptr<WindowsViewer> weak = self;
    bindReceiver(*receiver, display, weak, offer.trackID, realtimeHEVCSettingsAccepted);
    // The handler is in place before start, so an early failure is not missed. It names both track
    // and generation: the first drops failures of a stream no longer shown, the second those of an
    // earlier attempt.
    receiver->setOnFailure([weak, trackID = offer.trackID, current] {
        onMain(weak, [trackID, current](WindowsViewer& v) { v.streamDataFailed(trackID, current); });
    });
    // 13.
    receiver->start(offer.id, realtime, realtimeHEVCSettingsAccepted, realtimeKeyframeDeadlineAccepted, s2Accepted);
    // 14.
    requestKeyframe(current);
}

// Starts the stream again without the checks of acceptStreamOffer, so even a retired track is
// taken. It does not record the offer, set the receiver's failure handler or request a keyframe;
// those are left to the caller. The display gets offer.trackID and the frames are tagged with
// trackID, so the two should be the same id.
void WindowsViewer::restartStreamForConfiguration(const WindowsZorvikStreamOffer& offer, const std::shared_ptr<NativePeer>& peer,
                                                  const std::string& trackID) {
    const bool realtime = offer.presentation == std::optional<std::string>("realtimeV1");
    auto& display = zorvikStreamDisplay;
    display->reset();
    display->setPendingPresentation(pendingFor(offer, realtime, realtimeHEVCSettingsAccepted));
    // A null peer is allowed: the display is then prepared and no receiver is started.
    auto receiver = peer ? peer->windowsZorvikStream() : nullptr;
    if (!receiver) return;
    bindReceiver(*receiver, display, weak_from_this(), trackID, realtimeHEVCSettingsAccepted);
    receiver->start(offer.id, realtime, realtimeHEVCSettingsAccepted, realtimeKeyframeDeadlineAccepted, s2Accepted);
}

void WindowsViewer::requestKeyframe(UUID current) {
    if (generation != current || !zorvikStreamOffer) return;
    const double now = environment_.wall();
    // The gap must be greater than half a second: after a request at 10.0, calls at 10.4 and 10.5
    // are dropped and one at 10.6 is sent.
    if (lastKeyframeRequest && !(now - *lastKeyframeRequest > 0.5)) return;
    // Dropped calls return above and leave this time alone. If they moved it, a steady run of
    // calls would put off the next request without end.
    lastKeyframeRequest = now;
    // The JSON is joined by hand; a UUID's text has only hex digits and hyphens, so nothing needs
    // escaping.
    const std::string payload = "{\"id\":\"" + lowerText(zorvikStreamOffer->id) + "\"}";
    if (session) session->send(kKeyframeKind, Bytes(payload.begin(), payload.end()));
}

void WindowsViewer::sendS2Feedback(std::uint64_t retired, std::uint64_t received, bool waiting, bool recovery, UUID current,
                                   const std::weak_ptr<NativePeer>& weakPeer) {
    // The receiver hands its S2 reports to the main actor, so this state is
    // the main actor's own and cannot change under the read.
    auto peer = weakPeer.lock();
    // The ready record supplies the epoch and the offer supplies the id, so a report that arrives
    // before either of them is dropped.
    if (generation != current || !peer || !session || !readyRecord() || !zorvikStreamOffer) return;
    WindowsS2Context c;
    c.s2Accepted = s2Accepted;
    c.sessionID = session->sessionID();
    c.readyEpoch = readyRecord()->geometry.epoch;
    c.offerID = zorvikStreamOffer->id;
    // The rules may answer with no feedback, and then nothing is sent.
    if (auto feedback = WindowsS2Rules::feedback(c, WindowsS2Report{retired, received, waiting, recovery}))
        peer->sendControl(ControlMessage{ControlMessage::S2Control{*feedback}}, ChannelLabel::controlReliable);
}

// Until modes are negotiated the screen is taken as wanted. After that both the wish for a screen
// and the expectation of one are needed.
bool WindowsViewer::needsVideoChannel() const {
    const auto& modes = *sessionModes;
    if (!modes.negotiated) return true;
    return modes.wantsScreen && modes.expectsScreen();
}

void WindowsViewer::videoChannelClosed(UUID current) {
    if (generation != current) return;
    // Asked first, because a true answer means the attempt goes on without video; fail would end
    // the file part too.
    if (keepFilesAfterVideoLoss(kVideoChannelClosed, WindowsRemoteOutcome::unknown)) return;
    fail(kVideoChannelClosed, current, false, WindowsRemoteOutcome::unknown, 1190);
}

void WindowsViewer::receiveVideoTrack(std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> t, UUID current) {
    if (generation != current) return;
    if (requestedMode != "standard") return fail(kModeMismatch, current, false, WindowsRemoteOutcome::unknown, 1277);
    track = std::move(t);
    // The new track has not shown a picture yet, whatever the previous one did.
    firstFrame = false;
    updateRemoteAudioPlayback(false);
}

void WindowsViewer::streamDataFailed(const std::string& trackID, UUID current) {
    // A failure of a stream no longer shown is dropped.
    if (activeVideoTrackID() != trackID) return;
    // fail receives the generation from the callback and ignores one that is no longer current,
    // which is why this method compares only the track.
    fail(kUnreadable, current, false, WindowsRemoteOutcome::unknown, 1234);
}

void WindowsViewer::showRealtimeStatus(const std::string& text, std::uint64_t assembled, std::uint64_t lost, const std::string& trackID) {
    if (activeVideoTrackID() != trackID) return;
    // With "rate", 12 assembled and 3 lost, the second line reads "누적 조립 12 · 손실·기한 초과·복구 3".
    realtimeStatus = text + "\n" + Platform::localized("누적 조립 ") + std::to_string(assembled) +
                     Platform::localized(" · 손실·기한 초과·복구 ") + std::to_string(lost);
}

void WindowsViewer::streamFramePresented(int width, int height, const std::string& trackID, UUID current) {
    if (generation != current || activeVideoTrackID() != trackID) return;
    receivedResolution = std::to_string(width) + " × " + std::to_string(height);
    frameRendered(trackID);
}

void WindowsViewer::streamDisplayFailed(const std::string& text, const UUID& epoch, UUID current) {
    if (generation != current || !zorvikStreamDisplay) return;
    bool shown = false;
    {
        // Epoch and track are read together under the display's lock, and the result is copied
        // out. The lock is released before keepFilesAfterVideoLoss or fail runs.
        std::lock_guard guard(zorvikStreamDisplay->lock);
        shown = zorvikStreamDisplay->epoch == epoch && zorvikStreamDisplay->track.has_value();
    }
    if (!shown) return;
    if (keepFilesAfterVideoLoss(text, WindowsRemoteOutcome::decoderFatal)) return;
    fail(text, current, false, WindowsRemoteOutcome::decoderFatal, 1255);
}

void WindowsViewer::streamMeasuredNeedsKeyframe(const UUID& epoch, UUID current) {
    if (generation != current) return;
    auto native = nativePeer();
    auto receiver = native ? native->windowsZorvikStream() : nullptr;
    if (!receiver) return;
    std::weak_ptr<ZorvikStreamDisplay> weakDisplay = zorvikStreamDisplay;
    // The receiver uses this predicate to ask whether the decoder is still waiting in the given
    // epoch. A keyframe is requested only if the receiver then marked the pressure, so an outdated
    // need costs no request.
    const bool marked = receiver->noteMeasuredDecoderPressure([weakDisplay, epoch](ByteView) {
        auto d = weakDisplay.lock();
        return d && d->realtimeDecoderWaiting(epoch);
    });
    if (marked) requestKeyframe(current);
}

void WindowsViewer::streamNeedsKeyframe(UUID current) {
    if (generation != current) return;
    auto native = nativePeer();
    // The argument decides whether the need counts as a loss: with the realtime settings accepted
    // it is a local recovery and the loss count stays at 0.
    if (auto receiver = native ? native->windowsZorvikStream() : nullptr) receiver->noteDecoderPressure(!realtimeHEVCSettingsAccepted);
    requestKeyframe(current);
}

std::shared_ptr<NativePeer> WindowsViewer::nativePeer() const {
    // The cast gives null when the session's peer is of another type, so callers have to check the
    // result.
    return session ? std::dynamic_pointer_cast<NativePeer>(session->peer()) : nullptr;
}

bool WindowsViewer::canDeliverReport(const S1ReportEntry& entry, const std::shared_ptr<WindowsControlChannel>& peer) const {
    // The peer is compared by identity: a channel from before a reconnect does not pass, even if
    // it is open.
    if (!peer || !session || !readyRecord() || controlChannel() != peer) return false;
    // An entry belongs to one session and one display epoch; after either changes it can no longer
    // be delivered.
    if (session->sessionID() != entry.sessionID || readyRecord()->geometry.epoch != entry.epoch) return false;
    return peer->isControlChannelOpen();
}

} // namespace WindowsRemoteClient
