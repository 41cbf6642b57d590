/*
 * Runs DTLS datagram flows against real loopback UDP sockets, covering pinned handshakes,
 * refusals, time-outs, the handshake cap, several flows on one listener, and whole frames cut up
 * and reassembled. A test opens a listener on a free port, connects a client to it and hands both
 * ends handlers that record into a Seen. Those handlers run on the endpoints' threads, so a test
 * waits on a condition with a time limit instead of assuming a result is already there. Objects
 * captured by handlers have to outlive the flows that call them.
 */
#include "Kaldrevian/Transport/ZorvikStreamUDPCarrier.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPReassembly.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <condition_variable>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Kaldrevian;
using namespace std::chrono_literals;
namespace C = ZorvikStreamUDPCarrier;
using Platform::TLS::DatagramFlow;
using Platform::TLS::DatagramListener;

namespace {

// Generated once per process, so the fingerprint a test pins and the identity the listener
// presents come from the same key.
const ZorvikStreamTLSIdentity& hostIdentity() {
    static auto id = *ZorvikStreamTLSIdentity::generate();
    return id;
}
const ZorvikStreamTLSIdentity& viewerIdentity() {
    static auto id = *ZorvikStreamTLSIdentity::generate();
    return id;
}
// The host's DTLS listener with the options the direct listener gives it
// (Platform::Net's UDP listener): the viewer's pin, our protocol checked.
std::shared_ptr<DatagramListener> hostListener(const ZorvikStreamTLSIdentity& identity, ByteView clientPin,
                                               const std::string& address, DatagramListener::FlowHandler onFlow,
                                               Platform::TLS::DatagramLimits limits = {},
                                               std::chrono::milliseconds timeout = C::handshakeTimeout) {
    auto options = identity.connectionOptions(Platform::TLS::Connection::Role::server,
                                              Bytes(clientPin.begin(), clientPin.end()), true);
    options.timeout = timeout;
    // Port 0 lets the system choose a free port, which is why callers read it back with port()
    // before connecting.
    return DatagramListener::listen(address, 0, std::move(options), std::move(onFlow), limits);
}

const ZorvikStreamTLSIdentity& strangerIdentity() {
    static auto id = *ZorvikStreamTLSIdentity::generate();
    return id;
}

// What one endpoint saw, filled from its thread and awaited with a bound.
struct Seen {
    // Handlers write the fields below through update(), which holds this mutex, and waitFor()
    // evaluates its predicate under it.
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    // Empty until the close handler has run, then the reason it was given, such as
    // "dtls_handshake_timeout".
    std::optional<std::string> closed;
    std::vector<Bytes> datagrams;
    std::vector<std::shared_ptr<DatagramFlow>> flows;

    // The three handlers are, in order, ready, datagram and closed. They capture this, so the Seen
    // must stay alive for as long as the flow can still call them.
    DatagramFlow::Handlers handlers() {
        return {[this] { update([&] { ready = true; }); },
                [this](Bytes d) { update([&] { datagrams.push_back(std::move(d)); }); },
                [this](const std::string& r) { update([&] { closed = r; }); }};
    }
    // The optional callback runs before the flow is recorded and outside the mutex. A waiter that
    // finds the flow in flows therefore knows that the callback, which usually starts it, has
    // finished, and the callback may itself use handlers that call update().
    DatagramListener::FlowHandler onFlow(std::function<void(const std::shared_ptr<DatagramFlow>&)> also = {}) {
        return [this, also](std::shared_ptr<DatagramFlow> f) {
            if (also) also(f);
            update([&] { flows.push_back(std::move(f)); });
        };
    }
    // Changes the state under the lock and notifies after releasing it, so a woken waiter does not
    // run straight into a held mutex.
    template <class F> void update(F f) {
        {
            std::lock_guard l(m);
            f();
        }
        cv.notify_all();
    }
    // Returns the predicate's last value: false means the limit passed without it becoming true.
    // The predicate already runs under the mutex, so it must not call update() or waitFor() on the
    // same object.
    template <class P> bool waitFor(P predicate, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, predicate);
    }
};

