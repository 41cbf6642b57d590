#include "Kaldrevian/Transport/ZorvikStreamRTCTransport.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/ThreadPriority.h"
#include "Platform/Core/TimerQueue.h"
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

namespace Kaldrevian {

namespace {
using Failure = ZorvikStreamRTCTransport::Failure;
constexpr std::array<std::pair<Failure, std::string_view>, 6> failureNames{{{Failure::channelNotOpen, "channelNotOpen"},
    {Failure::channelClosed, "channelClosed"}, {Failure::oversizedMessage, "oversizedMessage"}, {Failure::queueLimit, "queueLimit"},
    {Failure::sendRejected, "sendRejected"}, {Failure::localClose, "localClose"}}};

const Platform::Log& logger() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "ZorvikStreamRTC");
    return log;
}

std::chrono::nanoseconds delay(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

void completeAll(std::vector<ZorvikStreamRTCTransport::Completion>& collected, const ZorvikStreamRTCTransport::Error& error) {
    for (auto& completion : collected)
        if (completion) completion(error);
}
} // namespace

Bytes ZorvikStreamRTCTransport::epochBytes(const UUID& id) {
    auto text = id.uuidString();
    Bytes out(text.begin(), text.end());
    for (auto& c : out) c = std::uint8_t(std::tolower(c));
    return out;
}

std::string_view ZorvikStreamRTCTransport::rawValue(Failure f) {
    for (auto& [c, name] : failureNames)
        if (c == f) return name;
    return {};
}

std::optional<Failure> ZorvikStreamRTCTransport::failure(std::string_view raw) {
    for (auto& [c, name] : failureNames)
        if (name == raw) return c;
    return std::nullopt;
}

ZorvikStreamRTCTransport::ZorvikStreamRTCTransport() : queue_(std::make_unique<Platform::TimerQueue>("Zorvik.zorvikStream.sctp")) {
    // User-interactive before any of its work, as the stream's other queues.
    queue_->async([] { Platform::runAsUserInteractive(); });
}

ZorvikStreamRTCTransport::~ZorvikStreamRTCTransport() = default;

std::shared_ptr<ZorvikStreamRTCTransport> ZorvikStreamRTCTransport::create() {
    return std::shared_ptr<ZorvikStreamRTCTransport>(new ZorvikStreamRTCTransport());
}

