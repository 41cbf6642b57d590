#include "testing/UDPRelay.h"
#include "testing/LoopbackSockets.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Testing {


UDPRelay::UDPRelay() {
    socketA_ = boundLoopbackUDP(portA_);
    socketB_ = boundLoopbackUDP(portB_);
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
    XorShift random(0); // fixed seed: the same drops every run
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
            double roll = double(random.next() % 1000000) / 1e6;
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
