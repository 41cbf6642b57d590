// The direct connections as the engine's carriers make them, checked at the
// socket: the options the kernel holds, the negotiated protocol, the remote
// endpoint's text, the stream receive bounds, whole datagrams, the time-out.
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Kaldrevian/Stream/ZorvikStreamDirectCarriers.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Net/DirectConnection.h"
#include "testing/DTLSLossRelay.h"
#include <condition_variable>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace Kaldrevian {
namespace {

namespace Net = Platform::Net;
using Role = Platform::TLS::Connection::Role;
using State = Net::DirectConnection::State;
using Platform::MainActor::loop;
using Platform::seconds;

Net::Executor onMain() {
    return [](std::function<void()> work) { Platform::MainActor::post(std::move(work)); };
}

bool wait(const std::function<bool()>& done, double limit = 15) { return loop().runUntil(done, seconds(limit)); }

std::uint16_t portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

// The process's connected socket with this local and peer port (the connection
// objects do not hand their descriptors out; the kernel's view is the point).
int socketWithPorts(std::uint16_t local, std::uint16_t peer) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (auto* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd < 0) continue;
        struct stat st{};
        if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage mine{}, theirs{};
        socklen_t a = sizeof mine, b = sizeof theirs;
        if (::getsockname(int(fd), reinterpret_cast<sockaddr*>(&mine), &a) != 0) continue;
        if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&theirs), &b) != 0) continue;
        if (portOf(mine) == local && portOf(theirs) == peer) {
            found = int(fd);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
    return value;
}

// A connection's states as seen on the main actor.
struct Watched {
    std::shared_ptr<Net::DirectConnection> connection;
    std::vector<State> states;
    std::optional<std::string> lastError;
    void watch(std::shared_ptr<Net::DirectConnection> c) {
        connection = std::move(c);
        connection->setStateHandler([this](State s, const std::optional<std::string>& error) {
            states.push_back(s);
            if (error) lastError = error;
        });
        connection->start(onMain());
    }
    bool is(State s) const { return !states.empty() && states.back() == s; }
    bool ended() const { return is(State::failed) || is(State::cancelled); }
    ~Watched() {
        if (!connection) return;
        connection->setStateHandler(nullptr);
        connection->cancel();
    }
};

struct DirectConnectionValues : ::testing::Test {
    ZorvikStreamTLSIdentity hostIdentity = *ZorvikStreamTLSIdentity::generate();
    ZorvikStreamTLSIdentity viewerIdentity = *ZorvikStreamTLSIdentity::generate();
    std::shared_ptr<Net::DirectListener> listener;
    std::vector<std::unique_ptr<Watched>> accepted;

    // The host's listener as the engine opens it (application protocol checked).
    std::uint16_t listen(bool udp) {
        listener = Net::DirectListener::make(
            ZorvikStreamDirectCarriers::parameters(udp, Role::server, hostIdentity, viewerIdentity.fingerprint, true));
        listener->setNewConnectionHandler([this](std::shared_ptr<Net::DirectConnection> c) {
            accepted.push_back(std::make_unique<Watched>());
            accepted.back()->watch(std::move(c));
        });
        listener->start(onMain());
        return *listener->port();
    }
    // The viewer's dial as the engine makes it.
    std::unique_ptr<Watched> dial(const std::string& host, std::uint16_t port, bool udp) {
        auto w = std::make_unique<Watched>();
        w->watch(Net::DirectConnection::connect(
            {host, port}, ZorvikStreamDirectCarriers::parameters(udp, Role::client, viewerIdentity, hostIdentity.fingerprint, false)));
        return w;
    }
    bool bothReady(const Watched& client) {
        return client.is(State::ready) && accepted.size() == 1 && accepted[0]->is(State::ready);
    }
    void TearDown() override {
        accepted.clear();
        if (listener) listener->cancel();
        loop().drain();
    }
};

