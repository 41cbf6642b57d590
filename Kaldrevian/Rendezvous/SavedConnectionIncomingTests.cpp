// Incoming documents: really sealed documents through the decision tree. The
// connection they are applied to is the double (the document connection is
// built with code access); the rooms requests go to the fixture over TLS.
#include "Kaldrevian/Rendezvous/SavedConnection.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/RoomsFixture.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::runBlocking;
using Platform::Task;
using Testing::ManualConnectionDouble;
using Testing::RoomsFixture;

// Used both as the room's ID and as the request ID a code viewer must name, so a hello naming it
// gets past the request check, while one naming 32 times 'f' does not.
const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kHostToken(64, 'b');
const std::string kViewerToken(64, 'c');
const std::string kInvalid = "연결 정보 검증에 실패했습니다. 다시 연결하세요.";

// Whole seconds of the platform clock, the unit of expiresAt. Reading it through Platform::Clock
// keeps test and code on the fixture's virtual time, so limits can be tested to the exact second.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(Platform::Clock::current().wallNow().time_since_epoch()).count();
}

class IncomingTest : public ::testing::Test {
protected:
    // Declared first, so it is constructed before every other member and destroyed after them.
    Platform::ScopedVirtualClock clock;
    RoomsFixture rooms;
    // own is what the connection gets from makeIdentity; peer seals the documents that document()
    // builds. The two must be different devices for the trust tests to mean anything.
    DeviceIdentity own = DeviceIdentity::load(true), peer = DeviceIdentity::load(true);
    std::vector<std::shared_ptr<ManualConnectionDouble>> made;
    // The double that the next makeConnection call will hand out. A test sets its fields before
    // receive() and keeps its own copy of the pointer if it wants to look at it later, because the
    // call puts a fresh double here.
    std::shared_ptr<ManualConnectionDouble> next = std::make_shared<ManualConnectionDouble>();
    std::shared_ptr<SavedConnection> conn;
    // A stopped connection's room release may still be in flight; its client
    // goes with the last request.
    std::vector<std::weak_ptr<Platform::Web::HTTPSClient>> clients;
    // Shared by document() and installed(), so a document matches the session of an installed
    // double unless a test changes it.
    UUID session = UUID::random();

    // Builds a connection whose store writes go nowhere and whose route is set directly. It may be
    // called repeatedly in one test; each call adds the same room again and gives the connection
    // its own HTTPS client.
    std::shared_ptr<SavedConnection> make(bool host, bool assistance = false) {
        SavedConnection::Services s;
        s.writeStore = [](const Bytes&, const std::string&) {};
        s.makeIdentity = [this] { return own; };
        // Recording every double in made lets a test prove that no connection was even created,
        // which is stronger than finding conn->connection empty.
        s.makeConnection = [this](bool, const DeviceIdentity&) -> SavedConnection::Connection {
            made.push_back(next);
            auto c = next;
            next = std::make_shared<ManualConnectionDouble>();
            return c;
        };
        s.client = std::make_shared<Platform::Web::HTTPSClient>(rooms.trust());
        // Must come before s is moved into the SavedConnection below. The list holds weak pointers
        // so that it does not itself keep a client alive and make TearDown wait in vain.
        clients.push_back(s.client);
        rooms.addRoom(kID, {kHostToken, kViewerToken, {}, {}});
        auto c = std::make_shared<SavedConnection>(host, assistance, std::nullopt, std::move(s));
        // The token follows the role, while the viewer token is present for both, since a host
        // needs it to register its room. No peer key is pinned here; tests that need one set
        // route->peerKey afterwards.
        c->route = SavedRoute{validatedServerURL(rooms.serverURL()), kID, host ? kHostToken : kViewerToken,
                              kViewerToken, std::nullopt, "Mac", std::nullopt};
        return c;
    }
    // A document of the peer: a viewer's start document unless changed.
    std::string document(std::function<void(ManualPacket::Body&)> change = {}) {
        ManualPacket::Body b;
        b.host = !conn->host;
        // 900 seconds lies inside the accepted window, whose far edge is 930.
        b.expiresAt = now() + 900;
        b.hello.sessionID = session;
        b.hello.publicKey = peer.publicKey();
        b.hello.nonce = UUID::random();
        b.hello.name = "Peer";
        if (change) change(b);
        return ManualPacket::seal(b, peer);
    }
    // Returns once receivePacket itself has finished. An account check that it started goes on in
    // the background, and the tests for it drive the main loop themselves.
    void receive(const std::string& doc) { runBlocking(conn->receivePacket(doc)); }
    // A host connection that already took the peer's request.
    std::shared_ptr<ManualConnectionDouble> installed() {
        // Goes in through installConnection and not through makeConnection, so made stays empty
        // and next is untouched.
        auto c = std::make_shared<ManualConnectionDouble>();
        c->session = true;
        c->sid = session;
        conn->installConnection(c);
        return c;
    }
    void TearDown() override {
        // Stopping comes before dropping the last reference, and both come before the wait, since
        // a release request sent by stop() may still hold the client.
        if (conn) conn->stop();
        conn.reset();
        // Every request ends within its own time-out (at most 35 s).
        const bool released = Platform::MainActor::loop().runUntil(
            [&] {
                // Connections replaced earlier in a loop are waited for too, because their clients
                // are in the same list. The limit of 40 seconds leaves room for a request that
                // uses its full 35.
                for (const auto& c : clients)
                    if (!c.expired()) return false;
                return true;
            },
            Platform::seconds(40));
        EXPECT_TRUE(released) << "a room request still in flight";
        // Whatever is still queued is thrown away while the fixture's members exist, so it cannot
        // run into the next test.
        Platform::MainActor::loop().discardAll();
    }
};

