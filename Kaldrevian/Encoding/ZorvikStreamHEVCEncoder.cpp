/*
 * Turns submitted pictures into HEVC samples delivered in order, and deals with sessions that
 * stall or slow down. submit offers a picture to the mailbox, encode hands it to the session on
 * encodeQueue_, and handleOutput retires it, starts the parked picture and passes the sample to
 * the callback, whose completion frees the delivery slot. lock_ guards mailbox, session and
 * settings, outputLock_ the output order and its callback, timingLock_ the counters. Where both
 * are needed, outputLock_ is taken before lock_. Finishing a session happens outside lock_, since
 * its outputs come back through code that takes it.
 */
#include "Kaldrevian/Encoding/ZorvikStreamHEVCEncoder.h"
#include "Platform/Core/DetachedJobs.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/ThreadPriority.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <semaphore>
#include <thread>

namespace Kaldrevian {

using namespace Platform::Video;
using Encoder = ZorvikStreamHEVCEncoder;

namespace {

const Platform::Log& encoderLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "ZorvikStreamEncoder");
    return log;
}

// x265 holds whole kbit/s: a rate reads back at that precision, so the
// comparison rounds both sides to it (a real difference still fails).
bool sameKilobits(std::int64_t a, std::int64_t b) {
    // Rounds to the nearest kbit/s, halves away from zero: 1,499 gives 1 and 1,500 gives 2.
    auto kbit = [](std::int64_t v) { return v >= 0 ? (v + 500) / 1000 : -((-v + 500) / 1000); };
    return kbit(a) == kbit(b);
}

// Where replacement sessions are made; making one may take long.
Platform::DispatchQueue& replacementQueue() {
    static Platform::DispatchQueue queue("zorvikStream.encode.replacement");
    return queue;
}

std::mutex& stalledLock() {
    static std::mutex mutex;
    return mutex;
}
// Encoders given up with a picture inside whose session has not ended yet: abandon raises it, the
// teardown made by the destructor lowers it. Guarded by stalledLock().
std::int64_t stalledCount = 0;

// Numbers start at 1 and are unique in the process; a replacement session logs under the serial of
// its encoder.
std::int64_t nextEncoderSerial() {
    static std::mutex mutex;
    static std::int64_t serial = 0;
    std::lock_guard lock(mutex);
    return ++serial;
}

const char* text(bool b) { return b ? "true" : "false"; }

void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed at once, so the line appears even when stdout is a pipe or file and therefore
    // buffered.
    std::fflush(stdout);
}

std::string description(bool software, std::int64_t width, std::int64_t height) {
    return fmt::format("{} HEVC {}×{}", software ? "software" : "hardware", width, height);
}

} // namespace

// The one clock for the mailbox, the slow state and the statistics. Times from another clock must
// not be mixed in, since ages are plain differences.
double Encoder::mediaNow() { return Platform::uptimeSeconds(); }

// --- Sessions ---------------------------------------------------------------------------

std::optional<bool> Encoder::readBoolProperty(std::string_view key, CompressionSession& session) {
    std::optional<PropertyValue> value;
    // A failed query, a missing value and a value of another type all give nothing, so callers can
    // tell "unknown" from false.
    if (session.copyProperty(key, value) != 0 || !value || !value->boolean()) return std::nullopt;
    return *value->boolean();
}

// No session or an unreadable property counts as not hardware.
bool Encoder::isUsingHardware(CompressionSession* session) {
    if (!session) return false;
    return readBoolProperty(PropertyKey::usingHardwareAcceleratedVideoEncoder, *session).value_or(false);
}

bool Encoder::propertyEquals(std::string_view key, std::int64_t expected, CompressionSession& session) {
    std::optional<PropertyValue> value;
    if (session.copyProperty(key, value) != 0 || !value || !value->isNumber()) return false;
    // The rate is compared in whole kbit/s; other numbers must match exactly.
    if (key == PropertyKey::averageBitRate) {
        auto back = value->integer();
        return back && sameKilobits(*back, expected);
    }
    return value->integer() == expected;
}

std::int32_t Encoder::setShortRateWindow(std::int64_t bitrate, CompressionSession& session) {
    // Bytes for a quarter of a second: bitrate / 8 / 4, so 15,000,000 bit/s gives 468,750. Rates
    // below 32 would give 0 and use 1 instead.
    const std::int64_t budget = bitrate < 32 ? 1 : bitrate / 32;
    const auto status = session.setProperty(
        PropertyKey::dataRateLimits,
        PropertyValue(PropertyValue::Array{PropertyValue(static_cast<double>(budget)), PropertyValue(0.25)}));
    if (status != 0) return status;
    // A status of 0 is not enough: the limits are read back, and any other shape than two numbers
    // counts as a failure.
    std::optional<PropertyValue> back;
    if (session.copyProperty(PropertyKey::dataRateLimits, back) != 0 || !back || !back->array() ||
        back->array()->size() != 2)
        return SessionStatus::parameter;
    const auto& a = *back->array();
    if (!a[0].isNumber() || !a[1].isNumber()) return SessionStatus::parameter;
    auto backBudget = a[0].integer();
    const double seconds = *a[1].number();
    // The budget is bytes: compare it as the bits the encoder holds. The
    // window is held as two kbit/s values, so its length may be off by their
    // rounding: then the rate it makes must be the one asked for.
    if (!backBudget || !sameKilobits(*backBudget * 8, budget * 8)) return SessionStatus::parameter;
    // For 500,000 bit/s the budget is 15,625 bytes. A length read back as 0.2502 s misses the
    // first test, but 125,000 bits over it make 499,600 bit/s, which rounds to 500 kbit/s and
    // passes; 0.26 s gives 481 and fails. The check for seconds above 0 also keeps the division
    // valid.
    const bool window = std::fabs(seconds - 0.25) < 0.0001 ||
                        (seconds > 0 && sameKilobits(std::llround(double(budget) * 8 / 0.25),
                                                     std::llround(double(*backBudget) * 8 / seconds)));
    if (!window) return SessionStatus::parameter;
    return 0;
}

// Average rate and window belong together, so success needs both to be set and the rate to read
// back. All three steps run even if an earlier one fails; a false result can therefore leave the
// session partly changed, and setS2Bitrate then applies the old rate again.
bool Encoder::applyShortWindowBitrate(std::int64_t bitrate, CompressionSession& session) {
    const bool set = session.setProperty(PropertyKey::averageBitRate, PropertyValue(bitrate)) == 0;
    const bool window = setShortRateWindow(bitrate, session) == 0;
    const bool back = propertyEquals(PropertyKey::averageBitRate, bitrate, session);
    return set && window && back;
}

// True only if the setting also reads back as asked.
bool Encoder::setSpeedOverQuality(bool value, CompressionSession& session) {
    if (session.setProperty(PropertyKey::prioritizeEncodingSpeedOverQuality, PropertyValue(value)) != 0) return false;
    auto back = readBoolProperty(PropertyKey::prioritizeEncodingSpeedOverQuality, session);
    return back && *back == value;
}

void Encoder::finishAndInvalidate(const Session& session) {
    // Null is accepted here and in invalidateLater, so callers can pass on a session they may not
    // have.
    if (!session) return;
    session->completeFrames();
    session->invalidate();
}

void Encoder::invalidateLater(Session session) {
    if (!session) return;
    // Off the caller's lock, on a thread of its own: a session that never gives
    // its frame back holds up no other encoder's cleanup.
    Platform::DetachedJobs::run([session = std::move(session)] { finishAndInvalidate(session); });
}

