#include "WindowsRemoteClient/Session/MacRemotePlaybackAudioDevice.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <algorithm>
#include <cstring>

namespace WindowsRemoteClient {

using Platform::Audio::PlaybackStream;

// ---------------------------------------------------------------------------
// Engine: one playback stream and its renderer, made anew at every start.

struct MacRemotePlaybackAudioDevice::Engine {
    static constexpr int scratchFrames = int(MacRemoteAudioPCMRenderer::chunkFrames);
    std::uint64_t identity = 0;
    std::string sink; // the output when the engine started
    MacRemoteAudioPCMRenderer renderer;
    std::vector<float> left, right; // the renderer's planar output, allocated once
    double sampleTime = 0;
    // Declared last: its thread stops before anything above goes.
    std::unique_ptr<PlaybackStream> stream;

    explicit Engine(Kaldrevian::AudioRenderBlock pull)
        : renderer(std::move(pull)), left(std::size_t(scratchFrames)), right(std::size_t(scratchFrames)) {}

    // The stream's write callback, on its real-time thread.
    void render(float* out, int frames) {
        while (frames > 0) {
            const int n = std::min(frames, scratchFrames);
            AudioBufferList list;
            list.numberBuffers = 2;
            list.buffers[0] = {1, std::uint32_t(n) * 4, left.data()};
            list.buffers[1] = {1, std::uint32_t(n) * 4, right.data()};
            AudioTimeStamp stamp;
            stamp.sampleTime = sampleTime;
            stamp.hostTime = std::uint64_t(Platform::Clock::current().uptime().count());
            stamp.flags = AudioTimeStamp::sampleTimeValid | AudioTimeStamp::hostTimeValid;
            bool silence = true;
            renderer.render(silence, stamp, std::uint32_t(n), list); // the layout is the expected one
            for (int i = 0; i < n; ++i) {
                out[i * 2] = left[std::size_t(i)];
                out[i * 2 + 1] = right[std::size_t(i)];
            }
            out += std::size_t(n) * 2;
            frames -= n;
            sampleTime += n;
        }
    }
};

// ---------------------------------------------------------------------------
// Device

std::shared_ptr<MacRemotePlaybackAudioDevice> MacRemotePlaybackAudioDevice::create(Options options) {
    return std::shared_ptr<MacRemotePlaybackAudioDevice>(new MacRemotePlaybackAudioDevice(std::move(options)));
}

std::shared_ptr<MacRemotePlaybackAudioDevice> MacRemotePlaybackAudioDevice::create() { return create(Options{}); }

MacRemotePlaybackAudioDevice::MacRemotePlaybackAudioDevice(Options options) : options_(std::move(options)) {}

MacRemotePlaybackAudioDevice::~MacRemotePlaybackAudioDevice() {
    if (observer_) observer_->removeChangeObserver(observerId_);
    std::shared_ptr<Engine> old;
    std::lock_guard l(engineLock_);
    old = std::move(engine_);
}

std::shared_ptr<AudioDeviceDelegate> MacRemotePlaybackAudioDevice::delegate() const {
    std::lock_guard l(lock_);
    return delegate_;
}

bool MacRemotePlaybackAudioDevice::enabled() const {
    std::lock_guard l(lock_);
    return enabled_;
}

bool MacRemotePlaybackAudioDevice::playbackReady() const {
    std::lock_guard l(lock_);
    return playbackReady_;
}

MacRemotePlaybackAudioDevice::Flags MacRemotePlaybackAudioDevice::flags() const {
    std::lock_guard l(lock_);
    return {enabled_, playbackReady_};
}

std::uint64_t MacRemotePlaybackAudioDevice::engineIdentity() const {
    std::lock_guard l(engineLock_);
    return engine_ ? engine_->identity : 0;
}

bool MacRemotePlaybackAudioDevice::engineRunning() const {
    std::lock_guard l(engineLock_);
    return engine_ && engine_->stream->isRunning();
}

bool MacRemotePlaybackAudioDevice::initializeWithDelegate(std::shared_ptr<AudioDeviceDelegate> delegate) {
    std::lock_guard op(operation_);
    {
        std::lock_guard l(lock_);
        delegate_ = std::move(delegate);
    }
    isInitialized_ = true;
    if (observer_) observer_->removeChangeObserver(observerId_);
    observer_.reset();
    try {
        observer_ = Platform::Audio::Connection::open(options_.server, Platform::seconds(2));
        std::weak_ptr<MacRemotePlaybackAudioDevice> weak = weak_from_this();
        observerId_ = observer_->addChangeObserver([weak](Platform::Audio::Connection::Change) {
            if (auto self = weak.lock()) self->outputMayHaveChanged();
        });
    } catch (const Platform::Audio::AudioError& e) {
        // Nothing to watch without a server; a later start fails and says so.
        observer_.reset();
        logger_.error("output_observer_unavailable", {Platform::Log::pub("reason", e.what())});
    }
    return true;
}

bool MacRemotePlaybackAudioDevice::terminateDevice() {
    std::lock_guard op(operation_);
    isPlaying_ = false;
    stopEngine();
    if (observer_) observer_->removeChangeObserver(observerId_);
    observer_.reset();
    {
        std::lock_guard l(lock_);
        delegate_.reset();
    }
    isInitialized_ = false;
    isPlayoutInitialized_ = false;
    return true;
}

bool MacRemotePlaybackAudioDevice::initializePlayout() {
    isPlayoutInitialized_ = true;
    return true;
}

bool MacRemotePlaybackAudioDevice::startPlayout() {
    std::lock_guard op(operation_);
    if (isPlaying_ && engineRunning()) return true;
    stopEngine();
    if (!enabled()) {
        isPlaying_ = true; // a later setEnabled(true) starts the engine
        return true;
    }
    const bool ok = startEngine();
    isPlaying_ = ok;
    return ok;
}

bool MacRemotePlaybackAudioDevice::stopPlayout() {
    std::lock_guard op(operation_);
    isPlaying_ = false;
    stopEngine();
    return true;
}

void MacRemotePlaybackAudioDevice::setEnabled(bool enabled, bool restart, Completion completion) {
    std::shared_ptr<AudioDeviceDelegate> d;
    {
        std::lock_guard l(lock_);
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
        self->applyEnabled(restart, {});
        if (completion) Platform::MainActor::post([completion] { completion(std::nullopt); });
    });
}

