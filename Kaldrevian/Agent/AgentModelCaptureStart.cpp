// Capture start for a session's peer, the pre-video status, the monitor list,
// the choice of the capture display and the capture attempt gate.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Clock.h"

#include <algorithm>
#include <set>

namespace Kaldrevian {

namespace {
constexpr std::uint16_t helperVendor = 0x4B44;
constexpr const char* captureCheckNotice = "Mac 홈에서 화면 캡처 확인을 마쳐 주세요.";
} // namespace

// ---- start ----

void AgentModel::startCapture(const std::shared_ptr<NativePeer>& peer, bool displayTransition) {
    // 1-4.
    if (session && session->filesOnly) return;
    if (!sharing.get()) return;
    if (!session || !peer || !isCurrentPeer(peer.get())) return;
    if (endingSessionID) return;
    // 5.
    if (!screenCaptureVerified.get() || checkingScreenPermission.get()) {
        captureUnavailable = true;
        remoteUnlockNotice = std::string(captureCheckNotice);
        sendPreVideoStatus();
        return;
    }
    // 6.
    if (screenLockState() == 1 && !(session->remote() && session->remote()->supportsLockedSession.value_or(false))) {
        sendPreVideoStatus();
        return;
    }
    // 7.
    const void* id = peer.get();
    if (captureResumePeerID == id) return;
    // 8-10.
    const double queuedAt = Platform::uptimeSeconds();
    captureResumePeerID = id;
    captureUnavailable = false;
    if (idleCaptureTask) idleCaptureTask->cancel();
    idleCaptureGeneration = UUID::random();
    // 11.
    std::weak_ptr<NativePeer> weakPeer = peer;
    chainCaptureOperation([weakPeer, id, displayTransition, queuedAt](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
        return captureOperationBody(std::move(m), weakPeer, id, displayTransition, queuedAt);
    });
}

// ---- pre-video status ----

void AgentModel::sendPreVideoStatus() {
    // 1-4.
    if (session && session->filesOnly) {
        sendFileSessionStatus();
        return;
    }
    if (endingSessionID || !session) return;
    if (!session->remote() || !session->remote()->supportsLockedSession.value_or(false)) return;
    auto peer = currentPeer();
    if (!peer) return;
    // 5, 6.
    const int lock = screenLockState();
    const bool locked = lock == 1;
    if (captureActive.get() && !locked && !needsInitialDisplayFit()) return;
    // 7.
    PreVideoSessionStatus s;
    s.sessionID = session->sessionID;
    s.epoch = preVideoEpoch;
    s.capture = locked ? PreVideoCapture::locked : captureUnavailable ? PreVideoCapture::unavailable : PreVideoCapture::preparing;
    if (lock != 2) s.screenLocked = locked;
    s.unlockAllowed = remoteUnlockAllowed();
    s.unlockNotice = remoteUnlockNotice;
    s.videoAvailable = locked ? captureActive.get() : false;
    s.supportsLiveLockInput = true;
    s.unlockInProgress = remoteUnlockRunning;
    // 8, 9.
    if (peer->sendControl(ControlMessage{ControlMessage::SessionStatus{s}}, "control-reliable")) startViewerPresenceTimer();
}

// ---- displays ----

std::uint32_t AgentModel::physicalDisplayID(std::uint32_t displayID, const Platform::X11::DisplaySnapshot& snapshot) const {
    const auto mirrored = desktopDisplayFit->mirror.physicalDisplayID(displayID);
    if (mirrored != displayID) return mirrored;
    if (auto source = snapshot.facts(displayID).mirrors) return source;
    return displayID;
}

std::optional<std::uint32_t> AgentModel::refreshUserMainDisplay(const std::vector<Platform::ScreenCapture::Display>& displays,
                                                                const Platform::X11::DisplaySnapshot& snapshot) {
    const std::uint32_t main = snapshot.mainDisplayID;
    const std::uint32_t physical = physicalDisplayID(main, snapshot);
    // 2.
    if (snapshot.facts(main).vendor != helperVendor) {
        userMainDisplayID = main;
        return userMainDisplayID;
    }
    // 3, 4.
    if (!userMainDisplayID) {
        std::optional<std::uint32_t> candidate = physical;
        if (physical == main) {
            candidate.reset();
            for (const auto& d : displays)
                if (snapshot.facts(d.displayID).vendor != helperVendor && snapshot.facts(d.displayID).mirrors == main) {
                    candidate = d.displayID;
                    break;
                }
        }
        userMainDisplayID = candidate;
    }
    return userMainDisplayID;
}

std::vector<RemoteDisplay> AgentModel::monitorChoices(const std::vector<Platform::ScreenCapture::Display>& displays) {
    const auto snapshot = environment.displaySnapshot();
    // 1, 2.
    const auto userMain = refreshUserMainDisplay(displays, snapshot);
    const std::uint32_t current = geometry ? physicalDisplayID(geometry->displayID, snapshot) : 0;
    const auto standby = monitorContinuity->displayID.get();
    // 3.
    auto sorted = displays;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
        const bool ownA = physicalDisplayID(a.displayID, snapshot) == a.displayID;
        const bool ownB = physicalDisplayID(b.displayID, snapshot) == b.displayID;
        if (ownA != ownB) return ownA;
        return a.displayID < b.displayID;
    });
    // 4.
    std::vector<RemoteDisplay> entries;
    std::set<std::uint32_t> taken;
    for (const auto& d : sorted) {
        const std::uint32_t physical = physicalDisplayID(d.displayID, snapshot);
        if (snapshot.facts(physical).vendor == helperVendor && standby != physical) continue;
        if (!taken.insert(physical).second) continue;
        RemoteDisplay entry;
        entry.id = physical;
        if (standby == physical) {
            entry.name = "원격 대기 화면";
        } else {
            entry.name = (userMain && *userMain == physical) ? "주 모니터" : "모니터";
            if (auto name = snapshot.facts(physical).name) entry.name += " · " + *name;
        }
        entry.width = d.width;
        entry.height = d.height;
        entries.push_back(entry);
    }
    // 5.
    if (standby) {
        const bool awakeBuiltIn = std::any_of(entries.begin(), entries.end(), [&](const RemoteDisplay& e) {
            const auto f = snapshot.facts(e.id);
            if (!f.builtIn || e.id == *standby) return false;
            const auto source = f.mirrors ? snapshot.facts(f.mirrors) : f;
            return (f.active && !f.asleep) || (source.active && !source.asleep);
        });
        if (awakeBuiltIn && (!geometry || current != *standby))
            std::erase_if(entries, [&](const RemoteDisplay& e) { return e.id == *standby; });
    }
    // 6.
    std::stable_sort(entries.begin(), entries.end(), [&](const RemoteDisplay& a, const RemoteDisplay& b) {
        return monitorSortsBefore(a.id, b.id, userMain);
    });
    // 7.
    std::vector<std::uint32_t> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    logMonitorChoices(current, ids);
    return entries;
}

