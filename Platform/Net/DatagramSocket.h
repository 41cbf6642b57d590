#pragma once
// A blocking IPv4 UDP socket for a one-shot search on the local network, and
// the local address of the default route's interface.
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Clock.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Net {

class DatagramSocket {
public:
    // None when no socket can be opened.
    static std::unique_ptr<DatagramSocket> open();
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    bool setReceiveTimeout(Duration timeout);
    bool sendTo(const std::string& address, std::uint16_t port, ByteView data);
    // One datagram of at most maxBytes; none on the time-out or an error.
    std::optional<Bytes> receive(std::size_t maxBytes);
    void close();

    struct Impl;

private:
    explicit DatagramSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The first IPv4 address of the interface that carries the IPv4 default route
// through gateway; none when there is no such route or address.
std::optional<std::string> defaultRouteInterfaceAddress(const std::string& gateway);

} // namespace Platform::Net
