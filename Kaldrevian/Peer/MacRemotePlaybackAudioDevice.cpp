/*
 * Plays the audio a delegate supplies to a PulseAudio output and rebuilds the stream when that
 * output changes. The stream's thread calls Engine::render, which has the renderer pull 16-bit
 * chunks from the delegate, fade over gaps and return floats to interleave. Starting, stopping and
 * restarting run under operation_, while lock_ and engineLock_ are held briefly for the shared
 * state. Change events and the switch are queued through the delegate's dispatchAsync, and each
 * queued job checks the state again when it runs. Those jobs hold weak pointers, so a pending one
 * doesn't keep the device alive.
 */
#include "Kaldrevian/Peer/MacRemotePlaybackAudioDevice.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/LogOnce.h"
#include "Platform/Core/RunLoop.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Kaldrevian {
using Platform::Audio::PlaybackStream;

namespace {
// The observer and the output fail alike without a sound server: a terminal hears of it once.
Platform::Log::Level soundServerLevel(const std::string& reason) {
    // The reason text is part of the key, so a new kind of failure is logged as an error again
    // while a repeat drops to a notice.
    return Platform::firstOccurrence("remote playback " + reason) ? Platform::Log::Level::error : Platform::Log::Level::notice;
}
} // namespace

// Turns frame counts into seconds. At 48000 Hz, 512 buffer, 40 latency and 100 safety frames give
// a 10.67 ms buffer and a total of 652 / 48000 = 13.58 ms.
MacRemoteOutputTiming measureOutputTiming(double rate, const std::optional<MacRemoteOutputDeviceProperties>& device,
                                          double presentationLatency) {
    double buffer = 0.01, deviceLatency = 0, safetyOffset = 0;
    // A NaN rate fails the first comparison and an infinite one the second check, so the divisions
    // below have a usable divisor.
    if (device && rate > 0 && std::isfinite(rate)) {
        buffer = device->bufferFrames ? *device->bufferFrames / rate : 0.01;
        deviceLatency = device->latencyFrames ? *device->latencyFrames / rate : 0;
        safetyOffset = device->safetyOffsetFrames ? *device->safetyOffsetFrames / rate : 0;
    }
    MacRemoteOutputTiming t;
    // A buffer outside 1 to 200 ms is replaced by 10 ms, not clamped. The total below still uses
    // the raw value: 24000 frames at 48000 Hz report a 10 ms buffer but 0.5 s of latency.
    t.ioBufferDuration = std::isfinite(buffer) && buffer >= 0.001 && buffer <= 0.2 ? buffer : 0.01;
    double total = safetyOffset + deviceLatency + buffer;
    if (!std::isfinite(total)) total = 0;
    // The presentation latency competes with the sum and is not added to it; the larger wins, with
    // 1 ms as the floor.
    t.totalLatency = std::max({total, std::isfinite(presentationLatency) ? presentationLatency : 0.0, 0.001});
    t.presentationLatency = presentationLatency;
    t.minimumLatency = 0.001;
    return t;
}

// ---- renderer ----

MacRemoteAudioPCMRenderer::MacRemoteAudioPCMRenderer(AudioRenderBlock pull)
    : samples_(new std::int16_t[size_t(chunkFrames) * 2]()), pull_(std::move(pull)) {}

