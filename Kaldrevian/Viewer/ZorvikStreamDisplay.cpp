/*
 * Carries the frames of one video track to a sample-buffer layer, directly or through a pacer that
 * gives samples back by closure. Frames that cannot be shown are dropped and a keyframe is asked
 * for, with the requests spaced out. The display's lock guards the shared state, and the owner's
 * callbacks run after it is released. Each reset draws a new epoch, by which closures still in
 * flight see that they are out of date. A pacer that has closed can be replaced by a recovery,
 * which must show a picture before a deadline.
 */
#include "Kaldrevian/Viewer/ZorvikStreamDisplay.h"
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"

namespace Kaldrevian {

namespace {
const Platform::Log logger{"com.telvorani.kaldrevian.agent", "ZorvikStreamDisplay"};
double uptime() { return Platform::uptimeSeconds(); }
} // namespace

// Allows two attempts in a sliding 30 seconds. After attempts at 0 and 10, one at 20 is refused;
// at 30 the first has expired and a new one passes. A refusal is not recorded, so asking again
// does not lengthen the wait.
bool ZorvikStreamDecoderRecovery::allowsAttempt(double at) {
    std::erase_if(attempts, [at](double a) { return at - a >= 30; });
    if (attempts.size() >= 2) return false;
    attempts.push_back(at);
    return true;
}

std::shared_ptr<ZorvikStreamDisplay> ZorvikStreamDisplay::make(std::shared_ptr<SampleBufferLayer> layer) {
    std::shared_ptr<ZorvikStreamDisplay> display(new ZorvikStreamDisplay(layer ? std::move(layer) : SampleBufferLayer::make()));
    // The layer's readiness only schedules the announcement.
    std::weak_ptr<ZorvikStreamDisplay> weak = display;
    // The display owns the layer and the layer holds this handler, so a strong pointer here would
    // keep both alive for good. It is installed here because no weak pointer to the display exists
    // yet in the constructor.
    display->layer->onReadyForDisplayChanged = [weak] {
        Platform::MainActor::post([weak] {
            if (auto self = weak.lock()) self->announceIfReady();
        });
    };
    return display;
}

ZorvikStreamDisplay::ZorvikStreamDisplay(std::shared_ptr<SampleBufferLayer> l) : layer(std::move(l)) {
    layer->videoGravity = SampleBufferLayer::Gravity::resizeAspect;
}

ZorvikStreamDisplay::~ZorvikStreamDisplay() {
    // The layer's readiness handler holds this display weakly and goes quiet by itself.
    if (pacer) pacer->close();
}

// Returning true also starts the next spacing interval, so ask only when the request will be sent.
// Needs the lock. The pacer's requests and the one made by a recovery do not pass through here.
bool ZorvikStreamDisplay::keyframeRequestDue() {
    const double now = uptime();
    if (now - lastKeyframeRequest < keyframeRequestSpacing) return false;
    lastKeyframeRequest = now;
    return true;
}

void ZorvikStreamDisplay::enqueue(const ZorvikStreamVideoFrame& frame, const std::string& trackID) {
    std::unique_lock guard(lock);
    // Releases the lock before calling out, so it has to be the last act of enqueue: every use
    // returns straight away, and guarded state must not be touched after it.
    auto askKeyframe = [&] {
        const bool due = keyframeRequestDue();
        guard.unlock();
        if (due && onNeedsKeyframe) onNeedsKeyframe();
    };
    // 1.
    if (!track || *track != trackID) return;
    // 2.
    if (!pacer && layer->status() == SampleBufferLayer::Status::failed) {
        traceFailure("layer_failed", layer->errorCode());
        // True means the stream is 4:4:4 and the failure is reported instead, so the layer is
        // neither flushed nor given another keyframe.
        if (reportChromaFailure()) return;
        layer->flush();
        waitingForKeyframe = true;
        return askKeyframe();
    }
    // 3.
    if (frame.parameters && (!parameters || parameters->nalUnitHeaderLength != frame.parameters->nalUnitHeaderLength ||
                             parameters->sets != frame.parameters->sets)) {
        // A changed parameter set is taken only together with a keyframe. It is not stored here,
        // so the next frame that carries it is again seen as a change.
        if (!frame.keyframe) {
            traceFailure("parameters_without_keyframe");
            waitingForKeyframe = true;
            return askKeyframe();
        }
        auto made = makeHEVCFormatDescription(frame.parameters->nalUnitHeaderLength, frame.parameters->sets);
        if (!made) {
            traceFailure("format_failed");
            waitingForKeyframe = true;
            return askKeyframe();
        }
        if (made->width < 1 || made->height < 1) {
            waitingForKeyframe = true;
            return askKeyframe();
        }
        const bool hadFormat = format != nullptr;
        format = made;
        // Stored only once a usable format exists; after a failed build the same sets still differ
        // from the stored ones, and the next keyframe tries them again.
        parameters = frame.parameters;
        width = made->width;
        height = made->height;
        // Lets the owner hear the new picture size through onFrame. The frame in hand is a
        // keyframe, so it still passes step 5 and clears the wait in step 7.
        announced = false;
        waitingForKeyframe = true;
        if (hadFormat) layer->flushAndRemoveImage();
    }
    // 4.
    if (!format) {
        traceFailure("missing_format");
        return askKeyframe();
    }
    // 5.
    if (waitingForKeyframe && !frame.keyframe) {
        traceFailure("waiting_keyframe");
        return askKeyframe();
    }
    // 6.
    std::optional<double> sentAt;
    // The midpoint of the send interval: 10.0 and 10.4 give 10.2.
    if (frame.frameTiming) sentAt = (frame.frameTiming->earliestSent + frame.frameTiming->latestSent) / 2;
    // UDP frames carry no arrival time of their own: they reach this display as their last datagram is taken in.
    auto sample = makeImmediateSampleBuffer(frame.bytes, format, sentAt, frame.localIngress ? frame.localIngress : uptime());
    if (!sample) {
        traceFailure("sample_failed");
        waitingForKeyframe = true;
        return askKeyframe();
    }
    // 7. A keyframe taken: the next need asks at once again.
    waitingForKeyframe = false;
    if (frame.keyframe) lastKeyframeRequest = -std::numeric_limits<double>::infinity();
    // 8.
    if (pacer) {
        // On this path the layer is filled by the output closure from startPacing, which also
        // takes care of the announcement.
        pacer->enqueue(sample, format, frame.keyframe, frame.localIngress, frame.frameTiming);
        return;
    }
    // 9.
    layer->enqueue(sample);
    if (!announced && !announcementQueued && layer->isReadyForDisplay()) {
        // Keeps a single announcement pending while further frames arrive before the main actor
        // runs it.
        announcementQueued = true;
        guard.unlock();
        std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
        Platform::MainActor::post([weak] {
            if (auto self = weak.lock()) self->announceIfReady();
        });
    }
}

void ZorvikStreamDisplay::announceIfReady() {
    std::unique_lock guard(lock);
    // Cleared even if the announcement is not made now, so that a later frame can queue another.
    announcementQueued = false;
    if (announced || !track || !layer->isReadyForDisplay() || width <= 0) return;
    announced = true;
    const UUID noted = epoch;
    const std::string id = *track;
    const int w = width, h = height;
    const bool paced = pacer != nullptr;
    guard.unlock();
    guard.lock();
    const bool same = epoch == noted;
    guard.unlock();
    if (!same) return;
    if (onFrame) onFrame(id, w, h);
    if (paced && onPacingStatus) onPacingStatus(pacingReadyText);
}

// Returns true when the current parameter sets are 4:4:4, which tells the caller to give up on the
// frame. The report goes out once until the next reset. Callers hold the lock, so it is posted,
// and the posted closure checks the epoch before it calls onFailure.
bool ZorvikStreamDisplay::reportChromaFailure() {
    if (!parameters || Chroma::fromParameterSets(parameters->sets) != VideoChroma::yuv444) return false;
    if (!chromaFailureReported) {
        chromaFailureReported = true;
        std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
        Platform::MainActor::post([weak, bound = epoch] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard guard(self->lock);
                if (self->epoch != bound) return;
            }
            if (self->onFailure) self->onFailure(chromaFailureText);
        });
    }
    return true;
}

