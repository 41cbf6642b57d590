#include "Kaldrevian/Capture/SystemAudioCapture.h"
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
    : server_(std::move(server)), hasVideoStream_(std::move(hasVideoStream)), audioGeneration_(Platform::UUID::random()) {}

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

void SystemAudioCapture::deliver(const std::shared_ptr<Stream>& stream, const std::int16_t* samples, int frames, double time) {
    {
        std::lock_guard<std::mutex> l(streamLock_);
        if (audioStream_ != stream) return;
    }
    auto buffer = std::make_shared<Platform::Audio::SampleBuffer>();
    buffer->format = {48000, 2, Platform::Audio::SampleType::int16, true};
    buffer->frames = frames;
    buffer->presentationTime = time;
    buffer->data.resize(size_t(frames) * 4);
    std::memcpy(buffer->data.data(), samples, buffer->data.size());
    std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
    audioQueue_.async([weak, buffer] {
        auto self = weak.lock();
        if (self && self->onAudio) self->onAudio(buffer);
    });
}

void SystemAudioCapture::stoppedByItself(const std::shared_ptr<Stream>& stream, const std::string& reason) {
    Platform::UUID generation;
    {
        std::lock_guard<std::mutex> l(streamLock_);
        if (!stream || audioStream_ != stream) return; // not ours any more
        generation = audioGeneration_;
        audioStream_.reset();
    }
    // Reported off the library's thread, which must not be blocked.
    std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
    audioQueue_.async([weak, reason, generation] {
        auto self = weak.lock();
        if (self && self->onAudioStopped) self->onAudioStopped(reason, generation);
    });
}

Platform::Task<void> SystemAudioCapture::setAudioCapture(bool on) {
    auto self = shared_from_this();
    if (!on) {
        std::shared_ptr<Stream> old;
        {
            std::lock_guard<std::mutex> l(streamLock_);
            old = std::move(audioStream_);
            audioGeneration_ = Platform::UUID::random();
        }
        if (old) co_await serviceQueue_.run([old] { old->capture->stop(); });
        co_return;
    }

    Platform::UUID g = Platform::UUID::random();
    {
        std::lock_guard<std::mutex> l(streamLock_);
        if (audioStream_) co_return;
        audioGeneration_ = g;
    }
    auto stream = std::make_shared<Stream>();
    std::weak_ptr<SystemAudioCapture> weak = self;
    std::weak_ptr<Stream> weakStream = stream;
    CaptureStream::Options options;
    options.server = server_;
    options.framesPerBuffer = 480;
    stream->capture = std::make_unique<CaptureStream>(
        options,
        [weak, weakStream](const std::int16_t* s, int n, double t) {
            auto me = weak.lock();
            auto st = weakStream.lock();
            if (me && st) me->deliver(st, s, n, t);
        },
        [weak, weakStream](const std::string& reason) {
            auto me = weak.lock();
            if (me) me->stoppedByItself(weakStream.lock(), reason);
        });
    {
        std::lock_guard<std::mutex> l(streamLock_);
        bool adopt = audioGeneration_ == g && hasVideoStream_ && hasVideoStream_();
        if (!adopt) throw Platform::CancellationError();
        audioStream_ = stream;
    }
    try {
        co_await serviceQueue_.run([stream] { stream->capture->start(); });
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
    co_await serviceQueue_.run([stream] { stream->capture->stop(); });
    {
        std::lock_guard<std::mutex> l(streamLock_);
        if (audioStream_ == stream) audioStream_.reset();
    }
    throw Platform::CancellationError();
}

} // namespace Kaldrevian
