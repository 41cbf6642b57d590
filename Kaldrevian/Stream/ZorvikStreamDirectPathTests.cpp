/*
 * Tests the direct path from both ends, with real streams over TLS on loopback and with scripted
 * connections that let a test choose the order of events. DirectFixture narrows direct addresses
 * to loopback and points port mapping at a fake router, then collects what host and viewer report.
 * Timed rules are checked by advancing the loop to just before and just after the limit, while
 * waits on sockets run the loop until a condition holds. Later groups cover which addresses a host
 * offers and how many pending connections it keeps, ending with a run inside a network namespace.
 */
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Kaldrevian/Stream/ZorvikStreamDirectCarriers.h"
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPCarrier.h"
#include "Platform/Net/PortMapping.h"
#include "testing/ChildProcess.h"
#include "testing/FakeNATGateway.h"
#include "testing/TempDir.h"
#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

using namespace StreamTests;
using Kind = ZorvikStreamTCPCandidate::Kind;
using Platform::seconds;
namespace Net = Platform::Net;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The session and epoch ids are random, so tests recognise an input by its sequence.
ControlMessage inputOf(std::uint64_t sequence) {
    InputEvent e;
    e.sessionID = UUID::random();
    e.epoch = UUID::random();
    e.sequence = sequence;
    e.kind = InputKind::keyDown;
    e.createdAtMS = 1;
    return ControlMessage{ControlMessage::Input{e}};
}

// A plain TCP socket to the host's port that never speaks TLS, from a
// loopback address of the test's choice.
struct RawClient {
    int fd = -1;
    explicit RawClient(std::uint16_t port, const char* from = "127.0.0.1") {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        // The port stays zero, so the system picks one. Only the source address matters, because
        // the host counts pending connections by it.
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            // A failed bind or connect leaves -1, which tests check before relying on the client.
            fd = -1;
            return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    // True once the other side closed (read gives 0 or an error).
    bool closed() const {
        // With fd at -1 poll ignores the entry and returns 0, so a client that failed to connect
        // does not count as closed.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char b;
        // Readable with nothing to read means the end of the stream. A real byte would be consumed
        // here and reported as still open.
        return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
    }
};

// A connection whose state, reads and sends the test drives.
struct ScriptedConnection : ZorvikStreamDirectConnection {
    std::function<void(State)> handler;
    // Messages in the order they were sent, for checks on the exchange.
    std::vector<Bytes> sent;
    // The minimum and maximum asked for by successive receives, which shows what step the stream
    // has reached.
    std::vector<std::pair<std::size_t, std::size_t>> receives;
    // The one outstanding completion; a further receive replaces it. Empty means that the stream
    // is not reading.
    ReceiveCompletion pending;
    // Empty unless a test sets it, which stands for a peer whose address is unknown.
    std::optional<Endpoint> endpoint;
    bool cancelled = false;
    void send(std::shared_ptr<const Bytes> m, std::function<void(std::optional<ZorvikStreamWriteError>)> done) override {
        sent.push_back(*m);
        // Reports success before send returns, so code under test sees its completion run inside
        // the call.
        if (done) done(std::nullopt);
    }
    void clearStateHandler() override { handler = nullptr; }
    // Records the call and reports no state, so a test that wants a cancelled state has to send it
    // through `handler`.
    void cancel() override { cancelled = true; }
    void setStateHandler(std::function<void(State)> h) override { handler = std::move(h); }
    // Must equal the protocol the stream expects, or connectionStateChanged cancels the connection
    // as soon as it is ready.
    std::optional<std::string> applicationProtocol() const override { return std::string("zorvik-sill/1"); }
    std::optional<Endpoint> remoteEndpoint() const override { return endpoint; }
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion c) override {
        receives.emplace_back(minimum, maximum);
        pending = std::move(c);
    }
    // Answers the outstanding receive.
    void answer(std::optional<Bytes> bytes, bool ended = false, std::optional<std::string> error = std::nullopt) {
        // Taken out before it is called, because the completion usually arms the next receive.
        // Clearing `pending` afterwards would wipe out that new one.
        auto c = std::move(pending);
        pending = nullptr;
        ASSERT_TRUE(c);
        c(std::move(bytes), ended, std::move(error));
    }
};

// Shared ground for the tests with streams. The base fixture gathers the hosts' offers and
// failures, and the vectors here hold the remaining events of both sides; with two hosts in a test
// their reports land in the same vectors.
struct DirectFixture : StreamFixture {
    ::Testing::FakeNATGateway gateway;
    ZorvikStreamTLSIdentity viewerIdentity = *ZorvikStreamTLSIdentity::generate();
    std::vector<std::string> hostEvents, viewerEvents;
    std::vector<ControlMessage> hostControls, viewerControls;
    std::vector<std::string> viewerFailures;
    std::vector<std::pair<std::string, PeerTransportLoss>> viewerLosses;

    void SetUp() override {
        StreamFixture::SetUp();
        // Set before a stream exists, since the kind of a host's candidates is decided when its
        // listener becomes ready.
        setDirectAddressScope(DirectAddressScope::loopback);
        Net::PortMapping::overrideGateway(Net::PortMappingGateway{"127.0.0.1", gateway.port()});
    }
    void TearDown() override {
        // The base fixture goes down first, while the fake router and the loopback setting are
        // still in force.
        StreamFixture::TearDown();
        Net::PortMapping::overrideGateway(std::nullopt);
        setDirectAddressScope(DirectAddressScope::standard);
    }

    std::shared_ptr<ZorvikStreamStream> startHost(ZorvikStreamTransport transport = ZorvikStreamTransport::tcp,
                                                  std::vector<std::string> addresses = {"127.0.0.1"}) {
        ZorvikStreamStream::Services services;
        services.localInterfaceAddresses = [addresses] { return addresses; };
        auto h = make(true, services);
        h->onReady = [this] { hostEvents.push_back("ready"); };
        h->onTCPRoute = [this](bool remote) { hostEvents.push_back(remote ? "route:remote" : "route:local"); };
        h->onControl = [this](const ControlMessage& m, bool) { hostControls.push_back(m); };
        auto s = settings(8'000'000, ZorvikStreamStutterTest::off, transport);
        // The host admits the viewer by this pin, so a viewer with a different identity is turned
        // away in TLS.
        s.clientPin = viewerIdentity.fingerprint;
        h->startOnQueue(s);
        return h;
    }
    std::shared_ptr<ZorvikStreamStream> makeViewer(std::optional<ZorvikStreamTLSIdentity> own = std::nullopt) {
        auto v = make(false);
        v->onReady = [this] { viewerEvents.push_back("ready"); };
        v->onTCPRoute = [this](bool remote) { viewerEvents.push_back(remote ? "route:remote" : "route:local"); };
        v->onControl = [this](const ControlMessage& m, bool) { viewerControls.push_back(m); };
        v->onFailure = [this](const std::string& t) { viewerFailures.push_back(t); };
        v->onTransportFailure = [this](const std::string& t, PeerTransportLoss l) { viewerLosses.emplace_back(t, l); };
        // Without an installed identity connectDirect fails the stream before it dials.
        EXPECT_TRUE(v->installClientIdentity(own ? *own : viewerIdentity));
        return v;
    }
    // Runs the loop until the condition holds or `s` seconds are over and returns whether it held,
    // so it can be used to show that something does not happen too.
    bool wait(const std::function<bool()>& done, int s = 10) { return loop().runUntil(done, seconds(s)); }