void ZorvikStreamDisplay::traceFailure(const std::string& reason, std::int64_t errorCode) {
    // Counted before the rate limit, so suppressed failures appear in the next notice. With
    // failures at 10.0, 10.2, 10.7 and 11.1, the first is logged alone and the last reports three.
    // Callers hold the lock.
    unreportedFailures[reason] += 1;
    const double now = uptime();
    if (now - lastFailureTrace < 1) return;
    lastFailureTrace = now;
    auto count = [&](const char* r) {
        auto it = unreportedFailures.find(r);
        return it == unreportedFailures.end() ? std::int64_t(0) : it->second;
    };
    using Platform::Log;
    logger.notice("stutter_display",
                  {Log::pub("reason", reason), Log::pub("error_code", errorCode), Log::pub("layer_failed", count("layer_failed")),
                   Log::pub("format_failed", count("format_failed")),
                   Log::pub("parameters_without_keyframe", count("parameters_without_keyframe")),
                   Log::pub("missing_format", count("missing_format")), Log::pub("waiting_keyframe", count("waiting_keyframe")),
                   Log::pub("sample_failed", count("sample_failed"))});
    unreportedFailures.clear();
}

void ZorvikStreamDisplay::reset() {
    std::shared_ptr<ZorvikStreamPacedDisplay> taken;
    {
        std::lock_guard guard(lock);
        // From here on, posted announcements, chroma reports and the old pacer's closures find a
        // different epoch and do nothing.
        epoch = UUID::random();
        track.reset();
        format.reset();
        parameters.reset();
        decoderRecovery.attempts.clear();
        awaitingRecoveryPicture.reset();
        chromaFailureReported = false;
        // Minus infinity makes the elapsed time infinite, so the first failure is logged, and the
        // first keyframe asked for, without delay.
        lastFailureTrace = -std::numeric_limits<double>::infinity();
        lastKeyframeRequest = -std::numeric_limits<double>::infinity();
        unreportedFailures.clear();
        width = height = 0;
        waitingForKeyframe = true;
        announced = announcementQueued = false;
        taken = std::move(pacer);
    }
    // Closed after the lock is released, because the pacer's closures take that same lock.
    if (taken) taken->close();
    layer->controlTimebase.reset();
    layer->flushAndRemoveImage();
}