// Both edges of the window: a document expiring this very second is already expired, one 930
// seconds ahead is still taken, and 931 is one too many.
TEST_F(IncomingTest, ValidityWindowOfUnboundDocuments) {
    struct Case {
        std::int64_t ahead;
        const char* reason; // nullptr: accepted
    } cases[] = {{0, "expired"}, {930, nullptr}, {931, "tooFarInFuture"}};
    for (const auto& k : cases) {
        conn = make(true);
        Platform::LogCapture log;
        // A refused document does not use up next, so the double prepared in the first case is the
        // one the second case receives.
        next->fingerprint = "0123456789ABCDEF0123";
        receive(document([&](ManualPacket::Body& b) { b.expiresAt = now() + k.ahead; }));
        if (k.reason) {
            EXPECT_TRUE(log.contains(std::string("signal_validation_failure host=1 stage=envelope reason=") + k.reason));
            EXPECT_FALSE(conn->connection);
        } else {
            EXPECT_FALSE(log.contains("signal_validation_failure"));
            ASSERT_TRUE(conn->connection);
        }
    }
}

// Approval without a person needs both a pinned key that matches and an unattended host. With
// either one absent the document is still handled and the code shown, but approvals stays 0 and
// the status tells the user what to do.
TEST_F(IncomingTest, HostApprovalByTrust) {
    struct Case {
        const char* name;
        bool pinned, unattended;
        int approvals;
        const char* status;
    } cases[] = {
        {"saved key, unattended", true, true, 1, "승인됨 · 직접 연결 중…"},
        {"saved key, attended", true, false, 0, "Mac에서 이번 연결을 승인하세요."},
        {"no saved key", false, true, 0, "양쪽 기기의 확인 번호를 대조하고 승인하세요."},
    };
    for (const auto& k : cases) {
        conn = make(true);
        if (k.pinned) conn->route->peerKey = peer.publicKey();
        const bool unattended = k.unattended;
        conn->unattended = [unattended] { return unattended; };
        next->fingerprint = "AAAAAAAAAAAAAAAAAAAA";
        next->pendingKey = peer.publicKey();
        // Copied before receive(), because next points to another double afterwards.
        auto c = next;
        receive(document());
        ASSERT_EQ(conn->connection, c) << k.name;
        ASSERT_EQ(c->handled.size(), 1u) << k.name;
        EXPECT_EQ(c->handled[0].hello.publicKey, peer.publicKey());
        EXPECT_EQ(c->approvals, k.approvals) << k.name;
        EXPECT_EQ(conn->status, k.status) << k.name;
        EXPECT_EQ(conn->confirmationCode, "AAAAAAAAAAAAAAAAAAAA") << k.name;
    }
}

