// The room session against the rooms fixture over real TLS on loopback.
// Back-off, the watchdog and sender retries run in virtual time: the loop
// runs real I/O without moving virtual time (settle), and advance() moves it.
#include "Kaldrevian/Rendezvous/SavedConnection.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/RoomsFixture.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
using Platform::seconds;
using Platform::Task;
using Testing::RoomsFixture;
using Phase = ManualPacket::AccountProof::Phase;

// The id is the last part of the room's path, so requests can be picked out by suffix: "/rooms/" +
// kID matches the registration and the release, and the same path with "/signal" matches polls,
// upgrades and posts.
const std::string kID = "0123456789abcdef0123456789abcdef";
// The two tokens differ in one letter, so a token found in a recorded request tells which role it
// belongs to.
const std::string kHostToken(64, 'b');
const std::string kViewerToken(64, 'c');

// Member order matters here. The virtual clock is built first and destroyed last, so everything
// else lives inside it; rooms must exist before client, whose trust comes from it; conn is
// declared last and so is released first.
class RoomTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    RoomsFixture rooms;
    std::shared_ptr<Platform::Web::HTTPSClient> client = std::make_shared<Platform::Web::HTTPSClient>(rooms.trust());
    // One double serves every session a test makes, because makeConnection hands out this same
    // object. Whatever a test sets on it before start(), such as onFailure, is therefore still
    // there when the session asks for its connection.
    std::shared_ptr<Testing::ManualConnectionDouble> c = std::make_shared<Testing::ManualConnectionDouble>();
    DeviceIdentity own = DeviceIdentity::load(true);
    // Read when the session asks for its identity, not when the session is built, so a test may
    // set it at any time before the start.
    bool failIdentity = false;
    // Filled by the network function in make(), which is installed for long-poll sessions; socket
    // sessions leave it alone and are counted by upgrades() or the fixture's open sockets.
    std::vector<double> pollTimes; // virtual uptime of each long poll
    // The texts given to onAssistanceEnded, kept as a list so that a test can tell one notice from
    // two.
    std::vector<std::string> ended;
    std::shared_ptr<SavedConnection> conn;

    // Builds a session without starting it. The presence of s.network is what selects long
    // polling: with it left unset, the session opens a signal socket to the fixture.
    std::shared_ptr<SavedConnection> make(bool host, bool assistance, bool longPoll) {
        SavedConnection::Services s;
        // Writes to the store are dropped, so a changed route is visible in conn->route and leaves
        // nothing behind for the next test.
        s.writeStore = [](const Bytes&, const std::string&) {};
        s.makeIdentity = [this] {
            if (failIdentity) throw IdentityError::keychain(-25300);
            return own;
        };
        s.makeConnection = [this](bool, const DeviceIdentity&) -> SavedConnection::Connection { return c; };
        s.client = client;
        if (longPoll) {
            // As the service does, a poll with nothing new waits a while for a packet.
            rooms.setLongPollHold(std::chrono::milliseconds(3000));
            // The long poll's transport: the same verified TLS client, to the fixture.
            s.network = [this](Platform::Web::Request r) -> Task<SavedConnection::Transported> {
                // Noted before the fetch begins, so the value is when the poll was sent and not
                // when its reply came. Requests with other methods are left out because the
                // back-off checks compare neighbouring entries.
                if (r.method == "GET") pollTimes.push_back(Platform::uptimeSeconds());
                // Copied to a local before the coroutine suspends. After co_await just locals are
                // used, so resuming does not depend on the lambda or its captured pointer still
                // being there.
                auto http = client;
                auto fetching = http->fetch(std::move(r));
                auto response = co_await std::move(fetching);
                co_return SavedConnection::Transported{response.body, response.status};
            };
        }
        auto made = std::make_shared<SavedConnection>(host, assistance, std::nullopt, std::move(s));
        made->onAssistanceEnded = [this](const std::string& m) { ended.push_back(m); };
        return made;
    }
    // The route carries the token of its own role, plus the viewer token that a host sends as the
    // body of its registration. Passing nullopt for that second one gives a host route that cannot
    // be registered.
    SavedRoute route(bool host, std::optional<std::string> viewerToken = kViewerToken) {
        return SavedRoute{validatedServerURL(rooms.serverURL()), kID, host ? kHostToken : kViewerToken,
                          std::move(viewerToken), std::nullopt, "Mac", std::nullopt};
    }
    // Puts the room into the fixture directly, with both tokens and nothing queued, so no PUT
    // appears among the recorded requests.
    void addRoom() { rooms.addRoom(kID, RoomsFixture::Room{kHostToken, kViewerToken, {}, {}}); }
    // Starts a room session; registered rooms exist in the fixture beforehand.
    void start(bool host, bool assistance, bool longPoll, bool registered) {
        // Only this session's sockets count as open.
        rooms.forgetSockets();
        // This replaces the previous session, so a test that starts several in turn has to let the
        // earlier one end or stop it first; TearDown stops just the last.
        conn = make(host, assistance, longPoll);
        conn->route = route(host);
        // The one combination left out is an ordinary host that starts unregistered: it has to
        // create the room with its own PUT. Assistance hosts and viewers send no PUT, so their
        // room must already be there.
        if (registered || assistance || !host) addRoom();
        conn->startRoom("Me", registered, false);
    }
    // Returns false when the real time runs out before the condition holds. Callers wrap it in
    // ASSERT_TRUE so that a later step does not run on a state that was never reached.
    bool settle(const std::function<bool()>& pred, double realSeconds = 10) {
        return loop().runUntil(pred, seconds(realSeconds));
    }
    // The condition cannot come true, so this spends the full 0.2 s of real time. It gives an
    // unwanted request or message the chance to arrive before a test checks that there was none.
    void idle() { settle([] { return false; }, 0.2); }
    // Copies the matching requests in the order the fixture recorded them. The empty default
    // suffix matches every path. The query is a separate field, so it does not get in the way of
    // matching the end of the path.
    std::vector<RoomsFixture::Recorded> requests(const std::string& method, const std::string& suffix = "") {
        std::vector<RoomsFixture::Recorded> out;
        for (auto& r : rooms.requests())
            if (r.method == method && r.path.ends_with(suffix)) out.push_back(r);
        return out;
    }
    // Long polls use the same method and path as socket upgrades, so this counts both.
    size_t upgrades() { return requests("GET", "/signal").size(); }
    size_t puts() { return requests("PUT", "/rooms/" + kID).size(); }
    // The order matters: stop() ends the session, idle() lets I/O under way finish, and
    // discardAll() drops what is still queued before the members those tasks may refer to are
    // destroyed. conn is null if the test made no session.
    void TearDown() override {
        if (conn) conn->stop();
        idle();
        loop().discardAll();
    }
};

