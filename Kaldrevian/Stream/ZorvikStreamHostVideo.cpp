// The host's video road up to the encoder: capture intake, reference scaling,
// and the encoder's life (preparation, install, turnaround, hangs, fallback,
// hardware re-checks).
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Kaldrevian/Transport/ZorvikStreamFrameStages.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/RunLoop.h"
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace Kaldrevian {

using Platform::Log;
using SCFormat = Platform::ScreenCapture::PixelFormat;
using Encoder = ZorvikStreamHEVCEncoder;

namespace {
// The hardware tests run here, one at a time per stream (`probing`).
Platform::DispatchQueue& hardwareTestQueue() {
    // A function-local static is created on first use and shared by every stream in the process,
    // so tests from different streams go through the same queue.
    static Platform::DispatchQueue queue("zorvikStream.probe");
    return queue;
}
// Uses a scale of one million units per second, the same scale takeSubmitted uses for its key; the
// two must stay equal or submitted pictures are no longer found. A time that is not finite is
// replaced by the present uptime.
Platform::Video::MediaTime mediaTime(double seconds) {
    if (!std::isfinite(seconds)) seconds = Platform::uptimeSeconds();
    return Platform::Video::MediaTime::fromSeconds(seconds, 1'000'000);
}
} // namespace

std::optional<VideoChroma> ZorvikStreamStream::chromaOf(SCFormat format) {
    if (format == SCFormat::yuv420FullRange) return VideoChroma::yuv420;
    if (format == SCFormat::yuv444FullRange) return VideoChroma::yuv444;
    return std::nullopt;
}

// The caller holds the lock. The chroma, the revision and the held pictures have to change
// together, or a capture arriving in between could be matched against the wrong chroma.
void ZorvikStreamStream::changeCaptureChromaLocked(VideoChroma chroma) {
    captureChroma = chroma;
    lastSubmittedCapture.reset();
    // Scales still running were started for the former chroma; the new revision makes
    // finishReferenceScale and acceptCapture discard them.
    referenceRevision = UUID::random();
    // The way down from 4:4:4 keeps the held picture, its chroma averaged: on a
    // still screen no other comes after it, and the stream would wait for its
    // first encoder for good. 4:2:0 has no way up that would not blur.
    const auto held = latestCapture ? latestCapture->imageBuffer : nullptr;
    if (chroma == VideoChroma::yuv420 && held && held->format == SCFormat::yuv444FullRange) {
        if (auto converted = Platform::ScreenCapture::fullRange444To420(*held)) {
            // Only the pixels are replaced, so the held capture keeps its presentation time and
            // attachments.
            latestCapture->imageBuffer = std::move(converted);
            return;
        }
    }
    // Reached when the new chroma is 4:4:4, when the held picture is not 4:4:4, or when the
    // conversion fails. The stream then waits for the next capture.
    latestCapture.reset();
}

// Describes the two planes of the image to the encoder's buffer type by pointer, stride and
// height. On null the callers submit nothing.
Encoder::Picture ZorvikStreamStream::encoderPicture(const CaptureImage& image) {
    // The software session takes 4:2:0 only; a 4:4:4 picture never reaches one here.
    if (!image || image->format != SCFormat::yuv420FullRange || image->planes.size() != 2) return nullptr;
    const auto& y = image->planes[0];
    const auto& uv = image->planes[1];
    auto picture = Platform::Video::PixelBuffer::wrap(Platform::Video::PixelFormat::nv12, image->width, image->height,
                                                      {{y.data, y.stride, y.height}, {uv.data, uv.stride, uv.height}}, image);
    if (picture) picture->setRange(Platform::Video::ColorRange::full);
    return picture;
}

// ---------------------------------------------------------------------------
// Intake

void ZorvikStreamStream::acceptCapture(const CaptureSample& sample, std::optional<UUID> revision) {
    const auto& image = sample.imageBuffer;
    if (!image) return;
    auto chroma = chromaOf(image->format);
    if (!chroma) return;
    std::shared_ptr<Encoder> target;
    bool schedule = false;
    {
        std::lock_guard guard(lock);
        if (*chroma != captureChroma || !captureAllowed) return;
        // A scaled picture counts only while its reference settings are still in force; a direct
        // capture skips this check.
        if (revision && (*revision != referenceRevision || !referenceEnabled)) return;
        captureCadence.record(0, false, Platform::uptimeSeconds(), 0);
        latestCapture = sample;
        const auto& c = encoder ? encoder->configuration() : Encoder::Configuration{};
        // The encoder takes pictures of its own size and chroma only. A 1280×720 frame for a
        // 1920×1080 encoder leads to a new encoder, or waits if a policy change is under way.
        if (encoder && c.chroma == captureChroma && c.width == image->width && c.height == image->height) {
            // During a policy change the frame is also kept for the rebuild.
            if (!changingEncoderPolicy) latestCapture.reset();
            // Kept so that finishEncoderPolicy can start a rebuild from it when the screen stands
            // still.
            lastSubmittedCapture = sample;
            target = encoder;
        } else if (changingEncoderPolicy) {
            // The frame already sits in latestCapture, and finishEncoderPolicy will call
            // prepareEncoder, so scheduling a build here would only be refused.
            return;
        } else {
            dropEncoderLocked();
            // Only the first frame without a fitting encoder schedules a build. Those that follow
            // replace latestCapture, and installEncoder takes the newest.
            schedule = !preparingEncoder;
            preparingEncoder = true;
        }
    }
    if (target) {
        if (auto picture = encoderPicture(image)) {
            const auto captured = mediaTime(sample.presentationTime);
            // Noted before the submit, since the encoded picture may come back on another thread
            // and look its time up at once. It also takes the lock itself, so it stands outside
            // the block above.
            noteSubmitted(captured);
            target->submit(std::move(picture), captured);
        }
        return;
    }
    if (schedule) hop([](ZorvikStreamStream& s) { s.prepareEncoder(); });
}

// Scales one capture at a time to the reference size: frames that arrive while referenceScaling is
// set are dropped, not queued. The clock starts before the lock, so waiting for it counts toward
// the time finishReferenceScale judges.
void ZorvikStreamStream::acceptReferenceCapture(const CaptureSample& sample, CaptureImage pixels) {
    const double startedAt = Platform::uptimeSeconds();
    auto scaler = referenceScaler;
    if (!scaler) {
        hop([](ZorvikStreamStream& s) { s.reportHostVideoUnavailable("scaler_missing"); });
        return;
    }
    int width, height;
    UUID revision;
    VideoChroma chroma;
    bool firstFrame;
    {
        std::lock_guard guard(lock);
        // Besides the busy flag, this turns away targets under 16 pixels on a side and pictures
        // whose size differs from the source size the settings were made for.
        if (!captureAllowed || !referenceEnabled || referenceScaling || referenceWidth < 16 || referenceHeight < 16 || !pixels ||
            pixels->width != referenceSourceWidth || pixels->height != referenceSourceHeight)
            return;
        referenceScaling = true;
        width = int(referenceWidth);
        height = int(referenceHeight);
        // Size, revision and chroma are copied under one lock, so the scaler works on a consistent
        // set and the result can be checked against it.
        revision = referenceRevision;
        chroma = captureChroma;
        // True when there is no encoder, no held picture and no build running;
        // finishReferenceScale then accepts the result however long it took.
        firstFrame = !encoder && !latestCapture && !preparingEncoder;
    }
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    scaler->scaleImage(std::move(pixels), width, height, chroma == VideoChroma::yuv444,
                       [weak, revision, chroma, firstFrame, sample, startedAt](ZorvikQualityImages::Image scaled) {
                           if (auto self = weak.lock())
                               self->finishReferenceScale(std::move(scaled), revision, chroma, firstFrame, sample, startedAt);
                       });
}

void ZorvikStreamStream::finishReferenceScale(CaptureImage scaled, UUID revision, VideoChroma chroma, bool firstFrame,
                                              const CaptureSample& source, double startedAt) {
    const double elapsed = Platform::uptimeSeconds() - startedAt;
    {
        std::lock_guard guard(lock);
        // Cleared before anything can return, or one discarded result would block all later
        // scales.
        referenceScaling = false;
        if (!captureAllowed || !referenceEnabled || revision != referenceRevision) return;
    }
    hop([revision, elapsed](ZorvikStreamStream& s) { s.noteReferenceScaleTime(revision, elapsed); });
    if (!scaled) {
        // A failure is sent to the stream's queue, since its handling starts a policy change,
        // which aborts anywhere else.
        hop([revision, chroma](ZorvikStreamStream& s) { s.handleReferenceScaleFailure(revision, chroma); });
        return;
    }
    // A slow scale is used only when no encoder could start without it.
    if (!firstFrame && elapsed > 0.035) return;
    CaptureSample made;
    made.attachments = source.attachments;
    // Keeps the time of the source capture, so the time spent scaling stays part of the frame's
    // age.
    made.presentationTime = source.presentationTime;
    made.imageBuffer = std::move(scaled);
    // The lock was released after the check above, so the revision goes along and acceptCapture
    // tests it again.
    acceptCapture(made, revision);
}

// The revision is tested again because settings may change between the hop and its run; a time
// measured for old settings must not stand for the new ones.
void ZorvikStreamStream::noteReferenceScaleTime(UUID revision, double seconds) {
    {
        std::lock_guard guard(lock);
        if (revision != referenceRevision) return;
    }
    referenceScaleMS = seconds * 1000;
    referenceScaleAt = Platform::uptimeSeconds();
}

void ZorvikStreamStream::handleReferenceScaleFailure(UUID revision, VideoChroma chroma) {
    {
        std::lock_guard guard(lock);
        // During a policy change the chroma may be about to change anyway, so a failure reported
        // then starts no second change.
        if (!captureAllowed || revision != referenceRevision || changingEncoderPolicy) return;
    }
    if (chroma == VideoChroma::yuv444) {
        // Must be set before applyEncoderPolicy, which reads it to choose 4:2:0. The request stays
        // on hardware. A scale that fails at 4:2:0 has no lower step and ends host video.
        chromaFallback = true;
        applyEncoderPolicy(false);
        return;
    }
    reportHostVideoUnavailable("scaler_failed");
}

void ZorvikStreamStream::reportHostVideoUnavailable(const std::string& cause) {
    const auto run = generation;
    {
        std::lock_guard guard(lock);
        if (!captureAllowed) return; // once per stop
        // From here acceptCapture and both scaling steps turn frames away, and
        // finishEncoderPreparation no longer installs a build that was under way.
        captureAllowed = false;
        dropEncoderLocked();
        latestCapture.reset();
        lastSubmittedCapture.reset();
        preparingEncoder = false;
    }
    encoderPreparation().bumpRevision();
    logger.error("host_video_unavailable", {Log::pub("cause", cause)});
    onMain(run, [](ZorvikStreamStream& s) {
        if (s.onHostVideoUnavailable) s.onHostVideoUnavailable();
    });
}

void ZorvikStreamStream::updateReference(const ReferenceSettings& settings) {
    bool resetDecision;
    {
        std::lock_guard guard(lock);
        const ReferenceSettings stored{referenceEnabled,     referenceWidth,        referenceHeight,
                                       referenceSourceWidth, referenceSourceHeight, referenceMaximum};
        // Equal settings leave at once; going on would give a new revision and throw away a valid
        // scale in progress.
        if (stored == settings) return;
        // A change of the target size alone keeps the visual decision; a new source size or
        // maximum clears it.
        resetDecision = stored.sourceWidth != settings.sourceWidth || stored.sourceHeight != settings.sourceHeight ||
                        stored.maximum != settings.maximum;
        referenceEnabled = settings.enabled;
        referenceWidth = settings.width;
        referenceHeight = settings.height;
        referenceSourceWidth = settings.sourceWidth;
        referenceSourceHeight = settings.sourceHeight;
        referenceMaximum = settings.maximum;
        referenceRevision = UUID::random();
        // A held picture that the new settings take as it is (no reference, the
        // encoder's size) stays: on a still screen no other comes after it, and
        // the stream would wait for its first encoder for good.
        const auto fits = [&](const std::optional<LatestCapture>& kept) {
            const auto& held = kept ? kept->imageBuffer : nullptr;
            return !settings.enabled && held && held->width == settings.width && held->height == settings.height;
        };
        // With the reference off and a new size of 1920×1080, a held 1920×1080 picture stays and a
        // 1280×720 one goes. With the reference on, no held picture fits, because the scaler has
        // to make it anew.
        if (!fits(latestCapture)) latestCapture.reset();
        if (!fits(lastSubmittedCapture)) lastSubmittedCapture.reset();
    }
    reconstructionProbe->setContext(std::nullopt);
    hop([resetDecision](ZorvikStreamStream& s) { s.clearVisualContext(resetDecision); });
}

ZorvikStreamStream::ReferenceSettings ZorvikStreamStream::referenceSettings() const {
    std::lock_guard guard(lock);
    return {referenceEnabled, referenceWidth, referenceHeight, referenceSourceWidth, referenceSourceHeight, referenceMaximum};
}

// The context goes on every call, the decision and its edge only when the caller says that what
// they were based on has changed.
void ZorvikStreamStream::clearVisualContext(bool resetDecision) {
    visualContext.reset();
    if (!resetDecision) return;
    visualDecision = {};
    visualEdge = 0;
}

// ---------------------------------------------------------------------------
// Preparation

void ZorvikStreamStream::prepareEncoder() {
    // acceptCapture sets preparingEncoder before it hops here. An exit that builds nothing has to
    // clear the flag, or later frames would never schedule a build.
    auto idle = [this] {
        std::lock_guard guard(lock);
        preparingEncoder = false;
    };
    if (!hostPlan || !ready) return idle();
    {
        std::lock_guard guard(lock);
        // The size is noted before the probe and the software fallback below, so
        // scheduleHardwareRecheck has a size to test even if no hardware encoder was ever built.
        if (latestCapture && latestCapture->imageBuffer && !software) {
            hardwareWidth = latestCapture->imageBuffer->width;
            hardwareHeight = latestCapture->imageBuffer->height;
        }
    }
    if (!initialProbeComplete) return startInitialProbe(); // its answer asks again
    // The flag is consumed on first use, so a failed first probe forces software once and does not
    // block a later return to hardware.
    if (initialSoftwareFallback) {
        initialSoftwareFallback = false;
        if (!software) return fallBackToSoftware();
    }
    std::optional<CaptureSample> capture;
    BuildInputs inputs;
    {
        std::lock_guard guard(lock);
        // A policy change calls prepareEncoder itself when it ends in a rebuild, and an existing
        // encoder needs no second one.
        if (changingEncoderPolicy || encoder) {
            preparingEncoder = false;
            return;
        }
        if (captureAllowed) capture = latestCapture;
        inputs.software = software;
        inputs.chroma = captureChroma;
    }
    // Without a picture the encoder's size is unknown. The next accepted capture schedules this
    // again.
    if (!capture || !capture->imageBuffer) return idle();
    const auto run = generation;
    const auto& image = *capture->imageBuffer;
    if (!inputs.software) {
        hardwareWidth = image.width;
        hardwareHeight = image.height;
    }
    const auto targets = encoderOutput(*hostPlan);
    // The size comes from the held picture, while fps and bitrate come from the policy, so the
    // encoder always matches the frame it starts with.
    inputs.width = image.width;
    inputs.height = image.height;
    inputs.fps = targets.fps;
    inputs.bitrate = targets.bitrate;
    inputs.plan = hostPlan;
    inputs.advancedSpeed = advancedSpeed;
    {
        std::lock_guard guard(lock);
        preparingEncoder = true;
    }
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    // The build works on a copy of the inputs and touches no stream state. The picture travels
    // with it as the fallback first frame for installEncoder.
    encoderPreparation().start([inputs] { return buildEncoder(inputs); },
                               [weak, run, inputs, sample = *capture](std::shared_ptr<Encoder> built, std::exception_ptr error,
                                                                      bool current, double seconds) {
                                   auto self = weak.lock();
                                   if (!self) {
                                       // When the stream has gone meanwhile, nobody would adopt
                                       // the new encoder, so it is invalidated here.
                                       if (built) built->invalidate();
                                       return;
                                   }
                                   self->finishEncoderPreparation(std::move(built), error, current, seconds, run, inputs, sample);
                               });
}

// A missing test function counts as no hardware, which sends the first encoder to software.
void ZorvikStreamStream::runInitialProbe() {
    const bool available = hardwareTests_.available && hardwareTests_.available();
    hop([available](ZorvikStreamStream& s) { s.finishInitialProbe(available); });
}

void ZorvikStreamStream::finishInitialProbe(bool available) {
    probing = false;
    initialProbeComplete = true;
    // Set before prepareEncoder runs, because that is where the fallback is read. If the stream is
    // not ready yet, the answer waits for the next call.
    initialSoftwareFallback = !available;
    if (ready) prepareEncoder();
}

std::shared_ptr<Encoder> ZorvikStreamStream::buildEncoder(const BuildInputs& in) {
    Encoder::Configuration c;
    c.width = in.width;
    c.height = in.height;
    c.fps = in.fps;
    c.bitrate = in.bitrate;
    c.software = in.software;
    c.chroma = in.chroma;
    c.advancedSpeed = in.advancedSpeed;
    // Without a plan the configuration keeps its own defaults for these four fields.
    if (in.plan) {
        c.strictTargets = in.plan->fixedVideo;
        c.prioritizeSpeed = in.plan->gameMode;
        c.gameMode = in.plan->gameMode;
        c.stutterTest = in.plan->stutterTest;
    }
    return Encoder::create(c);
}

// Installs a build whose circumstances still hold, steps down a level if the build failed, or
// discards an outdated result and tries again.
void ZorvikStreamStream::finishEncoderPreparation(std::shared_ptr<Encoder> built, std::exception_ptr, bool current,
                                                  double seconds, UUID run, const BuildInputs& in, const CaptureSample& sample) {
    bool allowed;
    {
        std::lock_guard guard(lock);
        preparingEncoder = false;
        allowed = captureAllowed;
    }
    // The plan and speed setting are compared with those the build began with; if either changed
    // while it ran, the encoder would carry old targets.
    const bool counts = current && allowed && generation == run && ready && hostPlan == in.plan && advancedSpeed == in.advancedSpeed;
    if (counts) {
        logger.notice("encoder_prepared", {Log::pub("software", in.software), Log::pub("width", in.width),
                                           Log::pub("height", in.height), Log::pub("duration_ms", seconds * 1000)});
        if (built) return installEncoder(std::move(built), sample, run, in.fps, in.bitrate);
        // Failures step down in order: 4:4:4 goes to 4:2:0 on hardware, hardware goes to software,
        // and a software failure ends host video.
        if (in.chroma == VideoChroma::yuv444) {
            chromaFallback = true;
            return applyEncoderPolicy(false);
        }
        if (in.software) return reportHostVideoUnavailable("encoder_creation_failed");
        return fallBackToSoftware();
    }
    if (built) built->invalidate();
    bool again;
    {
        std::lock_guard guard(lock);
        // An outdated result starts a new build only if no encoder and no other build exist, so
        // two builds do not race.
        again = !encoder && !preparingEncoder;
    }
    if (again) prepareEncoder();
}

// Connects the callbacks first and adopts the encoder second, so no output can come before there
// is somewhere to send it. Adoption is decided under the lock, because frames and settings may
// have changed during the build.
void ZorvikStreamStream::installEncoder(std::shared_ptr<Encoder> made, const CaptureSample& sample, UUID run, std::int64_t fps,
                                        std::int64_t bitrate) {
    visualEncodeAt = 0;
    reconstructionProbe->setContext(std::nullopt);
    visualContext.reset();
    appliedStutterTest = hostPlan ? std::optional(hostPlan->stutterTest) : std::nullopt;
    const auto config = made->configuration();
    const bool s2Test = hostPlan && hostPlan->stutterTest == ZorvikStreamStutterTest::s2;
    encoderDescription = describeEncoder(config.width, config.height, fps, bitrate, made->actualHardware(), config.chroma);

    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    made->setOnTurnaround([weak, run](double seconds) {
        if (auto self = weak.lock()) self->recordEncodeTurnaround(seconds, run);
    });
    made->setDeliveryLimit(deliveryLimit());
    // Also hands a waiting frame over if the mailbox now allows it.
    made->setAdmissionPaused(s2Test && s2AdmissionPaused);
    if (s2Test) {
        rtc->setRate(bitrate);
        s2Video->setRate(bitrate);
    }
    // The raw pointer serves only for comparison. The callbacks reach the encoder through the weak
    // pointer, since a strong one stored in its own callback would keep it alive for good.
    const Encoder* identity = made.get();
    std::weak_ptr<Encoder> weakEncoder = made;
    made->setOnEncoded([weak, weakEncoder, identity, run, fps, bitrate](Bytes bytes, bool keyframe,
                                                                       std::optional<ZorvikStreamParameterSets> sets,
                                                                       double capturedAt, std::function<void()> completion) {
        auto self = weak.lock();
        auto from = weakEncoder.lock();
        // The completion is called even when the frame is dropped, so the encoder is not left
        // waiting for it.
        if (!self || !from) return completion();
        EncodedFrame frame{std::move(bytes), keyframe, std::move(sets), from->configuration().width,
                           from->configuration().height, Platform::uptimeSeconds()};
        // A capture time that is not finite has no usable key, so both the capture and submit
        // times stay unset.
        if (std::isfinite(capturedAt)) {
            frame.capturedAt = capturedAt;
            frame.submittedAt = self->takeSubmitted(capturedAt);
        }
        from.reset();
        self->forwardEncodedFrame(identity, std::move(frame), std::move(completion), run, fps, bitrate);
    });
    made->setOnHung([weak, identity, run] {
        if (auto self = weak.lock()) self->hop([identity, run](ZorvikStreamStream& s) { s.handleEncoderHung(identity, run); });
    });

    std::optional<CaptureSample> first;
    bool adopt;
    {
        std::lock_guard guard(lock);
        // A picture that came in during the build is newer than the one the build started from, so
        // it goes first.
        first = latestCapture ? latestCapture : std::optional(sample);
        const auto& image = first->imageBuffer;
        const auto wanted = config.chroma == VideoChroma::yuv444 ? SCFormat::yuv444FullRange : SCFormat::yuv420FullRange;
        // If the build was for 1920×1080 and the held picture is now 1280×720, the encoder is not
        // adopted; prepareEncoder then runs again with the held picture. The chroma, the reference
        // size, the run and the policy state must match too.
        adopt = config.chroma == captureChroma &&
                (!referenceEnabled || (referenceWidth == config.width && referenceHeight == config.height)) &&
                generation == run && captureAllowed && !changingEncoderPolicy && image && image->width == config.width &&
                image->height == config.height && image->format == wanted;
        if (adopt) {
            dropEncoderLocked();
            encoder = made;
            // The held picture moves to lastSubmittedCapture, the same bookkeeping acceptCapture
            // does for a frame it submits.
            latestCapture.reset();
            lastSubmittedCapture = first;
        }
        preparingEncoder = false;
    }
    if (!adopt) {
        made->invalidate();
        bool again;
        {
            std::lock_guard guard(lock);
            again = !encoder && !preparingEncoder;
        }
        if (again) prepareEncoder();
        return;
    }
    if (auto picture = encoderPicture(first->imageBuffer)) {
        const auto captured = mediaTime(first->presentationTime);
        noteSubmitted(captured);
        made->submit(std::move(picture), captured);
    }
    made->requestKeyframe();
}

void ZorvikStreamStream::noteSubmitted(const Platform::Video::MediaTime& captured) {
    const double now = Platform::uptimeSeconds();
    std::lock_guard guard(lock);
    // The encoder's mailbox replaces pictures that wait: only the newest few can still come out.
    if (submittedPictures.size() >= 16) submittedPictures.pop_front();
    // The key is the capture time in microseconds, the value the encoder hands back as seconds.
    submittedPictures.emplace_back(captured.value, now);
}

// Finds when a picture was submitted from its capture time, and removes the entry. No match gives
// nullopt, and the frame then has no submit time.
std::optional<double> ZorvikStreamStream::takeSubmitted(double capturedAt) {
    // Rounding, not truncation: 12.345678 × 1,000,000 may land just under 12,345,678 in floating
    // point, and cutting it would miss the key by one.
    const auto key = std::llround(capturedAt * 1'000'000);
    std::lock_guard guard(lock);
    // Pictures come out in capture order: those before this one were replaced.
    while (!submittedPictures.empty() && submittedPictures.front().first < key) submittedPictures.pop_front();
    if (submittedPictures.empty() || submittedPictures.front().first != key) return std::nullopt;
    const double at = submittedPictures.front().second;
    submittedPictures.pop_front();
    return at;
}

void ZorvikStreamStream::recordHostStages(const EncodedFrame& frame, std::optional<double> sentAt) const {
    ZorvikStreamFrameStages::host().record({frame.capturedAt, frame.submittedAt, frame.deliveredAt, sentAt});
}

// Hops to the queue before touching the figures, and drops a time from an earlier run so it cannot
// raise this run's maximum.
void ZorvikStreamStream::recordEncodeTurnaround(double seconds, UUID run) {
    hop([seconds, run](ZorvikStreamStream& s) {
        if (s.generation != run) return;
        s.encodeMS = seconds * 1000;
        s.maximumEncodeMS = std::max(s.maximumEncodeMS, *s.encodeMS);
        s.visualEncodeAt = Platform::uptimeSeconds();
    });
}

// Removes the stuck encoder and picks what follows: hardware falls back to software, while
// software is restarted a limited number of times.
void ZorvikStreamStream::handleEncoderHung(const Encoder* hung, UUID run) {
    if (generation != run) return;
    std::shared_ptr<Encoder> taken;
    {
        std::lock_guard guard(lock);
        // A late report about an encoder already replaced must not take down its successor, so the
        // pointers are compared.
        if (!encoder || encoder.get() != hung) return;
        // Taken out under the lock, so acceptCapture can submit nothing more to it.
        taken = std::move(encoder);
        encoder.reset();
        preparingEncoder = false;
    }
    const auto config = taken->configuration();
    logger.error("encoder_hung", {Log::pub("software", config.software), Log::pub("width", config.width),
                                  Log::pub("height", config.height), Log::pub("restarts", softwareRestarts)});
    // Its session may never return: count it as abandoned, and let its last
    // reference go where a teardown that waits for that session stalls nothing.
    Encoder::abandon(taken);
    Encoder::releaseElsewhere(std::move(taken));
    if (!config.software) return fallBackToSoftware();
    const double now = Platform::uptimeSeconds();
    // The count restarts only after a gap of more than 60 seconds between two hangs. Hangs at 100,
    // 120, 140 and 160 seconds bring it to 4, which ends host video; the first three each get a
    // rebuild.
    if (now - lastSoftwareHang > 60) softwareRestarts = 0;
    lastSoftwareHang = now;
    softwareRestarts += 1;
    if (softwareRestarts > 3) return reportHostVideoUnavailable("encoder_hung");
    applyEncoderPolicy(true);
}

// Chooses when hardware is tried again, then requests software. The due time is set first and lies
// one interval ahead.
void ZorvikStreamStream::fallBackToSoftware() {
    if (hostPlan && hostPlan->chroma == VideoChroma::yuv444) chromaFallback = true;
    const double now = Platform::uptimeSeconds();
    // Applies once hardware has been restored before. Failing again within 300 seconds doubles the
    // wait, so 30 grows to 60, 120, 240 and then stays at 300; lasting 600 seconds or more resets
    // it to 30, and anything between leaves it alone.
    if (lastReturn > 0) {
        if (now - lastReturn < 300) recheckInterval = std::min(recheckInterval * 2, 300.0);
        else if (now - lastReturn >= 600) recheckInterval = 30;
    }
    recheckDue = now + recheckInterval;
    applyEncoderPolicy(true);
}

void ZorvikStreamStream::scheduleHardwareRecheck(double now) {
    if (!software || probing || !ready || now < recheckDue || !hostPlan) return;
    // With more than 7 tests or sessions counted as abandoned, no new one is started and the
    // question is put off for 300 seconds.
    if (hardwareTests_.abandoned && hardwareTests_.abandoned() > 7) {
        recheckDue = now + 300;
        return;
    }
    if (hardwareWidth < 1 || hardwareHeight < 1) return;
    probing = true;
    const auto width = hardwareWidth, height = hardwareHeight;
    const double pixels = double(std::max<std::int64_t>(width * height, 1));
    // Asks for 75% of the lower of two rates: what the best measured pixel rate allows at this
    // size, and the plan's fps capped at 60. At 1920×1080 a pixel rate of 82,944,000 allows 40
    // fps, so a 60 fps plan requires 30.
    const double required = std::min(enginePixelRate / pixels * 0.75, double(std::min<std::int64_t>(hostPlan->fps, 60)) * 0.75);
    // The speed function is copied into the task, so the test runs on its own queue without
    // reading the stream. With no function the result is a default one.
    hardwareTestQueue().async([weak = weak_from_this(), speed = hardwareTests_.speed, width, height, required, run = generation] {
        auto result = speed ? speed(width, height) : Encoder::BenchmarkResult{};
        if (auto self = weak.lock())
            self->hop([result, width, height, required, run](ZorvikStreamStream& s) {
                s.finishHardwareRecheck(result, width, height, required, run);
            });
    });
}

void ZorvikStreamStream::finishHardwareRecheck(const Encoder::BenchmarkResult& result, std::int64_t width, std::int64_t height,
                                               double required, UUID run) {
    // Cleared before the checks, or a result that no longer counts would leave probing set and
    // block later tests.
    probing = false;
    if (generation != run || !ready || !software) return;
    const double now = Platform::uptimeSeconds();
    // The pixel rate only ever rises, so one slow measurement does not lower what later tests
    // require.
    if (result.fps) enginePixelRate = std::max(enginePixelRate, *result.fps * double(width) * double(height));
    // An answer without an fps figure counts as a pass; no answer at all counts as a failure and
    // doubles the wait, up to 300 seconds.
    if (result.answered && (!result.fps || *result.fps >= required)) {
        // Noted now, so fallBackToSoftware can tell how long the hardware held out.
        lastReturn = now;
        softwareRestarts = 0;
        applyEncoderPolicy(false);
        return;
    }
    recheckInterval = std::min(recheckInterval * 2, 300.0);
    recheckDue = now + recheckInterval;
}

namespace {
// The rate arrives as finished text because the two callers write it differently: 12,500,000 shows
// as 12 in describeEncoder, which divides whole numbers, and as 12.50 in describeS2Encoder.
std::string description(std::int64_t width, std::int64_t height, std::int64_t fps, const std::string& rate, bool hardware,
                        VideoChroma chroma, bool s2, bool fallback) {
    auto text = std::to_string(width) + "×" + std::to_string(height) + " · 인코더 목표 " + std::to_string(fps) + " fps · 목표 비트레이트 " +
                rate + " Mbps · " + (hardware ? "하드웨어" : "소프트웨어") + " HEVC " + (chroma == VideoChroma::yuv444 ? "4:4:4" : "4:2:0");
    if (s2) text += " · S2";
    if (fallback) text += " · 4:4:4 미지원/처리 실패로 4:2:0 적용";
    return text;
}
} // namespace

std::string ZorvikStreamStream::describeEncoder(std::int64_t width, std::int64_t height, std::int64_t fps, std::int64_t bitrate,
                                                bool hardware, VideoChroma chroma) const {
    return description(width, height, fps, std::to_string(bitrate / 1'000'000), hardware, chroma, false, chromaFallback);
}

std::string ZorvikStreamStream::describeS2Encoder(std::int64_t width, std::int64_t height, std::int64_t fps, std::int64_t bitrate,
                                                  bool hardware, VideoChroma chroma) const {
    return description(width, height, fps, fmt::format("{:.2f}", double(bitrate) / 1'000'000), hardware, chroma, true, chromaFallback);
}

} // namespace Kaldrevian
