/*
 * Runs the client web socket against an in-process TLS server on loopback and compares what the
 * two ends saw. A test first calls start(), then open(), which begins connecting without waiting
 * for the upgrade, and then blocks on sends and receives through run(). The server's handlers
 * record the upgrade request, the close code and the number of open sockets in fixture fields for
 * the test to read back. Connection failures surface through receive(), so failureCode() turns
 * them into a comparable number.
 */
#include "Platform/Web/HTTPSServer.h"
#include "Platform/Web/WebSocket.h"
#include "testing/TestCA.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Platform::Web {
namespace {

using Testing::TestCA;

// A real WSS server on loopback that echoes text, answers "binary" with a
// binary frame, "size:N" with a text frame of N bytes and "close:N" by
// closing with code N.
class WebSocketTest : public ::testing::Test {
protected:
    // Signs the server's certificate and is what open() trusts unless told otherwise.
    TestCA ca;
    // Guards upgrade, clientCloseCode and serverSide, which the server's handlers write. Never
    // hold it while waiting for a handler, since the handlers take it too.
    std::mutex lock;
    // Stays empty until a request reaches accept, which is how the certificate tests show that the
    // handshake failed earlier.
    std::optional<HTTPSServer::ServerRequest> upgrade;
    std::optional<int> clientCloseCode;
    std::atomic<bool> closedSeen{false};
    // Raised in opened and lowered in closed, so zero means that no opened socket is still alive
    // at the server.
    std::atomic<int> openAtServer{0};
    std::weak_ptr<HTTPSServer::Socket> serverSide; // a socket must not outlive its server
    // The status accept returns: 101 lets the upgrade go ahead, 403 refuses it.
    int refuseWith = 101;
    std::unique_ptr<HTTPSServer> server;
    // Text of the last URLError that failureCode() caught, streamed into assertion messages.
    std::string lastError;

    // The default names cover both hosts the tests dial. It may be called again once the previous
    // server is gone.
    void start(const std::vector<std::string>& names = {"localhost", "127.0.0.1"}) {
        auto leaf = ca.issue(names);
        HTTPSServer::WebSocketHandlers ws;
        ws.accept = [this](const HTTPSServer::ServerRequest& r) {
            std::lock_guard g(lock);
            upgrade = r;
            return refuseWith;
        };
        // A prefix counts only at position 0. "size:1001" leaves "1001" after five characters and
        // is answered with 1001 letters; a prefix without a number behind it makes the conversion
        // throw.
        ws.text = [](const std::shared_ptr<HTTPSServer::Socket>& s, const std::string& text) {
            if (text == "binary") s->sendBinary(Bytes{1, 2, 3});
            else if (text.rfind("size:", 0) == 0) s->sendText(std::string(std::stoul(text.substr(5)), 'x'));
            else if (text.rfind("close:", 0) == 0) s->close(std::stoi(text.substr(6)));
            else s->sendText(text);
        };
        ws.opened = [this](const std::shared_ptr<HTTPSServer::Socket>& s, const HTTPSServer::ServerRequest&) {
            std::lock_guard g(lock);
            serverSide = s;
            ++openAtServer;
        };
        ws.closed = [this](const std::shared_ptr<HTTPSServer::Socket>&, std::optional<int> code) {
            std::lock_guard g(lock);
            clientCloseCode = code;
            // Set after the code is stored and under the same lock, so a test that sees the flag
            // and then takes the lock reads the matching code.
            closedSeen = true;
            --openAtServer;
        };
        server = std::make_unique<HTTPSServer>(
            leaf.certificatePEM, leaf.keyPEM, [](const HTTPSServer::ServerRequest&) { return HTTPSServer::ServerResponse{}; },
            std::move(ws));
    }
    void TearDown() override {
        // The pointer is null in tests that destroyed the server themselves.
        if (server) server->stop();
    }