// A route host without an account check pins one viewer: a start document
// sealed by another key makes no connection and tells the owner of none.
TEST_F(IncomingTest, AStrangersStartDocumentOpensNothingAndThePinnedViewerIsStillAdmitted) {
    conn = make(true);
    conn->route->peerKey = peer.publicKey();
    conn->unattended = [] { return true; };
    int told = 0;
    conn->onConnection = [&told](SavedConnection::Connection) { ++told; };
    DeviceIdentity stranger = DeviceIdentity::load(true);
    // Built by hand because document() seals with the peer's key. The stranger's document is
    // consistent in itself, with its own key and its own seal, so the pin is the one thing that
    // can turn it away.
    ManualPacket::Body b;
    b.host = false;
    b.expiresAt = now() + 900;
    b.hello.sessionID = UUID::random();
    b.hello.publicKey = stranger.publicKey();
    b.hello.nonce = UUID::random();
    b.hello.name = "Stranger";
    receive(ManualPacket::seal(b, stranger));
    EXPECT_EQ(conn->status, "등록된 기기 신원이 다릅니다. 연결을 차단했습니다.");
    EXPECT_FALSE(conn->connection);
    EXPECT_FALSE(conn->pending);
    // Empty means makeConnection was not called at all: the key is compared before anything is
    // created.
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(told, 0);

    next->fingerprint = "AAAAAAAAAAAAAAAAAAAA";
    next->pendingKey = peer.publicKey();
    auto c = next;
    // The same SavedConnection takes the pinned viewer right after the refusal, which shows that
    // the stranger's document left nothing behind that blocks later requests.
    receive(document());
    ASSERT_EQ(conn->connection, c);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(c->approvals, 1);
}

// A session that ends while its connection handles the document (a handler
// stops the rooms client): nothing of the approval runs on what is left.
TEST_F(IncomingTest, ASessionEndedInsideTheDocumentsHandlingStopsThere) {
    // Two ways for the session to end under the handler: stop() for false, another connection
    // installed in its place for true. The code after the handling has to notice both.
    for (bool retire : {false, true}) {
        conn = make(true);
        conn->route->peerKey = peer.publicKey();
        conn->unattended = [] { return true; };
        next->fingerprint = "AAAAAAAAAAAAAAAAAAAA";
        next->pendingKey = peer.publicKey();
        auto c = next;
        // A weak pointer, as the connection owns the double and the double owns this callback; a
        // strong one would form a cycle and keep the client alive past TearDown.
        std::weak_ptr<SavedConnection> weak = conn;
        c->onHandle = [weak, retire] {
            auto s = weak.lock();
            if (!s) return;
            if (retire) s->installConnection(std::make_shared<ManualConnectionDouble>());
            else s->stop();
        };
        receive(document());
        EXPECT_EQ(c->handled.size(), 1u) << retire;
        EXPECT_EQ(c->approvals, 0) << retire;
        // Still empty although the double has a fingerprint, so the step that publishes the code
        // was not reached.
        EXPECT_EQ(conn->confirmationCode, "") << retire;
        EXPECT_NE(conn->connection, c) << retire;
    }
}

TEST_F(IncomingTest, ACompetingRequestReplacesAnUnstartedOne) {
    conn = make(true);
    auto old = std::make_shared<ManualConnectionDouble>();
    old->session = true;
    // A session ID other than the document's makes the arriving request a competing one and not a
    // continuation.
    old->sid = UUID::random();
    bool failed = false;
    old->onFailure = [&](const std::string&) { failed = true; };
    conn->installConnection(old);
    // Set by hand, to stand for a request that waits for approval and has not started.
    conn->pending = old;
    next->fingerprint = "BBBBBBBBBBBBBBBBBBBB";
    receive(document());
    EXPECT_TRUE(old->isClosed);
    EXPECT_FALSE(failed); // closed without its failure callback
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(conn->connection, made[0]);
    EXPECT_EQ(conn->pending, made[0]);
}

TEST_F(IncomingTest, ABoundConnectionDropsDocumentsWithoutProof) {
    conn = make(true);
    auto c = installed();
    // With this proof the connection counts as bound to an account exchange. document() adds no
    // accountProof, so what arrives next cannot belong to it, even though session ID and key are
    // in order.
    c->proof = ManualPacket::AccountProof{ManualPacket::AccountProof::Phase::bound, own.publicKey(), UUID::random(),
                                          UUID::random()};
    receive(document());
    EXPECT_TRUE(c->handled.empty());
    EXPECT_EQ(conn->connection, c);
}

