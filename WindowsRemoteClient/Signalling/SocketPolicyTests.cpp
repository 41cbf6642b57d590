/*
 * Checks the ping meeting point, the ping itself and the retry policy in three settings. The first
 * test drives WindowsPingCompletion alone. The WindowsPingServer tests run real sockets against a
 * local TLS server on the main actor's loop, so their time-outs pass in real time. The
 * WindowsSignalUpkeep tests replace the clock with a virtual one and feed attempt() a scripted
 * list of failures. In all of them errors are reduced to plain integers, so one comparison covers
 * URL errors, cancellation and success.
 */
#include "WindowsRemoteClient/Signalling/SocketPolicy.h"
#include "WindowsRemoteClient/Signalling/AccountErrors.h"

#include "Platform/Core/RunLoop.h"
#include "Platform/Web/HTTPSServer.h"
#include "Platform/Web/WebSocket.h"
#include "testing/TestCA.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <variant>
#include <mutex>

using namespace WindowsRemoteClient;
using Platform::seconds;
using Platform::Web::URLError;

namespace {

// Turns an error into a number by rethrowing it, as an exception_ptr cannot be inspected directly.
// Cancellation becomes -999 and an error of another type becomes 0. The pointer must not be null,
// so callers with a possible success test for that first.
int urlCode(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const URLError& u) {
        return u.code();
    } catch (const Platform::CancellationError&) {
        return -999;
    } catch (...) {
        return 0;
    }
}
// Inside WindowsPingServer this helper is hidden by the member url(), which builds an address
// instead of an error.
std::exception_ptr url(int code) { return std::make_exception_ptr(URLError(code, "test")); }

} // namespace

TEST(WindowsPingCompletion, FirstOutcomeWinsAndAWaitAfterItResumesAtOnce) {
    WindowsPingCompletion early;
    early.complete(url(URLError::timedOut));
    early.complete(nullptr); // a pong after the time-out
    std::vector<int> seen;
    // Null means success and may not go to urlCode, so it is recorded as 1, which no URL error
    // code here uses.
    early.wait([&](std::exception_ptr e) { seen.push_back(e ? urlCode(e) : 1); });
    EXPECT_EQ(seen, std::vector<int>{-1001}) << "resumed at once, inside wait";

    WindowsPingCompletion waiting;
    // The continuation refers to the object it waits on, so that object has to outlive the
    // resumption; both are locals of this test.
    waiting.wait([&](std::exception_ptr e) {
        // Resumed outside the lock: completing again from here must not deadlock.
        waiting.complete(url(URLError::networkConnectionLost));
        seen.push_back(e ? urlCode(e) : 1);
    });
    EXPECT_EQ(seen.size(), 1u) << "suspended until an outcome";
    // The success is stored before the continuation runs. The -1005 completed from inside it and
    // the -1001 on the next line therefore both find an outcome, and seen gains a single 1.
    waiting.complete(nullptr);
    waiting.complete(url(URLError::timedOut));
    EXPECT_EQ(seen, (std::vector<int>{-1001, 1}));
}

namespace {

// A real WSS server; with `silent` set, a socket reads nothing, so pings stay
// unanswered until it is released.
struct WindowsPingServer : ::testing::Test {
    Testing::TestCA ca;
    std::mutex lock;
    // Server-side ends of the accepted sockets, kept so a test can make them read again later.
    // Access goes through the lock, as the server's opened handler adds to the list.
    std::vector<std::shared_ptr<Platform::Web::HTTPSServer::Socket>> sockets;
    // Read once when a socket opens: changing it affects later sockets, while those already open
    // keep their state.
    std::atomic<bool> silent{false};
    // 101 accepts the web socket; a test sets another status before it connects to have the
    // upgrade refused.
    int upgradeStatus = 101;
    std::atomic<int> upgrades{0}, plainRequests{0};
    std::unique_ptr<Platform::Web::HTTPSServer> server;

