#include "Kaldrevian/Rendezvous/SavedConnection.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/RoomsFixture.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::runBlocking;
using Testing::RoomsFixture;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kToken(64, 'b');

using ConnectionDouble = Testing::ManualConnectionDouble;

struct Store {
    std::map<std::string, Bytes> items;
    bool failWrites = false, failRemoves = false;
};

std::shared_ptr<SavedConnection> make(bool host, bool assistance, std::shared_ptr<Store> store,
                                      std::shared_ptr<Platform::Web::HTTPSClient> client = nullptr) {
    SavedConnection::Services s;
    s.readStore = [store](const std::string& a) -> std::optional<Bytes> {
        auto it = store->items.find(a);
        return it == store->items.end() ? std::nullopt : std::optional(it->second);
    };
    s.writeStore = [store](const Bytes& d, const std::string& a) {
        if (store->failWrites) throw IdentityError::keychain(-25308);
        store->items[a] = d;
    };
    s.removeStore = [store](const std::string& a) {
        if (store->failRemoves) throw IdentityError::keychain(-25308);
        store->items.erase(a);
    };
    s.client = std::move(client);
    return std::make_shared<SavedConnection>(host, assistance, std::nullopt, std::move(s));
}

class RoomsRequestTest : public ::testing::Test {
protected:
    RoomsFixture rooms;
    std::shared_ptr<Store> store = std::make_shared<Store>();
    std::shared_ptr<SavedConnection> conn =
        make(true, false, store, std::make_shared<Platform::Web::HTTPSClient>(rooms.trust()));
    SavedRoute route(const std::string& base = "") {
        return SavedRoute{validatedServerURL(rooms.serverURL(base)), kID, kToken, std::string(64, 'c'), std::nullopt, "Mac", true};
    }
    SavedConnection::Reply call(const SavedRoute& r, const std::string& path, const std::string& method,
                                std::optional<SavedConnection::Body> body = std::nullopt) {
        return runBlocking(conn->roomRequest(r, path, method, std::move(body), 35));
    }
};

TEST_F(RoomsRequestTest, SendsMethodPathHeadersAndBody) {
    call(route(), "/rooms/" + kID, "PUT", SavedConnection::Body{{"viewerToken", std::string(64, 'c')}});
    call(route("/direct"), "/rooms/" + kID + "/signal?after=0", "GET");
    call(route("/"), "/rooms/" + kID + "/approved", "POST", SavedConnection::Body{});
    call(route(), "/rooms/" + kID, "DELETE");
    auto seen = rooms.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].body, "{\"viewerToken\":\"" + std::string(64, 'c') + "\"}");
    EXPECT_EQ(seen[1].path, "/direct/rooms/" + kID + "/signal");
    EXPECT_EQ(seen[1].query, "after=0");
    EXPECT_EQ(seen[2].path, "/rooms/" + kID + "/approved");
    EXPECT_EQ(seen[2].body, "{}");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
    for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    EXPECT_FALSE(seen[1].header("Content-Type"));
    EXPECT_FALSE(seen[3].header("Content-Type"));
    EXPECT_FALSE(rooms.room(kID));
}

TEST_F(RoomsRequestTest, MapsStatusesToFailures) {
    struct Case {
        int status;
        std::string body;
        std::string code;
        bool retryable;
    } cases[] = {
        {404, "{\"error\":\"host_unavailable\"}", "host_unavailable", false}, {201, "", "request_failed", false},
        {204, "", "request_failed", false}, {409, "{\"error\":\"Bad\"}", "request_failed", false},
        {429, "{}", "request_failed", true}, {503, "{\"error\":\"busy\"}", "busy", true}, {302, "", "request_failed", false},
    };
    for (const auto& c : cases) {
        const std::string path = "/rooms/" + kID + "/presence";
        rooms.script("GET", path, {c.status, c.body, 1});
        try {
            call(route(), path, "GET");
            ADD_FAILURE() << c.status;
        } catch (const RequestFailure& f) {
            EXPECT_EQ(f.status(), c.status);
            EXPECT_EQ(f.code(), c.code);
            auto summary = SavedConnection::describeFailure(std::current_exception());
            EXPECT_EQ(summary, (SavedConnection::FailureSummary{c.status, c.code, c.retryable})) << c.status;
        }
    }
}

