#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"

namespace Kaldrevian {

using Platform::Log;
using Failure = ZorvikStreamRTCTransport::Failure;
namespace K = ZorvikStreamKind;

void ZorvikStreamStream::checkDataChannelPath() {
    if (ready) return;
    if (mode == ZorvikStreamTransport::udp) {
        if (rtcReady && connection) markReady();
        return;
    }
    if (mode != ZorvikStreamTransport::webRTC || !rtcReady || !offer) return;
    if (s2DeadlineActive() && !s2VideoReady) return;
    route = "WebRTC 데이터 채널 · 경로 확인 중";
    if (host) return;
    markReady();
    sendSmall(K::pathReady, {});
}

void ZorvikStreamStream::dataChannelEnded(Failure cause) {
    rtcReady = false;
    logger.error("zorvikStream_rtc_end", {Log::pub("host", host), Log::pub("cause", ZorvikStreamRTCTransport::rawValue(cause))});
    if (mode == ZorvikStreamTransport::tcp || !ready) return;
    fail("화면 제어 연결이 종료됐어요.", lossKind(cause, mode));
}

void ZorvikStreamStream::s2ChannelFailed(ZorvikStreamS2RTC::Failure cause) {
    s2VideoReady = false;
    if (!s2DeadlineActive()) return;
    std::optional<PeerTransportLoss> loss;
    if (cause != ZorvikStreamS2RTC::Failure::invalidProfile) loss = PeerTransportLoss::videoChannel;
    fail("일반 모드 영상 연결이 종료됐어요.", loss);
}

void ZorvikStreamStream::receiveS2Packet(Bytes bytes, std::optional<UUID> offerID) {
    if (host || !ready || !s2DeadlineActive()) return;
    std::optional<UUID> current = offer ? std::optional<UUID>(offer->id) : std::nullopt;
    if (offerID != current) return;
    deliverS2Outputs(s2Reassembly.insert(bytes, Platform::uptimeSeconds()));
}

void ZorvikStreamStream::deliverS2Outputs(const std::vector<ZorvikStreamS2Reassembly::Output>& outputs) {
    auto run = generation;
    for (auto& output : outputs) {
        // A dispatched frame may end the run; the rest belongs to nobody then.
        if (generation != run) return;
        s2Retired = std::max(s2Retired, output.end);
        if (!output.data) {
            s2ReceiverNeedsKey = true;
            continue;
        }
        s2Received += output.data->size();
        auto parsed = ZorvikStreamVideoFrame::parse(*output.data);
        if (!parsed) {
            s2ReceiverNeedsKey = true;
            continue;
        }
        auto& [sets, message] = *parsed;
        if (s2ReceiverNeedsKey && !message.keyframe) continue;
        s2ReceiverNeedsKey = false;
        parameters = sets;
        handleMessage(message, generation, output.ingress);
    }
    double now = Platform::uptimeSeconds();
    if (generation == run && s2ReceiverNeedsKey && now - s2LastKeyRequest >= 0.5) {
        s2LastKeyRequest = now;
        sendSmall(K::keyFrameRequest, {});
    }
}

void ZorvikStreamStream::requestS2Recovery(double now) {
    if (host || !s2DeadlineActive() || !s2RecoverySupported) return;
    if (now - s2RecoveryRequestedAt < 2) return;
    s2RecoveryRequestedAt = now;
    sendSmall(K::s2RecoveryRequest, Bytes{0x01});
}

void ZorvikStreamStream::switchToReliableRecovery() {
    if (!s2DeadlineActive() || !s2RecoverySupported) return;
    s2ReliableRecovery = true;
    s2Video->reset();
    s2Reassembly = {};
    videoBacklog = {};
    delivery = {};
    deliveredRate = {};
    deliveryFeedback = false;
    deliveryProgressAt = 0;
    receivedVideoBytes = 0;
    lastAcknowledgedVideoBytes = 0;
    needsKeyframe = firstKeyframe = keyframeWanted = true;
    s2Admission = initialAdmission();
    s2.restartEpisode(Platform::uptimeSeconds());
    logger.notice("s2_recovery", {Log::pub("transport", "reliable"), Log::pub("host", host)});
    if (host) {
        sendSmall(K::s2RecoveryConfirmation, Bytes{0x01});
        std::shared_ptr<ZorvikStreamHEVCEncoder> running;
        {
            std::lock_guard guard(lock);
            running = encoder;
        }
        if (running) running->requestKeyframe();
    } else {
        parameters.reset();
    }
}

// ---------------------------------------------------------------------------
// The viewer's offer

void ZorvikStreamStream::handleOffer(const ZorvikStreamOffer& received) {
    if (stopped) return;
    if (offer && offer->id == received.id) {
        if (received.serverFingerprint != offer->serverFingerprint || received.trackID != offer->trackID ||
            received.transport != offer->transport || received.s2DeadlineVersion != offer->s2DeadlineVersion)
            return fail("화면 연결 정보가 일치하지 않아요.", std::nullopt);
        offer = received;
        if (ready || received.transport == ZorvikStreamTransport::webRTC) return;
        return connectDirect(received, generation);
    }
    reset();
    offer = received;
    mode = received.transport;
    auto run = generation;
    if (received.s2DeadlineVersion && !(s2DeadlineSupported && *received.s2DeadlineVersion == 1))
        return fail("일반 모드 영상 방식이 호환되지 않아요. 앱을 업데이트해 주세요.", std::nullopt);
    switch (received.transport) {
    case ZorvikStreamTransport::udp:
        rtc->begin(received.id);
        connectDirect(received, run);
        break;
    case ZorvikStreamTransport::tcp: connectDirect(received, run); break;
    case ZorvikStreamTransport::webRTC:
        rtc->begin(received.id);
        s2Video->begin(received.id);
        checkDataChannelPath();
        break;
    }
    if (generation == run) armConnectTimeout(run);
}

} // namespace Kaldrevian