    void SetUp() override {
        // The certificate names the loopback address because the client connects by that address
        // and checks the name against it.
        auto leaf = ca.issue({"127.0.0.1"});
        Platform::Web::HTTPSServer::WebSocketHandlers ws;
        ws.upgrade = [this](const Platform::Web::HTTPSServer::ServerRequest& r) {
            ++upgrades;
            Platform::Web::HTTPSServer::ServerResponse out;
            out.status = upgradeStatus;
            // A client that followed this would show up as a second upgrade or as a plain request,
            // which is what the two counters are for.
            if (upgradeStatus == 302) out.headers.emplace_back("Location", url("/elsewhere"));
            (void)r;
            return out;
        };
        ws.opened = [this](const std::shared_ptr<Platform::Web::HTTPSServer::Socket>& s,
                           const Platform::Web::HTTPSServer::ServerRequest&) {
            // Reading stops before the socket is listed, so a silent socket found in the list is
            // already paused.
            if (silent) s->pauseReading(true);
            std::lock_guard g(lock);
            sockets.push_back(s);
        };
        server = std::make_unique<Platform::Web::HTTPSServer>(
            leaf.certificatePEM, leaf.keyPEM,
            [this](const Platform::Web::HTTPSServer::ServerRequest& r) {
                ++plainRequests;
                Platform::Web::HTTPSServer::ServerResponse out;
                if (r.target == "/redirect") {
                    out.status = 302;
                    out.headers.emplace_back("Location", url("/elsewhere"));
                }
                return out;
            },
            std::move(ws));
    }
    void TearDown() override {
        // The server's sockets go before the server that runs them.
        {
            // The braces free the lock before the server is destroyed, since its opened handler
            // takes the same lock.
            std::lock_guard g(lock);
            sockets.clear();
        }
        server.reset();
    }
    // The port is asked of the running server, so this works only after SetUp has created it. The
    // handlers may use it because they run when a request arrives, not when they are built.
    std::string url(const std::string& path, const std::string& scheme = "https") const {
        return scheme + "://127.0.0.1:" + std::to_string(server->port()) + path;
    }
    std::shared_ptr<Platform::Web::WebSocket> open(std::function<void()> onOpen = {}) {
        Platform::Web::WebSocketRequest r;
        r.url = *Platform::Web::URL::parse(url("/v1/signal", "wss"));
        r.onOpen = std::move(onOpen);
        // The trust is the test CA alone, which issued the server's certificate.
        return Platform::Web::WebSocket::connect(r, Platform::Web::TLSTrust::customCA(ca.certificatePEM()));
    }
    std::shared_ptr<Platform::Web::WebSocket> openAndWait() {
        bool opened = false;
        auto s = open([&opened] { opened = true; });
        // The flag is set by a callback on the main actor, so the loop has to be run here for it
        // to arrive.
        EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return opened; }, seconds(30)));
        return s;
    }
    // The outcome of one sendPing and how long it took.
    std::pair<int, double> ping(const std::shared_ptr<Platform::Web::WebSocket>& socket,
                                std::function<void(Platform::TaskHandle&)> meanwhile = {}) {
        std::optional<int> code;
        // Socket and result are parameters, not captures: a coroutine keeps its parameters in its
        // own frame, while captures stay in the closure object.
        auto body = [](std::shared_ptr<Platform::Web::WebSocket> s, std::optional<int>& code) -> Platform::Task<void> {
            try {
                co_await sendPing(s);
                code = 0;
            } catch (...) {
                code = urlCode(std::current_exception());
            }
        };
        const auto began = std::chrono::steady_clock::now();
        auto handle = Platform::spawn(body(socket, code));
        // Runs after the spawn and before the loop is driven for the result, so a test can cancel
        // the task or close the socket while the ping is outstanding.
        if (meanwhile) meanwhile(handle);
        EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return code.has_value(); }, seconds(60)));
        // A code of 1 means no outcome came within the 60 s; 0 is a pong.
        return {code.value_or(1), std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()};
    }
};

} // namespace

TEST_F(WindowsPingServer, APingEndsWithItsPongTheEndOfTheSocketOrCancellation) {
    auto socket = openAndWait();
    EXPECT_EQ(ping(socket).first, 0);

    // The socket ends while the ping waits for its pong.
    silent = true;
    auto quiet = openAndWait();
    auto [code, took] = ping(quiet, [&](Platform::TaskHandle&) {
        // The condition is never true, so this simply runs the loop for 100 ms and lets the ping
        // get on its way before the socket is closed.
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(100));
        quiet->cancel(Platform::Web::closeGoingAway);
    });
    EXPECT_EQ(code, URLError::networkConnectionLost);
    // Staying under 9 s shows that the closing decided the wait and not the 10 s time-out.
    EXPECT_LT(took, 9.0);

    auto another = openAndWait();
    // Cancelling the task gives -999 through CancellationError, although the socket itself stays
    // untouched.
    auto [cancelled, tookCancel] = ping(another, [](Platform::TaskHandle& h) { h.cancel(); });
    EXPECT_EQ(cancelled, -999);
    EXPECT_LT(tookCancel, 9.0);
}

// The one real-time run of the 10 s time-out.
TEST_F(WindowsPingServer, AnUnansweredPingTimesOutAfterTenSecondsAndALatePongChangesNothing) {
    silent = true;
    auto socket = openAndWait();
    auto [code, took] = ping(socket);
    EXPECT_EQ(code, URLError::timedOut);
    // Half a second of slack below the 10 s allows for timer differences; the wide upper bound
    // allows for a slow machine.
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 30.0);
    // A time-out fails the ping alone. It does not close the socket, which the second ping below
    // relies on.
    EXPECT_TRUE(socket->isOpen());
    // The server reads again and answers the ping late: the waiter already failed.
    {
        std::lock_guard g(lock);
        for (auto& s : sockets) s->pauseReading(false);
    }
    silent = false;
    EXPECT_EQ(ping(socket).first, 0) << "the late pong went to the old ping; this one gets its own";
}