std::optional<std::uint32_t> AgentModel::chooseCaptureDisplay(const std::vector<Platform::ScreenCapture::Display>& displays) {
    const auto snapshot = environment.displaySnapshot();
    const auto standby = monitorContinuity->displayID.get();
    // 1, 2.
    std::vector<std::uint32_t> candidates;
    for (const auto& d : displays) {
        const std::uint32_t physical = physicalDisplayID(d.displayID, snapshot);
        const bool helperMade = snapshot.facts(physical).vendor == helperVendor;
        if (!helperMade || (standby && physical == *standby)) candidates.push_back(physical);
    }
    // 3, 4.
    const auto userMain = refreshUserMainDisplay(displays, snapshot);
    const auto target = chooseCaptureDisplayID(candidates, preferredCaptureDisplayID, userMain, standby);
    if (!target || displays.empty()) return std::nullopt;
    // 5, 7, 8.
    const std::uint32_t captureID = desktopDisplayFit->captureDisplayID(*target);
    for (const auto& d : displays)
        if (d.displayID == captureID) return d.displayID;
    for (const auto& d : displays)
        if (physicalDisplayID(d.displayID, snapshot) == *target) return d.displayID;
    return std::nullopt;
}

// ---- attempt gate ----

bool AgentModel::captureAttemptIsCurrent(const UUID& sessionID, const NativePeer* peer) const {
    if (!session || session->sessionID != sessionID) return false;
    if (!isCurrentPeer(peer)) return false;
    if (endingSessionID || !sharing.get() || session->filesOnly) return false;
    if (!screenCaptureVerified.get() || checkingScreenPermission.get()) return false;
    if (screenLockState() != 1) return true;
    return session->remote() && session->remote()->supportsLockedSession.value_or(false);
}