// Creates, configures and prepares a session, or throws EncoderError. Most property failures are
// tolerated and at best logged; 4:4:4 and strictTargets turn theirs into errors. The caller owns
// the result and must invalidate it.
Encoder::Session Encoder::makeSession(std::int64_t width, std::int64_t height, std::int64_t fps, std::int64_t bitrate,
                                      bool prioritizeSpeed, bool software, bool gameMode,
                                      ZorvikStreamStutterTest stutterTest, bool quiet, std::int64_t serial,
                                      bool replacement, bool strictTargets, VideoChroma chroma,
                                      bool requireHardware) {
    const double start = Platform::uptimeSeconds();
    // Stays empty for an ordinary 4:2:0 session, which leaves the choice of encoder to the
    // platform. If both software and requireHardware are set, the software branch is taken.
    std::optional<EncoderSpecification> specification;
    bool wants444 = false;
    if (requireHardware && !software) {
        specification = EncoderSpecification{std::nullopt, true};
        wants444 = chroma == VideoChroma::yuv444;
    } else if (software) {
        // Refused before a session exists, so there is nothing to clean up.
        if (chroma == VideoChroma::yuv444) throw EncoderError(SessionStatus::parameter);
        specification = EncoderSpecification{false, std::nullopt};
    } else if (chroma == VideoChroma::yuv444) {
        specification = EncoderSpecification{std::nullopt, true};
        wants444 = true;
    }
    // Named, not a structured binding: clang 14 (the fuzzing build) cannot capture one.
    auto created =
        CompressionSession::create(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), specification);
    const auto status = created.first;
    auto session = std::move(created.second);
    if (status != 0 || !session) throw EncoderError(status);
    const double createMS = (Platform::uptimeSeconds() - start) * 1000;
    // Invalidates the session and builds the error in one step; every throw after creation goes
    // through it, so no live session is left behind.
    auto fail = [&session]() -> EncoderError {
        session->invalidate();
        return EncoderError(SessionStatus::parameter);
    };

    session->setProperty(PropertyKey::realTime, PropertyValue(true));
    // 4:4:4 must be listed as supported and accepted when set. Ignoring a failure, as the other
    // branch does, could quietly produce another chroma format than the caller asked for.
    if (wants444) {
        auto supported = session->supportedProperties();
        if (!supported) throw fail();
        auto entry = supported->find(std::string(PropertyKey::profileLevel));
        if (entry == supported->end() || !entry->second.supportedValues) throw fail();
        const auto& list = *entry->second.supportedValues;
        if (std::find(list.begin(), list.end(), ProfileLevel::hevcMain444AutoLevel) == list.end()) throw fail();
        if (session->setProperty(PropertyKey::profileLevel, PropertyValue(ProfileLevel::hevcMain444AutoLevel)) != 0)
            throw fail();
    } else {
        session->setProperty(PropertyKey::profileLevel, PropertyValue(ProfileLevel::hevcMainAutoLevel));
    }
    // Without reordering the encoder does not hold a picture back to wait for later ones.
    session->setProperty(PropertyKey::allowFrameReordering, PropertyValue(false));
    // The interval is counted in frames: four seconds' worth, 240 at 60 fps.
    session->setProperty(PropertyKey::maxKeyFrameInterval, PropertyValue(fps * 4));
    const auto fpsStatus = session->setProperty(PropertyKey::expectedFrameRate, PropertyValue(fps));
    const auto bitrateStatus = session->setProperty(PropertyKey::averageBitRate, PropertyValue(bitrate));

    bool windowRequested = false, shortWindow = false;
    std::int32_t windowStatus = 0;
    // The s2 test limits the rate over a quarter of a second, the ordinary case over one second:
    // 8,000,000 bit/s allows 1,000,000 bytes. Game mode and the tests that include the encoder set
    // no window, and windowStatus then stays 0, so the strict check below does not fail on it.
    if (stutterTest == ZorvikStreamStutterTest::s2) {
        shortWindow = true;
        windowStatus = setShortRateWindow(bitrate, *session);
    } else if (!gameMode && !StutterTest::includesEncoder(stutterTest)) {
        windowRequested = true;
        windowStatus = session->setProperty(
            PropertyKey::dataRateLimits,
            PropertyValue(PropertyValue::Array{PropertyValue(bitrate / 8), PropertyValue(std::int64_t{1})}));
    }
    if (prioritizeSpeed || software)
        session->setProperty(PropertyKey::prioritizeEncodingSpeedOverQuality, PropertyValue(true));

    const double prepareStart = Platform::uptimeSeconds();
    const auto prepareStatus = session->prepareToEncodeFrames();
    const double prepareMS = (Platform::uptimeSeconds() - prepareStart) * 1000;

    // Without strict targets these statuses are only logged. With them each must be 0, and frame
    // rate and bit rate must also read back as asked, otherwise the session is thrown away.
    if (strictTargets) {
        if (fpsStatus != 0 || bitrateStatus != 0 || windowStatus != 0 || prepareStatus != 0 ||
            !propertyEquals(PropertyKey::expectedFrameRate, fps, *session) ||
            !propertyEquals(PropertyKey::averageBitRate, bitrate, *session))
            throw fail();
    }

    if (!quiet) {
        std::optional<PropertyValue> hardware;
        const auto queryStatus = session->copyProperty(PropertyKey::usingHardwareAcceleratedVideoEncoder, hardware);
        // "unknown" stands for a query that failed or gave no boolean, so the log does not pass it
        // off as false.
        const char* hardwareText = "unknown";
        if (queryStatus == 0 && hardware && hardware->boolean()) hardwareText = text(*hardware->boolean());
        using L = Platform::Log;
        encoderLog().notice(
            "encoder_session",
            {L::pub("serial", serial), L::pub("replacement", text(replacement)),
             L::pub("requested_software", text(software)), L::pub("actual_hardware", hardwareText),
             L::pub("hardware_query_status", queryStatus),
             L::pub("stutter_test", static_cast<int>(stutterTest)),
             L::pub("rate_window_requested", text(windowRequested)), L::pub("s2_short_window", text(shortWindow)),
             L::pub("rate_window_set_status", windowStatus), L::pub("create_ms", fmt::format("{:.6f}", createMS)),
             L::pub("prepare_ms", fmt::format("{:.6f}", prepareMS)), L::pub("prepare_status", prepareStatus),
             L::pub("width", width), L::pub("height", height), L::pub("fps", fps), L::pub("bitrate", bitrate),
             L::pub("prioritize_speed", text(prioritizeSpeed)), L::pub("game_mode", text(gameMode)),
             L::pub("strict_targets", text(strictTargets)), L::pub("chroma", static_cast<int>(chroma))});
    }
    return session;
}

// --- Creation and teardown --------------------------------------------------------------

Encoder::ZorvikStreamHEVCEncoder(const Configuration& configuration)
    : config_(configuration), quiet_(configuration.quiet), bitrate_(configuration.bitrate) {}

// Throws EncoderError if no session can be made. The session is built before the encoder object,
// so a failure there leaves no queues or timers to stop.
std::shared_ptr<Encoder> Encoder::create(const Configuration& c) {
    const auto serial = nextEncoderSerial();
    auto session = makeSession(c.width, c.height, c.fps, c.bitrate, c.prioritizeSpeed, c.software, c.gameMode,
                               c.stutterTest, c.quiet, serial, false, c.strictTargets, c.chroma, c.requireHardware);
    return start(c, std::move(session), serial);
}

