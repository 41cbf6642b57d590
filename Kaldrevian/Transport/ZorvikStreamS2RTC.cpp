/*
 * Sends batches of packets over a data channel before their deadlines and passes received payloads
 * on. Public calls post work to queue_, where the member state is read and changed, so the class
 * takes no locks of its own. New channels, offers, rates, batches and timer wakes all lead to
 * pump(), which settles deliveries first and then sends. A batch waits in pending_, moves its
 * callback to completions_ with its last packet, and reports true once the channel's buffer has
 * drained past it. Dropping a batch closes the key gate, needsKey_.
 */
#include "Kaldrevian/Transport/ZorvikStreamS2RTC.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/ThreadPriority.h"
#include "Platform/Core/TimerQueue.h"
#include <algorithm>
#include <chrono>

namespace Kaldrevian {

ZorvikStreamS2RTC::ZorvikStreamS2RTC() : queue_(std::make_unique<Platform::TimerQueue>("Zorvik.s2.deadline-video")) {
    // User-interactive before any of its work: a deadline missed behind other programs' work is a lost frame.
    queue_->async([] { Platform::runAsUserInteractive(); });
}
ZorvikStreamS2RTC::~ZorvikStreamS2RTC() = default;

// The constructor is private, so make_shared cannot reach it. Shared ownership is required because
// hop() and scheduleWake() rely on weak_from_this().
std::shared_ptr<ZorvikStreamS2RTC> ZorvikStreamS2RTC::create() { return std::shared_ptr<ZorvikStreamS2RTC>(new ZorvikStreamS2RTC()); }

template <class F> void ZorvikStreamS2RTC::hop(F work) {
    // The weak pointer keeps queued work from prolonging the sender's life; work that runs after
    // its end is dropped silently.
    queue_->async([weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

// Counts from the cursor because pump() has already taken sent packets off queued_. With three
// packets of 1056 bytes and cursor 1 the result is 2112.
std::int64_t ZorvikStreamS2RTC::unsentBytes(const Batch& b) {
    std::int64_t n = 0;
    for (auto i = b.cursor; i < b.packets.size(); ++i) n += std::int64_t(b.packets[i].size());
    return n;
}

void ZorvikStreamS2RTC::attach(std::shared_ptr<ZorvikStreamS2Channel> channel, ZorvikStreamS2Video::Profile profile) {
    hop([channel = std::move(channel), profile](ZorvikStreamS2RTC& s) mutable {
        if (!channel) return;
        // A refused channel is closed, while a channel attached earlier stays in use.
        if (!ZorvikStreamS2Video::accepts(profile, channel->label(), channel->ordered(), channel->maxPacketLifeTimeMS())) {
            channel->close();
            if (s.onFailure_) s.onFailure_(Failure::invalidProfile);
            return;
        }
        if (s.channel_ && s.channel_ != channel) {
            // Deliveries are measured against one channel's buffer: what went to
            // the old channel cannot be confirmed by the new one.
            s.abandonAll();
            s.needsKey_ = true;
            s.submitted_ = 0;
        }
        s.channel_ = std::move(channel);
        // Makes pump() call onReady_ again, even when the same channel is attached a second time.
        s.opened_ = false;
        s.pump();
    });
}

void ZorvikStreamS2RTC::channelStateChanged() {
    hop([](ZorvikStreamS2RTC& s) { s.pump(); });
}

void ZorvikStreamS2RTC::receive(Bytes message) {
    hop([message = std::move(message)](ZorvikStreamS2RTC& s) {
        if (!s.offer_ || !s.epoch_) return;
        // A message must carry at least one byte after the epoch, so 36 bytes are refused and 37
        // pass.
        if (message.size() <= epochSize || message.size() > epochSize + ZorvikStreamS2Video::largestPacket) return;
        if (!std::equal(s.epoch_->begin(), s.epoch_->end(), message.begin())) return;
        if (s.onPacket_) s.onPacket_(Bytes(message.begin() + epochSize, message.end()), *s.offer_);
    });
}

void ZorvikStreamS2RTC::begin(UUID offer) {
    hop([offer](ZorvikStreamS2RTC& s) {
        // Must come before the epoch changes, or waiting batches of the old offer would go out
        // behind the new epoch. submitted_ is kept, since the channel may still hold bytes counted
        // in it.
        s.abandonAll();
        s.offer_ = offer;
        s.epoch_ = ZorvikStreamRTCTransport::epochBytes(offer);
        s.needsKey_ = true;
        s.pump();
    });
}

void ZorvikStreamS2RTC::setRate(std::optional<std::int64_t> bitsPerSecond) {
    hop([bitsPerSecond](ZorvikStreamS2RTC& s) {
        s.pacer_.configure(bitsPerSecond, Platform::uptimeSeconds());
        s.pump();
    });
}

void ZorvikStreamS2RTC::submit(std::vector<Bytes> packets, bool key, double lifetime, std::function<void(bool)> completion) {
    // Does not use hop(), which would lose the completion if the sender were gone; here the caller
    // still gets false.
    queue_->async([weak = weak_from_this(), packets = std::move(packets), key, lifetime, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion(false);
            return;
        }
        auto& s = *self;
        std::int64_t bytes = 0;
        for (auto& p : packets) bytes += std::int64_t(p.size());
        bool ready = s.channel_ && s.channel_->readyState() == ZorvikStreamDataChannel::ReadyState::open && s.epoch_;
        // The byte limit is inclusive and counts payload without epochs. The deadline below runs
        // from this moment on the queue, not from the call to submit().
        if (ready && s.queued_ + bytes <= maximumQueued && s.pending_.size() < maximumBatches) {
            s.queued_ += bytes;
            s.pending_.push_back({std::move(packets), Platform::uptimeSeconds() + lifetime, key, std::move(completion), 0});
            s.pump();
            return;
        }
        // A refused batch is a hole in the frame sequence, so the gate closes for delta batches,
        // including those already waiting.
        s.needsKey_ = true;
        if (completion) completion(false);
    });
}

// Keeps the channel. Until the next begin(), submit() refuses batches and receive() ignores
// messages, because both need epoch_.
void ZorvikStreamS2RTC::reset() {
    hop([](ZorvikStreamS2RTC& s) {
        s.abandonAll();
        s.offer_.reset();
        s.epoch_.reset();
        s.needsKey_ = true;
    });
}

void ZorvikStreamS2RTC::close() {
    hop([](ZorvikStreamS2RTC& s) {
        s.abandonAll();
        s.channel_.reset();
        s.offer_.reset();
        s.epoch_.reset();
    });
}

void ZorvikStreamS2RTC::pump() {
    using RS = ZorvikStreamDataChannel::ReadyState;
    if (!channel_) return;
    auto state = channel_->readyState();
    if (state == RS::closed) {
        abandonAll();
        channel_.reset();
        opened_ = false;
        if (onFailure_) onFailure_(Failure::channelClosed);
        return;
    }
    if (state != RS::open) return;
    // onReady_ fires once per attach and does not wait for an epoch.
    if (!opened_) {
        opened_ = true;
        if (onReady_) onReady_();
    }
    if (!epoch_) return;
    // What was submitted and is no longer buffered has left. After three messages of 1092 bytes
    // the mark is 3276: with 1 byte buffered 3275 have left and the batch waits, with 0 it
    // completes. A buffer larger than submitted_ counts as nothing delivered.
    auto buffered = channel_->bufferedAmount();
    auto delivered = submitted_ >= buffered ? submitted_ - buffered : 0;
    while (!completions_.empty() && completions_.front().first <= delivered) {
        auto completion = std::move(completions_.front().second);
        completions_.pop_front();
        if (completion) completion(true);
    }
    while (!pending_.empty()) {
        double now = Platform::uptimeSeconds();
        Batch& b = pending_.front();
        // Checked before each packet, so a half-sent batch can still be dropped. The drop closes
        // the gate, and the loop then discards the delta batches behind it until it meets a key
        // batch.
        if (now >= b.deadline || (needsKey_ && !b.key)) {
            queued_ -= unsentBytes(b);
            needsKey_ = true;
            auto completion = std::move(b.completion);
            pending_.pop_front();
            if (completion) completion(false);
            continue;
        }
        // Tested before a send, so a buffer at 16383 still takes one whole message and may end
        // above the level.
        if (channel_->bufferedAmount() >= bufferLevel) {
            scheduleWake(poll);
            return;
        }
        const Bytes& packet = b.packets[b.cursor];
        Bytes message;
        message.reserve(epochSize + packet.size());
        message.insert(message.end(), epoch_->begin(), epoch_->end());
        message.insert(message.end(), packet.begin(), packet.end());
        // The budget is refilled here but spent only after the channel has accepted the message.
        if (pacer_.rate > 0) {
            double wait = pacer_.refill(message.size(), now);
            if (wait > ZorvikStreamS2Pacer::shortestWait) {
                scheduleWake(wait);
                return;
            }
        }
        if (!channel_->sendBinary(message)) {
            abandonAll();
            if (onFailure_) onFailure_(Failure::sendRejected);
            return;
        }
        // The first packet of a key batch opens the gate. If the rest misses its deadline, the
        // drop closes it again.
        if (b.key) needsKey_ = false;
        if (pacer_.rate > 0) pacer_.spend(message.size());
        // submitted_ includes the epoch because it is compared with the channel's buffer; queued_
        // does not. Both are updated before pop_front(), which destroys packet.
        submitted_ += message.size();
        queued_ -= std::int64_t(packet.size());
        if (++b.cursor == b.packets.size()) {
            completions_.emplace_back(submitted_, std::move(b.completion));
            pending_.pop_front();
        }
    }
    // Deliveries are found only by looking at the buffer, so polling goes on while any are
    // outstanding.
    if (!completions_.empty()) scheduleWake(poll);
}

// Holds one timer at a time; a request made while one is set is ignored. The delay is clamped to
// 1–20 ms, so a pacer wait of 0.5 s wakes after 20 ms and pump() works out the rest anew.
void ZorvikStreamS2RTC::scheduleWake(double delay) {
    if (wakeup_) return;
    auto seconds = std::clamp(delay, 0.001, 0.02);
    wakeup_ = queue_->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
                            [weak = weak_from_this()] {
                                if (auto self = weak.lock()) {
                                    // Cleared first, or pump() could not set the next timer.
                                    self->wakeup_.reset();
                                    self->pump();
                                }
                            });
}

// Callbacks are gathered and the state emptied before the first one runs, waiting batches ahead of
// sent ones. For a sent batch false means unconfirmed, not that its bytes stayed behind. The key
// gate is left to the caller.
void ZorvikStreamS2RTC::abandonAll() {
    if (wakeup_) queue_->cancel(*wakeup_);
    wakeup_.reset();
    std::vector<std::function<void(bool)>> taken;
    for (auto& b : pending_) taken.push_back(std::move(b.completion));
    for (auto& c : completions_) taken.push_back(std::move(c.second));
    pending_.clear();
    completions_.clear();
    queued_ = 0;
    for (auto& c : taken)
        if (c) c(false);
}

void ZorvikStreamS2RTC::setOnPacket(std::function<void(Bytes, UUID)> callback) {
    hop([callback = std::move(callback)](ZorvikStreamS2RTC& s) mutable { s.onPacket_ = std::move(callback); });
}
void ZorvikStreamS2RTC::setOnReady(std::function<void()> callback) {
    hop([callback = std::move(callback)](ZorvikStreamS2RTC& s) mutable { s.onReady_ = std::move(callback); });
}
void ZorvikStreamS2RTC::setOnFailure(std::function<void(Failure)> callback) {
    hop([callback = std::move(callback)](ZorvikStreamS2RTC& s) mutable { s.onFailure_ = std::move(callback); });
}

ZorvikStreamS2RTC::Snapshot ZorvikStreamS2RTC::snapshot() {
    Snapshot out;
    queue_->sync([&] {
        out = {submitted_, queued_, pending_.size(), completions_.size(), needsKey_, wakeup_.has_value(), opened_};
    });
    return out;
}

void ZorvikStreamS2RTC::drainQueue() {
    queue_->sync([] {});
}

} // namespace Kaldrevian