TEST_F(RoomsRequestTest, LimitsTheReplySize) {
    const std::string path = "/rooms/" + kID + "/signal";
    auto padded = [](size_t total) {
        std::string head = "{\"packet\":\"";
        return head + std::string(total - head.size() - 2, 'x') + "\"}";
    };
    rooms.script("GET", path, {200, padded(650000), 1});
    EXPECT_EQ(call(route(), path, "GET").packet->size(), 650000u - 13);
    rooms.script("GET", path, {200, padded(650001), 1});
    try {
        call(route(), path, "GET");
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::invalidPacket);
    }
    rooms.script("GET", path, {200, "{\"cursor\":\"5\"}", 1});
    try {
        call(route(), path, "GET");
        ADD_FAILURE();
    } catch (...) {
        EXPECT_EQ(SavedConnection::describeFailure(std::current_exception()).code, "invalid_response");
    }
}

TEST_F(RoomsRequestTest, RefusesAnUntrustedServerAndUncheckedRoutes) {
    auto stranger = make(true, false, store); // system roots only
    try {
        runBlocking(stranger->roomRequest(route(), "/rooms/" + kID, "DELETE", std::nullopt, 35));
        ADD_FAILURE();
    } catch (...) {
        EXPECT_EQ(SavedConnection::describeFailure(std::current_exception()), (SavedConnection::FailureSummary{0, "network_-1200", false}));
    }
    auto bad = route();
    bad.token = "x\r\nInjected: 1";
    EXPECT_THROW(call(bad, "/rooms/" + kID, "DELETE"), TransportError);
    EXPECT_TRUE(rooms.requests().empty());
}

TEST_F(RoomsRequestTest, AccountRoomRegistersSavesAndUnregisters) {
    auto [id, token, viewerToken] = runBlocking(conn->registerAccountRoom(rooms.serverURL("/direct"), "Mac"));
    EXPECT_TRUE(isRoomID(id));
    EXPECT_TRUE(isRoomToken(token));
    EXPECT_TRUE(conn->running);
    EXPECT_EQ(conn->savedName, "Mac");
    auto stored = SavedRoute::decode(store->items.at("direct-host-route-v1"));
    EXPECT_EQ(stored, *conn->route);
    EXPECT_EQ(rooms.room(id)->viewerToken, viewerToken);
    // Again on the same server: same room, one more PUT.
    auto again = runBlocking(conn->registerAccountRoom(rooms.serverURL("/direct"), "Mac"));
    EXPECT_EQ(std::get<0>(again), id);
    EXPECT_THROW(runBlocking(conn->registerAccountRoom("https://other.example", "Mac")), TransportError);

    runBlocking(conn->unregister());
    EXPECT_FALSE(conn->route);
    EXPECT_FALSE(store->items.count("direct-host-route-v1"));
    EXPECT_FALSE(rooms.room(id));
    EXPECT_EQ(conn->status, "기기 등록을 해제했습니다. 다시 등록해야 접속할 수 있습니다.");
    auto seen = rooms.requests();
    EXPECT_EQ(seen.back().method, "DELETE");
    EXPECT_EQ(seen.back().path, "/direct/rooms/" + id);
}