TEST_F(DirectConnectionValues, TCPSocketsCarryNoDelayKeepAliveAndTheVideoServiceClass) {
    const auto port = listen(false);
    auto client = dial("127.0.0.1", port, false);
    ASSERT_TRUE(wait([&] { return bothReady(*client); }));
    EXPECT_EQ(client->connection->applicationProtocol(), "zorvik-sill/1");
    EXPECT_EQ(accepted[0]->connection->applicationProtocol(), "zorvik-sill/1");
    EXPECT_EQ(client->connection->remoteEndpoint(), (Net::DirectEndpoint{"127.0.0.1", port}));
    // The host's socket takes both families: its peer reads as the plain IPv4 text.
    const auto viewerSide = accepted[0]->connection->remoteEndpoint();
    ASSERT_TRUE(viewerSide);
    EXPECT_EQ(viewerSide->host, "127.0.0.1");

    const int viewerFD = socketWithPorts(viewerSide->port, port);
    const int hostFD = socketWithPorts(port, viewerSide->port);
    ASSERT_GE(viewerFD, 0);
    ASSERT_GE(hostFD, 0);
    for (int fd : {viewerFD, hostFD}) {
        SCOPED_TRACE(fd == viewerFD ? "viewer" : "host");
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    }
    // DSCP AF41 (34) in the upper six bits of the traffic class.
    EXPECT_EQ(intOption(viewerFD, IPPROTO_IP, IP_TOS), 0x88);
    EXPECT_EQ(intOption(hostFD, IPPROTO_IPV6, IPV6_TCLASS), 0x88);
}

TEST_F(DirectConnectionValues, IPv6PeersReadAsLowerCaseTextWithTheirTrafficClass) {
    const auto port = listen(false);
    auto client = dial("::1", port, false);
    ASSERT_TRUE(wait([&] { return bothReady(*client) || client->ended(); }));
    if (!client->is(State::ready)) GTEST_SKIP() << "no IPv6 loopback here: " << client->lastError.value_or("");
    EXPECT_EQ(client->connection->remoteEndpoint(), (Net::DirectEndpoint{"::1", port}));
    const auto viewerSide = accepted[0]->connection->remoteEndpoint();
    ASSERT_TRUE(viewerSide);
    EXPECT_EQ(viewerSide->host, "::1");
    const int viewerFD = socketWithPorts(viewerSide->port, port);
    ASSERT_GE(viewerFD, 0);
    EXPECT_EQ(intOption(viewerFD, IPPROTO_IPV6, IPV6_TCLASS), 0x88);
}

TEST(DirectConnectionText, MappedIPv4AddressesLoseTheirPrefix) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"192.168.1.20", "192.168.1.20"},
        {"::1", "::1"},
        {"fe80::1", "fe80::1"},
        {"2001:db8::ffff:1", "2001:db8::ffff:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Net::unmappedAddressText(c.in), c.out) << c.in;
}