// A raw UDP socket on 127.0.0.1 for silent and spoofing peers.
struct RawSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    // The address is zeroed, so bind() sees port 0 and picks a free one. getsockname() then
    // reports the choice in network byte order, hence ntohs.
    RawSocket() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~RawSocket() { ::close(fd); }
    void sendTo(std::uint16_t to, const Bytes& d) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A poll result of 0 is a time-out and a negative one an error, and both give nullopt. The
    // 65536-byte buffer is larger than any UDP payload over IPv4, so a datagram is not cut short
    // before the resize to its real length.
    std::optional<Bytes> receive(int ms = 3000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::nullopt;
        Bytes b(65536);
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        b.resize(size_t(n));
        return b;
    }
};

struct Pair {
    // Declared before the listener and the flows, so destroyed after them: the handlers of both
    // ends point into these two objects.
    Seen host, viewer;
    std::shared_ptr<DatagramListener> listener;
    std::shared_ptr<DatagramFlow> client;
    std::shared_ptr<DatagramFlow> hostFlow;

    explicit Pair(Platform::TLS::DatagramLimits limits = {}) {
        // The host flow is started inside the listener's callback, before onFlow() records it, so
        // it already has its handlers when a test finds it in host.flows.
        listener = hostListener(hostIdentity(), viewerIdentity().fingerprint, "127.0.0.1", host.onFlow([this](const std::shared_ptr<DatagramFlow>& f) {
            f->start(host.handlers());
        }), limits);
        client = C::connect(viewerIdentity(), hostIdentity().fingerprint, "127.0.0.1", listener->port(), limits);
        client->start(viewer.handlers());
    }
    // Waits for either outcome on the viewer's side, so a refused handshake fails at once instead
    // of using up the 5 s limit. The host is awaited separately because the viewer can be ready
    // before the host hands out its flow.
    bool connected() {
        if (!viewer.waitFor([&] { return viewer.ready || viewer.closed; }) || !viewer.ready) return false;
        if (!host.waitFor([&] { return !host.flows.empty(); })) return false;
        hostFlow = host.flows[0];
        return true;
    }
};

// The first datagram a real client sends: a ClientHello without cookie.
Bytes captureClientHello() {
    // This socket never answers, so the client gets no further than its first message. If nothing
    // arrives the result is empty, which the caller notices by checking its size.
    RawSocket silent;
    auto client = C::connect(viewerIdentity(), hostIdentity().fingerprint, "127.0.0.1", silent.port);
    Seen seen;
    client->start(seen.handlers());
    auto hello = silent.receive();
    client->close();
    return hello.value_or(Bytes{});
}

} // namespace

TEST(ZorvikStreamUDPCarrier, PinnedHandshakeAndHelloEcho) {
    Pair p;
    ASSERT_TRUE(p.connected());
    EXPECT_EQ(p.client->applicationProtocol(), "zorvik-sill/1");
    EXPECT_EQ(p.hostFlow->applicationProtocol(), "zorvik-sill/1");
    EXPECT_EQ(p.client->protocolVersion(), "DTLSv1.2");
    EXPECT_EQ(p.hostFlow->protocolVersion(), "DTLSv1.2");
    // The host names its peer as address and port. A match with the client's local port shows that
    // the two objects are the two ends of one flow.
    EXPECT_EQ(p.hostFlow->remoteEndpoint(), "127.0.0.1:" + std::to_string(p.client->localPort()));

    auto hello = ZorvikStreamUDPFraming::hello(Platform::UUID::random());
    ASSERT_TRUE(p.client->send(hello));
    ASSERT_TRUE(p.host.waitFor([&] { return !p.host.datagrams.empty(); }));
    EXPECT_EQ(p.host.datagrams[0], hello);
    ASSERT_TRUE(p.hostFlow->send(p.host.datagrams[0]));
    ASSERT_TRUE(p.viewer.waitFor([&] { return !p.viewer.datagrams.empty(); }));
    EXPECT_EQ(p.viewer.datagrams[0], hello);

    // The limit is 24 header bytes plus 960 piece bytes, 984 in all. One byte more is refused by
    // send() itself, and the flow stays usable, as the next line shows.
    EXPECT_FALSE(p.client->send(Bytes(985, 1))) << "larger than one UDP video datagram";
    EXPECT_TRUE(p.client->send(Bytes(984, 1)));

    p.client->close();
    ASSERT_TRUE(p.host.waitFor([&] { return p.host.closed.has_value(); }));
    EXPECT_EQ(*p.host.closed, "dtls_closed_by_peer");
    // Once the peer's close has been reported, send() on the remaining end returns false.
    EXPECT_FALSE(p.hostFlow->send(hello));
}