// ---- registration ----

TEST_F(RoomTest, RegistrationByRoleAndMode) {
    struct Case {
        const char* name;
        bool host, assistance, longPoll, registered;
        // Also the expected position of the first signal request in the record. With a PUT
        // followed by a GET on /signal that position is 1; with the GET first it is 0.
        size_t putsBeforeFirstPoll;
    } cases[] = {
        {"host, not registered, socket", true, false, false, false, 1},
        {"host, registered, socket", true, false, false, true, 0},
        {"host, not registered, long poll", true, false, true, false, 1},
        {"assistance host", true, true, false, false, 0},
        {"viewer", false, false, false, false, 0},
    };
    for (const auto& k : cases) {
        rooms.clearRequests();
        addRoom();
        Platform::LogCapture log;
        start(k.host, k.assistance, k.longPoll, k.registered);
        ASSERT_TRUE(settle([&] { return upgrades() + pollTimes.size() >= 1; })) << k.name;
        auto seen = rooms.requests();
        // If no signal request was recorded, the search stops at seen.size(), which is why the
        // failure text below also copes with an empty record.
        size_t firstPoll = 0;
        while (firstPoll < seen.size() && !seen[firstPoll].path.ends_with("/signal")) ++firstPoll;
        EXPECT_EQ(firstPoll, k.putsBeforeFirstPoll)
            << k.name << ", first request: " << (seen.empty() ? "none" : seen[0].method + " " + seen[0].path);
        if (k.putsBeforeFirstPoll) {
            EXPECT_EQ(seen[0].method, "PUT");
            // The host registers under its own token and gives the service the token it should
            // accept from the viewer.
            EXPECT_EQ(seen[0].body, "{\"viewerToken\":\"" + kViewerToken + "\"}");
            EXPECT_TRUE(log.contains("host_room_registered duration_ms=")) << k.name;
        }
        conn->stop();
        // An assistance session releases its room as it stops; the next case must not see that request.
        if (k.assistance) {
            ASSERT_TRUE(settle([&] { return !requests("DELETE", "/rooms/" + kID).empty(); })) << k.name;
        }
        idle();
    }
}

TEST_F(RoomTest, SocketHostRegistersAgainAfterEveryFailureAssistanceNever) {
    for (bool assistance : {false, true}) {
        rooms.clearRequests();
        start(true, assistance, false, false);
        ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
        conn->assistanceApproved = true; // an approved code connection keeps retrying
        // No reply arrives between the two failures, so the count is not reset and the second wait
        // is longer: 0.5 s, then 1 s. Advancing 0.6 s and 1.1 s moves just past each.
        for (int failure = 1; failure <= 2; ++failure) {
            rooms.closeSockets(1011);
            // Both ends must have let go before virtual time moves. The fixture's count alone
            // could reach zero while the session still holds its socket and has not begun to wait.
            ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 0 && !conn->signalSocket; }));
            loop().advance(seconds(failure == 1 ? 0.6 : 1.1));
            ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
        }
        // For the ordinary host, 3 is the first registration plus one after each of the two
        // failures.
        EXPECT_EQ(puts(), assistance ? 0u : 3u) << assistance;
        conn->stop();
        idle();
        rooms.addRoom(kID, {kHostToken, kViewerToken, {}, {}});
    }
}

// The owner hears of each registration that follows a failure (its published route may be gone with the
// service's memory), never of the first one nor of a room that started registered.
TEST_F(RoomTest, EachRegistrationAfterAFailureIsToldTheOwner) {
    for (bool registered : {false, true}) {
        rooms.clearRequests();
        start(true, false, false, registered);
        int again = 0;
        // Set after start() but before settle() runs the loop, so no registration reply can have
        // been handled yet and the first one would be counted if it were reported.
        conn->onRoomRegisteredAgain = [&again] { ++again; };
        ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; })) << registered;
        EXPECT_EQ(again, 0) << registered;
        for (int failure = 1; failure <= 2; ++failure) {
            rooms.closeSockets(1011);
            ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 0 && !conn->signalSocket; }));
            loop().advance(seconds(failure == 1 ? 0.6 : 1.1));
            ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
            // The count follows the failures exactly, whether or not the session made a first
            // registration of its own: 1 after the first close, 2 after the second.
            EXPECT_EQ(again, failure) << registered;
        }
        conn->stop();
        idle();
        rooms.addRoom(kID, {kHostToken, kViewerToken, {}, {}});
    }
    // A code room is the code service's: no registration, nothing to tell.
    rooms.clearRequests();
    start(true, true, false, false);
    int again = 0;
    conn->onRoomRegisteredAgain = [&again] { ++again; };
    conn->assistanceApproved = true;
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    rooms.closeSockets(1011);
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 0 && !conn->signalSocket; }));
    loop().advance(seconds(0.6));
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    EXPECT_EQ(again, 0);
}

TEST_F(RoomTest, LongPollHostRegistersAgainOnlyAfterA404) {
    // The two scripted replies are used up in order, one poll each. The third poll is answered by
    // the fixture itself, which finds the room registered.
    rooms.script("GET", "/rooms/" + kID + "/signal", {500, "{\"error\":\"internal\"}", 1});
    rooms.script("GET", "/rooms/" + kID + "/signal", {404, "{\"error\":\"room_not_found\"}", 1});
    start(true, false, true, false);
    ASSERT_TRUE(settle([&] { return conn->status->find("HTTP 500") != std::string::npos; }));
    EXPECT_EQ(puts(), 1u);
    loop().advance(seconds(0.6));
    ASSERT_TRUE(settle([&] { return conn->status->find("HTTP 404") != std::string::npos; }));
    // The 404 alone does not send a PUT at once. The new registration comes after the back-off
    // wait, directly ahead of the next poll.
    EXPECT_EQ(puts(), 1u);
    loop().advance(seconds(1.1));
    // Two PUTs are the first registration and the one after the 404. Three polls are the 500, the
    // 404 and the one that follows the new registration.
    ASSERT_TRUE(settle([&] { return puts() == 2 && pollTimes.size() == 3; }));
}