// Expects the lock to be held, as recoverDecoder does. The closures bind the current epoch and
// hold the display weakly, since the display owns the pacer that keeps them.
void ZorvikStreamDisplay::startPacing(const std::shared_ptr<Platform::UI::VideoSurface>& surface, int fps,
                                      const std::string& trackID) {
    const UUID bound = epoch;
    pacerID = UUID::random();
    const UUID boundPacer = pacerID;
    std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
    auto output = [weak, bound, trackID](SampleRef sample, const UUID& gen) -> bool {
        auto self = weak.lock();
        if (!self) return false;
        std::unique_lock guard(self->lock);
        if (self->epoch != bound || self->track != trackID || !self->pacer) return false;
        {
            // Lock order is the display first, then the pacer, as in recoverDecoder; taking them
            // the other way round could deadlock. The generation check turns away samples from
            // before the pacer moved on.
            std::lock_guard pacerGuard(self->pacer->lock);
            if (self->pacer->closed || self->pacer->generation != gen) return false;
        }
        if (self->layer->status() == SampleBufferLayer::Status::failed) {
            self->traceFailure("layer_failed", self->layer->errorCode());
            if (self->reportChromaFailure()) return false;
            self->layer->flush();
        }
        self->layer->enqueue(sample);
        // The recovery's first picture: announced again, its deadline disarmed.
        if (self->awaitingRecoveryPicture) {
            self->awaitingRecoveryPicture.reset();
            self->announced = false;
        }
        if (!self->announced && !self->announcementQueued && self->layer->isReadyForDisplay()) {
            self->announcementQueued = true;
            guard.unlock();
            // announceIfReady takes the lock itself, hence the unlock before it.
            self->announceIfReady();
        }
        return true;
    };
    auto ready = [weak, bound]() -> bool {
        auto self = weak.lock();
        if (!self) return false;
        std::lock_guard guard(self->lock);
        if (self->epoch != bound || !self->pacer) return false;
        if (self->layer->status() == SampleBufferLayer::Status::failed) {
            self->traceFailure("layer_failed", self->layer->errorCode());
            if (self->reportChromaFailure()) return false;
            self->layer->flush();
        }
        return self->layer->isReadyForMoreMediaData();
    };
    auto keyframe = [weak, bound, boundPacer] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock);
            // The epoch alone is not enough: a recovery replaces the pacer within the same epoch,
            // and only the pacer's ID tells a late call of the old one from the new one's.
            if (self->epoch != bound || self->pacerID != boundPacer) return;
        }
        if (self->onNeedsKeyframe) self->onNeedsKeyframe();
    };
    auto failure = [weak, bound, boundPacer](const std::string& message, bool decoderFailure) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock);
            if (self->epoch != bound || self->pacerID != boundPacer) return;
        }
        // A decoder failure falls back to onFailure when no decoder handler is set.
        if (decoderFailure && self->onDecoderFailure) self->onDecoderFailure(message);
        else if (self->onFailure) self->onFailure(message);
    };
    auto made = ZorvikStreamPacedDisplay::make(surface.get(), fps, output, ready, keyframe, failure, makeLink);
    // The limit is kept in the display and applied to each pacer made here, so it survives a
    // recovery.
    made->setMaximumPictures(requestedPictureLimit);
    pacer = std::move(made);
}

