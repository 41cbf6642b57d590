#pragma once
#include "Kaldrevian/Transport/ZorvikStreamRTCTransport.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Pacer.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"
#include <deque>

namespace Kaldrevian {

// An S2 channel: what the deadline sender needs beyond the byte channel.
class ZorvikStreamS2Channel : public ZorvikStreamDataChannel {
public:
    virtual std::string label() const = 0;
    virtual bool ordered() const = 0;
    virtual std::optional<int> maxPacketLifeTimeMS() const = 0;
    virtual void close() = 0;
};

// Moves S2 fragments over the unordered channel of the current profile: one
// batch per frame with a deadline, sent behind the 36-byte epoch while the
// channel's buffer is short and the pacer allows; late batches are dropped and
// after a drop only key frames go until one has gone. Every operation hops to
// its queue holding the sender weakly.
class ZorvikStreamS2RTC : public std::enable_shared_from_this<ZorvikStreamS2RTC> {
public:
    enum class Failure { invalidProfile, channelClosed, sendRejected };

    static constexpr std::size_t epochSize = 36;
    static constexpr std::size_t maximumBatches = 8;
    static constexpr std::int64_t maximumQueued = 16777216;
    static constexpr std::uint64_t bufferLevel = 16384;
    static constexpr double poll = 0.01;

    static std::shared_ptr<ZorvikStreamS2RTC> create();
    ~ZorvikStreamS2RTC();

    void attach(std::shared_ptr<ZorvikStreamS2Channel> channel, ZorvikStreamS2Video::Profile profile);
    void channelStateChanged();
    void receive(Bytes message);
    void begin(UUID offer);
    void setRate(std::optional<std::int64_t> bitsPerSecond);
    void submit(std::vector<Bytes> packets, bool key, double lifetimeSeconds, std::function<void(bool)> completion);
    void reset();
    void close();

    void setOnPacket(std::function<void(Bytes, UUID)> callback);
    void setOnReady(std::function<void()> callback);
    void setOnFailure(std::function<void(Failure)> callback);

    struct Snapshot {
        std::uint64_t submitted = 0;
        std::int64_t queued = 0;
        std::size_t pendingBatches = 0;
        std::size_t completions = 0;
        bool needsKey = true;
        bool wakeup = false;
        bool opened = false;
    };
    Snapshot snapshot();
    void drainQueue();

private:
    struct Batch {
        std::vector<Bytes> packets;
        double deadline = 0;
        bool key = false;
        std::function<void(bool)> completion;
        std::size_t cursor = 0;
    };
    ZorvikStreamS2RTC();
    template <class F> void hop(F work);
    void pump();
    void abandonAll();
    void scheduleWake(double delay);
    static std::int64_t unsentBytes(const Batch& batch);

    std::unique_ptr<Platform::TimerQueue> queue_;
    std::shared_ptr<ZorvikStreamS2Channel> channel_;
    std::optional<UUID> offer_;
    std::optional<Bytes> epoch_;
    std::deque<Batch> pending_;
    std::deque<std::pair<std::uint64_t, std::function<void(bool)>>> completions_;
    std::uint64_t submitted_ = 0;
    std::int64_t queued_ = 0;
    ZorvikStreamS2Pacer pacer_;
    std::optional<std::uint64_t> wakeup_;
    bool needsKey_ = true;
    std::function<void(Bytes, UUID)> onPacket_;
    std::function<void()> onReady_;
    std::function<void(Failure)> onFailure_;
    bool opened_ = false;
};

} // namespace Kaldrevian