    // A host and a viewer adopted over TLS on loopback.
    std::pair<std::shared_ptr<ZorvikStreamStream>, std::shared_ptr<ZorvikStreamStream>> connected() {
        auto h = startHost();
        EXPECT_TRUE(wait([&] { return offers.size() == 1; }));
        auto v = makeViewer();
        v->acceptOffer(offers[0]);
        // Two events a side: the route, then ready.
        EXPECT_TRUE(wait([&] { return hostEvents.size() == 2 && viewerEvents.size() == 2; }));
        return {h, v};
    }
};

// An offer for a peer that is not a host stream, with one local candidate on loopback. It leaves
// `addresses` empty, so tests that need a valid offer have to fill it in.
ZorvikStreamOffer offerTo(std::uint16_t port, const Bytes& fingerprint, ZorvikStreamTransport transport = ZorvikStreamTransport::tcp) {
    ZorvikStreamOffer o;
    o.id = UUID::random();
    o.port = port;
    o.serverFingerprint = fingerprint;
    o.trackID = "screen-0";
    o.transport = transport;
    o.directOnly = true;
    o.tcpCandidates = std::vector<ZorvikStreamTCPCandidate>{{"127.0.0.1", port, Kind::local}};
    return o;
}

// A listener identity the owner gives is the one offered and the one the
// viewer's pin meets; without one, every listener gets a new key.
TEST_F(DirectFixture, AGivenListenerIdentityIsOfferedAndServed) {
    const auto given = *ZorvikStreamTLSIdentity::generate();
    ZorvikStreamStream::Services services;
    services.localInterfaceAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    int made = 0;
    // The counter shows that one listener asks for its identity once, not again when the offer is
    // published.
    services.makeListenerIdentity = [given, &made] { ++made; return given; };
    auto h = make(true, services);
    h->onReady = [this] { hostEvents.push_back("ready"); };
    auto s = settings(8'000'000, ZorvikStreamStutterTest::off, ZorvikStreamTransport::tcp);
    s.clientPin = viewerIdentity.fingerprint;
    h->startOnQueue(s);
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(offers[0].serverFingerprint, given.fingerprint);
    auto v = makeViewer();
    v->acceptOffer(offers[0]);
    // Being ready proves that the listener served the given identity, because the viewer pins the
    // fingerprint from the offer.
    EXPECT_TRUE(wait([&] { return !hostEvents.empty() && !viewerEvents.empty(); }));
    EXPECT_TRUE(viewerFailures.empty());

    // The second host has no identity source and falls back to a generated one, so its fingerprint
    // must differ.
    auto fresh = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 2; }));
    EXPECT_NE(offers[1].serverFingerprint, given.fingerprint);
    EXPECT_EQ(offers[1].serverFingerprint.size(), 32u);
}

TEST_F(DirectFixture, TCPEndToEndOverPinnedTLSWithRouterMapping) {
    auto host = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    auto first = offers[0];
    ASSERT_TRUE(host->listener);
    EXPECT_EQ(first.port, *host->listener->port());
    EXPECT_GT(first.port, 1023);
    EXPECT_EQ(first.serverFingerprint.size(), 32u);
    EXPECT_NE(first.serverFingerprint, viewerIdentity.fingerprint);
    EXPECT_EQ(first.addresses, std::vector<std::string>{"127.0.0.1"});
    ASSERT_TRUE(first.tcpCandidates);
    EXPECT_EQ(*first.tcpCandidates, (std::vector<ZorvikStreamTCPCandidate>{{"127.0.0.1", first.port, Kind::local}}));
    EXPECT_EQ(first.natStatus, ZorvikStreamNATStatus::pending);
    EXPECT_EQ(first.deliveryFeedback, true);
    EXPECT_EQ(first.frameTimingVersion, 1);
    EXPECT_EQ(first.transport, ZorvikStreamTransport::tcp);
    EXPECT_FALSE(first.s2DeadlineVersion);
    EXPECT_TRUE(first.isValid());

    // One second later the router is asked (TCP), and the offer goes out again.
    loop().advance(seconds(0.9));
    EXPECT_TRUE(gateway.requests().empty());
    loop().advance(seconds(0.2));
    ASSERT_TRUE(wait([&] { return offers.size() == 2; }));
    ASSERT_FALSE(gateway.requests().empty());
    // 6 is the IP protocol number of TCP.
    EXPECT_EQ(gateway.requests()[0].protocol, 6);
    auto second = offers[1];
    // The same id marks the second offer as an update of the first.
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.natStatus, ZorvikStreamNATStatus::mapped);
    ASSERT_EQ(second.tcpCandidates->size(), 2u);
    // The mapped candidate comes last, behind the listener's own, and here has the same port as
    // the listener.
    EXPECT_EQ(second.tcpCandidates->back(), (ZorvikStreamTCPCandidate{"93.184.216.34", first.port, Kind::natMapping}));

    // The viewer follows both offers; the mapped public candidate is never dialled here.
    auto viewer = makeViewer();
    viewer->acceptOffer(first);
    viewer->acceptOffer(second);
    ASSERT_TRUE(wait([&] { return hostEvents.size() == 2 && viewerEvents.size() == 2; }));
    // The route is reported before ready, so an owner knows it by the time it hears that the
    // stream runs.
    EXPECT_EQ(viewerEvents, (std::vector<std::string>{"route:local", "ready"}));
    EXPECT_EQ(hostEvents, (std::vector<std::string>{"route:local", "ready"}));
    EXPECT_EQ(viewer->route, "TCP/TLS · 직접 연결 · LAN");
    EXPECT_EQ(host->route, "TCP/TLS · 직접 연결 · LAN");
    EXPECT_EQ(viewer->attemptedCandidates.size(), 2u);
    EXPECT_EQ(viewer->connections.size(), 1u);
    EXPECT_EQ(host->connections.size(), 1u);
    // Adoption closes the listener, so no second viewer can arrive on this plan.
    EXPECT_FALSE(host->listener);
    EXPECT_FALSE(host->natMapping) << "a local path releases the router mapping";
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(viewerFailures.empty());

    // Controls both ways over the adopted connection.
    for (std::uint64_t i = 1; i <= 3; ++i) {
        EXPECT_TRUE(viewer->sendControl(inputOf(i)));
        // The host's inputs start at 11, so the two directions cannot be mixed up in the checks
        // below.
        EXPECT_TRUE(host->sendControl(inputOf(10 + i)));
    }
    ASSERT_TRUE(wait([&] { return hostControls.size() == 3 && viewerControls.size() == 3; }));
    EXPECT_EQ(hostControls[2].get<ControlMessage::Input>()->_0.sequence, 3u);
    EXPECT_EQ(viewerControls[0].get<ControlMessage::Input>()->_0.sequence, 11u);

    // A repeated offer after ready is stored and dials nothing.
    auto repeated = second;
    // A new address that would be dialled if the stream were still looking for a path.
    repeated.tcpCandidates->push_back({"127.0.0.2", first.port, Kind::local});
    viewer->acceptOffer(repeated);
    loop().drain();
    EXPECT_EQ(viewer->offer->tcpCandidates->size(), 3u);
    EXPECT_EQ(viewer->attemptedCandidates.size(), 2u);
}

