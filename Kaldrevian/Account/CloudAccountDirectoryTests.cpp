// The live directory against the account fixture's web socket over real
// TLS, in virtual time: the feed's schedule, keep-alive, watchers, hold-offs
// and presence.
#include "Kaldrevian/Account/AccountDirectoryFeed.h"
#include "Kaldrevian/Account/tests/AccountTestSupport.h"
#include "Platform/Core/RunLoop.h"

#include <fstream>
#include <sstream>

using namespace Kaldrevian;
using Platform::Json::Value;
using Testing::AccountFixture;

namespace {

const char* capacityText = "무료 테스트 서버의 오늘 이용 한도에 도달했습니다. 한국 시간 오전 9시 이후 자동으로 다시 연결합니다.";
const char* revokedText = "기기 승인이 취소되었습니다. 다시 로그인하고 Mac에서 승인받으세요.";

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const AccountDirectoryFailure& f) {
        switch (f.kind()) {
        case AccountDirectoryFailure::Kind::server: return "server " + f.reason();
        case AccountDirectoryFailure::Kind::upgrade: return "upgrade " + std::to_string(f.status());
        case AccountDirectoryFailure::Kind::invalidSnapshot: return "invalidSnapshot";
        case AccountDirectoryFailure::Kind::disconnected: return "disconnected";
        case AccountDirectoryFailure::Kind::expired: return "expired";
        }
    } catch (const CloudAPIError& e) {
        return "api " + e.code();
    } catch (const Platform::CancellationError&) {
        return "cancelled";
    } catch (const Platform::Web::URLError& e) {
        return "url " + std::to_string(e.code());
    } catch (const std::exception& e) {
        return std::string("other ") + e.what();
    }
    return "?";
}

class CloudAccountDirectoryTest : public Testing::AccountTestBase {
protected:
    Platform::RunLoop& loop = Platform::MainActor::loop();
    std::string deviceID;

    void SetUp() override {
        AccountTestBase::SetUp();
        signIn();
        deviceID = account->credential.get()->deviceId;
        // A second device of the account, so lists are not trivially one long.
        origin.account().addDevice("user-1", Platform::Bytes(32, 7), "Studio");
    }

    struct Watch {
        bool done = false;
        std::optional<bool> answer;
        std::string outcome;
        int snapshots = 0;
        Platform::TaskHandle handle;
    };
    static Platform::Task<void> watchInto(std::shared_ptr<CloudAccount> a, std::shared_ptr<Watch> w) {
        try {
            // Named first: g++ 12 destroys a lambda temporary inside co_await twice.
            std::function<void()> onSnapshot = [w] { ++w->snapshots; };
            w->answer = co_await a->watchDirectory(onSnapshot);
            w->outcome = "ok";
        } catch (...) {
            w->outcome = describe(std::current_exception());
        }
        w->done = true;
    }
    std::shared_ptr<Watch> watch() {
        auto w = std::make_shared<Watch>();
        w->handle = Platform::spawn(watchInto(account, w));
        return w;
    }
    void waitFor(const std::function<bool()>& pred, const char* what) {
        ASSERT_TRUE(loop.runUntil(pred, Platform::seconds(10))) << what;
    }
    // Counts the feed's connections in progress (from the connect to their
    // first message, while the fixture sends snapshots by itself), so virtual
    // time stands still while one is made: a slow machine (or the sanitizers)
    // may take longer than a step's real moment, and the measured back-off
    // would then grow.
    std::shared_ptr<int> connecting = std::make_shared<int>(0);
    // Connections made; the fixture records each upgrade on its own thread, a
    // moment after the client has it.
    std::shared_ptr<size_t> opened = std::make_shared<size_t>(0);
    void clearRequests() {
        origin.account().clearRequests();
        *opened = 0;
    }
    bool settled() { return *connecting == 0 && upgrades().size() >= *opened; }
    std::shared_ptr<bool> firstMessageComes = std::make_shared<bool>(true);
    void noAutomaticSnapshots() {
        origin.account().setAutomaticSnapshots(false);
        *firstMessageComes = false;
    }
    AccountDirectoryFeed* countedFeed = nullptr;
    struct Busy {
        std::shared_ptr<int> n;
        explicit Busy(std::shared_ptr<int> c) : n(std::move(c)) { ++*n; }
        ~Busy() { --*n; }
    };
    class FirstMessageCounted : public AccountDirectorySocket {
    public:
        FirstMessageCounted(std::shared_ptr<AccountDirectorySocket> inner, std::unique_ptr<Busy> busy)
            : inner_(std::move(inner)), busy_(std::move(busy)) {}
        Platform::Task<Platform::Bytes> receive() override {
            auto inner = inner_;
            std::shared_ptr<Busy> busy = std::move(busy_);
            co_return co_await inner->receive();
        }
        Platform::Task<void> send(std::string text) override { return inner_->send(std::move(text)); }
        void close() override { inner_->close(); }

