/*
 * Cuts incoming bytes into messages, acts on them and hands remote-control messages to the owner
 * in batches. Stream bytes go from appendReceived into receiveBuffer, and drainReceived passes the
 * messages it cuts out to handleMessage; S2 feedback packets reach handleMessage directly.
 * Controls are queued and counted in receivedControls, posted to the main actor, and uncounted
 * when finishControlBatch runs, which then resumes cutting. The generation taken when work starts
 * travels along as run, so work left over from an ended run is dropped when it returns. Handlers
 * may end the run themselves, so callers compare run with generation again after calling them.
 */
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

namespace Kaldrevian {

using Platform::Log;
namespace K = ZorvikStreamKind;
using ST = ZorvikStreamStutterTest;

namespace {
// Largest number of controls posted to the main actor at once; more wait in controlQueue until
// that batch is finished.
constexpr std::size_t controlBatch = 16;
// Bound on controls decoded but not yet finished by the owner. At 64 cutting stops and further
// bytes stay in receiveBuffer, so a slow owner cannot make controlQueue grow without end.
constexpr std::int64_t zorvikStreamReceiveControlLimit = 64;

// The S2 path's local receipt clock and the media clock are both the
// installed uptime here; the shift stays so the rule reads as written.
double mediaNow() { return Platform::uptimeSeconds(); }

// Reads exactly eight bytes, most significant first, so the caller must have checked the length.
std::uint64_t readBE64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
} // namespace

void ZorvikStreamStream::resetReceiveBuffer() {
    // A reset from a handler the cutter is running must not replace it under itself.
    if (cutting_) {
        // drainReceived sees this mark once the cutter has returned and replaces the buffer then.
        receiveBufferStale_ = true;
        return;
    }
    receiveBuffer = freshReceiveBuffer();
}

void ZorvikStreamStream::receiveDataChannelBytes(Bytes bytes, std::optional<UUID> offerID) {
    if (mode == ZorvikStreamTransport::tcp) return;
    std::optional<UUID> current = offer ? std::optional<UUID>(offer->id) : std::nullopt;
    // Both sides are optionals, so bytes without an offer ID are accepted while no offer is held,
    // and bytes sent under a replaced offer are dropped.
    if (offerID != current) return;
    appendReceived(bytes, generation);
}

void ZorvikStreamStream::appendReceived(ByteView bytes, UUID run) {
    // The bytes are stamped with their arrival time here, and the cutter hands a time back with
    // the message, which becomes the video frame's local ingress. A refused append ends the stream
    // before anything more is cut.
    if (auto failure = receiveBuffer.append(bytes, mediaNow())) return fail(*failure, std::nullopt);
    drainReceived(run);
}

// Cuts messages until the buffer runs out, a message is refused, the run ends or 64 controls are
// pending. With 64 already pending it cuts nothing and goes straight to the hand-over.
void ZorvikStreamStream::drainReceived(UUID run) {
    if (receivedControls < zorvikStreamReceiveControlLimit) {
        std::optional<std::string> refused;
        cutting_ = true;
        auto failure = receiveBuffer.drain([&](ZorvikStreamMessage&& message, std::optional<double> arrival) {
            // In udp mode video has its own path, so parameter sets or frames on the byte stream
            // stop the cutter and become a failure below.
            if (mode == ZorvikStreamTransport::udp && (message.kind == K::parameterSets || message.kind == K::video)) {
                refused = std::string(ZorvikStreamFailure::udpVideoOnByteStream);
                return false;
            }
            handleMessage(message, run, arrival);
            // Checked after every message, because a handler may have reset the stream or queued
            // the 64th control. Returning false leaves the remaining bytes in the buffer.
            return generation == run && receivedControls < zorvikStreamReceiveControlLimit;
        });
        cutting_ = false;
        // A handler asked for a reset during the drain. Replacing the buffer now also discards
        // bytes behind the message that ended the run, so they cannot be read as part of the next
        // one.
        if (receiveBufferStale_) {
            receiveBufferStale_ = false;
            receiveBuffer = freshReceiveBuffer();
        }
        // The cutter's own failure goes first; the refusal is reported when there is none.
        if (!failure) failure = refused;
        // If a handler already ended this run, generation has moved on and no second failure is
        // raised.
        if (failure && generation == run) fail(*failure, std::nullopt);
    }
    noteControlBackpressure(run);
}

// Takes a packet that must hold exactly one message and bypasses receiveBuffer. A packet of
// unsuitable size, kind, length or timestamp is dropped without ending the stream, but a message
// that gets through can still fail in handleMessage.
void ZorvikStreamStream::receiveS2Feedback(const S2Feedback& feedback) {
    if (!ready || stutterTest != ST::s2 || mode != ZorvikStreamTransport::webRTC) return;
    std::optional<UUID> current = offer ? std::optional<UUID>(offer->id) : std::nullopt;
    if (std::optional<UUID>(feedback.offerID) != current) return;
    // The lower bound must hold before the header is sliced off below; the upper bound counts
    // header and payload together.
    if (feedback.packet.size() > 4096 || feedback.packet.size() < ZorvikStreamMessage::headerSize) return;
    auto header = ZorvikStreamMessage::parse(ByteView(feedback.packet).first(ZorvikStreamMessage::headerSize));
    if (!header) return;
    // Control messages are absent from this list, so this path never raises receivedControls.
    static constexpr std::array<std::uint8_t, 7> carried{K::ping, K::pingReply, K::s2RecoveryRequest, K::s2Acknowledgement,
                                                         K::byteAcknowledgement, K::configurationReport, K::keyFrameRequest};
    if (std::find(carried.begin(), carried.end(), header->kind) == carried.end() || !std::isfinite(header->timestamp)) return;
    // The declared payload length must fill the packet exactly: one spare byte after an empty
    // message is enough to drop it.
    if (std::size_t(header->length) + ZorvikStreamMessage::headerSize != feedback.packet.size()) return;
    ZorvikStreamMessage message{header->kind, header->timestamp, header->keyframe,
                                Bytes(feedback.packet.begin() + ZorvikStreamMessage::headerSize, feedback.packet.end())};
    handleMessage(message, generation, std::nullopt);
}

// Acts on one message. The message is not const because a video payload is moved out of it, so the
// caller must not use the payload afterwards.
void ZorvikStreamStream::handleMessage(ZorvikStreamMessage& m, UUID run, std::optional<double> ingress) {
    const auto unsupported = [this] { fail(std::string(ZorvikStreamFailure::unsupportedMessage), std::nullopt); };
    double now = Platform::uptimeSeconds();
    // Set before classification, so even a message that is then ignored shows that the viewer is
    // still there.
    if (host && mode == ZorvikStreamTransport::udp) udpViewerHeardAt = now;
    ZorvikStreamReceiveContext context{host, mode, s2DeadlineActive(), s2RecoverySupported, s2ReliableRecovery};
    // The acknowledgement kinds depend on the switch in ways the classification does not know.
    if (m.kind != K::s2Acknowledgement && m.kind != K::byteAcknowledgement) {
        // Runs before the switch, and cases below rely on it: the udp feedback case decodes its
        // payload without handling an error.
        auto decision = classifyReceived(m, context);
        if (decision.action == ZorvikStreamReceiveDecision::Action::fail) return fail(decision.failure, std::nullopt);
        if (decision.action == ZorvikStreamReceiveDecision::Action::ignore) return;
    }
    switch (m.kind) {
    case K::parameterSets: {
        auto parsed = ZorvikStreamParameterSets::parse(m.payload);
        if (!parsed) return fail(std::string(ZorvikStreamFailure::malformedParameterSets), std::nullopt);
        // Kept for the frames that follow; each frame handed to onVideo carries the sets held at
        // that moment.
        parameters = std::move(parsed);
        return;
    }
    case K::video: {
        // Track ID and timing version come from the offer, so a frame that arrives before one is
        // dropped.
        if (!offer) return;
        lastVideoReceivedAt = now;
        s2LostAtLastVideo = s2Reassembly.lost;
        // Measured now because the payload is moved into the frame further down.
        auto size = std::int64_t(m.payload.size());
        if (onVideo) {
            ZorvikStreamVideoFrame frame;
            frame.keyframe = m.keyframe;
            frame.parameters = parameters;
            frame.hostFrameStamp = m.timestamp;
            frame.localIngress = ingress;
            if (offer->frameTimingVersion == 1) {
                double media = mediaNow();
                if (auto timing = frameClock.shifted(media - now).localInterval(m.timestamp, media))
                    frame.frameTiming = std::make_shared<const S1FrameTiming>(*timing);
            }
            frame.bytes = std::move(m.payload);
            onVideo(frame, offer->trackID);
        }
        // Covers the onVideo call as well, so a slow handler shows up in this figure.
        receiveToEnqueueMS = (Platform::uptimeSeconds() - now) * 1000;
        maximumEnqueueMS = std::max(maximumEnqueueMS, *receiveToEnqueueMS);
        receivedCadence.record(size, m.keyframe, now, m.timestamp);
        receivedFrames += 1;
        receivedBytes += size;
        // Counts the header too: a 300-byte payload adds 314 here but 300 to receivedBytes.
        if (!s2DeadlineActive()) receivedVideoBytes += size + std::int64_t(ZorvikStreamMessage::headerSize);
        return;
    }
    case K::ping: {
        // Read anew so that the reply carries separate times for receipt and sending.
        double received = Platform::uptimeSeconds();
        sendMessage(ZorvikStreamPayload::pingReply(m, host, received, Platform::uptimeSeconds()), false, false, nullptr, nullptr);
        return;
    }
    case K::pingReply: {
        if (!host && offer && offer->frameTimingVersion == 1) {
            // The reply echoes the ping's timestamp, so exact comparison finds the ping it
            // answers. Erasing it keeps a repeated reply from updating the frame clock twice.
            auto found = std::find(timingPings.begin(), timingPings.end(), m.timestamp);
            if (found != timingPings.end()) {
                timingPings.erase(found);
                if (m.payload.size() <= S1ClockReply::maximumSize) {
                    try {
                        auto reply = S1ClockReply::decode(m.payload);
                        frameClock.update(m.timestamp, reply.received, reply.sent, now);
                    } catch (const Wire::DecodingError&) {
                        // An undecodable clock reply only leaves the clock as it was.
                    }
                }
            }
        }
        // No value means the timestamp is unusable, as for a reply 30 s old; neither the RTT nor
        // the baseline changes then.
        auto rtt = ZorvikStreamPayload::roundTripTime(now, m.timestamp);
        if (!rtt) return;
        rttMS = *rtt * 1000;
        if (stutterTest != ST::s2) {
            baselineRTT = std::min(baselineRTT, *rtt);
        } else {
            // Without a reference yet, this sample serves as its own. With a reference of 0.03 s,
            // unacknowledged data up to 0.19 s old still counts as healthy.
            double reference = s2Baseline.reference.value_or(*rtt);
            bool healthy;
            // A frame that has waited 70 ms or more suggests the RTT contains queueing, so the
            // sample is marked unhealthy.
            if (!videoBacklog.entries.empty() && videoBacklog.oldestFrameAge(now) >= 0.07) healthy = false;
            else if (delivery.sent == delivery.acknowledged) healthy = true;
            else healthy = delivery.oldestUnacknowledgedAge(now) <= reference + 0.16;
            s2Baseline.record(healthy, *rtt, now);
            baselineRTT = ZorvikStreamS2Baseline::minimum(s2Baseline.samples, now).value_or(infinity);
        }
        // Limits reports to the owner to one per 0.9 s, while rttMS above follows every accepted
        // reply.
        if (!host && now - healthRTTReportedAt >= 0.9) {
            healthRTTReportedAt = now;
            double ms = *rtt * 1000;
            onMain(run, [ms, now](ZorvikStreamStream& s) {
                if (s.onHealthRTT) s.onHealthRTT(ms, now);
            });
        }
        return;
    }
    case K::keepAlive: return;
    case K::s2RecoveryRequest:
    case K::s2RecoveryConfirmation: return switchToReliableRecovery();
    case K::s2Acknowledgement: {
        if (!host) return unsupported();
        // After the switch to reliable recovery, acknowledgements of this kind may still be on
        // their way, so they are ignored instead of failing the stream.
        if (s2ReliableRecovery) return;
        if (!s2DeadlineActive()) return unsupported();
        auto ack = ZorvikStreamPayload::parseS2Acknowledgement(m.payload);
        if (!ack) return;
        auto a = ack->retired, b = ack->received;
        // Received may not exceed retired, retired may not exceed sent, and received may not go
        // backwards. After 600/500, a message with 700/400 is dropped whole, so its 700 does not
        // count either.
        if (!(b <= a && a <= delivery.sent) || b < s2RemoteReceived) return;
        if (a > delivery.acknowledged) delivery.acknowledge(a);
        deliveredRate.update(b, now);
        if (b > s2RemoteReceived) deliveryProgressAt = now;
        s2RemoteReceived = b;
        deliveryFeedback = true;
        return;
    }
    case K::udpFeedback: {
        auto feedback = ZorvikStreamUDPFeedback::decode(m.payload); // checked by the classification
        noteUDPFeedbackLoss(feedback.lost, feedback.recovered, now);
        // Cleared first, so a report without figures or below the threshold leaves no old rate
        // behind.
        udpDeliveredRate.reset();
        if (feedback.videoBytes && feedback.sampleSeconds) {
            // Bytes over seconds to bits per second: 1,250,000 bytes in 2 s give 5,000,000.
            double rate = double(*feedback.videoBytes) * 8 / *feedback.sampleSeconds;
            if (rate >= 500'000) udpDeliveredRate = DeliveredRate{rate, now};
        }
        // With fixed video the loss and rate are still recorded, but the encoder is left alone.
        if (hostPlan && hostPlan->fixedVideo) return;
        std::optional<double> rate = udpDeliveredRate ? std::optional<double>(udpDeliveredRate->bitsPerSecond) : std::nullopt;
        if (adaptiveQuality.updateForLoss(feedback.received, feedback.lost, rate, now, connectedAt)) applyEncoderPolicy(software);
        return;
    }
    case K::byteAcknowledgement: {
        if (!host || s2DeadlineActive()) return unsupported();
        if (m.payload.size() != 8) return fail(std::string(ZorvikStreamFailure::malformedByteAcknowledgement), std::nullopt);
        auto p = readBE64(m.payload.data());
        // In the s2 test an older position can arrive late, so 10 after 50 is ignored. In other
        // modes the same message goes on to acknowledge and fails the stream.
        if (stutterTest == ST::s2 && p < delivery.acknowledged) return;
        auto before = delivery.acknowledged;
        if (!delivery.acknowledge(p)) return fail(std::string(ZorvikStreamFailure::byteAcknowledgementRange), std::nullopt);
        deliveredRate.update(p, now);
        if (p > before) deliveryProgressAt = now;
        deliveryFeedback = true;
        visualFeedbackAt = now;
        return;
    }
    case K::configurationReport: {
        auto report = ZorvikStreamConfigurationReport::acceptedByViewer(m.payload);
        if (!report) return;
        std::map<std::string, double> metrics;
        // Values from the other side are kept only if finite and within 0 to 60,000.
        for (auto& [key, value] : report->knownPipeline())
            if (std::isfinite(value) && value >= 0 && value <= 60'000) metrics[key] = value;
        if (rttMS && std::isfinite(*rttMS) && *rttMS >= 0 && *rttMS <= 60'000)
            metrics[stutterTest == ST::s2 ? "S2 제어 채널 왕복" : "영상 채널 왕복"] = *rttMS;
        if (iceRTT && now >= iceRTT->time && now <= iceRTT->time + 6) metrics["연결 왕복 RTT"] = iceRTT->milliseconds;
        if (iceUDP) metrics["ICE UDP 경로"] = *iceUDP ? 1 : 0;
        if (s2DeadlineActive()) {
            metrics["S2 수신 기한 폐기"] = double(s2Reassembly.lost);
            metrics["S2 조각 복구"] = double(s2Reassembly.recovered);
        }
        {
            // The map is built before locking and stored together with its time, so a reader
            // holding the lock sees a matching pair.
            std::lock_guard guard(lock);
            s1Metrics = std::move(metrics);
            s1MetricsAt = now;
        }
        // Cleared first and range-checked before the cast, so a report with an unknown number such
        // as 9 leaves no mode set.
        appliedStutterTest.reset();
        if (report->stutterTest && *report->stutterTest >= 0 && *report->stutterTest <= 6)
            appliedStutterTest = ZorvikStreamStutterTest(*report->stutterTest);
        std::string text = report->configuration;
        text += " · 인코딩 ";
        text += report->encoderMS && std::isfinite(*report->encoderMS) && *report->encoderMS >= 0
                    ? fmt::format("{:.1f} ms", *report->encoderMS)
                    : std::string("—");
        auto observed = report->observedDeliveredBPS;
        if (observed && std::isfinite(*observed) && *observed >= 0 && *observed <= 1'000'000'000)
            text += fmt::format(" · 확인된 영상 전달 {:.1f} Mbps", *observed / 1'000'000);
        else
            text += " · 영상 전달량 미측정";
        auto target = report->automaticTargetBPS;
        if (target && *target >= 500'000 && *target <= 30'000'000)
            text += fmt::format(" · 자동 목표 {:.1f} Mbps", double(*target) / 1'000'000);
        if (appliedStutterTest) {
            if (*appliedStutterTest == ST::displayPacing) text += " · 테스트 2: 수신 화면 간격 맞춤 선택";
            else text += " · 화면 모드: " + StutterTest::displayName(*appliedStutterTest);
            // Comparing the optional with false means that a report without the flag adds no text.
            if (StutterTest::includesTransport(*appliedStutterTest) && report->shortBacklogTestActive == false)
                text += " · 외부 경로: 전송 대기 비교 제외";
        }
        configurationReport = text;
        return;
    }
    case K::pathReady: {
        if (!ready) markReady();
        std::shared_ptr<ZorvikStreamHEVCEncoder> running;
        {
            // Copying the shared pointer under the lock keeps the encoder alive while it is called
            // with the lock released.
            std::lock_guard guard(lock);
            running = encoder;
        }
        if (running) running->requestKeyframe();
        return;
    }
    case K::keyFrameRequest:
        viewerKeyframeRequests += 1;
        if (mode != ZorvikStreamTransport::udp && !s2DeadlineActive()) {
            if (remoteRoute && !gameMode) traceStutterRecovery("viewer_request", now, 0);
            // While a keyframe is already due, repeated requests belong to the same recovery and
            // are not counted again. The flag must therefore be set after this check.
            if (!needsKeyframe) {
                s1RecoveryCount += 1;
                gameRecoveries += 1;
                recoveryBegan = now;
                traceStutterRecovery("viewer_request", now, 0);
            }
        }
        needsKeyframe = true;
        keyframeWanted = true;
        if (mode == ZorvikStreamTransport::udp && host) {
            // The viewer shows nothing until a keyframe: frames still waiting
            // to leave would only delay it, and the tick's next look at the
            // request is up to 30 ms away.
            dropUDPFramesBeforeKeyframe();
            // Asks the encoder directly at most once per 0.25 s; a request within that time leaves
            // keyframeWanted set.
            if (now - lastKeyframeRequest >= 0.25) {
                lastKeyframeRequest = now;
                keyframeWanted = false;
                std::shared_ptr<ZorvikStreamHEVCEncoder> running;
                {
                    std::lock_guard guard(lock);
                    running = encoder;
                }
                if (running) running->requestKeyframe();
            }
        }
        return;
    case K::control: {
        ControlMessage decoded;
        try {
            decoded = ControlMessage::decode(m.payload);
        } catch (const Wire::DecodingError&) {
            return fail(std::string(ZorvikStreamFailure::malformedControlMessage), std::nullopt);
        }
        // Counter and queue rise together, but the counter falls only when a batch is finished, so
        // it also covers controls on their way to the owner.
        receivedControls += 1;
        controlQueue.push_back({std::move(decoded), false});
        return;
    }
    default: return unsupported();
    }
}

// ---------------------------------------------------------------------------
// Control hand-over

bool ZorvikStreamStream::isPointerMessage(const ControlMessage& message) {
    // Host pointer messages and mouse moves count as pointer messages; a mouse button press does
    // not.
    if (message.get<ControlMessage::HostPointer>()) return true;
    auto input = message.get<ControlMessage::Input>();
    return input && input->_0.kind == InputKind::mouseMove;
}

void ZorvikStreamStream::noteControlBackpressure(UUID run) {
    if (run != generation) return;
    // Cutting stops at exactly 64, so equality is enough. The flag keeps a long stall from
    // repeating the notice.
    if (receivedControls == zorvikStreamReceiveControlLimit && !loggedControlBackpressure) {
        loggedControlBackpressure = true;
        logger.notice("zorvikStream_control_backpressure", {Log::pub("mode", modeName(mode)), Log::pub("pending", zorvikStreamReceiveControlLimit)});
    }
    deliverControls(run);
}

void ZorvikStreamStream::deliverControls(UUID run) {
    // One batch is out at a time, which keeps the controls in order. With 17 queued, 16 are posted
    // and the last waits for finishControlBatch.
    if (drainingControls || controlQueue.empty()) return;
    drainingControls = true;
    std::vector<ControlMessage> batch;
    while (!controlQueue.empty() && batch.size() < controlBatch) {
        batch.push_back(std::move(controlQueue.front().message));
        controlQueue.pop_front();
    }
    // The weak pointer lets the stream be destroyed while a batch is waiting to run.
    Platform::MainActor::post([weak = weak_from_this(), run, batch = std::move(batch)] {
        if (auto self = weak.lock()) self->deliverControlBatch(run, batch);
    });
}

void ZorvikStreamStream::deliverControlBatch(UUID run, const std::vector<ControlMessage>& batch) {
    auto current = [&] {
        std::lock_guard guard(lock);
        return inputGeneration == run;
    };
    for (auto& message : batch) {
        // Checked before each message, since an onControl handler may itself end the run. On a
        // mismatch the rest is dropped and no finish is sent.
        if (!current()) return;
        if (onControl) onControl(message, isPointerMessage(message));
    }
    hop([run, count = batch.size()](ZorvikStreamStream& s) { s.finishControlBatch(run, count); });
}

// The run check keeps a late batch from lowering the counter of a newer run.
void ZorvikStreamStream::finishControlBatch(UUID run, std::size_t count) {
    if (run != generation) return;
    receivedControls -= std::int64_t(count);
    // Must be cleared before drainReceived, which ends in deliverControls and would post nothing
    // while the flag is set.
    drainingControls = false;
    drainReceived(run);
    // The drain may have ended the run, so it is checked again before the next TCP read is
    // started.
    if (generation == run && mode == ZorvikStreamTransport::tcp && connection) readTCP(connection, run);
}

} // namespace Kaldrevian