TEST_F(WindowsPingServer, RedirectsEndTheRequestWithTheirAnswer) {
    Platform::Web::HTTPSClient client(Platform::Web::TLSTrust::customCA(ca.certificatePEM()));
    Platform::Web::Request r;
    r.url = *Platform::Web::URL::parse(url("/redirect"));
    auto answer = Platform::runBlocking(client.fetch(r), seconds(30));
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(plainRequests.load(), 1) << "the Location was not asked for";

    upgradeStatus = 302;
    auto socket = open();
    // A refused upgrade surfaces at the first receive, not at connect, so the status is read only
    // after this has thrown.
    EXPECT_THROW(Platform::runBlocking(socket->receive(), seconds(30)), URLError);
    EXPECT_EQ(socket->upgradeStatus(), 302);
    ASSERT_TRUE(socket->refusedUpgrade());
    EXPECT_EQ(socket->refusedUpgrade()->status, 302);
    // One upgrade and an unchanged plain count together show that the Location was requested in
    // neither form.
    EXPECT_EQ(upgrades.load(), 1);
    EXPECT_EQ(plainRequests.load(), 1);
}

namespace {

struct Owner : WindowsSignalOwner {
    bool isAlive = true;
    bool alive() const override { return isAlive; }
};

// The upkeep policy in virtual time on the main actor's loop.
struct WindowsSignalUpkeep : ::testing::Test {
    // Must stay the first member: members are built in order, and the policy takes its first
    // renewAt from the clock during construction.
    Platform::ScopedVirtualClock clock;
    // attempt() receives this as a weak pointer, so the fixture's copy is what keeps the owner
    // reachable.
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<WindowsSignalMaintenance> policy = std::make_shared<WindowsSignalMaintenance>();
    int runs = 0;
    std::vector<std::exception_ptr> failures; // handed out in order; null: success

    double now() const { return Platform::wallSecondsSince1970(); }
    // true / false, or the failure's URL code (or -2 for the expired text).
    std::variant<bool, int> attempt(std::optional<double> expiry) {
        // An ordinary lambda that passes this on as an argument. The coroutine is the static
        // function, so nothing depends on the lambda living until the operation ends.
        auto op = [this]() -> Platform::Task<void> { return operation(this); };
        try {
            return Platform::runBlocking(policy->attempt(expiry, owner, op), seconds(10));
        } catch (const WindowsAccountError& e) {
            // The account errors get numbers of their own, -2 for expired and -3 for other kinds,
            // so they cannot be mistaken for URL codes in the expectations.
            return e.kind() == WindowsAccountError::Kind::expired ? -2 : -3;
        } catch (...) {
            return urlCode(std::current_exception());
        }
    }
    static Platform::Task<void> operation(WindowsSignalUpkeep* self) {
        // Counted before the outcome is chosen, so runs tells whether attempt() reached the
        // operation at all.
        ++self->runs;
        if (self->failures.empty()) co_return;
        auto next = self->failures.front();
        // Removed before the throw, so the next run gets the next entry; once the list is empty,
        // runs succeed.
        self->failures.erase(self->failures.begin());
        if (next) std::rethrow_exception(next);
    }
};

} // namespace

TEST_F(WindowsSignalUpkeep, InitialValuesAndTheForeground) {
    const double t0 = now();
    EXPECT_FALSE(policy->backgrounded);
    EXPECT_DOUBLE_EQ(policy->renewAt, t0 + 20);
    EXPECT_FALSE(policy->retryDeadline);
    EXPECT_EQ(policy->retryAttempt, 0);
    policy->setBackgrounded(true);
    clock->advance(seconds(5));
    EXPECT_DOUBLE_EQ(policy->renewAt, t0 + 20);
    // Going to the background left renewAt at t0 + 20. Coming back 5 s later moves it to the
    // present, t0 + 5.
    policy->setBackgrounded(false);
    EXPECT_DOUBLE_EQ(policy->renewAt, t0 + 5) << "a probe is due at once";
}

TEST_F(WindowsSignalUpkeep, BriefLossInTheBackgroundIsAbsorbedWithoutTouchingTheRetry) {
    const double expiry = now() + 600;
    policy->setBackgrounded(true);
    const double renewAt = policy->renewAt;
    // These three codes count as a brief loss while in the background. They return false and leave
    // renewAt alone, so no retry is scheduled, whereas -1004 below is thrown.
    for (int code : {-1009, -1005, -1001}) {
        failures = {url(code)};
        EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(false))) << code;
    }
    EXPECT_FALSE(policy->retryDeadline);
    EXPECT_EQ(policy->retryAttempt, 0);
    EXPECT_DOUBLE_EQ(policy->renewAt, renewAt);
    failures = {url(-1004)};
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(-1004))) << "other errors are passed on in the background";
}