    private:
        std::shared_ptr<AccountDirectorySocket> inner_;
        std::unique_ptr<Busy> busy_;
    };
    static Platform::Task<std::shared_ptr<AccountDirectorySocket>>
    countedConnect(AccountDirectoryFeed::Connect inner, std::shared_ptr<int> counter, std::shared_ptr<size_t> made,
                   std::shared_ptr<bool> firstComes) {
        auto busy = std::make_unique<Busy>(counter);
        auto socket = co_await inner();
        ++*made;
        if (!*firstComes) co_return socket;
        co_return std::make_shared<FirstMessageCounted>(std::move(socket), std::move(busy));
    }
    void countConnects() {
        auto* feed = account->directoryFeed.get();
        if (!feed || feed == countedFeed) return;
        countedFeed = feed;
        *opened = upgrades().size(); // those made before the count began
        auto inner = feed->connect;
        feed->connect = [inner, busy = connecting, made = opened, first = firstMessageComes] {
            return countedConnect(inner, busy, made, first);
        };
    }
    // Virtual time in 1 s steps, giving the network a moment after each and
    // letting a connection in progress finish (bounded) before time moves on.
    bool stepUntil(const std::function<bool()>& pred, double maxSeconds) {
        for (double t = 0; t < maxSeconds; t += 1) {
            countConnects();
            if (loop.runUntil(pred, Platform::milliseconds(30))) return true;
            if (!loop.runUntil([&] { return pred() || settled(); }, Platform::seconds(20))) return false;
            if (pred()) return true;
            countConnects();
            loop.advance(Platform::seconds(1));
        }
        return loop.runUntil(pred, Platform::milliseconds(30));
    }
    void step(double seconds) {
        stepUntil([] { return false; }, seconds);
    }
    std::vector<AccountFixture::Recorded> upgrades() { return origin.account().requests("GET", "/v1/account/events"); }
    double clockNow() const { return Platform::wallSecondsSince1970(); }
    std::string uuidText() const { return Platform::UUID::random().uuidString(); }
    std::int64_t secondsNow() const { return std::int64_t(std::trunc(clockNow())); }
    size_t defaultsWrites() {
        std::ifstream in(defaults.file());
        std::stringstream t;
        t << in.rdbuf();
        return t.str().size();
    }
};

} // namespace

