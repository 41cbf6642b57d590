// The host's encoder targets: the policy computed from plan, S2 target and
// adaptive level, offered to the owner, and the rebuild (or not) it answers.
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

namespace Kaldrevian {

using Platform::Log;

namespace {
// Each entry is divided by 15,000,000 in levelRate, so the table works as fractions of the
// reference: level 0 keeps it whole and level 2 keeps 8/15. Levels 3 and 4 share one entry and
// give the same rate.
constexpr std::array<double, 6> levelFactors{15'000'000, 12'000'000, 8'000'000, 4'000'000, 4'000'000, 2'000'000};

// Scales the reference by the level's fraction, then holds the result between 0.5 and 30 Mbps. A
// reference of 20,000,000 at level 2 becomes 20,000,000 × 8/15, cut to 10,666,666.
std::int64_t levelRate(std::int64_t reference, std::int64_t level) {
    // The level is clamped before it becomes an index, so a negative level reads entry 0 and one
    // above 5 reads the last entry.
    const auto factor = levelFactors[std::size_t(std::clamp<std::int64_t>(level, 0, 5))];
    const auto rate = std::int64_t(double(reference) * factor / 15'000'000.0);
    return std::clamp<std::int64_t>(rate, 500'000, 30'000'000);
}

// The ceiling comes first and the floor last, so the floor wins when they disagree: a rate of
// 8,000,000 under a ceiling of 2,000,000 comes out as 3,000,000. It also overrides levelRate's
// lower bound, so 15,000,000 at level 5 gives 3,000,000 and not 2,000,000.
std::int64_t ceilingAndFloor(std::int64_t rate, const std::optional<std::int64_t>& ceiling) {
    if (ceiling && *ceiling < rate) rate = *ceiling;
    return std::max<std::int64_t>(rate, 3'000'000);
}
} // namespace

// The order of the cases matters: a fixed plan wins over the S2 test, and both bypass the adaptive
// level. The fixed case passes the plan's bitrate through with no floor or ceiling.
ZorvikStreamAdaptiveQuality::Output ZorvikStreamStream::encoderOutput(const Plan& plan) const {
    if (plan.fixedVideo) return {plan.bitrate, plan.fps, 1.0};
    // The S2 target may not exceed the plan's bitrate, but the 3,000,000 floor is applied after
    // that limit.
    if (plan.stutterTest == ZorvikStreamStutterTest::s2)
        return {std::max<std::int64_t>(std::min(s2.target, plan.bitrate), 3'000'000), plan.fps, 1.0};
    return {ceilingAndFloor(levelRate(plan.bitrate, adaptiveQuality.level), adaptiveQuality.deliveredCeiling), plan.fps, 1.0};
}

// Opens a policy change that finishEncoderPolicy closes. It must run on the stream's queue,
// because it reads and writes fields such as generation and encoderPolicyRevision without the
// lock.
void ZorvikStreamStream::applyEncoderPolicy(bool softwareRequested) {
    if (!queue->isCurrent()) {
        logger.fault("encoder_policy_off_queue", {});
        std::abort();
    }
    encoderPreparation().bumpRevision();
    const auto run = generation;
    // A fresh revision for each request lets finishEncoderPolicy ignore the answer to an earlier
    // request that was overtaken by this one.
    encoderPolicyRevision = UUID::random();
    const auto revision = encoderPolicyRevision;
    {
        // While changingEncoderPolicy is set, prepareEncoder starts nothing, installEncoder adopts
        // nothing, and acceptCapture keeps the newest frame for the rebuild.
        std::lock_guard guard(lock);
        changingEncoderPolicy = true;
        preparingEncoder = false;
    }
    // 4:4:4 is possible only for a hardware request with a plan that asks for it and no earlier
    // chroma fallback.
    const auto chroma = softwareRequested || chromaFallback || !hostPlan ? VideoChroma::yuv420 : hostPlan->chroma;
    // Without a plan the reference is 15,000,000 at 60 fps, still lowered by the adaptive level:
    // level 1 gives 12,000,000.
    const auto output = hostPlan ? encoderOutput(*hostPlan)
                                 : ZorvikStreamAdaptiveQuality::Output{
                                       ceilingAndFloor(levelRate(15'000'000, adaptiveQuality.level), adaptiveQuality.deliveredCeiling),
                                       60, 1.0};
    const double now = Platform::uptimeSeconds();
    // An acknowledged count ahead of the sent count reads as nothing outstanding, not as a wrapped
    // difference.
    const auto unacknowledged = delivery.sent >= delivery.acknowledged ? delivery.sent - delivery.acknowledged : 0;
    const double age = delivery.entries.empty() ? 0 : std::max(0.0, (now - delivery.entries.front().time) * 1000);
    logger.notice("encoder_policy",
                  {Log::pub("software", softwareRequested), Log::pub("level", adaptiveQuality.level), Log::pub("fps", output.fps),
                   Log::pub("bitrate", output.bitrate), Log::pub("scale", output.scale),
                   Log::pub("delivery_bytes", std::int64_t(std::min<std::uint64_t>(unacknowledged, std::uint64_t(INT64_MAX)))),
                   Log::pub("delivery_age_ms", age)});
    // The targets are computed here and carried by value, so the main actor reads none of the
    // queue's state to make the offer.
    Platform::MainActor::post([weak = weak_from_this(), run, revision, softwareRequested, chroma, output] {
        if (auto self = weak.lock()) self->offerEncoderPolicy(run, revision, softwareRequested, chroma, output);
    });
}

void ZorvikStreamStream::offerEncoderPolicy(UUID run, UUID revision, bool softwareRequested, VideoChroma chroma,
                                            ZorvikStreamAdaptiveQuality::Output output) {
    {
        std::lock_guard guard(lock);
        // generation belongs to the queue, so this side compares the run with inputGeneration,
        // which is read under the lock.
        if (inputGeneration != run) return;
    }
    // The answer may come on another thread; finish only hops, and the state changes happen in
    // finishEncoderPolicy.
    auto finish = [weak = weak_from_this(), run, revision, softwareRequested, chroma](bool applied) {
        if (auto self = weak.lock())
            self->hop([=](ZorvikStreamStream& s) { s.finishEncoderPolicy(run, revision, applied, softwareRequested, chroma); });
    };
    // With no handler the request counts as refused: a running encoder is kept, and a missing one
    // is still rebuilt.
    if (!onEncoderPolicy) return finish(false);
    // Answered once: a second answer for the same request would rebuild the encoder again.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    onEncoderPolicy(softwareRequested, output, [answered, finish](bool applied) {
        // The atomic exchange lets just the first caller through, even when two answers arrive at
        // the same time.
        if (answered->exchange(true)) return;
        finish(applied);
    });
}

