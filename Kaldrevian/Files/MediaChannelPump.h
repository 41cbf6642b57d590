#pragma once
// The paced sender of the media library's reply frames on one peer's
// "media-library" channel: whole batches under hard limits, sent as the
// channel takes them, dropped when it stays blocked or access ends.
#include "Kaldrevian/Protocol/Common.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Kaldrevian {

class NativePeer;

// What the media library needs of the session's peer.
class MediaPeerLink {
public:
    virtual ~MediaPeerLink() = default;
    // One frame on the "media-library" channel; false when the channel is
    // not open, would go over its buffer limit, or the peer is gone.
    virtual bool sendMedia(ByteView frame) = 0;
    // The peer's notice that the channel has room again (replaces the last).
    virtual void setWritable(std::function<void()> handler) = 0;
    // How many requests the host keeps in flight for this peer.
    virtual int requestCapacity() const = 0;
};
// The link of a NativePeer, held weakly.
std::shared_ptr<MediaPeerLink> mediaPeerLink(const std::shared_ptr<NativePeer>& peer);

class MediaChannelPump : public std::enable_shared_from_this<MediaChannelPump> {
public:
    static constexpr std::size_t frameLimit = 32768;
    static constexpr std::size_t unsentFrameLimit = 2048;
    static constexpr std::size_t unsentByteLimit = 8388608;
    static constexpr Platform::Duration retryInterval = Platform::milliseconds(50);
    static constexpr Platform::Duration blockedLimit = Platform::seconds(10);
    static constexpr std::size_t compactAfter = 64;

    // Installs the peer's writable notice, which drains this pump.
    static std::shared_ptr<MediaChannelPump> make(std::shared_ptr<MediaPeerLink> peer, std::function<bool()> authorized);
    ~MediaChannelPump();

    // Queues one batch (the completion runs after its last frame has gone,
    // or when it is dropped), or refuses it whole.
    bool enqueue(std::vector<Bytes> frames, std::function<void()> completion);
    void drain();
    // Drops every unsent packet, then runs their completions in order.
    void reset();

    std::size_t unsentCount() const { return pending_.size() - head_; }
    std::size_t unsentBytes() const { return pendingBytes_; }
    bool hasTimer() const { return timer_.isActive(); }

private:
    struct Packet {
        Bytes data;
        std::function<void()> completion;
    };
    MediaChannelPump(std::shared_ptr<MediaPeerLink> peer, std::function<bool()> authorized)
        : peer_(std::move(peer)), authorized_(std::move(authorized)) {}

    std::shared_ptr<MediaPeerLink> peer_;
    std::function<bool()> authorized_;
    std::vector<Packet> pending_;
    std::size_t head_ = 0;
    std::size_t pendingBytes_ = 0;
    Platform::TimerHandle timer_;
    std::optional<Platform::Duration> blockedAt_;
};

} // namespace Kaldrevian