TEST_F(DirectConnectionValues, StreamReceiveHonoursItsBoundsAndEndsWithTheStream) {
    const auto port = listen(false);
    auto client = dial("127.0.0.1", port, false);
    ASSERT_TRUE(wait([&] { return bothReady(*client); }));
    std::atomic<bool> sent{false};
    client->connection->send(std::make_shared<const Bytes>(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
                             [&](std::optional<std::string> error) { sent = !error; });
    ASSERT_TRUE(wait([&] { return sent.load(); }));

    struct Read {
        bool done = false;
        std::optional<Bytes> bytes;
        bool end = false;
        std::optional<std::string> error;
    };
    auto read = [&](std::size_t minimum, std::size_t maximum) {
        auto r = std::make_shared<Read>();
        accepted[0]->connection->receive(minimum, maximum, [r](std::optional<Bytes> b, bool end, std::optional<std::string> e) {
            r->bytes = std::move(b);
            r->end = end;
            r->error = std::move(e);
            r->done = true;
        });
        EXPECT_TRUE(wait([&] { return r->done; }));
        return r;
    };
    auto first = read(1, 4);
    ASSERT_TRUE(first->bytes);
    EXPECT_GE(first->bytes->size(), 1u);
    EXPECT_LE(first->bytes->size(), 4u);
    const std::size_t rest = 10 - first->bytes->size();
    auto second = read(rest, 64);
    ASSERT_TRUE(second->bytes);
    Bytes all = *first->bytes;
    all.insert(all.end(), second->bytes->begin(), second->bytes->end());
    EXPECT_EQ(all, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << "in order, each byte once";

    // The viewer goes: a pending read ends with end of stream or an error, no bytes.
    auto r = std::make_shared<Read>();
    accepted[0]->connection->receive(1, 64, [r](std::optional<Bytes> b, bool end, std::optional<std::string> e) {
        r->bytes = std::move(b);
        r->end = end;
        r->error = std::move(e);
        r->done = true;
    });
    client->connection->cancel();
    ASSERT_TRUE(wait([&] { return r->done; }));
    EXPECT_TRUE(r->end || r->error);
    EXPECT_TRUE(!r->bytes || r->bytes->empty());
}

TEST_F(DirectConnectionValues, DatagramsTravelWholeOverPinnedDTLS) {
    const auto port = listen(true);
    auto client = dial("127.0.0.1", port, true);
    // The host's flow appears with the first datagram, the handshake's.
    ASSERT_TRUE(wait([&] { return bothReady(*client); }));
    EXPECT_EQ(client->connection->applicationProtocol(), "zorvik-sill/1");
    std::mutex lock;
    std::vector<Bytes> got;
    std::function<void()> arm = [&] {
        accepted[0]->connection->receiveMessage([&](std::optional<Bytes> b, std::optional<std::string> error) {
            if (!b || error) return;
            {
                std::lock_guard guard(lock);
                got.push_back(std::move(*b));
            }
            arm();
        });
    };
    arm();
    // 984 bytes is the largest datagram the engine sends (one UDP datagram after DTLS).
    const Bytes small(40, 7), largest(984, 9), tooLarge(985, 5);
    std::vector<std::optional<std::string>> results;
    for (const auto& message : {small, largest, tooLarge})
        client->connection->send(std::make_shared<const Bytes>(message),
                                 [&](std::optional<std::string> error) { results.push_back(std::move(error)); });
    ASSERT_TRUE(wait([&] {
        std::lock_guard guard(lock);
        return got.size() == 2 && results.size() == 3;
    }));
    EXPECT_FALSE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_EQ(results[2], "datagram_send_failed");
    std::lock_guard guard(lock);
    EXPECT_EQ(got[0], small);
    EXPECT_EQ(got[1], largest);
}

TEST_F(DirectConnectionValues, ASilentServerFailsTheDialAfterFiveSeconds) {
    // Accepts TCP and never answers the handshake.
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const auto began = std::chrono::steady_clock::now();
    auto client = dial("127.0.0.1", ntohs(a.sin_port), false);
    EXPECT_FALSE(loop().runUntil([&] { return client->ended(); }, seconds(4.5))) << "not before the 5 s bound";
    ASSERT_TRUE(wait([&] { return client->ended(); }));
    EXPECT_TRUE(client->is(State::failed));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4500));
    ::close(server);
}

// DTLS clients that stop inside their handshake: each reaches its peer check
// once the host has sent its flight (so only after the host admitted it) and
// waits there until released. Each comes through its own relay, from the
// loopback address of the test's choice.
struct StalledClients {
    // Shared with the clients' checks, which may still run on their threads
    // after this object is gone; once released every check passes at once.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        int checking = 0;
        bool released = false;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::vector<std::unique_ptr<::Testing::DTLSLossRelay>> relays;
    std::vector<std::unique_ptr<Watched>> clients;