TEST_F(CloudAccountDirectoryTest, UpgradeHeadersAndTheFirstHeartbeat) {
    auto w = watch();
    loop.drain();
    EXPECT_TRUE(account->checkingDirectory.get());
    waitFor([&] { return w->snapshots == 1; }, "first snapshot");
    const double connected = upgrades().at(0).time;
    EXPECT_TRUE(account->directoryConnected.get());
    EXPECT_FALSE(account->checkingDirectory.get());
    EXPECT_EQ(account->devices.get().size(), 2u);

    auto u = upgrades();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].proof, "valid");
    EXPECT_EQ(u[0].header("Authorization"), "Bearer " + account->credential.get()->accessToken);
    for (const char* h : {"X-Device-Time", "X-Device-Nonce", "X-Device-Proof"}) EXPECT_TRUE(u[0].header(h)) << h;
    EXPECT_EQ(u[0].query, "");
    auto caps = origin.account().requests("GET", "/v1/account/capabilities");
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_FALSE(caps[0].header("Authorization"));
    EXPECT_FALSE(caps[0].header("X-Device-Proof"));

    ASSERT_TRUE(stepUntil([&] { return !origin.account().directoryFrames().empty(); }, 30));
    auto frames = origin.account().directoryFrames();
    EXPECT_EQ(frames[0].data, "{\"heartbeat\":1}");
    EXPECT_FALSE(frames[0].binary);
    EXPECT_GE(frames[0].time - connected, 20.0);
    EXPECT_LT(frames[0].time - connected, 25.0);
    // Answered heartbeats keep it open.
    step(60);
    EXPECT_EQ(origin.account().directorySocketCount(), 1u);
    EXPECT_EQ(upgrades().size(), 1u);
    w->handle.cancel();
    waitFor([&] { return w->done; }, "cancelled");
    EXPECT_EQ(w->outcome, "cancelled");
}

TEST_F(CloudAccountDirectoryTest, WithoutASnapshotTheRunMakesThreeConnections) {
    noAutomaticSnapshots();
    auto w = watch();
    loop.drain();
    // When each connection was opened, on the client's clock.
    std::vector<double> opened;
    auto inner = account->directoryFeed->connect;
    account->directoryFeed->connect = [&, inner] {
        opened.push_back(Platform::uptimeSeconds());
        return inner();
    };
    waitFor([&] { return origin.account().directorySocketCount() == 1; }, "first socket");
    ASSERT_TRUE(stepUntil([&] { return w->done; }, 90));
    EXPECT_EQ(w->outcome, "disconnected");
    ASSERT_EQ(upgrades().size(), 3u);
    ASSERT_EQ(opened.size(), 3u);
    // Each connection waits 20 to 25 s for a snapshot; then 1 s, then 3 s.
    EXPECT_GE(opened[1] - opened[0], 21.0);
    EXPECT_LT(opened[1] - opened[0], 27.0);
    EXPECT_GE(opened[2] - opened[1], 23.0);
    EXPECT_LT(opened[2] - opened[1], 29.0);
    EXPECT_FALSE(account->checkingDirectory.get());
    EXPECT_TRUE(account->directoryDemand.empty());
    step(30);
    EXPECT_EQ(upgrades().size(), 3u);
}

TEST_F(CloudAccountDirectoryTest, SilenceEndsALiveConnectionAndWallClockStepsDoNotCount) {
    auto w = watch();
    waitFor([&] { return w->snapshots == 1; }, "first snapshot");
    // Forward: a healthy connection stays.
    clock->stepWall(Platform::seconds(60));
    step(40);
    EXPECT_EQ(upgrades().size(), 1u);
    EXPECT_TRUE(account->directoryConnected.get());
    // Back, and silent: 45 s of silence still ends it.
    origin.account().setSilent(true);
    clock->stepWall(Platform::seconds(-60));
    const double silentFrom = Platform::toSeconds(Platform::Clock::current().uptime());
    ASSERT_TRUE(stepUntil([&] { return !account->directoryConnected.get(); }, 60));
    const double after = Platform::toSeconds(Platform::Clock::current().uptime()) - silentFrom;
    EXPECT_GE(after, 20.0); // the last heartbeat reply came up to 25 s earlier
    EXPECT_LE(after, 51.0);
    EXPECT_FALSE(account->devicesCheckedAt.get());
    EXPECT_EQ(account->devices.get().size(), 2u);
    ASSERT_TRUE(stepUntil([&] { return upgrades().size() == 2; }, 5));
    w->handle.cancel();
    waitFor([&] { return w->done; }, "cancelled");
}

