#include "testing/DTLSLossRelay.h"
#include "testing/LoopbackSockets.h"
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Testing {

namespace {
constexpr std::uint8_t applicationData = 23;
// A record held back goes out at the latest this long after it came.
constexpr auto holdLimit = std::chrono::milliseconds(20);

int between(XorShift& random, int low, int high) {
    return high <= low ? low : low + int(random.next() % std::uint64_t(high - low + 1));
}
} // namespace

DTLSLossRelay::DTLSLossRelay(std::uint16_t serverPort, const char* backAddress) {
    front_ = boundLoopbackUDP(frontPort_);
    std::uint16_t unused = 0;
    back_ = boundLoopbackUDP(unused, backAddress);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(serverPort);
    if (::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) throw std::runtime_error("relay connect");
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay pipe");
    thread_ = std::thread([this] { run(); });
}

void DTLSLossRelay::sendToServer(const std::uint8_t* data, std::size_t size) const {
    ::send(back_, data, size, MSG_DONTWAIT);
}

DTLSLossRelay::~DTLSLossRelay() {
    stop_ = true;
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : {front_, back_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void DTLSLossRelay::setScript(const Script& script) {
    std::lock_guard guard(lock_);
    script_ = script;
}

DTLSLossRelay::Counts DTLSLossRelay::counts() const {
    std::lock_guard guard(lock_);
    return counts_;
}

void DTLSLossRelay::run() {
    std::vector<std::uint8_t> buffer(65536);
    std::optional<sockaddr_in> client;
    std::optional<std::vector<std::uint8_t>> held;
    std::chrono::steady_clock::time_point heldAt;
    std::uint64_t seed = 0;
    XorShift random(1);
    std::uint64_t records = 0;   // application records towards the client under the current script
    std::uint64_t nextLoss = 0;  // record number of the next single loss
    auto toClient = [&](const std::uint8_t* data, std::size_t size) {
        if (client) ::sendto(front_, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*client), sizeof *client);
    };
    while (!stop_) {
        pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 3, held ? 5 : 200);
        if (held && std::chrono::steady_clock::now() - heldAt >= holdLimit) {
            toClient(held->data(), held->size());
            held.reset();
        }
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0) {
                client = from;
                ::send(back_, buffer.data(), std::size_t(n), MSG_DONTWAIT);
                std::lock_guard guard(lock_);
                ++counts_.other;
            }
        }
        if (!(fds[1].revents & POLLIN)) continue;
        ssize_t n = ::recv(back_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        const std::size_t size = std::size_t(n);
        if (buffer[0] != applicationData) {
            toClient(buffer.data(), size);
            std::lock_guard guard(lock_);
            ++counts_.other;
            continue;
        }
        Script script;
        {
            std::lock_guard guard(lock_);
            script = script_;
        }
        if (script.seed != seed) {
            seed = script.seed;
            random = XorShift(seed);
            records = 0;
            nextLoss = std::uint64_t(between(random, 1, std::max(script.minimumGap, 1)));
        }
        ++records;
        bool drop = false;
        if (script.minimumGap > 0 && records == nextLoss) {
            drop = true;
            nextLoss = records + std::uint64_t(between(random, script.minimumGap, std::max(script.minimumGap, script.maximumGap)));
        }
        if (script.lossPercent > 0 && between(random, 1, 100) <= script.lossPercent) drop = true;
        if (script.cut) drop = true;
        if (script.burstEvery > 0 && script.burstLength > 0) {
            const auto cycle = std::uint64_t(script.burstEvery + script.burstLength);
            if ((records - 1) % cycle >= std::uint64_t(script.burstEvery)) drop = true;
        }
        if (drop) {
            std::lock_guard guard(lock_);
            ++counts_.dropped;
            continue;
        }
        const bool duplicate = script.duplicateEvery > 0 && records % std::uint64_t(script.duplicateEvery) == 0;
        const bool hold = !held && script.holdEvery > 0 && records % std::uint64_t(script.holdEvery) == 0;
        std::lock_guard guard(lock_);
        ++counts_.forwarded;
        if (hold) {
            held.emplace(buffer.begin(), buffer.begin() + std::ptrdiff_t(size));
            heldAt = std::chrono::steady_clock::now();
            ++counts_.reordered;
            continue;
        }
        toClient(buffer.data(), size);
        if (duplicate) {
            toClient(buffer.data(), size);
            ++counts_.duplicated;
        }
        if (held) {
            toClient(held->data(), held->size());
            held.reset();
        }
    }
}

} // namespace Testing