// Takes over a prepared session and brings up the queues and the watchdog. benchmarkHardware calls
// it directly with a session it configured itself.
std::shared_ptr<Encoder> Encoder::start(const Configuration& c, Session session, std::int64_t serial) {
    std::shared_ptr<Encoder> encoder(new Encoder(c));
    encoder->timingAt_ = Platform::uptimeSeconds();
    encoder->encodeQueue_ = std::make_shared<Platform::DispatchQueue>("zorvikStream.encode");
    // User-interactive, first of all its work: the session's own thread and its pool's workers start from it.
    encoder->encodeQueue_->async([] { Platform::runAsUserInteractive(); });
    encoder->watchdogQueue_ = std::make_shared<Platform::TimerQueue>("zorvikStream.encode.watchdog");
    encoder->serial_ = serial;
    encoder->session_ = std::move(session);
    if (c.advancedSpeed) {
        if (!setSpeedOverQuality(*c.advancedSpeed, *encoder->session_)) {
            // The session is ended and cleared before the throw, because the encoder is destroyed
            // on the way out and its destructor would otherwise end the session a second time.
            encoder->session_->invalidate();
            encoder->session_.reset();
            throw EncoderError(SessionStatus::parameter);
        }
        encoder->advancedSpeed_ = c.advancedSpeed;
    }
    encoder->actualHardware_ = isUsingHardware(encoder->session_.get());
    encoder->mailbox_ = Mailbox{};
    // Hardware may have two pictures in progress, software one. What counts is what the session
    // reports, not what was asked for.
    encoder->mailbox_.encodingLimit = encoder->actualHardware_ ? 2 : 1;
    // Without slow_ no replacement session is ever requested; all other uses of it check that it
    // exists.
    if (!c.software && !c.quiet && c.stutterTest != ZorvikStreamStutterTest::s2)
        encoder->slow_.emplace(mediaNow());
    // The timer holds the encoder weakly, otherwise it would keep it alive and the destructor
    // would never run. Ticks come every 500 ms, so a stall is noticed up to about that long after
    // the limit has passed.
    std::weak_ptr<Encoder> weak = encoder;
    encoder->watchdog_ = encoder->watchdogQueue_->every(std::chrono::milliseconds(500), std::chrono::milliseconds(500),
                                                        [weak] {
                                                            if (auto self = weak.lock()) self->watchdogTick();
                                                        });
    return encoder;
}

Encoder::~ZorvikStreamHEVCEncoder() {
    if (watchdogQueue_) watchdogQueue_->cancel(watchdog_);
    invalidateLater(std::move(replacement_));
    std::function<void()> endSession;
    bool stuck = false;
    if (session_) {
        // Read without lock_: the last reference is gone, so the weak pointers held by timers and
        // outputs no longer lock.
        auto state = mailbox_.stallState();
        stuck = state.kind == Mailbox::Stall::Kind::stuck;
        const bool report = hungReported_ && !quiet_;
        const auto text = description(config_.software, config_.width, config_.height);
        // Captures copies and not this, since it runs after the encoder has been destroyed.
        endSession = [session = session_, state, report, text, back = onStalledFrameBack_] {
            // Busy: an open encoder lets its pictures finish first. Idle: the session holds
            // nothing that was handed to it. Stuck: the encoder was closed with a picture inside,
            // so invalidate may block here for as long as that picture takes, which is also the
            // time reported.
            switch (state.kind) {
            case Mailbox::Stall::Kind::busy: session->completeFrames(); session->invalidate(); break;
            case Mailbox::Stall::Kind::idle: session->invalidate(); break;
            case Mailbox::Stall::Kind::stuck: {
                session->invalidate(); // returns once the stalled frame is back
                const double seconds = mediaNow() - state.since;
                if (report)
                    printLine(fmt::format("Encoder ({}): the stalled frame came back after {:.1f} s; the encoder was "
                                          "busy, not stuck.",
                                          text, seconds));
                if (back) back(seconds);
                break;
            }
            }
        };
    }
    // This encoder's own teardown: its session, then its threads (the last
    // reference may go on one of them, so they are stopped elsewhere).
    auto teardown = [endSession = std::move(endSession), queue = std::move(encodeQueue_),
                     watchdog = std::move(watchdogQueue_), abandoned = abandoned_.load()]() mutable {
        if (endSession) endSession();
        // The session's last reference may be here: it goes before the exit's
        // waiter is told, not while the process is already exiting.
        endSession = nullptr;
        if (abandoned) {
            std::lock_guard lock(stalledLock());
            stalledCount -= 1;
        }
        // The queues go last, after the session that was fed from them has ended.
        watchdog.reset();
        queue.reset();
    };
    // A frame inside the library may never come back. The exit waits for the
    // teardown for twice the hang limit; past that (or for a session already
    // given up as stalled) it is abandoned, so a stop never waits on a
    // stalled encode.
    auto ended = std::make_shared<std::binary_semaphore>(0);
    // This job may never finish, so the exit does not wait for it directly. The job below is the
    // one that does, with a time limit, and both share the semaphore because either may outlive
    // the other.
    Platform::DetachedJobs::runAbandoned([teardown = std::move(teardown), ended]() mutable {
        teardown();
        ended->release();
    });
    if (!stuck)
        Platform::DetachedJobs::run([ended] {
            (void)ended->try_acquire_for(std::chrono::duration<double>(2 * hangLimit));
        });
}

// Wraps the callback to leave out the submission time. An empty callback stays empty, so
// emitEncodedFrame still sees that there is none and completes the delivery itself.
void Encoder::setOnEncoded(EncodedCallback callback) {
    TimedEncodedCallback timed;
    if (callback)
        timed = [callback = std::move(callback)](Bytes bytes, bool key, std::optional<ZorvikStreamParameterSets> sets, double,
                                                 std::function<void()> completion) {
            callback(std::move(bytes), key, std::move(sets), std::move(completion));
        };
    setOnEncoded(std::move(timed));
}
void Encoder::setOnEncoded(TimedEncodedCallback callback) {
    // outputLock_ and not lock_ as in the setters below, because emitEncodedFrame calls this
    // callback under outputLock_.
    std::lock_guard lock(outputLock_);
    onEncoded_ = std::move(callback);
}
void Encoder::setOnHung(std::function<void()> callback) {
    std::lock_guard lock(lock_);
    onHung_ = std::move(callback);
}
void Encoder::setOnTurnaround(std::function<void(double)> callback) {
    std::lock_guard lock(lock_);
    onTurnaround_ = std::move(callback);
}
void Encoder::setOnStalledFrameBack(std::function<void(double)> callback) {
    std::lock_guard lock(lock_);
    onStalledFrameBack_ = std::move(callback);
}

std::int64_t Encoder::bitrate() const {
    std::lock_guard lock(lock_);
    return bitrate_;
}

bool Encoder::actualHardware() const {
    std::lock_guard lock(lock_);
    return actualHardware_;
}

// --- Submission and encoding ------------------------------------------------------------

void Encoder::submit(Picture buffer, MediaTime time) {
    // One lock covers the offer and the scheduling, so close cannot come between them.
    std::lock_guard lock(lock_);
    const double now = mediaNow();
    if (!quiet_) recordTimeLocked(capturedTimes_, now);
    // Captures stop counting once the mailbox is closed, as no session will be replaced then.
    if (slow_ && !mailbox_.dead) slow_->recordCapture(now);
    auto offer = mailbox_.offer(Frame{buffer, time}, now);
    using K = Mailbox::Offer::Kind;
    // Leaves before lastFrame_ is set, so a closed encoder does not hold on to a picture.
    if (offer.kind == K::refused) return;
    // Kept for parked pictures too: a key frame made later from lastFrame_ then shows the newest
    // picture, even if that one was never encoded itself.
    lastFrame_ = buffer;
    lastFrameAt_ = now;
    if (offer.kind == K::parked) {
        // Counts the older picture that was pushed out, not the one now parked.
        if (offer.replacedWaiting && !quiet_) recordTimeLocked(replacedTimes_, now);
        // Nothing to schedule: the parked picture starts when a retirement, a delivery or a
        // changed limit makes room.
        return;
    }
    scheduleEncode(Frame{std::move(buffer), time}, offer.id);
}

void Encoder::scheduleEncode(typename Mailbox::Return result) {
    // Only Next carries a picture; Late, Duplicate and Freed need no work.
    if (auto next = std::get_if<typename Mailbox::Next>(&result)) scheduleEncode(std::move(next->frame), next->id);
}