TEST_F(DirectFixture, MappingThatSettlesAfterReadyIsOnlyStored) {
    ::Testing::FakeNATGateway::Answer silent;
    // The router receives the request and stays quiet, so the mapping is still open when the
    // viewer is adopted.
    silent.silent = true;
    gateway.setAnswer(silent);
    auto host = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    loop().advance(seconds(1.1));
    ASSERT_TRUE(gateway.waitFor([](auto& seen) { return !seen.empty(); }));
    auto viewer = makeViewer();
    viewer->acceptOffer(offers[0]);
    ASSERT_TRUE(wait([&] { return hostEvents.size() == 2; }));
    // The loopback peer counts as local under this setting, and completePathReady releases the
    // mapping for a local path.
    ASSERT_TRUE(host->natMapping == nullptr);
    // The mapping was released at adoption: a late answer changes nothing.
    gateway.answerLast(::Testing::FakeNATGateway::Answer{});
    // The condition is never true, so the loop simply runs for 0.3 s to give a late answer time to
    // show an effect.
    loop().runUntil([] { return false; }, seconds(0.3));
    EXPECT_EQ(offers.size(), 1u);
}

TEST_F(DirectFixture, RemoteRouteKeepsTheMappingAndLateSettlementIsStored) {
    // The host sees its peer as external when the address setting is the standard one
    // (127.0.0.1 is not a private address then); the mapping stays and a late answer is stored.
    ::Testing::FakeNATGateway::Answer silent;
    silent.silent = true;
    gateway.setAnswer(silent);
    auto host = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    loop().advance(seconds(1.1));
    ASSERT_TRUE(gateway.waitFor([](auto& seen) { return !seen.empty(); }));
    auto viewer = makeViewer();
    setDirectAddressScope(DirectAddressScope::standard);
    auto offer = offers[0];
    offer.addresses.clear();
    viewer->handleOffer(offer); // on the queue: the offer check is the owner's
    ASSERT_TRUE(wait([&] { return hostEvents.size() == 2 && viewerEvents.size() == 2; }));
    EXPECT_EQ(hostEvents, (std::vector<std::string>{"route:remote", "ready"}));
    EXPECT_EQ(host->route, "TCP/TLS · 직접 연결 · 외부");
    // The viewer dialled the connection, so noteRemoteRoute uses the candidate's kind and does not
    // look at the address.
    EXPECT_EQ(viewerEvents, (std::vector<std::string>{"route:local", "ready"})) << "the viewer's candidate is local";
    ASSERT_TRUE(host->natMapping);
    gateway.answerLast(::Testing::FakeNATGateway::Answer{});
    // The mapping was kept for the external path, so its answer still reaches natMappingSettled
    // after adoption and updates the stored offer.
    ASSERT_TRUE(wait([&] { return host->offer->natStatus == ZorvikStreamNATStatus::mapped; }));
    EXPECT_EQ(host->offer->tcpCandidates->size(), 2u);
    EXPECT_EQ(offers.size(), 1u) << "stored, not published after ready";
}

// Refusals that close one connection while the listener goes on.
TEST_F(DirectFixture, WrongHostPinDropsTheConnectionOnly) {
    auto host = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    auto viewer = makeViewer();
    auto wrong = offers[0];
    // Has the length of a real fingerprint, so what fails is the comparison and not the format.
    wrong.serverFingerprint = Bytes(32, 0x55);
    viewer->acceptOffer(wrong);
    ASSERT_TRUE(wait([&] { return viewer->attemptedCandidates.size() == 1 && viewer->connections.empty(); }));
    ASSERT_TRUE(wait([&] { return host->connections.empty(); }));
    EXPECT_FALSE(viewer->ready);
    // Losing a pending connection is no failure of the stream, so the viewer is not ready and yet
    // reports nothing.
    EXPECT_TRUE(viewerFailures.empty());
    EXPECT_TRUE(host->listener);
    // The right viewer still gets through.
    auto right = makeViewer();
    right->acceptOffer(offers[0]);
    ASSERT_TRUE(wait([&] { return host->ready && right->ready; }));
}

TEST_F(DirectFixture, WrongViewerPinDropsTheConnectionOnly) {
    auto host = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    // The stranger pins the host correctly; only its own certificate is one the host does not
    // expect.
    auto stranger = makeViewer(*ZorvikStreamTLSIdentity::generate());
    stranger->acceptOffer(offers[0]);
    // TLS 1.3 shows the refusal at the client's first read: its exchange read ends it.
    ASSERT_TRUE(wait([&] { return stranger->attemptedCandidates.size() == 1 && stranger->connections.empty(); }));
    ASSERT_TRUE(wait([&] { return host->connections.empty(); }));
    EXPECT_FALSE(host->ready);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(viewerFailures.empty());
    // The refused peer costs the host one pending connection, and the plan goes on waiting.
    EXPECT_TRUE(host->listener);
}

TEST_F(DirectFixture, ServerWithoutApplicationProtocolIsCancelledWhenReady) {
    auto hostIdentity = *ZorvikStreamTLSIdentity::generate();
    auto p = ZorvikStreamDirectCarriers::parameters(false, Platform::TLS::Connection::Role::server, hostIdentity,
                                                    viewerIdentity.fingerprint, false);
    // The certificates still match, so the TLS handshake succeeds and the missing protocol is the
    // only reason left to cancel.
    p.security.applicationProtocols.clear();
    auto server = Net::DirectListener::make(std::move(p));
    std::atomic<int> accepted{0};
    // Keeps the server's ends alive, so that the close has to come from the viewer.
    std::vector<std::shared_ptr<Net::DirectConnection>> held;
    server->setNewConnectionHandler([&](std::shared_ptr<Net::DirectConnection> c) {
        held.push_back(c);
        accepted += 1;
        c->start([](std::function<void()> w) { Platform::MainActor::post(std::move(w)); });
    });
    server->start([](std::function<void()> w) { Platform::MainActor::post(std::move(w)); });
    auto viewer = makeViewer();
    viewer->acceptOffer(offerTo(*server->port(), hostIdentity.fingerprint));
    ASSERT_TRUE(wait([&] { return accepted == 1 && viewer->attemptedCandidates.size() == 1 && viewer->connections.empty(); }));
    EXPECT_FALSE(viewer->ready);
    EXPECT_TRUE(viewerFailures.empty());
    server->cancel();
    for (auto& c : held) c->cancel();
}

// A TLS client with the viewer's identity that writes what the test gives it.
struct RawTLSClient {
    std::shared_ptr<Net::DirectConnection> c;
    std::atomic<bool> ready{false}, closed{false};
    RawTLSClient(const ZorvikStreamTLSIdentity& identity, const Bytes& serverPin, std::uint16_t port) {
        // The same parameters as the viewer's dial, so the host accepts the handshake and its
        // refusals come from the exchange alone.
        auto p = ZorvikStreamDirectCarriers::parameters(false, Platform::TLS::Connection::Role::client, identity, serverPin, false);
        c = Net::DirectConnection::connect({"127.0.0.1", port}, std::move(p));
        c->setStateHandler([this](Net::DirectConnection::State s, const std::optional<std::string>&) {
            if (s == Net::DirectConnection::State::ready) ready = true;
            if (s == Net::DirectConnection::State::failed || s == Net::DirectConnection::State::cancelled) closed = true;
        });
        c->start([](std::function<void()> w) { Platform::MainActor::post(std::move(w)); });
    }
    ~RawTLSClient() {
        // The handler refers to this object, so it is removed before the connection is cancelled
        // and outlives the client.
        c->setStateHandler(nullptr);
        c->cancel();
    }
    void write(Bytes b) { c->send(std::make_shared<const Bytes>(std::move(b)), nullptr); }
    // Arms one read; `ended` turns true when the host closes.
    void watch(std::atomic<bool>& ended) {
        c->receive(1, 65536, [&ended](std::optional<Bytes>, bool eof, std::optional<std::string> error) {
            if (eof || error) ended = true;
        });
    }
};

