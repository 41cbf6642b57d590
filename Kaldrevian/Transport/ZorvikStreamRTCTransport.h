#pragma once
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Pacer.h"
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace Platform {
class TimerQueue;
}

namespace Kaldrevian {

// What the stream's carriers need of a WebRTC data channel. The peer adapts its
// stack's channel to this; one adapter object per channel, since the carriers
// tell channels apart by object.
class ZorvikStreamDataChannel {
public:
    enum class ReadyState { connecting = 0, open = 1, closing = 2, closed = 3 };
    virtual ~ZorvikStreamDataChannel() = default;
    virtual ReadyState readyState() const = 0;
    virtual std::uint64_t bufferedAmount() const = 0; // accepted and not yet transmitted
    virtual bool sendBinary(ByteView message) = 0;      // false: refused
};

// The own stream's byte stream over the reliable, ordered "sill-hevc" channel:
// whole messages cut into slices behind the offer's 36-byte epoch, paced, kept
// below 64 KiB in the channel's buffer, each completed once its bytes have left
// that buffer. All state lives on its queue; every operation hops there
// holding the transport weakly.
class ZorvikStreamRTCTransport : public std::enable_shared_from_this<ZorvikStreamRTCTransport> {
public:
    enum class Failure { channelNotOpen, channelClosed, oversizedMessage, queueLimit, sendRejected, localClose };
    static std::string_view rawValue(Failure failure);
    static std::optional<Failure> failure(std::string_view rawValue);

    using Error = std::variant<Failure, TransportError>;
    using Completion = std::function<void(std::optional<Error>)>;

    static constexpr std::size_t epochSize = 36;
    static constexpr std::int64_t defaultPayloadBytes = 16348;
    static constexpr std::int64_t smallestPayloadBytes = 1024;
    static constexpr std::size_t largestChannelMessage = 16384;
    static constexpr std::uint64_t bufferLevel = 65536;
    static constexpr std::int64_t queueCap = 67108864;
    // webrtcbin reports draining only by its low-threshold signal: the pump
    // resumes when the buffer falls to this, and polls while completions wait.
    static constexpr std::uint64_t lowThreshold = 32768;
    static constexpr double completionPoll = 0.005;

    // The offer id's lower-case text: the epoch in front of every channel message.
    static Bytes epochBytes(const UUID& offerID);

    static std::shared_ptr<ZorvikStreamRTCTransport> create();
    ~ZorvikStreamRTCTransport();

    void attach(std::shared_ptr<ZorvikStreamDataChannel> channel);
    void channelStateChanged();
    void receive(Bytes data);
    void begin(UUID offerID);
    void setPayloadSize(std::int64_t bytes, UUID offerID, std::function<void(bool)> completion);
    void send(Bytes data, Completion completion);
    // The same for a message that the caller's completion still holds.
    void send(std::shared_ptr<const Bytes> data, Completion completion);
    void setRate(std::optional<std::int64_t> bitsPerSecond);
    void close();

    // Callbacks run on the transport's queue; set them before the first event.
    void setOnBytes(std::function<void(Bytes, UUID)> callback);
    void setOnReady(std::function<void()> callback);
    void setOnFailure(std::function<void(Failure)> callback);

    // A copy of the counters, read on the queue (diagnostics and tests).
    struct Snapshot {
        std::uint64_t submitted = 0;
        std::int64_t queued = 0;
        std::size_t pendingMessages = 0;
        std::int64_t headOffset = 0; // of the oldest pending message
        std::size_t completions = 0;
        bool opened = false;
        bool pacingWake = false;
        std::int64_t payloadBytes = 0;
        ZorvikStreamS2Pacer pacer;
    };
    Snapshot snapshot();
    // Waits until work handed to the queue so far has run (never from the queue).
    void drainQueue();

private:
    ZorvikStreamRTCTransport();
    template <class F> void hop(F work);
    void stateCheck();
    void pump();
    void fail(Failure cause);
    void schedulePoll();

    struct Pending {
        std::shared_ptr<const Bytes> data;
        std::int64_t offset = 0;
        Completion completion;
    };
    struct Sent {
        std::uint64_t mark = 0;
        Completion completion;
    };

    std::unique_ptr<Platform::TimerQueue> queue_;
    std::optional<Bytes> epoch_;
    std::optional<UUID> offerID_;
    std::shared_ptr<ZorvikStreamDataChannel> channel_;
    std::deque<Pending> pending_;
    std::deque<Sent> completions_;
    std::uint64_t submitted_ = 0;
    std::int64_t queued_ = 0;
    bool opened_ = false;
    ZorvikStreamS2Pacer s2Pacer_;
    std::optional<std::uint64_t> pacingWake_;
    std::optional<std::uint64_t> poll_;
    std::int64_t payloadBytes_ = defaultPayloadBytes;
    std::function<void(Bytes, UUID)> onBytes_;
    std::function<void()> onReady_;
    std::function<void(Failure)> onFailure_;
};

} // namespace Kaldrevian