int MacRemoteAudioPCMRenderer::render(bool& isSilence, const AudioTimeStamp& time, std::uint32_t frames, AudioBufferList& output) {
    // Clearing comes before the layout checks, so a refused call still leaves silence in whatever
    // buffers it was given.
    for (std::uint32_t b = 0; b < output.numberBuffers && b < output.buffers.size(); ++b)
        if (output.buffers[b].data) std::memset(output.buffers[b].data, 0, output.buffers[b].dataByteSize);
    isSilence = true;
    if (output.numberBuffers != 2) return audioParameterError;
    // The size is compared in 64 bits because frames * 4 could wrap in 32 bits and let a short
    // buffer through.
    for (auto& b : output.buffers)
        if (b.numberChannels != 1 || !b.data || std::uint64_t(b.dataByteSize) < std::uint64_t(frames) * 4) return audioParameterError;
    auto* left = static_cast<float*>(output.buffers[0].data);
    auto* right = static_cast<float*>(output.buffers[1].data);

    // A request larger than the sample buffer takes several pulls: 5000 frames become 4096 and
    // then 904.
    for (std::uint32_t offset = 0; offset < frames;) {
        std::uint32_t count = std::min(chunkFrames, frames - offset);
        std::memset(samples_.get(), 0, size_t(count) * 4);
        AudioBufferList list;
        list.numberBuffers = 1;
        list.buffers[0] = {2, count * 4, samples_.get()};
        AudioTimeStamp stamp = time;
        // Each chunk's stamp moves by the frames already rendered, and just in the fields marked
        // valid. At offset 4096 the host time grows by 4096 / 48000 s, which is 85,333,333 ns.
        if (stamp.flags & AudioTimeStamp::sampleTimeValid) stamp.sampleTime += offset;
        if (stamp.flags & AudioTimeStamp::hostTimeValid)
            stamp.hostTime += std::uint64_t(std::llround(double(offset) / sampleRate * 1e9));
        std::uint32_t flags = 0;
        // An empty pull counts as a failed one, so it renders as silence and not as an error.
        int status = pull_ ? pull_(flags, stamp, 0, count, list) : -1;
        // The callee may rewrite the list. The loop below reads samples_ directly, so the chunk
        // counts as real just when the list still describes that same memory with its full size.
        bool real = status == 0 && !(flags & audioRenderOutputIsSilence) && list.numberBuffers == 1 &&
                    list.buffers[0].numberChannels == 2 && list.buffers[0].data == samples_.get() &&
                    list.buffers[0].dataByteSize == count * 4;
        const std::int16_t* s = samples_.get();
        for (std::uint32_t i = 0; i < count; ++i) {
            // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
            float l = real ? float(s[i * 2]) / 32768.0f : 0.0f;
            float r = real ? float(s[i * 2 + 1]) / 32768.0f : 0.0f;
            // Runs for unreal frames too, since that is where the fade to silence is produced; it
            // changes l and r in place.
            continuity_.mix(l, r, real);
            left[offset + i] = l;
            right[offset + i] = r;
            // Judged after mixing, so a fade-out tail counts as sound while real audio made of
            // zeros stays silence.
            if (l != 0 || r != 0) isSilence = false;
        }
        offset += count;
    }
    return 0;
}

// ---- device ----

struct MacRemotePlaybackAudioDevice::Engine {
    // Equal to the renderer's chunkFrames, so one pass of render() below leads to a single pull
    // from the delegate.
    static constexpr int scratchFrames = 4096;
    std::uint64_t identity = 0;
    std::string sink; // the output when the engine started
    MacRemoteAudioPCMRenderer renderer;
    std::vector<float> left, right; // non-interleaved source buffers, allocated once
    // Runs on across callbacks and starts at zero with each new engine.
    double sampleTime = 0;
    // Declared last: its thread stops before anything above goes.
    std::unique_ptr<PlaybackStream> stream;

    explicit Engine(AudioRenderBlock pull)
        : renderer(std::move(pull)), left(scratchFrames), right(scratchFrames) {}

    // On the stream's real-time thread: the float planar source, interleaved.
    void render(float* out, int frames) {
        // The scratch buffers are never resized here, so a larger request is served in several
        // passes without allocating on the real-time thread.
        while (frames > 0) {
            int n = std::min(frames, scratchFrames);
            AudioBufferList list;
            list.numberBuffers = 2;
            list.buffers[0] = {1, std::uint32_t(n) * 4, left.data()};
            list.buffers[1] = {1, std::uint32_t(n) * 4, right.data()};
            AudioTimeStamp stamp;
            stamp.sampleTime = sampleTime;
            stamp.hostTime = std::uint64_t(Platform::Clock::current().uptime().count());
            stamp.flags = AudioTimeStamp::sampleTimeValid | AudioTimeStamp::hostTimeValid;
            bool silence = true;
            renderer.render(silence, stamp, std::uint32_t(n), list); // the layout is always the expected one here
            for (int i = 0; i < n; ++i) {
                out[i * 2] = left[size_t(i)];
                out[i * 2 + 1] = right[size_t(i)];
            }
            out += size_t(n) * 2;
            frames -= n;
            sampleTime += n;
        }
    }
};

// The constructor is private, which rules out make_shared. Shared ownership is needed because the
// callbacks are built from weak_from_this().
std::shared_ptr<MacRemotePlaybackAudioDevice> MacRemotePlaybackAudioDevice::create(Options options) {
    return std::shared_ptr<MacRemotePlaybackAudioDevice>(new MacRemotePlaybackAudioDevice(std::move(options)));
}