    void add(std::uint16_t port, const char* from, const ZorvikStreamTLSIdentity& own, const Bytes& serverPin) {
        relays.push_back(std::make_unique<::Testing::DTLSLossRelay>(port, from));
        auto p = ZorvikStreamDirectCarriers::parameters(true, Role::client, own, serverPin, false);
        auto inner = p.security.verifyPeer;
        p.security.verifyPeer = [g = gate, inner](const Platform::TLS::PeerInfo& peer) {
            std::unique_lock l(g->m);
            ++g->checking;
            g->cv.notify_all();
            g->cv.wait_for(l, std::chrono::seconds(20), [&] { return g->released; });
            return inner(peer);
        };
        clients.push_back(std::make_unique<Watched>());
        clients.back()->watch(Net::DirectConnection::connect({"127.0.0.1", relays.back()->port()}, std::move(p)));
    }
    // Waits (bounded) until `n` clients are inside their check; false when fewer got there.
    bool reached(int n, double seconds) {
        std::unique_lock l(gate->m);
        return gate->cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return gate->checking >= n; });
    }
    int inCheck() {
        std::lock_guard l(gate->m);
        return gate->checking;
    }
    ~StalledClients() {
        {
            std::lock_guard l(gate->m);
            gate->released = true;
        }
        gate->cv.notify_all();
        clients.clear();
        relays.clear();
    }
};

// One machine gets two DTLS handshakes at a time; more from it are dropped
// without state, while another machine still gets in.
TEST_F(DirectConnectionValues, DTLSHandshakesArePerMachineLimited) {
    const auto port = listen(true);
    StalledClients stalled;
    for (int i = 0; i < 3; ++i) stalled.add(port, "127.0.0.2", viewerIdentity, hostIdentity.fingerprint);
    ASSERT_TRUE(stalled.reached(2, 10));
    // The third one's cookie exchange succeeds but it is not admitted: its
    // retransmissions (one a second) find no room either.
    EXPECT_FALSE(stalled.reached(3, 2.5));
    EXPECT_EQ(stalled.inCheck(), 2);
    auto viewer = dial("127.0.0.1", port, true);
    ASSERT_TRUE(wait([&] { return viewer->is(State::ready) && !accepted.empty() && accepted.back()->is(State::ready); }));
}

// With every slot taken by unfinished handshakes, a new one ends the oldest
// instead of being refused: the viewer gets in long before the stalled
// handshakes would have timed out.
TEST_F(DirectConnectionValues, AFullDTLSListenerDropsItsOldestHandshake) {
    auto p = ZorvikStreamDirectCarriers::parameters(true, Role::server, hostIdentity, viewerIdentity.fingerprint, true);
    p.connectionTimeout = std::chrono::seconds(60); // the stalled handshakes would hold their slots for a minute
    listener = Net::DirectListener::make(std::move(p));
    listener->setNewConnectionHandler([this](std::shared_ptr<Net::DirectConnection> c) {
        accepted.push_back(std::make_unique<Watched>());
        accepted.back()->watch(std::move(c));
    });
    listener->start(onMain());
    const auto port = *listener->port();
    StalledClients stalled;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (int i = 0; i < 2; ++i) {
            stalled.add(port, from, viewerIdentity, hostIdentity.fingerprint);
            ASSERT_TRUE(stalled.reached(int(stalled.clients.size()), 10)) << from;
        }
    // The viewer's own handshake bound is 5 s: it is ready only if it was admitted.
    auto viewer = dial("127.0.0.1", port, true);
    ASSERT_TRUE(wait([&] { return viewer->ended() || (viewer->is(State::ready) && !accepted.empty() && accepted.back()->is(State::ready)); }));
    EXPECT_TRUE(viewer->is(State::ready)) << viewer->lastError.value_or("");
}

// A listener that stops admitting answers no new ClientHello, while the flow it
// already handed out keeps carrying datagrams on the same socket.
TEST_F(DirectConnectionValues, ADTLSListenerThatStopsAdmittingKeepsItsFlow) {
    const auto port = listen(true);
    auto client = dial("127.0.0.1", port, true);
    ASSERT_TRUE(wait([&] { return bothReady(*client); }));
    listener->stopAdmitting();
    auto late = dial("127.0.0.1", port, true);
    ASSERT_TRUE(wait([&] { return late->ended(); }));
    EXPECT_TRUE(late->is(State::failed));
    EXPECT_EQ(accepted.size(), 1u);
    std::optional<Bytes> got;
    accepted[0]->connection->receiveMessage([&](std::optional<Bytes> b, std::optional<std::string>) { got = std::move(b); });
    client->connection->send(std::make_shared<const Bytes>(Bytes(40, 3)), nullptr);
    ASSERT_TRUE(wait([&] { return got.has_value(); }));
    EXPECT_EQ(*got, Bytes(40, 3));
}


