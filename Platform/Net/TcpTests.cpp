#include "Platform/Net/Tcp.h"
#include "Platform/Net/IOThread.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <arpa/inet.h>
#include <dirent.h>
#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Platform;
using Platform::Net::TcpConnection;
using Platform::Net::TcpListener;
using Platform::MainActor::loop;

namespace {

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Writes until the receiver stops taking bytes (nothing fits for 200 ms) or
// the limit is reached; returns what went out.
std::size_t writeUntilStuck(int fd, std::size_t limit) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<std::uint8_t> block(65536, 0x5a);
    std::size_t sent = 0;
    while (sent < limit) {
        ssize_t n = ::send(fd, block.data(), std::min(block.size(), limit - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) <= 0) break;
    }
    return sent;
}

struct Receiver {
    std::shared_ptr<TcpListener> listener;
    std::shared_ptr<TcpConnection> accepted;
    bool ready = false;
    std::size_t received = 0, largestQueued = 0;
    Receiver() {
        listener = TcpListener::listen("127.0.0.1", 0, [this](std::shared_ptr<TcpConnection> c) {
            accepted = c;
            TcpConnection::Handlers h;
            h.onReady = [this] { ready = true; };
            h.onData = [this](Bytes chunk) {
                received += chunk.size();
                largestQueued = std::max(largestQueued, accepted->queuedBytes());
            };
            c->start(std::move(h));
        });
    }
    ~Receiver() {
        if (accepted) accepted->cancel();
        listener->close();
        loop().drain();
    }
};

// A sender that writes as fast as it can while the main actor takes nothing:
// the receiver reads one chunk and then leaves the rest in the sender's
// socket buffers instead of queueing it in memory.
TEST(TcpBackPressure, AFastSenderWaitsForTheConsumer) {
    Receiver r;
    int fd = connectTo(r.listener->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(loop().runUntil([&] { return r.accepted != nullptr; }, seconds(10)));
    // The main actor runs nothing while the sender writes.
    const std::size_t limit = 256u << 20;
    std::size_t sent = 0;
    std::thread sender([&] { sent = writeUntilStuck(fd, limit); });
    sender.join();
    EXPECT_LT(sent, limit); // the sender got stuck: nobody read past one chunk
    EXPECT_LE(r.accepted->queuedBytes(), TcpConnection::readChunkSize);

    // Taking the chunks lets everything through, never more than one chunk queued.
    ASSERT_TRUE(loop().runUntil([&] { return r.received == sent; }, seconds(30)));
    EXPECT_LE(r.largestQueued, TcpConnection::readChunkSize);
    EXPECT_EQ(r.accepted->queuedBytes(), 0u);
    ::close(fd);
}

TEST(TcpSockets, AcceptedAndOutgoingSocketsSendWithoutDelay) {
    Receiver r;
    auto out = TcpConnection::connect("127.0.0.1", r.listener->port());
    bool ready = false;
    TcpConnection::Handlers h;
    h.onReady = [&] { ready = true; };
    out->start(std::move(h));
    ASSERT_TRUE(loop().runUntil([&] { return ready && r.ready; }, seconds(10)));
    EXPECT_TRUE(out->noDelay());
    EXPECT_TRUE(r.accepted->noDelay());
    out->cancel();
}

// Out of descriptors, accept fails at once every time: the listener says so
// once, waits between attempts, and takes the connection once it can.
std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Runs what was posted to the I/O thread before this call: the sockets
// earlier steps closed there are closed once it returns true.
bool ioThreadCaughtUp() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(Platform::Net::ioContext(), [done] { *done = true; });
    return loop().runUntil([&] { return done->load(); }, seconds(10));
}

struct OutOfDescriptors {
    std::size_t failuresLogged = 0;
    bool ownTakenWhileOut = false, ownTakenAfterRecovery = false, recoveredLogged = false;
};