// Ends the change in one of two ways: the running encoder is kept, or it is dropped and
// prepareEncoder builds another.
void ZorvikStreamStream::finishEncoderPolicy(UUID run, UUID revision, bool applied, bool softwareRequested, VideoChroma chroma) {
    if (generation != run || encoderPolicyRevision != revision) return;
    std::shared_ptr<ZorvikStreamHEVCEncoder> kept;
    {
        std::lock_guard guard(lock);
        changingEncoderPolicy = false;
        preparingEncoder = false;
        // A refusal can keep only an encoder that exists. Refused without one, the change takes
        // the rebuild road, or nothing would be encoding.
        if (!applied && encoder) {
            kept = encoder;
        } else {
            software = softwareRequested;
            // On a still screen no frame follows the one the old encoder took: the rebuild starts from it.
            if (!latestCapture && lastSubmittedCapture) {
                latestCapture = lastSubmittedCapture;
                // Shown now: the viewer takes it as a new picture, not a late one.
                latestCapture->presentationTime = Platform::uptimeSeconds();
            }
            // This follows the copy above because it clears lastSubmittedCapture, and because it
            // can convert only a picture already held in latestCapture.
            if (captureChroma != chroma) changeCaptureChromaLocked(chroma);
            dropEncoderLocked();
        }
    }
    if (kept) {
        logger.notice("encoder_policy_rejected", {Log::pub("summary", "retained_encoder")});
        kept->requestKeyframe();
        // The software flag is unchanged here, so if the kept encoder is the software one, the
        // next hardware test waits a full interval.
        recheckDue = Platform::uptimeSeconds() + recheckInterval;
        return;
    }
    needsKeyframe = true;
    keyframeWanted = true;
    lastParameters.reset();
    reconstructionProbe->setContext(std::nullopt);
    visualContext.reset();
    // prepareEncoder turns back while changingEncoderPolicy is set, so it is called only after the
    // block above has cleared the flag.
    prepareEncoder();
}

// Builds the callback for one bitrate request. It holds the stream and the encoder weakly, and
// keeps the run and plan as they were when the request was made.
std::function<void(bool)> ZorvikStreamStream::s2BitrateAnswered(const std::shared_ptr<ZorvikStreamHEVCEncoder>& to,
                                                                 std::int64_t requested, double requestedAt) {
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    std::weak_ptr<ZorvikStreamHEVCEncoder> encoderWeak = to;
    return [weak, encoderWeak, run = generation, requested, plan = hostPlan, requestedAt](bool applied) {
        if (auto self = weak.lock())
            self->hop([=](ZorvikStreamStream& s) { s.finishS2BitrateUpdate(run, encoderWeak, requested, plan, requestedAt, applied); });
    };
}

void ZorvikStreamStream::finishS2BitrateUpdate(UUID run, const std::weak_ptr<ZorvikStreamHEVCEncoder>& answered,
                                               std::int64_t requested, const std::optional<Plan>& plan, double requestedAt,
                                               bool applied) {
    if (generation != run) return;
    // Cleared before the encoder checks, so an answer from an encoder since replaced does not
    // leave the update marked as running.
    s2Updating = false;
    auto from = answered.lock();
    if (!from) return;
    {
        std::lock_guard guard(lock);
        if (encoder != from) return;
    }
    // The test mode can change while the request is out; an answer that comes after that changes
    // neither rate nor description.
    if (stutterTest != ZorvikStreamStutterTest::s2) return;
    if (applied) {
        s2LiveUpdates += 1;
        rtc->setRate(requested);
        const auto& c = from->configuration();
        encoderDescription = describeS2Encoder(c.width, c.height, plan ? plan->fps : c.fps, requested, from->actualHardware(), c.chroma);
    } else {
        s2UpdateFailures += 1;
        s2RetryAfter = Platform::uptimeSeconds() + 5;
    }
    logger.notice("s2_bitrate", {Log::pub("requested", requested), Log::pub("actual", from->bitrate()), Log::pub("applied", applied),
                                 Log::pub("encoder_serial", from->serial()), Log::pub("local_age_ms", localAgeMS(requestedAt)),
                                 Log::pub("restart", "false")});
}

// Milliseconds from the oldest backlog entry to the given time: an entry at 12.3 s seen at 12.5 s
// gives 200. An empty backlog, or an entry later than the given time, gives 0.
double ZorvikStreamStream::localAgeMS(double time) const {
    if (videoBacklog.entries.empty()) return 0;
    return std::max(time - videoBacklog.entries.front().time, 0.0) * 1000;
}

} // namespace Kaldrevian
