// The rooms service stand-in as clients meet it: a room that is deleted takes
// its signal sockets and waiting long polls with it, as the service does.
// Real TLS on loopback, both the fixture's own server and the shared origin.
#include "Platform/Core/Task.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/WebSocket.h"
#include "testing/RoomsFixture.h"
#include "testing/ServiceOrigin.h"

#include <gtest/gtest.h>

namespace {

using Platform::seconds;
using Testing::RoomsFixture;

const std::string kRoom = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";
const std::string kHostToken(64, 'b');
const std::string kViewerToken(64, 'c');

struct Service {
    std::unique_ptr<RoomsFixture> own;
    std::unique_ptr<Testing::ServiceOrigin> origin;
    RoomsFixture& rooms() { return own ? *own : origin->rooms(); }
    Platform::Web::TLSTrust trust() { return own ? own->trust() : origin->trust(); }
    std::string url(const std::string& basePath) { return own ? own->serverURL(basePath) : origin->baseURL(basePath); }
};

Service makeService(bool onOrigin) {
    Service s;
    if (onOrigin) s.origin = std::make_unique<Testing::ServiceOrigin>();
    else s.own = std::make_unique<RoomsFixture>();
    return s;
}

Platform::Web::Request request(const std::string& method, const std::string& url, const std::string& token,
                               std::optional<std::string> body = std::nullopt) {
    Platform::Web::Request r;
    r.method = method;
    r.url = *Platform::Web::URL::parse(url);
    r.timeout = seconds(20);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) {
        r.body = Platform::toBytes(*body);
        r.headers.emplace_back("Content-Type", "application/json");
    }
    return r;
}

std::shared_ptr<Platform::Web::WebSocket> openSocket(Service& s, const std::string& base, const std::string& room,
                                                     const std::string& token) {
    Platform::Web::WebSocketRequest r;
    std::string url = s.url(base);
    url.replace(0, 5, "wss"); // "https" -> "wss"
    r.url = *Platform::Web::URL::parse(url + "/rooms/" + room + "/signal?after=0");
    r.headers.emplace_back("Authorization", "Bearer " + token);
    r.timeout = seconds(20);
    return Platform::Web::WebSocket::connect(r, s.trust());
}

bool settle(const std::function<bool()>& done) { return Platform::MainActor::loop().runUntil(done, seconds(20)); }

// The close code a socket ended with, once its next receive fails.
std::optional<int> endedWith(const std::shared_ptr<Platform::Web::WebSocket>& socket) {
    try {
        Platform::runBlocking(socket->receive(), seconds(20));
    } catch (const Platform::Web::URLError&) {
        return socket->closeCode();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the socket did not end: " << e.what();
    }
    return std::nullopt;
}

TEST(RoomsFixtureTest, ADeletedRoomClosesItsSignalSocketsWith4003) {
    struct Case {
        const char* name;
        bool onOrigin;
        const char* base;
        bool hostDeletes;
    } cases[] = {
        {"own server, host deletes", false, "", true},
        {"own server, viewer deletes", false, "", false},
        {"own server under /direct, host deletes", false, "/direct", true},
        {"own server under /direct, viewer deletes", false, "/direct", false},
        {"shared origin under /direct, host deletes", true, "/direct", true},
        {"shared origin under /direct, viewer deletes", true, "/direct", false},
        {"shared origin, viewer deletes", true, "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto service = makeService(k.onOrigin);
        auto& rooms = service.rooms();
        rooms.addRoom(kRoom, RoomsFixture::Room{kHostToken, kViewerToken, {}, {}});
        rooms.addRoom(kOther, RoomsFixture::Room{kHostToken, kViewerToken, {}, {}});
        auto host = openSocket(service, k.base, kRoom, kHostToken);
        auto viewer = openSocket(service, k.base, kRoom, kViewerToken);
        auto bystander = openSocket(service, k.base, kOther, kHostToken);
        ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 3; }));

        Platform::Web::HTTPSClient client(service.trust());
        const std::string roomURL = service.url(k.base) + "/rooms/" + kRoom;
        // A refused delete ends nothing.
        auto refused = Platform::runBlocking(client.fetch(request("DELETE", roomURL, std::string(64, 'x'))), seconds(20));
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(rooms.openSocketCount(), 3u);

        auto deleted = Platform::runBlocking(
            client.fetch(request("DELETE", roomURL, k.hostDeletes ? kHostToken : kViewerToken)), seconds(20));
        EXPECT_EQ(deleted.status, 200);
        EXPECT_FALSE(rooms.room(kRoom));
        // Both ends of the room, the one that deleted it too, hear that it ended.
        EXPECT_EQ(endedWith(host), 4003);
        EXPECT_EQ(endedWith(viewer), 4003);
        EXPECT_EQ(rooms.openSocketCount(), 1u);

        // Another room's socket stays and still carries its packets.
        auto sent = Platform::runBlocking(client.fetch(request("POST", service.url(k.base) + "/rooms/" + kOther + "/signal",
                                                               kViewerToken, R"({"packet":"hello"})")),
                                          seconds(20));
        EXPECT_EQ(sent.status, 200);
        auto frame = Platform::runBlocking(bystander->receive(), seconds(20));
        EXPECT_EQ(frame.text(), R"({"cursor":1,"packet":"hello"})");
        EXPECT_TRUE(bystander->isOpen());
        bystander->cancel();
    }
}

