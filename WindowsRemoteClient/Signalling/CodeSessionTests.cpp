/*
 * Tests the route's checks and requests, then whole sessions against a relay fixture that plays
 * both the relay and the PC. The session tests run on a virtual clock: settle() runs the main loop
 * for network work, and advanceUntil() moves time in steps so that polls, hello repeats and
 * deadlines come due. Session callbacks append to vectors in the fixture, which the tests compare
 * with the expected texts and counts. TearDown() also searches the log lines gathered during each
 * session test for the token.
 */
#include "WindowsRemoteClient/Signalling/CodeSession.h"
#include "WindowsRemoteClient/Signalling/AccountAccess.h"
#include "WindowsRemoteClient/Signalling/AccountErrors.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/ServiceOrigin.h"
#include "testing/WindowsRoomFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace WindowsRemoteClient;
using Platform::seconds;

namespace {

// Failures are compared by their shown text, since onFailure hands over a string and no error
// type.
constexpr const char* codeInvalidText = "계정 연결 정보를 확인하지 못했습니다.";
constexpr const char* codeExpiredText = "연결 승인 시간이 만료되었습니다. 다시 연결해 주세요.";
constexpr const char* codeDisconnectedText = "계정 연결이 끊겼습니다. 다시 연결해 주세요.";
constexpr const char* allowText = "컴퓨터에서 연결을 허용해 주세요";

// All sixteen hex digits in order, twice, so the session ID derived from the room can be checked
// digit by digit.
const std::string room = "0123456789abcdef0123456789abcdef";
const std::string token = std::string(32, 'a') + std::string(32, '7');
// Different fill bytes give different keys; the tests use 1 for the PC and 2 for the viewer.
Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

// Turns a construction into one comparable string: the error's text, or "accepted" when nothing is
// thrown. An exception of another type is not caught and fails the test.
std::string codeTextOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Platform::Error& e) {
        return e.localizedDescription();
    }
    return "accepted";
}

} // namespace

TEST(WindowsCodeRoute, Construction) {
    // With the clock held still, the constructor sees the same now as the rows, so the limits of
    // 0, 180 and 181 s are exact.
    Platform::ScopedVirtualClock clock;
    const double now = Platform::wallSecondsSince1970();
    auto make = [&](const std::string& server, const std::string& r = room, const std::string& t = token,
                    Bytes host = key(1), Bytes viewer = key(2), double deadline = -1) {
        // A negative deadline stands for the default of 60 s ahead, because a default argument
        // cannot use the local now.
        return WindowsCodeRoute(server, r, t, host, viewer, deadline < 0 ? now + 60 : deadline, nullptr);
    };
    struct Row {
        const char* what;
        std::function<void()> build;
        const char* result;
    };
    // Differs from the valid room only in the case of its last character, so length and hex digits
    // cannot be the reason for the refusal.
    std::string upperRoom = room;
    upperRoom[31] = 'F';
    const std::vector<Row> rows = {
        {"path /direct/", [&] { make("https://relay.example/direct/"); }, "accepted"},
        {"path /direct", [&] { make("https://relay.example/direct"); }, "accepted"},
        {"no path", [&] { make("https://relay.example"); }, "accepted"},
        {"path /", [&] { make("https://relay.example/"); }, "accepted"},
        {"percent-encoded /direct", [&] { make("https://relay.example/%64irect"); }, "accepted"},
        {"path /other", [&] { make("https://relay.example/other"); }, codeInvalidText},
        {"path /direct/x", [&] { make("https://relay.example/direct/x"); }, codeInvalidText},
        {"explicit port", [&] { make("https://relay.example:8443/direct"); }, "accepted"},
        {"query", [&] { make("https://relay.example/direct?x=1"); }, codeInvalidText},
        {"fragment", [&] { make("https://relay.example/direct#f"); }, codeInvalidText},
        {"user", [&] { make("https://u@relay.example/direct"); }, codeInvalidText},
        {"password", [&] { make("https://u:p@relay.example/direct"); }, codeInvalidText},
        {"scheme http", [&] { make("http://relay.example/direct"); }, codeInvalidText},
        {"scheme HTTPS as written", [&] { make("HTTPS://relay.example/direct"); }, codeInvalidText},
        {"no host", [&] { make("https:/direct"); }, codeInvalidText},
        {"room with one upper-case letter", [&] { make("https://relay.example", upperRoom); }, codeInvalidText},
        {"room of 31", [&] { make("https://relay.example", room.substr(1)); }, codeInvalidText},
        {"token of 63", [&] { make("https://relay.example", room, token.substr(1)); }, codeInvalidText},
        {"token of 65", [&] { make("https://relay.example", room, token + "a"); }, codeInvalidText},
        {"equal keys", [&] { make("https://relay.example", room, token, key(3), key(3)); }, codeInvalidText},
        {"short host key", [&] { make("https://relay.example", room, token, Bytes(31, 1), key(2)); }, codeInvalidText},
        {"deadline 180 s ahead", [&] { make("https://relay.example", room, token, key(1), key(2), now + 180); }, "accepted"},
        {"deadline 181 s ahead", [&] { make("https://relay.example", room, token, key(1), key(2), now + 181); }, codeInvalidText},
        {"deadline now", [&] { make("https://relay.example", room, token, key(1), key(2), now); }, codeInvalidText},
    };
    for (const auto& r : rows) EXPECT_EQ(codeTextOf(r.build), r.result) << r.what;
    // The room's 32 digits become the session ID, with dashes after digits 8, 12, 16 and 20.
    EXPECT_EQ(lowerCaseText(make("https://relay.example").sessionID()), "01234567-89ab-cdef-0123-456789abcdef");
}

