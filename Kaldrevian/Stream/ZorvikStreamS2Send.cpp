// S2 deadline video on the host: each encoded frame becomes one batch of S2
// fragments with a lifetime, booked in the backlog and the delivery window,
// and its result settles the booking. Stream queue; the submission runs on
// the S2 transport's queue.
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPFraming.h"
#include "Platform/Core/Clock.h"
#include <algorithm>

namespace Kaldrevian {

namespace {
// The exhaustion check runs before the increment, so this value is itself the highest number a
// batch can get.
constexpr std::uint64_t lastSequence = ~std::uint64_t{0} - 1; // 2^64 - 2
constexpr double deltaLifetime = 0.25;

// Keyframes get time in proportion to their size at the rate, within 0.35...2.0 s.
double lifetimeOf(std::size_t bytes, bool keyframe, std::int64_t rate) {
    // Size and rate play no part for a delta frame.
    if (!keyframe) return deltaLifetime;
    // 250,000 bytes at 10 Mbit/s need 0.2 s, plus 0.25 gives 0.45 s; at 500 kbit/s the sum is 4.25
    // s and is cut to 2.0. The rate floor also keeps a zero or negative rate out of the division.
    return std::clamp(double(bytes) * 8 / double(std::max<std::int64_t>(rate, 500'000)) + 0.25, 0.35, 2.0);
}
} // namespace

void ZorvikStreamStream::sendS2Video(const EncodedFrame& frame, Bytes video, std::function<void()> completion) {
    // Kept even when the frame is dropped below, so a later frame without its own sets can use
    // them.
    if (frame.parameters) lastParameters = frame.parameters;
    if (needsKeyframe && !frame.keyframe) {
        keyframeWanted = true;
        gameDroppedFrames += 1;
        return completion();
    }
    const double sentAt = lastFrameStamp.next(Platform::uptimeSeconds());
    ZorvikStreamMessage::restamp(video, sentAt);
    auto dropForKeyframe = [&] {
        needsKeyframe = keyframeWanted = true;
        completion();
    };
    // Every refusal from here on comes before the booking, so a dropped frame uses no sequence
    // number and leaves no backlog entry behind.
    if (!lastParameters || s2Sequence >= lastSequence) return dropForKeyframe();
    auto payload = ZorvikStreamUDPFraming::videoPayload(
        ZorvikStreamParameterSets::message(lastParameters->nalUnitHeaderLength, lastParameters->sets), video);
    if (!payload) return dropForKeyframe();
    const std::int64_t rate = !hostPlan ? 5'000'000 : hostPlan->fixedVideo ? hostPlan->bitrate : s2.target;
    const double lifetime = lifetimeOf(payload->size(), frame.keyframe, rate);
    const std::uint64_t sequence = s2Sequence + 1;
    // The batch's end as a running byte total: after 20,000 bytes sent, a 3,000-byte payload ends
    // at 23,000.
    const std::uint64_t end = delivery.sent + payload->size();
    auto fragments = ZorvikStreamS2Video::fragment(*payload, sequence, end, frame.keyframe, lifetime);
    if (!fragments) return dropForKeyframe();
    s2Sequence = sequence;
    needsKeyframe = firstKeyframe = keyframeWanted = false;
    const double now = Platform::uptimeSeconds();
    const auto size = std::int64_t(payload->size());
    // Booked before the submission, because the result callback needs the backlog ID to undo it.
    const auto backlogID = videoBacklog.append(size, frame.keyframe, now);
    delivery.recordSent(std::uint64_t(size), now);
    lastSentAt = now;
    if (frame.keyframe) {
        gameKeyframes += 1;
        maximumKeyframeBytes = std::max(maximumKeyframeBytes, size);
    }
    recordHostStages(frame, sentAt);
    s2Video->submit(std::move(*fragments), frame.keyframe, lifetime,
                    [weak = weak_from_this(), completion = std::move(completion), run = generation, backlogID, end](bool delivered) {
                        auto self = weak.lock();
                        if (!self) return completion();
                        self->queue->async([weak, completion, run, backlogID, delivered, end] {
                            if (auto s = weak.lock()) return s->s2VideoCompleted(completion, run, backlogID, delivered, end);
                            completion();
                        });
                    });
}

void ZorvikStreamStream::s2VideoCompleted(const std::function<void()>& completion, UUID run, std::int64_t backlogID,
                                          bool delivered, std::uint64_t end) {
    // After a reset the backlog and delivery window belong to another generation, so an old result
    // must not touch them.
    if (run == generation && s2DeadlineActive()) {
        videoBacklog.remove(backlogID);
        if (!delivered) {
            s2LocalExpired += 1;
            needsKeyframe = keyframeWanted = true;
            // Expired bytes count as settled up to the batch's end; the comparison keeps the
            // position from moving backwards.
            if (delivery.acknowledged < end) delivery.acknowledge(end);
        }
    }
    completion();
}

} // namespace Kaldrevian
