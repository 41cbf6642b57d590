/*
 * Sends and receives single IPv4 datagrams with blocking calls, and finds the local address that
 * belongs to a gateway's route. Asio opens the socket, but the time-out and the receive are plain
 * system calls on its descriptor, so a time-out has to be set before receive() to limit the wait.
 * The route lookup uses no socket and reads the system's tables anew at each call.
 */
#include "Platform/Net/DatagramSocket.h"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>

namespace Platform::Net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// io is declared first because the socket is built on it and must be destroyed before it.
struct DatagramSocket::Impl {
    asio::io_context io;
    udp::socket socket{io};
};

DatagramSocket::DatagramSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DatagramSocket::~DatagramSocket() { close(); }

std::unique_ptr<DatagramSocket> DatagramSocket::open() {
    auto impl = std::make_unique<Impl>();
    boost::system::error_code ec;
    impl->socket.open(udp::v4(), ec);
    if (ec) return nullptr;
    return std::unique_ptr<DatagramSocket>(new DatagramSocket(std::move(impl)));
}

bool DatagramSocket::setReceiveTimeout(Duration timeout) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // 1500 ms gives 1 second and 500,000 microseconds. Zero means no limit to the kernel, so
    // receive() would then wait indefinitely.
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    return ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool DatagramSocket::sendTo(const std::string& address, std::uint16_t port, ByteView data) {
    boost::system::error_code ec;
    // Takes a numeric IPv4 address; a host name is not looked up and gives false.
    const auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) return false;
    const auto sent = impl_->socket.send_to(asio::buffer(data.data(), data.size()), udp::endpoint(ip, port), 0, ec);
    return !ec && sent == data.size();
}

std::optional<Bytes> DatagramSocket::receive(std::size_t maxBytes) {
    Bytes buffer(maxBytes);
    // The plain call: Asio's own would wait again after SO_RCVTIMEO ends it.
    const auto n = ::recvfrom(impl_->socket.native_handle(), buffer.data(), buffer.size(), 0, nullptr, nullptr);
    // An empty datagram also gives none. One longer than maxBytes arrives cut to that length, and
    // its rest is lost.
    if (n <= 0) return std::nullopt;
    buffer.resize(std::size_t(n));
    return buffer;
}

void DatagramSocket::close() {
    boost::system::error_code ignored;
    if (impl_ && impl_->socket.is_open()) impl_->socket.close(ignored);
}

std::optional<std::string> defaultRouteInterfaceAddress(const std::string& gateway) {
    in_addr wanted{};
    if (inet_pton(AF_INET, gateway.c_str(), &wanted) != 1) return std::nullopt;
    std::ifstream routes("/proc/net/route");
    std::string line, name;
    std::getline(routes, line); // the header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination, via;
        if (!(fields >> iface >> destination >> via)) continue;
        if (destination != "00000000") continue;
        const unsigned long gw = std::strtoul(via.c_str(), nullptr, 16);
        if (static_cast<std::uint32_t>(gw) == wanted.s_addr) {
            name = iface;
            break;
        }
    }
    if (name.empty()) return std::nullopt;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (auto* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text)) found = std::string(text);
    }
    freeifaddrs(list);
    return found;
}

} // namespace Platform::Net