TEST_F(WindowsSignalUpkeep, TwoRetriesOneAndTwoSecondsApartThenTheFailure) {
    const double expiry = now() + 600;
    const double first = now();
    // The three runs happen at 0, 1 and 3 s. The first two failures schedule the next run after 1
    // s and 2 s; the third finds both retries used and is thrown.
    failures = {url(-1009), url(-1009), url(-1009)};
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(false)));
    EXPECT_EQ(policy->retryAttempt, 1);
    EXPECT_DOUBLE_EQ(policy->renewAt, first + 1);
    EXPECT_DOUBLE_EQ(*policy->retryDeadline, first + 20);
    clock->advance(seconds(1));
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(false)));
    EXPECT_EQ(policy->retryAttempt, 2);
    EXPECT_DOUBLE_EQ(policy->renewAt, first + 1 + 2);
    EXPECT_DOUBLE_EQ(*policy->retryDeadline, first + 20) << "the window runs from the first failure";
    clock->advance(seconds(2));
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(-1009)));
    EXPECT_EQ(runs, 3);

    // A success clears the window.
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(true)));
    EXPECT_FALSE(policy->retryDeadline);
    EXPECT_EQ(policy->retryAttempt, 0);
}

TEST_F(WindowsSignalUpkeep, RetriesStayInsideTheWindowAndBeforeTheExpiry) {
    // The expiry 1 s ahead: a retry after 1 s would fall on the window's end.
    failures = {url(-1005)};
    EXPECT_EQ(attempt(now() + 1), (std::variant<bool, int>(-1005)));
    // A failure that is passed on leaves no window open, so the next part starts with a fresh one
    // of 20 s.
    EXPECT_FALSE(policy->retryDeadline);

    // Second retry at 2 s, but only 1.5 s of the window are left.
    const double expiry = now() + 600;
    failures = {url(-1005), url(-1005)};
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(false)));
    clock->advance(seconds(18.5));
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(-1005)));

    // An HTTP status error is passed on at once, without a retry.
    policy = std::make_shared<WindowsSignalMaintenance>();
    failures = {std::make_exception_ptr(Platform::Error("status 500: windows_events_unavailable"))};
    // 0 is what urlCode gives for an error that is neither a URL error nor a cancellation.
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(0)));
    EXPECT_FALSE(policy->retryDeadline);
    // So is any failure without an expiry.
    failures = {url(-1005)};
    EXPECT_EQ(attempt(std::nullopt), (std::variant<bool, int>(-1005)));
}

TEST_F(WindowsSignalUpkeep, ThePreCheckAfterTheWindowAndTheExpiry) {
    const double expiry = now() + 600;
    failures = {url(-1001)};
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(false)));
    // Exactly 20 s after the failure, so reaching the end of the window already counts as past it.
    clock->advance(seconds(20));
    // The failure list is empty here, so running the operation would have given true. The -1001 is
    // the earlier failure, kept by the policy and thrown again.
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(-1001))) << "the window has ended";
    EXPECT_EQ(runs, 1) << "the operation did not run";

    // The expiry passes once the whole second reaches it.
    auto expired = std::make_shared<WindowsSignalMaintenance>();
    policy = expired;
    failures = {url(-1001)};
    // A whole second, as the expiry is compared in whole seconds. The first attempt uses soon + 10
    // so that its failure still leaves room for a retry.
    const double soon = std::floor(now()) + 3;
    EXPECT_EQ(attempt(soon + 10), (std::variant<bool, int>(false)));
    clock->advance(seconds(soon - now()));
    // Both a pending retry and the expiry apply now, and the expiry decides: the result is -2 and
    // not the remembered -1001.
    EXPECT_EQ(attempt(soon), (std::variant<bool, int>(-2)));
    EXPECT_EQ(WindowsAccountError::expired().localizedDescription(), "연결 승인 시간이 만료되었습니다. 다시 연결해 주세요.");

    // An owner that is no longer alive: expired before, the error itself after.
    policy = std::make_shared<WindowsSignalMaintenance>();
    failures = {url(-1001)};
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(false)));
    owner->isAlive = false;
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(-2)));
    // With a new policy no retry is pending, so the dead owner is not noticed beforehand. The
    // operation runs, and its own failure comes out instead of the expired error.
    policy = std::make_shared<WindowsSignalMaintenance>();
    failures = {url(-1001)};
    EXPECT_EQ(attempt(expiry), (std::variant<bool, int>(-1001)));
    EXPECT_FALSE(policy->retryDeadline);
}