TEST_F(CloudAccountDirectoryTest, ResumingThePreviousSubscriptionIsRefused) {
    noAutomaticSnapshots();
    auto w = watch();
    waitFor([&] { return origin.account().directorySocketCount() == 1; }, "socket");
    const std::string sub = uuidText();
    const auto expires = secondsNow() + 600;
    origin.account().pushRaw(origin.account().snapshotText("user-1", sub, 1, expires));
    waitFor([&] { return w->snapshots == 1; }, "snapshot");
    origin.account().sendFailure("directory_expired");
    waitFor([&] { return !account->directoryConnected.get(); }, "failure taken");
    ASSERT_TRUE(stepUntil([&] { return upgrades().size() == 2; }, 5));
    // The old socket's end reaches the fixture in real time.
    waitFor([&] { return origin.account().directorySocketCount() == 1; }, "one socket");
    origin.account().pushRaw(origin.account().snapshotText("user-1", sub, 2, expires));
    waitFor([&] { return w->done; }, "refused");
    EXPECT_EQ(w->outcome, "invalidSnapshot");
    step(10);
    EXPECT_EQ(upgrades().size(), 2u);
}

TEST_F(CloudAccountDirectoryTest, RetriesCountOverTheWholeRun) {
    // "directory_expired" on three connections: 1 s, 3 s, then the end.
    auto w = watch();
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(stepUntil([&] { return upgrades().size() == n && w->snapshots == int(n); }, 10)) << n;
        origin.account().sendFailure("directory_expired");
        waitFor([&] { return !account->directoryConnected.get(); }, "failure taken");
    }
    waitFor([&] { return w->done; }, "end");
    EXPECT_EQ(w->outcome, "server directory_expired");
    auto u = upgrades();
    ASSERT_EQ(u.size(), 3u);
    EXPECT_NEAR(u[1].time - u[0].time, 1.0, 1.01);
    EXPECT_NEAR(u[2].time - u[1].time, 3.0, 1.01);

    // Two early reconnects leave no retry for a later failure.
    clearRequests();
    auto again = watch();
    for (size_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(stepUntil([&] { return upgrades().size() == n && again->snapshots == int(n); }, 10)) << n;
        origin.account().closeDirectorySockets(1011, "directory_expired");
        waitFor([&] { return !account->directoryConnected.get(); }, "close taken");
    }
    ASSERT_TRUE(stepUntil([&] { return upgrades().size() == 3 && again->snapshots == 3; }, 10));
    step(100); // a long healthy stretch
    origin.account().sendFailure("account_directory_unavailable");
    waitFor([&] { return again->done; }, "end again");
    EXPECT_EQ(again->outcome, "server account_directory_unavailable");
    step(10);
    EXPECT_EQ(upgrades().size(), 3u);
}

