// The direct UDP video path: adoption of one DTLS flow by the hello exchange,
// the receive loop, the viewer's reassembled frames with keyframe gating, the
// tick's UDP steps, and the host's frame-to-datagram send with its two-batch
// queue and token-bucket pacing. Everything runs on the stream queue.
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPFraming.h"
#include "Platform/Core/Clock.h"
#include <algorithm>
#include <array>

namespace Kaldrevian {

using Platform::Log;
namespace K = ZorvikStreamKind;

namespace {
constexpr std::string_view flowEnded = "UDP 영상 연결이 종료됐어요. 다른 모드로 자동 전환하지 않습니다.";
constexpr std::string_view sendFailed = "UDP 영상 전송에 실패했어요. 다른 모드로 자동 전환하지 않습니다.";
constexpr std::string_view silent = "UDP 영상 수신이 멈췄어요. NAT 또는 방화벽을 확인해 주세요. 다른 모드로 자동 전환하지 않습니다.";
constexpr std::string_view unframable = "UDP 영상 프레임이 전송 가능한 범위를 초과했어요.";

constexpr double keyframeRequestSpacing = 0.25;
constexpr double silenceLimit = 12;
constexpr double bucketBytes = 4000;
constexpr double tokenAllowance = 0.01; // bytes
// What two frames waiting behind the one leaving take to leave at 30 frames a second.
constexpr double waitLimit = 0.1;
constexpr std::int64_t ladderBase = 15'000'000;
constexpr std::array<std::int64_t, 6> ladder{15'000'000, 12'000'000, 8'000'000, 4'000'000, 4'000'000, 2'000'000};
constexpr std::uint64_t zorvikStreamUDPPathLastSequence = ~std::uint64_t{0} - 1; // 2^64 - 2
// One parity datagram per eight pieces repairs one loss per group: at 5 %
// random loss about one group in fourteen loses two, so most frames of a
// moving screen and nearly every keyframe were lost, and the picture lived on
// keyframe requests. A second copy of each datagram leaves a piece lost only
// when both copies are (0.25 % at 5 %), which parity then covers; the viewer
// drops the copies it does not need. It stays on this long after the last
// feedback that reported a loss or a repair.
constexpr double repeatHold = 10;
// Still long enough for a feedback to carry its byte count (0.2 s or more).
constexpr double earlyFeedbackSpacing = 0.2;
// Eight frame times at 30 a second without a video datagram.
constexpr double videoSilence = 0.25;
// The viewer pings every 0.25 s: here one is 0.15 s late. A cut that
// swallowed the host's acknowledgements leaves the viewer's SCTP association
// waiting for its retransmission timer, doubled to 2 s if its first
// retransmission fell in the cut; its keyframe requests wait with it while
// its heartbeats still reach the host over UDP.
constexpr double viewerQuiet = 0.4;
// The viewer's hello heartbeat comes every second.
constexpr double viewerAlive = 2.5;
} // namespace

// ---------------------------------------------------------------------------
// Receiving

void ZorvikStreamStream::armUDPReceive(const WeakConnection& weakConnection, UUID run) {
    auto c = weakConnection.lock();
    if (!c) return;
    c->receiveMessage([weak = weak_from_this(), weakConnection, run](std::optional<Bytes> datagram, std::optional<std::string> error) {
        if (auto self = weak.lock()) self->receiveUDP(std::move(datagram), std::move(error), weakConnection, run);
    });
}

void ZorvikStreamStream::receiveUDP(std::optional<Bytes> datagram, std::optional<std::string> error,
                                    const WeakConnection& weakConnection, UUID run) {
    auto c = weakConnection.lock();
    if (!c || run != generation) return;
    if (error) {
        if (c == connection) return fail(std::string(flowEnded), PeerTransportLoss::videoChannel);
        return c->cancel();
    }
    if (!datagram) return c->cancel();
    const double now = Platform::uptimeSeconds();
    auto hello = udpHelloPayload();
    if (hello && *datagram == *hello) {
        if (!connection || c == connection) udpReceivedAt = now;
        if (!connection) {
            connection = c;
            noteRemoteRoute(*c);
            route = std::string("UDP/DTLS · 직접 연결 · ") + (remoteRoute ? "외부" : "LAN");
            for (auto& other : connections) {
                if (other == c) continue;
                other->clearStateHandler();
                other->cancel();
            }
            connections = {c};
            udpReceivedAt = now;
            // The adopted flow shares the listener's socket: the listener stays
            // but takes no one else; a local path needs no router mapping.
            if (listener) listener->stopAdmitting();
            if (!remoteRoute && natMapping) {
                natMapping->cancel();
                natMapping.reset();
            }
            logger.info("zorvikStream_udp_adopted", {Log::pub("host", host), Log::pub("route", route)});
            checkDataChannelPath();
        }
        if (host && c == connection) c->send(std::make_shared<const Bytes>(std::move(*hello)), nullptr);
    } else if (!host && c == connection && ready) {
        if (udpVideoAt > 0 && now - udpVideoAt >= videoSilence)
            logger.info("zorvikStream_udp_resumed", {Log::pub("silent_ms", std::int64_t((now - udpVideoAt) * 1000))});
        udpVideoAt = now;
        udpReceivedAt = now;
        handleUDPFrames(udpReassembly.insert(*datagram, now));
    }
    if (run != generation || std::find(connections.begin(), connections.end(), c) == connections.end()) return;
    armUDPReceive(c, run);
}

void ZorvikStreamStream::handleUDPFrames(const std::vector<Bytes>& payloads) {
    auto run = generation;
    if (udpReassembly.needsResync) {
        udpReassembly.needsResync = false;
        udpNeedsKeyframe = true;
    }
    for (const auto& payload : payloads) {
        auto parsed = ZorvikStreamVideoFrame::parse(payload);
        if (!parsed) {
            udpNeedsKeyframe = true;
            continue;
        }
        auto& [sets, message] = *parsed;
        if (udpNeedsKeyframe && !message.keyframe) continue;
        if (udpNeedsKeyframe && udpKeyWaitRequests > 0) {
            logger.info("zorvikStream_udp_keyframe_back",
                        {Log::pub("waited_ms", std::int64_t((Platform::uptimeSeconds() - udpKeyWaitSince) * 1000)),
                         Log::pub("requests", udpKeyWaitRequests)});
            udpKeyWaitRequests = 0;
        }
        udpNeedsKeyframe = false;
        parameters = sets;
        udpFeedbackFrames += 1;
        udpFeedbackVideoBytes += std::int64_t(message.payload.size());
        handleMessage(message, generation, std::nullopt);
        // A dispatched frame may end the run; the rest belongs to nobody then.
        if (generation != run) return;
    }
    const double now = Platform::uptimeSeconds();
    if (udpNeedsKeyframe && now - udpLastRequest >= keyframeRequestSpacing) {
        udpLastRequest = now;
        if (udpKeyWaitRequests++ == 0) udpKeyWaitSince = now;
        sendSmall(K::keyFrameRequest, {});
        if (generation != run) return;
    }
    // The first frame lost after a clean report is reported at once, not at
    // the next second: the host answers a loss by sending every datagram
    // twice. Later losses keep the cadence, so the host's loss samples stay whole.
    if (ready && udpFeedbackClean && udpReassembly.lost > udpFeedbackLost && udpFeedbackAt > 0 &&
        now - udpFeedbackAt >= earlyFeedbackSpacing)
        sendUDPFeedback(now);
}

bool ZorvikStreamStream::tickUDP(double now) {
    auto run = generation;
    if (!host) {
        handleUDPFrames(udpReassembly.drain(now));
        if (run != generation || !ready) return false;
    }
    if (now - udpHeartbeatAt >= 1) {
        if (auto hello = udpHelloPayload()) {
            udpHeartbeatAt = now;
            if (connection) connection->send(std::make_shared<const Bytes>(std::move(*hello)), nullptr);
        }
    }
    if (!host && now - udpFeedbackAt >= 1) {
        sendUDPFeedback(now);
        if (run != generation || !ready) return false;
    }
    if (host) askKeyframeForQuietViewer(now);
    return true;
}

void ZorvikStreamStream::askKeyframeForQuietViewer(double now) {
    if (udpViewerHeardAt <= 0 || now - udpViewerHeardAt < viewerQuiet || now - udpReceivedAt > viewerAlive) return;
    // At the viewer's own request cadence, so the picture comes back as soon
    // as the path does. The deltas still go: a viewer whose picture runs on
    // only gets a keyframe more.
    if (now - udpQuietKeyframeAt < keyframeRequestSpacing || now - lastKeyframeRequest < keyframeRequestSpacing) return;
    if (udpQuietKeyframeAt < udpViewerHeardAt)
        logger.info("zorvikStream_udp_viewer_quiet", {Log::pub("quiet_ms", std::int64_t((now - udpViewerHeardAt) * 1000))});
    udpQuietKeyframeAt = now;
    lastKeyframeRequest = now;
    std::shared_ptr<ZorvikStreamHEVCEncoder> running;
    {
        std::lock_guard guard(lock);
        running = encoder;
    }
    if (running) running->requestKeyframe();
}

void ZorvikStreamStream::sendUDPFeedback(double now) {
    const double sample = udpFeedbackAt > 0 ? now - udpFeedbackAt : 0;
    udpFeedbackAt = now;
    ZorvikStreamUDPFeedback feedback;
    feedback.received = std::min<std::int64_t>(udpFeedbackFrames, 512);
    feedback.lost = std::clamp<std::int64_t>(udpReassembly.lost - udpFeedbackLost, 0, 512);
    feedback.recovered = std::clamp<std::int64_t>(udpReassembly.recovered - udpFeedbackRecovered, 0, 65'536);
    if (sample >= 0.2 && sample <= 5 && udpFeedbackVideoBytes <= 67'108'864) {
        feedback.videoBytes = udpFeedbackVideoBytes;
        feedback.sampleSeconds = sample;
    }
    udpFeedbackFrames = 0;
    udpFeedbackVideoBytes = 0;
    udpFeedbackLost = udpReassembly.lost;
    udpFeedbackRecovered = udpReassembly.recovered;
    std::optional<Bytes> encoded;
    try {
        encoded = feedback.encode();
    } catch (const Wire::EncodingError& e) {
        logger.error("zorvikStream_udp_feedback", {Log::pub("error", std::string(e.what()))});
    }
    udpFeedbackClean = feedback.lost == 0 && feedback.recovered == 0;
    if (encoded) sendSmall(K::udpFeedback, std::move(*encoded));
}

bool ZorvikStreamStream::checkUDPSilence(double now) {
    if (now - std::max(udpReceivedAt, connectedAt) > silenceLimit) {
        fail(std::string(silent), PeerTransportLoss::recoveryTimeout);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sending

void ZorvikStreamStream::sendUDPVideo(const EncodedFrame& frame, Bytes video) {
    if (frame.parameters) lastParameters = frame.parameters;
    // The batch being paced out is no longer waiting: counting it dropped a frame (and every frame after it until
    // a keyframe) whenever one frame followed another before the first had left, with nothing lost.
    const std::size_t sending = !udpBatches.empty() && (udpWriting || udpBatches.front().cursor > 0) ? 1 : 0;
    // A keyframe takes several frame times to pace out: at 60 frames a second more than two frames come behind it.
    // Dropping one of them asked for another keyframe as large, which dropped again, and the stream lived on
    // keyframes with nothing lost. So a frame is dropped only when, beyond two waiting, what is queued would also
    // keep it waiting longer than two frames do at 30 a second.
    if (udpBatches.size() - sending > 1 && udpQueuedSeconds() > waitLimit) {
        needsKeyframe = keyframeWanted = true;
        gameDroppedFrames += 1;
        return;
    }
    // Without parameter sets the viewer could not decode the frame: wait for a
    // keyframe that brings them instead of ending the stream.
    if ((needsKeyframe && !frame.keyframe) || !lastParameters) {
        if (!lastParameters) needsKeyframe = true;
        keyframeWanted = true;
        gameDroppedFrames += 1;
        return;
    }
    double now = Platform::uptimeSeconds();
    // Stamped like the other paths: strictly increasing, never at the frame floor.
    const double sentAt = lastFrameStamp.next(now);
    ZorvikStreamMessage::restamp(video, sentAt);
    auto sets = ZorvikStreamParameterSets::message(lastParameters->nalUnitHeaderLength, lastParameters->sets);
    auto payload = ZorvikStreamUDPFraming::videoPayload(sets, video);
    std::optional<std::vector<Bytes>> datagrams;
    if (payload && udpSequence < zorvikStreamUDPPathLastSequence) datagrams = ZorvikStreamUDPFraming::fragment(*payload, udpSequence + 1);
    if (!datagrams) return fail(std::string(unframable), std::nullopt);
    udpSequence += 1;
    needsKeyframe = false;
    firstKeyframe = false;
    now = Platform::uptimeSeconds();
    maximumEncodeHandoffMS = std::max(maximumEncodeHandoffMS, (now - frame.deliveredAt) * 1000);
    lastSentAt = now;
    UDPBatch batch;
    batch.keyframe = frame.keyframe;
    if (udpRepeating(now)) {
        // The copies follow the whole frame, so a short burst of loss rarely takes both.
        const std::size_t n = datagrams->size();
        datagrams->reserve(2 * n);
        for (std::size_t i = 0; i < n; ++i) datagrams->push_back((*datagrams)[i]);
    }
    batch.packets = std::move(*datagrams);
    batch.completion = [weak = weak_from_this(), run = generation](std::optional<ZorvikStreamWriteError> error) {
        auto self = weak.lock();
        if (!self || !error || self->generation != run) return;
        self->logger.error("zorvikStream_udp_send", {Log::pub("error", error->description)});
        self->fail(std::string(sendFailed), PeerTransportLoss::videoChannel);
    };
    udpBatches.push_back(std::move(batch));
    recordHostStages(frame, sentAt);
    pumpUDP();
}

double ZorvikStreamStream::udpTokenRate() const {
    const std::int64_t base = hostPlan ? hostPlan->bitrate : ladderBase;
    const auto level = std::size_t(std::clamp<std::int64_t>(adaptiveQuality.level, 0, std::int64_t(ladder.size()) - 1));
    std::int64_t rate = std::clamp<std::int64_t>(std::int64_t(double(base) * double(ladder[level]) / double(ladderBase)), 500'000,
                                                 30'000'000);
    if (adaptiveQuality.deliveredCeiling && *adaptiveQuality.deliveredCeiling < rate) rate = *adaptiveQuality.deliveredCeiling;
    rate = std::max<std::int64_t>(rate, 3'000'000);
    // Copies double what a frame puts on the wire, not what it carries.
    const double copies = udpRepeating(Platform::uptimeSeconds()) ? 2 : 1;
    return double(rate) * 1.35 * 0.125 * copies;
}

void ZorvikStreamStream::noteUDPFeedbackLoss(std::int64_t lost, std::int64_t recovered, double now) {
    if (!host || mode != ZorvikStreamTransport::udp) return;
    if (lost <= 0 && recovered <= 0) return;
    // Logged when the hold starts, not at each loss while the quality level keeps the copies off.
    if (now >= udpRepeatUntil) logger.info("zorvikStream_udp_repeat", {Log::pub("lost", lost), Log::pub("recovered", recovered)});
    udpRepeatUntil = now + repeatHold;
}

void ZorvikStreamStream::dropUDPFramesBeforeKeyframe() {
    // The frame leaving now stays whole; a keyframe already waiting is what the viewer asks for.
    const std::size_t keep = !udpBatches.empty() && (udpWriting || udpBatches.front().cursor > 0) ? 1 : 0;
    std::deque<UDPBatch> kept;
    std::vector<std::function<void(std::optional<ZorvikStreamWriteError>)>> dropped;
    for (std::size_t i = 0; i < udpBatches.size(); ++i) {
        if (i < keep || udpBatches[i].keyframe) kept.push_back(std::move(udpBatches[i]));
        else {
            gameDroppedFrames += 1;
            dropped.push_back(std::move(udpBatches[i].completion));
        }
    }
    udpBatches = std::move(kept);
    for (auto& done : dropped)
        if (done) done(std::nullopt);
}

double ZorvikStreamStream::udpQueuedSeconds() const {
    double bytes = 0;
    for (const auto& batch : udpBatches)
        for (std::size_t i = batch.cursor; i < batch.packets.size(); ++i) bytes += double(batch.packets[i].size());
    return std::max(bytes - udpTokens, 0.0) / udpTokenRate();
}

void ZorvikStreamStream::pumpUDP() {
    if (udpWriting || udpBatches.empty() || !connection || !ready) return;
    udpWriting = true;
    const auto& front = udpBatches.front();
    auto datagram = std::make_shared<const Bytes>(front.packets[front.cursor]);
    const double now = Platform::uptimeSeconds();
    const double rate = udpTokenRate();
    const double elapsed = udpTokenAt == 0 ? 0 : std::max(now - udpTokenAt, 0.0);
    udpTokens = std::min(udpTokens + rate * elapsed, bucketBytes);
    udpTokenAt = now;
    const double size = double(datagram->size());
    auto run = generation;
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    // A clock that counts in nanoseconds can end a wait a hair short of the
    // bytes it waited for; without the allowance the pacer would wait again
    // for nothing, forever.
    if (udpTokens + tokenAllowance < size) {
        queue->after((size - udpTokens) / rate, [weak, run] {
            auto self = weak.lock();
            if (!self || self->generation != run) return;
            self->udpWriting = false;
            self->pumpUDP();
        });
        return;
    }
    udpTokens = std::max(udpTokens - size, 0.0);
    connection->send(datagram, [weak, run](std::optional<ZorvikStreamWriteError> error) {
        auto self = weak.lock();
        if (!self) return;
        // Always a fresh item on the queue: a carrier that completes inside
        // send() must not start the next datagram under this one.
        self->queue->async([weak, run, error = std::move(error)] {
            if (auto s = weak.lock()) s->udpSendCompleted(error, run);
        });
    });
}

void ZorvikStreamStream::udpSendCompleted(std::optional<ZorvikStreamWriteError> error, UUID run) {
    if (run != generation) return;
    udpWriting = false;
    if (udpBatches.empty()) return;
    if (error) {
        auto done = std::move(udpBatches.front().completion);
        udpBatches.pop_front();
        if (done) done(std::move(error));
        return;
    }
    auto& front = udpBatches.front();
    front.cursor += 1;
    if (front.cursor >= front.packets.size()) {
        auto done = std::move(front.completion);
        udpBatches.pop_front();
        if (done) done(std::nullopt);
    }
    if (run == generation) pumpUDP();
}

} // namespace Kaldrevian
