#pragma once
// Carries file-transfer messages (bare JSON or photo-paste frames) to the
// "file-transfer" channel as the channel takes them: a short queue, one
// message per step, a retry every 20 ms while something waits, and a give-up
// after 3 s without progress or when the queue is full. Main actor only;
// made with std::make_shared (its timer holds it weakly).
#include "Kaldrevian/Protocol/Common.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/UUID.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace Kaldrevian {

class NativePeer;

class FileChannelPump : public std::enable_shared_from_this<FileChannelPump> {
public:
    using Send = std::function<bool(ByteView)>;

    static constexpr std::size_t pendingLimit = 32;
    static constexpr Platform::Duration retryInterval = Platform::milliseconds(20);
    static constexpr Platform::Duration blockedLimit = Platform::milliseconds(3000);

    // The session's peer, held weakly: its file send writes the channel.
    explicit FileChannelPump(std::weak_ptr<NativePeer> peer);
    // No peer: every message goes through this function.
    explicit FileChannelPump(Send externalSend);
    ~FileChannelPump();
    FileChannelPump(const FileChannelPump&) = delete;
    FileChannelPump& operator=(const FileChannelPump&) = delete;

    // Set by the owner; called once each time the pump gives up.
    std::function<void()> onBlocked;

    void enqueue(ByteView message);
    // Drops everything; a send under way when it happens is recognised by
    // the new generation.
    void reset();
    // One send step; the timer's tick.
    void flush();

    const Platform::UUID& generation() const { return generation_; }
    std::size_t pendingCount() const { return pending_.size(); }
    bool hasTimer() const { return timer_.isActive(); }
    std::optional<Platform::Duration> blockedSince() const { return blockedSince_; }

private:
    bool sendHead(ByteView message);
    void giveUp();

    std::deque<Bytes> pending_;
    bool sending_ = false;
    Platform::UUID generation_ = Platform::UUID::random();
    std::weak_ptr<NativePeer> peer_;
    Send externalSend_;
    Platform::TimerHandle timer_;
    std::optional<Platform::Duration> blockedSince_;
};

} // namespace Kaldrevian
