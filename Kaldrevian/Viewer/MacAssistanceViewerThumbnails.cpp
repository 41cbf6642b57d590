// The retry offer's action and the screen thumbnails of the account's Macs:
// one picture per session, taken 1.5 s after the picture is first shown,
// converted off the main actor and stored in the private cache folder.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"

#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Localization.h"
#include "Platform/Video/PixelBuffer.h"

namespace Kaldrevian {

using Platform::localized;

namespace {
// The system's utility queue: conversions are slow and touch no viewer state.
Platform::DispatchQueue& thumbnailQueue() {
    // The language makes this first-call construction thread-safe, and later calls return the same
    // queue, so all captures share it.
    static Platform::DispatchQueue queue("Kaldrevian.thumbnails");
    return queue;
}
} // namespace

// Takes one of three routes, and the first that matches ends the call: ask for the screen in a
// session run by the windows controller, ask the host to capture again, or present the running
// stream again. The offer is withdrawn only once a request has gone out, so a call that could do
// nothing leaves it usable.
void MacAssistanceViewer::retryVideo() {
    // 1.
    if (!videoRetryAvailable || ending || screenLocked) return;
    // 2.
    if (windowsController) {
        auto pc = windowsSession();
        // A request is made only for a file session that has no screen and no mode change under
        // way; otherwise the offer stays as it is.
        if (pc && pc->canChangeSessionMode() && pc->hasFileSession() && !pc->wantsScreen() && !pc->sessionModeChangePending()) {
            videoRetryAvailable = false;
            pc->requestScreen(true);
        }
        return;
    }
    // 3.
    auto peer = currentPeer();
    if (!session || !peer || peer->recoveringConnection()) return;
    // 4.
    if (preVideoStatus && preVideoStatus->capture == PreVideoCapture::unavailable) {
        // The send comes before any state change, so a failed send leaves the offer, the status
        // text and the deadline untouched and the user can try again.
        if (!peer->sendControl(ControlMessage{ControlMessage::RetryCapture{session->sessionID}}, "control-reliable")) return;
        videoRetryAvailable = false;
        status = localized("상대 Mac에서 화면을 준비하고 있어요.");
        armFirstFrameDeadline();
        return;
    }
    // 5: the offer stays until the stream reports its start.
    if (peer->zorvikStreamMode() && presentationTrack) {
        armFirstFrameDeadline();
        if (!peer->host()) startOwnStreamPresentation(peer);
    }
}

// Does nothing while the peer has no viewer track; the caller's deadline is armed by then and
// keeps running.
void MacAssistanceViewer::startOwnStreamPresentation(const std::shared_ptr<NativePeer>& peer) {
    const auto track = peer->zorvikStreamViewerTrack();
    if (!track) return;
    peer->beginZorvikStreamPresentation(*track, false);
    // A decoder that joins a running stream needs a complete frame before it can apply
    // differences, so one is requested as soon as presentation begins.
    peer->zorvikStream()->requestKeyframe();
}

void MacAssistanceViewer::reloadThumbnails(const std::shared_ptr<CloudAccount>& account) {
    // An account that is missing, signed out or without a credential ends up as an empty optional,
    // and all three are treated as signed out.
    const std::optional<CloudCredential> credential =
        account && account->isSignedIn() ? account->credential.get() : std::nullopt;
    if (!credential) {
        // A sign-out noticed while an owner's pictures are loaded.
        if (thumbnailOwner) thumbnailStore.removeAll();
        // Clearing the owner after the removal means a second signed-out call deletes nothing, and
        // neither does a viewer that was signed out from the start.
        thumbnailOwner.reset();
        thumbnails = std::map<std::string, ScreenThumbnail>{};
        return;
    }
    // Set even if no picture loads, because saveThumbnail refuses to store for an owner that is
    // not loaded here.
    thumbnailOwner = credential->userId;
    std::map<std::string, ScreenThumbnail> map;
    for (const auto& d : account->devices.get()) {
        // Only other Macs are listed: the computer this runs on and devices of another platform
        // are skipped even if a file exists for them.
        if (asAccountComputer(d).platform != macPlatform || d.id == credential->deviceId) continue;
        if (auto t = thumbnailStore.load(credential->userId, d.id)) map[d.id] = std::move(*t);
        else map.erase(d.id);
    }
    // The map is built aside and assigned once, so entries from an earlier load do not survive.
    thumbnails = std::move(map);
}

// Returns shared ownership, so the picture stays alive on the conversion queue even if the viewer
// moves on. Null means nothing is on screen yet.
std::shared_ptr<const Platform::Video::PixelBuffer> MacAssistanceViewer::shownPicture() const {
    // Both selectable profiles show the own stream, so the WebRTC frame alone
    // would never give a picture: while the stream shows, its layer's is taken.
    if (renderer->zorvikStreamActive) return renderer->zorvikStreamDisplay->layer->shownPicture();
    return renderer->displayedFrame ? renderer->displayedFrame->buffer : nullptr;
}

// Arguments are taken by value because references could dangle across the wait, and the viewer is
// held weakly so a pending capture does not keep it alive.
Platform::Task<void> MacAssistanceViewer::captureThumbnailAfterDelay(std::weak_ptr<MacAssistanceViewer> weak, UUID carried,
                                                                      std::weak_ptr<CloudAccount> account, std::string owner,
                                                                      CloudDevice mac) {
    // 1.
    try {
        co_await Platform::sleepOnContinuousClock(Platform::seconds(1.5));
    } catch (const Platform::CancellationError&) {
        co_return;
    }
    // A cancellation that lands after the sleep has finished throws nothing, so it is asked for
    // separately. This happens before the lock below, so no strong reference is held across a
    // suspension.
    const bool cancelled = co_await Platform::isCancelled();
    // 2.
    auto self = weak.lock();
    if (!self) co_return;
    // 3.
    if (cancelled || self->generation != carried) co_return; // another attempt's handle is not ours to clear
    auto frame = self->shownPicture();
    // When any of these fails, the handle is cleared at the end so a later frame can schedule a
    // new attempt. When all hold, the handle stays set until saveThumbnail clears it, which blocks
    // a second capture during the conversion.
    if (self->hasVideo && !self->screenLocked && frame) {
        thumbnailQueue().async([frame, weak, account, carried, owner, mac] {
            captureThumbnail(frame, weak, account, carried, owner, mac);
        });
        co_return;
    }
    // 4.
    self->thumbnailTask = {};
}

// Runs on the thumbnail queue, so it only converts and passes the weak references on without
// locking them.
void MacAssistanceViewer::captureThumbnail(std::shared_ptr<const Platform::Video::PixelBuffer> frame,
                                           std::weak_ptr<MacAssistanceViewer> weak, std::weak_ptr<CloudAccount> account,
                                           UUID carried, std::string owner, CloudDevice mac) {
    std::optional<Platform::Image::RGBAImage> image;
    if (frame) image = ScreenThumbnails::thumbnailImage(*frame);
    frame.reset(); // the picture's memory is not held until the main actor runs
    // Posted even when no image came out, because saveThumbnail also has to clear the task handle.
    // The lambda is mutable so that the image can be moved out of it.
    Platform::MainActor::post([weak, account, carried, owner = std::move(owner), mac = std::move(mac),
                               image = std::move(image)]() mutable {
        auto self = weak.lock();
        auto a = account.lock();
        if (self && a) self->saveThumbnail(a, carried, owner, mac, std::move(image));
    });
}

// The session, account or Mac may have changed during the wait and the conversion, so the values
// carried from the start are compared with the present state before anything is written.
void MacAssistanceViewer::saveThumbnail(const std::shared_ptr<CloudAccount>& account, const UUID& carried,
                                        const std::string& owner, const CloudDevice& mac,
                                        std::optional<Platform::Image::RGBAImage> image) {
    // 1–2.
    if (!account || generation != carried) return;
    // Cleared after the generation check, so a late result cannot drop a newer attempt's handle,
    // and before the other checks, so each refusal below still allows another try.
    thumbnailTask = {};
    // 3.
    if (!account->isSignedIn()) return;
    const auto& credential = account->credential.get();
    if (!credential || !accountOwner || accountOwnerText(*credential) != *accountOwner) return;
    // An empty thumbnailOwner compares unequal to any string, so a picture arriving after a
    // sign-out was noticed is refused here as well.
    if (credential->userId != owner || thumbnailOwner != owner) return;
    // The key is compared rather than the id, so a Mac that kept its id but has another key does
    // not receive this picture.
    if (!connectedMac || connectedMac->publicKey != mac.publicKey) return;
    if (screenLocked || !hasVideo || !image) return;
    // 4.
    auto saved = thumbnailStore.save(*image, owner, mac.id);
    // A failed write leaves thumbnailSaved and the map as they were, so the session still counts
    // as having no picture.
    if (!saved) return;
    thumbnailSaved = true;
    // Works on a copy and assigns it back whole, so the change goes through the property's own
    // assignment.
    auto map = thumbnails.get();
    map[mac.id] = std::move(*saved);
    thumbnails = std::move(map);
}

} // namespace Kaldrevian
