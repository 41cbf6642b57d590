/*
 * Puts one track's HEVC frames on a sample buffer layer by one of three routes: through a pacer,
 * through a realtime decoder, or straight from enqueue. A pending presentation is stored first and
 * started by attach, and each start draws a new epoch that the workers' callbacks compare before
 * they act. Frames pass checks of track, parameter sets and keyframe in enqueue; the first picture
 * the layer can show is then announced with its size. One mutex guards this state, and the owner's
 * callbacks are called with it released, so they may call back in.
 */
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/VideoSurface.h"
#include "WindowsRemoteClient/Video/RealtimeDecoder.h"
#include "WindowsRemoteClient/Video/RealtimeOrderingContract.h"
#include <algorithm>
#include <cmath>

namespace WindowsRemoteClient {

namespace {
const Platform::Log streamDisplayLogger{"com.telvorani.kaldrevian.windows", "ZorvikStreamDisplay"};
// An empty optional never counts as equal, so the first parameter sets always lead to a new
// format.
bool sameSets(const std::optional<ZorvikStreamParameterSets>& a, const ZorvikStreamParameterSets& b) {
    return a && a->nalUnitHeaderLength == b.nalUnitHeaderLength && a->sets == b.sets;
}
} // namespace

double ZorvikStreamDisplay::mediaTime() { return Platform::uptimeSeconds(); }

std::shared_ptr<ZorvikStreamDisplay> ZorvikStreamDisplay::make() {
    auto d = std::make_shared<ZorvikStreamDisplay>(Private{});
    // The layer belongs to the display, so a shared pointer in its callback would keep both alive
    // forever.
    std::weak_ptr<ZorvikStreamDisplay> weak = d;
    // A layer that becomes ready later still announces.
    d->layer->onReadyForDisplayChanged = [weak] {
        // Posting also keeps announce, which takes the lock, from running inside a layer call that
        // is made with the lock held.
        Platform::MainActor::post([weak] {
            if (auto self = weak.lock()) self->announce();
        });
    };
    return d;
}

ZorvikStreamDisplay::ZorvikStreamDisplay(Private) : layer(Kaldrevian::SampleBufferLayer::make()) {
    layer->videoGravity = Kaldrevian::SampleBufferLayer::Gravity::resizeAspect;
}

ZorvikStreamDisplay::~ZorvikStreamDisplay() {
    if (pacer) pacer->close();
    if (realtimeFeedbackClock) realtimeFeedbackClock->close();
    if (realtimeDecoder) realtimeDecoder->close();
}

UUID ZorvikStreamDisplay::currentEpoch() const {
    std::lock_guard guard(lock);
    return epoch;
}

// Takes no lock, and neither does layerFailed, so both can be asked while the mutex is held, as
// noteUsability and admitsInput do.
bool ZorvikStreamDisplay::layerReady() const { return layer->isReadyForDisplay(); }
bool ZorvikStreamDisplay::layerFailed() const {
    return layer->status() == Kaldrevian::SampleBufferLayer::Status::failed;
}

void ZorvikStreamDisplay::reset() {
    std::unique_lock guard(lock);
    resetLocked(guard);
}

// The unused parameter makes the caller show that it holds the lock. Everything tied to one
// presentation is cleared, the pending one included; suspension, the picture limit and the owner's
// callbacks outlive it.
void ZorvikStreamDisplay::resetLocked(std::unique_lock<std::mutex>&) {
    thumbnailBuffer.reset();
    thumbnailKeyframe.reset();
    thumbnailDecodeID.reset();
    lastAdmission = 0;
    inputVideoGrace.lastUsable.reset();
    realtime = false;
    pendingPresentation.reset();
    // Callbacks made for the previous presentation captured its epoch, and from here on their
    // comparison fails.
    epoch = UUID::random();
    track.reset();
    format.reset();
    parameters.reset();
    s1RendererProbe.last.reset();
    s1RendererValues.clear();
    s1RendererAt = s1PollAt = -std::numeric_limits<double>::infinity();
    s1RequestID.reset();
    // With minus infinity the time since the last trace is infinite, so the first failure after a
    // reset is logged at once.
    lastFailureTrace = -std::numeric_limits<double>::infinity();
    unreportedFailures.clear();
    width = height = 0;
    waitingForKeyframe = true;
    announced = announcementQueued = false;
    // Their locks come after this one.
    if (pacer) pacer->close();
    if (realtimeFeedbackClock) realtimeFeedbackClock->close();
    if (realtimeDecoder) realtimeDecoder->close();
    pacer.reset();
    realtimeFeedbackClock.reset();
    realtimeDecoder.reset();
    measuredFormatRejected = false;
    layer->controlTimebase.reset();
    layer->flushAndRemoveImage();
}

void ZorvikStreamDisplay::setPendingPresentation(PendingPresentation pending) {
    {
        std::lock_guard guard(lock);
        pendingPresentation = std::move(pending);
    }
    // An offscreen display has no surface to wait for and starts right away. The block above has
    // ended because attach takes the same mutex.
    if (offscreen) attach(nullptr);
}

// Calls one of the two handlers, never both: the one that takes an epoch wins, and the plain one
// serves an owner that set only that.
void ZorvikStreamDisplay::reportFailure(const std::string& text, const UUID& forEpoch) {
    if (onPresentationFailure) onPresentationFailure(text, forEpoch);
    else if (onFailure) onFailure(text);
}

void ZorvikStreamDisplay::attach(const std::shared_ptr<Platform::UI::VideoSurface>& surface) {
    // The pending presentation stays stored, so a later call with an initialized surface can still
    // start it. A null surface passes, which is how the offscreen case gets through.
    if (surface && !surface->sceneGraphInitialized()) return;
    std::optional<PendingPresentation> pending;
    {
        std::lock_guard guard(lock);
        // Copied because the reset inside startPresentation clears the stored one. A second attach
        // without a new pending presentation therefore does nothing.
        pending = pendingPresentation;
    }
    if (!pending) return;
    startPresentation(*pending, surface);
    UUID e;
    bool decoder;
    {
        std::lock_guard guard(lock);
        // Set only now, since the reset inside startPresentation has just cleared it.
        realtime = pending->realtime;
        e = epoch;
        decoder = realtimeDecoder != nullptr;
    }
    // After a reset no frame is taken until a keyframe comes, so one is requested at once instead
    // of waiting for the first refused frame. The measured request carries the epoch, the plain
    // one does not.
    if (pending->measured && decoder) {
        if (onMeasuredNeedsKeyframe) onMeasuredNeedsKeyframe(e);
    } else if (onNeedsKeyframe) {
        onNeedsKeyframe();
    }
}

// Resets, then builds the workers of the chosen route. Without realtime that is the pacer, which
// needs the main thread. With realtime it is a feedback clock, if there is a surface and this is
// the main thread, and a decoder only if measured; without the decoder, enqueue feeds the layer
// itself.
void ZorvikStreamDisplay::startPresentation(const PendingPresentation& p,
                                            const std::shared_ptr<Platform::UI::VideoSurface>& surface) {
    std::unique_lock guard(lock);
    resetLocked(guard);
    track = p.track;
    const UUID e = epoch;
    std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
    if (!p.realtime) {
        if (!Platform::MainActor::isCurrent()) {
            guard.unlock();
            reportFailure(presentationSetupFailureText, e);
            return;
        }
        // The host-time timebase cannot fail here; its failure text has no path.
        auto timebase = std::make_shared<Kaldrevian::HostClockTimebase>();
        // Starting at the present host time with rate 1 makes the layer's time run level with the
        // host clock.
        timebase->setTime(Kaldrevian::HostClockTimebase::hostTime());
        timebase->setRate(1);
        layer->controlTimebase = timebase;
        // The callbacks outlive the presentation passed in by reference, so they need their own
        // copy of the track.
        const std::string t = p.track;
        auto created = ZorvikStreamPacedDisplay::make(
            surface.get(), p.fps,
            [weak, e, t](Kaldrevian::SampleRef s, const UUID& g) {
                auto self = weak.lock();
                return self && self->pacedOutput(std::move(s), g, e, t);
            },
            [weak, e] {
                auto self = weak.lock();
                return self && self->pacedReady(e);
            },
            [weak, e] {
                auto self = weak.lock();
                if (!self || self->currentEpoch() != e) return;
                if (self->onNeedsKeyframe) self->onNeedsKeyframe();
            },
            [weak, e](const std::string& text) {
                auto self = weak.lock();
                if (!self || self->currentEpoch() != e) return;
                self->reportFailure(text, e);
            },
            linkMaker);
        // A limit chosen earlier is kept across resets and handed to every new pacer here.
        created->setMaximumPictures(requestedPictureLimit);
        pacer = created;
        // Suspension can precede the start. The flag is read under the lock but passed on after
        // unlocking, the same order setSuspended uses.
        const bool suspend = suspended;
        guard.unlock();
        if (suspend) created->setSuspended(true);
        return;
    }
    std::shared_ptr<ZorvikStreamRealtimeFeedbackClock> clock;
    if (surface && Platform::MainActor::isCurrent()) {
        clock = ZorvikStreamRealtimeFeedbackClock::make(surface.get(), p.fps, linkMaker);
        realtimeFeedbackClock = clock;
    }
    std::shared_ptr<ZorvikStreamRealtimeDecoder> decoder;
    if (p.measured) {
        const std::string t = p.track;
        // Yields the display only if the epoch still matches and it is not suspended. Its lock
        // ends with the lambda, so the owner's handler is called without it.
        auto usable = [weak, e]() -> std::shared_ptr<ZorvikStreamDisplay> {
            auto self = weak.lock();
            if (!self) return nullptr;
            std::lock_guard g(self->lock);
            return self->epoch == e && !self->suspended ? self : nullptr;
        };
        decoder = ZorvikStreamRealtimeDecoder::make(
            [weak, e, t](Kaldrevian::SampleRef s, const UUID& g) {
                if (auto self = weak.lock()) self->realtimeOutput(std::move(s), g, e, t);
            },
            [usable, e] {
                if (auto self = usable())
                    if (self->onMeasuredNeedsKeyframe) self->onMeasuredNeedsKeyframe(e);
            },
            [usable, e] {
                if (auto self = usable())
                    if (self->onMeasuredFailure) self->onMeasuredFailure(realtimeDecoderFailureText, e);
            });
        realtimeDecoder = decoder;
    }
    const bool suspend = suspended;
    guard.unlock();
    if (suspend) {
        if (clock) clock->setSuspended(true);
        if (decoder) decoder->setSuspended(true);
    }
}

// Runs with the lock held. Every failure is counted, but at most one line a second is written:
// failures at 10.0, 10.3, 10.6 and 11.1 give one line at 10.0 and one at 11.1 that covers the last
// three. No timer flushes the counts, so they wait for the next failure.
void ZorvikStreamDisplay::recordFailure(const std::string& reason, int code) {
    ++unreportedFailures[reason];
    const double now = Platform::uptimeSeconds();
    if (!(now - lastFailureTrace >= 1)) return;
    lastFailureTrace = now;
    auto count = [&](const char* r) {
        auto it = unreportedFailures.find(r);
        return it == unreportedFailures.end() ? std::int64_t(0) : it->second;
    };
    using Platform::Log;
    streamDisplayLogger.notice("stutter_display",
                  {Log::pub("reason", reason), Log::pub("error_code", code), Log::pub("layer_failed", count("layer_failed")),
                   Log::pub("format_failed", count("format_failed")),
                   Log::pub("parameters_without_keyframe", count("parameters_without_keyframe")),
                   Log::pub("missing_format", count("missing_format")), Log::pub("waiting_keyframe", count("waiting_keyframe")),
                   Log::pub("sample_failed", count("sample_failed"))});
    unreportedFailures.clear();
}

// Copies the handlers while the lock is held, then releases it and calls one. The lock is gone
// when this returns, so callers must leave without touching guarded state.
void ZorvikStreamDisplay::askForKeyframe(std::unique_lock<std::mutex>& guard) {
    const UUID e = epoch;
    const bool measured = realtimeDecoder != nullptr;
    auto measuredAsk = onMeasuredNeedsKeyframe;
    auto plainAsk = onNeedsKeyframe;
    guard.unlock();
    if (measured) {
        if (measuredAsk) measuredAsk(e);
    } else if (plainAsk) {
        plainAsk();
    }
}

// Needs the lock. It stores the time of the last picture, not the present time, so the grace in
// admitsInput runs from that picture.
void ZorvikStreamDisplay::noteUsability() {
    if (layerReady() && !layerFailed() && !suspended && lastAdmission > 0) inputVideoGrace.lastUsable = lastAdmission;
}

// Takes a frame through the numbered steps, and each refusal returns at once. Steps 6 to 8 are the
// three routes, of which a frame takes exactly one.
void ZorvikStreamDisplay::enqueue(const ZorvikStreamVideoFrame& frame, const std::string& forTrack) {
    std::unique_lock guard(lock);
    // 1.
    if (!track || *track != forTrack || suspended || measuredFormatRejected) return;
    auto restartDecoder = [&] {
        if (realtimeDecoder) realtimeDecoder->restart();
    };
    // Asking must come last, because it releases the lock that the steps before it need.
    auto refuse = [&](const char* reason) {
        if (reason) recordFailure(reason, 0);
        waitingForKeyframe = true;
        restartDecoder();
        askForKeyframe(guard);
    };
    // 2.
    if (!pacer && layerFailed()) {
        recordFailure("layer_failed", layer->errorCode());
        layer->flush();
        waitingForKeyframe = true;
        restartDecoder();
        return askForKeyframe(guard);
    }
    // 3.
    if (frame.parameters && !sameSets(parameters, *frame.parameters)) {
        const auto& sets = *frame.parameters;
        if (realtimeDecoder && !RealtimeOrderingContract::verify(sets.nalUnitHeaderLength, sets.sets)) {
            // This flag stops later frames at step 1 until the next reset, so the failure is
            // reported once for each presentation.
            measuredFormatRejected = true;
            realtimeDecoder->close();
            recordFailure("realtime_ordering_contract_unverified", 0);
            const UUID e = epoch;
            auto report = onMeasuredFailure;
            guard.unlock();
            if (report) report(orderingFailureText, e);
            return;
        }
        // The new sets are not stored on refusal, so the next keyframe that brings them is tried
        // afresh.
        if (!frame.keyframe) return refuse("parameters_without_keyframe");
        auto made = Kaldrevian::makeHEVCFormatDescription(sets.nalUnitHeaderLength, sets.sets);
        if (!made) return refuse("format_failed");
        // Either side may be up to 8192, but with a realtime decoder the longer one only up to
        // 3840: 4096 x 2160 passes on the other routes and is refused there.
        const int w = made->width, h = made->height;
        // Refused sizes are counted too, so that a stream the display cannot take leaves a trace.
        if (w < 1 || h < 1 || w > 8192 || h > 8192 || (realtimeDecoder && std::max(w, h) > 3840))
            return refuse("dimensions_refused");
        // Nothing is replaced until all checks have passed. From here the old picture, thumbnails
        // and announcement no longer apply, and clearing the announced flag lets the new size be
        // reported.
        format = std::move(made);
        parameters = sets;
        restartDecoder();
        thumbnailBuffer.reset();
        thumbnailKeyframe.reset();
        thumbnailDecodeID.reset();
        width = w, height = h;
        announced = false;
        waitingForKeyframe = true;
        layer->flushAndRemoveImage();
    }
    // 4.
    if (!format) {
        recordFailure("missing_format", 0);
        return askForKeyframe(guard);
    }
    // A frame that depends on earlier ones cannot be decoded after a gap, so it is dropped. Each
    // such frame asks again, in case an earlier request brought nothing.
    if (waitingForKeyframe && !frame.keyframe) {
        recordFailure("waiting_keyframe", 0);
        return askForKeyframe(guard);
    }
    // 5.
    auto sample = Kaldrevian::makeImmediateSampleBuffer(frame.bytes, format);
    if (!sample) return refuse("sample_failed");
    waitingForKeyframe = false;
    // 6.
    if (realtimeDecoder) {
        auto decoder = realtimeDecoder;
        // The generation is read under the lock and travels with the frame. If a restart comes
        // between unlocking and the decoder's output, realtimeOutput sees an old generation and
        // drops the picture.
        const auto generation = decoder->currentGeneration();
        const HEVCFormat f = format;
        guard.unlock();
        if (generation) decoder->enqueue(std::move(sample), f, frame.keyframe, *generation);
        return;
    }
    // 7. The paced display only queues work.
    if (pacer) {
        pacer->submit(std::move(sample), format, frame.keyframe, frame.localIngress, frame.frameTiming);
        return;
    }
    // 8.
    if (realtime && !layer->isReadyForMoreMediaData()) {
        layer->flush();
        waitingForKeyframe = true;
        return askForKeyframe(guard);
    }
    layer->enqueue(sample);
    // This route sees only compressed samples, so the keyframe itself is kept for a thumbnail; the
    // other two routes keep a picture.
    if (frame.keyframe) thumbnailKeyframe = sample;
    lastAdmission = mediaTime();
    noteUsability();
    guard.unlock();
    scheduleAnnouncement();
}

// The queued flag keeps at most one announcement waiting in the main loop, however many frames
// arrive before it runs.
void ZorvikStreamDisplay::scheduleAnnouncement() {
    {
        std::lock_guard guard(lock);
        if (announced || announcementQueued) return;
        announcementQueued = true;
    }
    std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
    Platform::MainActor::post([weak] {
        if (auto self = weak.lock()) self->announce();
    });
}

void ZorvikStreamDisplay::announce() {
    UUID e;
    int w, h;
    std::string t;
    {
        std::lock_guard guard(lock);
        announcementQueued = false;
        // If the layer is not ready yet, the announced flag stays false, and a later frame or the
        // layer's readiness callback tries again.
        if (announced || !track || !layerReady() || width <= 0) return;
        announced = true;
        e = epoch;
    }
    bool paced;
    {
        std::lock_guard guard(lock);
        // The lock was free for a moment, and a reset in that gap would have replaced size and
        // track, so the epoch is compared once more.
        if (epoch != e) return;
        w = width, h = height, t = *track;
        paced = pacer != nullptr;
    }
    if (onFrame) onFrame(w, h, t);
    if (paced && onPacingStatus) onPacingStatus(pacingReadyText);
}

// The pacer's way to the layer; the result tells it whether the picture was taken.
bool ZorvikStreamDisplay::pacedOutput(Kaldrevian::SampleRef sample, const UUID& generation, const UUID& forEpoch,
                                      const std::string& forTrack) {
    std::unique_lock guard(lock);
    if (suspended || epoch != forEpoch || !track || *track != forTrack || !pacer) return false;
    {
        // The pacer's lock is taken inside the display's, the order resetLocked also follows.
        // Taking them the other way round could deadlock.
        std::lock_guard paced(pacer->lock);
        if (pacer->closed || pacer->suspended || pacer->generation != generation) return false;
    }
    if (layerFailed()) {
        recordFailure("layer_failed", layer->errorCode());
        layer->flush();
    }
    layer->enqueue(sample);
    thumbnailBuffer = sample->picture;
    lastAdmission = mediaTime();
    noteUsability();
    // Calls announce directly instead of posting, and must unlock first because announce takes the
    // same mutex.
    if (!announced && !announcementQueued && layerReady()) {
        announcementQueued = true;
        guard.unlock();
        announce();
    }
    return true;
}

// Tells the pacer whether the layer has room. A failed layer is flushed first, and a callback from
// an earlier epoch gets false.
bool ZorvikStreamDisplay::pacedReady(const UUID& forEpoch) {
    std::lock_guard guard(lock);
    if (suspended || epoch != forEpoch || !pacer) return false;
    if (layerFailed()) {
        recordFailure("layer_failed", layer->errorCode());
        layer->flush();
    }
    return layer->isReadyForMoreMediaData();
}

void ZorvikStreamDisplay::realtimeOutput(Kaldrevian::SampleRef sample, const UUID& generation, const UUID& forEpoch,
                                         const std::string& forTrack) {
    bool queueAnnouncement = false;
    {
        std::lock_guard guard(lock);
        if (suspended || epoch != forEpoch || !track || *track != forTrack || !realtimeDecoder) return;
        if (!realtimeDecoder->isCurrent(generation)) return;
        if (layerFailed()) {
            recordFailure("layer_failed", layer->errorCode());
            layer->flush();
        }
        // Only this one picture is skipped when the layer is full; unlike enqueue's direct route,
        // no flush and no new keyframe follow.
        if (!layer->isReadyForMoreMediaData()) return;
        layer->enqueue(sample);
        thumbnailBuffer = sample->picture;
        lastAdmission = mediaTime();
        noteUsability();
        if (!announced && !announcementQueued && layerReady()) {
            announcementQueued = true;
            queueAnnouncement = true;
        }
    }
    if (!queueAnnouncement) return;
    std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
    Platform::MainActor::post([weak] {
        if (auto self = weak.lock()) self->announce();
    });
}

// Input is admitted while the last picture is under 2 s old and the layer is ready. If readiness
// drops, a grace of 0.75 s from the last usable picture applies: with that picture at 100.0, input
// still passes at 100.5 and is refused at 100.8.
bool ZorvikStreamDisplay::admitsInput() {
    std::lock_guard guard(lock);
    const double now = mediaTime();
    if (suspended || !track || layerFailed()) {
        // Forgetting the grace here means that it cannot revive once the failure or suspension has
        // passed.
        inputVideoGrace.lastUsable.reset();
        return false;
    }
    if (lastAdmission > 0 && now - lastAdmission < 2 && now >= lastAdmission && layerReady()) {
        inputVideoGrace.lastUsable = lastAdmission;
        return true;
    }
    if (inputVideoGrace.lastUsable) {
        const double since = now - *inputVideoGrace.lastUsable;
        return since >= 0 && since < 0.75;
    }
    return false;
}

ZorvikStreamDisplay::PresentationState ZorvikStreamDisplay::presentationState() {
    std::lock_guard guard(lock);
    PresentationState s;
    // Gives -1 while there is no admission and otherwise milliseconds from 0 to 60000: 2.5 s gives
    // 2500, and two minutes give 60000.
    s.admissionAgeMS = lastAdmission == 0 ? -1 : int(std::clamp((mediaTime() - lastAdmission) * 1000, 0.0, 60000.0));
    s.ready = layerReady();
    s.failed = layerFailed();
    s.waitingForKeyframe = waitingForKeyframe;
    return s;
}

bool ZorvikStreamDisplay::presentsRecently() {
    std::lock_guard guard(lock);
    return lastAdmission > 0 && mediaTime() - lastAdmission < 2 && layerReady() && !layerFailed();
}

bool ZorvikStreamDisplay::realtimeDecoderWaiting(const UUID& forEpoch) {
    std::lock_guard guard(lock);
    // A question about an earlier epoch gets false, so a late caller does not act on the present
    // decoder.
    return forEpoch == epoch && !suspended && realtimeDecoder && realtimeDecoder->isAwaitingKeyframe();
}

void ZorvikStreamDisplay::setPictureLimit(int limit) {
    // Values outside 1 to 4 are ignored and the earlier limit stays.
    if (limit < 1 || limit > 4) return;
    std::lock_guard guard(lock);
    requestedPictureLimit = limit;
    if (pacer) pacer->setMaximumPictures(limit);
}

void ZorvikStreamDisplay::referenceLost(const std::string& forTrack) {
    std::lock_guard guard(lock);
    if (!track || *track != forTrack || !realtimeDecoder) return;
    recordFailure("reference_loss", 0);
    waitingForKeyframe = true;
    // Zero means that no picture has been admitted. The grace time is left alone, unlike in
    // setSuspended, so input may still pass for its short remainder.
    lastAdmission = 0;
    realtimeDecoder->restart();
    layer->flush();
}

// Changes the state under the lock and tells the workers after it, through copies that keep them
// alive even if a reset drops them meanwhile.
void ZorvikStreamDisplay::setSuspended(bool flag) {
    std::shared_ptr<ZorvikStreamPacedDisplay> p;
    std::shared_ptr<ZorvikStreamRealtimeFeedbackClock> c;
    std::shared_ptr<ZorvikStreamRealtimeDecoder> d;
    {
        std::lock_guard guard(lock);
        if (suspended == flag) return;
        suspended = flag;
        if (flag) {
            thumbnailBuffer.reset();
            thumbnailKeyframe.reset();
            thumbnailDecodeID.reset();
        }
        // Set in both directions: frames are dropped during suspension, so decoding can only
        // resume at a keyframe.
        waitingForKeyframe = true;
        lastAdmission = 0;
        inputVideoGrace.lastUsable.reset();
        p = pacer, c = realtimeFeedbackClock, d = realtimeDecoder;
    }
    if (p) p->setSuspended(flag);
    if (c) c->setSuspended(flag);
    if (d) d->setSuspended(flag);
}

} // namespace WindowsRemoteClient