TEST_F(CloudAccountDirectoryTest, MessageSizeLimit) {
    noAutomaticSnapshots();
    auto w = watch();
    waitFor([&] { return origin.account().directorySocketCount() == 1; }, "socket");
    const std::string sub = uuidText();
    const auto expires = secondsNow() + 600;
    // Padded with white space to exactly 524,288 bytes: accepted.
    std::string text = origin.account().snapshotText("user-1", sub, 1, expires);
    text.insert(1, std::string(524'288 - text.size(), ' '));
    ASSERT_EQ(text.size(), 524'288u);
    origin.account().pushRaw(text);
    waitFor([&] { return w->snapshots == 1; }, "large snapshot");
    std::string larger = origin.account().snapshotText("user-1", sub, 2, expires);
    larger.insert(1, std::string(524'289 - larger.size(), ' '));
    origin.account().pushRaw(larger, true);
    waitFor([&] { return w->done; }, "too large");
    EXPECT_EQ(w->outcome, "url -1103");
    step(10);
    EXPECT_EQ(upgrades().size(), 1u);
}

TEST_F(CloudAccountDirectoryTest, ABinaryFrameCountsAsText) {
    noAutomaticSnapshots();
    auto w = watch();
    waitFor([&] { return origin.account().directorySocketCount() == 1; }, "socket");
    origin.account().pushRaw(origin.account().snapshotText("user-1", uuidText(), 1, secondsNow() + 600), true);
    waitFor([&] { return w->snapshots == 1; }, "binary snapshot");
    EXPECT_EQ(account->devices.get().size(), 2u);
    w->handle.cancel();
    waitFor([&] { return w->done; }, "cancelled");
}

TEST_F(CloudAccountDirectoryTest, StopDuringTheBackOff) {
    auto w = watch();
    waitFor([&] { return w->snapshots == 1; }, "snapshot");
    origin.account().sendFailure("directory_expired");
    ASSERT_TRUE(stepUntil([&] { return upgrades().size() == 2 && w->snapshots == 2; }, 5));
    origin.account().sendFailure("directory_expired");
    waitFor([&] { return !account->directoryConnected.get(); }, "second connection over");
    const auto revision = account->directoryRevision.get();
    const auto generation = account->directoryGeneration.get();
    loop.advance(Platform::seconds(1)); // inside the 3 s wait
    account->stopDirectory();
    waitFor([&] { return w->done; }, "watcher");
    EXPECT_EQ(w->outcome, "cancelled");
    EXPECT_EQ(account->directoryRevision.get(), revision + 1);
    EXPECT_NE(account->directoryGeneration.get(), generation);
    EXPECT_FALSE(account->directoryFeed);
    step(10);
    EXPECT_EQ(upgrades().size(), 2u);
}

TEST_F(CloudAccountDirectoryTest, WatchersShareOneSocket) {
    auto first = watch();
    waitFor([&] { return first->snapshots == 1; }, "first");
    int disconnects = 0;
    auto inner = account->directoryFeed->disconnected;
    account->directoryFeed->disconnected = [&, inner] {
        ++disconnects;
        inner();
    };
    auto second = watch();
    waitFor([&] { return second->snapshots == 1; }, "second at once");
    EXPECT_EQ(upgrades().size(), 1u);
    EXPECT_EQ(account->directoryDemand.size(), 2u);
    first->handle.cancel();
    waitFor([&] { return first->done; }, "first ended");
    loop.runUntil([] { return false; }, Platform::milliseconds(50));
    EXPECT_EQ(origin.account().directorySocketCount(), 1u);
    EXPECT_TRUE(account->directoryConnected.get());
    // A pushed snapshot reaches the remaining watcher.
    origin.account().setPresence(deviceID, "offline");
    waitFor([&] { return second->snapshots == 2; }, "second snapshot");
    second->handle.cancel();
    waitFor([&] { return second->done && origin.account().directorySocketCount() == 0; }, "closed");
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(account->directoryConnected.get());
    EXPECT_FALSE(account->checkingDirectory.get());
    auto codes = origin.account().directoryCloseCodes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), std::optional<int>(1001));
}

TEST_F(CloudAccountDirectoryTest, CapabilitiesThatOfferNoDirectory) {
    struct Case {
        const char* name;
        AccountFixture::Scripted reply;
    } cases[] = {
        {"404 without a body", {.status = 404, .body = "", .times = 1}},
        {"not_found", {.status = 404, .body = R"({"error":"not_found"})", .times = 1}},
        {"version 2", {.body = R"({"accountDirectoryEventsVersion":2})", .times = 1}},
        {"no version", {.body = "{}", .times = 1}},
    };
    for (const auto& c : cases) {
        origin.account().script("GET", "/v1/account/capabilities", c.reply);
        auto w = watch();
        waitFor([&] { return w->done; }, c.name);
        EXPECT_EQ(w->outcome, "ok") << c.name;
        EXPECT_EQ(w->answer, std::optional<bool>(false)) << c.name;
        EXPECT_FALSE(account->checkingDirectory.get()) << c.name;
    }
    EXPECT_TRUE(upgrades().empty());
}

TEST_F(CloudAccountDirectoryTest, HoldOffs) {
    // A capacity answer to the capabilities request.
    origin.account().script("GET", "/v1/account/capabilities",
                            {.status = 503, .headers = {{"Retry-After", "120"}},
                             .body = R"({"error":"service_capacity_exhausted"})", .times = 1});
    auto w = watch();
    waitFor([&] { return w->done; }, "capacity");
    EXPECT_EQ(w->outcome, "api service_capacity_exhausted");
    clearRequests();
    clock->advance(Platform::seconds(100));
    w = watch();
    waitFor([&] { return w->done; }, "held off");
    EXPECT_EQ(w->outcome, "api service_capacity_exhausted");
    EXPECT_TRUE(sent().empty());
    clock->advance(Platform::seconds(20));

    // An upgrade refused with 503: 60 s.
    Platform::Web::HTTPSServer::ServerResponse busy;
    busy.status = 503;
    origin.account().refuseUpgrades(busy);
    w = watch();
    waitFor([&] { return w->done; }, "refused");
    EXPECT_EQ(w->outcome, "upgrade 503");
    EXPECT_EQ(upgrades().size(), 1u);
    clock->advance(Platform::seconds(59));
    w = watch();
    waitFor([&] { return w->done; }, "held off 60 s");
    EXPECT_EQ(w->outcome, "upgrade 503");
    EXPECT_EQ(upgrades().size(), 1u);
    clock->advance(Platform::seconds(1));
    origin.account().refuseUpgrades(std::nullopt);

    // A capacity close: the same 60 s with that failure.
    w = watch();
    waitFor([&] { return w->snapshots == 1; }, "live");
    origin.account().closeDirectorySockets(1013, "service_capacity_exhausted");
    waitFor([&] { return w->done; }, "closed");
    EXPECT_EQ(w->outcome, "server service_capacity_exhausted");
    auto held = watch();
    waitFor([&] { return held->done; }, "held");
    EXPECT_EQ(held->outcome, "server service_capacity_exhausted");
    EXPECT_EQ(upgrades().size(), 2u);
    EXPECT_EQ(AccountDirectoryFailure::server("service_capacity_exhausted", 60).errorDescription(), capacityText);
    clock->advance(Platform::seconds(60));

    // Retry-after values from a failure message: capped, or ignored.
    for (auto [value, hold] : {std::pair{200'000.0, 86'400.0}, std::pair{-5.0, 0.0}}) {
        account->stopDirectory();
        w = watch();
        waitFor([&] { return w->snapshots == 1; }, "live again");
        origin.account().sendFailure("quota", value);
        waitFor([&] { return w->done; }, "failure message");
        EXPECT_EQ(w->outcome, "server quota");
        const double until = std::chrono::duration<double>(account->directoryRetryAt.time_since_epoch()).count();
        if (hold > 0) {
            EXPECT_NEAR(until - clockNow(), hold, 1.0) << value;
        } else {
            EXPECT_EQ(account->directoryRetryAt, CloudAccount::distantPast()) << value;
        }
    }
}

TEST_F(CloudAccountDirectoryTest, ARevokedDeviceSignsInAgain) {
    auto w = watch();
    waitFor([&] { return w->snapshots == 1; }, "live");
    origin.account().closeDirectorySockets(1008, "device_revoked");
    waitFor([&] { return w->done; }, "revoked");
    EXPECT_EQ(w->outcome, "server device_revoked");
    EXPECT_TRUE(account->requiresReauthentication.get());
    EXPECT_FALSE(account->isSignedIn());
    EXPECT_EQ(account->notice.get(), std::optional<std::string>(revokedText));
    EXPECT_FALSE(account->directoryFeed);
    EXPECT_FALSE(account->directoryConnected.get());
    EXPECT_FALSE(account->devicesCheckedAt.get());
}

TEST_F(CloudAccountDirectoryTest, EachSnapshotWritesTheCacheOnce) {
    noAutomaticSnapshots();
    auto w = watch();
    waitFor([&] { return origin.account().directorySocketCount() == 1; }, "socket");
    const std::string sub = uuidText();
    const auto expires = secondsNow() + 600;
    origin.account().pushRaw(origin.account().snapshotText("user-1", sub, 1, expires));
    waitFor([&] { return w->snapshots == 1; }, "first");
    ASSERT_TRUE(std::filesystem::exists(defaults.file()));
    const auto written = std::filesystem::last_write_time(defaults.file());
    const auto size = defaultsWrites();
    std::filesystem::last_write_time(defaults.file(), written - std::chrono::hours(1));
    origin.account().pushRaw(origin.account().snapshotText("user-1", sub, 2, expires));
    waitFor([&] { return w->snapshots == 2; }, "same list");
    EXPECT_EQ(std::filesystem::last_write_time(defaults.file()), written - std::chrono::hours(1));
    EXPECT_EQ(defaultsWrites(), size);
    w->handle.cancel();
    waitFor([&] { return w->done; }, "cancelled");
}

TEST_F(CloudAccountDirectoryTest, Presence) {
    CloudDevice online{.id = "a", .connectionStatus = "online"};
    CloudDevice checking{.id = "b", .connectionStatus = "checking"};
    CloudDevice odd{.id = "c", .connectionStatus = "away"};
    const auto now = Platform::Clock::current().wallNow();
    using std::chrono::seconds;
    auto at = [&](const CloudDevice& d, CloudAccount::Time t) { return devicePresenceText(account->presence(d, t)); };

    // Live.
    account->devicesCheckedAt = now;
    account->directoryConnected = true;
    account->directoryExpiresAt = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count() + 600;
    EXPECT_STREQ(at(online, now + seconds(300)), "online");
    EXPECT_STREQ(at(checking, now), "unknown");
    EXPECT_STREQ(at(odd, now), "unknown");
    // A one-time snapshot: 30 s old counts, 60 s does not.
    account->directoryConnected = false;
    account->directoryExpiresAt.reset();
    EXPECT_STREQ(at(online, now + seconds(30)), "online");
    EXPECT_STREQ(at(online, now + seconds(60)), "unknown");
    account->checkingDevices = true;
    EXPECT_STREQ(at(online, now + seconds(60)), "checking");
    account->checkingDevices = false;
    // devicesCheckedAt in the future.
    EXPECT_STREQ(at(online, now - seconds(1)), "unknown");
    // Right after a live connection dropped: devicesCheckedAt is cleared.
    account->devicesCheckedAt = std::nullopt;
    account->checkingDirectory = true;
    EXPECT_STREQ(at(online, now), "checking");
}

TEST_F(CloudAccountDirectoryTest, ARedirectedUpgradeIsNotFollowed) {
    Platform::Web::HTTPSServer::ServerResponse moved;
    moved.status = 302;
    moved.headers = {{"Location", "https://elsewhere.example/v1/account/events"}};
    origin.account().refuseUpgrades(moved);
    auto w = watch();
    waitFor([&] { return w->done; }, "refused");
    EXPECT_EQ(w->outcome, "upgrade 302");
    EXPECT_EQ(upgrades().size(), 1u);
    // No retry-after: no hold-off.
    EXPECT_EQ(account->directoryRetryAt, CloudAccount::distantPast());
    step(10);
    EXPECT_EQ(upgrades().size(), 1u);
}
