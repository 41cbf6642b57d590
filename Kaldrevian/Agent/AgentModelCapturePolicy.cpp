// The own stream's requests for other capture conditions (size, frame rate,
// software encoder), applied to the running capture as the next capture
// operation, with one recovery onto another display when the captured
// display is gone.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/AgentModelCaptureSupport.h"
#include "Kaldrevian/Capture/CaptureError.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace Kaldrevian {

using Platform::Log;
using Display = Platform::ScreenCapture::Display;

namespace {
// The error's domain and code: the capture service's own, else the error's type and 0.
std::pair<std::string, std::int64_t> domainAndCode(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Platform::ScreenCapture::ServiceError& e) {
        return {e.domain(), e.code()};
    } catch (const std::exception& e) {
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        std::string text = status == 0 && name ? name : typeid(e).name();
        std::free(name);
        return {text, 0};
    }
}

// The stream's quality the request goes with: the peer's, read anew each time.
QualityDecision streamQuality(const AgentModel& m, const NativePeer& peer) {
    return peer.zorvikStreamQuality().value_or(m.currentQualityDecision());
}
} // namespace

void AgentModel::onZorvikStreamEncoderPolicy(const std::shared_ptr<NativePeer>& peer, bool softwareEncoder,
                                             ZorvikStreamAdaptiveQuality::Output output, std::function<void(bool)> completion) {
    // A.
    if (!peer || !isCurrentPeer(peer.get())) {
        if (completion) completion(false);
        return;
    }
    std::weak_ptr<NativePeer> weakPeer = peer;
    chainCaptureOperation([weakPeer, softwareEncoder, output, completion](std::shared_ptr<AgentModel> model) -> Platform::Task<void> {
        std::weak_ptr<AgentModel> weak = model;
        auto answer = [&completion](bool ok) {
            if (completion) completion(ok);
        };
        // B 2.
        auto peer = weakPeer.lock();
        if (!peer || !model->isCurrentPeer(peer.get()) || !peer->zorvikStreamMode()) {
            answer(false);
            co_return;
        }
        std::exception_ptr failure;
        try {
            auto applying = model->applyZorvikStreamCapturePolicy(softwareEncoder, output, peer);
            model.reset();
            co_await std::move(applying);
        } catch (...) {
            failure = std::current_exception();
        }
        auto m = weak.lock();
        if (failure) {
            // B 4.
            const auto [domain, code] = domainAndCode(failure);
            if (m) m->displayFitLogger.error("zorvikStream_capture_policy_failed", {Log::pub("domain", domain), Log::pub("code", code)});
            answer(false);
            co_return;
        }
        // B 3.
        if (!m || !m->isCurrentPeer(peer.get())) {
            answer(false);
            co_return;
        }
        if (m->captureActive.get()) {
            if (m->geometry) {
                m->geometry->pixelWidth = m->capture->width;
                m->geometry->pixelHeight = m->capture->height;
            }
            m->sendSessionReady();
        }
        answer(true);
    });
}

Platform::Task<void> AgentModel::applyZorvikStreamCapturePolicy(bool softwareEncoder, ZorvikStreamAdaptiveQuality::Output output,
                                                                std::shared_ptr<NativePeer> peer) {
    auto self = shared_from_this();
    auto manager = capture;
    // 1, 2.
    std::exception_ptr first;
    try {
        co_await manager->applyQuality(streamQuality(*this, *peer), softwareEncoder, output);
    } catch (...) {
        first = std::current_exception();
    }
    if (!first) {
        updateReferenceCapture(peer);
        co_return;
    }
    // 3.
    const UUID generation = manager->generation;
    if (!displayPowerAllowsCapture() || !isRetryableCaptureError(first) || !sharing.get() || !session || session->filesOnly ||
        !isCurrentPeer(peer.get()) || endingSessionID || !geometry)
        std::rethrow_exception(first);
    // 4, 5.
    std::vector<Display> displays;
    try {
        auto fetching = CaptureManager::fetchDisplays();
        displays = co_await std::move(fetching);
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        std::rethrow_exception(first);
    }
    if (!displayPowerAllowsCapture() || manager->generation != generation || !isCurrentPeer(peer.get()) || !geometry)
        std::rethrow_exception(first);
    // 6, 7.
    if (CaptureSupport::listed(displays, geometry->displayID)) std::rethrow_exception(first);
    if (!chooseCaptureDisplay(displays)) std::rethrow_exception(first);
    // 8, 9.
    const bool wasChanging = displayChanging;
    displayChanging = true;
    displayFitLogger.notice("zorvikStream_capture_policy phase=recover_missing_display", {});
    co_await recoverFittedCapture(geometry->displayID, peer, std::nullopt);
    // 10.
    std::exception_ptr second;
    try {
        if (!isCurrentPeer(peer.get()) || !captureActive.get() || !sharing.get() || session->filesOnly || endingSessionID)
            throw Platform::CancellationError();
        co_await manager->applyQuality(streamQuality(*this, *peer), softwareEncoder, output);
    } catch (...) {
        second = std::current_exception();
    }
    // 11.
    const bool stillChanging = displayChanging;
    displayChanging = wasChanging;
    if (stillChanging && !wasChanging) schedulePendingDisplayChange();
    // 12.
    if (second) std::rethrow_exception(second);
    updateReferenceCapture(peer);
}

} // namespace Kaldrevian
