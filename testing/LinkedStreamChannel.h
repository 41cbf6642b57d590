#pragma once
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Kaldrevian/Transport/ZorvikStreamRTCTransport.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace Testing {

// One direction of an own-stream data channel held in memory: what one
// engine's transport sends arrives at the other's. For the direct UDP mode,
// whose data channel only carries the small control kinds, where the webRTC
// stack is not the subject; the kind and stamp of each message are kept.
class LinkedStreamChannel : public Kaldrevian::ZorvikStreamDataChannel {
public:
    struct Seen {
        std::uint8_t kind;
        double stamp;
    };
    std::weak_ptr<Kaldrevian::ZorvikStreamRTCTransport> to;
    std::atomic<ReadyState> state{ReadyState::open};

    ReadyState readyState() const override { return state; }
    std::uint64_t bufferedAmount() const override { return 0; }
    bool sendBinary(Kaldrevian::ByteView message) override {
        using Kaldrevian::ZorvikStreamMessage;
        constexpr auto epoch = Kaldrevian::ZorvikStreamRTCTransport::epochSize;
        if (message.size() >= epoch + ZorvikStreamMessage::headerSize) {
            auto header = ZorvikStreamMessage::parse(message.subspan(epoch, ZorvikStreamMessage::headerSize));
            std::lock_guard guard(mutex_);
            if (header) seen_.push_back({header->kind, header->timestamp});
        }
        if (auto t = to.lock()) t->receive(Kaldrevian::Bytes(message.begin(), message.end()));
        return true;
    }
    std::vector<Seen> seen() const {
        std::lock_guard guard(mutex_);
        return seen_;
    }
    std::vector<double> stamps(std::uint8_t kind) const {
        std::vector<double> out;
        for (auto& s : seen())
            if (s.kind == kind) out.push_back(s.stamp);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

} // namespace Testing
