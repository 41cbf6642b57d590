#include "testing/UDPRelay.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Testing {

namespace {
int bindLoopback(std::uint16_t& port) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("relay socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(s);
        throw std::runtime_error("relay bind");
    }
    port = ntohs(a.sin_port);
    return s;
}
} // namespace

UDPRelay::UDPRelay() {
    socketA_ = bindLoopback(portA_);
    socketB_ = bindLoopback(portB_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay pipe");
    thread_ = std::thread([this] { run(); });
}

UDPRelay::~UDPRelay() {
    stop_ = true;
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : {socketA_, socketB_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void UDPRelay::setTargets(std::optional<std::uint16_t> realA, std::optional<std::uint16_t> realB) {
    std::lock_guard l(lock_);
    if (realA) realA_ = realA;
    if (realB) realB_ = realB;
}

void UDPRelay::run() {
    std::uint64_t x = 0x9E3779B97F4A7C15ull; // fixed seed: the same drops every run
    std::uint8_t buffer[65536];
    while (!stop_) {
        pollfd fds[3] = {{socketA_, POLLIN, 0}, {socketB_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 3, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            std::optional<std::uint16_t> to;
            {
                std::lock_guard l(lock_);
                to = i == 0 ? realB_ : realA_; // from A goes to B, out of B's socket
            }
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            double roll = double(x % 1000000) / 1e6;
            if (!to || cut_ || roll < dropRatio_) {
                ++dropped_;
                continue;
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(*to);
            ::sendto(i == 0 ? socketB_ : socketA_, buffer, size_t(n), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ++forwarded_;
        }
    }
}

} // namespace Testing
