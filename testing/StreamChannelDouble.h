#pragma once
#include "Kaldrevian/Transport/ZorvikStreamS2RTC.h"
#include <mutex>
#include <string>
#include <vector>

namespace Testing {

// A data channel whose state and buffered amount the test sets: the real
// stack drains on its own timing and cannot be held at a given level. Serves
// both carriers (the byte stream and the S2 sender).
class StreamChannelDouble : public Kaldrevian::ZorvikStreamS2Channel {
public:
    using RS = Kaldrevian::ZorvikStreamDataChannel::ReadyState;
    mutable std::mutex mutex;
    RS state = RS::open;
    std::uint64_t buffered = 0;
    bool refuse = false;
    bool closed = false;
    std::string name = "sill-hevc";
    std::optional<int> lifetime;
    std::vector<Kaldrevian::Bytes> sent;

    RS readyState() const override {
        std::lock_guard lock(mutex);
        return state;
    }
    std::uint64_t bufferedAmount() const override {
        std::lock_guard lock(mutex);
        return buffered;
    }
    bool sendBinary(Kaldrevian::ByteView message) override {
        std::lock_guard lock(mutex);
        if (refuse) return false;
        sent.emplace_back(message.begin(), message.end());
        buffered += message.size();
        return true;
    }
    std::string label() const override { return name; }
    bool ordered() const override { return name == "sill-hevc"; }
    std::optional<int> maxPacketLifeTimeMS() const override { return lifetime; }
    void close() override {
        std::lock_guard lock(mutex);
        closed = true;
    }
    void set(RS s, std::uint64_t b) {
        std::lock_guard lock(mutex);
        state = s;
        buffered = b;
    }
    void setBuffered(std::uint64_t b) {
        std::lock_guard lock(mutex);
        buffered = b;
    }
    std::vector<Kaldrevian::Bytes> messages() const {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex);
        return sent.size();
    }
};

} // namespace Testing