// Only the viewer whose key is the pin, and who offers our protocol, gets a
// connection on the host, over TCP and UDP alike; a stranger's or a viewer's
// without the protocol never becomes ready there.
TEST_F(DirectConnectionValues, OnlyThePinnedViewerWithOurProtocolGetsIn) {
    const ZorvikStreamTLSIdentity stranger = *ZorvikStreamTLSIdentity::generate();
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        const auto port = listen(udp);
        struct Case {
            const char* name;
            const ZorvikStreamTLSIdentity* own;
            bool protocol;
            bool admitted;
        };
        const Case cases[] = {{"stranger", &stranger, true, false}, {"no protocol", &viewerIdentity, false, false},
                              {"viewer", &viewerIdentity, true, true}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto p = ZorvikStreamDirectCarriers::parameters(udp, Role::client, *c.own, hostIdentity.fingerprint, false);
            p.connectionTimeout = std::chrono::milliseconds(2000);
            p.security.timeout = p.connectionTimeout;
            if (!c.protocol) p.security.applicationProtocols.clear();
            auto client = std::make_unique<Watched>();
            client->watch(Net::DirectConnection::connect({"127.0.0.1", port}, std::move(p)));
            auto hostReady = [&] {
                return std::any_of(accepted.begin(), accepted.end(), [](auto& a) { return a->is(State::ready); });
            };
            if (c.admitted) {
                ASSERT_TRUE(wait([&] { return hostReady() && client->is(State::ready); }));
            } else {
                // DTLS hands out no flow for a refused peer, whose dial fails;
                // over TLS 1.3 the client may think itself done, but the host's
                // side of the handshake ends, never ready.
                auto hostEnded = [&] {
                    return !accepted.empty() &&
                           std::all_of(accepted.begin(), accepted.end(), [](auto& a) { return a->ended(); });
                };
                ASSERT_TRUE(wait([&] { return udp ? client->ended() : hostEnded(); }));
                EXPECT_FALSE(hostReady());
                if (udp) {
                    EXPECT_TRUE(client->is(State::failed));
                }
            }
            client.reset();
            accepted.clear();
            loop().drain();
        }
        accepted.clear();
        listener->cancel();
        loop().drain();
    }
}

// A listener that could admit nobody opens no port.
TEST(DirectListenerPin, NoClientPinNoListener) {
    const auto host = *ZorvikStreamTLSIdentity::generate();
    for (bool udp : {false, true})
        for (const Bytes& pin : {Bytes{}, Bytes(31, 1), Bytes(33, 1)})
            EXPECT_THROW(ZorvikStreamDirectCarriers::listen(udp, host, pin, nullptr), Platform::TLS::TLSError)
                << (udp ? "udp " : "tcp ") << pin.size();
}

// A peer that connects over TCP and never speaks TLS loses its accepted
// connection when the connection time-out ends its handshake.
TEST_F(DirectConnectionValues, ASilentTCPPeerIsCancelledAfterTheTimeOut) {
    auto p = ZorvikStreamDirectCarriers::parameters(false, Role::server, hostIdentity, viewerIdentity.fingerprint, true);
    p.connectionTimeout = std::chrono::milliseconds(500);
    p.security.timeout = p.connectionTimeout;
    listener = Net::DirectListener::make(std::move(p));
    listener->setNewConnectionHandler([this](std::shared_ptr<Net::DirectConnection> c) {
        accepted.push_back(std::make_unique<Watched>());
        accepted.back()->watch(std::move(c));
    });
    listener->start(onMain());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*listener->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(wait([&] { return accepted.size() == 1 && accepted[0]->ended(); }, 10));
    EXPECT_TRUE(accepted[0]->is(State::failed) || accepted[0]->is(State::cancelled));
    EXPECT_EQ(std::count(accepted[0]->states.begin(), accepted[0]->states.end(), State::ready), 0);
    ::close(fd);
}

} // namespace
} // namespace Kaldrevian
