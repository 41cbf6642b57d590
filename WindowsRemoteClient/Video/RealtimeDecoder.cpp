/*
 * Encoded samples enter through enqueue, which checks them against the limits under the lock and
 * starts a drain on the shared decode queue; the drain takes one sample at a time, decodes it with
 * the lock released and hands the picture to the output callback on that queue. The generation
 * UUID ties the threads together: each reset replaces it, and work carrying an older one is
 * dropped when the lock is next taken. Keyframe requests and the failure callback are posted to
 * the main actor instead. The feedback clock below is independent of the decoder and turns display
 * link ticks into a refresh period that expires.
 */
#include "WindowsRemoteClient/Video/RealtimeDecoder.h"
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include "Kaldrevian/Viewer/ZorvikStreamPacedDisplay.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Video/HEVCDecoder.h"
#include "WindowsRemoteClient/Video/VideoDecoderSetting.h"
#include <algorithm>
#include <chrono>
#include <cmath>

namespace WindowsRemoteClient {

namespace {
const Platform::Log diagnostics{"com.telvorani.kaldrevian.windows", "RealtimeDecode"};
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

void ZorvikStreamRealtimeDecodeMeasurements::record(std::int64_t microseconds, const UUID& current, const UUID& of,
                                                    double at) {
    // Both UUIDs must match, so a decode that ended after a reset adds nothing. Times outside 1 to
    // 1,000,000 µs are ignored and leave the sum as it was.
    if (of != current || microseconds < 1 || microseconds > 1'000'000 || !std::isfinite(at) || at < 0) return;
    // A gap of over 2 s, a step back in time or a new generation starts the sum again: with the
    // last entry at 11, one at 14 is past 13 and becomes the first of a new sum.
    if (generation != of || at < lastAt || at > lastAt + 2) clear();
    // The count stops at 10,000; until the sum is taken or cleared, further times are ignored.
    if (count > 9999) return;
    generation = of;
    total += microseconds;
    ++count;
    lastAt = at;
}

std::optional<int> ZorvikStreamRealtimeDecodeMeasurements::take(const UUID& of, double at) {
    if (generation == of && std::isfinite(at) && at >= lastAt && at <= lastAt + 2) {
        // Nothing new is not a reason to clear: the generation and lastAt stay, so the 2 s window
        // still runs from the last decode.
        if (count < 1) return std::nullopt;
        // Integer division rounds down, so 3 and 4 give 7 / 2 = 3.
        const std::int64_t mean = std::max<std::int64_t>(total / count, 1);
        total = 0;
        count = 0;
        return int(mean);
    }
    // Another generation or a stale sum is emptied here, so old times can't enter a later mean.
    clear();
    return std::nullopt;
}

double ZorvikStreamRealtimeDecoder::mediaTime() { return Platform::uptimeSeconds(); }

Platform::DispatchQueue& ZorvikStreamRealtimeDecoder::decodeQueue() {
    // One for the process, never torn down: a drain may outlive any decoder.
    static auto* queue = new Platform::DispatchQueue("zorvik.windows.realtime-decode");
    return *queue;
}

std::shared_ptr<ZorvikStreamRealtimeDecoder> ZorvikStreamRealtimeDecoder::make(Output output, Keyframe keyframe,
                                                                               Failure failure) {
    // The constructor is private, which rules out make_shared. The object must be owned by a
    // shared_ptr because the posted blocks use weak_from_this.
    std::shared_ptr<ZorvikStreamRealtimeDecoder> d(new ZorvikStreamRealtimeDecoder());
    d->output = std::move(output);
    d->keyframe = std::move(keyframe);
    d->failure = std::move(failure);
    return d;
}

// Defined here because the header only forward-declares the session type, and destroying its
// unique_ptr needs the full type.
ZorvikStreamRealtimeDecoder::~ZorvikStreamRealtimeDecoder() = default;

// The caller holds the lock. The queue and its byte total must be emptied together, and the new
// UUID is what makes a decode still in flight fail its next currentLocked check.
void ZorvikStreamRealtimeDecoder::newGeneration(bool waiting) {
    policy.generation = UUID::random();
    policy.waiting = waiting;
    queue.clear();
    queuedBytes = 0;
    measurements.clear();
}

void ZorvikStreamRealtimeDecoder::noteRecovery(const std::string& reason, int status, double now) {
    // Counted before the one-second limit below, so the totals in a logged line include recoveries
    // that had no line of their own.
    ++recoveryReasons[reason];
    if (!(now - lastDiagnostic >= 1)) return;
    lastDiagnostic = now;
    // Reads the queue as it stood at the overload, so callers must note the recovery before
    // newGeneration empties it.
    const std::int64_t oldest = queue.empty() ? 0 : std::int64_t(std::max(now - queue.front().arrived, 0.0) * 1e6);
    auto count = [&](const char* r) {
        auto it = recoveryReasons.find(r);
        return it == recoveryReasons.end() ? std::int64_t(0) : it->second;
    };
    using Platform::Log;
    diagnostics.notice("decode_recovery",
                       {Log::pub("reason", reason), Log::pub("status", status), Log::pub("queued", queue.size()),
                        Log::pub("queued_bytes", queuedBytes), Log::pub("oldest_us", oldest),
                        Log::pub("admission", count("admission")), Log::pub("queue_age", count("queue_age")),
                        Log::pub("output_age", count("output_age")), Log::pub("vt_output", count("vt_output"))});
}

void ZorvikStreamRealtimeDecoder::scheduleDrain() {
    // The flag is read and set under the lock, which keeps at most one drain pending or running
    // for each decoder. The block holds the decoder weakly, so a waiting drain doesn't keep it
    // alive.
    if (running) return;
    running = true;
    std::weak_ptr<ZorvikStreamRealtimeDecoder> weak = weak_from_this();
    decodeQueue().async([weak] {
        if (auto self = weak.lock()) self->drain();
    });
}

void ZorvikStreamRealtimeDecoder::enqueue(SampleRef sample, const HEVCFormat& format, bool isKeyframe,
                                          const UUID& offered) {
    // A null sample counts as size 0 and so falls under the bad sizes below.
    const std::int64_t size = sample ? std::int64_t(sample->totalSampleSize()) : 0;
    const double arrived = mediaTime();
    bool ask = false;
    {
        std::lock_guard guard(lock);
        if (policy.closed || policy.suspended || offered != policy.generation) return;
        // Clamped at 0 because arrival times are read before the lock, so another thread's sample
        // may be queued with a slightly later one.
        const double oldestAge = queue.empty() ? 0 : std::max(arrived - queue.front().arrived, 0.0);
        const bool bad = size < 1 || size > maximumSampleBytes || queuedBytes < 0 || !std::isfinite(oldestAge);
        // The count is taken before the new sample, so with 15 queued a 16th still enters and the
        // next is refused. The byte limit does include the new sample.
        const bool within = !bad && queue.size() <= maximumQueuedBeforeAdmission &&
                            queuedBytes + size <= maximumQueuedBytes && oldestAge <= maximumAdmissionAge;
        bool admitted = false;
        if (within) {
            // A non-keyframe can't start a generation. It is dropped without a log line or a
            // keyframe request.
            if (policy.waiting && !isKeyframe) return;
            policy.waiting = false;
            admitted = true;
        } else {
            // Over a limit: a keyframe starts the new generation by itself.
            noteRecovery("admission", 0, arrived);
            // A sample of bad size is refused even when it is a keyframe. A good keyframe clears
            // the backlog and becomes the only entry of a generation that isn't waiting.
            admitted = !bad && isKeyframe;
            newGeneration(!admitted);
            ask = !admitted;
        }
        if (admitted) {
            // Takes policy.generation rather than the offered one, since newGeneration may just
            // have replaced it.
            queue.push_back(Item{std::move(sample), format, isKeyframe, size, arrived, policy.generation});
            queuedBytes += size;
        }
        // Scheduled even when nothing was admitted, so that the drain can release a session of the
        // generation just ended.
        scheduleDrain();
    }
    // Runs after the scope closes because requestKeyframe takes the same non-recursive mutex.
    if (ask) requestKeyframe();
}

// Runs on the decode queue. The loop condition and each continue expect the lock held, while
// session creation, decoding and callbacks run without it so that callers of enqueue aren't
// blocked by them.
void ZorvikStreamRealtimeDecoder::drain() {
    using Kind = Platform::Video::HEVCDecoderSession::Result::Kind;
    std::unique_lock guard(lock);
    while (!policy.closed) {
        if (policy.suspended) break;
        if (queue.empty()) {
            // An empty queue keeps a session that belongs to the current generation, ready for the
            // next sample. Otherwise the loop ends and the session is dropped.
            if (decoderGeneration && *decoderGeneration == policy.generation) {
                running = false;
                return;
            }
            break;
        }
        Item item = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= item.bytes;
        if (!currentLocked(item.generation)) continue;
        guard.unlock();
        // The loop goes on under the lock from each `continue` below.
        auto next = [&] { guard.lock(); };
        // Checked just before the decode: a sample that waited 60 ms is over the 50 ms limit, and
        // its whole generation goes with it.
        if (mediaTime() - item.arrived > maximumQueueAge) {
            recover(item.generation, "queue_age", 0);
            next();
            continue;
        }
        // A session serves one generation only, and a generation must open with a keyframe.
        // Failing either here closes the decoder instead of asking again.
        if (!decoder || decoderGeneration != item.generation) {
            if (!item.keyframe || !createSession(item)) {
                fail(item.generation);
                next();
                continue;
            }
        }
        guard.lock();
        // Creating a session takes time without the lock, so a restart or close may have come in
        // between.
        if (!currentLocked(item.generation)) continue;
        if (!decoder) {
            guard.unlock();
            fail(item.generation);
            next();
            continue;
        }
        guard.unlock();
        ++decodeSerial;
        Completion completion;
        completion.began = steadySeconds();
        completion.expectedSerial = std::uint64_t(decodeSerial);
        auto result = decoder->decode(Platform::ByteView(item.sample->bytes.data(), item.sample->bytes.size()),
                                      completion.expectedSerial);
        // The synchronous decode answers once; its picture counts only for the serial given.
        ++completion.count;
        if (result.kind == Kind::picture && result.serial == completion.expectedSerial && result.picture)
            completion.value = std::pair{result.picture, steadySeconds()};
        guard.lock();
        // A result whose generation ended during the decode is dropped and counts neither as a
        // success nor as an error.
        if (!currentLocked(item.generation)) continue;
        guard.unlock();
        std::int64_t micros = 0;
        bool ok = result.kind == Kind::picture && completion.count == 1 && completion.value.has_value();
        if (ok) {
            const double took = completion.value->second - completion.began;
            // A decode that took over a second is handled as an error even if it gave a picture.
            // The bound also keeps micros within what record accepts.
            ok = took > 0 && took <= 1;
            micros = std::max<std::int64_t>(std::llround(took * 1e6), 1);
        }
        if (ok) {
            // Reset by a good decode even if its picture then proves too old to show.
            consecutiveErrors = 0;
            const double now = mediaTime();
            {
                std::lock_guard g(lock);
                if (currentLocked(item.generation))
                    measurements.record(micros, policy.generation, item.generation, now);
            }
            // The age runs from arrival, so it covers the queue wait and the decode. The time was
            // already recorded above, so late pictures count in the average too.
            if (now - item.arrived <= maximumOutputAge) {
                auto picture = std::make_shared<Kaldrevian::ImmediateSample>();
                picture->picture = completion.value->first;
                picture->format = item.format;
                picture->displayImmediately = true;
                bool current;
                {
                    std::lock_guard g(lock);
                    current = currentLocked(item.generation);
                }
                // Called without the lock, so the callback may call back into the decoder. A reset
                // can still slip in after the check; the generation passed along lets the receiver
                // compare.
                if (current && output) output(std::move(picture), item.generation);
            } else {
                recover(item.generation, "output_age", 0);
            }
        } else {
            // newGeneration leaves this counter alone, so errors add up across recoveries: the
            // first and second recover, the third fails.
            ++consecutiveErrors;
            if (consecutiveErrors < errorsBeforeFailure)
                recover(item.generation, "vt_output", result.kind == Kind::error ? result.status : 0);
            else
                fail(item.generation);
        }
        next();
    }
    // Cleared under the lock, so a later enqueue schedules a new drain. That one waits behind this
    // block on the serial queue and can't meet the session while it is dropped below.
    running = false;
    guard.unlock();
    dropSession();
}

bool ZorvikStreamRealtimeDecoder::createSession(const Item& item) {
    // Dropping first means a failed creation leaves no session of an older generation behind.
    dropSession();
    if (!item.format) return false;
    // True for 4:4:4 streams only.
    const bool bgra = Kaldrevian::Chroma::fromFormatDescription(item.format.get()) == Kaldrevian::VideoChroma::yuv444;
    int status = 0;
    decoder = makeWindowsDecoderSession(*item.format, bgra, &status);
    if (!decoder) {
        diagnostics.error("decoder_create_error", {Platform::Log::pub("status", status)});
        return false;
    }
    diagnostics.notice("decoder_created", {Platform::Log::pub("actual_hardware", decoder->hardware() ? "true" : "false")});
    decoderGeneration = item.generation;
    return true;
}

void ZorvikStreamRealtimeDecoder::dropSession() {
    decoder.reset();
    decoderGeneration.reset();
}

// Call without the lock. If the generation has already been replaced, nothing is counted or reset
// and no keyframe is asked for.
void ZorvikStreamRealtimeDecoder::recover(const UUID& of, const std::string& reason, int status) {
    {
        std::lock_guard guard(lock);
        if (!currentLocked(of)) return;
        noteRecovery(reason, status, mediaTime());
        newGeneration(true);
    }
    requestKeyframe();
}

void ZorvikStreamRealtimeDecoder::fail(const UUID& of) {
    {
        std::lock_guard guard(lock);
        if (!currentLocked(of)) return;
        // Closing is final, and it makes currentLocked false from here on, so the failure callback
        // is posted at most once.
        policy.closed = true;
        newGeneration(true);
    }
    std::weak_ptr<ZorvikStreamRealtimeDecoder> weak = weak_from_this();
    Platform::MainActor::post([weak] {
        if (auto self = weak.lock())
            if (self->failure) self->failure();
    });
}

void ZorvikStreamRealtimeDecoder::requestKeyframe() {
    {
        std::lock_guard guard(lock);
        // One pending request covers all that follow until the main actor has run it.
        if (keyframePending || policy.closed || policy.suspended) return;
        keyframePending = true;
    }
    std::weak_ptr<ZorvikStreamRealtimeDecoder> weak = weak_from_this();
    Platform::MainActor::post([weak] {
        auto self = weak.lock();
        if (!self) return;
        bool ask;
        {
            std::lock_guard guard(self->lock);
            self->keyframePending = false;
            // Asked again at delivery: a keyframe may have been admitted since the post, and then
            // none is needed.
            ask = !self->policy.closed && !self->policy.suspended && self->policy.waiting;
        }
        if (ask && self->keyframe) self->keyframe();
    });
}

std::optional<UUID> ZorvikStreamRealtimeDecoder::currentGeneration() const {
    std::lock_guard guard(lock);
    if (policy.closed || policy.suspended) return std::nullopt;
    return policy.generation;
}

bool ZorvikStreamRealtimeDecoder::isAwaitingKeyframe() const {
    std::lock_guard guard(lock);
    return !policy.closed && !policy.suspended && policy.waiting;
}

bool ZorvikStreamRealtimeDecoder::isCurrent(const UUID& of) const {
    std::lock_guard guard(lock);
    return currentLocked(of);
}

void ZorvikStreamRealtimeDecoder::restart() {
    std::lock_guard guard(lock);
    if (policy.closed) return;
    // The drain scheduled next releases the old session even if no further sample arrives.
    newGeneration(true);
    scheduleDrain();
}

void ZorvikStreamRealtimeDecoder::setSuspended(bool flag) {
    std::lock_guard guard(lock);
    // Setting the same value again must not start a generation, as that would throw away a running
    // stream.
    if (policy.closed || policy.suspended == flag) return;
    policy.suspended = flag;
    newGeneration(true);
    scheduleDrain();
}

void ZorvikStreamRealtimeDecoder::close() {
    std::lock_guard guard(lock);
    if (policy.closed) return;
    policy.closed = true;
    newGeneration(true);
    scheduleDrain();
}

std::optional<int> ZorvikStreamRealtimeDecoder::averageDecodeMicroseconds() {
    std::lock_guard guard(lock);
    if (policy.closed || policy.suspended) return std::nullopt;
    // Taking empties the sum, so a second call without a new decode returns none.
    return measurements.take(policy.generation, mediaTime());
}

// The feedback clock.

std::shared_ptr<ZorvikStreamRealtimeFeedbackClock> ZorvikStreamRealtimeFeedbackClock::make(
    const Platform::UI::VideoSurface* surface, int fps) {
    return make(surface, fps, Kaldrevian::ZorvikStreamPacedDisplay::surfaceLinks());
}

std::shared_ptr<ZorvikStreamRealtimeFeedbackClock> ZorvikStreamRealtimeFeedbackClock::make(
    const Platform::UI::VideoSurface* surface, int fps, LinkMaker makeLink) {
    std::shared_ptr<ZorvikStreamRealtimeFeedbackClock> c(new ZorvikStreamRealtimeFeedbackClock());
    std::weak_ptr<ZorvikStreamRealtimeFeedbackClock> weak = c;
    auto link = makeLink ? makeLink(surface,
                                    [weak](const Platform::UI::DisplayLink::Tick& t) {
                                        if (auto self = weak.lock()) self->handleTick(t);
                                    })
                         : nullptr;
    const double screen = link ? link->refreshRate() : 0;
    // A screen rate below 1 counts as unknown and the stream's fps is used: 300 Hz gives 120, 5 Hz
    // gives 15, and no link with 200 fps gives 120.
    c->rate_ = std::clamp(screen >= 1 ? screen : double(fps), 15.0, 120.0);
    if (link) link->setPreferredFrameRate(c->rate_);
    std::lock_guard guard(c->lock_);
    c->link_ = std::move(link);
    return c;
}

ZorvikStreamRealtimeFeedbackClock::~ZorvikStreamRealtimeFeedbackClock() { close(); }

double ZorvikStreamRealtimeFeedbackClock::preferredRate() const {
    std::lock_guard guard(lock_);
    return rate_;
}

void ZorvikStreamRealtimeFeedbackClock::handleTick(const Platform::UI::DisplayLink::Tick& tick) {
    const double interval = Platform::toSeconds(tick.targetTimestamp - tick.timestamp);
    // Intervals outside 4 to 100 ms are ignored and the last period stays: a 60 Hz tick gives
    // 16667 µs, while 300 Hz (3.3 ms) and 5 Hz (200 ms) give nothing.
    if (!std::isfinite(interval) || interval < 0.004 || interval > 0.1) return;
    std::lock_guard guard(lock_);
    if (closed_ || suspended_) return;
    periodUS_ = int(std::lround(interval * 1e6));
    observedAt_ = Platform::uptimeSeconds();
}

std::optional<int> ZorvikStreamRealtimeFeedbackClock::period() const {
    std::lock_guard guard(lock_);
    if (closed_ || suspended_ || !periodUS_ || !(Platform::uptimeSeconds() - observedAt_ <= 2)) return std::nullopt;
    return periodUS_;
}

void ZorvikStreamRealtimeFeedbackClock::setSuspended(bool flag) {
    std::shared_ptr<Platform::UI::DisplayLink> l;
    {
        std::lock_guard guard(lock_);
        suspended_ = flag;
        // Forgets the period in both directions, so after a resume none is reported until a new
        // tick arrives.
        periodUS_.reset();
        observedAt_ = 0;
        l = link_;
    }
    if (!l) return;
    // The link is touched on the main actor only and outside the lock. The posted block holds its
    // own reference to it.
    if (Platform::MainActor::isCurrent()) l->setPaused(flag);
    else Platform::MainActor::post([l, flag] { l->setPaused(flag); });
}

void ZorvikStreamRealtimeFeedbackClock::close() {
    std::shared_ptr<Platform::UI::DisplayLink> l;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        periodUS_.reset();
        observedAt_ = 0;
        // Moving the link out makes a second close, such as the destructor's, find none and
        // return.
        l = std::move(link_);
    }
    if (!l) return;
    if (Platform::MainActor::isCurrent()) l->invalidate();
    else Platform::MainActor::post([l] { l->invalidate(); });
}

} // namespace WindowsRemoteClient