void MacRemotePlaybackAudioDevice::applyEnabled(bool restart, const Completion& completion) {
    std::lock_guard op(operation_);
    if (!enabled() || !isPlaying_) {
        stopEngine();
        return;
    }
    if (restart) stopEngine();
    if (engineRunning()) return;
    if (!startEngine() && completion) completion(std::string(startFailureText));
}

bool MacRemotePlaybackAudioDevice::startEngine() {
    auto d = delegate();
    if (!d) return false;
    auto e = std::make_shared<Engine>(
        [d](std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames, AudioBufferList& list) {
            return d->getPlayoutData(flags, time, bus, frames, list);
        });
    e->identity = ++nextEngine_;
    Engine* raw = e.get();
    std::weak_ptr<MacRemotePlaybackAudioDevice> weak = weak_from_this();
    PlaybackStream::Options streamOptions;
    streamOptions.server = options_.server;
    streamOptions.targetLatency = options_.targetLatency;
    e->stream = std::make_unique<PlaybackStream>(
        streamOptions, [raw](float* out, int frames) { raw->render(out, frames); },
        [weak](const std::string&) {
            // The output went away under the stream: a configuration change.
            if (auto self = weak.lock()) self->outputMayHaveChanged();
        });
    try {
        e->stream->start();
        e->sink = e->stream->sinkName().value_or("");
        const auto t = e->stream->timing();
        std::optional<Kaldrevian::MacRemoteOutputDeviceProperties> device;
        if (t.deviceLatency) {
            Kaldrevian::MacRemoteOutputDeviceProperties p;
            if (t.ioBuffer) p.bufferFrames = *t.ioBuffer * t.sampleRate;
            p.latencyFrames = *t.deviceLatency * t.sampleRate;
            device = p;
        }
        const auto timing = Kaldrevian::measureOutputTiming(t.sampleRate, device, t.presentationLatency);
        outputIOBufferDuration_ = timing.ioBufferDuration;
        outputLatency_ = timing.totalLatency;
        d->notifyAudioOutputParametersChange();
    } catch (const Platform::Audio::AudioError& error) {
        e.reset();
        stopEngine();
        logger_.error("output_start_failed", {Platform::Log::pub("reason", error.what())});
        return false;
    }
    {
        std::lock_guard l(engineLock_);
        engine_ = std::move(e);
    }
    {
        std::lock_guard l(lock_);
        playbackReady_ = true;
    }
    logger_.info("output_started", {Platform::Log::pub("io_ms", outputIOBufferDuration_ * 1000),
                                    Platform::Log::pub("latency_ms", outputLatency_ * 1000)});
    return true;
}

