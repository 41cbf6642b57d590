// A new quality decision applied to the running capture stream, as a capture
// operation after those queued before it.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"

namespace Kaldrevian {

using Platform::Log;

QualityDecision AgentModel::decisionInForce() const {
    const auto target = currentQualityDecision();
    return target.fixedVideo ? target : plainDecision(adaptive.decision());
}

namespace {
// Holds the capture and the change for as long as the change runs.
Platform::Task<void> changeQuality(std::shared_ptr<CaptureManager> capture,
                                   std::function<Platform::Task<void>(std::shared_ptr<CaptureManager>, QualityDecision)> change,
                                   QualityDecision decision) {
    if (change) co_await change(capture, decision);
    else co_await capture->applyDecision(decision);
}
} // namespace

Platform::Task<void> AgentModel::changeCaptureQuality(const QualityDecision& decision) {
    return changeQuality(capture, captureQualityChange, decision);
}

Platform::Task<void> AgentModel::applyCaptureQuality(std::weak_ptr<NativePeer> weakPeer, UUID generation,
                                                     QualityDecision decision) {
    // 1: the chain awaited the previous operation. Nothing of this object is
    // touched after a suspension except through `m`.
    std::weak_ptr<AgentModel> weak = weak_from_this();
    auto m = weak.lock();
    auto peer = weakPeer.lock();
    const auto current = [&] {
        return m && peer && m->isCurrentPeer(peer.get()) && m->captureActive.get() &&
               m->capture->generation == generation;
    };
    // 2.
    if (!current() || m->endingSessionID) co_return;
    // 3. A newer decision queued behind this one is the one to apply.
    if (!(m->decisionInForce() == decision)) co_return;
    // 4, 5.
    auto change = m->changeCaptureQuality(decision);
    m.reset();
    bool applied = true;
    try {
        co_await std::move(change);
    } catch (const std::exception& e) {
        applied = false;
        Log("com.telvorani.kaldrevian", "DisplayPreparation")
            .error("capture_quality_failed", {Log::pub("reason", std::string(e.what()))});
    }
    m = weak.lock();
    if (!m) co_return;
    if (!applied) {
        m->status = std::string("영상 품질 변경을 적용하지 못했어요. 다시 선택해 주세요.");
        co_return;
    }
    // 6.
    if (!current()) co_return;
    m->updateReferenceCapture(peer);
    if (m->geometry && m->geometry->pixelWidth == m->capture->width && m->geometry->pixelHeight == m->capture->height)
        co_return;
    if (m->geometry) {
        m->geometry->pixelWidth = m->capture->width;
        m->geometry->pixelHeight = m->capture->height;
    }
    m->sendSessionReady();
}

} // namespace Kaldrevian