// One connection made while no descriptor is left, taken once there are again.
void connectWhileOutOfDescriptors(OutOfDescriptors& out) {
    // Earlier steps close their sockets on the I/O thread: wait until what
    // they posted there has run and the count of descriptors stays put, or a
    // descriptor freed late would let the accept through.
    ASSERT_TRUE(ioThreadCaughtUp());
    std::size_t last = openDescriptors();
    for (int quiet = 0, rounds = 0; quiet < 5 && rounds < 200; ++rounds) {
        loop().runUntil([] { return false; }, milliseconds(20));
        const std::size_t now = openDescriptors();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    LogCapture logs;
    // Any program on the machine may connect to the port too (one still
    // trying a port its own server had before): this connection is known by
    // its address, not by being the first one taken.
    struct Taken {
        std::shared_ptr<TcpConnection> connection;
        std::string peer; // once ready
        bool afterRecovery = false;
    };
    std::vector<std::shared_ptr<Taken>> taken;
    auto listener = TcpListener::listen("127.0.0.1", 0, [&](std::shared_ptr<TcpConnection> c) {
        auto t = std::make_shared<Taken>();
        t->connection = c;
        t->afterRecovery = logs.contains("tcp_accept_recovered");
        taken.push_back(t);
        TcpConnection::Handlers h;
        h.onReady = [t = std::weak_ptr<Taken>(t)] {
            if (auto s = t.lock()) s->peer = s->connection->remoteEndpoint();
        };
        c->start(std::move(h));
    });
    struct Cleanup {
        std::shared_ptr<TcpListener> listener;
        std::vector<std::shared_ptr<Taken>>& taken;
        ~Cleanup() {
            for (const auto& t : taken) t->connection->cancel();
            listener->close();
            loop().drain();
            ioThreadCaughtUp();
        }
    } cleanup{listener, taken};
    const std::string port = std::to_string(listener->port());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0); // made before descriptors run out
    ASSERT_GE(fd, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup gives the lowest free descriptor: keep it, and allow nothing at or above it.
    int filler = ::dup(0);
    ASSERT_GE(filler, 0);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(filler);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // A descriptor below the limit freed since is taken too: none is left.
    std::vector<int> fillers{filler};
    for (int d; (d = ::dup(0)) >= 0;) fillers.push_back(d);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    loop().runUntil([] { return false; }, milliseconds(300));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int d : fillers) ::close(d);
    const std::size_t takenWhileOut = taken.size();
    ASSERT_EQ(connected, 0);
    sockaddr_in mine{};
    socklen_t mineLength = sizeof mine;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength), 0);
    const std::string own = "127.0.0.1:" + std::to_string(ntohs(mine.sin_port));

    for (const auto& rec : logs.records()) {
        if (rec.event != "tcp_accept_failed") continue;
        for (const auto& f : rec.fields) out.failuresLogged += f.key == "port" && f.value == port;
    }
    auto ownTaken = [&]() -> std::shared_ptr<Taken> {
        for (const auto& t : taken)
            if (t->peer == own) return t;
        return nullptr;
    };
    ASSERT_TRUE(loop().runUntil([&] {
        for (std::size_t i = 0; i < takenWhileOut; ++i)
            if (taken[i]->peer.empty()) return false;
        return true;
    }, seconds(5)));
    for (std::size_t i = 0; i < takenWhileOut; ++i) out.ownTakenWhileOut |= taken[i]->peer == own;
    if (out.ownTakenWhileOut) return;
    ASSERT_TRUE(loop().runUntil([&] { return ownTaken() != nullptr; }, seconds(5)));
    out.ownTakenAfterRecovery = ownTaken()->afterRecovery;
    out.recoveredLogged = logs.contains("tcp_accept_recovered");
}

TEST(TcpListenerFailures, PersistentAcceptErrorIsLoggedOnceAndRecovered) {
    // Rarely a descriptor this process held when the last one was taken is
    // freed while the connection waits, and the kernel hands it to the accept:
    // then descriptors were not out, and the case is made again.
    OutOfDescriptors out;
    for (int attempt = 0; attempt < 5; ++attempt) {
        out = {};
        connectWhileOutOfDescriptors(out);
        if (HasFatalFailure()) return;
        if (!out.ownTakenWhileOut) break;
    }
    ASSERT_FALSE(out.ownTakenWhileOut) << "a descriptor came free in each of 5 attempts";
    EXPECT_EQ(out.failuresLogged, 1u);
    EXPECT_TRUE(out.ownTakenAfterRecovery);
    EXPECT_TRUE(out.recoveredLogged);
}

} // namespace