// Such a route can never be registered: the room stops at once with the
// preparation failure instead of retrying for ever.
TEST_F(RoomTest, HostRouteWithoutViewerTokenStopsWithoutRetrying) {
    for (bool longPoll : {false, true}) {
        Platform::LogCapture log;
        conn = make(true, false, longPoll);
        // The room is not added to the fixture and start() is not used, because its route always
        // has a viewer token.
        conn->route = route(true, std::nullopt);
        conn->startRoom("Me", false, false);
        ASSERT_TRUE(settle([&] { return !conn->running; })) << longPoll;
        EXPECT_EQ(conn->status, "연결 준비 실패") << longPoll;
        EXPECT_TRUE(log.contains("host_room_unregistrable reason=no_viewer_token")) << longPoll;
        // No retry follows, however long one waits.
        clock->advance(seconds(120));
        idle();
        // Not even a poll was sent: the missing token is found before the first request.
        EXPECT_TRUE(rooms.requests().empty()) << longPoll;
        EXPECT_EQ(conn->status, "연결 준비 실패") << longPoll;
        EXPECT_FALSE(conn->signalRetryWait.isValid()) << longPoll;
        conn->stop();
    }
}

// ---- failure path ----

TEST_F(RoomTest, BackOffWaitsAndNetworkRestoredRetriesAtOnce) {
    addRoom();
    // No repeat count is given, so the reply stays in force for all seven polls of this test.
    rooms.script("GET", "/rooms/" + kID + "/signal", {503, "{\"error\":\"unavailable\"}"});
    start(true, false, true, true);
    ASSERT_TRUE(settle([&] { return pollTimes.size() == 1; }));
    // The waits after the first four failures in a row. The step from 2 s to 20 s shows that the
    // series is not a plain doubling.
    const double waits[] = {0.5, 1, 2, 20};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(settle([&] { return bool(conn->signalRetryWait.isValid()); }));
        EXPECT_EQ(conn->status, "연결 서버 재시도 중 · HTTP 503 · unavailable");
        // Each wait is tested from both sides. For 0.5 s the clock stops at 0.45 s, where no new
        // poll may be seen, and then at 0.55 s, where one must be. The recorded gap is thus 0.55
        // s, which is why the tolerance is 0.06.
        loop().advance(seconds(waits[i] - 0.05));
        idle();
        EXPECT_EQ(pollTimes.size(), i + 1) << "too early before wait " << waits[i];
        loop().advance(seconds(0.1));
        ASSERT_TRUE(settle([&] { return pollTimes.size() == i + 2; })) << waits[i];
        EXPECT_NEAR(pollTimes[i + 1] - pollTimes[i], waits[i], 0.06);
    }
    // During the fifth wait (25 s) the network comes back: retry at once, then 0.5 s.
    ASSERT_TRUE(settle([&] { return bool(conn->signalRetryWait.isValid()); }));
    loop().advance(seconds(3));
    // Five polls have been sent by now. The sixth leaves 3 s into the wait, so the gap shows that
    // the rest of the 25 s was dropped.
    conn->networkRestored();
    ASSERT_TRUE(settle([&] { return pollTimes.size() == 6; }));
    EXPECT_NEAR(pollTimes[5] - pollTimes[4], 3, 0.06);
    ASSERT_TRUE(settle([&] { return bool(conn->signalRetryWait.isValid()); }));
    // A restored network also starts the count again: though the sixth poll failed too, the wait
    // after it is the first one, 0.5 s, and not the next in the series.
    loop().advance(seconds(0.55));
    ASSERT_TRUE(settle([&] { return pollTimes.size() == 7; }));
    EXPECT_NEAR(pollTimes[6] - pollTimes[5], 0.5, 0.06);
}

TEST_F(RoomTest, DroppedPollReadsAsASlowNetwork) {
    addRoom();
    // The last two flags are hold and drop. With drop set the connection is cut and the poll gets
    // no HTTP status, so the status text carries the network wording and no code.
    rooms.script("GET", "/rooms/" + kID + "/signal", {200, "", 1, false, true});
    start(true, false, true, true);
    ASSERT_TRUE(settle([&] { return conn->status->starts_with("연결 서버 재시도 중"); }));
    EXPECT_EQ(conn->status, "연결 서버 재시도 중 · 네트워크 응답 지연");
}

TEST_F(RoomTest, AssistanceEndsOnItsThirdFailureUnlessApproved) {
    const std::string codeEnded = "코드 연결이 종료됐어요. 같은 코드로 다시 요청해 주세요.";
    struct Case {
        const char* name;
        int status;
        bool approved;
        // Counts the poll that ends the session. An unapproved session survives two 503 replies
        // and ends on the third, while 404 and 403 end even an approved one on the first.
        size_t pollsUntilEnd; // 0: keeps retrying
    } cases[] = {
        {"503, unapproved", 503, false, 3},
        {"503, approved", 503, true, 0},
        {"404", 404, true, 1},
        {"403", 403, true, 1},
    };
    for (const auto& k : cases) {
        // One fixture serves all cases, so the notices, poll times, requests and scripts of the
        // previous case are cleared before the next one is counted.
        ended.clear();
        pollTimes.clear();
        rooms.clearRequests();
        rooms.clearScripts();
        rooms.script("GET", "/rooms/" + kID + "/signal", {k.status, "{\"error\":\"x\"}"});
        start(true, true, true, false);
        conn->assistanceApproved = k.approved;
        // Each pass lets one poll fail and then moves past its wait.
        for (int pass = 0; pass < 5 && ended.empty(); ++pass) {
            ASSERT_TRUE(settle([&] { return !ended.empty() || conn->signalRetryWait.isValid(); })) << k.name;
            loop().advance(seconds(2.1));
        }
        idle();
        if (k.pollsUntilEnd) {
            // Comparing the whole list also shows that the owner was told exactly once.
            EXPECT_EQ(ended, std::vector<std::string>{codeEnded}) << k.name;
            EXPECT_EQ(conn->status, codeEnded) << k.name;
            EXPECT_EQ(pollTimes.size(), k.pollsUntilEnd) << k.name;
            EXPECT_FALSE(conn->running);
        } else {
            EXPECT_TRUE(ended.empty()) << k.name;
            EXPECT_GE(pollTimes.size(), 4u) << k.name;
        }
        EXPECT_EQ(puts(), 0u);
        conn->stop();
        idle();
    }
}

