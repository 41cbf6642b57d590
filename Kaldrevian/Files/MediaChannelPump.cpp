#include "Kaldrevian/Files/MediaChannelPump.h"
#include "Kaldrevian/Peer/NativePeer.h"

namespace Kaldrevian {

namespace {
class NativeMediaPeerLink : public MediaPeerLink {
public:
    explicit NativeMediaPeerLink(const std::shared_ptr<NativePeer>& peer)
        : peer_(peer), capacity_(peer->mediaRequestCapacity()) {}
    bool sendMedia(ByteView frame) override {
        auto p = peer_.lock();
        return p && p->sendMediaData(frame);
    }
    void setWritable(std::function<void()> handler) override {
        if (auto p = peer_.lock()) p->onMediaWritable = std::move(handler);
    }
    int requestCapacity() const override { return capacity_; }

private:
    std::weak_ptr<NativePeer> peer_;
    int capacity_;
};
} // namespace

std::shared_ptr<MediaPeerLink> mediaPeerLink(const std::shared_ptr<NativePeer>& peer) {
    return std::make_shared<NativeMediaPeerLink>(peer);
}

std::shared_ptr<MediaChannelPump> MediaChannelPump::make(std::shared_ptr<MediaPeerLink> peer, std::function<bool()> authorized) {
    std::shared_ptr<MediaChannelPump> pump(new MediaChannelPump(std::move(peer), std::move(authorized)));
    std::weak_ptr<MediaChannelPump> weak = pump;
    if (pump->peer_)
        pump->peer_->setWritable([weak] {
            if (auto p = weak.lock()) p->drain();
        });
    return pump;
}

MediaChannelPump::~MediaChannelPump() { timer_.cancel(); }

bool MediaChannelPump::enqueue(std::vector<Bytes> frames, std::function<void()> completion) {
    if (frames.empty()) return false;
    std::size_t bytes = 0;
    for (const auto& f : frames) {
        if (f.size() > frameLimit) return false;
        bytes += f.size();
    }
    if (unsentCount() + frames.size() > unsentFrameLimit) return false;
    if (pendingBytes_ + bytes > unsentByteLimit) return false;
    if (!authorized_ || !authorized_()) return false;
    const std::size_t count = frames.size();
    for (std::size_t i = 0; i < count; ++i)
        pending_.push_back({std::move(frames[i]), i + 1 == count ? std::move(completion) : std::function<void()>()});
    pendingBytes_ += bytes;
    if (!timer_.isActive()) {
        std::weak_ptr<MediaChannelPump> weak = weak_from_this();
        timer_ = Platform::MainActor::every(retryInterval, [weak] {
            if (auto p = weak.lock()) p->drain();
        });
    }
    drain();
    return true;
}

void MediaChannelPump::drain() {
    if (!authorized_ || !authorized_()) {
        reset();
        return;
    }
    // A completion may reset or release the pump: hold it for the loop.
    auto self = shared_from_this();
    while (head_ < pending_.size()) {
        Packet& packet = pending_[head_];
        if (!peer_ || !peer_->sendMedia(packet.data)) {
            const auto now = Platform::Clock::current().uptime();
            if (!blockedAt_) blockedAt_ = now;
            else if (now - *blockedAt_ > blockedLimit) reset();
            return;
        }
        ++head_;
        pendingBytes_ -= packet.data.size();
        blockedAt_.reset();
        auto completion = std::move(packet.completion);
        if (head_ >= compactAfter) {
            pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(head_));
            head_ = 0;
        }
        if (completion) completion();
    }
    pending_.clear();
    head_ = 0;
    timer_.cancel();
    timer_ = {};
}

void MediaChannelPump::reset() {
    std::vector<std::function<void()>> completions;
    for (std::size_t i = head_; i < pending_.size(); ++i)
        if (pending_[i].completion) completions.push_back(std::move(pending_[i].completion));
    pending_.clear();
    head_ = 0;
    pendingBytes_ = 0;
    timer_.cancel();
    timer_ = {};
    blockedAt_.reset();
    for (auto& c : completions) c();
}

} // namespace Kaldrevian