template <class F> void ZorvikStreamRTCTransport::hop(F work) {
    queue_->async([weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

void ZorvikStreamRTCTransport::attach(std::shared_ptr<ZorvikStreamDataChannel> channel) {
    hop([channel = std::move(channel)](ZorvikStreamRTCTransport& t) mutable {
        if (!channel || channel == t.channel_) return;
        if (t.channel_) {
            // Bytes handed to the old channel cannot be acknowledged by the new
            // one's buffer: end what went out there, keep whole unsent messages.
            std::vector<Completion> collected;
            for (auto& sent : t.completions_) collected.push_back(std::move(sent.completion));
            t.completions_.clear();
            if (!t.pending_.empty() && t.pending_.front().offset > 0) {
                auto& head = t.pending_.front();
                t.queued_ -= std::int64_t(head.data->size()) - head.offset;
                collected.push_back(std::move(head.completion));
                t.pending_.pop_front();
            }
            t.submitted_ = 0;
            t.channel_ = std::move(channel);
            t.opened_ = false;
            completeAll(collected, Failure::channelClosed);
        } else {
            t.channel_ = std::move(channel);
            t.opened_ = false;
        }
        t.stateCheck();
    });
}

void ZorvikStreamRTCTransport::channelStateChanged() {
    hop([](ZorvikStreamRTCTransport& t) { t.stateCheck(); });
}

void ZorvikStreamRTCTransport::stateCheck() {
    if (!channel_) return;
    auto state = channel_->readyState();
    if (state == ZorvikStreamDataChannel::ReadyState::open) {
        if (!opened_) {
            opened_ = true;
            if (onReady_) onReady_();
        }
        pump();
    } else if (state == ZorvikStreamDataChannel::ReadyState::closed) {
        fail(Failure::channelClosed);
    }
}

void ZorvikStreamRTCTransport::begin(UUID offerID) {
    hop([offerID](ZorvikStreamRTCTransport& t) {
        t.offerID_ = offerID;
        t.epoch_ = epochBytes(offerID);
        t.payloadBytes_ = defaultPayloadBytes;
        std::vector<Completion> collected;
        for (auto& p : t.pending_) collected.push_back(std::move(p.completion));
        for (auto& s : t.completions_) collected.push_back(std::move(s.completion));
        t.pending_.clear();
        t.completions_.clear();
        t.queued_ = 0;
        completeAll(collected, TransportError::closed());
    });
}

void ZorvikStreamRTCTransport::setPayloadSize(std::int64_t bytes, UUID offerID, std::function<void(bool)> completion) {
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(completion));
    // A transport that is gone reports false.
    queue_->async([weak = weak_from_this(), bytes, offerID, shared] {
        auto self = weak.lock();
        bool taken = false;
        if (self && self->offerID_ == offerID && self->channel_ &&
            self->channel_->readyState() == ZorvikStreamDataChannel::ReadyState::open && bytes >= smallestPayloadBytes &&
            bytes <= defaultPayloadBytes) {
            self->payloadBytes_ = bytes;
            taken = true;
        }
        if (*shared) (*shared)(taken);
    });
}

void ZorvikStreamRTCTransport::send(Bytes data, Completion completion) {
    send(std::make_shared<const Bytes>(std::move(data)), std::move(completion));
}

void ZorvikStreamRTCTransport::send(std::shared_ptr<const Bytes> data, Completion completion) {
    queue_->async([weak = weak_from_this(), data = std::move(data), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self || !self->channel_ || self->channel_->readyState() != ZorvikStreamDataChannel::ReadyState::open) {
            if (completion) completion(Failure::channelNotOpen);
            return;
        }
        auto& t = *self;
        if (t.queued_ + std::int64_t(data->size()) > queueCap) {
            t.fail(Failure::queueLimit);
            if (completion) completion(Failure::queueLimit);
            return;
        }
        t.queued_ += std::int64_t(data->size());
        t.pending_.push_back({std::move(data), 0, std::move(completion)});
        t.pump();
    });
}

void ZorvikStreamRTCTransport::pump() {
    using RS = ZorvikStreamDataChannel::ReadyState;
    if (!channel_ || !epoch_ || channel_->readyState() != RS::open) return;
    auto buffered = channel_->bufferedAmount();
    auto acknowledged = submitted_ >= buffered ? submitted_ - buffered : 0;
    while (!completions_.empty() && completions_.front().mark <= acknowledged) {
        auto completion = std::move(completions_.front().completion);
        completions_.pop_front();
        if (completion) completion(std::nullopt);
    }
    while (!pending_.empty() && channel_->bufferedAmount() < bufferLevel) {
        Pending entry = std::move(pending_.front());
        pending_.pop_front();
        auto end = std::min<std::int64_t>(entry.offset + payloadBytes_, std::int64_t(entry.data->size()));
        Bytes message;
        message.reserve(epochSize + std::size_t(end - entry.offset));
        message.insert(message.end(), epoch_->begin(), epoch_->end());
        message.insert(message.end(), entry.data->begin() + entry.offset, entry.data->begin() + end);
        double now = Platform::uptimeSeconds();
        if (s2Pacer_.rate > 0) {
            double wait = s2Pacer_.refill(message.size(), now);
            if (wait > ZorvikStreamS2Pacer::shortestWait) {
                pending_.push_front(std::move(entry));
                if (!pacingWake_)
                    pacingWake_ = queue_->after(delay(wait), [weak = weak_from_this()] {
                        if (auto self = weak.lock()) {
                            self->pacingWake_.reset();
                            self->pump();
                        }
                    });
                break;
            }
        }
        if (!channel_->sendBinary(message)) {
            pending_.push_front(std::move(entry));
            fail(Failure::sendRejected);
            return;
        }
        if (s2Pacer_.rate > 0) s2Pacer_.spend(message.size());
        submitted_ += message.size();
        queued_ -= std::int64_t(message.size() - epochSize);
        if (end < std::int64_t(entry.data->size())) {
            entry.offset = end;
            pending_.push_front(std::move(entry));
        } else {
            completions_.push_back({submitted_, std::move(entry.completion)});
        }
    }
    schedulePoll();
}

// The stack may drain the buffer without reporting it: look again shortly
// while completions wait, so the last message completes without a later send.
void ZorvikStreamRTCTransport::schedulePoll() {
    if (completions_.empty() || poll_) return;
    poll_ = queue_->after(delay(completionPoll), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->poll_.reset();
            self->pump();
        }
    });
}