TEST(WindowsCodeRoute, RequestsUnderBothBases) {
    Platform::ScopedVirtualClock clock;
    const double deadline = Platform::wallSecondsSince1970() + 60;
    // The same requests must come out below a bare host and below "/direct", with the port kept in
    // both cases.
    for (const std::string base : {"", "/direct"}) {
        WindowsCodeRoute route("https://relay.example:9443" + base, room, token, key(1), key(2), deadline, nullptr);
        auto state = route.roomRequest("/state", "GET");
        EXPECT_EQ(state.url.absoluteString(), "https://relay.example:9443" + base + "/rooms/" + room + "/state");
        EXPECT_EQ(state.method, "GET");
        EXPECT_EQ(state.timeout, seconds(10));
        EXPECT_FALSE(state.body);
        // Exactly one header, so the bearer token is the only thing a request adds; the signal
        // request must carry the same list.
        ASSERT_EQ(state.headers.size(), 1u);
        EXPECT_EQ(state.headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer " + token}));
        auto signal = route.signalRequest();
        EXPECT_EQ(signal.url.absoluteString(),
                  "wss://relay.example:9443" + base + "/rooms/" + room + "/signal?transport=windows-v1");
        EXPECT_EQ(signal.headers, state.headers);
        // An empty suffix addresses the room itself, without a trailing slash.
        auto del = route.roomRequest("", "DELETE");
        EXPECT_EQ(del.url.absoluteString(), "https://relay.example:9443" + base + "/rooms/" + room);
        EXPECT_EQ(del.method, "DELETE");
        EXPECT_EQ(del.url.absoluteString().find(token), std::string::npos) << "the token is never in a URL";
    }
}

namespace {

// Session ID and nonce are random, so two calls never stand for the same hello; the tests go by
// the kind and number of messages, not by these values.
SignalMessage codeHelloFrom(const Bytes& k, std::string name = "PC") {
    SignalHello h;
    h.sessionID = UUID::random();
    h.publicKey = k;
    h.nonce = UUID::random();
    h.name = std::move(name);
    return SignalMessage::hello(h);
}

// A relay room on its own port (base "") or on a ServiceOrigin (base "/direct"), in virtual time.
struct WindowsCodeSessionTest : ::testing::Test {
    // Declared first, so it is set up before the relay and the session and, as members are
    // destroyed in reverse order, outlives both.
    Platform::ScopedVirtualClock clock;
    Testing::WindowsRoomFixture relay;
    std::shared_ptr<WindowsCodeSession> session;
    std::vector<std::string> statuses, failures;
    std::vector<std::vector<WindowsICEServer>> readies;
    std::vector<SignalMessage> messages;
    // Guards hostTexts, which the relay's host callback fills while a test reads its size through
    // hostCount().
    std::mutex hostLock;
    std::vector<std::string> hostTexts;
    // Set to false for a PC that stays silent: hellos are still recorded but get no reply.
    bool answerHello = true;
    std::mutex logLock;
    std::vector<std::string> logLines;
    int observer = -1;

    void SetUp() override {
        Platform::InfoPlist::overrideMain(Platform::Json::parse(R"({"WindowsSTUNHost3478":"stun.test.invalid"})"));
        // Installed before the room exists, so the session's log lines are gathered from the
        // start.
        observer = Platform::Log::addObserver([this](const Platform::Log::Record& r) {
            std::string all = r.line;
            // The fields are joined to the line, so a token in a field value is found as well as
            // one in the text.
            for (const auto& f : r.fields) all += " " + f.key + "=" + f.value;
            std::lock_guard g(logLock);
            logLines.push_back(all);
        });
        relay.addRoom(room, token);
        relay.setHost(room, [this](const std::string& text) {
            {
                // The inner block ends the lock before the reply is sent, so hostLock is not held
                // during the call into the relay.
                std::lock_guard g(hostLock);
                hostTexts.push_back(text);
            }
            if (answerHello && text.find("\"hello\"") != std::string::npos)
                relay.sendToSockets(room, encodeText(codeHelloFrom(key(1))));
        });
    }
    // Dropping the session stops it and starts the room's deletion. The loop then runs on for 0.2
    // s with the observer still in place, so that log lines from the shutdown are searched too.
    // The settings override is replaced by an empty object, so the STUN host does not reach later
    // tests.
    void TearDown() override {
        session.reset();
        settle([] { return false; }, 0.2);
        Platform::Log::removeObserver(observer);
        Platform::InfoPlist::overrideMain(Platform::Json::Value::object());
        std::lock_guard g(logLock);
        for (const auto& l : logLines) EXPECT_EQ(l.find(token), std::string::npos) << "a log line holds the token: " << l;
    }
    Platform::RunLoop& loop() { return Platform::MainActor::loop(); }
    // Runs the main loop until pred holds or the limit passes, without advancing the virtual
    // clock. With a predicate that is always false it simply gives pending work that much time,
    // which is how the tests check that nothing more happens.
    bool settle(const std::function<bool()>& pred, double realSeconds = 30) { return loop().runUntil(pred, seconds(realSeconds)); }
    // Checks pred, waits for idle if one is given, then advances by step. Both ends count: s = 5
    // with a step of 0.5 gives eleven steps, or 5.5 s of virtual time. A predicate that never
    // holds also costs the final wait of 10 s, so such calls are slow but let time pass.
    bool advanceUntil(const std::function<bool()>& pred, double s, double step = 0.5,
                      const std::function<bool()>& idle = {}) {
        for (double done = 0; done <= s; done += step) {
            if (settle(pred, 0.05)) return true;
            // Time moves only once the network work the test waits for is done.
            if (idle) settle([&] { return pred() || idle(); });
            loop().advance(seconds(step));
        }
        return settle(pred, 10);
    }
    size_t hostCount() {
        std::lock_guard g(hostLock);
        return hostTexts.size();
    }
    // Builds a session with recording callbacks but does not start it, so a test can still change
    // callbacks. A session from an earlier call loses its handle at the assignment and is thereby
    // stopped.
    void make(const std::string& server, double ahead = 120) {
        WindowsCodeRoute route(server, room, token, key(1), key(2), Platform::wallSecondsSince1970() + ahead,
                               nullptr, relay.trust());
        session = WindowsCodeSession::make(route);
        session->onStatus = [this](const std::string& s) { statuses.push_back(s); };
        session->onFailure = [this](const std::string& f) { failures.push_back(f); };
        session->onMessage = [this](const SignalMessage& m) { messages.push_back(m); };
        // The callback is stored in the session itself; a strong pointer here would form a cycle,
        // and the last handle would never go.
        std::weak_ptr<WindowsCodeSession> weak = session;
        session->onReady = [this, weak](const std::vector<WindowsICEServer>& servers) {
            readies.push_back(servers);
            if (auto s = weak.lock()) s->send(codeHelloFrom(key(2), "viewer"));
        };
    }
    // The state poll has its answer and sleeps in its pause: only then may time
    // move, or a slow answer would let the clock run past polls not yet made.
    bool pollAsleep() {
        // Each pending answer gives one status, so as many statuses as state requests means that
        // no request is still open. The timer due within 1 s then shows that the pause has really
        // begun.
        const auto next = loop().nextTimerDeadline();
        return size_t(std::count(statuses.begin(), statuses.end(), allowText)) >= requestsOf("GET", "/state") && next &&
               *next <= Platform::Clock::current().uptime() + seconds(1);
    }
    // Matches the end of the path, so the same call works with and without a "/direct" prefix. The
    // length is compared first, because the unsigned subtraction would wrap for a path shorter
    // than the suffix.
    size_t requestsOf(const std::string& method, const std::string& suffix) {
        auto all = relay.requests();
        return size_t(std::count_if(all.begin(), all.end(), [&](const auto& r) {
            return r.method == method && r.path.size() >= suffix.size() &&
                   r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0;
        }));
    }
};

} // namespace

// The full course: pending, accepted, hellos both ways, stop. The room is accepted only after the
// first pending status, so the poll must come round again to notice it.
TEST_F(WindowsCodeSessionTest, AcceptedRoomCarriesTheHellosAndEndsWithOneDelete) {
    make(relay.baseURL());
    session->start();
    ASSERT_TRUE(settle([&] { return !statuses.empty(); }));
    EXPECT_EQ(statuses[0], allowText);
    relay.acceptWindowsRoom(room);
    // Time moves for the poll's pause only: the hellos repeat each second until the PC's comes.
    ASSERT_TRUE(advanceUntil([&] { return relay.socketCount(room) == 1; }, 5, 0.5, [&] { return pollAsleep(); }));
    ASSERT_TRUE(settle([&] { return !messages.empty(); }));
    EXPECT_EQ(statuses.back(), "컴퓨터 연결 중…");
    ASSERT_EQ(readies.size(), 1u);
    ASSERT_EQ(readies[0].size(), 1u);
    EXPECT_EQ(readies[0][0].urls, std::vector<std::string>{"stun:stun.test.invalid:3478"});
    EXPECT_TRUE(session->hasReceivedHello());
    for (const auto& r : relay.requests()) {
        EXPECT_EQ(r.header("Authorization"), "Bearer " + token) << r.method << " " << r.path;
        // A position of 0 means that the path starts with the room's own prefix.
        EXPECT_EQ(r.path.find("/rooms/" + room), 0u) << r.path;
    }
    auto upgrades = relay.requests();
    EXPECT_TRUE(std::any_of(upgrades.begin(), upgrades.end(), [](const auto& r) {
        return r.path == "/rooms/" + room + "/signal" && r.query == "transport=windows-v1";
    }));
    // The hello from onReady and the hello task's first pass at once; after the
    // PC's hello it is not repeated.
    ASSERT_TRUE(settle([&] { return hostCount() == 2; }));
    // Gives a wrongly continuing hello task more than five virtual seconds to send again before
    // the count is compared once more.
    advanceUntil([] { return false; }, 5);
    EXPECT_EQ(hostCount(), 2u);

    // The second call must change nothing: the checks below expect one DELETE and one close code
    // for the two stops.
    session->stop();
    session->stop();
    ASSERT_TRUE(settle([&] { return !relay.roomExists(room); }));
    // The room is already gone here; the extra 0.2 s would let a second DELETE show up before the
    // count.
    settle([] { return false; }, 0.2);
    EXPECT_EQ(requestsOf("DELETE", "/rooms/" + room), 1u);
    EXPECT_TRUE(failures.empty());
    ASSERT_TRUE(settle([&] { return !relay.closeCodes(room).empty(); }));
    settle([] { return false; }, 0.2);
    EXPECT_EQ(relay.closeCodes(room), (std::vector<std::optional<int>>{1001})) << "one close 1001";
}

// The relay is mounted behind another server, so the session must trust that origin's certificate
// and keep the prefix in its requests. The room is accepted beforehand, so the first poll succeeds
// and no time has to move.
TEST_F(WindowsCodeSessionTest, TheDirectBaseOnAServiceOrigin) {
    Testing::ServiceOrigin origin;
    origin.mount("/direct/rooms", [this](const auto& req, auto reply) { relay.serve(req, std::move(reply)); },
                 relay.webSockets());
    relay.acceptWindowsRoom(room);
    WindowsCodeRoute route(origin.baseURL("/direct"), room, token, key(1), key(2), Platform::wallSecondsSince1970() + 60,
                           nullptr, origin.trust());
    session = WindowsCodeSession::make(route);
    session->onMessage = [this](const SignalMessage& m) { messages.push_back(m); };
    session->onFailure = [this](const std::string& f) { failures.push_back(f); };
    std::weak_ptr<WindowsCodeSession> weak = session;
    session->onReady = [weak](const std::vector<WindowsICEServer>&) {
        if (auto s = weak.lock()) s->send(codeHelloFrom(key(2)));
    };
    session->start();
    // Waiting for a failure as well ends the wait early when something goes wrong, and the next
    // line then prints its text.
    ASSERT_TRUE(settle([&] { return !messages.empty() || !failures.empty(); }));
    ASSERT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(requestsOf("GET", "/direct/rooms/" + room + "/state"), 1u);
    // Dropped without stop(), to check that releasing the last handle is enough to end the session
    // and delete the room.
    session.reset();
    ASSERT_TRUE(settle([&] { return !relay.roomExists(room); })) << "a dropped session deletes its room";
    EXPECT_EQ(requestsOf("DELETE", "/direct/rooms/" + room), 1u);
}

// With a deadline 10 s ahead the polls fall at about 0 to 9 s, which makes ten pending statuses;
// the pass at 10 s finds the deadline reached. The bounds of 9 and 11 leave room for the
// half-second steps.
TEST_F(WindowsCodeSessionTest, APendingRoomExpiresAtItsDeadline) {
    make(relay.baseURL(), 10);
    session->start();
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 15, 0.5, [&] { return pollAsleep(); }));
    EXPECT_EQ(failures, std::vector<std::string>{codeExpiredText});
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), allowText), 9);
    EXPECT_LE(std::count(statuses.begin(), statuses.end(), allowText), 11);
    EXPECT_TRUE(session->isClosed());
}

