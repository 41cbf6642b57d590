#pragma once
// A STUN binding responder on a UDP port of the test's own (loopback, or an
// address inside a test's network namespace): each binding request is
// answered with the sender's address as seen here, XOR-MAPPED-ADDRESS, and
// a FINGERPRINT, which ICE agents require of an answer with the magic cookie;
// a classic request without the cookie gets a plain MAPPED-ADDRESS.
#include "Platform/Core/ByteTypes.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace Testing {

// CRC-32 (IEEE 802.3) as STUN's FINGERPRINT uses it before its XOR.
std::uint32_t stunCRC32(Platform::ByteView bytes);

// The success answer to one binding request from the IPv4 address and port
// (host byte order), or none when the datagram is not a binding request.
std::optional<Platform::Bytes> stunBindingAnswer(Platform::ByteView request, std::uint32_t ipv4, std::uint16_t port);

class STUNResponder {
public:
    // Throws std::runtime_error when the address cannot be bound; port 0 picks one.
    explicit STUNResponder(const std::string& ipv4 = "127.0.0.1", std::uint16_t port = 0);
    ~STUNResponder();
    STUNResponder(const STUNResponder&) = delete;
    STUNResponder& operator=(const STUNResponder&) = delete;

    std::uint16_t port() const { return port_; }
    // Answer every request with this IPv4 address (host byte order) instead
    // of the sender's, as a NAT's outside address would come back.
    void setMappedAddress(std::optional<std::uint32_t> ipv4) { mapped_ = ipv4 ? std::int64_t(*ipv4) : -1; }
    std::uint64_t answered() const { return answered_; }
    std::uint64_t received() const { return received_; }
    // The address of the last request answered, "a.b.c.d:port".
    std::string lastSender() const;

private:
    void run();
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> answered_{0}, received_{0};
    std::atomic<std::uint64_t> lastSender_{0}; // ipv4 << 16 | port
    std::atomic<std::int64_t> mapped_{-1};
    std::thread thread_;
};

} // namespace Testing