TEST(ZorvikStreamUDPCarrier, RefusedPeers) {
    // Each case breaks one condition and keeps the others valid, so a refusal can be traced to
    // that condition: the host's key, the viewer's key or the offered protocol.
    struct Case {
        const char* name;
        const ZorvikStreamTLSIdentity* viewer; // who connects
        Bytes serverPin;                       // what the viewer expects of the host
        bool offerALPN;
    };
    Bytes wrongPin = strangerIdentity().fingerprint;
    Case cases[] = {
        {"wrong host pin", &viewerIdentity(), wrongPin, true},
        {"wrong viewer pin", &strangerIdentity(), hostIdentity().fingerprint, true},
        {"no application protocol", &viewerIdentity(), hostIdentity().fingerprint, false},
    };
    for (const auto& c : cases) {
        Seen host, viewer;
        auto listener = hostListener(hostIdentity(), viewerIdentity().fingerprint, "127.0.0.1", host.onFlow());
        auto options = c.viewer->connectionOptions(Platform::TLS::Connection::Role::client, c.serverPin, false);
        if (!c.offerALPN) options.applicationProtocols.clear();
        options.timeout = 3000ms;
        // Connects through DatagramFlow directly, because the carrier's connect() takes no options
        // and the last case has to clear the protocol list.
        auto client = DatagramFlow::connect("127.0.0.1", listener->port(), options);
        client->start(viewer.handlers());
        ASSERT_TRUE(viewer.waitFor([&] { return viewer.ready || viewer.closed; })) << c.name;
        // The viewer may finish its side before the host's refusal arrives;
        // the host must never hand out a flow and must drop its state.
        if (viewer.ready) {
            ASSERT_TRUE(viewer.waitFor([&] { return viewer.closed.has_value(); })) << c.name;
        }
        EXPECT_TRUE(viewer.closed) << c.name;
        // The listener drops its state on its own schedule, so the count is polled for up to 1 s
        // (100 steps of 10 ms) before it is checked.
        for (int i = 0; i < 100 && listener->flowCount() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(listener->flowCount(), 0u) << c.name;
        EXPECT_EQ(listener->handshakesInProgress(), 0u) << c.name;
        std::lock_guard l(host.m);
        EXPECT_TRUE(host.flows.empty()) << c.name;
    }
}

// Listeners open at once with one host identity share its DTLS context; each
// still admits only the viewer it pins.
TEST(ZorvikStreamUDPCarrier, ListenersOfOneIdentityCheckTheirOwnPins) {
    // One record per listener, so that a flow admitted by the wrong listener would show up in the
    // final counts.
    Seen forViewer, forStranger;
    auto pinsViewer = hostListener(hostIdentity(), viewerIdentity().fingerprint, "127.0.0.1", forViewer.onFlow());
    auto pinsStranger = hostListener(hostIdentity(), strangerIdentity().fingerprint, "127.0.0.1", forStranger.onFlow());
    struct Case {
        const char* name;
        const ZorvikStreamTLSIdentity* viewer;
        DatagramListener* listener;
        bool admitted;
    };
    const Case cases[] = {
        {"viewer to its own listener", &viewerIdentity(), pinsViewer.get(), true},
        {"viewer to the stranger's listener", &viewerIdentity(), pinsStranger.get(), false},
        {"stranger to its own listener", &strangerIdentity(), pinsStranger.get(), true},
        {"stranger to the viewer's listener", &strangerIdentity(), pinsViewer.get(), false},
    };
    // Tries both viewers against both listeners. If the shared context leaked one listener's pin
    // into the other, a crossed case would be admitted or a matching one refused.
    for (const auto& c : cases) {
        Seen viewer;
        auto client = C::connect(*c.viewer, hostIdentity().fingerprint, "127.0.0.1", c.listener->port());
        client->start(viewer.handlers());
        if (c.admitted) {
            ASSERT_TRUE(viewer.waitFor([&] { return viewer.ready || viewer.closed; })) << c.name;
            EXPECT_TRUE(viewer.ready) << c.name;
            EXPECT_FALSE(viewer.closed) << c.name;
            // The viewer is ready once its own side is done, which can be before the host hands out the flow.
            Seen& host = c.listener == pinsViewer.get() ? forViewer : forStranger;
            EXPECT_TRUE(host.waitFor([&] { return !host.flows.empty(); })) << c.name;
        } else {
            // The viewer may finish its side before the host's refusal arrives.
            ASSERT_TRUE(viewer.waitFor([&] { return viewer.closed.has_value(); })) << c.name;
        }
        client->close();
    }
    // Of the four attempts two are admitted, one at each listener, so each record must hold
    // exactly one flow.
    std::lock_guard l1(forViewer.m), l2(forStranger.m);
    EXPECT_EQ(forViewer.flows.size(), 1u);
    EXPECT_EQ(forStranger.flows.size(), 1u);
}

TEST(ZorvikStreamUDPCarrier, ClientHelloWithoutCookieLeavesNoState) {
    Bytes clientHello = captureClientHello();
    // A DTLS record header takes 13 bytes and the handshake header after it 12. Byte 0 is
    // therefore the record type and byte 13 the handshake message type, the two bytes checked here
    // and in the reply.
    ASSERT_GT(clientHello.size(), 13u + 12u);
    ASSERT_EQ(clientHello[0], 22); // handshake record
    ASSERT_EQ(clientHello[13], 1); // ClientHello

    Seen host;
    auto listener = hostListener(hostIdentity(), viewerIdentity().fingerprint, "127.0.0.1", host.onFlow());
    RawSocket spoofer;
    // The same hello is sent three times from one address. Each must get a fresh cookie request
    // and leave both counters at zero, so repeating it builds nothing up on the host.
    for (int i = 0; i < 3; ++i) {
        spoofer.sendTo(listener->port(), clientHello);
        auto reply = spoofer.receive();
        ASSERT_TRUE(reply);
        ASSERT_GT(reply->size(), 13u);
        EXPECT_EQ((*reply)[0], 22);
        // The reply carries a cookie that a client must send back in a second hello. The spoofer
        // never does, so its handshake goes no further.
        EXPECT_EQ((*reply)[13], 3); // HelloVerifyRequest
        EXPECT_EQ(listener->flowCount(), 0u);
        EXPECT_EQ(listener->handshakesInProgress(), 0u);
    }
    spoofer.sendTo(listener->port(), Bytes(40, 0x17)); // not even a record
    // Silence can only be shown by waiting, so this uses 200 ms instead of the default 3 s to keep
    // the test short.
    EXPECT_FALSE(spoofer.receive(200));
    EXPECT_EQ(listener->flowCount(), 0u);
}

TEST(ZorvikStreamUDPCarrier, SilentHostTimesOut) {
    RawSocket silent;
    Seen viewer;
    // The empty braces keep the default limits so that the last argument can shorten the handshake
    // time-out to 400 ms, far below the 5 s that waitFor() allows.
    auto client = C::connect(viewerIdentity(), hostIdentity().fingerprint, "127.0.0.1", silent.port, {}, 400ms);
    client->start(viewer.handlers());
    // Retransmission: the ClientHello comes again within the time-out.
    ASSERT_TRUE(silent.receive());
    ASSERT_TRUE(viewer.waitFor([&] { return viewer.closed.has_value(); }));
    EXPECT_EQ(*viewer.closed, "dtls_handshake_timeout");
    EXPECT_FALSE(viewer.ready);
}

TEST(ZorvikStreamUDPCarrier, StalledHandshakesAreCappedAndTimedOut) {
    // Each viewer stops in its own peer check until released, so its
    // handshake stays in progress on the host.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Wraps the options' own peer check in one that blocks first and then gives the original
    // verdict. The inner check is copied into the lambda because o is a local copy, while m, cv
    // and release are captured by reference and must outlive both clients.
    auto stalling = [&](Platform::TLS::Options o) {
        auto inner = o.verifyPeer;
        o.verifyPeer = [&, inner](const Platform::TLS::PeerInfo& peer) {
            std::unique_lock l(m);
            // The 5 s bound lets a stalled check return even when the test fails before setting
            // release.
            cv.wait_for(l, 5s, [&] { return release; });
            return inner(peer);
        };
        return o;
    };
    Seen host;
    Platform::TLS::DatagramLimits limits;
    limits.maximumHandshakes = 1;
    // The host gives up after 600 ms and the viewers only after 5 s, so it is the host's time-out
    // that ends the stalled handshake.
    auto listener = hostListener(hostIdentity(), viewerIdentity().fingerprint, "127.0.0.1", host.onFlow(), limits, 600ms);
    auto options = viewerIdentity().connectionOptions(Platform::TLS::Connection::Role::client, hostIdentity().fingerprint, false);
    options.timeout = 5000ms;
    Seen first, second;
    auto a = DatagramFlow::connect("127.0.0.1", listener->port(), stalling(options));
    a->start(first.handlers());
    // The second viewer must not start until the first holds the only place, otherwise either of
    // them could take it. Polls for up to 1.5 s.
    for (int i = 0; i < 300 && listener->handshakesInProgress() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(listener->handshakesInProgress(), 1u);
    auto b = DatagramFlow::connect("127.0.0.1", listener->port(), stalling(options));
    b->start(second.handlers());
    // Gives the second hello time to reach the listener while staying short of the host's 600 ms,
    // after which the first handshake would be gone as well.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(listener->handshakesInProgress(), 1u) << "the second handshake takes the first one's place";
    // A handshake in progress counts as a flow here, although none has been handed to onFlow().
    EXPECT_EQ(listener->flowCount(), 1u);
    // The host's handshake time-out ends the one in progress.
    for (int i = 0; i < 200 && listener->flowCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listener->handshakesInProgress(), 0u);
    {
        // Released before the clients are closed, so that a check still blocked returns now and
        // not at the end of its 5 s.
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    a->close();
    b->close();
    std::lock_guard l(host.m);
    EXPECT_TRUE(host.flows.empty());
}

TEST(ZorvikStreamUDPCarrier, TwoViewersGetSeparateFlows) {
    // Both viewers use the same identity, so the listener can tell them apart only by their
    // address and port.
    Seen host, one, two;
    auto listener = hostListener(hostIdentity(), viewerIdentity().fingerprint, "127.0.0.1", host.onFlow([&](const std::shared_ptr<DatagramFlow>& f) {
        // Each flow echoes what it gets, tagged with its own reply.
        auto weak = std::weak_ptr<DatagramFlow>(f);
        // The handler belongs to the flow it answers on. Capturing a shared_ptr would make the
        // flow keep itself alive, so it holds a weak_ptr and locks it for each datagram.
        f->start({{}, [weak](Bytes d) {
                      if (auto flow = weak.lock()) flow->send(d);
                  },
                  {}});
    }));
    auto a = C::connect(viewerIdentity(), hostIdentity().fingerprint, "127.0.0.1", listener->port());
    auto b = C::connect(viewerIdentity(), hostIdentity().fingerprint, "127.0.0.1", listener->port());
    a->start(one.handlers());
    b->start(two.handlers());
    ASSERT_TRUE(one.waitFor([&] { return one.ready; }));
    ASSERT_TRUE(two.waitFor([&] { return two.ready; }));
    ASSERT_TRUE(host.waitFor([&] { return host.flows.size() == 2; }));
    EXPECT_NE(host.flows[0]->remoteEndpoint(), host.flows[1]->remoteEndpoint());
    EXPECT_EQ(listener->flowCount(), 2u);
    a->send(Platform::toBytes("from a"));
    b->send(Platform::toBytes("from b"));
    ASSERT_TRUE(one.waitFor([&] { return !one.datagrams.empty(); }));
    ASSERT_TRUE(two.waitFor([&] { return !two.datagrams.empty(); }));
    EXPECT_EQ(Platform::toString(one.datagrams[0]), "from a");
    EXPECT_EQ(Platform::toString(two.datagrams[0]), "from b");
    // The host adopts one and cancels the other.
    auto ofB = host.flows[0]->remoteEndpoint() == "127.0.0.1:" + std::to_string(b->localPort()) ? host.flows[0] : host.flows[1];
    // Flows are recorded in the order the handshakes finish, which is not fixed, so the one
    // belonging to b was picked by its port and not by its position.
    ofB->close();
    for (int i = 0; i < 200 && listener->flowCount() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listener->flowCount(), 1u);
    a->send(Platform::toBytes("again"));
    // Two datagrams, "from a" and "again", show that closing one flow left the other one working.
    ASSERT_TRUE(one.waitFor([&] { return one.datagrams.size() == 2; }));
}

TEST(ZorvikStreamUDPCarrier, FramesCrossWholeWithAndWithoutLoss) {
    Pair p;
    ASSERT_TRUE(p.connected());
    ZorvikStreamUDPReassembly reassembly;
    std::vector<Bytes> delivered;
    std::size_t arrived = 0;
    bool dropFirstOfEachGroup = false;
    std::mutex m;
    std::condition_variable cv;
    // The viewer's side: every datagram into reassembly, on the carrier's thread.
    p.client->close();
    // The Pair's own client is closed because this test needs handlers that feed reassembly. Its
    // record is reused for the new client, so the old close reason is cleared.
    p.viewer.closed.reset();
    auto client = C::connect(viewerIdentity(), hostIdentity().fingerprint, "127.0.0.1", p.listener->port());
    // Stays at 1.0 for the whole test, so each insert gets the same time however slowly the
    // datagrams arrive.
    std::atomic<double> now{1.0};
    client->start({[&] { p.viewer.update([&] { p.viewer.ready = true; }); },
                   [&](Bytes d) {
                       std::lock_guard l(m);
                       // Counted before the drop below, because the sender paces itself by this
                       // number and would stall if discarded datagrams were left out.
                       ++arrived;
                       auto f = ZorvikStreamUDPFraming::parse(d);
                       // Discards data pieces 0, 8, 16 and so on, one in each group of eight. That
                       // is the most that one XOR parity datagram can rebuild.
                       if (dropFirstOfEachGroup && f && !f->parity && f->index % 8 == 0) {
                           cv.notify_all();
                           return;
                       }
                       for (auto& frame : reassembly.insert(d, now)) delivered.push_back(std::move(frame));
                       cv.notify_all();
                   },
                   {}});
    // The first flow is the one from Pair and the second belongs to the new client. The closed
    // flow stays in the vector, so the index 1 used next is stable.
    ASSERT_TRUE(p.host.waitFor([&] { return p.host.flows.size() == 2; }));
    auto sender = p.host.flows[1];

    // Incremented before use, so the first frame gets 1: fragment() refuses sequence 0.
    std::uint64_t sequence = 0;
    for (bool lossy : {false, true}) {
        {
            std::lock_guard l(m);
            dropFirstOfEachGroup = lossy;
        }
        for (std::size_t size : {std::size_t(1024), std::size_t(100000), std::size_t(1) << 20, std::size_t(8388608)}) {
            Bytes frame(size);
            // Adding lossy makes the second round's bytes differ from the first round's at the
            // same size, so a frame left over from before would not compare equal.
            for (std::size_t i = 0; i < size; ++i) frame[i] = std::uint8_t(i * 7 + size + lossy);
            auto datagrams = *ZorvikStreamUDPFraming::fragment(frame, ++sequence);
            std::size_t base;
            {
                std::lock_guard l(m);
                // arrived runs on across frames, so the count at the start of this one is kept to
                // measure its own progress.
                base = arrived;
                delivered.clear();
            }
            // Paced like the engine: never more than 256 datagrams ahead of the viewer.
            for (std::size_t i = 0; i < datagrams.size(); ++i) {
                if (i >= 256) {
                    std::unique_lock l(m);
                    // Datagram 256 waits for the first arrival and datagram 300 for the 45th,
                    // since 45 + 256 = 301 is above 300. Without this pacing a frame of 9832
                    // datagrams could overrun the socket buffers and lose more than parity can
                    // repair.
                    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return arrived - base + 256 > i; })) << size;
                }
                ASSERT_TRUE(sender->send(datagrams[i]));
            }
            std::unique_lock l(m);
            ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !delivered.empty(); })) << size << " lossy " << lossy;
            EXPECT_EQ(delivered.size(), 1u);
            EXPECT_TRUE(delivered[0] == frame) << size << " lossy " << lossy;
        }
    }
    std::lock_guard l(m);
    EXPECT_EQ(reassembly.lost, 0);
    // One rebuilt piece per group in the lossy round. The frames have 2, 105, 1093 and 8739
    // pieces, so 1, 14, 137 and 1093 groups. The 105th piece is alone in its group and comes back
    // from its parity alone.
    EXPECT_EQ(reassembly.recovered, std::int64_t(1 + 14 + 137 + 1093));
    client->close();
}