TEST(SavedConnectionTest, StoredRouteCarriesItsKeychainLabel) {
    struct Case {
        const char* account;
        const char* label;
    } labels[] = {
        {"direct-host-route-v1", "Zorvik · 기기 연결 정보"},
        {"direct-account-host-route-v1", "Zorvik · 기기 연결 정보"},
        {"direct-viewer-route-v1", "Zorvik · 기기 연결 정보"},
        {"direct-mac-account-viewer-route-v1", "Zorvik · 보호된 정보"},
    };
    for (const auto& c : labels) EXPECT_EQ(KeychainSessionStore::label(c.account), c.label) << c.account;
    EXPECT_EQ(make(true, false, std::make_shared<Store>())->routeAccount(), "direct-host-route-v1");
    auto store = std::make_shared<Store>();
    auto viewer = make(false, false, store);
    EXPECT_THROW(viewer->connectAccountRoute("https://rooms.example", std::string(31, 'a') + "A", kToken, Bytes(32, 1), "Mac"), TransportError);
    EXPECT_THROW(viewer->connectAccountRoute("https://rooms.example", kID, kToken.substr(1), Bytes(32, 1), "Mac"), TransportError);
    EXPECT_THROW(viewer->connectAccountRoute("https://rooms.example", kID, kToken, Bytes(31, 1), "Mac"), TransportError);
    viewer->connectAccountRoute("https://rooms.example", kID, kToken, Bytes(32, 1), "Mac");
    EXPECT_TRUE(viewer->running);
    auto text = Platform::toString(store->items.at("direct-viewer-route-v1"));
    EXPECT_EQ(text.find("\"accountRoute\":true"), 1u);
    // A viewer keeps a pinned route across stop.
    viewer->stop();
    EXPECT_TRUE(viewer->route);
    // The room task it started ends once it runs without its connection.
    viewer.reset();
    Platform::MainActor::loop().drain();
}

TEST(SavedConnectionTest, RetryDelaySchedule) {
    double expected[] = {0.5, 1, 2, 20, 25, 30, 35, 40, 45, 50, 55, 60, 60};
    for (int attempt = 1; attempt <= 13; ++attempt)
        EXPECT_DOUBLE_EQ(Platform::toSeconds(SavedConnection::defaultSignalRetryDelay(attempt)), expected[attempt - 1]);
}