void Encoder::scheduleEncode(Frame frame, std::int64_t id) {
    // Callers hold lock_ and encode takes it itself, so the work goes to the queue and is not done
    // here. The weak pointer lets queued jobs lapse once the encoder is gone.
    std::weak_ptr<Encoder> weak = weak_from_this();
    encodeQueue_->async([weak, frame = std::move(frame), id] {
        if (auto self = weak.lock()) self->encode(frame, id);
    });
}

// Runs on encodeQueue_. Hands one admitted picture to the session, first switching to a ready
// replacement so that this picture is the first one the new session gets.
void Encoder::encode(const Frame& frame, std::int64_t id) {
    Session session, old;
    double wait = 0;
    std::optional<typename Mailbox::HandOff> hand;
    {
        std::lock_guard lock(lock_);
        session = session_;
        if (!session) return;
        const double now = mediaNow();
        // Must come before handOff, which overwrites since with the current time; the difference
        // is the time spent in the queue.
        if (auto entry = mailbox_.entry(id)) wait = std::max(0.0, now - entry->since);
        hand = mailbox_.handOff(id, frame.time, now);
        // The encoder may have been closed while this job waited; the picture is then not handed
        // over.
        if (!hand) return;
        // A frame that never comes back leaves its entry: only the newest few are kept.
        while (submittedTimes_.size() >= 64) submittedTimes_.erase(submittedTimes_.begin());
        // Stores the time the picture was submitted with, not the one handOff may have moved
        // forward, so the callback gets the caller's own time back.
        submittedTimes_[id] = frame.time.seconds();
        if (replacement_) {
            // Sessions change hands under lock_, so other methods see either the old session or
            // the new one with its matching hardware flag.
            old = std::move(session_);
            session_ = std::move(replacement_);
            replacement_.reset();
            session = session_;
            actualHardware_ = replacementHardware_;
            if (slow_) slow_->swapIn(now);
        }
    }
    recordTiming(0, wait);
    bool force = hand->forceKeyFrame;
    if (old) {
        const double t = mediaNow();
        // Outside lock_: the outputs this call brings back go through frameReturned, which takes
        // that lock and would otherwise wait for this thread.
        old->completeFrames();
        recordTiming(1, mediaNow() - t);
        invalidateLater(std::move(old));
        force = true; // a new session starts with a key frame
    }
    // An invalid duration leaves it unspecified; only the s2 test sets one.
    MediaTime pts = hand->time, duration = MediaTime::invalid();
    if (config_.stutterTest == ZorvikStreamStutterTest::s2) {
        std::lock_guard lock(lock_);
        const auto scale = static_cast<std::int32_t>(config_.fps < 2 ? 1 : config_.fps);
        // The s2 test replaces capture times by an even count: at 60 fps the times are 0, 1/60,
        // 2/60 and so on. The index moves only here, so a picture replaced while parked leaves no
        // gap.
        pts = MediaTime::make(s2FrameClock_.index, scale);
        s2FrameClock_.index += 1;
        duration = MediaTime::make(1, static_cast<std::int32_t>(std::max<std::int64_t>(config_.fps, 1)));
    }
    std::weak_ptr<Encoder> weak = weak_from_this();
    const double callStart = mediaNow();
    const auto status = session->encodeFrame(
        frame.buffer, pts, duration, force,
        [weak, force, id](std::int32_t s, std::uint32_t flags, std::shared_ptr<const EncodedSample> sample) {
            // force is captured with the id because keyframeRequested was already cleared by
            // handOff; the output handler could not find out later that this picture was meant as
            // a key frame.
            if (auto self = weak.lock()) self->handleOutput(s, flags, std::move(sample), force, id);
        });
    recordTiming(2, mediaNow() - callStart);
    // The call itself failed, so the picture is retired as failed and an empty entry takes its
    // place in the output order, or later ids would wait for it forever.
    if (status != 0) {
        if (force) forcedKeyframeRetry();
        if (frameReturned(id, 0, true)) deliverInOrder(id, nullptr);
    }
}

void Encoder::handleOutput(std::int32_t status, std::uint32_t flags, std::shared_ptr<const EncodedSample> sample,
                           bool forced, std::int64_t id) {
    // Status 0 without a sample also counts as nothing: the picture was dropped and will bring no
    // output.
    const bool nothing = status != 0 || !sample;
    const std::int64_t bytes = nothing ? 0 : static_cast<std::int64_t>(sample->data.size());
    if (!quiet_) recordOutcome(status, flags, sample != nullptr, forced, bytes);
    // Only the first return of an id passes. A repeated one, or one after closing, reaches neither
    // the output order nor the retry.
    if (frameReturned(id, bytes, nothing)) {
        deliverInOrder(id, status == 0 ? std::move(sample) : nullptr);
        // A lost key frame is asked for again after its slot has been freed, so the retry has a
        // chance to be admitted at once.
        if (nothing && forced) forcedKeyframeRetry();
    }
}

// Retires a picture, starts the parked one if there is room and records the turnaround. True if
// the id was still open in a live mailbox, which tells the caller to go on with delivery.
bool Encoder::frameReturned(std::int64_t id, std::int64_t bytes, bool failed) {
    std::optional<double> turnaround;
    std::optional<ZorvikStreamEncoderSlowState::Verdict> verdict;
    typename Mailbox::Return result;
    std::function<void(double)> onTurnaround;
    {
        std::lock_guard lock(lock_);
        const double now = mediaNow();
        // The entry has to be read before retire erases it. Failed pictures are left out, as their
        // time says nothing about encoding speed.
        if (!failed && !mailbox_.dead) {
            if (auto entry = mailbox_.entry(id); entry && entry->handed) {
                turnaround = now - entry->since;
                if (!quiet_) {
                    // Keeps one second of samples and at most 240, the window pipelineStatistics
                    // reports on.
                    std::erase_if(encodeSamples_, [&](const EncodeSample& s) { return now - s.at > 1; });
                    encodeSamples_.push_back({now, *turnaround * 1000});
                    if (encodeSamples_.size() > 240) encodeSamples_.erase(encodeSamples_.begin());
                }
                if (slow_ && bytes > 0) verdict = slow_->recordReturn(bytes, *turnaround, now);
            }
        }
        // A failed picture has nothing to deliver, so its delivery slot is freed here as well;
        // otherwise it waits for the completion callback.
        result = mailbox_.retire(id, !failed, now);
        // Passed as a copy, because the return value below still looks at result.
        scheduleEncode(result);
        // Copied under the lock and called after it is released, so the callback may use the
        // encoder's public methods.
        onTurnaround = onTurnaround_;
    }
    if (turnaround) {
        recordTiming(3, *turnaround);
        if (onTurnaround) onTurnaround(*turnaround);
    }
    // Also outside lock_, as starting a replacement takes it again.
    if (verdict) handleVerdict(*verdict);
    return std::holds_alternative<typename Mailbox::Next>(result) ||
           std::holds_alternative<typename Mailbox::Freed>(result);
}

// Pushes one result, null for a failed picture, and emits whatever is now next in order. If 2
// comes back before 1, it waits; once 1 arrives, even as null, 2 goes out. outputLock_ is held
// throughout, so two threads cannot swap the order.
void Encoder::deliverInOrder(std::int64_t id, std::shared_ptr<const EncodedSample> sample) {
    std::lock_guard lock(outputLock_);
    for (auto& element : outputOrder_.push(id, Output{id, std::move(sample)})) {
        if (!element.sample) continue; // its slot was freed when it failed
        std::weak_ptr<Encoder> weak = weak_from_this();
        const auto deliveredID = element.id;
        // Stays NaN when the entry was already dropped from submittedTimes_, so the callback can
        // tell a missing time from a real one.
        double submitted = NAN;
        {
            std::lock_guard lock(lock_);
            if (auto it = submittedTimes_.find(deliveredID); it != submittedTimes_.end()) {
                submitted = it->second;
                submittedTimes_.erase(it);
            }
        }
        // The completion holds the encoder weakly, so a receiver that keeps it does not keep the
        // encoder alive. lock_ is free at this point, which lets the receiver complete at once
        // from inside the callback.
        emitEncodedFrame(*element.sample, submitted, [weak, deliveredID] {
            if (auto self = weak.lock()) self->deliveryCompleted(deliveredID);
        });
    }
}