std::shared_ptr<MacRemotePlaybackAudioDevice> MacRemotePlaybackAudioDevice::create() { return create(Options{}); }

// A device without the switch starts enabled; a switchable one waits for setEnabled(true).
MacRemotePlaybackAudioDevice::MacRemotePlaybackAudioDevice(Options options)
    : options_(std::move(options)), enabled_(!options_.switchable) {}

MacRemotePlaybackAudioDevice::~MacRemotePlaybackAudioDevice() {
    if (observer_) observer_->removeChangeObserver(observerId_);
    std::shared_ptr<Engine> old;
    {
        std::lock_guard<std::mutex> l(engineLock_);
        // Moved out under the lock but released when the destructor's body ends, after the lock is
        // free.
        old = std::move(engine_);
    }
}

std::shared_ptr<AudioDeviceDelegate> MacRemotePlaybackAudioDevice::delegate() const {
    std::lock_guard<std::mutex> l(lock_);
    return delegate_;
}

// Hands out a shared copy, so a caller can go on using the engine after the lock is released even
// if stopEngine() drops it meanwhile.
std::shared_ptr<MacRemotePlaybackAudioDevice::Engine> MacRemotePlaybackAudioDevice::engine() const {
    std::lock_guard<std::mutex> l(engineLock_);
    return engine_;
}

bool MacRemotePlaybackAudioDevice::enabled() const {
    std::lock_guard<std::mutex> l(lock_);
    return enabled_;
}

bool MacRemotePlaybackAudioDevice::playbackReady() const {
    std::lock_guard<std::mutex> l(lock_);
    return playbackReady_;
}

MacRemotePlaybackAudioDevice::Flags MacRemotePlaybackAudioDevice::flags() const {
    std::lock_guard<std::mutex> l(lock_);
    return {enabled_, playbackReady_};
}

bool MacRemotePlaybackAudioDevice::engineRunning() const {
    auto e = engine();
    // An engine whose stream has ended is still held in engine_, so its mere presence doesn't mean
    // that it runs.
    return e && e->stream->isRunning();
}

std::uint64_t MacRemotePlaybackAudioDevice::engineIdentity() const {
    auto e = engine();
    return e ? e->identity : 0;
}

std::optional<std::string> MacRemotePlaybackAudioDevice::outputName() const {
    auto e = engine();
    if (!e) return std::nullopt;
    return e->sink;
}

// Returns true even without a sound server. A repeated call replaces the delegate but keeps an
// observer that is already there.
bool MacRemotePlaybackAudioDevice::initializeWithDelegate(std::shared_ptr<AudioDeviceDelegate> delegate) {
    std::lock_guard<std::recursive_mutex> op(operation_);
    {
        std::lock_guard<std::mutex> l(lock_);
        delegate_ = std::move(delegate);
    }
    isInitialized_ = true;
    if (!observer_) {
        // Without a reachable server there is nothing to watch; a later start
        // fails and says so.
        try {
            observer_ = Platform::Audio::Connection::open(options_.server, Platform::seconds(2));
            // The device owns the observer, so a strong pointer in its callback would keep the
            // device alive through a cycle.
            std::weak_ptr<MacRemotePlaybackAudioDevice> weak = weak_from_this();
            observerId_ = observer_->addChangeObserver([weak](Platform::Audio::Connection::Change) {
                if (auto self = weak.lock()) self->outputMayHaveChanged();
            });
        } catch (const std::exception& e) {
            // Also drops a connection that opened but could not take the callback, so a later call
            // tries again.
            observer_.reset();
            logger_.log(soundServerLevel(e.what()), "output_observer_unavailable", {Platform::Log::pub("reason", e.what())});
        }
    }
    return true;
}

// The delegate goes after the engine because stopEngine() still has to tell it about the
// interruption.
bool MacRemotePlaybackAudioDevice::terminateDevice() {
    std::lock_guard<std::recursive_mutex> op(operation_);
    isPlaying_ = false;
    stopEngine();
    if (observer_) {
        observer_->removeChangeObserver(observerId_);
        observer_.reset();
    }
    {
        std::lock_guard<std::mutex> l(lock_);
        delegate_.reset();
    }
    isInitialized_ = false;
    isPlayoutInitialized_ = false;
    return true;
}

bool MacRemotePlaybackAudioDevice::initializePlayout() {
    // Just records the state; startPlayout() doesn't look at this flag.
    isPlayoutInitialized_ = true;
    return true;
}

