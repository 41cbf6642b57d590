#include "Kaldrevian/Transport/ZorvikStreamTCPListener.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <condition_variable>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Kaldrevian;
using namespace std::chrono_literals;
using Platform::TLS::Connection;

namespace {

const ZorvikStreamTLSIdentity& identity(int which) {
    static auto host = *ZorvikStreamTLSIdentity::generate();
    static auto viewer = *ZorvikStreamTLSIdentity::generate();
    static auto stranger = *ZorvikStreamTLSIdentity::generate();
    return which == 0 ? host : which == 1 ? viewer : stranger;
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed the socket within the limit.
bool closedByPeer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

struct Accepted {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Connection>> connections;
    Platform::TLS::Listener::ConnectionHandler handler() {
        return [this](std::unique_ptr<Connection> c, const std::string&) {
            std::lock_guard l(m);
            connections.push_back(std::move(c));
            cv.notify_all();
        };
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] { return connections.size() >= n; });
    }
};

} // namespace

TEST(ZorvikStreamTCPListener, PinnedViewerOnly) {
    Accepted accepted;
    auto listener = ZorvikStreamTCPListener::listen(identity(0), identity(1).fingerprint, "127.0.0.1", accepted.handler(), {}, 3000ms);
    struct Case {
        int viewer;
        bool alpn;
        bool admitted;
    } cases[] = {{1, true, true}, {2, true, false}, {1, false, false}};
    std::size_t admitted = 0;
    for (auto c : cases) {
        auto options = identity(c.viewer).connectionOptions(Connection::Role::client, identity(0).fingerprint, false);
        if (!c.alpn) options.applicationProtocols.clear();
        Connection client(Connection::Role::client, connectTo(listener->port()), options);
        bool ok = true;
        try {
            client.handshake();
            // TLS 1.3: a refused client certificate shows at the first read.
            std::uint8_t b[1];
            client.setDeadline(std::chrono::steady_clock::now() + 2s);
            if (c.admitted) {
                ASSERT_TRUE(accepted.waitFor(++admitted));
                std::lock_guard l(accepted.m);
                accepted.connections.back()->write(Platform::toBytes("x"));
            }
            ok = client.read(b) == 1;
        } catch (const Platform::TLS::TLSError&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.admitted) << c.viewer << " alpn " << c.alpn;
    }
    for (int i = 0; i < 100 && listener->handshakesInProgress() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listener->handshakesInProgress(), 0u);
    std::lock_guard l(accepted.m);
    EXPECT_EQ(accepted.connections.size(), 1u);
}

TEST(ZorvikStreamTCPListener, NoClientPinNoListener) {
    Accepted accepted;
    EXPECT_THROW(ZorvikStreamTCPListener::listen(identity(0), {}, "127.0.0.1", accepted.handler()), Platform::TLS::TLSError);
}

TEST(ZorvikStreamTCPListener, SilentClientsAreCappedAndTimedOut) {
    Accepted accepted;
    Platform::TLS::Listener::Limits limits;
    limits.maximumHandshakes = 1;
    auto listener = ZorvikStreamTCPListener::listen(identity(0), identity(1).fingerprint, "127.0.0.1", accepted.handler(), limits, 500ms);
    int silent = connectTo(listener->port());
    for (int i = 0; i < 200 && listener->handshakesInProgress() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(listener->handshakesInProgress(), 1u);
    int over = connectTo(listener->port());
    EXPECT_TRUE(closedByPeer(over, 2000)) << "a connection over the cap is closed at once";
    EXPECT_TRUE(closedByPeer(silent, 3000)) << "the silent handshake times out";
    for (int i = 0; i < 200 && listener->handshakesInProgress() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(listener->handshakesInProgress(), 0u);
    ::close(silent);
    ::close(over);
    // The slot is free again for the pinned viewer.
    Connection client(Connection::Role::client, connectTo(listener->port()),
                      identity(1).connectionOptions(Connection::Role::client, identity(0).fingerprint, false));
    client.handshake();
    EXPECT_TRUE(accepted.waitFor(1));
}