TEST(ZorvikStreamUDPCarrier, NoHandlerRunsAfterClose) {
    Pair p;
    ASSERT_TRUE(p.connected());
    // Both are atomic because the test thread shares them with another one: received with the
    // client's endpoint thread, sending with the flood thread.
    std::atomic<int> received{0};
    std::atomic<bool> sending{true};
    auto client = C::connect(viewerIdentity(), hostIdentity().fingerprint, "127.0.0.1", p.listener->port());
    // Only the datagram handler is set, so readiness cannot be seen on this side and the next line
    // waits for the host's second flow instead.
    client->start({{}, [&](Bytes) { ++received; }, {}});
    ASSERT_TRUE(p.host.waitFor([&] { return p.host.flows.size() == 2; }));
    auto sender = p.host.flows[1];
    std::thread flood([&] {
        for (int i = 0; i < 100000 && sending; ++i) {
            sender->send(Bytes(500, 1));
            // Pauses for 200 microseconds at every 64th send, so that the flood does not simply
            // fill the socket buffers.
            if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Waits up to 1 s for 50 datagrams, so that close() lands in the middle of a running stream.
    for (int i = 0; i < 200 && received < 50; ++i) std::this_thread::sleep_for(5ms);
    client->close();
    // Read after close() has returned. The flood goes on for another 100 ms, so a handler that
    // still ran would raise the count above this value.
    int atClose = received;
    std::this_thread::sleep_for(100ms);
    sending = false;
    // The thread uses sender and sending by reference and must be joined before they go out of
    // scope. Destroying a joinable std::thread ends the process.
    flood.join();
    EXPECT_GT(atClose, 0);
    EXPECT_EQ(received.load(), atClose);
}
