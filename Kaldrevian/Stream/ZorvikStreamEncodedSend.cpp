// The host's encoded frames: hand-over from the encoder, the fixed-video
// report, and the send decision with its backlog recovery and stall check.
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include <algorithm>

namespace Kaldrevian {

using Platform::Log;
using ST = ZorvikStreamStutterTest;

void ZorvikStreamStream::forwardEncodedFrame(const ZorvikStreamHEVCEncoder* from, EncodedFrame frame,
                                             std::function<void()> completion, UUID run, std::int64_t fps,
                                             std::int64_t bitrate) {
    queue->async([weak = weak_from_this(), from, frame = std::move(frame), completion = std::move(completion), run, fps,
                  bitrate]() mutable {
        auto self = weak.lock();
        if (!self) return completion();
        self->handleEncodedFrame(from, std::move(frame), std::move(completion), run, fps, bitrate);
    });
}

void ZorvikStreamStream::handleEncodedFrame(const ZorvikStreamHEVCEncoder* from, EncodedFrame frame,
                                            std::function<void()> completion, UUID run, std::int64_t fps,
                                            std::int64_t bitrate) {
    bool current;
    {
        std::lock_guard guard(lock);
        current = encoder && encoder.get() == from && captureAllowed;
    }
    if (!current || generation != run) return completion();
    const auto width = frame.width, height = frame.height;
    sendEncodedFrame(std::move(frame), run, std::move(completion));
    if (hostPlan && hostPlan->qualityRequestID && hostPlan->qualityRequestID != reportedFixedRequest) {
        reportedFixedRequest = hostPlan->qualityRequestID;
        ZorvikStreamFixedConfiguration applied{*hostPlan->qualityRequestID, hostPlan->fixedVideo, width, height, fps, bitrate};
        onMain(generation, [applied](ZorvikStreamStream& s) {
            if (s.onFixedConfiguration) s.onFixedConfiguration(applied);
        });
    }
}

void ZorvikStreamStream::sendEncodedFrame(EncodedFrame frame, UUID run, std::function<void()> completion) {
    if (generation != run || !ready) return completion();
    if (advancedQueue.maxFrameKiB > 0 && std::int64_t(frame.bytes.size()) > advancedQueue.maxFrameKiB * 1024) {
        needsKeyframe = keyframeWanted = true;
        gameDroppedFrames += 1;
        return completion();
    }
    auto video = ZorvikStreamMessage::video(frame.bytes, frame.keyframe);
    if (!video) return completion();
    double stamp = 0;
    if (auto header = ZorvikStreamMessage::parse(ByteView(*video).first(ZorvikStreamMessage::headerSize))) stamp = header->timestamp;
    encodedCadence.record(std::int64_t(frame.bytes.size()), frame.keyframe, frame.deliveredAt, stamp);

    if (mode == ZorvikStreamTransport::udp) {
        sendUDPVideo(frame, std::move(*video));
        return completion();
    }
    if (s2DeadlineActive()) return sendS2Video(frame, std::move(*video), std::move(completion));

    if (frame.parameters) lastParameters = frame.parameters;
    const double now = Platform::uptimeSeconds();
    maximumEncodeHandoffMS = std::max({maximumEncodeHandoffMS, (now - frame.deliveredAt) * 1000, 0.0});
    if (remoteRoute) backlogFloor = std::min(backlogFloor, videoBacklog.bytes);

    auto parameterMessage = [](const ZorvikStreamParameterSets& sets) {
        return ZorvikStreamParameterSets::message(sets.nalUnitHeaderLength, sets.sets);
    };
    bool parametersSent = false;
    if (needsKeyframe) {
        if (!frame.keyframe) {
            gameDroppedFrames += 1;
            return completion();
        }
        if (!(((remoteRoute && firstKeyframe) || videoBacklog.entries.empty()) && lastParameters)) {
            gameDroppedFrames += 1;
            keyframeWanted = true;
            return completion();
        }
        sendMessage(parameterMessage(*lastParameters), false, false, nullptr, nullptr);
        parametersSent = true;
        if (recoveryBegan) {
            const double wait = std::max((now - *recoveryBegan) * 1000, 0.0);
            maximumRecoveryWaitMS = std::max(maximumRecoveryWaitMS, wait);
            traceStutterRecovery("resume", now, wait);
            recoveryBegan.reset();
        }
        needsKeyframe = firstKeyframe = keyframeWanted = false;
    } else if (auto reason = backlogRecoveryReason(now)) {
        if (*reason == "frameCount") backlogFrameRecoveries += 1;
        else if (*reason == "age") backlogAgeRecoveries += 1;
        else backlogByteRecoveries += 1;
        s1RecoveryCount += 1;
        gameRecoveries += 1;
        recoveryBegan = now;
        traceStutterRecovery(*reason, now, 0);
        needsKeyframe = keyframeWanted = true;
        gameDroppedFrames += 1;
        return completion();
    }

    if (stutterTest != ST::s2 && !videoBacklog.entries.empty() && videoBacklog.isStalled(remoteRoute, now, connectedAt)) {
        fail("영상 수신이 멈췄어요.", std::nullopt);
        return completion();
    }
    if (frame.parameters && !parametersSent) sendMessage(parameterMessage(*frame.parameters), false, false, nullptr, nullptr);
    sendMessage(std::move(*video), true, frame.keyframe, std::move(completion), nullptr);
    if (ready) recordHostStages(frame, lastFrameStamp.last());
}

std::optional<std::string> ZorvikStreamStream::backlogRecoveryReason(double now) const {
    const auto delta = videoBacklog.bytes - videoBacklog.keyframeBytes;
    const auto count = std::int64_t(videoBacklog.entries.size());
    const double age = videoBacklog.entries.empty() ? 0 : now - videoBacklog.entries.front().time;
    const double fps = double(std::max<std::int64_t>(hostPlan ? hostPlan->fps : 60, 15));
    // An invalid tuning acts as no frame limit and no grace.
    const bool valid = advancedQueue.isValid();
    const auto frameLimit = valid ? advancedQueue.frameLimit : 0;
    const auto grace = valid ? advancedQueue.graceMilliseconds : 0;
    // A tuned frame limit holds frames back in the encoder instead.
    const bool countFrames = frameLimit < 1;
    if (stutterTest == ST::s2) {
        if (delta > 4'194'304) return "deltaBytes";
        return std::nullopt;
    }
    if (gameMode) {
        if (delta > 524'288) return "deltaBytes";
        if (countFrames && count > 7) return "frameCount";
        if (count >= 4 && age > std::clamp(3 / fps, 0.05, 0.1)) return "age";
        return std::nullopt;
    }
    if (!remoteRoute) {
        if (delta > 262'144) return "deltaBytes";
        if (countFrames && count >= 6) return "frameCount";
        const double threshold = grace > 0                                    ? grace / 1000.0
                                 : StutterTest::includesTransport(stutterTest) ? 0.2
                                                                               : std::clamp(2 / fps, 0.025, 0.05);
        if (count >= 3 && age > threshold) return "age";
        return std::nullopt;
    }
    if (countFrames && count >= 8) return "frameCount";
    if (count >= 3 && age > (grace > 0 ? grace / 1000.0 : 0.5)) return "age";
    if (videoBacklog.keyframeBytes == 0) {
        if (videoBacklog.bytes > std::max<std::int64_t>(backlogFloor + 131'072, 262'144)) return "remoteBytes";
    } else if (delta > 524'288) {
        return "deltaBytes";
    }
    return std::nullopt;
}

} // namespace Kaldrevian