std::optional<ZorvikStreamParameterSets> Encoder::parameterSets(const FormatDescription& description) {
    std::size_t count = 0;
    int headerLength = 0;
    // The first call asks only for the number of sets and the header length. Any failure gives
    // nothing rather than an incomplete list.
    if (description.parameterSetAtIndex(0, nullptr, nullptr, &count, &headerLength) != 0) return std::nullopt;
    ZorvikStreamParameterSets sets;
    sets.nalUnitHeaderLength = headerLength;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (description.parameterSetAtIndex(i, &data, &size, nullptr, nullptr) != 0 || !data) return std::nullopt;
        // Copied, so the result does not depend on how long the description lives.
        sets.sets.emplace_back(data, data + size);
    }
    return sets;
}

// Under outputLock_.
void Encoder::emitEncodedFrame(const EncodedSample& sample, double submittedTime, std::function<void()> completion) {
    const bool key = !sample.notSync;
    std::optional<ZorvikStreamParameterSets> sets;
    if (key && sample.format) {
        sets = parameterSets(*sample.format);
        std::lock_guard lock(lock_);
        // A key frame with a format came through, so forcedKeyframeRetry gets its full number of
        // tries back.
        forcedRetries_ = 0;
    }
    if (sample.data.empty()) {
        // An empty sample is not shown to the receiver, but it must be completed, or its id would
        // go on filling the delivery limit.
        completion();
        return;
    }
    Bytes bytes = sample.data;
    // The receiver now owns the completion and has to call it once done. While a delivery limit is
    // set, each one it forgets takes away a slot for good.
    if (onEncoded_) onEncoded_(std::move(bytes), key, std::move(sets), submittedTime, std::move(completion));
    else completion();
}

void Encoder::deliveryCompleted(std::int64_t id) {
    std::lock_guard lock(lock_);
    // A repeated completion gives Duplicate, which schedules nothing.
    scheduleEncode(mailbox_.delivered(id, mediaNow()));
}

// --- Key frames ---------------------------------------------------------------------------

// Under lock_.
void Encoder::reencodeLastFrameLocked(double now) {
    // No picture has been submitted yet, or closing has dropped it; the request then waits for the
    // next one.
    if (!lastFrame_) return;
    // One millisecond after the last time handed out, so the repeated picture already lies later
    // than its predecessor.
    MediaTime time = mailbox_.lastPTS.isValid() ? plusOneMillisecond(mailbox_.lastPTS)
                                                : MediaTime::fromSeconds(mediaNow(), 1'000'000'000);
    // If it is parked, it replaces at most another copy of the same newest picture, so no newer
    // content is lost.
    auto offer = mailbox_.offer(Frame{lastFrame_, time}, now);
    if (offer.kind == Mailbox::Offer::Kind::admitted) scheduleEncode(Frame{lastFrame_, time}, offer.id);
}

void Encoder::requestKeyframe() {
    std::unique_lock lock(lock_);
    // The flag is taken by the next picture handed over, whichever that is.
    mailbox_.keyframeRequested = true;
    const double now = mediaNow();
    // A picture came less than 50 ms ago, so another is likely to follow and carry the flag. The
    // check comes 60 ms after that picture: if it is 20 ms old now, the delay is 40 ms.
    if (now - lastFrameAt_ < 0.05) {
        const double delay = lastFrameAt_ + 0.05 + 0.01 - now;
        // The timer needs nothing guarded by lock_, so the lock is given up before it is set.
        lock.unlock();
        std::weak_ptr<Encoder> weak = weak_from_this();
        watchdogQueue_->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
                              [weak] {
                                  if (auto self = weak.lock()) self->retryKeyframe();
                              });
        return;
    }
    // No recent picture, so the image is probably still and waiting could take forever: the last
    // one is encoded again.
    reencodeLastFrameLocked(now);
}

void Encoder::retryKeyframe() {
    std::lock_guard lock(lock_);
    const double now = mediaNow();
    const bool allHanded = std::all_of(mailbox_.frames.begin(), mailbox_.frames.end(),
                                       [](const typename Mailbox::Inside& f) { return f.handed; });
    // Acts only if the request is still open and nothing on its way can serve it. A parked or not
    // yet handed picture would take the flag itself, and a picture newer than 50 ms means that
    // motion has resumed.
    if (mailbox_.keyframeRequested && !mailbox_.dead && !mailbox_.waiting && allHanded && now - lastFrameAt_ >= 0.05 &&
        lastFrame_)
        reencodeLastFrameLocked(now);
}

void Encoder::forcedKeyframeRetry() {
    {
        std::lock_guard lock(lock_);
        // Allows three retries in a row, with the counter at 0, 1 and 2; without the bound, a
        // session that keeps failing its key frames would be asked forever.
        if (forcedRetries_ > 2) return;
        forcedRetries_ += 1;
    }
    // Called after the lock is released, because requestKeyframe takes it again.
    requestKeyframe();
}

void Encoder::setDeliveryLimit(std::int64_t count) {
    std::lock_guard lock(lock_);
    if (mailbox_.dead) return;
    // Negative counts become 0, which lifts the limit.
    mailbox_.deliveryLimit = std::max<std::int64_t>(count, 0);
    // A higher limit may make room with no retirement or delivery due to notice it, so the parked
    // picture is tried here.
    scheduleEncode(mailbox_.takeWaiting(mediaNow()));
}

void Encoder::setAdmissionPaused(bool paused) {
    std::lock_guard lock(lock_);
    if (mailbox_.dead) return;
    mailbox_.admissionPaused = paused;
    // While paused this finds no room and does nothing; on resuming it starts the parked picture.
    scheduleEncode(mailbox_.takeWaiting(mediaNow()));
}

// --- Watchdog and invalidation ----------------------------------------------------------

void Encoder::watchdogTick() {
    Session replacement;
    std::function<void()> onHung;
    {
        std::lock_guard lock(lock_);
        // True at most once, as closing marks the mailbox dead, so the steps below and onHung run
        // a single time.
        if (!mailbox_.closeIfStalled(mediaNow(), hangLimit)) return;
        // Makes the destructor report how long the stalled picture really took, unless the encoder
        // is quiet.
        hungReported_ = true;
        lastFrame_.reset();
        replacement = takeReplacementLocked(mediaNow());
        onHung = onHung_;
    }
    // Ending a session can take long and is kept out of the lock.
    invalidateLater(std::move(replacement));
    watchdogQueue_->cancel(watchdog_);
    if (!quiet_)
        printLine(fmt::format("Encoder ({} HEVC {}×{}) returned nothing for 1500 ms: giving up on this session",
                              config_.software ? "software" : "hardware", config_.width, config_.height));
    // Last and without the lock: the callback may drop its reference to this encoder, which the
    // timer job still holds until the tick returns.
    if (onHung) onHung();
}

// Stops admission and the watchdog but leaves the current session to the destructor. True if a
// picture handed to the session has not come back; abandon uses this to decide whether to count
// the encoder as stalled.
bool Encoder::invalidate() {
    Session replacement;
    bool inside;
    {
        std::lock_guard lock(lock_);
        inside = mailbox_.close();
        lastFrame_.reset();
        replacement = takeReplacementLocked(mediaNow());
    }
    watchdogQueue_->cancel(watchdog_);
    invalidateLater(std::move(replacement));
    return inside;
}

