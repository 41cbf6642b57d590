#include "Kaldrevian/Peer/PeerAudio.h"
#include "Kaldrevian/Peer/MacRemotePlaybackAudioDevice.h"
#include "Kaldrevian/Peer/ScreenAudioDevice.h"
#include <algorithm>
#include <cstring>

namespace Kaldrevian {

using Platform::WebRTC::AudioSender;
using Platform::WebRTC::RemoteAudioTrack;

namespace {
constexpr std::size_t channels = 2;
} // namespace

// ---------------------------------------------------------------------------
// Host

std::shared_ptr<HostAudioStack> HostAudioStack::shared() {
    static std::once_flag once;
    // Lives until the process ends, like the device it drives.
    static std::shared_ptr<HostAudioStack>* stack = nullptr;
    std::call_once(once, [] {
        stack = new std::shared_ptr<HostAudioStack>(new HostAudioStack());
        auto device = ScreenAudioDevice::shared();
        device->initializeWithDelegate(*stack);
        device->initializeRecording();
        device->initializePlayout();
        device->startRecording();
        device->startPlayout();
    });
    return *stack;
}

void HostAudioStack::addSender(const std::shared_ptr<AudioSender>& sender) {
    if (!sender) return;
    std::lock_guard l(lock_);
    senders_.erase(std::remove_if(senders_.begin(), senders_.end(), [](auto& w) { return w.expired(); }), senders_.end());
    senders_.push_back(sender);
}

std::uint64_t HostAudioStack::blocksDelivered() const {
    std::lock_guard l(lock_);
    return blocks_;
}

void HostAudioStack::dispatchSync(const std::function<void()>& work) {
    if (audioThread_.isCurrent()) work();
    else audioThread_.sync(work);
}

int HostAudioStack::deliverRecordedData(std::uint32_t& flags, const AudioTimeStamp& time, int bus, std::uint32_t frames,
                                        const AudioBufferList*, void*, const AudioRenderBlock& render) {
    if (!render || frames == 0) return audioParameterError;
    block_.resize(std::size_t(frames) * channels);
    AudioBufferList list;
    list.numberBuffers = 1;
    list.buffers[0] = {2, std::uint32_t(block_.size() * sizeof(std::int16_t)), block_.data()};
    int status = render(flags, time, bus, frames, list);
    if (status != 0) return status;
    std::vector<std::shared_ptr<AudioSender>> live;
    {
        std::lock_guard l(lock_);
        ++blocks_;
        for (auto& w : senders_)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->pushBlock(block_.data(), int(frames));
    return 0;
}

int HostAudioStack::getPlayoutData(std::uint32_t& flags, const AudioTimeStamp&, int, std::uint32_t frames, AudioBufferList& list) {
    // The host plays nothing from the viewer.
    if (list.numberBuffers >= 1 && list.buffers[0].data)
        std::memset(list.buffers[0].data, 0, std::min<std::size_t>(list.buffers[0].dataByteSize, std::size_t(frames) * channels * 2));
    flags |= audioRenderOutputIsSilence;
    return 0;
}

// ---------------------------------------------------------------------------
// Viewer

std::shared_ptr<ViewerAudioStack> ViewerAudioStack::shared(ReceiveLatencyPolicy policy) {
    static std::mutex factoryLock;
    static std::shared_ptr<ViewerAudioStack>* stacks[2] = {nullptr, nullptr};
    std::lock_guard l(factoryLock);
    auto& slot = stacks[policy == ReceiveLatencyPolicy::experimental ? 1 : 0];
    if (!slot) {
        slot = new std::shared_ptr<ViewerAudioStack>(new ViewerAudioStack());
        (*slot)->device_ = MacRemotePlaybackAudioDevice::create();
        (*slot)->device_->initializeWithDelegate(*slot);
        (*slot)->device_->initializePlayout();
    }
    return *slot;
}

void ViewerAudioStack::dispatchSync(const std::function<void()>& work) {
    if (audioThread_.isCurrent()) work();
    else audioThread_.sync(work);
}

void ViewerAudioStack::addTrack(const std::shared_ptr<RemoteAudioTrack>& track) {
    if (!track) return;
    std::weak_ptr<ViewerAudioStack> weak = weak_from_this();
    track->setSampleHandler([weak](const std::int16_t* samples, int frames) {
        if (auto self = weak.lock()) self->received(samples, frames);
    });
    std::lock_guard op(operation_);
    if (std::find(tracks_.begin(), tracks_.end(), track) == tracks_.end()) tracks_.push_back(track);
    if (!device_->isPlaying()) device_->startPlayout();
}

void ViewerAudioStack::removeTrack(const std::shared_ptr<RemoteAudioTrack>& track) {
    if (!track) return;
    track->setSampleHandler({});
    std::lock_guard op(operation_);
    tracks_.erase(std::remove(tracks_.begin(), tracks_.end(), track), tracks_.end());
    if (tracks_.empty() && device_->isPlaying()) {
        device_->stopPlayout();
        std::lock_guard l(queueLock_);
        head_ = count_ = 0;
    }
}

bool ViewerAudioStack::playing() const { return device_->isPlaying(); }

void ViewerAudioStack::received(const std::int16_t* samples, int frames) {
    std::lock_guard l(queueLock_);
    const std::size_t capacity = std::size_t(queueFrames);
    for (int i = 0; i < frames; ++i) {
        std::size_t at = (head_ + count_) % capacity;
        queue_[at * 2] = samples[i * 2];
        queue_[at * 2 + 1] = samples[i * 2 + 1];
        if (count_ < capacity) ++count_;
        else head_ = (head_ + 1) % capacity;
    }
    // A backlog is latency: keep only the newest stretch.
    if (count_ > std::size_t(holdFrames)) {
        std::size_t drop = count_ - std::size_t(holdFrames) / 2;
        head_ = (head_ + drop) % capacity;
        count_ -= drop;
    }
}

int ViewerAudioStack::getPlayoutData(std::uint32_t& flags, const AudioTimeStamp&, int, std::uint32_t frames, AudioBufferList& list) {
    if (list.numberBuffers != 1 || !list.buffers[0].data || list.buffers[0].dataByteSize < std::size_t(frames) * channels * 2)
        return audioParameterError;
    auto* out = static_cast<std::int16_t*>(list.buffers[0].data);
    std::size_t copied = 0;
    {
        std::lock_guard l(queueLock_);
        const std::size_t capacity = std::size_t(queueFrames);
        copied = std::min<std::size_t>(frames, count_);
        for (std::size_t i = 0; i < copied; ++i) {
            std::size_t at = (head_ + i) % capacity;
            out[i * 2] = queue_[at * 2];
            out[i * 2 + 1] = queue_[at * 2 + 1];
        }
        head_ = (head_ + copied) % capacity;
        count_ -= copied;
    }
    std::memset(out + copied * 2, 0, (frames - copied) * channels * 2);
    if (copied == 0) flags |= audioRenderOutputIsSilence;
    return 0;
}

} // namespace Kaldrevian