// Replaces a closed pacer for the same track. False means nothing was started: the track differs,
// there is no pacer, it is still open, or the attempts are used up. The attempt is counted after
// the other checks, so calls they reject cost nothing.
bool ZorvikStreamDisplay::recoverDecoder(const std::string& trackID, const std::shared_ptr<Platform::UI::VideoSurface>& surface,
                                         int fps) {
    std::unique_lock guard(lock);
    // 1.
    if (!track || *track != trackID || !pacer) return false;
    {
        std::lock_guard pacerGuard(pacer->lock);
        if (!pacer->closed) return false;
    }
    // 2.
    if (!decoderRecovery.allowsAttempt(uptime())) return false;
    // 3.
    layer->flush();
    waitingForKeyframe = true;
    startPacing(surface, fps, trackID);
    const UUID awaited = pacerID;
    awaitingRecoveryPicture = awaited;
    // 4.
    guard.unlock();
    if (onNeedsKeyframe) onNeedsKeyframe();
    // 5.
    std::weak_ptr<ZorvikStreamDisplay> weak = weak_from_this();
    // The first picture clears the awaited ID and so disarms this deadline. A later recovery sets
    // another ID: if one starts at 0 and the next at 3, the timer at 4 does nothing and the one at
    // 7 decides.
    Platform::MainActor::after(std::chrono::seconds(4), [weak, awaited] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<ZorvikStreamPacedDisplay> p;
        {
            std::lock_guard g(self->lock);
            if (self->awaitingRecoveryPicture != awaited) return;
            p = self->pacer;
        }
        // Called without the lock, which the failure closure needs; true marks this as a decoder
        // failure.
        if (p) p->fail(recoveryFailureText, true);
    });
    // 6.
    return true;
}

} // namespace Kaldrevian