// Three documents go to one viewer connection in turn, each leaving the state the next one needs:
// the decline is ignored, the account refusal ends the attempt, and the foreign key is blocked.
TEST_F(IncomingTest, ViewerRefusesADeclineOutsideAssistanceAndAForeignKey) {
    conn = make(false);
    conn->route->peerKey = peer.publicKey();
    auto c = installed();
    bool failed = false;
    c->onFailure = [&](const std::string&) { failed = true; };
    {
        Platform::LogCapture log;
        receive(document([](ManualPacket::Body& b) { b.rejection = "assistance_declined"; }));
        EXPECT_TRUE(log.contains("signal_validation_failure host=0 stage=route reason=session_mismatch"));
        EXPECT_EQ(conn->status, kInvalid);
        // The refused decline changes the status text and nothing else; the connection stays and
        // its failure callback is silent, so the attempt can still succeed.
        EXPECT_EQ(conn->connection, c);
        EXPECT_FALSE(failed);
    }
    receive(document([](ManualPacket::Body& b) { b.rejection = "account_auth_failed"; }));
    EXPECT_EQ(conn->status, "Mac에서 계정 인증을 확인하지 못했습니다. 다시 연결하세요.");
    EXPECT_TRUE(failed);

    conn->route->peerKey = Bytes(32, 9);
    // Cleared so that the text compared below can only come from the third document.
    conn->status = "";
    auto other = [this](ManualPacket::Body&) {};
    receive(document(other));
    EXPECT_EQ(conn->status, "등록된 기기 신원이 다릅니다. 연결을 차단했습니다.");
    // Holds for all three documents: a rejection is dealt with before the connection's own
    // handling, and a wrong key does not get that far.
    EXPECT_TRUE(c->handled.empty());
}

TEST_F(IncomingTest, ViewerAppliesTheHostsDocument) {
    conn = make(false);
    conn->route->peerKey = peer.publicKey();
    auto c = installed();
    c->fingerprint = "CCCCCCCCCCCCCCCCCCCC";
    // Equal to the route's pinned key, which is what lets the viewer approve without asking.
    c->pendingKey = peer.publicKey();
    receive(document());
    ASSERT_EQ(c->handled.size(), 1u);
    EXPECT_EQ(c->approvals, 1); // the saved host is trusted
    EXPECT_EQ(conn->confirmationCode, "CCCCCCCCCCCCCCCCCCCC");
}

TEST_F(IncomingTest, ShortKeyIsRefusedAsAnEnvelope) {
    conn = make(true);
    Platform::LogCapture log;
    // One byte short of 32. The envelope check catches it before a connection is made, and the
    // user sees the general validation text.
    receive(document([](ManualPacket::Body& b) { b.hello.publicKey.resize(31); }));
    EXPECT_TRUE(log.contains("signal_validation_failure host=1 stage=envelope reason=packet_format"));
    EXPECT_FALSE(conn->connection);
    EXPECT_EQ(conn->status, kInvalid);
}

TEST_F(IncomingTest, BusyAssistanceHostEndsTheCodeConnection) {
    conn = make(true, true);
    conn->route->peerKey = peer.publicKey();
    conn->available = [] { return false; };
    std::vector<std::string> ended;
    conn->onAssistanceEnded = [&](const std::string& m) { ended.push_back(m); };
    // Names the right request, so the refusal is due to the host being busy and not to the request
    // ID.
    receive(document([](ManualPacket::Body& b) { b.codeRequestID = kID; }));
    EXPECT_EQ(ended, std::vector<std::string>{"이 Mac이 다른 연결을 사용 중이에요. 같은 코드로 다시 요청해 주세요."});
}