    // A default argument cannot name the member ca, so an absent trust stands for it and is
    // resolved in the body.
    std::shared_ptr<WebSocket> open(const std::string& host = "127.0.0.1", size_t limit = 650'000,
                                    std::optional<TLSTrust> trust = std::nullopt) {
        WebSocketRequest r;
        r.url = *URL::parse("wss://" + host + ":" + std::to_string(server->port()) + "/rooms/x/signal?after=0");
        r.headers.emplace_back("Authorization", "Bearer t");
        r.maximumMessageBytes = limit;
        return WebSocket::connect(r, trust.value_or(TLSTrust::customCA(ca.certificatePEM())));
    }
    template <class T> T run(Task<T> t) { return runBlocking(std::move(t), seconds(20)); }
    // Waits for one receive and returns the code of its URLError, or 0 when a message arrived,
    // which is then consumed. Other exceptions, such as CancellationError, pass through.
    int failureCode(const std::shared_ptr<WebSocket>& socket) {
        try {
            run(socket->receive());
        } catch (const URLError& e) {
            lastError = e.what();
            return e.code();
        }
        return 0;
    }
};

TEST_F(WebSocketTest, ExchangesTextOverVerifiedTLS) {
    start();
    auto socket = open();
    // Sent without waiting for the upgrade, so this also covers a send that has to be held back
    // until the socket is open.
    run(socket->send("hello"));
    auto m = run(socket->receive());
    EXPECT_FALSE(m.binary);
    EXPECT_EQ(m.text(), "hello");
    EXPECT_TRUE(socket->isOpen());
    std::lock_guard g(lock);
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->target, "/rooms/x/signal?after=0");
    EXPECT_EQ(upgrade->header("Authorization"), "Bearer t");
}

TEST_F(WebSocketTest, DeliversBinaryFramesAsBinary) {
    start();
    auto socket = open();
    run(socket->send("binary"));
    auto m = run(socket->receive());
    EXPECT_TRUE(m.binary);
    EXPECT_EQ(m.data, (Bytes{1, 2, 3}));
}

TEST_F(WebSocketTest, RefusesACertificateForAnotherHost) {
    // The issuer is trusted here, so only the host name check can reject the connection.
    start({"rooms.example"});
    EXPECT_EQ(failureCode(open("127.0.0.1")), URLError::secureConnectionFailed) << lastError;
    std::lock_guard g(lock);
    EXPECT_FALSE(upgrade); // nothing reached the web-socket layer
}

TEST_F(WebSocketTest, RefusesAnUntrustedCertificate) {
    start();
    // The reverse case: the certificate names the right host, but its issuer is not the trusted
    // one.
    TestCA other("Other CA");
    EXPECT_EQ(failureCode(open("127.0.0.1", 650'000, TLSTrust::customCA(other.certificatePEM()))),
              URLError::secureConnectionFailed)
        << lastError;
    // The system roots do not know the test CA either.
    EXPECT_EQ(failureCode(open("127.0.0.1", 650'000, TLSTrust::systemRoots())), URLError::secureConnectionFailed)
        << lastError;
    std::lock_guard g(lock);
    EXPECT_FALSE(upgrade);
}

TEST_F(WebSocketTest, EnforcesTheMessageLimitWhileReading) {
    start();
    // With a limit of 1000, readMessages asks for at most 1001 bytes. A message of 1000 completes
    // with total at the limit; the 1001st byte makes it oversize. Beast's own maximum, set to
    // 1064, would let that message through, so this exercises the count kept while reading.
    auto socket = open("127.0.0.1", 1000);
    run(socket->send("size:1000"));
    EXPECT_EQ(run(socket->receive()).data.size(), 1000u);
    run(socket->send("size:1001"));
    EXPECT_EQ(failureCode(socket), URLError::dataLengthExceedsMaximum) << lastError;
    EXPECT_FALSE(socket->isOpen());
}

TEST_F(WebSocketTest, ReportsTheServersCloseCode) {
    start();
    // Code 1000 is included because even a normal close by the server makes a pending receive
    // fail.
    for (int code : {4001, 4003, 1000}) {
        auto socket = open();
        EXPECT_FALSE(socket->closeCode());
        run(socket->send("close:" + std::to_string(code)));
        EXPECT_EQ(failureCode(socket), URLError::networkConnectionLost);
        EXPECT_EQ(socket->closeCode(), code);
        // A send after the close fails instead of waiting.
        EXPECT_THROW(run(socket->send("late")), URLError);
    }
}

TEST_F(WebSocketTest, ClosesWithTheGivenCode) {
    start();
    for (int code : {closeGoingAway, closeNormal}) {
        // Left true by the previous round; without the reset the wait below would end at once and
        // read the old code.
        closedSeen = false;
        auto socket = open();
        run(socket->send("x"));
        // The completed echo proves that the upgrade is done, so cancel closes an open socket and
        // not one still connecting.
        run(socket->receive());
        socket->cancel(code);
        // A close by this end is reported as cancelled, one by the server as
        // networkConnectionLost.
        EXPECT_EQ(failureCode(socket), URLError::cancelled);
        ASSERT_TRUE(MainActor::loop().runUntil([&] { return closedSeen.load(); }, seconds(10)));
        // Taken only after the wait, because the closed handler needs the lock to set the flag.
        std::lock_guard g(lock);
        EXPECT_EQ(clientCloseCode, code);
    }
}

// Both ends closing at once: the client's close frame still arrives and is
// reported, whichever close the server's stream finishes first.
TEST_F(WebSocketTest, ClosesFromBothEndsAtOnceReportTheClientsFrame) {
    start();
    // Repeated because either close may win the race in a given round.
    for (int i = 0; i < 40; ++i) {
        closedSeen = false;
        auto socket = open();
        run(socket->send("x"));
        run(socket->receive());
        std::shared_ptr<HTTPSServer::Socket> peer;
        {
            // The inner scope releases the lock before the close, whose handler takes it.
            std::lock_guard g(lock);
            peer = serverSide.lock();
        }
        ASSERT_TRUE(peer);
        peer->close(closeNormal);
        socket->cancel(closeGoingAway);
        ASSERT_TRUE(MainActor::loop().runUntil([&] { return closedSeen.load(); }, seconds(10)));
        std::lock_guard g(lock);
        ASSERT_TRUE(clientCloseCode.has_value()) << "round " << i;
        // 1001 is the code given to cancel; 1000 is the server's own, which the client may echo
        // when that frame reaches it first.
        EXPECT_TRUE(*clientCloseCode == closeGoingAway || *clientCloseCode == closeNormal) << *clientCloseCode;
    }
}

TEST_F(WebSocketTest, RefusedUpgradeFails) {
    start();
    // Set before connecting, since accept reads it when the request arrives.
    refuseWith = 403;
    EXPECT_EQ(failureCode(open()), URLError::badServerResponse);
}

TEST_F(WebSocketTest, PingsAreAnsweredAndFailAfterTheEnd) {
    start();
    auto socket = open();
    // Atomic because the pong handlers run on the I/O thread while this thread polls the sums.
    std::atomic<int> answers{0}, failures{0};
    socket->ping([&](bool ok) { (ok ? answers : failures)++; });
    socket->ping([&](bool ok) { (ok ? answers : failures)++; });
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return answers + failures == 2; }, seconds(10)));
    EXPECT_EQ(answers, 2);
    socket->cancel();
    // A ping on a socket that has already ended must still call its handler, with false.
    socket->ping([&](bool ok) { (ok ? answers : failures)++; });
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return answers + failures == 3; }, seconds(10)));
    EXPECT_EQ(failures, 1);
}