TEST(RoomsFixtureTest, AWaitingLongPollOfADeletedRoomAnswersAtOnce) {
    for (bool onOrigin : {false, true}) {
        SCOPED_TRACE(onOrigin ? "shared origin" : "own server");
        auto service = makeService(onOrigin);
        auto& rooms = service.rooms();
        rooms.addRoom(kRoom, RoomsFixture::Room{kHostToken, kViewerToken, {}, {}});
        // Far longer than the wait below: only the delete can end the poll in time.
        rooms.setLongPollHold(std::chrono::seconds(120));
        auto client = std::make_shared<Platform::Web::HTTPSClient>(service.trust());
        const std::string roomURL = service.url("/direct") + "/rooms/" + kRoom;
        // Shared with the poll, which may outlive a failed check.
        auto polled = std::make_shared<std::optional<Platform::Web::Response>>();
        auto poll = [](std::shared_ptr<Platform::Web::HTTPSClient> c, Platform::Web::Request r,
                       std::shared_ptr<std::optional<Platform::Web::Response>> out) -> Platform::Task<void> {
            auto fetching = c->fetch(std::move(r));
            *out = co_await std::move(fetching);
        };
        auto polling = Platform::spawn(poll(client, request("GET", roomURL + "/signal", kViewerToken), polled));
        ASSERT_TRUE(settle([&] {
            for (const auto& r : rooms.requests())
                if (r.method == "GET" && r.path.ends_with("/signal")) return true;
            return false;
        }));
        auto deleted = Platform::runBlocking(client->fetch(request("DELETE", roomURL, kHostToken)), seconds(20));
        EXPECT_EQ(deleted.status, 200);
        ASSERT_TRUE(settle([&] { return polled->has_value(); }));
        EXPECT_EQ((*polled)->status, 404);
        EXPECT_EQ(Platform::toString((*polled)->body), R"({"error":"room_not_found"})");
    }
}

// A room keeps the newest 256 packets of each direction: cursors keep
// counting, and a read before the oldest held packet gets that one.
TEST(RoomsFixtureTest, ARoomHoldsItsNewestPacketsAndCursorsKeepCounting) {
    auto service = makeService(false);
    auto& rooms = service.rooms();
    rooms.addRoom(kRoom, RoomsFixture::Room{kHostToken, kViewerToken, {}, {}});
    Platform::Web::HTTPSClient client(service.trust());
    const std::string roomURL = service.url("/direct") + "/rooms/" + kRoom;
    for (int i = 1; i <= 300; ++i) {
        auto posted = Platform::runBlocking(
            client.fetch(request("POST", roomURL + "/signal", kViewerToken, "{\"packet\":\"p" + std::to_string(i) + "\"}")),
            seconds(20));
        ASSERT_EQ(Platform::toString(posted.body), "{\"cursor\":" + std::to_string(i) + "}");
    }
    auto read = [&](int after) {
        auto r = Platform::runBlocking(
            client.fetch(request("GET", roomURL + "/signal?after=" + std::to_string(after), kHostToken)), seconds(20));
        return Platform::toString(r.body);
    };
    // 300 - 256 = 44 packets are no longer held: the oldest held is the 45th.
    EXPECT_EQ(read(0), R"({"cursor":45,"packet":"p45"})");
    EXPECT_EQ(read(43), R"({"cursor":45,"packet":"p45"})");
    EXPECT_EQ(read(44), R"({"cursor":45,"packet":"p45"})");
    EXPECT_EQ(read(299), R"({"cursor":300,"packet":"p300"})");
    EXPECT_EQ(read(300), R"({"cursor":300})");
    EXPECT_EQ(rooms.room(kRoom)->toHost.size(), 300u);
    EXPECT_TRUE(rooms.room(kRoom)->toHost[43].empty());
}

} // namespace
