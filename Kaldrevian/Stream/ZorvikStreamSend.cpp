/*
 * Sends the stream's messages over TCP or the RTC transport and keeps count of what is still on
 * its way. sendMessage books a message in the in-flight counters, and video also in the backlog
 * and delivery window; the transport's completion then hops to the stream queue, where finishSend
 * undoes the booking and handles an error. Each booking carries the generation it was made under,
 * so a result from an earlier one cannot change the current counters. The rest reports cadence and
 * backlog figures in windows of at least five seconds and passes status, feedback and failures to
 * the main-side handlers.
 */
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include <algorithm>
#include <array>

namespace Kaldrevian {

using Platform::Log;
using Failure = ZorvikStreamRTCTransport::Failure;

namespace {
// Messages whose first byte is one of these can leave through the S2 feedback handler instead of
// the data channel; video is not among them.
constexpr std::array<std::uint8_t, 7> divertedKinds{ZorvikStreamKind::ping,           ZorvikStreamKind::pingReply,
                                                    ZorvikStreamKind::s2RecoveryRequest,  ZorvikStreamKind::s2Acknowledgement,
                                                    ZorvikStreamKind::byteAcknowledgement, ZorvikStreamKind::configurationReport,
                                                    ZorvikStreamKind::keyFrameRequest};

ZorvikStreamStream::SendError fromTransport(const ZorvikStreamRTCTransport::Error& error) {
    if (auto f = std::get_if<Failure>(&error)) return *f;
    // Throws if the variant holds neither type, so a new alternative in the transport's error
    // needs its own branch here.
    return std::get<TransportError>(error);
}
} // namespace

// Only the transport's Failure values have names of their own; every other error shares one label
// in the log.
std::string_view ZorvikStreamStream::causeText(const SendError& error) {
    if (auto f = std::get_if<Failure>(&error)) return ZorvikStreamRTCTransport::rawValue(*f);
    return "tcpWrite";
}

// Decides whether an error is reported as the loss of the stream channel. A Failure is judged by
// its value whatever the mode, while any other error counts as a loss only on TCP.
std::optional<PeerTransportLoss> ZorvikStreamStream::lossKind(const SendError& error, ZorvikStreamTransport m) {
    if (auto f = std::get_if<Failure>(&error)) {
        switch (*f) {
        case Failure::channelNotOpen:
        case Failure::channelClosed:
        case Failure::sendRejected: return PeerTransportLoss::streamChannel;
        // A message too large, a full queue or a close from this side does not count as a lost
        // channel.
        case Failure::oversizedMessage:
        case Failure::queueLimit:
        case Failure::localClose: return std::nullopt;
        }
    }
    if (m == ZorvikStreamTransport::tcp) return PeerTransportLoss::streamChannel;
    return std::nullopt;
}

// Of the two callbacks, finished runs however the send ends, while delivered runs only after a
// success in the same generation. Both may be empty.
void ZorvikStreamStream::sendMessage(Bytes message, bool video, bool keyframe, std::function<void()> finished,
                                     std::function<void()> delivered) {
    // Nothing has been booked yet, so finished can run at once without undoing anything.
    if (!ready) {
        if (finished) finished();
        return;
    }
    // All conditions must hold; a feedback message over 4,096 bytes, or one sent before there is
    // an offer, takes the normal path below. The empty check has to come before message[0] is
    // read.
    if (stutterTest == ZorvikStreamStutterTest::s2 && mode == ZorvikStreamTransport::webRTC && !message.empty() &&
        std::find(divertedKinds.begin(), divertedKinds.end(), message[0]) != divertedKinds.end() && message.size() <= 4096 &&
        offer) {
        // The time is taken here so that deliverS2Feedback can measure how long the message waited
        // for the main side.
        deliverS2Feedback(S2Feedback{offer->id, std::move(message)}, Platform::uptimeSeconds());
        if (finished) finished();
        // Counts as delivered once handed over, even if the handler later discards it as too old;
        // none of the send counters are touched.
        if (delivered) delivered();
        return;
    }
    // The size check ensures there is a full header to restamp. This has to happen here, because
    // the buffer becomes shared and const further down.
    if (video && mode != ZorvikStreamTransport::udp && message.size() >= ZorvikStreamMessage::headerSize &&
        message[0] == ZorvikStreamKind::video)
        ZorvikStreamMessage::restamp(message, lastFrameStamp.next(Platform::uptimeSeconds()));

    // Kept with the completion so that finishSend can tell whether the counters it would lower are
    // still the ones raised here.
    auto run = generation;
    lastSentAt = Platform::uptimeSeconds();
    auto size = std::int64_t(message.size());
    inflight += 1;
    // finishSend subtracts the size of the same shared buffer, so both sides of the count agree.
    pendingBytes += size;
    std::optional<std::int64_t> backlogID;
    if (video) {
        // Backlog, delivery window and peaks all use the one clock reading, so their ages start
        // from the same moment.
        backlogID = videoBacklog.append(size, keyframe, lastSentAt);
        delivery.recordSent(std::uint64_t(size), lastSentAt);
        if (keyframe) {
            gameKeyframes += 1;
            maximumKeyframeBytes = std::max(maximumKeyframeBytes, size);
        }
        // Taken after the append, so the peaks include this frame.
        recordVideoPeaks(lastSentAt);
    }

    // One buffer for the transport and the completion, which needs its size.
    auto shared = std::make_shared<const Bytes>(std::move(message));
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    // The one completion for all transport branches. If the stream is already gone, only finished
    // is called, and delivered is dropped.
    auto complete = [weak, shared, run, backlogID, keyframe, video, finished = std::move(finished),
                     delivered = std::move(delivered)](std::optional<SendError> error) mutable {
        if (auto self = weak.lock())
            return self->forwardSendCompletion(std::move(error), shared, run, backlogID, keyframe, video, std::move(finished),
                                               std::move(delivered));
        if (finished) finished();
    };
    // A missing connection still goes through the completion, as a closed error, so the booking
    // made above is undone like that of a failed write.
    if (mode == ZorvikStreamTransport::tcp) {
        if (connection) {
            connection->send(shared, [complete = std::move(complete)](std::optional<ZorvikStreamWriteError> error) mutable {
                complete(error ? std::optional<SendError>(std::move(*error)) : std::nullopt);
            });
        } else {
            // Asynchronous like a write that fails: the caller's state is not torn down under it.
            queue->async([complete = std::move(complete)]() mutable { complete(SendError(TransportError::closed())); });
        }
        return;
    }
    // Every mode other than TCP ends here; its two-part error is turned into a SendError first, so
    // finishSend handles one type.
    rtc->send(shared, [complete = std::move(complete)](std::optional<ZorvikStreamRTCTransport::Error> error) mutable {
        complete(error ? std::optional<SendError>(fromTransport(*error)) : std::nullopt);
    });
}

// Moves the result onto the stream queue, where the counters are changed. The buffer travels along
// because its size is still needed, and the weak pointer is checked again since the stream may go
// away while the work waits.
void ZorvikStreamStream::forwardSendCompletion(std::optional<SendError> error, std::shared_ptr<const Bytes> message,
                                               UUID run, std::optional<std::int64_t> backlogID, bool keyframe, bool frame,
                                               std::function<void()> finished, std::function<void()> delivered) {
    auto work = [weak = weak_from_this(), error = std::move(error), message = std::move(message), run, backlogID, keyframe,
                 frame, finished = std::move(finished), delivered = std::move(delivered)] {
        if (auto self = weak.lock()) return self->finishSend(error, message, run, backlogID, keyframe, frame, finished, delivered);
        if (finished) finished();
    };
    queue->async(std::move(work));
}

void ZorvikStreamStream::finishSend(std::optional<SendError> error, const std::shared_ptr<const Bytes>& message,
                                    UUID run, std::optional<std::int64_t> backlogID, bool keyframe, bool frame,
                                    const std::function<void()>& finished, const std::function<void()>& delivered) {
    // For an older generation everything but finished is skipped: subtracting here would take
    // bytes from counters that never included them.
    if (run == generation) {
        auto size = std::int64_t(message ? message->size() : 0);
        inflight -= 1;
        pendingBytes -= size;
        if (backlogID) {
            videoBacklog.remove(*backlogID);
            // When the last keyframe leaves the backlog, the bytes still queued become the floor.
            // With a 20,000-byte keyframe and a 3,000-byte delta waiting, the keyframe's
            // completion sets it to 3,000. The entry must be removed first, or its own bytes would
            // still count.
            if (keyframe && videoBacklog.keyframeBytes == 0) backlogFloor = videoBacklog.bytes;
        }
        if (error) {
            // The pending figure is logged after this message has been subtracted, so it shows
            // what else is still waiting.
            logger.error("zorvikStream_write_failure", {Log::pub("host", host), Log::pub("cause", causeText(*error)),
                                                        Log::pub("frame", frame), Log::pub("bytes", size),
                                                        Log::pub("pending", pendingBytes)});
            // A write still on a TCP connection whose loss was already seen is part of that loss: its grace for
            // a new connection decides, whichever of the read's end and the write's error came first.
            if (mode == ZorvikStreamTransport::tcp && !ready) {
                if (finished) finished();
                return;
            }
            // Runs before finished, so a caller's finished callback already sees the stream after
            // the failure.
            fail("화면 전송에 실패했어요. 다시 연결해 주세요.", lossKind(*error, mode));
        } else if (delivered) {
            delivered();
        }
    }
    if (finished) finished();
}

void ZorvikStreamStream::recordVideoPeaks(double now) {
    maximumVideoFrames = std::max(maximumVideoFrames, std::int64_t(videoBacklog.entries.size()));
    maximumVideoBytes = std::max(maximumVideoBytes, videoBacklog.bytes);
    // The backlog gives the age in seconds; the peak is kept in milliseconds.
    maximumVideoAgeMS = std::max(maximumVideoAgeMS, videoBacklog.oldestFrameAge(now) * 1000);
}

// Returns the seconds since the last report. Below five it changes nothing, so it can be called
// often; from five on it logs the window and then clears the window's counters.
double ZorvikStreamStream::reportCadence(double now) {
    auto since = now - lastGameReport;
    if (since < 5) return since;
    lastGameReport = now;
    std::string captureSummary;
    std::int64_t captureCount;
    double captureGap;
    {
        // The capture figures are shared under this lock, so they are copied and cleared in one
        // step, and a capture cannot fall between the two and be lost. Logging happens after the
        // lock is released.
        std::lock_guard guard(lock);
        captureSummary = captureCadence.summary();
        captureCount = captureCadence.count;
        captureGap = captureCadence.maximumGapMS;
        // Carried over the clear, so the next window continues from this one's last value instead
        // of starting empty.
        auto previous = captureCadence.previous;
        captureCadence = {};
        captureCadence.previous = previous;
    }
    // The age at this moment, logged beside the peak, which covers the whole window.
    auto backlogAge = videoBacklog.oldestFrameAge(now) * 1000;
    logger.notice("game_cadence",
                  {Log::pub("host", host), Log::pub("game_mode", gameMode), Log::pub("capture_count", captureCount),
                   Log::pub("capture_gap_ms", captureGap), Log::pub("encoded_count", encodedCadence.count),
                   Log::pub("encoded_gap_ms", encodedCadence.maximumGapMS), Log::pub("encode_max_ms", maximumEncodeMS),
                   Log::pub("encode_handoff_max_ms", maximumEncodeHandoffMS), Log::pub("rx_count", receivedCadence.count),
                   Log::pub("rx_gap_ms", receivedCadence.maximumGapMS), Log::pub("enqueue_max_ms", maximumEnqueueMS),
                   Log::pub("video_pending", std::int64_t(videoBacklog.entries.size())),
                   Log::pub("video_bytes", videoBacklog.bytes), Log::pub("video_age_ms", backlogAge),
                   Log::pub("video_peak_frames", maximumVideoFrames), Log::pub("video_peak_bytes", maximumVideoBytes),
                   Log::pub("video_peak_age_ms", maximumVideoAgeMS), Log::pub("keyframes", gameKeyframes),
                   Log::pub("keyframe_max_bytes", maximumKeyframeBytes), Log::pub("dropped", gameDroppedFrames),
                   Log::pub("recoveries", gameRecoveries)});
    logger.notice("stutter_window",
                  {Log::pub("host", host), Log::pub("test", int(stutterTest)),
                   Log::pub("applied_test", appliedStutterTest ? int(*appliedStutterTest) : -1), Log::pub("remote", remoteRoute),
                   Log::pub("game_mode", gameMode), Log::pub("backlog_age_recoveries", backlogAgeRecoveries),
                   Log::pub("backlog_byte_recoveries", backlogByteRecoveries),
                   Log::pub("backlog_frame_recoveries", backlogFrameRecoveries),
                   Log::pub("viewer_keyframe_requests", viewerKeyframeRequests),
                   Log::pub("recovery_wait_max_ms", maximumRecoveryWaitMS)});
    if (host && stutterTest == ZorvikStreamStutterTest::s2) {
        // Stays 0 when there is no encoder.
        std::int64_t encoderTarget = 0;
        {
            std::lock_guard guard(lock);
            if (encoder) encoderTarget = encoder->bitrate();
        }
        // Zero unless a pause is running and its start is known; a start later than now also gives
        // 0 instead of a negative time.
        double pause = s2Admission.paused && s2Admission.pausedSince ? std::max(0.0, (now - *s2Admission.pausedSince) * 1000) : 0;
        // A reading more than 6 s old is logged as -1, the same as having none.
        double iceMS = iceRTT && now - iceRTT->time <= 6 ? iceRTT->milliseconds : -1;
        // Both values are unsigned, so with 5,000 sent and 6,000 acknowledged a plain subtraction
        // would wrap to a huge number; this gives 0.
        auto unacknowledged = delivery.sent >= delivery.acknowledged ? delivery.sent - delivery.acknowledged : 0;
        // Limited before the cast, so that a larger unsigned value cannot turn negative in the
        // log.
        auto deliveryBytes = std::int64_t(std::min<std::uint64_t>(unacknowledged, std::uint64_t(INT64_MAX)));
        logger.notice("s2_window",
                      {Log::pub("fixed", hostPlan && hostPlan->fixedVideo), Log::pub("deadline_video", s2DeadlineActive()),
                       Log::pub("admission_paused", s2AdmissionPaused), Log::pub("pause_ms", pause),
                       Log::pub("encoder_target", encoderTarget), Log::pub("baseline_rtt_ms", baselineRTT * 1000),
                       Log::pub("ice_rtt_ms", iceMS), Log::pub("control_rtt_ms", rttMS ? *rttMS : -1.0),
                       Log::pub("local_age_ms", backlogAge), Log::pub("delivery_bytes", deliveryBytes),
                       Log::pub("delivery_age_ms", delivery.oldestUnacknowledgedAge(now) * 1000),
                       Log::pub("ack_age_ms", deliveryProgressAt > 0 ? (now - deliveryProgressAt) * 1000 : -1.0),
                       Log::pub("expired_frames", s2LocalExpired), Log::pub("live_updates", s2LiveUpdates),
                       Log::pub("update_failures", s2UpdateFailures)});
    }
    // The two ends log different stages: the host capture and encoding, the viewer reception.
    if (host) {
        logger.notice("stutter_intervals", {Log::pub("stage", "capture"), Log::pub("summary", captureSummary)});
        logger.notice("stutter_intervals", {Log::pub("stage", "encoded"), Log::pub("summary", encodedCadence.summary())});
    } else {
        logger.notice("stutter_intervals", {Log::pub("stage", "received"), Log::pub("summary", receivedCadence.summary())});
    }
    // Cleared only after all the lines above are written, since they read these values directly.
    backlogAgeRecoveries = backlogByteRecoveries = backlogFrameRecoveries = viewerKeyframeRequests = 0;
    maximumRecoveryWaitMS = 0;
    // Same rule as for the capture cadence: clear the figures, keep the previous value. No lock is
    // taken for these two.
    for (auto* window : {&encodedCadence, &receivedCadence}) {
        auto previous = window->previous;
        *window = {};
        window->previous = previous;
    }
    maximumEncodeMS = maximumEncodeHandoffMS = maximumEnqueueMS = 0;
    gameDroppedFrames = gameRecoveries = gameKeyframes = 0;
    maximumVideoFrames = maximumVideoBytes = 0;
    maximumVideoAgeMS = 0;
    maximumKeyframeBytes = 0;
    return since;
}

void ZorvikStreamStream::sendAlternateAcknowledgement(Bytes message) {
    // Set before the send, so that the completion cannot clear it first. It stays set until the
    // transport reports back, whether with success or an error.
    alternateAckPending = true;
    rtc->send(std::move(message), [weak = weak_from_this(), run = generation](std::optional<ZorvikStreamRTCTransport::Error>) {
        if (auto self = weak.lock())
            self->hop([run](ZorvikStreamStream& s) {
                // After a change of generation the flag may stand for a newer acknowledgement,
                // which this result must not clear.
                if (s.generation == run) s.alternateAckPending = false;
            });
    });
}

// The text is copied into the task, so the caller's string need not outlive the call.
void ZorvikStreamStream::deliverStatus(const std::string& text) {
    onMain(generation, [text](ZorvikStreamStream& s) {
        if (s.onStatus) s.onStatus(text);
    });
}

void ZorvikStreamStream::deliverS2Feedback(S2Feedback feedback, double postedAt) {
    onMain(generation, [feedback = std::move(feedback), postedAt](ZorvikStreamStream& s) {
        // Measured when the task runs, not when it was posted: feedback posted at 10.0 s and
        // reached at 10.6 s is dropped, as it is by then too old to describe the connection.
        if (Platform::uptimeSeconds() - postedAt >= 0.5) return;
        if (s.onS2Feedback) s.onS2Feedback(feedback);
    });
}

void ZorvikStreamStream::deliverFailure(const std::string& reason, std::optional<PeerTransportLoss> loss) {
    onMain(generation, [reason, loss](ZorvikStreamStream& s) {
        // At most one handler hears of a failure. Without a loss kind, or without a transport
        // handler, it goes to onFailure, so a known loss is still reported when only the general
        // handler is set.
        if (loss && s.onTransportFailure) return s.onTransportFailure(reason, *loss);
        if (s.onFailure) s.onFailure(reason);
    });
}

} // namespace Kaldrevian