// A code request's viewer names its request in every document; a signed
// hello that names none, or another, ends the request at once instead of
// leaving the host in its room.
TEST_F(IncomingTest, AssistanceHelloWithoutTheRequestIDEndsTheRequest) {
    // Both forms of a wrong name: none at all, and one of the right length with another value.
    for (std::optional<std::string> named : {std::optional<std::string>{}, std::optional<std::string>{std::string(32, 'f')}}) {
        conn = make(true, true);
        conn->route->peerKey = peer.publicKey();
        // Set by hand, since the room loop is not started here; the check for false below would
        // otherwise prove nothing.
        conn->running = true;
        std::vector<std::string> ended;
        conn->onAssistanceEnded = [&](const std::string& m) { ended.push_back(m); };
        Platform::LogCapture log;
        receive(document([&](ManualPacket::Body& b) { b.codeRequestID = named; }));
        EXPECT_TRUE(log.contains("signal_validation_failure host=1 stage=code_request_id reason=session_mismatch"));
        EXPECT_EQ(ended, std::vector<std::string>{"연결 정보를 확인하지 못했어요. 같은 코드로 다시 요청해 주세요."});
        EXPECT_FALSE(conn->running);
        EXPECT_FALSE(conn->connection);
        EXPECT_TRUE(made.empty());
    }
}

TEST_F(IncomingTest, EstablishedHostIgnoresAFailingStrayDocument) {
    conn = make(true);
    auto c = installed();
    c->isEstablished = true;
    c->peer = true;
    c->peerHello = true;
    // Would make the handling fail if the document reached it. On an established host such a
    // failure must leave status and connection alone, whereas the next test shows that it drops a
    // connection that is still new.
    c->failHandle = true;
    conn->status = "연결됨";
    receive(document());
    EXPECT_EQ(conn->status, "연결됨");
    EXPECT_EQ(conn->connection, c);
    EXPECT_FALSE(c->isClosed);
}

TEST_F(IncomingTest, AFailingDocumentOfTheNewConnectionDropsIt) {
    conn = make(true);
    next->failHandle = true;
    std::string failure;
    next->onFailure = [&](const std::string& m) { failure = m; };
    receive(document());
    EXPECT_EQ(conn->status, kInvalid);
    // The same text goes to the status and to the failure callback of the dropped connection.
    EXPECT_EQ(failure, kInvalid);
    EXPECT_FALSE(conn->connection);
}

// ---- account authorization ----

TEST_F(IncomingTest, AccountCheckDecidesTheRequest) {
    struct Case {
        const char* name;
        bool answer, withRoute, approvalFails;
        const char* status;
        // nullptr stands for a failure callback that does not run. In the last case it differs
        // from status: a failed approval reports through the callback and leaves the checking text
        // in place.
        const char* failure;
    } cases[] = {
        {"yes", true, true, false, "승인됨 · 직접 연결 중…", nullptr},
        {"no", false, true, false, "계정 인증이 확인되지 않아 연결을 차단했습니다. 다시 연결할 수 있습니다.",
         "계정 인증이 확인되지 않아 연결을 차단했습니다. 다시 연결할 수 있습니다."},
        {"no, without route", false, false, false, "계정 인증이 확인되지 않아 연결을 차단했습니다. 다시 연결할 수 있습니다.",
         "계정 인증이 확인되지 않아 연결을 차단했습니다. 다시 연결할 수 있습니다."},
        {"yes, approval fails", true, true, true, "같은 계정의 기기인지 확인 중…",
         "승인된 기기의 화면 연결을 준비하지 못했습니다. 다시 연결해 주세요."},
    };
    for (const auto& k : cases) {
        // The fixture serves all cases, so older requests have to go before the posts of this case
        // are counted.
        rooms.clearRequests();
        conn = make(true);
        const bool answer = k.answer;
        conn->accountCheck = [answer](Bytes) -> Task<bool> { co_return answer; };
        next->fingerprint = "DDDDDDDDDDDDDDDDDDDD";
        next->pendingKey = peer.publicKey();
        next->failApproval = k.approvalFails;
        next->rejectionPrefix = "ZSM1:rejection-";
        std::string failure;
        next->onFailure = [&](const std::string& m) { failure = m; };
        auto c = next;
        Platform::LogCapture log;
        receive(document());
        // receive() has returned but the spawned check has not been answered yet, so the
        // intermediate text is still visible.
        EXPECT_EQ(conn->status, "같은 계정의 기기인지 확인 중…") << k.name;
        // Taken away between request and answer: the refusal then has no room to be posted to, yet
        // the viewer must be dropped all the same.
        if (!k.withRoute) conn->route.reset();
        ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !conn->authorization.isValid(); })) << k.name;
        // A second wait is needed for a refusal: authorization is cleared as soon as the answer is
        // in, but pending stays until the rejection has been posted.
        Platform::MainActor::loop().runUntil([&] { return conn->pending == nullptr; });
        EXPECT_EQ(conn->status, k.status) << k.name;
        EXPECT_EQ(failure, k.failure ? k.failure : "") << k.name;
        EXPECT_FALSE(conn->pending) << k.name;
        EXPECT_EQ(c->approvals, k.answer && !k.approvalFails ? 1 : 0) << k.name;
        EXPECT_EQ(c->isClosed, !k.answer || k.approvalFails) << k.name;
        if (k.approvalFails) {
            EXPECT_TRUE(log.contains("signal_validation_failure host=1 stage=account_approval"));
        }
        auto posts = rooms.requests();
        std::erase_if(posts, [](const auto& r) { return r.method != "POST"; });
        if (!k.answer && k.withRoute) {
            ASSERT_EQ(posts.size(), 1u) << k.name;
            // The double's rejectionDocument puts its prefix before the reason, so this proves
            // both the reason passed and that the document went out unchanged.
            EXPECT_EQ(posts[0].body, "{\"packet\":\"ZSM1:rejection-account_auth_failed\"}");
        } else {
            EXPECT_TRUE(posts.empty()) << k.name;
        }
    }
}