TEST_F(RoomTest, ViewerWithoutIdentityShowsPreparationFailure) {
    // A viewer needs its identity to build its connection, and it does that before it polls. The
    // throw therefore ends the session with no request sent and the double not started.
    failIdentity = true;
    start(false, false, false, false);
    ASSERT_TRUE(settle([&] { return !conn->running; }));
    EXPECT_EQ(conn->status, "연결 준비 실패");
    idle();
    EXPECT_TRUE(rooms.requests().empty());
    EXPECT_FALSE(c->started);
}

TEST_F(RoomTest, ViewerPreparesItsConnectionBeforePolling) {
    conn = make(false, false, false);
    conn->route = route(false);
    // With a key already pinned in the route, the viewer must hand it to the connection as the
    // host key to expect.
    conn->route->peerKey = Bytes(32, 4);
    addRoom();
    conn->startRoom("Me", false, true);
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    EXPECT_EQ(c->started, "Me");
    EXPECT_EQ(c->hostKey, Bytes(32, 4)); // the account exchange expects the route's host
    EXPECT_EQ(conn->connection, c);
    auto upgrade = requests("GET", "/signal").at(0);
    // A viewer asks with the bare cursor; the presence parameters belong to the host's socket.
    EXPECT_EQ(upgrade.query, "after=0");
    EXPECT_EQ(upgrade.header("Authorization"), "Bearer " + kViewerToken);
}

// ---- cursor ----

TEST_F(RoomTest, CursorIsCopiedFromRepliesOnly) {
    addRoom();
    rooms.script("GET", "/rooms/" + kID + "/signal", {200, "{}", 1});
    rooms.script("GET", "/rooms/" + kID + "/signal", {200, "{\"cursor\":12}", 1});
    // The fourth field holds the reply back until releaseHeld(), so the session can be stopped
    // while this poll is still open.
    rooms.script("GET", "/rooms/" + kID + "/signal", {200, "{\"cursor\":12}", 1, true});
    start(true, false, true, true);
    // A held request means the third poll has reached the fixture, so the two replies before it
    // have been processed.
    ASSERT_TRUE(settle([&] { return rooms.heldCount() == 1; }));
    auto polls = requests("GET", "/signal");
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls[0].query, "after=0");
    EXPECT_EQ(polls[1].query, "after=0"); // a reply without cursor keeps it
    EXPECT_EQ(polls[2].query, "after=12");
    // A stop during a poll leaves its reply unprocessed.
    conn->cursor = 3;
    conn->stop();
    const std::string status = conn->status;
    rooms.releaseHeld();
    idle();
    EXPECT_EQ(conn->cursor, 3);
    EXPECT_EQ(conn->status, status);
    EXPECT_EQ(requests("GET", "/signal").size(), 3u);
}

TEST_F(RoomTest, SocketAsksAfterTheCopiedCursorAndARepliedSocketRetriesSoon) {
    start(true, false, false, true);
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    EXPECT_TRUE(requests("GET", "/signal").at(0).query.ends_with("after=0&presence=1&presenceProbe=1"));
    // Two failures with no reply between them raise the count, so that the next wait would be 2 s.
    // Without that build-up the reset checked below could not be told from a first failure.
    const double waits[] = {0.5, 1};
    for (double wait : waits) {
        rooms.closeSockets(1011);
        ASSERT_TRUE(settle([&] { return conn->signalRetryWait.isValid(); }));
        loop().advance(seconds(wait + 0.05));
        ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    }
    // Once this reply is processed the count starts again. The next retry then comes within 0.55 s
    // instead of after 2 s, and it asks from 12.
    rooms.sendToSockets("{\"cursor\":12}");
    ASSERT_TRUE(settle([&] { return conn->cursor == 12; }));
    rooms.closeSockets(1011);
    ASSERT_TRUE(settle([&] { return conn->signalRetryWait.isValid(); }));
    loop().advance(seconds(0.55)); // the processed reply reset the count: the first wait again
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    EXPECT_EQ(requests("GET", "/signal").back().query, "after=12&presence=1&presenceProbe=1");
}

// ---- signal socket ----

TEST_F(RoomTest, PresenceProbesAndHeartbeats) {
    start(true, false, false, true);
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    const std::string upper = "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF";
    // A probe is answered with its nonce in lower case and is not treated as a reply, so the
    // cursor of 9 in the same frame is ignored.
    rooms.sendToSockets("{\"presenceProbe\":\"" + upper + "\",\"cursor\":9}");
    ASSERT_TRUE(settle([&] { return rooms.socketMessages().size() == 1; }));
    EXPECT_EQ(rooms.socketMessages()[0], "{\"type\":\"presence-reply\",\"nonce\":\"a1b2c3d4-e5f6-4711-8899-aabbccddeeff\"}");
    EXPECT_EQ(conn->cursor, 0);
    // The value 2 does not ask for an announcement. The frame is read like any other reply and its
    // cursor is taken; the value 1 below is what makes the host announce itself.
    rooms.sendToSockets("{\"presenceHeartbeat\":2,\"cursor\":3}");
    ASSERT_TRUE(settle([&] { return conn->cursor == 3; }));
    EXPECT_EQ(rooms.socketMessages().size(), 1u); // an ordinary reply
    rooms.sendToSockets("{\"presenceHeartbeat\":1}");
    const std::string announcement = "{\"type\":\"host-presence\",\"v\":1}";
    ASSERT_TRUE(settle([&] { return rooms.socketMessages().size() == 2; }));
    EXPECT_EQ(rooms.socketMessages()[1], announcement);
    // Again just before each ping: 20 s after opening, then every 28 s while pongs come back.
    loop().advance(seconds(19.9));
    idle();
    EXPECT_EQ(rooms.socketMessages().size(), 2u);
    loop().advance(seconds(0.2));
    // Waiting for pending to clear means the pong has been handled. If the clock moved on with the
    // ping still open, the 27.8 s step would pass the limit for an answer and the socket would be
    // dropped.
    ASSERT_TRUE(settle([&] { return rooms.socketMessages().size() == 3 && conn->signalWatchdog && !conn->signalWatchdog->pending; }));
    // Up to here 20.1 s have passed. This step brings 47.9 s, just short of the next ping, and the
    // 0.3 s after it brings 48.2 s, past 20 + 28.
    loop().advance(seconds(27.8));
    idle();
    EXPECT_EQ(rooms.socketMessages().size(), 3u);
    loop().advance(seconds(0.3));
    ASSERT_TRUE(settle([&] { return rooms.socketMessages().size() == 4; }));
    EXPECT_EQ(rooms.socketMessages()[3], announcement);
    EXPECT_EQ(rooms.openSocketCount(), 1u);
}