// Each row gives one scripted answer that must end the session with the invalid-answer text at the
// first poll, so no virtual time is needed.
TEST_F(WindowsCodeSessionTest, StateAnswersOtherThanA200WithASmallBodyFail) {
    std::string large = R"({"state":"pending","x":")";
    // The opening part has 24 characters and the closing part 2, so 999 fillers make 1,025 bytes,
    // one above the limit. The state itself is "pending", which leaves the size as the reason for
    // the failure.
    large += std::string(1025 - large.size() - 2, 'x') + "\"}";
    ASSERT_EQ(large.size(), 1025u);
    const std::vector<std::pair<const char*, Testing::WindowsRoomFixture::StateAnswer>> rows = {
        {"204", {204, "", {}}},
        {"1,025 bytes", {200, large, {}}},
        {"302", {302, "", {{"Location", "https://127.0.0.1:1/elsewhere"}}}},
        {"another state", {200, R"({"state":"declined"})", {}}},
    };
    for (const auto& [what, answer] : rows) {
        // Added anew for each row, because the failed session before it has deleted the room.
        relay.addRoom(room, token);
        relay.scriptState(room, answer);
        failures.clear();
        make(relay.baseURL());
        session->start();
        ASSERT_TRUE(settle([&] { return !failures.empty(); })) << what;
        EXPECT_EQ(failures, std::vector<std::string>{codeInvalidText}) << what;
        session.reset();
        // Waits for the old room to go, so that its late DELETE cannot remove the room the next
        // row adds.
        settle([&] { return !relay.roomExists(room); });
    }
}

