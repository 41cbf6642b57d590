#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace Testing {

// A datagram relay on 127.0.0.1 between two ICE agents: each side is told the
// relay's port as the other's candidate. It drops a share of the datagrams
// (deterministically) and can cut the path entirely. Stops with its owner.
class UDPRelay {
public:
    UDPRelay(); // throws std::runtime_error
    ~UDPRelay();
    UDPRelay(const UDPRelay&) = delete;
    UDPRelay& operator=(const UDPRelay&) = delete;

    // Ports to name in place of the other side's candidate.
    std::uint16_t portForA() const { return portA_; } // A sends here, B receives from here
    std::uint16_t portForB() const { return portB_; }
    // The real ports of the two agents' candidates.
    void setTargets(std::optional<std::uint16_t> realA, std::optional<std::uint16_t> realB);
    // 0 forwards everything; 0.02 drops one datagram in fifty.
    void setDropRatio(double ratio) { dropRatio_ = ratio; }
    // A cut path drops everything in both directions.
    void setCut(bool cut) { cut_ = cut; }
    std::uint64_t forwarded() const { return forwarded_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    void run();
    int socketA_ = -1, socketB_ = -1; // socketA_ faces A
    std::uint16_t portA_ = 0, portB_ = 0;
    std::mutex lock_;
    std::optional<std::uint16_t> realA_, realB_;
    std::atomic<double> dropRatio_{0};
    std::atomic<bool> cut_{false}, stop_{false};
    std::atomic<std::uint64_t> forwarded_{0}, dropped_{0};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace Testing