TEST_F(DirectFixture, MalformedPathReadyClosesThatConnection) {
    auto host = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    auto id = offers[0].idText();
    std::string upper = id;
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // Makes sure the id contains a letter; with digits alone the upper-case case below would send
    // the right id.
    ASSERT_NE(upper, id);
    struct Case {
        const char* name;
        Bytes message;
    };
    // Encodes a whole message and keeps its 14 header bytes. A length of 35 or 37 must then be
    // refused from the header alone, as the body never comes.
    auto header = [](std::uint32_t length) {
        auto m = ZorvikStreamMessage::encode(ZorvikStreamKind::pathReady, 1.0, false, Bytes(length, 'a'));
        return Bytes(m.begin(), m.begin() + 14);
    };
    // The two lengths and the wrong kind are caught by checkPathReadyHeader. The upper-case id
    // passes it, having 36 characters, and fails in completePathReady, which shows that the
    // comparison minds the case.
    std::vector<Case> cases{
        {"length 35", header(35)},
        {"length 37", header(37)},
        {"epoch in upper case", ZorvikStreamFirstExchange::pathReadyMessage(upper)},
        {"kind 250", ZorvikStreamMessage::encode(ZorvikStreamKind::control, 1.0, false, bytesOf(id))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawTLSClient client(viewerIdentity, offers[0].serverFingerprint, offers[0].port);
        // Exactly one connection also proves that the previous case left nothing behind on the
        // host.
        ASSERT_TRUE(wait([&] { return client.ready.load() && host->connections.size() == 1; }));
        std::atomic<bool> ended{false};
        client.watch(ended);
        client.write(c.message);
        ASSERT_TRUE(wait([&] { return ended.load() && host->connections.empty(); }));
        EXPECT_FALSE(host->ready);
        EXPECT_TRUE(failures.empty());
        EXPECT_TRUE(host->listener);
    }
    // The exact exchange is adopted.
    RawTLSClient good(viewerIdentity, offers[0].serverFingerprint, offers[0].port);
    ASSERT_TRUE(wait([&] { return good.ready.load(); }));
    // Header and id go out in one write; the host still takes them apart with its reads of 14 and
    // 36 bytes.
    good.write(ZorvikStreamFirstExchange::pathReadyMessage(id));
    ASSERT_TRUE(wait([&] { return host->ready; }));
}

TEST_F(DirectFixture, InboundLimitAndSilentClientsCancelledAfterFiveSeconds) {
    auto host = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    // Two silent peers from each of four machines fill the eight slots.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 8; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i / 2);
        silent.push_back(std::make_unique<RawClient>(offers[0].port, from.c_str()));
        ASSERT_GE(silent.back()->fd, 0);
        // Waiting for each connection in turn fixes their order, which decides who is the oldest.
        ASSERT_TRUE(wait([&] { return host->connections.size() == std::size_t(i + 1); })) << i;
    }
    // A ninth from a fifth machine takes the oldest one's slot.
    RawClient ninth(offers[0].port, "127.0.0.6");
    ASSERT_GE(ninth.fd, 0);
    // This limit runs on real time, so it is measured with the steady clock and not by advancing
    // the loop.
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait([&] { return silent[0]->closed(); }, 3)) << "the oldest pending connection makes room";
    EXPECT_FALSE(ninth.closed());
    EXPECT_FALSE(silent[1]->closed());
    // One out and one in, so the total stays at eight.
    EXPECT_EQ(host->connections.size(), 8u);
    // Peers that never finish their handshake lose their slots after 5 s.
    EXPECT_FALSE(loop().runUntil([&] { return silent[1]->closed(); }, seconds(3.5)));
    EXPECT_TRUE(wait([&] { return silent[1]->closed(); }, 5));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3500));
    ASSERT_TRUE(wait([&] { return host->connections.empty(); }));
    EXPECT_TRUE(host->listener);
    EXPECT_TRUE(failures.empty());
}

// One machine holds two pending slots at most: eight silent connections from
// it leave room for the real viewer, which becomes ready.
TEST_F(DirectFixture, SilentConnectionsFromOneMachineLeaveRoomForTheViewer) {
    auto host = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<RawClient>(offers[0].port, "127.0.0.2"));
        ASSERT_GE(silent.back()->fd, 0);
    }
    ASSERT_TRUE(wait([&] {
        // Eight connections less the two allowed for one address make six refusals.
        return std::count_if(silent.begin(), silent.end(), [](auto& c) { return c->closed(); }) == 6;
    })) << "all but two are cancelled at once";
    EXPECT_EQ(host->connections.size(), 2u);
    auto viewer = makeViewer();
    viewer->acceptOffer(offers[0]);
    ASSERT_TRUE(wait([&] { return host->ready && viewerEvents.size() == 2; }));
    EXPECT_EQ(viewerEvents, (std::vector<std::string>{"route:local", "ready"}));
    EXPECT_TRUE(failures.empty());
}

// A viewer whose first attempt the host had no room for dials once more a
// second later, and gets in once the room is there.
TEST_F(DirectFixture, AViewerRefusedOnceIsReadyAfterItsRedial) {
    auto host = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    auto first = std::make_unique<RawClient>(offers[0].port);
    auto second = std::make_unique<RawClient>(offers[0].port);
    ASSERT_TRUE(wait([&] { return host->connections.size() == 2; }));
    auto viewer = makeViewer();
    viewer->acceptOffer(offers[0]);
    // The refusal came before the TLS handshake ended, which is the case that earns a redial.
    ASSERT_TRUE(wait([&] { return viewer->connections.empty() && viewer->redialledCandidates.size() == 1; }))
        << "the host refuses a third pending connection from one machine";
    first.reset();
    second.reset();
    // The slots must be free before the redial fires, as there is no second one to fall back on.
    ASSERT_TRUE(wait([&] { return host->connections.empty(); }));
    // Not before a second has passed.
    loop().advance(seconds(0.9));
    EXPECT_TRUE(viewer->connections.empty());
    loop().advance(seconds(0.2));
    ASSERT_TRUE(wait([&] { return host->ready && viewerEvents.size() == 2; }));
    // The redial goes straight to dialCandidate, so it is not counted as a new attempt.
    EXPECT_EQ(viewer->attemptedCandidates.size(), 1u);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(viewerFailures.empty());
}

// Once is all: a candidate that keeps failing is not dialled a third time.
TEST_F(DirectFixture, ARefusedCandidateIsRedialledOnlyOnce) {
    std::uint16_t closedPort;
    {
        // A port that nobody listens on once this socket is gone.
        sockaddr_in a{};
        socklen_t n = sizeof a;
        // Bound to port zero and never listening: the system picks a free port, getsockname reads
        // it back, and after the close a connect to it is refused.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        closedPort = ntohs(a.sin_port);
        ::close(fd);
    }
    auto viewer = makeViewer();
    viewer->acceptOffer(offerTo(closedPort, Bytes(32, 9)));
    ASSERT_TRUE(wait([&] { return viewer->connections.empty() && viewer->redialledCandidates.size() == 1; }));
    // Fires the one redial, which fails like the first attempt.
    loop().advance(seconds(1.1));
    ASSERT_TRUE(wait([&] { return viewer->connections.empty(); }));
    // Several times the redial delay, so a third attempt would have been made by now.
    loop().advance(seconds(5));
    loop().drain();
    EXPECT_TRUE(viewer->connections.empty());
    // The entry stays in the set after the redial, and that is what rules out another.
    EXPECT_EQ(viewer->redialledCandidates.size(), 1u);
}