TEST_F(RoomTest, ViewerIgnoresProbesAndHasNoPresenceQuery) {
    start(false, false, false, false);
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    EXPECT_EQ(requests("GET", "/signal").at(0).query, "after=0");
    // The same kind of frame that a host answers is an ordinary reply to a viewer: nothing is sent
    // back and the cursor moves to 4.
    rooms.sendToSockets("{\"presenceProbe\":\"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF\",\"cursor\":4}");
    ASSERT_TRUE(settle([&] { return conn->cursor == 4; }));
    EXPECT_TRUE(rooms.socketMessages().empty());
}

TEST_F(RoomTest, BadFramesEndTheSessionWithGoingAway) {
    struct Case {
        const char* name;
        std::function<void(RoomsFixture&)> send;
    } cases[] = {
        {"35-character probe", [](RoomsFixture& r) { r.sendToSockets("{\"presenceProbe\":\"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEF\"}"); }},
        {"binary frame", [](RoomsFixture& r) { r.sendBinaryToSockets(Platform::toBytes("{}")); }},
        {"not a reply", [](RoomsFixture& r) { r.sendToSockets("{\"cursor\":\"x\"}"); }},
    };
    for (const auto& k : cases) {
        start(true, false, false, true);
        ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; })) << k.name;
        // The fixture keeps the close codes of earlier cases, so one more than before is expected
        // rather than a fixed number.
        size_t closes = rooms.socketCloseCodes().size();
        k.send(rooms);
        ASSERT_TRUE(settle([&] { return rooms.socketCloseCodes().size() == closes + 1; })) << k.name;
        // The session itself closes the socket with 1001, and then goes through the same retry
        // path as after a network failure.
        EXPECT_EQ(rooms.socketCloseCodes().back(), 1001) << k.name;
        ASSERT_TRUE(settle([&] { return conn->signalRetryWait.isValid(); })) << k.name;
        EXPECT_EQ(conn->status, "연결 서버 재시도 중 · 네트워크 응답 지연") << k.name;
        EXPECT_FALSE(conn->signalSocket);
        // The watchdog must go with its socket, or its next ping or timeout would act on a
        // connection that is no longer there.
        EXPECT_FALSE(conn->signalWatchdog);
        conn->stop();
        idle();
    }
}

TEST_F(RoomTest, CloseCodesByMode) {
    const std::string codeEnded = "코드 연결이 종료됐어요. 같은 코드로 다시 요청해 주세요.";
    // 4003 ends a code connection; outside assistance it is retried.
    start(true, true, false, false);
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    rooms.closeSockets(4003);
    // The session is unapproved and this is its first failure, yet it ends at once: 4003 is not
    // counted towards the three failures allowed otherwise.
    ASSERT_TRUE(settle([&] { return !ended.empty(); }));
    EXPECT_EQ(ended, std::vector<std::string>{codeEnded});
    EXPECT_EQ(conn->status, codeEnded);

    start(true, false, false, true);
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    rooms.closeSockets(4003);
    ASSERT_TRUE(settle([&] { return conn->signalRetryWait.isValid(); }));
    EXPECT_TRUE(conn->running);
    conn->stop();
    idle();

    // 4001 on a viewer: the room was taken over.
    std::string failure;
    // A viewer also reports the end through its connection, so the handler is set on the double
    // before the session starts and must receive the same text as the status.
    c->onFailure = [&](const std::string& m) { failure = m; };
    start(false, false, false, false);
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    rooms.closeSockets(4001);
    ASSERT_TRUE(settle([&] { return !conn->running; }));
    EXPECT_EQ(conn->status, "다른 기기가 이 Mac에 연결을 요청했어요. 필요하면 다시 연결해 주세요.");
    EXPECT_EQ(failure, conn->status);
}

TEST_F(RoomTest, UnansweredPingTimesOutAndKeepsItsText) {
    start(true, false, false, true);
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    // The fixture stops reading once it has the host's next frame, so the ping stays unanswered.
    rooms.pauseSocketReadingAfterNextMessage();
    // The heartbeat makes the host send a frame, and that frame is what sets off the pause. Once
    // it has been recorded the fixture is no longer reading, and the ping sent at 20 s gets no
    // pong.
    rooms.sendToSockets("{\"presenceHeartbeat\":1}");
    ASSERT_TRUE(settle([&] { return rooms.socketMessages().size() == 1; }));
    loop().advance(seconds(20.1));
    ASSERT_TRUE(settle([&] { return conn->signalWatchdog && conn->signalWatchdog->pending; }));
    // The ping went out at about 20 s and has 8 s to be answered. After this step 27.9 s have
    // passed and the socket is still up; the next 0.3 s brings 28.2 s and the timeout.
    loop().advance(seconds(7.8));
    idle();
    EXPECT_TRUE(conn->signalSocket);
    EXPECT_TRUE(conn->signalWatchdog->pending);
    loop().advance(seconds(0.3));
    // Checked without running the loop again, so the text is set by the timeout itself and not by
    // the failure that follows from it.
    EXPECT_EQ(conn->status, "연결 대기 경로를 다시 연결하고 있어요.");
    // The fixture has to read again to see the close frame and record its code.
    rooms.pauseSocketReading(false);
    ASSERT_TRUE(settle([&] { return conn->signalRetryWait.isValid(); }));
    // The closed socket then goes through the ordinary failure path, which must leave the
    // timeout's text in place for this one failure.
    EXPECT_EQ(conn->status, "연결 대기 경로를 다시 연결하고 있어요.");
    ASSERT_TRUE(settle([&] { return !rooms.socketCloseCodes().empty(); }));
    EXPECT_EQ(rooms.socketCloseCodes().back(), 1001);
    // The next failure shows its own text again.
    loop().advance(seconds(0.6));
    ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
    rooms.closeSockets(1011);
    ASSERT_TRUE(settle([&] { return conn->status == "연결 서버 재시도 중 · 네트워크 응답 지연"; }));
}