TEST(SavedConnectionTest, DescribesFailures) {
    using Platform::Web::URLError;
    struct Case {
        std::exception_ptr error;
        SavedConnection::FailureSummary summary;
    } cases[] = {
        {std::make_exception_ptr(URLError(-1001, "")), {0, "network_-1001", true}},
        {std::make_exception_ptr(URLError(-1009, "")), {0, "network_-1009", true}},
        {std::make_exception_ptr(URLError(-1200, "")), {0, "network_-1200", false}},
        {std::make_exception_ptr(Platform::CancellationError()), {0, "invalid_response", false}},
        {std::make_exception_ptr(TransportError::invalidPacket()), {0, "invalid_response", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(SavedConnection::describeFailure(c.error), c.summary) << c.summary.code;
}

TEST(SavedConnectionTest, PeerKeyTrust) {
    using T = SavedConnection::PeerKeyTrust;
    Bytes k(32, 1), other(32, 2);
    EXPECT_EQ(SavedConnection::peerKeyTrust(std::nullopt, Bytes(31, 1), false, false), T::reject);
    EXPECT_EQ(SavedConnection::peerKeyTrust(std::nullopt, Bytes(33, 1), true, true), T::reject);
    EXPECT_EQ(SavedConnection::peerKeyTrust(std::nullopt, k, true, false), T::confirm);
    EXPECT_EQ(SavedConnection::peerKeyTrust(other, k, false, false), T::reject);
    EXPECT_EQ(SavedConnection::peerKeyTrust(k, k, true, false), T::confirm);
    EXPECT_EQ(SavedConnection::peerKeyTrust(k, k, true, true), T::accept);
    EXPECT_EQ(SavedConnection::peerKeyTrust(k, k, false, false), T::accept);
}

TEST(SavedConnectionTest, LogsValidationReasons) {
    auto conn = make(true, false, std::make_shared<Store>());
    struct Case {
        std::exception_ptr error;
        const char* reason;
    } cases[] = {
        {std::make_exception_ptr(ManualPacketTimeFailure(ManualPacketTimeFailure::Kind::expired)), "expired"},
        {std::make_exception_ptr(ManualPacketTimeFailure(ManualPacketTimeFailure::Kind::tooFarInFuture)), "tooFarInFuture"},
        {std::make_exception_ptr(IdentityError::keychain(-1)), "keychain"},
        {std::make_exception_ptr(IdentityError::invalidSignature()), "signature"},
        {std::make_exception_ptr(IdentityError::wrongSession()), "session_mismatch"},
        {std::make_exception_ptr(Wire::DecodingError("x")), "decoding"},
        {std::make_exception_ptr(TransportError::invalidKey()), "other"},
        {std::make_exception_ptr(TransportError::invalidPacket()), "packet_format"},
        {std::make_exception_ptr(TransportError::closed()), "closed"},
        {std::make_exception_ptr(Platform::CancellationError()), "other"},
    };
    for (const auto& c : cases) {
        Platform::LogCapture capture;
        conn->logValidationFailure(c.error, "envelope");
        EXPECT_TRUE(capture.contains(std::string("signal_validation_failure host=1 stage=envelope reason=") + c.reason))
            << c.reason;
    }
}

class HandOverTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<Store> store = std::make_shared<Store>();
    std::vector<std::string> posted;
    std::shared_ptr<SavedConnection> conn;
    std::shared_ptr<ConnectionDouble> c = std::make_shared<ConnectionDouble>();

    void SetUp() override {
        SavedConnection::Services s;
        s.writeStore = [this](const Bytes& d, const std::string& a) {
            if (store->failWrites) throw IdentityError::keychain(-25308);
            store->items[a] = d;
        };
        // No network in virtual time: the transport records what would be posted.
        s.network = [this](Platform::Web::Request r) -> Platform::Task<SavedConnection::Transported> {
            posted.push_back(r.method + " " + r.url.path + " " + Platform::toString(r.body.value_or(Bytes{})));
            co_return SavedConnection::Transported{Platform::toBytes("{}"), 200};
        };
        conn = std::make_shared<SavedConnection>(false, false, std::nullopt, std::move(s));
        conn->route = SavedRoute{validatedServerURL("https://rooms.example"), kID, kToken, std::nullopt, std::nullopt, "Mac", std::nullopt};
        conn->startRoom("Viewer", false, false);
        conn->worker.cancel(); // these tests drive the hand-over by hand
    }
    void TearDown() override {
        // The cancelled room task ends when it runs; dropping its start would keep its frame.
        conn.reset();
        Platform::MainActor::loop().drain();
        Platform::MainActor::loop().discardAll();
    }
};

TEST_F(HandOverTest, ForwardsLaterOutputOnce) {
    c->currentOutput = "ZSM1:first";
    conn->installConnection(c);
    EXPECT_TRUE(c->automatic);
    EXPECT_FALSE(c->codeRequest);
    Platform::MainActor::loop().advance(Platform::seconds(0.1));
    EXPECT_TRUE(posted.empty()); // the value present at subscription is not forwarded
    c->publish("ZSM1:second");
    c->publish("ZSM1:second");
    Platform::MainActor::loop().advance(Platform::seconds(0.1));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], "POST /rooms/" + kID + "/signal {\"packet\":\"ZSM1:second\"}");
}

TEST_F(HandOverTest, InitialRequestRetrySchedule) {
    c->currentOutput = "ZSM1:request";
    conn->installConnection(c);
    conn->scheduleInitialRequestRetry(c);
    std::vector<double> at;
    for (int i = 0; i < 400; ++i) {
        size_t before = posted.size();
        Platform::MainActor::loop().advance(Platform::seconds(0.1));
        if (posted.size() > before) at.push_back(std::round(Platform::uptimeSeconds() - 1.0));
    }
    std::vector<double> expected = {1, 2, 3, 8, 13, 18, 23, 28, 33, 38};
    EXPECT_EQ(at, expected);
}

TEST_F(HandOverTest, RetryStopsOnceThePeerExists) {
    c->currentOutput = "ZSM1:request";
    conn->installConnection(c);
    conn->scheduleInitialRequestRetry(c);
    Platform::MainActor::loop().advance(Platform::seconds(1.5));
    EXPECT_EQ(posted.size(), 1u);
    c->peer = true;
    Platform::MainActor::loop().advance(Platform::seconds(40));
    EXPECT_EQ(posted.size(), 1u);
}