TEST_F(DirectFixture, AdoptedConnectionLostFailsAfterEightSeconds) {
    auto [host, viewer] = connected();
    ASSERT_TRUE(viewer->ready);
    host->reset(); // the host's side of the connection goes
    // The viewer learns of the loss from its outstanding read and stops being ready at once, long
    // before it reports a failure.
    ASSERT_TRUE(wait([&] { return !viewer->ready; }));
    EXPECT_FALSE(viewer->watchdog);
    // 7.9 s is still within the 8 s grace period, and 8.1 s is past it.
    loop().advance(seconds(7.9));
    EXPECT_TRUE(viewerLosses.empty());
    loop().advance(seconds(0.2));
    // A lost connection is reported with its kind through the transport callback.
    ASSERT_EQ(viewerLosses.size(), 1u);
    EXPECT_EQ(viewerLosses[0].first, "화면 연결이 종료됐어요. 다시 연결해 주세요.");
    EXPECT_EQ(viewerLosses[0].second, PeerTransportLoss::streamChannel);
}

// The text of the timeout depends on what became of the router mapping, so both cases let the
// mapping settle before time runs out.
TEST_F(DirectFixture, UnadoptedHostPlansTimeOutWithTheirNATStatus) {
    struct Case {
        ZorvikStreamTransport transport;
        std::uint32_t external;
        std::string text;
    };
    std::vector<Case> cases{
        {ZorvikStreamTransport::tcp, 0x5DB8D822,
         "직접 연결 시간 초과 · 공유기 TCP 매핑은 준비됐지만 상대 기기까지 연결되지 않았어요. 상위 NAT 또는 방화벽이 차단할 수 있어요. "
         "중계나 다른 영상 모드로 전환하지 않습니다."},
        {ZorvikStreamTransport::udp, 0x0A000001,
         "직접 연결 시간 초과 · 공유기 위에 다른 NAT가 있어 직접 UDP 경로를 만들지 못했어요. 중계나 다른 영상 모드로 전환하지 않습니다."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.transport));
        // Both cases share the fixture's vectors, so they are emptied to let index 0 mean the
        // current host.
        failures.clear();
        offers.clear();
        ::Testing::FakeNATGateway::Answer a;
        a.externalAddress = c.external;
        gateway.setAnswer(a);
        auto host = startHost(c.transport);
        ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
        loop().advance(seconds(1.1));
        // The loop must see the router's answer first, or the message would be written for a
        // pending mapping.
        ASSERT_TRUE(wait([&] { return host->offer->natStatus != ZorvikStreamNATStatus::pending; }));
        if (c.transport == ZorvikStreamTransport::udp) {
            // 17 is the IP protocol number of UDP.
            EXPECT_EQ(gateway.requests().back().protocol, 17);
            EXPECT_EQ(offers[0].deliveryFeedback, false);
            EXPECT_FALSE(offers[0].frameTimingVersion);
        }
        // 1.1 + 23.8 = 24.9 s since the offer, and the 0.2 s below makes 25.1 s, so the limit lies
        // at 25 s.
        loop().advance(seconds(23.8));
        EXPECT_TRUE(failures.empty());
        loop().advance(seconds(0.2));
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], c.text);
    }
}

TEST_F(DirectFixture, UDPHellosEveryQuarterSecondStopAfterTheEightieth) {
    auto hostIdentity = *ZorvikStreamTLSIdentity::generate();
    // Guards the two vectors, which the listener's callbacks fill while the test reads them.
    std::mutex m;
    std::vector<Bytes> datagrams;
    std::vector<std::shared_ptr<ZorvikStreamUDPCarrier::DatagramFlow>> flows;
    // The host's DTLS listener with the options the engine gives its direct listener.
    auto server = Platform::TLS::DatagramListener::listen(
        "127.0.0.1", 0,
        ZorvikStreamDirectCarriers::parameters(true, Platform::TLS::Connection::Role::server, hostIdentity,
                                               viewerIdentity.fingerprint, true)
            .security,
                                                 [&](std::shared_ptr<ZorvikStreamUDPCarrier::DatagramFlow> flow) {
                                                     std::lock_guard guard(m);
                                                     // Keeps the accepted flow alive for the length of
                                                     // the test.
                                                     flows.push_back(flow);
                                                     flow->start({nullptr,
                                                                  [&](Bytes d) {
                                                                      std::lock_guard g(m);
                                                                      datagrams.push_back(std::move(d));
                                                                  },
                                                                  nullptr});
                                                 });
    auto count = [&] {
        std::lock_guard guard(m);
        return datagrams.size();
    };
    auto viewer = makeViewer();
    auto offer = offerTo(server->port(), hostIdentity.fingerprint, ZorvikStreamTransport::udp);
    viewer->acceptOffer(offer);
    // The first hello needs no timer; it goes out as soon as the connection is ready.
    ASSERT_TRUE(wait([&] { return count() == 1; }));
    {
        std::lock_guard guard(m);
        EXPECT_EQ(datagrams[0], bytesOf("ZUH1" + offer.idText()));
        // Four characters of text and the 36 of the offer id.
        EXPECT_EQ(datagrams[0].size(), 40u);
    }
    // Steps of 0.24 s and 0.01 s make one interval. After the first the count is still n - 1,
    // after the second it becomes n, so a hello that is early or late fails the test.
    for (std::size_t n = 2; n <= 80; ++n) {
        loop().advance(seconds(0.24));
        EXPECT_EQ(count(), n - 1);
        loop().advance(seconds(0.01));
        ASSERT_TRUE(wait([&] { return count() == n; }, 5)) << n;
    }
    // Room for four more hellos, none of which may come.
    loop().advance(seconds(1));
    loop().runUntil([] { return false; }, seconds(0.2));
    EXPECT_EQ(count(), 80u);
    server->close();
}

// ---------------------------------------------------------------------------
// Rules with scripted connections

TEST_F(DirectFixture, CandidateLimitsOverRepeatedOffers) {
    auto viewer = makeViewer();
    auto offer = offerTo(1100, Bytes(32, 9));
    std::vector<ZorvikStreamTCPCandidate> three;
    for (int i = 0; i < 3; ++i) three.push_back({"127.0.0.1", std::uint16_t(1100 + i), Kind::local});
    offer.tcpCandidates = three;
    viewer->handleOffer(offer);
    // handleOffer is called directly and dials before it returns, so the counts can be read
    // without running the loop.
    EXPECT_EQ(viewer->attemptedCandidates.size(), 3u);
    EXPECT_EQ(viewer->connections.size(), 3u);
    offer.tcpCandidates->push_back({"127.0.0.1", 1103, Kind::local});
    viewer->handleOffer(offer);
    EXPECT_EQ(viewer->attemptedCandidates.size(), 4u) << "the repeat dials only the added candidate";
    EXPECT_TRUE(viewer->attemptedCandidates.count({"127.0.0.1", 1103, Kind::local}));

    // 40 distinct candidates over offers of one id: exactly 32 are dialled.
    for (int batch = 0; batch < 3; ++batch) {
        std::vector<ZorvikStreamTCPCandidate> list;
        // The batches hold 16, 16 and 4 candidates, 36 in all. With the four from above that makes
        // 40 distinct ones.
        for (int i = 0; i < 16 && batch * 16 + i < 36; ++i)
            list.push_back({"127.0.0.2", std::uint16_t(2000 + batch * 16 + i), Kind::local});
        offer.tcpCandidates = list;
        viewer->handleOffer(offer);
    }
    // 4 + 16 + 12 = 32: the limit is reached within the second batch, and the third adds nothing.
    EXPECT_EQ(viewer->attemptedCandidates.size(), 32u);
    EXPECT_TRUE(viewerFailures.empty());
}