TEST_F(IncomingTest, AnAnswerAfterTheRequestWasReplacedChangesNothing) {
    conn = make(true);
    // Keeps the account check open until the test fires it, so the request can be replaced in
    // between.
    auto gate = std::make_shared<CompletionSignal>();
    conn->accountCheck = [gate](Bytes) -> Task<bool> {
        co_await gate->wait();
        co_return true;
    };
    next->fingerprint = "EEEEEEEEEEEEEEEEEEEE";
    next->pendingKey = peer.publicKey();
    auto first = next;
    receive(document());
    ASSERT_TRUE(conn->authorization.isValid());
    auto newer = std::make_shared<ManualConnectionDouble>();
    conn->pending = newer;
    gate->fire();
    // The condition is never met, so the loop runs for the full 0.2 seconds and gives the late
    // answer every chance to do damage.
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::seconds(0.2));
    EXPECT_EQ(first->approvals, 0);
    EXPECT_EQ(conn->pending, newer);
    EXPECT_TRUE(conn->authorization.isValid()); // left to the newer request
}

// A code viewer turned away by a busy host learns why, and when to ask again
// when the host said so; only the host of its route can say it.
TEST_F(IncomingTest, CodeViewerHearsThatTheHostIsBusyOrStillEnding) {
    // When the host names no time the text falls back to 15 seconds, but retryAfterSeconds stays
    // empty; the default is for display. With retryAfter 7 both carry the 7.
    struct Case {
        const char* name;
        const char* reason;
        std::optional<std::int64_t> retryAfter;
        bool fromHost;
        const char* status;
    } cases[] = {
        {"another viewer connected", "host_busy", std::nullopt, true,
         "Mac이 다른 기기와 연결되어 있어요. 그 연결이 끝난 뒤 다시 시도해 주세요."},
        {"the last session still ending", "session_ending", 7, true, "Mac이 앞선 연결을 끝내는 중이에요. 7초 뒤 다시 시도해 주세요."},
        {"ending, without a time", "session_ending", std::nullopt, true,
         "Mac이 앞선 연결을 끝내는 중이에요. 15초 뒤 다시 시도해 주세요."},
        {"busy, said by another key", "host_busy", std::nullopt, false, "연결 정보를 확인하지 못했어요. 같은 코드로 다시 요청해 주세요."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        conn = make(false, true);
        // 32 bytes of 9 match no document of the peer, so the last case is a validly sealed
        // refusal from a device that is not the route's host.
        conn->route->peerKey = k.fromHost ? peer.publicKey() : Bytes(32, 9);
        installed();
        receive(document([&](ManualPacket::Body& b) {
            b.rejection = k.reason;
            b.retryAfter = k.retryAfter;
        }));
        EXPECT_EQ(conn->status, k.status);
        EXPECT_EQ(conn->hostRefusal, k.fromHost ? std::optional<std::string>(k.reason) : std::nullopt);
        EXPECT_EQ(conn->retryAfterSeconds, k.fromHost ? k.retryAfter : std::nullopt);
        conn->stop();
        conn.reset();
    }
}

} // namespace
} // namespace Kaldrevian