void ZorvikStreamRTCTransport::setRate(std::optional<std::int64_t> bitsPerSecond) {
    hop([bitsPerSecond](ZorvikStreamRTCTransport& t) {
        if (t.pacingWake_) t.queue_->cancel(*t.pacingWake_);
        t.pacingWake_.reset();
        t.s2Pacer_.configure(bitsPerSecond, Platform::uptimeSeconds());
        t.pump();
    });
}

void ZorvikStreamRTCTransport::receive(Bytes data) {
    hop([data = std::move(data)](ZorvikStreamRTCTransport& t) mutable {
        if (data.size() > largestChannelMessage) return t.fail(Failure::oversizedMessage);
        if (!t.offerID_ || data.size() <= epochSize || !t.epoch_) return;
        if (!std::equal(t.epoch_->begin(), t.epoch_->end(), data.begin())) return;
        if (t.onBytes_) t.onBytes_(Bytes(data.begin() + epochSize, data.end()), *t.offerID_);
    });
}

void ZorvikStreamRTCTransport::fail(Failure cause) {
    long state = -1;
    unsigned long long buffered = 0;
    if (channel_) {
        state = long(channel_->readyState());
        buffered = channel_->bufferedAmount();
    }
    if (cause != Failure::localClose)
        logger().error("rtc_end", {Platform::Log::pub("cause", rawValue(cause)), Platform::Log::pub("state", state),
                                   Platform::Log::pub("buffered", buffered), Platform::Log::pub("pending_bytes", long(queued_)),
                                   Platform::Log::pub("pending_messages", long(pending_.size())),
                                   Platform::Log::pub("completions", long(completions_.size()))});
    if (pacingWake_) queue_->cancel(*pacingWake_);
    pacingWake_.reset();
    if (poll_) queue_->cancel(*poll_);
    poll_.reset();
    opened_ = false;
    channel_.reset();
    std::vector<Completion> collected;
    for (auto& p : pending_) collected.push_back(std::move(p.completion));
    for (auto& s : completions_) collected.push_back(std::move(s.completion));
    pending_.clear();
    completions_.clear();
    submitted_ = 0;
    queued_ = 0;
    if (onFailure_) onFailure_(cause);
    completeAll(collected, cause);
}

void ZorvikStreamRTCTransport::close() {
    hop([](ZorvikStreamRTCTransport& t) {
        t.onFailure_ = nullptr;
        t.fail(Failure::localClose);
    });
}

void ZorvikStreamRTCTransport::setOnBytes(std::function<void(Bytes, UUID)> callback) {
    hop([callback = std::move(callback)](ZorvikStreamRTCTransport& t) mutable { t.onBytes_ = std::move(callback); });
}
void ZorvikStreamRTCTransport::setOnReady(std::function<void()> callback) {
    hop([callback = std::move(callback)](ZorvikStreamRTCTransport& t) mutable { t.onReady_ = std::move(callback); });
}
void ZorvikStreamRTCTransport::setOnFailure(std::function<void(Failure)> callback) {
    hop([callback = std::move(callback)](ZorvikStreamRTCTransport& t) mutable { t.onFailure_ = std::move(callback); });
}

ZorvikStreamRTCTransport::Snapshot ZorvikStreamRTCTransport::snapshot() {
    Snapshot s;
    queue_->sync([&] {
        s.submitted = submitted_;
        s.queued = queued_;
        s.pendingMessages = pending_.size();
        s.headOffset = pending_.empty() ? 0 : pending_.front().offset;
        s.completions = completions_.size();
        s.opened = opened_;
        s.pacingWake = pacingWake_.has_value();
        s.payloadBytes = payloadBytes_;
        s.pacer = s2Pacer_;
    });
    return s;
}

void ZorvikStreamRTCTransport::drainQueue() {
    queue_->sync([] {});
}

} // namespace Kaldrevian
