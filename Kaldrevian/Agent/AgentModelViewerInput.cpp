// The viewer's input after the dispatcher: presence bookkeeping, heartbeat
// announcements and the hand-off to the input executor; and the host pointer
// reports that answer it.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Platform/Core/Clock.h"

#include <cmath>

namespace Kaldrevian {

namespace {
// The own stream takes the viewer's background deadline; this build's peer
// has no own stream, so the deadline is only reported.
void passViewerBackground(const std::optional<double>& until) {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "RemoteInput");
    log.info("viewer_background_deadline", {Platform::Log::pub("set", until.has_value()),
                                            Platform::Log::pub("stream", std::string("unsupported here"))});
}
} // namespace

void AgentModel::handleViewerInput(const InputEvent& event, const std::shared_ptr<NativePeer>& peer, bool viaPointerFast) {
    // 1-2.
    if (endingSessionID || !peer || peer->recoveringConnection()) return;
    const double uptime = Platform::uptimeSeconds();
    const std::int64_t now = Platform::wallMilliseconds();
    const std::optional<UUID> geometryEpoch = geometry ? std::optional(geometry->epoch) : std::nullopt;
    // 3.
    if (!captureActive.get() || screenLockState() == 1) {
        if (!viaPointerFast && session) {
            const auto& hello = session->remote();
            const bool lockedSessions = hello && hello->supportsLockedSession.value_or(false);
            viewerPresence.noteHeartbeat(event, session->sessionID,
                                         lockedSessions ? std::optional(preVideoEpoch) : std::nullopt, geometryEpoch,
                                         uptime, now);
        }
        return;
    }
    // 4-8.
    if (geometry && session) {
        const auto before = viewerPresence.backgroundUntil;
        viewerPresence.noteInput(event, session->sessionID, geometry->epoch, viaPointerFast, uptime, now);
        if (viewerPresence.backgroundUntil != before) passViewerBackground(viewerPresence.backgroundUntil);
        const std::int64_t age = now - event.createdAtMS;
        const bool announces = !viaPointerFast && event.kind == InputKind::heartbeat && event.isValid() &&
                               event.sessionID == session->sessionID && event.epoch == geometry->epoch &&
                               age >= -ViewerPresence::earliestFutureMS && age <= ViewerPresence::latestPastMS;
        if (announces) {
            if (event.wantsDisplayWindows.value_or(false)) updateWindowCaptures(peer);
            viewerAcceptsVideoTiming = event.acceptsVideoTiming.value_or(false);
            viewerAcceptsHostCursor = event.acceptsHostCursor.value_or(false);
            if (event.acceptsFinderPasteUpdates.value_or(false) && finderPasteViewer.lock() != peer) {
                finderPasteViewer = peer;
                sendSessionReady();
            }
            if (event.acceptsHostPointer.value_or(false)) startHostPointerTimer(peer);
        }
    }
    // 9.
    input->handle(event, viaPointerFast);
}

void AgentModel::startHostPointerTimer(const std::shared_ptr<NativePeer>& peer) {
    if (hostPointerTimer.isActive()) return;
    std::weak_ptr<AgentModel> weak = weak_from_this();
    std::weak_ptr<NativePeer> weakPeer = peer;
    // 1/30 s: the viewer draws the host's pointer at its display rate.
    hostPointerTimer = Platform::MainActor::every(std::chrono::duration_cast<Platform::Duration>(
                                                      std::chrono::duration<double>(1.0 / 30)),
                                                  [weak, weakPeer] {
                                                      if (auto m = weak.lock()) m->hostPointerTick(weakPeer);
                                                  });
}

void AgentModel::hostPointerTick(const std::weak_ptr<NativePeer>& weakPeer) {
    const double now = Platform::uptimeSeconds();
    auto peer = weakPeer.lock();
    // 1.
    if (!peer || !isCurrentPeer(peer.get())) return;
    updateEmbeddedCursor(peer);
    // 2.
    if (!isCurrentPeer(peer.get()) || !geometry || !captureActive.get() || screenLockState() == 1 || displayChanging ||
        peer->recoveringConnection() || endingSessionID)
        return;
    const DisplayGeometry g = *geometry;
    // 3.
    const auto location = input->services.cursorPosition ? input->services.cursorPosition() : std::nullopt;
    std::optional<NormalizedPoint> point;
    if (location) {
        const double x = (location->x - g.originX) / g.logicalWidth;
        const double y = (location->y - g.originY) / g.logicalHeight;
        if (std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1) point = NormalizedPoint{x, y};
    }
    // 4.
    std::optional<HostCursorAppearance> appearance;
    bool sendCursor = false;
    if (point && viewerAcceptsHostCursor) {
        appearance = hostCursorSampler->sample(now);
        if (appearance != lastSentCursor) sendCursor = true;
        else if (!hostPointerLast || hostPointerLast->epoch != g.epoch) sendCursor = true;
        else sendCursor = now - lastSentCursorAt >= 0.5;
    }
    // 5. A move counts as applied once the X pointer is within 2 points of it.
    std::uint64_t applied = 0;
    if (!input->pendingPointer) {
        applied = input->confirmedPointerSequence;
    } else if (location && std::abs(input->pendingPointer->point.x - location->x) <= 2 &&
               std::abs(input->pendingPointer->point.y - location->y) <= 2) {
        applied = input->pendingPointer->sequence;
        input->confirmedPointerSequence = applied;
        input->pendingPointer.reset();
    }
    // 6.
    if (hostPointerLast && hostPointerLast->epoch == g.epoch && hostPointerLast->point == point &&
        hostPointerLast->appliedInputSequence == std::optional(applied) && !sendCursor)
        return;
    // 7-9.
    hostPointerSequence += 1;
    HostPointerPosition report;
    report.sessionID = session->sessionID;
    report.epoch = g.epoch;
    report.sequence = hostPointerSequence;
    report.point = point;
    if (sendCursor) report.cursor = appearance;
    report.appliedInputSequence = applied;
    if (!peer->sendControl(ControlMessage{ControlMessage::HostPointer{report}}, "pointer-fast")) return;
    hostPointerLast = report;
    if (sendCursor) {
        lastSentCursor = appearance;
        lastSentCursorAt = now;
    }
}

Platform::Task<void> AgentModel::embeddedCursorTask(std::weak_ptr<NativePeer> weakPeer, UUID token) {
    // 2.
    auto peer = weakPeer.lock();
    if (peer && isCurrentPeer(peer.get()) && !endingSessionID && cursorUpdateToken == token) {
        // 3.
        const bool visible = input->penInRange;
        auto manager = capture;
        std::exception_ptr failure;
        try {
            co_await manager->setCursorVisible(visible);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        // 4-5: a stale update changes nothing.
        if (isCurrentPeer(peer.get()) && cursorUpdateToken == token) {
            if (!failure) {
                cursorRetryAt = -std::numeric_limits<double>::infinity();
                if (embeddedCursorActive != visible) {
                    embeddedCursorActive = visible;
                    sendSessionReady();
                }
            } else {
                cursorRetryAt = Platform::uptimeSeconds() + 2;
                status = std::string("마우스 포인터 표시를 적용하지 못했어요.");
            }
        }
    }
    // 6.
    clearCursorUpdateToken(token);
}

void AgentModel::clearCursorUpdateToken(UUID token) {
    if (cursorUpdateToken == token) cursorUpdateToken.reset();
}

} // namespace Kaldrevian