bool AgentModel::prepareCaptureStart(const UUID& sessionID, const std::shared_ptr<NativePeer>& peer, bool verify) {
    if (!captureAttemptIsCurrent(sessionID, peer.get())) return false;
    if (verify) verifyingCaptureGeneration = capture->generation;
    bindCaptureToPeer(peer);
    return true;
}

QualityDecision AgentModel::plainDecision(QualityDecision d) const {
    if (d.zorvikStreamMode || d.userTuned) return d;
    if (encoderCadence.ceiling == d.fps) d.fps = std::min(d.fps, encoderCadence.limit);
    d.zorvikStreamMode = false;
    d.zorvikStreamTransport.reset();
    d.userTuned = false;
    d.gameMode = false;
    d.stutterTest = ZorvikStreamStutterTest::off;
    d.fixedVideo = false;
    d.chroma = VideoChroma::yuv420;
    return d;
}

void AgentModel::resetAdaptiveCeiling(const QualityDecision& target) {
    if (adaptive.ceiling == target) return;
    const bool thermal = adaptive.thermalLimited;
    adaptive = AdaptiveQuality{};
    adaptive.ceiling = target;
    adaptive.thermalLimited = thermal;
}

void AgentModel::bindCaptureToPeer(const std::shared_ptr<NativePeer>& peer) {
    // 1, 2.
    const auto target = currentQualityDecision();
    resetAdaptiveCeiling(target);
    // 3.
    const QualityDecision d = decisionInForce();
    // 4, 5.
    std::int64_t width = capture->sourceWidth, height = capture->sourceHeight;
    if (d.fixedVideo) {
        const auto size = d.encoderParameters(std::max(1, capture->sourceWidth), std::max(1, capture->sourceHeight));
        width = size.width;
        height = size.height;
    }
    peer->applyQualityDecision(d, int(width), int(height));
    // 6, 7.
    updateReferenceCapture(peer);
    frames->setPeer(peer, false);
}

void AgentModel::updateReferenceCapture(const std::shared_ptr<NativePeer>& peer) {
    if (!peer || !peer->zorvikStream()) return;
    ZorvikStreamStream::ReferenceSettings r;
    r.enabled = capture->hevcReferencePixels && peer->zorvikStreamMode() && !peer->closed();
    r.width = capture->width;
    r.height = capture->height;
    r.sourceWidth = capture->sourceWidth;
    r.sourceHeight = capture->sourceHeight;
    const std::int64_t longEdge = std::max(capture->sourceWidth, capture->sourceHeight);
    const auto& quality = peer->zorvikStreamQuality();
    r.maximum = quality ? std::min(longEdge, quality->longEdge) : longEdge;
    // The stream writes the record under its lock and resets its visual search when it changed.
    peer->zorvikStream()->updateReference(r);
}

} // namespace Kaldrevian