bool MacRemotePlaybackAudioDevice::startPlayout() {
    std::lock_guard<std::recursive_mutex> op(operation_);
    // Both conditions matter: isPlaying_ may be set while the switch is off and no engine exists,
    // or after the stream has ended.
    if (isPlaying_ && engineRunning()) return true;
    stopEngine();
    if (!enabled()) {
        isPlaying_ = true; // a later setEnabled(true) starts the engine
        return true;
    }
    bool ok = startEngine();
    isPlaying_ = ok;
    return ok;
}

bool MacRemotePlaybackAudioDevice::stopPlayout() {
    std::lock_guard<std::recursive_mutex> op(operation_);
    isPlaying_ = false;
    stopEngine();
    return true;
}

// Doesn't take operation_, so the caller isn't held up by an engine start in progress. The new
// value is stored at once and the engine work is queued.
void MacRemotePlaybackAudioDevice::setEnabled(bool enabled, bool restart, Completion completion) {
    std::shared_ptr<AudioDeviceDelegate> d;
    {
        std::lock_guard<std::mutex> l(lock_);
        enabled_ = enabled;
        // The heartbeat must not claim sound that is being switched off.
        if (!enabled) playbackReady_ = false;
        d = delegate_;
    }
    if (!d) return; // a later startPlayout honours the value
    std::weak_ptr<MacRemotePlaybackAudioDevice> weak = weak_from_this();
    if (enabled) {
        d->dispatchAsync([weak, restart, completion = std::move(completion)] {
            if (auto self = weak.lock()) self->applyEnabled(restart, completion);
        });
        return;
    }
    // Never waits on the audio thread: that thread may itself be waiting on
    // the main actor during a teardown.
    d->dispatchAsync([weak, restart, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        // The empty completion keeps a start failure from being reported here, which can arise if
        // the switch was turned on again before this job ran.
        self->applyEnabled(restart, {});
        if (completion) Platform::MainActor::post([completion] { completion(std::nullopt); });
    });
}

// Goes by the switch's value at this moment, not the one that queued the job, so quick off and on
// calls settle on the latest. The completion is called just for a failed start.
void MacRemotePlaybackAudioDevice::applyEnabled(bool restart, const Completion& completion) {
    std::lock_guard<std::recursive_mutex> op(operation_);
    if (!enabled() || !isPlaying_) {
        stopEngine();
        return;
    }
    if (restart) stopEngine();
    if (engineRunning()) return;
    // isPlaying_ stays set after a failure here, so a later setEnabled(true) tries again.
    if (!startEngine() && completion) completion(std::string(startFailureText));
}

// Callers hold operation_, which also protects nextEngine_. The engine is published once its
// stream has started, so observers never see a half-built one.
bool MacRemotePlaybackAudioDevice::startEngine() {
    auto d = delegate();
    if (!d) return false;
    // The captured delegate lives at least as long as this engine's renderer, even if delegate_ is
    // reset or replaced.
    auto e = std::make_shared<Engine>([d](std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames, AudioBufferList& list) {
        return d->getPlayoutData(flags, time, bus, frames, list);
    });
    // Counts from 1, which leaves 0 free to mean that there is no engine; a failed start uses up a
    // number too.
    e->identity = ++nextEngine_;
    // The engine owns the stream, so capturing the shared pointer in the stream's callback would
    // form a cycle.
    Engine* raw = e.get();
    std::weak_ptr<MacRemotePlaybackAudioDevice> weak = weak_from_this();
    PlaybackStream::Options streamOptions;
    streamOptions.server = options_.server;
    streamOptions.targetLatency = options_.targetLatency;
    e->stream = std::make_unique<PlaybackStream>(
        streamOptions, [raw](float* out, int frames) { raw->render(out, frames); },
        [weak](const std::string&) {
            // The output went away under the engine: treated as a configuration change.
            if (auto self = weak.lock()) self->outputMayHaveChanged();
        });
    try {
        e->stream->start();
        e->sink = e->stream->sinkName().value_or("");
        auto t = e->stream->timing();
        std::optional<MacRemoteOutputDeviceProperties> device;
        if (t.deviceLatency) {
            // PulseAudio has no safety offset; the request size is the I/O buffer.
            MacRemoteOutputDeviceProperties p;
            // Seconds become frames because measureOutputTiming() takes frames and divides by the
            // same rate: 0.01 s at 48000 Hz is 480 frames and comes back as 0.01 s.
            if (t.ioBuffer) p.bufferFrames = *t.ioBuffer * t.sampleRate;
            p.latencyFrames = *t.deviceLatency * t.sampleRate;
            device = p;
        }
        auto timing = measureOutputTiming(t.sampleRate, device, t.presentationLatency);
        // Stored before the notification, so a delegate that reads the values from inside it gets
        // the new ones.
        outputIOBufferDuration_ = timing.ioBufferDuration;
        outputLatency_ = timing.totalLatency;
        d->notifyAudioOutputParametersChange();
    } catch (const std::exception& error) {
        e.reset();
        // Nothing was published, but this clears playbackReady_ and tells the delegate that output
        // is interrupted.
        stopEngine();
        logger_.log(soundServerLevel(error.what()), "output_start_failed", {Platform::Log::pub("reason", error.what())});
        return false;
    }
    {
        std::lock_guard<std::mutex> l(engineLock_);
        engine_ = std::move(e);
    }
    {
        std::lock_guard<std::mutex> l(lock_);
        playbackReady_ = true;
    }
    logger_.info("output_started", {Platform::Log::pub("io_ms", outputIOBufferDuration_ * 1000),
                                    Platform::Log::pub("latency_ms", outputLatency_ * 1000)});
    return true;
}

