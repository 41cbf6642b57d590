#include "Kaldrevian/Capture/SystemAudioCapture.h"
#include "Platform/Core/ThreadPriority.h"
#include <cstring>

namespace Kaldrevian {
using Platform::Audio::CaptureStream;

struct SystemAudioCapture::Stream {
    std::unique_ptr<CaptureStream> capture;
};

std::shared_ptr<SystemAudioCapture> SystemAudioCapture::create(Platform::Audio::Server server, std::function<bool()> hasVideoStream) {
    return std::shared_ptr<SystemAudioCapture>(new SystemAudioCapture(std::move(server), std::move(hasVideoStream)));
}

SystemAudioCapture::SystemAudioCapture(Platform::Audio::Server server, std::function<bool()> hasVideoStream)
    : server_(std::move(server)), hasVideoStream_(std::move(hasVideoStream)), audioGeneration_(Platform::UUID::random()) {
    // User-interactive before the first delivery: late audio is heard.
    audioQueue_.async([] { Platform::runAsUserInteractive(); });
}

SystemAudioCapture::~SystemAudioCapture() {
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> l(streamLock_);
        s = std::move(audioStream_);
    }
    if (s) s->capture->stop();
}

Platform::UUID SystemAudioCapture::audioGeneration() const {
    std::lock_guard<std::mutex> l(streamLock_);
    return audioGeneration_;
}

bool SystemAudioCapture::hasAudioStream() const {
    std::lock_guard<std::mutex> l(streamLock_);
    return audioStream_ != nullptr;
}

void SystemAudioCapture::deliver(const Stream* stream, const std::int16_t* samples, int frames, double time) {
    if (frames <= 0 || !samples) return;
    {
        std::lock_guard<std::mutex> l(streamLock_);
        if (audioStream_.get() != stream) return;
    }
    auto buffer = std::make_shared<Platform::Audio::SampleBuffer>();
    buffer->format = {48000, 2, Platform::Audio::SampleType::int16, true};
    buffer->frames = frames;
    buffer->presentationTime = time;
    buffer->data.resize(size_t(frames) * 4);
    std::memcpy(buffer->data.data(), samples, buffer->data.size());
    // The queue is joined before the handlers are destroyed, so `this` outlives
    // the job; taking a strong reference here could run our destructor on the
    // queue's own thread.
    audioQueue_.async([this, buffer] {
        if (onAudio) onAudio(buffer);
    });
}

void SystemAudioCapture::stoppedByItself(const Stream* stream, const std::string& reason) {
    Platform::UUID generation;
    std::shared_ptr<Stream> released;
    {
        std::lock_guard<std::mutex> l(streamLock_);
        if (!stream || audioStream_.get() != stream) return; // not ours any more
        generation = audioGeneration_;
        released = std::move(audioStream_);
    }
    // libpulse cannot tear down its loop from its own thread: the stream is
    // released on the service queue, and reported off the library's thread.
    serviceQueue_.async([released = std::move(released)] {});
    audioQueue_.async([this, reason, generation] {
        if (onAudioStopped) onAudioStopped(reason, generation);
    });
}

Platform::Task<void> SystemAudioCapture::setAudioCapture(bool on) {
    auto self = shared_from_this(); // keeps this alive across the suspensions
    if (!on) {
        std::shared_ptr<Stream> old;
        {
            std::lock_guard<std::mutex> l(streamLock_);
            old = std::move(audioStream_);
            audioGeneration_ = Platform::UUID::random();
        }
        if (old) {
            auto stopped = serviceQueue_.run([old] { old->capture->stop(); });
            co_await stopped;
        }
        co_return;
    }

    Platform::UUID g = Platform::UUID::random();
    {
        std::lock_guard<std::mutex> l(streamLock_);
        if (audioStream_) co_return;
        audioGeneration_ = g;
    }
    auto stream = std::make_shared<Stream>();
    // The library's thread sees only raw identities: every stream is stopped
    // (its thread joined) before this object goes, and a strong reference
    // released there would tear the stream down on its own thread.
    const Stream* identity = stream.get();
    CaptureStream::Options options;
    options.server = server_;
    options.framesPerBuffer = 480;
    stream->capture = std::make_unique<CaptureStream>(
        options,
        [this, identity](const std::int16_t* s, int n, double t) { deliver(identity, s, n, t); },
        [this, identity](const std::string& reason) { stoppedByItself(identity, reason); });
    {
        std::lock_guard<std::mutex> l(streamLock_);
        bool adopt = audioGeneration_ == g && hasVideoStream_ && hasVideoStream_();
        if (!adopt) throw Platform::CancellationError();
        audioStream_ = stream;
    }
    // Awaiters are named: g++ 12 may destroy a co_await temporary twice, which
    // here released the stream's capture (no samples, no stop report).
    auto started = serviceQueue_.run([stream] { stream->capture->start(); });
    try {
        co_await started;
    } catch (...) {
        std::lock_guard<std::mutex> l(streamLock_);
        if (audioStream_ == stream) audioStream_.reset();
        throw;
    }
    bool current;
    {
        std::lock_guard<std::mutex> l(streamLock_);
        current = audioStream_ == stream;
    }
    if (current) co_return;
    auto stopped = serviceQueue_.run([stream] { stream->capture->stop(); });
    co_await stopped;
    {
        std::lock_guard<std::mutex> l(streamLock_);
        if (audioStream_ == stream) audioStream_.reset();
    }
    throw Platform::CancellationError();
}

} // namespace Kaldrevian