TEST_F(WebSocketTest, ACancelledReceiveDoesNotWaitForAMessage) {
    start();
    auto socket = open();
    bool ended = false, cancelled = false;
    // The lambda captures nothing: captures would live in the lambda object and not in the
    // coroutine frame, so the coroutine gets what it needs as parameters.
    auto waiter = [](std::shared_ptr<WebSocket> s, bool& ended, bool& cancelled) -> Task<void> {
        try {
            co_await s->receive();
        } catch (const CancellationError&) {
            cancelled = true;
        }
        ended = true;
    };
    auto handle = spawn(waiter(socket, ended, cancelled));
    // The condition is never true, so this simply runs the loop for 50 ms and lets the receive
    // start waiting.
    MainActor::loop().runUntil([] { return false; }, milliseconds(50));
    EXPECT_FALSE(ended);
    handle.cancel();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return ended; }, seconds(5)));
    EXPECT_TRUE(cancelled);
    // The socket stays usable and the next message is not lost.
    run(socket->send("after"));
    EXPECT_EQ(run(socket->receive()).text(), "after");
}

// A socket cancelled while its host name is still being looked up must never
// connect: the lookup can finish after the cancel, and a socket that upgraded
// then would stay open with nobody to close it. The cancel comes at varying
// moments after the connect so that some land inside the lookup.
TEST_F(WebSocketTest, ASocketCancelledDuringItsLookupNeverStaysOpen) {
    start();
    std::vector<std::shared_ptr<WebSocket>> sockets;
    for (int i = 0; i < 300; ++i) {
        // A name instead of an address literal, so that connecting involves a lookup.
        auto socket = open("localhost");
        // The delay steps through 0, 10, ... 390 microseconds and starts over every 40 rounds;
        // round 57 sleeps 170.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 40 * 10));
        socket->cancel();
        // Kept until the test ends, so a socket can't be closed by its destructor and hide a
        // cancel that had no effect.
        sockets.push_back(std::move(socket));
    }
    for (auto& socket : sockets) EXPECT_EQ(failureCode(socket), URLError::cancelled) << lastError;
    // Whatever reached the server ends there once the client is gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (openAtServer.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(openAtServer.load(), 0);
}