Encoder::Session Encoder::takeReplacementLocked(double now) {
    Session taken = std::move(replacement_);
    replacement_.reset();
    // A ready replacement that never took over ends the attempt; otherwise the
    // encoder would stay "making" and never judge a slow session again.
    if (taken && slow_) slow_->dropAttempt(now);
    return taken;
}

// Returns a copy, so the caller can read it without holding the lock.
std::optional<ZorvikStreamEncoderSlowState> Encoder::slowState() const {
    std::lock_guard lock(lock_);
    return slow_;
}

bool Encoder::hasReplacement() const {
    std::lock_guard lock(lock_);
    return replacement_ != nullptr;
}

// --- Slow sessions and their replacement --------------------------------------------------

void Encoder::handleVerdict(const ZorvikStreamEncoderSlowState::Verdict& verdict) {
    using K = ZorvikStreamEncoderSlowState::Verdict::Kind;
    // An attempt asks for a new session; any other verdict is the finished judgement and is only
    // printed.
    if (verdict.kind == K::attempt) {
        startReplacementSession();
        return;
    }
    printLine(ZorvikStreamEncoderSlowState::judgementText(
        verdict, fmt::format("hardware HEVC {}×{}", config_.width, config_.height)));
}

void Encoder::startReplacementSession() {
    ReplacementCopy copy{config_.width,  config_.height,        config_.fps,    0,  config_.prioritizeSpeed,
                         config_.gameMode, config_.stutterTest, serial_, config_.strictTargets, config_.chroma,
                         std::nullopt};
    {
        // The bit rate and the speed setting can change at run time, so they are read under the
        // lock and compared again when the new session is ready.
        std::lock_guard lock(lock_);
        copy.bitrate = bitrate_;
        copy.advancedSpeed = advancedSpeed_;
    }
    std::weak_ptr<Encoder> weak = weak_from_this();
    // The job gets copies and a weak pointer, so making a session, which may take long, does not
    // keep the encoder alive.
    replacementQueue().async([copy, weak] { installReplacementSession(copy, weak); });
}

// Makes the replacement and leaves it in replacement_, where encode picks it up before its next
// picture. Each way out either installs the session or passes it on to be ended.
void Encoder::installReplacementSession(const ReplacementCopy& copy, std::weak_ptr<Encoder> weak) {
    Session session;
    try {
        session = makeSession(copy.width, copy.height, copy.fps, copy.bitrate, copy.prioritizeSpeed, false,
                              copy.gameMode, copy.stutterTest, false, copy.serial, true, copy.strictTargets, copy.chroma);
    } catch (const EncoderError&) {
        // No session: the attempt is dropped below.
    }
    // Locked only now, after the slow part; the encoder may be gone, and then the new session
    // belongs to nobody and is ended.
    auto self = weak.lock();
    if (!self) {
        invalidateLater(std::move(session));
        return;
    }
    // The null check comes first, so the speed setting is tried only on a real session.
    const bool failed = !session || (copy.advancedSpeed && !setSpeedOverQuality(*copy.advancedSpeed, *session));
    const bool hardware = isUsingHardware(session.get());
    Session dropped;
    {
        std::lock_guard lock(self->lock_);
        // If the speed setting was changed while the session was being made, the session carries
        // the old value and is dropped. Dropping also returns the slow state to watching; it would
        // otherwise stay in "making" and bring no further verdict.
        if (failed || self->advancedSpeed_ != copy.advancedSpeed || self->bitrate_ != copy.bitrate ||
            self->mailbox_.dead) {
            if (self->slow_) self->slow_->dropAttempt(mediaNow());
            dropped = std::move(session);
        } else {
            self->replacement_ = std::move(session);
            self->replacementHardware_ = hardware;
        }
    }
    invalidateLater(std::move(dropped));
}

// --- Run-time session changes -------------------------------------------------------------

void Encoder::setS2Bitrate(std::int64_t rate, std::function<void(bool)> completion) {
    // Only for the s2 test, and only from 500,000 to 30,000,000 bit/s, both included. The answer
    // comes at once on the caller's thread here, later from the queue in the other cases.
    if (config_.stutterTest != ZorvikStreamStutterTest::s2 || rate < 500'000 || rate > 30'000'000) {
        completion(false);
        return;
    }
    std::weak_ptr<Encoder> weak = weak_from_this();
    encodeQueue_->async([weak, rate, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return completion(false);
        Session session;
        // Let go of the encoder and its session before the caller hears (see applySpeedRequest).
        auto finish = [&](bool ok) {
            session.reset();
            self.reset();
            completion(ok);
        };
        std::int64_t old = 0;
        bool closed = false;
        {
            std::lock_guard lock(self->lock_);
            closed = self->mailbox_.dead;
            old = self->bitrate_;
            // An own reference keeps the session alive while its properties are changed without
            // the lock.
            session = self->session_;
        }
        if (closed || !session) return finish(false);
        // On failure the old rate is applied again, since the new one may have been taken over in
        // part.
        if (!applyShortWindowBitrate(rate, *session)) {
            (void)applyShortWindowBitrate(old, *session);
            return finish(false);
        }
        Session taken;
        {
            std::lock_guard lock(self->lock_);
            self->bitrate_ = rate;
            // A replacement that is ready was made with the old rate, so it must not take over.
            taken = self->takeReplacementLocked(mediaNow());
            // Read again: the encoder may have been closed in the meantime, and the change is then
            // reported as failed.
            closed = self->mailbox_.dead;
        }
        invalidateLater(std::move(taken));
        finish(!closed);
    });
}

void Encoder::applySpeedRequest(std::optional<bool> prioritizeSpeed, bool clearSpeedOverride,
                                std::function<void(SpeedResult)> completion) {
    // Without a value for prioritizeSpeed this only reads the session's state; with one it changes
    // the setting first. The work runs on encodeQueue_ and the completion is called there.
    std::weak_ptr<Encoder> weak = weak_from_this();
    encodeQueue_->async([weak, prioritizeSpeed, clearSpeedOverride, completion = std::move(completion)] {
        SpeedResult result;
        // The result for every early return below: no encoder, no session, or a setting that
        // cannot be changed or read.
        result.status = std::string(MacAdvancedVideoStatus::unavailable);
        auto self = weak.lock();
        Session session;
        // The caller hears the result only after this job let go of the
        // encoder and its session: told, it may drop its own reference and
        // exit, and the last one must not go here while it does.
        auto finish = [&] {
            session.reset();
            self.reset();
            completion(std::move(result));
        };
        if (self) {
            std::lock_guard lock(self->lock_);
            session = self->session_;
        }
        if (!session) return finish();
        const auto speedKey = PropertyKey::prioritizeEncodingSpeedOverQuality;
        if (auto supported = session->supportedProperties()) {
            auto entry = supported->find(std::string(speedKey));
            result.speedModifiable = entry != supported->end() && entry->second.readWrite;
        }
        if (!prioritizeSpeed) {
            result.status = std::string(MacAdvancedVideoStatus::current);
        } else {
            const auto previous = readBoolProperty(speedKey, *session);
            // The comparison with true also catches the case where the supported properties could
            // not be read. The previous value is required because it is needed to undo a failed
            // change.
            if (result.speedModifiable != true || !previous) return finish();
            if (setSpeedOverQuality(*prioritizeSpeed, *session)) {
                Session taken;
                {
                    std::lock_guard lock(self->lock_);
                    // The stored value is what replacement sessions are given. Clearing it applies
                    // the new value to this session but sets no override on later ones.
                    self->advancedSpeed_ = clearSpeedOverride ? std::nullopt : prioritizeSpeed;
                    taken = self->takeReplacementLocked(mediaNow());
                }
                invalidateLater(std::move(taken));
                result.status = std::string(MacAdvancedVideoStatus::applied);
            } else {
                // Rejected means the previous value is back in place; unknown means that restoring
                // it could not be confirmed either.
                result.status = std::string(setSpeedOverQuality(*previous, *session) ? MacAdvancedVideoStatus::rejected
                                                                                     : MacAdvancedVideoStatus::unknown);
            }
        }
        // Read after the change, so the report shows what the session really uses.
        result.prioritizeSpeed = readBoolProperty(speedKey, *session);
        std::optional<PropertyValue> value;
        if (session->copyProperty(PropertyKey::maxKeyFrameInterval, value) == 0 && value && value->isNumber())
            result.keyframeInterval = value->integer();
        MacEncoderDiagnostics diagnostics;
        // Emptied so that the key-frame interval just read cannot be taken for the rate limits if
        // the next query fails.
        value.reset();
        if (session->copyProperty(PropertyKey::dataRateLimits, value) == 0 && value && value->array() &&
            value->array()->size() == 2 && (*value->array())[0].isNumber() && (*value->array())[1].isNumber()) {
            diagnostics.dataRateBytes = (*value->array())[0].integer();
            diagnostics.dataRateSeconds = (*value->array())[1].number();
        }
        diagnostics.realtime = readBoolProperty(PropertyKey::realTime, *session);
        diagnostics.allowsReordering = readBoolProperty(PropertyKey::allowFrameReordering, *session);
        result.hardware = readBoolProperty(PropertyKey::usingHardwareAcceleratedVideoEncoder, *session);
        result.diagnostics = diagnostics;
        finish();
    });
}