TEST_F(DirectFixture, DialsNothingOutsideLoopbackUnderTheLoopbackSetting) {
    auto viewer = makeViewer();
    auto offer = offerTo(1100, Bytes(32, 9));
    offer.tcpCandidates = std::vector<ZorvikStreamTCPCandidate>{{"93.184.216.34", 1100, Kind::publicAddress}};
    viewer->handleOffer(offer);
    // The attempt is recorded before the dial is refused, so there is one attempt and no
    // connection.
    EXPECT_EQ(viewer->attemptedCandidates.size(), 1u);
    EXPECT_TRUE(viewer->connections.empty());
}

TEST_F(DirectFixture, SecondConnectionFinishingAfterAdoptionIsCancelled) {
    auto viewer = makeViewer();
    auto offer = offerTo(1100, Bytes(32, 9));
    // An empty list still sets the offer and its id, which the exchange needs, but dials nothing,
    // so the scripted connections are the only ones.
    offer.tcpCandidates = std::vector<ZorvikStreamTCPCandidate>{};
    viewer->handleOffer(offer);
    auto run = viewer->generation;
    auto a = std::make_shared<ScriptedConnection>(), b = std::make_shared<ScriptedConnection>();
    // Entered by hand before registerConnection, the way dialCandidate does it for a real dial.
    viewer->connectionCandidates[a.get()] = {"10.0.0.2", 1100, Kind::local};
    viewer->connectionCandidates[b.get()] = {"93.184.216.34", 1100, Kind::natMapping};
    viewer->registerConnection(a, run);
    viewer->registerConnection(b, run);
    a->handler(ZorvikStreamDirectConnection::State::ready);
    b->handler(ZorvikStreamDirectConnection::State::ready);
    ASSERT_EQ(a->sent.size(), 1u);
    // The 14-byte header followed by the 36 characters of the offer id. The viewer sends it
    // without waiting for the host.
    EXPECT_EQ(a->sent[0].size(), 14u + 36u);
    EXPECT_EQ(a->sent[0][0], 248);
    EXPECT_EQ(a->receives.back(), (std::pair<std::size_t, std::size_t>{14, 14}));
    auto id = offer.idText();
    auto echo = ZorvikStreamFirstExchange::pathReadyMessage(id);
    // b (the router's candidate) finishes first: the route is external.
    b->answer(Bytes(echo.begin(), echo.begin() + 14));
    EXPECT_EQ(b->receives.back(), (std::pair<std::size_t, std::size_t>{36, 36}));
    a->answer(Bytes(echo.begin(), echo.begin() + 14));
    // Both have passed the header step, so the id decides: b delivers it first and is adopted
    // while a still waits.
    b->answer(bytesOf(id));
    EXPECT_TRUE(viewer->ready);
    EXPECT_EQ(viewer->connection, b);
    EXPECT_TRUE(viewer->remoteRoute);
    EXPECT_EQ(viewer->route, "TCP/TLS · 직접 연결 · 외부");
    EXPECT_TRUE(a->cancelled) << "the others go at adoption";
    // An empty handler shows that a cannot report its cancellation back into the stream.
    EXPECT_FALSE(a->handler);
    // The read loop has started on b: at least one byte, up to 65536.
    EXPECT_EQ(b->receives.back(), (std::pair<std::size_t, std::size_t>{1, 65536}));
    // a's exchange finishing later changes nothing.
    auto before = b->receives.size();
    // Reset so that the check below sees a second cancel and not the one from adoption.
    a->cancelled = false;
    a->answer(bytesOf(id));
    EXPECT_TRUE(a->cancelled);
    EXPECT_EQ(viewer->connection, b);
    // A late finisher must not start a second read on the adopted connection.
    EXPECT_EQ(b->receives.size(), before);
    // The owner's callbacks arrive through the loop, so the events show up after it has been
    // drained.
    loop().drain();
    EXPECT_EQ(viewerEvents, (std::vector<std::string>{"route:remote", "ready"}));
}

TEST_F(DirectFixture, RouteOfAnInboundPeerComesFromItsAddress) {
    struct Case {
        std::string address;
        bool remote;
    };
    setDirectAddressScope(DirectAddressScope::standard);
    for (auto& c : std::vector<Case>{{"192.168.1.20", false}, {"172.16.0.9", false}, {"fd00::1", false}, {"93.184.216.34", true}}) {
        SCOPED_TRACE(c.address);
        auto viewer = makeViewer();
        auto offer = offerTo(1100, Bytes(32, 9));
        // With no candidates the connection below has no entry in connectionCandidates, so its
        // route can come only from its endpoint.
        offer.tcpCandidates = std::vector<ZorvikStreamTCPCandidate>{};
        viewer->handleOffer(offer);
        auto run = viewer->generation;
        auto a = std::make_shared<ScriptedConnection>();
        a->endpoint = ZorvikStreamDirectConnection::Endpoint{c.address, 5000};
        // The case turns on how the connection came about and not on the role, so a viewer stream
        // serves as well as a host.
        viewer->registerConnection(a, run);
        a->handler(ZorvikStreamDirectConnection::State::ready);
        auto echo = ZorvikStreamFirstExchange::pathReadyMessage(offer.idText());
        a->answer(Bytes(echo.begin(), echo.begin() + 14));
        a->answer(bytesOf(offer.idText()));
        EXPECT_EQ(viewer->remoteRoute, c.remote);
    }
}

TEST_F(DirectFixture, ReadLoopPausesAtSixtyFourControlsAndFramesBytesBeforeTheEnd) {
    auto viewer = makeViewer();
    auto offer = offerTo(1100, Bytes(32, 9));
    offer.tcpCandidates = std::vector<ZorvikStreamTCPCandidate>{};
    viewer->handleOffer(offer);
    auto run = viewer->generation;
    auto a = std::make_shared<ScriptedConnection>();
    viewer->registerConnection(a, run);
    a->handler(ZorvikStreamDirectConnection::State::ready);
    auto echo = ZorvikStreamFirstExchange::pathReadyMessage(offer.idText());
    a->answer(Bytes(echo.begin(), echo.begin() + 14));
    a->answer(bytesOf(offer.idText()));
    ASSERT_TRUE(viewer->ready);
    ASSERT_TRUE(a->pending);

    Bytes many;
    // Seventy messages in a single read, six more than the limit.
    for (std::uint64_t i = 1; i <= 70; ++i) {
        auto m = ZorvikStreamMessage::encode(ZorvikStreamKind::control, 1.0, false, inputOf(i).encode());
        many.insert(many.end(), m.begin(), m.end());
    }
    auto reads = a->receives.size();
    a->answer(many);
    // Framing stops at the limit in the middle of the buffer; the other six messages are kept and
    // not lost.
    EXPECT_EQ(viewer->receivedControls, 64);
    EXPECT_FALSE(a->pending) << "no read while 64 controls wait";
    EXPECT_EQ(a->receives.size(), reads);
    // Delivering the batches frames the rest and arms the next read.
    loop().drain();
    EXPECT_EQ(viewerControls.size(), 70u);
    ASSERT_TRUE(a->pending);
    EXPECT_EQ(a->receives.back(), (std::pair<std::size_t, std::size_t>{1, 65536}));

    // A read that brings a control with the end of stream frames it first.
    auto last = ZorvikStreamMessage::encode(ZorvikStreamKind::control, 1.0, false, inputOf(71).encode());
    // Bytes and end arrive in the same completion, which must frame the control before
    // connectionLost runs.
    a->answer(last, true);
    EXPECT_TRUE(viewer->readEnded);
    EXPECT_FALSE(viewer->ready);
    loop().drain();
    // The stream is no longer ready, but a control framed before the loss is still delivered.
    ASSERT_EQ(viewerControls.size(), 71u);
    EXPECT_EQ(viewerControls.back().get<ControlMessage::Input>()->_0.sequence, 71u);
}