TEST_F(WindowsCodeSessionTest, RelayErrorObjects) {
    // The PC must stay silent at first, or its hello would come before the first error object and
    // change how that is judged.
    answerHello = false;
    relay.acceptWindowsRoom(room);
    make(relay.baseURL());
    session->start();
    ASSERT_TRUE(settle([&] { return relay.socketCount(room) == 1; }));
    relay.sendToSockets(room, R"({"error":"peer_not_connected"})");
    // Lets the session read the error object; the absence of a failure only means something after
    // this wait.
    settle([] { return false; }, 0.3);
    EXPECT_TRUE(failures.empty());
    relay.sendToSockets(room, encodeText(codeHelloFrom(key(1))));
    ASSERT_TRUE(settle([&] { return !messages.empty(); }));
    // The same text as before, but now after the PC's hello, so it ends the session.
    relay.sendToSockets(room, R"({"error":"peer_not_connected"})");
    ASSERT_TRUE(settle([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{codeDisconnectedText});
    ASSERT_TRUE(settle([&] { return !relay.roomExists(room); })) << "the failed session deletes its room";

    relay.addRoom(room, token);
    relay.acceptWindowsRoom(room);
    failures.clear();
    make(relay.baseURL());
    session->start();
    ASSERT_TRUE(settle([&] { return relay.socketCount(room) == 1; }));
    // An unknown error is fatal even before the PC's hello; only peer_not_connected is tolerated
    // then.
    relay.sendToSockets(room, R"({"error":"x"})");
    ASSERT_TRUE(settle([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{codeDisconnectedText});
}

// The room is still pending, so there is no socket when the sender task runs. A message sent too
// early is not held back for later but reported as a lost connection.
TEST_F(WindowsCodeSessionTest, AHelloBeforeTheSocketEndsTheSession) {
    make(relay.baseURL());
    session->start();
    session->send(codeHelloFrom(key(2)));
    ASSERT_TRUE(settle([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{codeDisconnectedText});
    EXPECT_TRUE(session->isClosed());
}

TEST_F(WindowsCodeSessionTest, QueueLimits) {
    answerHello = false;
    relay.acceptWindowsRoom(room);
    make(relay.baseURL());
    // Without onReady no hello is sent on its own, so the queue holds just what this test puts
    // there.
    session->onReady = nullptr;
    session->start();
    ASSERT_TRUE(settle([&] { return relay.socketCount(room) == 1; }));
    // Measures the message with an empty name and fills the rest with a one-byte letter, so the
    // encoded text has exactly the wanted size.
    auto ofSize = [](size_t bytes) {
        auto m = codeHelloFrom(key(2), "");
        const size_t bare = encodeText(m).size();
        std::get<SignalMessage::Hello>(m.value)._0.name = std::string(bytes - bare, 'n');
        return m;
    };
    session->send(ofSize(262'144));
    EXPECT_TRUE(failures.empty()) << "exactly 262,144 bytes";
    // Small messages, so that the number of entries and not their size reaches the limit. The loop
    // below goes by pendingCount(), so it fills the queue to 128 whether or not the sender has
    // already taken the first entry.
    SignedSignal s;
    s.body = Bytes(8, 'x');
    s.signature = Bytes(64, 2);
    while (session->pendingCount() < 128 && failures.empty()) session->send(SignalMessage::signedSignal(s));
    EXPECT_TRUE(failures.empty());
    // Refused inside send() itself, so the failure is there at once and the loop need not run
    // before the check.
    session->send(SignalMessage::signedSignal(s));
    EXPECT_EQ(failures, std::vector<std::string>{codeInvalidText}) << "a 129th";
}

TEST_F(WindowsCodeSessionTest, WithoutThePCsHelloTheHelloIsRepeatedForTwentySeconds) {
    answerHello = false;
    relay.acceptWindowsRoom(room);
    make(relay.baseURL());
    session->start();
    // The limit of 25 s leaves room for the 20 s wait, which starts only after the socket is made.
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 25, 0.5));
    EXPECT_EQ(failures, std::vector<std::string>{codeDisconnectedText});
    EXPECT_TRUE(session->isClosed()) << "the report ends the session";
    settle([&] { return !relay.roomExists(room); });
    // About one a second; a write still queued at the stop is dropped.
    EXPECT_GE(hostCount(), 15u);
    // The hello from onReady and the passes at 0 to 19 s make 21; the bounds allow for a dropped
    // write and for timing.
    EXPECT_LE(hostCount(), 22u);
    advanceUntil([] { return false; }, 5);
    EXPECT_EQ(failures.size(), 1u) << "nothing further is reported";
}

// Runs without a virtual clock, because the request's real time-out is what is measured.
TEST(WindowsCodeRouteDelete, AnUnreachableRelayReturnsAfterTheTimeOut) {
    // A listener that never answers TLS.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, so the system picks a free one, which is read back below and converted
    // from network byte order for the URL. Connections complete through the backlog, though
    // nothing accepts them, so the client gets as far as waiting for TLS.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    WindowsCodeRoute route("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), room, token, key(1), key(2),
                           Platform::wallSecondsSince1970() + 60, nullptr);
    const auto began = std::chrono::steady_clock::now();
    // The 40 s limit is well above the 10 s time-out, so it is the request that ends the wait; its
    // failure must not come out of deleteRoom().
    EXPECT_NO_THROW(Platform::runBlocking(route.deleteRoom(), seconds(40)));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The lower bound shows that the call waited for the time-out instead of failing at once; the
    // upper one leaves slack for a busy machine.
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 30.0);
    ::close(fd);
}