void MacRemotePlaybackAudioDevice::stopEngine() {
    {
        std::lock_guard l(lock_);
        playbackReady_ = false;
    }
    std::shared_ptr<Engine> old;
    {
        std::lock_guard l(engineLock_);
        old = std::move(engine_);
    }
    if (!old) return;
    old.reset(); // stops its stream outside the lock
    if (auto d = delegate()) d->notifyAudioOutputInterrupted();
}

void MacRemotePlaybackAudioDevice::outputMayHaveChanged() {
    // Sink and server events name no stream: check whether this one's output moved.
    const auto id = engineIdentity();
    auto d = delegate();
    if (!d || id == 0) return;
    std::weak_ptr<MacRemotePlaybackAudioDevice> weak = weak_from_this();
    d->dispatchAsync([weak, id] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<Engine> e;
        {
            std::lock_guard l(self->engineLock_);
            e = self->engine_;
        }
        if (!e || e->identity != id) return;
        bool changed = !e->stream->isRunning();
        if (!changed) {
            std::lock_guard op(self->operation_); // observer_ may be dropped meanwhile
            if (self->observer_) {
                const auto current = self->observer_->defaultSink();
                changed = current && *current != e->sink;
            }
        }
        if (changed) self->engineConfigurationChanged(id);
    });
}

void MacRemotePlaybackAudioDevice::engineConfigurationChanged(std::uint64_t id) {
    auto d = delegate();
    if (!d) return;
    std::weak_ptr<MacRemotePlaybackAudioDevice> weak = weak_from_this();
    d->dispatchAsync([weak, id] {
        if (auto self = weak.lock()) self->restartIfCurrent(id);
    });
}

void MacRemotePlaybackAudioDevice::restartIfCurrent(std::uint64_t id) {
    std::lock_guard op(operation_);
    if (id == 0 || engineIdentity() != id || !isPlaying_ || !enabled()) return;
    stopEngine();
    if (!startEngine()) isPlaying_ = false;
}

// ---------------------------------------------------------------------------
// Ring and playout stack

void RemotePlaybackRing::push(const std::int16_t* samples, std::size_t frames) {
    std::lock_guard l(writers_);
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t n = std::min<std::size_t>(frames, capacityFrames - std::size_t(w - r));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = std::size_t((w + i) % capacityFrames) * 2;
        samples_[at] = samples[i * 2];
        samples_[at + 1] = samples[i * 2 + 1];
    }
    written_.store(w + n, std::memory_order_release);
}

bool RemotePlaybackRing::pull(std::int16_t* out, std::size_t frames) {
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    std::uint64_t r = read_.load(std::memory_order_relaxed);
    if (w - r > holdFrames) r = w - holdFrames / 2; // a backlog is latency: keep the newest stretch
    const std::size_t n = std::min<std::size_t>(frames, std::size_t(w - r));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = std::size_t((r + i) % capacityFrames) * 2;
        out[i * 2] = samples_[at];
        out[i * 2 + 1] = samples_[at + 1];
    }
    std::memset(out + n * 2, 0, (frames - n) * 2 * sizeof(std::int16_t));
    read_.store(r + n, std::memory_order_release);
    return n > 0;
}

void RemotePlaybackRing::clear() {
    std::lock_guard l(writers_);
    read_.store(written_.load(std::memory_order_relaxed), std::memory_order_release);
}

std::size_t RemotePlaybackRing::queuedFrames() const {
    return std::size_t(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
}

int WindowsPlayoutStack::getPlayoutData(std::uint32_t& flags, const AudioTimeStamp&, int, std::uint32_t frames,
                                        AudioBufferList& list) {
    if (list.numberBuffers != 1 || list.buffers[0].numberChannels != 2 || !list.buffers[0].data ||
        list.buffers[0].dataByteSize < std::size_t(frames) * 4)
        return Kaldrevian::audioParameterError;
    if (!ring.pull(static_cast<std::int16_t*>(list.buffers[0].data), frames)) flags |= Kaldrevian::audioRenderOutputIsSilence;
    return 0;
}

void WindowsPlayoutStack::dispatchSync(const std::function<void()>& work) {
    if (audioThread_.isCurrent()) work();
    else audioThread_.sync(work);
}

} // namespace WindowsRemoteClient