// ---- sender ----

class SenderTest : public RoomTest {
protected:
    std::vector<std::string> failures;
    void SetUp() override {
        addRoom();
        conn = make(false, false, false);
        conn->route = route(false);
        conn->running = true; // the session's worker is not needed to post
        // The viewer session reports a document it gives up on through this handler, so an empty
        // list means the sender ended without complaint.
        c->onFailure = [this](const std::string& m) { failures.push_back(m); };
        conn->installConnection(c);
    }
    std::vector<RoomsFixture::Recorded> posts() { return requests("POST", "/signal"); }
    // The scripted reply is used for the given number of posts. Later posts reach the fixture's
    // room and are relayed, which is how a retry succeeds.
    void scriptPost(int status, const std::string& error, int times, bool hold = false, bool drop = false) {
        rooms.script("POST", "/rooms/" + kID + "/signal", {status, "{\"error\":\"" + error + "\"}", times, hold, drop});
    }
    // Advances to just before and just after a wait; the post comes only after it.
    void expectWait(double s, size_t postsBefore) {
        ASSERT_TRUE(settle([&] { return posts().size() == postsBefore; }));
        // The post is recorded before its reply has been handled. Without this pause the clock
        // could move before the sender has begun its wait, and the wait would then end later than
        // expected.
        idle();
        loop().advance(seconds(s - 0.05));
        idle();
        EXPECT_EQ(posts().size(), postsBefore) << "before " << s;
        loop().advance(seconds(0.1));
        ASSERT_TRUE(settle([&] { return posts().size() == postsBefore + 1; })) << "after " << s;
    }
};

TEST_F(SenderTest, OnlyTheNewestOfABurstFollowsTheDocumentInFlight) {
    scriptPost(200, "", 1, true);
    c->publish("ZSM1:one");
    // The first document must be in flight before the next two are published; otherwise they could
    // replace it and a single post would go out.
    ASSERT_TRUE(settle([&] { return rooms.heldCount() == 1; }));
    c->publish("ZSM1:two");
    c->publish("ZSM1:three");
    rooms.releaseHeld();
    ASSERT_TRUE(settle([&] { return posts().size() == 2 && !conn->sender.isValid(); }));
    EXPECT_EQ(posts()[0].body, "{\"packet\":\"ZSM1:one\"}");
    // The second document was replaced while it waited, so it is not posted at all.
    EXPECT_EQ(posts()[1].body, "{\"packet\":\"ZSM1:three\"}");
    EXPECT_EQ(rooms.room(kID)->toHost.size(), 1u); // the held one was scripted, the second relayed
}

TEST_F(SenderTest, RetriesAndRecovers) {
    Platform::LogCapture log;
    scriptPost(503, "unavailable", 2);
    c->publish("ZSM1:doc");
    ASSERT_TRUE(settle([&] { return posts().size() == 1; }));
    // The two 503 replies cost waits of 1 s and 2 s, and the third post succeeds. That gives
    // attempt=2 in the last failure line and retries=2 in the recovery line. The bytes=8 is the
    // length of ZSM1:doc.
    expectWait(1, 1);
    expectWait(2, 2);
    ASSERT_TRUE(settle([&] { return !conn->sender.isValid(); }));
    EXPECT_TRUE(log.contains("signal_send_begin host=0 bytes=8 stage=count=0 last=none established=false"));
    EXPECT_TRUE(log.contains("signal_send_failure host=0 http=503 code=unavailable attempt=2 bytes=8 connected=0"));
    EXPECT_TRUE(log.contains("signal_send_ok host=0 bytes=8 duration_ms="));
    EXPECT_TRUE(log.contains("signal_send_recovered host=0 retries=2"));
    EXPECT_TRUE(failures.empty());
}