TEST_F(DirectFixture, ViewerWithoutIdentityFails) {
    // Made without makeViewer, which would have installed an identity.
    auto viewer = make(false);
    viewer->onFailure = [this](const std::string& t) { viewerFailures.push_back(t); };
    viewer->handleOffer(offerTo(1100, Bytes(32, 9)));
    loop().drain();
    EXPECT_EQ(viewerFailures, std::vector<std::string>{"화면 연결 인증 정보를 준비하지 못했어요."});
}

// ---------------------------------------------------------------------------
// Address rules

struct AddressRules : ::testing::Test {
    ::Testing::TempDir sysfs;
    // Builds a link backed by hardware, or a bridge when `kind` says so: a subdirectory of that
    // name next to an Ethernet type of 1.
    void device(const std::string& name, const char* kind = "device") {
        std::filesystem::create_directories(sysfs.path() / name / kind);
        link(name, 1);
    }
    // A link as sysfs shows it: its ARP hardware type, and TUN/TAP's flags file.
    void link(const std::string& name, int type, bool tun = false) {
        std::filesystem::create_directories(sysfs.path() / name);
        std::ofstream(sysfs.path() / name / "type") << type << "\n";
        if (tun) std::ofstream(sysfs.path() / name / "tun_flags") << "0x1002\n";
    }
    // The scope outlives a single test, so it is set here and does not depend on which test ran
    // before.
    void SetUp() override { setDirectAddressScope(DirectAddressScope::standard); }
};

TEST_F(AddressRules, InterfaceListsAsTheOfferSeesThem) {
    using I = ZorvikStreamLocalAddresses::Interface;
    device("eth0");
    device("br0", "bridge");
    device("wlan0");
    std::vector<I> list;
    // Ten private addresses on one link, to show that a link may contribute several and that their
    // order is kept.
    for (int i = 1; i <= 10; ++i) list.push_back({"eth0", true, false, 4, "192.168.1." + std::to_string(i)});
    list.push_back({"wlan0", true, false, 4, "93.184.216.34"});
    list.push_back({"br0", true, false, 6, "2a00:1450::1"});
    list.push_back({"eth0", true, false, 4, "192.168.1.1"});  // listed once
    list.push_back({"eth0", true, false, 4, "100.64.0.1"});   // shared address space
    list.push_back({"eth0", true, false, 4, "192.0.2.7"});    // documentation
    list.push_back({"eth0", true, false, 6, "2001:db8::1"});  // documentation
    list.push_back({"eth0", false, false, 4, "10.0.0.9"});    // down
    list.push_back({"tun0", true, false, 4, "10.8.0.2"});     // a VPN tunnel
    list.push_back({"tap0", true, false, 4, "10.9.0.2"});     // a VPN's Ethernet tap
    list.push_back({"wg0", true, false, 4, "10.10.0.2"});     // WireGuard
    list.push_back({"veth1", true, false, 4, "172.17.0.1"});  // a container or namespace link
    list.push_back({"veth2", true, false, 4, "93.184.216.35"}); // a virtual link with a public address
    list.push_back({"lo", true, true, 4, "127.0.0.1"});
    list.push_back({"eth0", true, false, 0, ""});
    // 65534 is the ARP type for a link without a hardware header, as tunnels have. The tap has the
    // Ethernet type 1, so its flags file is what tells it apart.
    link("tun0", 65534, true);
    link("tap0", 1, true);
    link("wg0", 65534);
    link("veth1", 1);
    link("veth2", 1);
    auto got = ZorvikStreamLocalAddresses::select(list, sysfs.path().string());
    // Ten on eth0, one each on wlan0 and br0, and the private one on veth1 make 13. The public
    // address on veth2 is left out because its link is virtual.
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[0], "192.168.1.1");
    EXPECT_EQ(got[9], "192.168.1.10");
    EXPECT_EQ(got[10], "93.184.216.34");
    EXPECT_EQ(got[11], "2a00:1450::1");
    EXPECT_EQ(got[12], "172.17.0.1");

    // Loopback and tunnel addresses alone give an empty list; there is no fallback under the
    // standard setting.
    EXPECT_TRUE(ZorvikStreamLocalAddresses::select({{"lo", true, true, 4, "127.0.0.1"}, {"tun0", true, false, 4, "10.8.0.2"}},
                                                   sysfs.path().string())
                    .empty());

    std::vector<I> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back({"eth0", true, false, 4, "10.0.0." + std::to_string(i)});
    // The list is cut at 15, so the last five of the twenty are dropped.
    EXPECT_EQ(ZorvikStreamLocalAddresses::select(twenty, sysfs.path().string()).size(), 15u);

    setDirectAddressScope(DirectAddressScope::loopback);
    // Under the loopback setting the address is given even though the interface list is empty.
    EXPECT_EQ(ZorvikStreamLocalAddresses::select({}, sysfs.path().string()), std::vector<std::string>{"127.0.0.1"});
    setDirectAddressScope(DirectAddressScope::standard);
}

TEST_F(AddressRules, LoopbackCountsOnlyUnderItsSetting) {
    ZorvikStreamOffer o = offerTo(40000, Bytes(32, 1));
    o.addresses = {"127.0.0.1"};
    // The offer itself does not change in this test. It is judged by the setting in force at the
    // call, so the same object is valid a few lines below.
    EXPECT_FALSE(o.isValid());
    EXPECT_FALSE(isDirectPrivateAddress("127.0.0.1"));
    EXPECT_TRUE(isDirectDialable("93.184.216.34"));
    setDirectAddressScope(DirectAddressScope::loopback);
    EXPECT_TRUE(o.isValid());
    EXPECT_TRUE(isDirectPrivateAddress("127.3.0.1"));
    // Loopback is added to the private ranges and does not replace them.
    EXPECT_TRUE(isDirectPrivateAddress("10.1.2.3"));
    EXPECT_TRUE(isDirectDialable("127.0.0.1"));
    EXPECT_FALSE(isDirectDialable("93.184.216.34"));
    EXPECT_FALSE(isDirectDialable("10.0.0.1"));
    EXPECT_FALSE(isDirectDialable("::1"));
    setDirectAddressScope(DirectAddressScope::standard);
}

struct HostOfferRules : DirectFixture {};

TEST_F(HostOfferRules, TenPrivateAndTwoPublicAddresses) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= 10; ++i) addresses.push_back("192.168.1." + std::to_string(i));
    addresses.push_back("93.184.216.34");
    addresses.push_back("2a00:1450::1");
    auto host = startHost(ZorvikStreamTransport::tcp, addresses);
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    auto& o = offers[0];
    // The offer's address list takes the first eight private addresses and no public ones.
    ASSERT_EQ(o.addresses.size(), 8u);
    EXPECT_EQ(o.addresses[7], "192.168.1.8");
    // Ten private and two public addresses appear as candidates in the order the interfaces gave
    // them, without the limit of eight.
    ASSERT_EQ(o.tcpCandidates->size(), 12u);
    EXPECT_EQ((*o.tcpCandidates)[9], (ZorvikStreamTCPCandidate{"192.168.1.10", o.port, Kind::local}));
    EXPECT_EQ((*o.tcpCandidates)[10], (ZorvikStreamTCPCandidate{"93.184.216.34", o.port, Kind::publicAddress}));
    EXPECT_EQ((*o.tcpCandidates)[11], (ZorvikStreamTCPCandidate{"2a00:1450::1", o.port, Kind::publicAddress}));
    loop().advance(seconds(1.1));
    ASSERT_TRUE(wait([&] { return offers.size() == 2; }));
    // The router's candidate is appended to the twelve.
    ASSERT_EQ(offers[1].tcpCandidates->size(), 13u);
    EXPECT_EQ(offers[1].tcpCandidates->back().kind, Kind::natMapping);
}