// --- Hardware probe and benchmark ----------------------------------------------------------

namespace {
std::function<bool()>& hardwareCheck() {
    static std::function<bool()> check = [] { return CompressionSession::hardwareEncoderAvailable(); };
    return check;
}
std::mutex& hardwareCheckLock() {
    static std::mutex mutex;
    return mutex;
}
bool hardwareAvailable() {
    std::function<bool()> check;
    {
        std::lock_guard lock(hardwareCheckLock());
        // Copied under the lock and run outside it, so a slow check does not block
        // installHardwareCheck.
        check = hardwareCheck();
    }
    return check && check();
}
std::chrono::nanoseconds toDuration(double seconds) {
    // Negative timeouts become zero, which makes the wait a single try.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}
} // namespace

std::function<bool()> Encoder::installHardwareCheck(std::function<bool()> check) {
    std::lock_guard lock(hardwareCheckLock());
    auto previous = std::move(hardwareCheck());
    // An empty function brings the default check back. The earlier one is returned so that the
    // caller can put it back later.
    hardwareCheck() = check ? std::move(check) : [] { return CompressionSession::hardwareEncoderAvailable(); };
    return previous;
}

std::int64_t Encoder::stalledHardwareSessions() {
    std::lock_guard lock(stalledLock());
    return stalledCount;
}

void Encoder::abandon(const std::shared_ptr<Encoder>& encoder) {
    // With no picture inside there is nothing to count, and the encoder ends in the ordinary way.
    if (!encoder || !encoder->invalidate()) return;
    {
        std::lock_guard lock(stalledLock());
        // The caller's reference keeps the destructor from running between this and setting
        // abandoned_, so the count is not lowered before it was raised.
        stalledCount += 1;
    }
    // Counted until its teardown has ended the session (a stuck frame holds that off):
    // a frame coming back before the teardown must not leave the count raised.
    encoder->abandoned_ = true;
}

void Encoder::releaseElsewhere(std::shared_ptr<Encoder> encoder) {
    if (!encoder) return;
    // The reference is dropped on another thread, so if it is the last one, the destructor does
    // not run on the caller's.
    Platform::DetachedJobs::run([encoder = std::move(encoder)]() mutable { encoder.reset(); });
}

Encoder::Picture Encoder::makeProbePicture(std::int64_t width, std::int64_t height, std::int64_t index) {
    if (width < 1 || height < 1 || width > 16384 || height > 16384) return nullptr;
    auto picture = PixelBuffer::create(PixelFormat::nv12, int(width), int(height));
    if (!picture) return nullptr;
    picture->fill({96, 128});
    // A bright bar a twentieth of the width moves by a tenth per index, so consecutive pictures
    // differ. At 1920 the bar is 96 wide and starts at 0, 192 and 384 for the indices 0 to 2.
    const std::int64_t bar = width < 160 ? 8 : width / 20;
    // At least 1, so the remainder below is defined even for pictures narrower than the bar.
    const std::int64_t span = width - bar < 2 ? 1 : width - bar;
    const std::int64_t from = (width * index / 10) % span;
    // A bar wider than a tiny picture stops at its edge.
    const std::int64_t to = std::min<std::int64_t>(from + bar, picture->stride(0));
    for (int row = 0; row < picture->planeHeight(0); ++row) {
        auto* line = picture->plane(0) + std::ptrdiff_t(row) * picture->stride(0);
        std::fill(line + from, line + to, std::uint8_t{235});
    }
    return picture;
}

// True only if a real picture came back from a hardware session within the timeout. A missing
// device, a failed creation and a missing picture all count as no answer.
bool Encoder::probeHardware(double timeout) {
    const auto start = std::chrono::steady_clock::now();
    // Without a device the session would quietly be the software encoder: ask no further.
    if (!hardwareAvailable()) return false;
    Configuration c;
    c.width = 256;
    c.height = 256;
    c.fps = 30;
    c.bitrate = 1'000'000;
    c.prioritizeSpeed = true;
    c.requireHardware = true;
    std::shared_ptr<Encoder> encoder;
    try {
        encoder = create(c);
    } catch (const EncoderError&) {
        return false;
    }
    auto answered = std::make_shared<std::binary_semaphore>(0);
    encoder->setOnEncoded([answered](Bytes, bool, std::optional<ZorvikStreamParameterSets>, std::function<void()> done) {
        // Completed before the waiter is woken, so the delivery is closed by the time the probe
        // goes on. The semaphore is shared because an output may still arrive after the probe has
        // returned.
        done();
        answered->release();
    });
    auto picture = PixelBuffer::create(PixelFormat::nv12, 256, 256);
    if (!picture) return false; // nothing was measured, so the hardware is not known to answer
    picture->fill({128});
    encoder->submit(picture, MediaTime::make(0, 30));
    const bool ok = answered->try_acquire_for(toDuration(timeout));
    // The picture is still inside, so the encoder is closed and counted as stalled until its
    // session has ended.
    if (!ok) abandon(encoder);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    printLine(fmt::format("Hardware encoder probe: {} after {} ms", ok ? "responding" : "no answer", elapsed));
    return ok;
}

// Encodes pictures one at a time and returns the rate reached. The timeout applies to each
// picture, not to the whole run.
Encoder::BenchmarkResult Encoder::benchmarkHardware(std::int64_t width, std::int64_t height, std::int64_t frames,
                                                    double timeout) {
    const auto began = std::chrono::steady_clock::now();
    auto result = [&](bool answered, std::optional<double> fps) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        return BenchmarkResult{answered, fps, static_cast<std::int64_t>(elapsed)};
    };
    const std::array<Picture, 3> pictures{makeProbePicture(width, height, 0), makeProbePicture(width, height, 1),
                                          makeProbePicture(width, height, 2)};
    // Without pictures nothing was measured: no evidence that the hardware keeps up.
    if (!pictures[0] || !pictures[1] || !pictures[2]) return result(false, std::nullopt);
    if (!hardwareAvailable()) return result(false, std::nullopt);