TEST_F(SenderTest, ThrottledDocumentIsGivenUpAfterFourPosts) {
    // Throttling has its own, longer waits of 5, 10 and 20 s, with a post after each. The fourth
    // refusal is final, so four scripted replies are enough.
    scriptPost(429, "slow_down", 4);
    c->publish("ZSM1:doc");
    ASSERT_TRUE(settle([&] { return posts().size() == 1; }));
    expectWait(5, 1);
    expectWait(10, 2);
    expectWait(20, 3);
    const std::string text = "연결 정보를 보내지 못했습니다. 다시 연결하세요. (HTTP 429 · slow_down, 8B)";
    ASSERT_TRUE(settle([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{text});
    EXPECT_EQ(conn->status, text);
    // Longer than any wait seen so far, so a fifth post would have shown up.
    loop().advance(seconds(60));
    idle();
    EXPECT_EQ(posts().size(), 4u);
    EXPECT_FALSE(conn->sender.isValid());
}

TEST_F(SenderTest, NotFoundIsGivenUpAtOnce) {
    scriptPost(404, "room_not_found", 1);
    c->publish("ZSM1:doc");
    ASSERT_TRUE(settle([&] { return !failures.empty(); }));
    EXPECT_EQ(failures[0], "연결 정보를 보내지 못했습니다. 다시 연결하세요. (HTTP 404 · room_not_found, 8B)");
    // Unlike 503 and 429, a 404 is not worth a second post, so the failure is reported without any
    // virtual time passing.
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(SenderTest, ClosedDuringAWaitEndsQuietly) {
    scriptPost(503, "unavailable", 1);
    c->publish("ZSM1:doc");
    ASSERT_TRUE(settle([&] { return posts().size() == 1; }));
    idle();
    // Closed while the sender is inside its 1 s wait. On waking it has to look at the connection
    // again before it posts, and it ends with neither a post nor a failure report.
    c->isClosed = true;
    loop().advance(seconds(1.1));
    ASSERT_TRUE(settle([&] { return !conn->sender.isValid(); }));
    idle();
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_TRUE(failures.empty());
    // The status may hold some other text, but it must not begin with the text of a failed send.
    EXPECT_NE(conn->status->find("연결 정보를 보내지"), 0u);
}

TEST_F(SenderTest, DroppedConnectionIsANetworkFailure) {
    Platform::LogCapture log;
    scriptPost(200, "", 1, false, true);
    c->publish("ZSM1:doc");
    // Waits for the log line and not for the post, because the line is written after the failure
    // was noticed. With no response there is no status, hence http=0.
    ASSERT_TRUE(settle([&] { return log.contains("signal_send_failure"); }));
    EXPECT_TRUE(log.contains("signal_send_failure host=0 http=0 code=network_-1005 attempt=1 bytes=8 connected=0"));
    loop().advance(seconds(1.1));
    ASSERT_TRUE(settle([&] { return !conn->sender.isValid(); }));
    EXPECT_TRUE(log.contains("signal_send_recovered host=0 retries=1"));
}

// ---- account step ----

class AccountStepTest : public RoomTest {
protected:
    DeviceIdentity viewer = DeviceIdentity::load(true);
    // Kept for the whole test, so two calls of request() describe the same request. A test assigns
    // a new session to stand for another attempt by the same viewer.
    UUID session = UUID::random(), nonce = UUID::random();
    void SetUp() override { addRoom(); }
    void makeHost() {
        conn = make(true, false, false);
        conn->route = route(true);
        // The account check always agrees here, so a refusal in these tests comes from the step's
        // own rules.
        conn->accountCheck = [](Bytes) -> Task<bool> { co_return true; };
    }
    // Builds a document the host accepts: the hello's nonce is repeated in the proof and the proof
    // names the host's key. The default is a first request; for Phase::bound the caller passes the
    // challenge it answers.
    ManualPacket::Body request(Phase phase = Phase::request, std::optional<UUID> challenge = std::nullopt) {
        ManualPacket::Body b;
        b.host = false;
        b.expiresAt = 1234;
        b.hello.sessionID = session;
        b.hello.publicKey = viewer.publicKey();
        b.hello.nonce = nonce;
        b.accountProof = ManualPacket::AccountProof{phase, own.publicKey(), nonce, challenge};
        return b;
    }
    // True means the document may go on to the connection. False covers both a refused document
    // and one that the step has dealt with itself, so tests look at the posts or at c->bound to
    // tell them apart.
    bool step(const ManualPacket::Body& b) { return Platform::runBlocking(conn->accountStep(b, *b.accountProof)); }
    // Unpacks each post back into a document. The list covers the whole test so far, so the counts
    // below add up instead of starting again.
    std::vector<ManualPacket::Body> challengesPosted() {
        std::vector<ManualPacket::Body> out;
        for (auto& p : requests("POST", "/signal")) {
            auto packet = Wire::decode<SavedConnection::Body>(p.body).at("packet");
            out.push_back(ManualPacket::read(packet).body());
        }
        return out;
    }
};

TEST_F(AccountStepTest, HostIssuesOneChallengePerRequestAndBindsOnce) {
    makeHost();
    EXPECT_FALSE(step(request()));
    auto posted = challengesPosted();
    ASSERT_EQ(posted.size(), 1u);
    const auto& answer = posted[0];
    ASSERT_TRUE(answer.accountProof && answer.accountProof->challenge);
    const UUID challenge = *answer.accountProof->challenge;
    EXPECT_EQ(answer.version, 1);
    EXPECT_TRUE(answer.host);
    EXPECT_EQ(answer.expiresAt, 1234);
    EXPECT_EQ(answer.hello.sessionID, session);
    EXPECT_EQ(answer.hello.publicKey, own.publicKey());
    // The challenge travels twice, in the proof and as the nonce of the host's hello, and both
    // must agree.
    EXPECT_EQ(answer.hello.nonce, challenge);
    EXPECT_EQ(answer.hello.name, "");
    EXPECT_FALSE(answer.hello.supportsCurtain);
    EXPECT_TRUE(answer.messages.empty());
    EXPECT_FALSE(answer.rejection || answer.codeRegistration || answer.codeRequestID);
    EXPECT_EQ(answer.accountProof->phase, Phase::challenge);
    EXPECT_EQ(answer.accountProof->hostKey, own.publicKey());
    EXPECT_EQ(answer.accountProof->viewerNonce, nonce);

    // The same request within 60 s gets the same challenge; after it a new one.
    loop().advance(seconds(59));
    EXPECT_FALSE(step(request()));
    ASSERT_EQ(challengesPosted().size(), 2u);
    EXPECT_EQ(challengesPosted()[1].accountProof->challenge, challenge);
    // Now 60.5 s after the first request. Asking again at 59 s repeated the challenge but did not
    // extend its life, so a bound document that answers it is refused and the next request gets a
    // new one.
    loop().advance(seconds(1.5));
    EXPECT_FALSE(step(request(Phase::bound, challenge))); // expired
    EXPECT_FALSE(step(request()));
    ASSERT_EQ(challengesPosted().size(), 3u);
    const UUID renewed = *challengesPosted()[2].accountProof->challenge;
    EXPECT_NE(renewed, challenge);

    // Another session of the same viewer also waits; binding removes every challenge of the key.
    const UUID first = session;
    session = UUID::random();
    EXPECT_FALSE(step(request()));
    // One entry for each session: the renewed challenge of the first and the new one of the
    // second. The expired challenge is no longer counted.
    EXPECT_EQ(conn->challenges.size(), 2u);
    session = first;
    // A wrong challenge is refused without using up the stored one, so the right answer on the
    // next line still succeeds.
    EXPECT_FALSE(step(request(Phase::bound, UUID::random())));
    EXPECT_TRUE(step(request(Phase::bound, renewed)));
    EXPECT_TRUE(conn->challenges.empty());
    // Four posts answer the four accepted requests: the first, its repeat, the renewed one and the
    // one from the second session. Bound documents are not answered by a post.
    EXPECT_EQ(challengesPosted().size(), 4u);
}

TEST_F(AccountStepTest, HostIgnoresWhatIsNotARequestForIt) {
    makeHost();
    struct Case {
        const char* name;
        std::function<void(ManualPacket::Body&)> change;
    } cases[] = {
        {"another host key", [](ManualPacket::Body& b) { b.accountProof->hostKey = Bytes(32, 9); }},
        {"the host's own key in the hello", [this](ManualPacket::Body& b) { b.hello.publicKey = own.publicKey(); }},
        {"nonce mismatch", [](ManualPacket::Body& b) { b.accountProof->viewerNonce = UUID::random(); }},
        {"with signals", [](ManualPacket::Body& b) { b.messages = {SignedSignal{Bytes(1, 1), Bytes(64, 2)}}; }},
        {"phase challenge", [](ManualPacket::Body& b) { b.accountProof->phase = Phase::challenge; }},
        {"a request with a challenge", [](ManualPacket::Body& b) { b.accountProof->challenge = UUID::random(); }},
        {"a host document", [](ManualPacket::Body& b) { b.host = true; }},
        {"a code request", [](ManualPacket::Body& b) { b.codeRequestID = kID; }},
    };
    // Every case starts from a fresh valid request and changes one thing, so the refusal is due to
    // that change.
    for (const auto& k : cases) {
        auto b = request();
        k.change(b);
        EXPECT_FALSE(step(b)) << k.name;
    }
    // An ignored document must leave no trace: a stored challenge would take up one of the limited
    // places, and a post would answer a sender that is not entitled to one.
    EXPECT_TRUE(conn->challenges.empty());
    EXPECT_TRUE(challengesPosted().empty());
}

TEST_F(AccountStepTest, HostTakesNoThirtyThirdViewer) {
    makeHost();
    // Fills the table directly with 32 different keys, each valid for another 60 s, so no place
    // can be freed by expiry when the next request comes.
    for (int i = 0; i < 32; ++i)
        conn->challenges[ChallengeKey{UUID::random(), Bytes(32, std::uint8_t(i)), UUID::random()}] =
            Challenge{UUID::random(), Platform::Clock::current().continuous() + seconds(60)};
    EXPECT_FALSE(step(request()));
    EXPECT_EQ(conn->challenges.size(), 32u);
    EXPECT_TRUE(challengesPosted().empty());
}

TEST_F(AccountStepTest, BoundDocumentsOfTheBoundConnectionPass) {
    makeHost();
    auto bound = request(Phase::bound, UUID::random());
    // The connection already holds this very proof, so the document passes though no challenge is
    // stored. It takes the peer's hello as well: with peerHello false the same document is
    // refused.
    c->proof = bound.accountProof;
    c->peerHello = true;
    conn->installConnection(c);
    EXPECT_TRUE(step(bound));
    c->peerHello = false;
    EXPECT_FALSE(step(bound));
    // With signals and not yet bound: refused.
    c->proof.reset();
    bound.messages = {SignedSignal{Bytes(1, 1), Bytes(64, 2)}};
    EXPECT_FALSE(step(bound));
}

TEST_F(AccountStepTest, ViewerBindsTheHostsChallenge) {
    conn = make(false, false, false);
    conn->route = route(false);
    conn->route->peerKey = own.publicKey();
    // Gives the double the state of a viewer that has sent its request. The session id and nonce
    // set here are what a challenge has to match.
    c->session = true;
    c->sid = session;
    c->nonce = nonce;
    conn->installConnection(c);
    // Each call draws a new challenge, so the documents of the ignored cases cannot be mistaken
    // for the accepted one.
    auto challenge = [&] {
        ManualPacket::Body b;
        b.host = true;
        b.hello.sessionID = session;
        b.hello.publicKey = own.publicKey();
        b.hello.nonce = UUID::random();
        b.accountProof = ManualPacket::AccountProof{Phase::challenge, own.publicKey(), nonce, UUID::random()};
        return b;
    };
    struct Case {
        const char* name;
        std::function<void(ManualPacket::Body&)> change;
    } ignored[] = {
        {"with signals", [](ManualPacket::Body& b) { b.messages = {SignedSignal{Bytes(1, 1), Bytes(64, 2)}}; }},
        {"another session", [](ManualPacket::Body& b) { b.hello.sessionID = UUID::random(); }},
        {"another nonce", [](ManualPacket::Body& b) { b.accountProof->viewerNonce = UUID::random(); }},
        {"another host key", [](ManualPacket::Body& b) { b.accountProof->hostKey = Bytes(32, 9); }},
        {"a rejection", [](ManualPacket::Body& b) { b.rejection = "account_auth_failed"; }},
    };
    for (const auto& k : ignored) {
        auto b = challenge();
        k.change(b);
        EXPECT_FALSE(step(b)) << k.name;
    }
    EXPECT_TRUE(c->bound.empty());
    auto b = challenge();
    // False although the challenge was accepted: the step has consumed it by binding the
    // connection, and there is nothing left to pass on. The proof recorded in c->bound is the sign
    // of success.
    EXPECT_FALSE(step(b));
    ASSERT_EQ(c->bound.size(), 1u);
    EXPECT_EQ(c->bound[0], *b.accountProof);
    // Later host documents carry the bound proof.
    b.accountProof->phase = Phase::bound;
    EXPECT_TRUE(step(b));
    // The proof must match as a whole; one with a different challenge is refused even though the
    // keys, session and nonce are right.
    b.accountProof->challenge = UUID::random();
    EXPECT_FALSE(step(b));
    EXPECT_TRUE(requests("POST", "/signal").empty());
}

// ---- approval through the account check ----

TEST_F(RoomTest, PinnedKeyIsReplacedOnlyThroughTheAccountCheck) {
    conn = make(true, false, false);
    conn->route = route(true);
    conn->route->peerKey = Bytes(32, 1);
    bool answer = true;
    conn->accountCheck = [&answer](Bytes) -> Task<bool> { co_return answer; };
    c->pendingKey = Bytes(32, 2);
    conn->installConnection(c);
    // Set by hand, since no packets are exchanged here; approve() acts on the connection waiting
    // in this field.
    conn->pending = c;
    // Asked directly, another key under the known route is refused.
    EXPECT_THROW(conn->approve(false), IdentityError);
    // The refusal comes before anything is changed, so the pinned key is the old one.
    EXPECT_EQ(conn->route->peerKey, Bytes(32, 1));
    Platform::LogCapture log;
    // The same key that was refused above is accepted here, because the account check has
    // confirmed it for this connection. The new key then takes the place of the pinned one in the
    // route.
    Platform::runBlocking(SavedConnection::authorizeAccountViewer(conn, c, conn->accountCheck, Bytes(32, 2)));
    EXPECT_EQ(c->approvals, 1);
    EXPECT_EQ(conn->route->peerKey, Bytes(32, 2));
    // The log shows the first four of the 32 bytes of each key, enough to tell them apart.
    EXPECT_TRUE(log.contains("viewer_key_replaced old=01010101 new=02020202"));
    // The confirmation is for that one approval only.
    c->pendingKey = Bytes(32, 3);
    conn->pending = c;
    EXPECT_THROW(conn->approve(false), IdentityError);
}

} // namespace
} // namespace Kaldrevian