TEST_F(HostOfferRules, MappingOnAPrivilegedPortGivesNoCandidate) {
    ::Testing::FakeNATGateway::Answer a;
    // The router grants the mapping, but on a port below 1024, which is not accepted for a
    // candidate.
    a.externalPort = 1023;
    gateway.setAnswer(a);
    auto host = startHost();
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    loop().advance(seconds(1.1));
    ASSERT_TRUE(wait([&] { return offers.size() == 2; }));
    // The offer still goes out a second time, so the viewer learns the status although the
    // candidates are the same.
    EXPECT_EQ(offers[1].natStatus, ZorvikStreamNATStatus::noPublicAddress);
    EXPECT_EQ(offers[1].tcpCandidates->size(), 1u);
}

TEST_F(HostOfferRules, PendingLimitsPerMachineAndOldestMakesRoom) {
    // In udp mode the connections can be passed in directly, and the rule about an adopted flow
    // can be tried at the end.
    auto host = startHost(ZorvikStreamTransport::udp);
    ASSERT_TRUE(wait([&] { return offers.size() == 1; }));
    auto run = host->generation;
    auto from = [](const std::string& address, std::uint16_t port) {
        auto c = std::make_shared<ScriptedConnection>();
        c->endpoint = ZorvikStreamDirectConnection::Endpoint{address, port};
        return c;
    };
    // Two from one machine; a third from it is cancelled.
    auto a1 = from("10.0.0.1", 5001), a2 = from("10.0.0.1", 5002), a3 = from("10.0.0.1", 5003);
    // The run must be the host's present generation, or each of them would be cancelled for that
    // reason.
    for (auto& c : {a1, a2, a3}) host->acceptConnection(c, run);
    EXPECT_EQ(host->connections.size(), 2u);
    EXPECT_TRUE(a3->cancelled);
    EXPECT_FALSE(a1->cancelled || a2->cancelled);
    // Eight in all; the ninth takes the oldest one's slot instead of being refused.
    std::vector<std::shared_ptr<ScriptedConnection>> others;
    // Seven different addresses, so the limit per machine plays no part. With a1 and a2 the
    // seventh would be the ninth in all, and a1 gives way to it.
    for (int i = 0; i < 7; ++i) {
        others.push_back(from("10.0.1." + std::to_string(i), 6000));
        host->acceptConnection(others.back(), run);
    }
    EXPECT_EQ(host->connections.size(), 8u);
    EXPECT_TRUE(a1->cancelled) << "the oldest pending connection";
    EXPECT_FALSE(a1->handler) << "and it reports nothing more";
    EXPECT_FALSE(a2->cancelled);
    EXPECT_FALSE(others.back()->cancelled);
    // The list stays in order of arrival, with the next one to give way at the front.
    EXPECT_EQ(host->connections.front(), a2);
    EXPECT_EQ(host->connections.back(), others.back());
    // A connection whose address is unknown counts towards the total only.
    auto unknown = std::make_shared<ScriptedConnection>();
    host->acceptConnection(unknown, run);
    EXPECT_FALSE(unknown->cancelled);
    // Now a2 is the oldest and makes room for the newcomer.
    EXPECT_TRUE(a2->cancelled);
    EXPECT_EQ(host->connections.size(), 8u);
    // In udp mode nothing is admitted once a flow is adopted.
    host->connection = others[0];
    // Set by hand in place of a UDP hello exchange. One connection in the list leaves plenty of
    // slots, so the refusal below is due to the adopted flow.
    host->connections = {others[0]};
    auto late = from("10.0.2.1", 7000);
    host->acceptConnection(late, run);
    EXPECT_TRUE(late->cancelled);
    auto stale = from("10.0.2.2", 7000);
    // A random run stands for an accept left over from an earlier listener.
    host->acceptConnection(stale, UUID::random());
    EXPECT_TRUE(stale->cancelled);
}

} // namespace
} // namespace Kaldrevian

namespace Kaldrevian {
namespace {

// A network namespace of its own (unshare -rn) keeps the outer namespace's
// sysfs: its veth links are known only to the kernel. The test runs itself
// again inside one with two veth pairs, one with a private and one with a
// public address; the inner run lists what the offer would carry.
TEST(NamespaceAddresses, VethWithAPrivateAddressCountsWithoutItsOwnSysfs) {
    // The inner run: it prints what the offer would carry for the outer run to check. The last
    // line shows that the listing ran to its end, so a missing address means that it was not
    // chosen.
    if (std::getenv("ZORVIK_TEST_IN_NAMESPACE")) {
        for (const auto& a : ZorvikStreamLocalAddresses::system()) std::printf("address %s\n", a.c_str());
        std::printf("listed\n");
        return;
    }
    ::Testing::TempDir dir;
    {
        ::Testing::Child probe({"/bin/sh", "-c", "unshare -rn true"}, dir.path() / "probe.txt");
        auto status = probe.wait(std::chrono::seconds(30));
        // Some systems do not let an ordinary user make these namespaces, which says nothing about
        // the code, so the test is skipped.
        if (!status || *status != 0) GTEST_SKIP() << "user and network namespaces are off here: " << probe.output();
    }
    // Resolved here, because inside the shell /proc/self would be the shell's own process.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The outer shell receives this script as $0 and the test binary as $1 and passes both on, so
    // in the inner shell $0 is the test binary. Both ends of a veth pair are brought up, since one
    // end has no carrier while its peer is down.
    const std::string script =
        "ip link add zv0 type veth peer name zv1 && ip addr add 10.77.0.1/24 dev zv0 && ip link set zv0 up && "
        "ip link set zv1 up && ip link add zv2 type veth peer name zv3 && ip addr add 93.184.216.40/24 dev zv2 && "
        "ip link set zv2 up && ip link set zv3 up && ZORVIK_TEST_IN_NAMESPACE=1 exec \"$0\" "
        "--gtest_filter=NamespaceAddresses.VethWithAPrivateAddressCountsWithoutItsOwnSysfs";
    ::Testing::Child inner({"/bin/sh", "-c", "exec unshare -rn /bin/sh -c \"$0\" \"$1\" 2>&1", script, self}, dir.path() / "inner.txt");
    auto status = inner.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << inner.output();
    // A failed ip command breaks the && chain and shows up here as a status other than zero.
    ASSERT_EQ(*status, 0) << inner.output();
    const auto out = inner.output();
    ASSERT_NE(out.find("listed\n"), std::string::npos) << out;
    // The leading word and the newline make the search match a whole address and not the beginning
    // of a longer one.
    EXPECT_NE(out.find("address 10.77.0.1\n"), std::string::npos) << "a private address on a veth link counts\n" << out;
    EXPECT_EQ(out.find("address 93.184.216.40\n"), std::string::npos) << "a public one on a virtual link does not\n" << out;
}

} // namespace
} // namespace Kaldrevian