TEST_F(HandOverTest, ReplacedRoomKeepsAReadySession) {
    std::string failure;
    c->onFailure = [&](const std::string& m) { failure = m; };
    conn->installConnection(c);
    c->control = true;
    conn->signalingReplaced();
    EXPECT_EQ(conn->status, "다른 기기가 연결을 요청했어요. 사용 중인 연결은 유지됩니다.");
    EXPECT_EQ(conn->connection, c);
    EXPECT_FALSE(conn->running);
    EXPECT_TRUE(failure.empty());

    c->control = false;
    conn->signalingReplaced();
    EXPECT_EQ(conn->status, "다른 기기가 이 Mac에 연결을 요청했어요. 필요하면 다시 연결해 주세요.");
    EXPECT_EQ(failure, conn->status);
    EXPECT_FALSE(conn->connection);
    EXPECT_TRUE(c->isClosed);
}

TEST_F(HandOverTest, StalledAttemptAndRetire) {
    SignalHello hello;
    hello.publicKey = Bytes(32, 9);
    hello.sessionID = UUID::random();
    conn->installConnection(c);
    EXPECT_FALSE(conn->replacesStalledAttempt(hello)); // nothing pending
    c->pendingKey = Bytes(32, 9);
    EXPECT_TRUE(conn->replacesStalledAttempt(hello));
    c->session = true;
    c->sid = hello.sessionID;
    EXPECT_FALSE(conn->replacesStalledAttempt(hello));
    c->sid = UUID::random();
    EXPECT_TRUE(conn->replacesStalledAttempt(hello));
    c->isEstablished = true;
    EXPECT_FALSE(conn->replacesStalledAttempt(hello));
    c->isEstablished = false;
    hello.publicKey = Bytes(32, 8);
    EXPECT_FALSE(conn->replacesStalledAttempt(hello));

    std::string failure;
    c->onFailure = [&](const std::string& m) { failure = m; };
    conn->pending = c;
    conn->confirmationCode = "ABC";
    conn->retireConnection(c, "gone");
    EXPECT_FALSE(conn->connection);
    EXPECT_FALSE(conn->pending);
    EXPECT_TRUE(conn->confirmationCode->empty());
    EXPECT_TRUE(c->isClosed);
    EXPECT_EQ(failure, "gone");
}

TEST_F(HandOverTest, ApprovePinsTheKeyOnlyWhenSaved) {
    c->pendingKey = Bytes(32, 5);
    conn->pending = c;
    store->failWrites = true;
    EXPECT_THROW(conn->approve(false), IdentityError);
    EXPECT_FALSE(conn->route->peerKey); // memory agrees with the store
    store->failWrites = false;
    conn->approve(false);
    EXPECT_EQ(conn->route->peerKey, Bytes(32, 5));
    EXPECT_EQ(conn->status, "승인됨 · 화면 연결 중…");
    EXPECT_EQ(c->approvals, 1);
    auto other = std::make_shared<ConnectionDouble>();
    other->pendingKey = Bytes(32, 6);
    conn->pending = other;
    EXPECT_THROW(conn->approve(false), IdentityError);
    conn->pending = nullptr;
    EXPECT_THROW(conn->approve(false), TransportError);
}

TEST(SignalSocketWatchdogTest, ProbesAfterTheIntervalAndGivesUp) {
    Platform::ScopedVirtualClock clock;
    auto dog = std::make_shared<SignalSocketWatchdog>();
    int probes = 0, timeouts = 0;
    bool answer = true;
    std::function<void(bool)> lastCompletion;
    dog->worker = Platform::spawn(SignalSocketWatchdog::run(
        dog, Platform::seconds(20), Platform::seconds(8),
        [&](std::function<void(bool)> done) {
            ++probes;
            if (answer) done(true);
            else lastCompletion = done;
        },
        [&] { ++timeouts; }));
    Platform::MainActor::loop().advance(Platform::seconds(19.9));
    EXPECT_EQ(probes, 0);
    Platform::MainActor::loop().advance(Platform::seconds(0.2));
    EXPECT_EQ(probes, 1);
    answer = false;
    Platform::MainActor::loop().advance(Platform::seconds(28));
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(timeouts, 0);
    Platform::MainActor::loop().advance(Platform::seconds(8));
    EXPECT_EQ(timeouts, 1); // unanswered within 8 s
    Platform::MainActor::loop().discardAll();
}

} // namespace
} // namespace Kaldrevian