// May be called without an engine; it still clears playbackReady_ and notifies the delegate.
void MacRemotePlaybackAudioDevice::stopEngine() {
    std::shared_ptr<Engine> old;
    {
        std::lock_guard<std::mutex> l(engineLock_);
        // Taking the engine out first lets engineIdentity() and outputName() answer without
        // waiting for the stream to end.
        old = std::move(engine_);
    }
    {
        std::lock_guard<std::mutex> l(lock_);
        playbackReady_ = false;
    }
    old.reset(); // stops its stream outside the lock
    if (auto d = delegate()) d->notifyAudioOutputInterrupted();
}

void MacRemotePlaybackAudioDevice::outputMayHaveChanged() {
    auto d = delegate();
    // The delegate is tested first. With the order reversed, an event without a delegate would
    // leave the flag set with no job to clear it, and later events would be dropped.
    if (!d || checkPending_.exchange(true)) return;
    std::weak_ptr<MacRemotePlaybackAudioDevice> weak = weak_from_this();
    // Events are coalesced, so the check looks at whichever engine runs then.
    d->dispatchAsync([weak] {
        if (auto self = weak.lock()) {
            // Cleared before the check, so a change that arrives while the check runs queues
            // another one.
            self->checkPending_ = false;
            self->checkOutput(self->engineIdentity());
        }
    });
}

// On the stack's audio thread: did the output of that engine change?
void MacRemotePlaybackAudioDevice::checkOutput(std::uint64_t id) {
    std::lock_guard<std::recursive_mutex> op(operation_); // observer_ may be dropped meanwhile
    auto e = engine();
    if (!e || e->identity != id || !isPlaying_) return;
    // A stream that has ended is a change in itself, so the server isn't asked for its default
    // sink.
    bool changed = !e->stream->isRunning();
    if (!changed && observer_) {
        auto current = observer_->defaultSink();
        // An unknown default sink counts as unchanged.
        changed = current && *current != e->sink;
    }
    if (changed) engineConfigurationChanged(id);
}

void MacRemotePlaybackAudioDevice::engineConfigurationChanged(std::uint64_t id) {
    auto d = delegate();
    if (!d) return;
    std::weak_ptr<MacRemotePlaybackAudioDevice> weak = weak_from_this();
    d->dispatchAsync([weak, id] {
        if (auto self = weak.lock()) self->restartIfCurrent(id);
    });
}

// The identity makes repeated reports harmless: if two name engine 3, the first rebuilds it as 4
// and the second finds 4 and returns.
void MacRemotePlaybackAudioDevice::restartIfCurrent(std::uint64_t id) {
    std::lock_guard<std::recursive_mutex> op(operation_);
    // Zero is refused explicitly because engineIdentity() also returns 0 when there is no engine,
    // and the two would match.
    if (engineIdentity() != id || id == 0 || !isPlaying_ || !enabled()) return;
    stopEngine();
    // After a failed rebuild the device no longer counts as playing, and a new startPlayout() is
    // needed.
    if (!startEngine()) isPlaying_ = false;
}

} // namespace Kaldrevian
