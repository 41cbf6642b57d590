// Getting the viewer's picture back after capture was lost, or telling the
// viewer plainly that it cannot come: the fitted display's rollback, the
// failure report, the restart of a stopped stream, the recovery onto another
// display, and the stop of a capture that failed for good.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/AgentModelCaptureSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"

#include <algorithm>

namespace Kaldrevian {

using Platform::Log;
using Display = Platform::ScreenCapture::Display;
using CaptureSupport::listed;

namespace {
constexpr const char* captureFailureNotice = "Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요.";

// The peer's record of a display-fit step and its result: "fit_<name>=<result>".
void noteDisplayFitResult(NativePeer& peer, const std::string& name, DisplayFitResult result) {
    peer.appendLocalStage("fit_" + name + "=" + AgentModel::fitResultText(result));
}
} // namespace

Platform::Task<bool> AgentModel::rollBackFittedCapture(UUID sessionID, std::shared_ptr<NativePeer> peer) {
    auto self = shared_from_this();
    // 1.
    if (!captureAttemptIsCurrent(sessionID, peer.get()) || !screenStreamingAllowed() || !displayPowerAllowsCapture())
        co_return false;
    // 2-4.
    auto fit = desktopDisplayFit;
    auto restoring = fit->restore(sessionID, "fitted_capture_unavailable");
    const DisplayFitResult result = co_await std::move(restoring);
    noteDisplayFitResult(*peer, "capture_rollback", result);
    co_return result == DisplayFitResult::restored;
}

void AgentModel::reportCaptureFailure(const std::shared_ptr<NativePeer>& peer) {
    // 1.
    if (!peer || !isCurrentPeer(peer.get()) || endingSessionID) return;
    // 2-4.
    captureUnavailable = true;
    remoteUnlockNotice = std::string(captureFailureNotice);
    OperationalDiagnostics::shared().storeFailureLog(peer->connectionDiagnostics("capture_failed"));
    updateAudioCapture();
    sendPreVideoStatus();
}

Platform::Task<void> AgentModel::captureRestartOperation(std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> weakPeer,
                                                         std::uint32_t captured, std::optional<std::uint32_t> preserved,
                                                         std::optional<UUID> stoppedGeneration,
                                                         std::vector<Display> displays, UUID entryGeneration) {
    // 1 is the chain's; 2.
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    if (!m || !peer) co_return;
    if (!m->sharing.get() || !m->session || m->session->filesOnly || !m->isCurrentPeer(peer.get()) || m->endingSessionID ||
        !m->geometry || m->geometry->displayID != captured)
        co_return;
    if (preserved) {
        // 4.
        if (!m->displayPowerAllowsCapture() || !m->screenStreamingAllowed() || !stoppedGeneration ||
            *stoppedGeneration != m->capture->generation)
            co_return;
        const std::uint32_t physical = m->desktopDisplayFit->mirror.physicalDisplayID(captured);
        const auto owned = m->desktopDisplayFit->sessionDisplays(m->session->sessionID);
        if (physical != *preserved || std::find(owned.begin(), owned.end(), physical) == owned.end()) co_return;
        co_await m->recoverFittedCapture(captured, peer, preserved);
        co_return;
    }
    // 3.
    if (!stoppedGeneration) {
        if (m->displayConfigurationGeneration == entryGeneration) co_await m->recoverFittedCapture(captured, peer, std::nullopt);
        co_return;
    }
    if (*stoppedGeneration != m->capture->generation) co_return;
    if (!listed(displays, captured)) {
        co_await m->recoverFittedCapture(captured, peer, std::nullopt);
        co_return;
    }
    // 5. The same display again.
    m->input->endSession();
    peer->appendLocalStage("fit_retry_current_stream");
    peer->sendControl(ControlMessage{ControlMessage::ChangingDisplay{}}, "control-reliable");
    m->frames->setPeer(nullptr, true);
    m->setCaptureActive(false);
    auto manager = m->capture;
    m.reset();
    co_await manager->stop();
    m = weak.lock();
    if (!m) co_return;
    auto draining = m->captureQueueBarrier();
    m.reset();
    co_await std::move(draining);
    m = weak.lock();
    if (!m || !m->isCurrentPeer(peer.get()) || !m->sharing.get() || m->session->filesOnly || m->endingSessionID) co_return;
    if (!m->displayPowerAllowsCapture()) {
        m->sendPreVideoStatus();
        co_return;
    }
    auto moving = m->retargetCapture(captured, peer, false, std::nullopt, std::nullopt, false, std::nullopt, true);
    const bool moved = co_await std::move(moving);
    if (moved) peer->appendLocalStage("fit_current_frame");
}

Platform::Task<void> AgentModel::recoverFittedCapture(std::uint32_t lost, std::shared_ptr<NativePeer> peer,
                                                      std::optional<std::uint32_t> preserved) {
    auto self = shared_from_this();
    auto still = [this, &peer] { return isCurrentPeer(peer.get()) && sharing.get() && !endingSessionID; };
    // 1.
    if (!sharing.get() || !session || session->filesOnly || !isCurrentPeer(peer.get()) || endingSessionID || !geometry ||
        geometry->displayID != lost)
        co_return;
    // 2, 3.
    displayFitLogger.notice("fit_capture_recovery", {Log::pub("lost", lost), Log::pub("state", fitStateText())});
    input->endSession();
    peer->sendControl(ControlMessage{ControlMessage::ChangingDisplay{}}, "control-reliable");
    if (preserved) peer->appendLocalStage("fit_stream_stopped");
    // 4.
    frames->setPeer(nullptr, true);
    auto manager = capture;
    co_await manager->stop();
    setCaptureActive(false);
    co_await captureQueueBarrier();
    // 5.
    if (!still()) co_return;
    // 6.
    auto fit = desktopDisplayFit;
    auto restoring = fit->restore(session->sessionID, preserved ? "fitted_stream_stopped" : "capture_display_missing");
    const DisplayFitResult restored = co_await std::move(restoring);
    noteDisplayFitResult(*peer, "stream_rollback", restored);
    // 7.
    if (preserved && restored == DisplayFitResult::unavailable) {
        captureUnavailable = true;
        sendPreVideoStatus();
        co_return;
    }
    if (restored == DisplayFitResult::failed) {
        reportCaptureFailure(peer);
        co_return;
    }
    // 8.
    preparedDisplayFit.reset();
    std::vector<Display> displays;
    try {
        auto fetching = CaptureManager::fetchDisplays();
        displays = co_await std::move(fetching);
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        reportCaptureFailure(peer);
        co_return;
    }
    // 9.
    std::optional<std::uint32_t> target = preserved;
    if (still() && !target) target = chooseCaptureDisplay(displays);
    if (!still() || !target || !listed(displays, *target)) {
        reportCaptureFailure(peer);
        co_return;
    }
    // 10.
    preferredCaptureDisplayID = target;
    auto moving = retargetCapture(*target, peer, false, std::nullopt, std::nullopt, false, std::nullopt, true);
    const bool moved = co_await std::move(moving);
    // 11.
    if (!preserved || !isCurrentPeer(peer.get())) co_return;
    if (moved) peer->appendLocalStage("fit_original_frame");
    peer->sendControl(ControlMessage{ControlMessage::DisplayFitResult{moved ? DisplayFitResult::unavailable : DisplayFitResult::failed,
                                                                      std::nullopt}},
                      "control-reliable");
}

// The own stream gave up on the host's video: the running capture is stopped as failed.
void AgentModel::onHostVideoUnavailable(const std::shared_ptr<NativePeer>& peer) {
    if (!isCurrentPeer(peer.get())) return;
    stopFailedCapture(peer, capture->generation);
}

void AgentModel::stopFailedCapture(const std::shared_ptr<NativePeer>& peer, UUID generation) {
    std::weak_ptr<NativePeer> weakPeer = peer;
    chainCaptureOperation([weakPeer, generation](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
        return stopFailedCaptureOperation(m, weakPeer, generation);
    });
}

Platform::Task<void> AgentModel::stopFailedCaptureOperation(std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> weakPeer,
                                                            UUID generation) {
    // 1 is the chain's; 2.
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    if (!m || !peer || !m->isCurrentPeer(peer.get()) || m->capture->generation != generation || !m->sharing.get() ||
        m->session->filesOnly || m->endingSessionID)
        co_return;
    // 3.
    m->input->endSession();
    m->frames->setPeer(nullptr, true);
    m->setCaptureActive(false);
    auto manager = m->capture;
    m.reset();
    co_await manager->stop();
    // 4.
    if (auto model = weak.lock()) model->reportCaptureFailure(peer);
}

} // namespace Kaldrevian