TEST_F(WebSocketTest, OnlyWssIsOpened) {
    start();
    WebSocketRequest r;
    // The port belongs to the running server, so the failure comes from the scheme and not from a
    // refused connection.
    r.url = *URL::parse("ws://127.0.0.1:" + std::to_string(server->port()) + "/");
    EXPECT_EQ(failureCode(WebSocket::connect(r)), URLError::unsupportedURL);
}

TEST_F(WebSocketTest, OpensOnTheMainActorAndReportsTheUpgradeStatus) {
    start();
    WebSocketRequest r;
    r.url = *URL::parse("wss://127.0.0.1:" + std::to_string(server->port()) + "/rooms/x/signal");
    const auto mainThread = std::this_thread::get_id();
    // Plain variables are enough: onOpen runs on the main actor, whose loop this thread drives.
    int opens = 0;
    bool onMain = false;
    r.onOpen = [&] {
        ++opens;
        onMain = std::this_thread::get_id() == mainThread;
    };
    auto socket = WebSocket::connect(r, TLSTrust::customCA(ca.certificatePEM()));
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return opens > 0; }, seconds(20)));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(socket->upgradeStatus(), 101);
    EXPECT_FALSE(socket->closeCode()) << "open";
    run(socket->send("x"));
    run(socket->receive());
    // Checked again after a full exchange, so a second call would be noticed.
    EXPECT_EQ(opens, 1);

    // The request was passed by value, so r can be reused with another handler.
    refuseWith = 403;
    int refusedOpens = 0;
    r.onOpen = [&] { ++refusedOpens; };
    auto refused = WebSocket::connect(r, TLSTrust::customCA(ca.certificatePEM()));
    EXPECT_EQ(failureCode(refused), URLError::badServerResponse);
    EXPECT_EQ(refused->upgradeStatus(), 403);
    // Gives the loop time to run a wrongly queued onOpen before the count is checked.
    MainActor::loop().runUntil([] { return false; }, milliseconds(50));
    EXPECT_EQ(refusedOpens, 0);
}

TEST_F(WebSocketTest, NoUpgradeStatusBeforeAnAnswer) {
    // A listener that never accepts: the connection waits in its backlog.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays zero, so bind picks a free one, and getsockname reads it back for the URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    WebSocketRequest r;
    r.url = *URL::parse("wss://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    auto socket = WebSocket::connect(r, TLSTrust::customCA(ca.certificatePEM()));
    // The TCP connection can complete in the backlog, but nobody answers the TLS handshake, so the
    // socket is still connecting after 200 ms.
    MainActor::loop().runUntil([] { return false; }, milliseconds(200));
    EXPECT_FALSE(socket->upgradeStatus());
    EXPECT_FALSE(socket->closeCode());
    socket->cancel();
    EXPECT_EQ(failureCode(socket), URLError::cancelled);
    ::close(fd);
}

TEST_F(WebSocketTest, ASocketEndedWithoutACloseFrameReports1006) {
    start();
    auto socket = open();
    run(socket->send("x"));
    run(socket->receive());
    server.reset(); // the connection ends with no close frame
    EXPECT_EQ(failureCode(socket), URLError::networkConnectionLost) << lastError;
    EXPECT_EQ(socket->closeCode(), closeAbnormal);
    EXPECT_EQ(closeAbnormal, 1006);

    // The client's own close is not an abnormal one.
    start();
    auto own = open();
    run(own->send("x"));
    run(own->receive());
    own->cancel();
    EXPECT_EQ(failureCode(own), URLError::cancelled);
    // Also holds when there is no close code at all.
    EXPECT_NE(own->closeCode(), closeAbnormal);
}

TEST_F(WebSocketTest, ConnectFailuresCarryTheSystemError) {
    start();
    // Read before the server is destroyed; afterwards nothing listens there and the system refuses
    // the connection.
    const auto port = server->port();
    server.reset();
    WebSocketRequest r;
    r.url = *URL::parse("wss://127.0.0.1:" + std::to_string(port) + "/");
    auto socket = WebSocket::connect(r, TLSTrust::customCA(ca.certificatePEM()));
    try {
        run(socket->receive());
        // Reached only if receive returned a message, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE() << "connected";
    } catch (const URLError& e) {
        EXPECT_EQ(e.code(), URLError::cannotConnectToHost);
        EXPECT_EQ(e.systemErrno(), ECONNREFUSED);
    }
    EXPECT_FALSE(socket->upgradeStatus());
    // 1006 is for a socket that ended without a close frame, not for one that never connected.
    EXPECT_FALSE(socket->closeCode());
}

} // namespace
} // namespace Platform::Web