    auto [status, session] = CompressionSession::create(static_cast<std::int32_t>(width),
                                                        static_cast<std::int32_t>(height),
                                                        EncoderSpecification{std::nullopt, true});
    if (status != 0 || !session) return result(false, std::nullopt);
    session->setProperty(PropertyKey::realTime, PropertyValue(true));
    session->setProperty(PropertyKey::profileLevel, PropertyValue(ProfileLevel::hevcMainAutoLevel));
    session->setProperty(PropertyKey::allowFrameReordering, PropertyValue(false));
    session->setProperty(PropertyKey::maxKeyFrameInterval, PropertyValue(std::int64_t{240}));
    session->setProperty(PropertyKey::expectedFrameRate, PropertyValue(std::int64_t{60}));
    session->setProperty(PropertyKey::averageBitRate, PropertyValue(std::int64_t{15'000'000}));
    session->setProperty(PropertyKey::dataRateLimits,
                         PropertyValue(PropertyValue::Array{PropertyValue(std::int64_t{1'875'000}),
                                                            PropertyValue(std::int64_t{1})}));
    // No encoder owns the session yet, so it is ended here by hand.
    if (session->prepareToEncodeFrames() != 0) {
        session->invalidate();
        return result(false, std::nullopt);
    }

    Configuration c;
    c.width = width;
    c.height = height;
    c.fps = 60;
    c.bitrate = 15'000'000;
    // Quiet also means no slow-session state, so no replacement can take over in the middle of the
    // measurement.
    c.quiet = true;
    auto encoder = start(c, std::move(session), nextEncoderSerial());
    {
        std::lock_guard lock(encoder->lock_);
        // start allows hardware two pictures at once; one makes each submission wait for the one
        // before.
        encoder->mailbox_.encodingLimit = 1;
    }
    auto answered = std::make_shared<std::binary_semaphore>(0);
    encoder->setOnEncoded([answered](Bytes, bool, std::optional<ZorvikStreamParameterSets>, std::function<void()> done) {
        done();
        answered->release();
    });
    const std::int64_t count = std::max<std::int64_t>(frames, 1);
    auto t0 = std::chrono::steady_clock::now();
    // The first three pictures warm the session up and are not timed. With frames = 60, 63 go in
    // and the clock starts when the third is back; 60 in half a second then give 120 fps.
    for (std::int64_t i = 0; i < count + 3; ++i) {
        encoder->submit(pictures[std::size_t(i % 3)], MediaTime::make(i, 60));
        if (!answered->try_acquire_for(toDuration(timeout))) {
            abandon(encoder);
            return result(false, std::nullopt);
        }
        if (i == 2) t0 = std::chrono::steady_clock::now();
    }
    const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // After the time has been taken, so the teardown does not lower the rate.
    encoder.reset();
    return result(true, d > 0 ? std::optional<double>(double(count) / d) : std::nullopt);
}

// --- Statistics -------------------------------------------------------------------------

void Encoder::recordTimeLocked(std::vector<double>& list, double now) {
    // Drops entries older than one second and keeps at most 240, so the size of the list is a
    // count per second. Callers hold lock_.
    std::erase_if(list, [&](double t) { return now - t > 1; });
    list.push_back(now);
    if (list.size() > 240) list.erase(list.begin(), list.end() - 240);
}

// Sorts an output into one counter: 0 output, 1 dropped, 2 error. Counter 3 is extra and counts
// forced key frames that were dropped. An error whose flags also say dropped counts under 2, and
// under 3 if it was forced.
void Encoder::recordOutcome(std::int32_t status, std::uint32_t flags, bool samplePresent, bool forced,
                            std::int64_t bytes) {
    const bool dropped = (flags & infoFrameDropped) != 0;
    int index;
    bool countsDropped;
    if (status == 0 && dropped) { index = 1; countsDropped = true; }
    else if (status != 0) { index = 2; countsDropped = dropped; }
    else if (!samplePresent) { index = 1; countsDropped = true; }
    else { index = 0; countsDropped = false; }
    std::lock_guard lock(timingLock_);
    outcomeCounts_[index] += 1;
    if (forced && countsDropped) outcomeCounts_[3] += 1;
    completionCadence_.record(bytes, false, Platform::uptimeSeconds(), 0);
}

// kind 0 is the wait in the queue, 1 finishing an old session, 2 the encode call and 3 the
// turnaround. Keeps maximum and count of each and logs them once at least 5 s have passed; without
// calls nothing is logged.
void Encoder::recordTiming(int kind, double seconds) {
    if (quiet_) return;
    const double u = Platform::uptimeSeconds();
    std::array<double, 4> maxima;
    std::array<std::int64_t, 4> counts, outcomes;
    std::string cadence;
    {
        std::lock_guard lock(timingLock_);
        timingMax_[kind] = std::max(timingMax_[kind], seconds * 1000);
        timingCount_[kind] += 1;
        if (u - timingAt_ < 5) return;
        // Copied and reset under the lock and formatted after it, so logging does not hold up
        // threads that record a time.
        maxima = timingMax_;
        counts = timingCount_;
        outcomes = outcomeCounts_;
        cadence = completionCadence_.summary();
        outcomeCounts_ = {};
        completionCadence_.count = 0;
        completionCadence_.maximumGapMS = 0;
        completionCadence_.omittedEvents = 0;
        completionCadence_.events.clear();
        completionCadence_.buckets = {};
        timingMax_ = {};
        timingCount_ = {};
        timingAt_ = u;
    }
    using L = Platform::Log;
    auto ms = [](double v) { return fmt::format("{:.6f}", v); };
    encoderLog().notice("encoder_timing",
                        {L::pub("serial", serial_), L::pub("requested_software", text(config_.software)),
                         L::pub("queue_wait_max_ms", ms(maxima[0])), L::pub("queue_samples", counts[0]),
                         L::pub("retire_wait_max_ms", ms(maxima[1])), L::pub("retire_samples", counts[1]),
                         L::pub("encode_call_max_ms", ms(maxima[2])), L::pub("call_samples", counts[2]),
                         L::pub("turnaround_max_ms", ms(maxima[3])), L::pub("completion_samples", counts[3])});
    encoderLog().notice(fmt::format("encoder_outcomes serial={} output={} dropped={} errors={} forced_dropped={} {}",
                                    serial_, outcomes[0], outcomes[1], outcomes[2], outcomes[3], cadence));
}

std::map<std::string, double> Encoder::pipelineStatistics(double now) {
    std::lock_guard lock(lock_);
    // Pruned here too, because recording stops when pictures stop; without this, old entries would
    // still show as a current rate.
    std::erase_if(capturedTimes_, [&](double t) { return now - t > 1; });
    std::erase_if(replacedTimes_, [&](double t) { return now - t > 1; });
    std::erase_if(encodeSamples_, [&](const EncodeSample& s) { return now - s.at > 1; });
    std::vector<double> ms;
    for (const auto& s : encodeSamples_) ms.push_back(s.ms);
    std::sort(ms.begin(), ms.end());
    std::map<std::string, double> m;
    m["호스트 캡처 FPS"] = static_cast<double>(capturedTimes_.size());
    m["호스트 인코딩 FPS"] = static_cast<double>(ms.size());
    m["압축 전 원본 교체"] = static_cast<double>(replacedTimes_.size());
    m["송신 예약 프레임"] = static_cast<double>(mailbox_.deliveries.size());
    if (!ms.empty()) {
        // With an even count this takes the upper of the middle two: of four samples, the third.
        m["인코딩"] = ms[ms.size() / 2];
        // Nearest rank: 50 samples give ceil(47.5) - 1 = 47, the 48th smallest. The maps get these
        // two entries only when there are samples.
        const auto p95 = static_cast<std::int64_t>(std::ceil(static_cast<double>(ms.size()) * 0.95)) - 1;
        m["인코딩 구간 P95"] = ms[static_cast<std::size_t>(std::max<std::int64_t>(p95, 0))];
    }
    return m;
}

} // namespace Kaldrevian
