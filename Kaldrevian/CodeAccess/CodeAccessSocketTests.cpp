// The host's request socket and its polling form against the code service
// fixture over real TLS. The ping schedule and the back-off run in virtual
// time: real time passes only for the fixture to see a frame (settle), and
// advance() moves the clocks.
#include "Kaldrevian/CodeAccess/tests/CodeAccessTestSupport.h"
#include "Platform/Core/Bytes.h"

namespace Kaldrevian::CodeAccessTesting {
namespace {

const char* const kSocketWaiting = "코드 연결 대기 중";
const char* const kRetrying = "코드 연결 대기를 다시 준비하고 있어요.";

class CodeSocketTest : public CodeAccessHarness {
protected:
    std::shared_ptr<CodeAccess> access;
    std::vector<CodeAccess::Session> delivered;

    std::string hostID() const { return access->record()->id; }
    // Registers and waits until the socket is open and its first list handled.
    void start(CodeAccess::Network network = {}) {
        const bool polling = bool(network);
        access = make(true, std::move(network));
        access->onRequest = [this](const CodeAccess::Session& s) { delivered.push_back(s); };
        run(access->registerHost(server()));
        if (!polling) {
            ASSERT_TRUE(settle([&] { return codes.openSocketCount() == 1 && access->socket(); }));
        }
    }
    size_t upgrades() {
        size_t n = 0;
        for (auto& r : codes.requests())
            if (r.method == "GET" && r.header("Upgrade")) ++n;
        return n;
    }
    size_t polls() {
        size_t n = 0;
        for (auto& r : codes.requests())
            if (r.method == "GET" && !r.header("Upgrade")) ++n;
        return n;
    }
    // The socket failed and the worker waits.
    bool failedAndWaiting() { return !access->socket() && access->status() == kRetrying; }

    std::string entryID(int i, const std::string& prefix = "") const {
        char tail[31];
        std::snprintf(tail, sizeof tail, "%030d", i);
        return (prefix.empty() ? hostID().substr(0, 2) : prefix) + tail;
    }
    std::string entry(int i, const std::string& prefix = "", std::int64_t expiresIn = 100,
                      std::string token = std::string(64, 'd'), size_t keyBytes = 32) const {
        return R"({"id":")" + entryID(i, prefix) + R"(","token":")" + token + R"(","viewerKey":")" +
               Platform::base64Encode(Bytes(keyBytes, std::uint8_t(i))) +
               R"(","expiresAt":)" + std::to_string(CodeAccess::nowSeconds() + expiresIn) + "}";
    }
    static std::string list(const std::vector<std::string>& entries) {
        std::string out = R"({"requests":[)";
        for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
        return out + "]}";
    }
    std::vector<std::string> deliveredIDs() const {
        std::vector<std::string> ids;
        for (const auto& s : delivered) ids.push_back(s.route.id);
        return ids;
    }
    void TearDown() override {
        if (access) access->stopListening();
        CodeAccessHarness::TearDown();
    }
};

// The loop handles network events while it moves the clock, so a frame sent
// at a timer's deadline reaches the fixture anywhere between that deadline and
// where the advance stopped.
TEST_F(CodeSocketTest, PingsGoOutAfter20sThen28sApart) {
    start();
    const double t0 = Platform::continuousSeconds();
    loop().advance(seconds(19.9));
    idle();
    EXPECT_TRUE(codes.pings().empty());
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return codes.pings().size() == 1; }));
    EXPECT_GE(codes.pings()[0].continuousSeconds - t0, 20.0 - 1e-6);
    EXPECT_LE(codes.pings()[0].continuousSeconds - t0, 20.1 + 1e-6);
    EXPECT_EQ(codes.pings()[0].hostID, hostID());
    // The answer is handled before the clock passes the 8 s answer deadline.
    ASSERT_TRUE(settle([&] { return !access->pingOutstanding(); }));
    loop().advance(seconds(27.8));
    idle();
    EXPECT_EQ(codes.pings().size(), 1u);
    loop().advance(seconds(0.3));
    ASSERT_TRUE(settle([&] { return codes.pings().size() == 2; }));
    EXPECT_GE(codes.pings()[1].continuousSeconds - t0, 48.0 - 1e-6);
    EXPECT_LE(codes.pings()[1].continuousSeconds - t0, 48.2 + 1e-6);
    EXPECT_EQ(upgrades(), 1u);
    EXPECT_EQ(access->status(), kSocketWaiting);
}

TEST_F(CodeSocketTest, AnUnansweredPingClosesTheSocketAndItReconnects) {
    start();
    codes.stopReading(hostID(), true);
    idle(0.3);
    loop().advance(seconds(20.1));
    idle();
    EXPECT_TRUE(codes.pings().empty());
    loop().advance(seconds(7.8));
    idle();
    EXPECT_TRUE(access->socket());
    EXPECT_TRUE(codes.closeCodes().empty());
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return failedAndWaiting(); }));
    // The fixture reads again and sees the close the host sent.
    codes.stopReading(hostID(), false);
    ASSERT_TRUE(settle([&] { return !codes.closeCodes().empty(); }));
    EXPECT_EQ(codes.closeCodes()[0], 1001);
    EXPECT_EQ(upgrades(), 1u);
    loop().advance(seconds(1.8)); // 29.9 s
    idle();
    EXPECT_EQ(upgrades(), 1u);
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return upgrades() == 2 && codes.openSocketCount() == 1 && access->socket(); }));
    ASSERT_TRUE(settle([&] { return access->status() == kSocketWaiting; }));
    EXPECT_TRUE(access->listening());
}

// A service that lost its state refuses the socket of a host it no longer
// knows (404) or whose token it gives to another (403): the host registers
// again, once, and waits with the new code; any other refusal only waits.
TEST_F(CodeSocketTest, ASocketRefusedAsAnUnknownHostRegistersAgain) {
    for (int status : {404, 403}) {
        SCOPED_TRACE(status);
        start();
        const std::string oldID = hostID(), oldCode = access->code();
        const auto puts = [&] {
            size_t n = 0;
            for (auto& r : codes.requests())
                if (r.method == "PUT") ++n;
            return n;
        };
        const size_t registeredBefore = puts();
        codes.script("GET", "/direct/code-hosts/" + oldID + "/requests", {status, R"({"error":"not_found"})", 1});
        // The new registration's code differs from the stored one: the record is replaced.
        codes.script("PUT", "/direct/code-hosts/" + oldID, {200, R"({"purpose":"permanent-code","code":"0000000001"})", 1});
        codes.closeSockets(1011);
        ASSERT_TRUE(settle([&] { return failedAndWaiting() || puts() > registeredBefore; }));
        loop().advance(seconds(2.1));
        ASSERT_TRUE(settle([&] { return access->listening() && access->socket() && hostID() != oldID; }));
        EXPECT_EQ(puts(), registeredBefore + 2);
        EXPECT_EQ(access->replacedCodeReason, "the code service no longer knows the saved code");
        EXPECT_NE(access->code(), oldCode);
        EXPECT_EQ(codes.codeOf(hostID()), access->code());
        ASSERT_TRUE(settle([&] { return access->status() == kSocketWaiting; }));
        access->stopListening();
        codes.clearScripts();
        codes.clearRequests();
    }
}

TEST_F(CodeSocketTest, ConsecutiveFailuresWaitLongerUpTo30s) {
    start();
    const std::string path = "/direct/code-hosts/" + hostID() + "/requests";
    codes.script("GET", path, {503, R"({"error":"unavailable"})"});
    codes.closeSockets(1011);
    ASSERT_TRUE(settle([&] { return failedAndWaiting(); }));
    std::vector<double> waits;
    for (int n = 1; n <= 14; ++n) waits.push_back(2.0 * n);
    waits.push_back(30);
    waits.push_back(30);
    // A failure is handled between its attempt's arrival at the fixture and
    // where the clock stopped (the loop handles network events while it moves
    // the clock), so each wait is bounded from both of those times.
    auto lastUpgradeAt = [&] {
        double at = 0;
        for (auto& r : codes.requests())
            if (r.method == "GET" && r.header("Upgrade")) at = r.continuousSeconds;
        return at;
    };
    double failedAfter = lastUpgradeAt();
    for (size_t i = 0; i < waits.size(); ++i) {
        const size_t before = upgrades();
        const double stopped = Platform::continuousSeconds();
        loop().advance(seconds(failedAfter + waits[i] - 0.05 - stopped));
        idle(0.05);
        EXPECT_EQ(upgrades(), before) << "failure " << i + 1;
        loop().advance(seconds(stopped + waits[i] + 0.05 - Platform::continuousSeconds()));
        // Sixteen TLS attempts in a row: under the sanitizers on a loaded
        // machine one can take longer than settle's usual 10 s.
        ASSERT_TRUE(settle([&] { return upgrades() == before + 1 && failedAndWaiting(); }, 30)) << "failure " << i + 1;
        failedAfter = lastUpgradeAt();
    }
    // A handled message resets the count: the next failure waits 2 s.
    codes.clearScripts();
    loop().advance(seconds(30));
    ASSERT_TRUE(settle([&] { return access->socket() && access->status() == kSocketWaiting; }));
    const size_t before = upgrades();
    codes.closeSockets(1011);
    ASSERT_TRUE(settle([&] { return failedAndWaiting(); }));
    loop().advance(seconds(1.9));
    idle(0.05);
    EXPECT_EQ(upgrades(), before);
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return upgrades() == before + 1; }));
}

TEST_F(CodeSocketTest, MessagesHandOverEachPendingRequestOnce) {
    start();
    auto send = [&](const std::string& text) { codes.sendText(hostID(), text); };
    send(list({entry(1)}));
    ASSERT_TRUE(settle([&] { return delivered.size() == 1; }));
    const auto& first = delivered[0];
    EXPECT_EQ(first.route.server, validatedServerURL(server()));
    EXPECT_EQ(first.route.id, entryID(1));
    EXPECT_EQ(first.route.token, std::string(64, 'd'));
    EXPECT_EQ(first.route.peerKey, Bytes(32, 1));
    EXPECT_EQ(first.route.name, "연결 요청");
    EXPECT_FALSE(first.route.viewerToken || first.route.accountRoute);
    EXPECT_EQ(first.hostID, hostID());
    EXPECT_EQ(first.code, access->code());
    EXPECT_EQ(first.deadline, clock->wallNow() + std::chrono::seconds(100));
    EXPECT_FALSE(first.platform || first.viewerKey);

    // Listed again: not again.
    send(list({entry(1)}));
    send(list({entry(1), entry(2)}));
    ASSERT_TRUE(settle([&] { return delivered.size() == 2; }));
    EXPECT_EQ(deliveredIDs().back(), entryID(2));
    // Gone and listed again: again.
    send(list({entry(2)}));
    send(list({entry(1), entry(2)}));
    ASSERT_TRUE(settle([&] { return delivered.size() == 3; }));
    EXPECT_EQ(deliveredIDs().back(), entryID(1));
    // More than three valid entries: the three newest (latest expiry, then
    // the later listed), oldest first; invalid ones do not count.
    send(list({entry(3, "", 90), entry(4), entry(20, "ff"), entry(5), entry(6), entry(21, "", 181)}));
    ASSERT_TRUE(settle([&] { return delivered.size() == 6; }));
    const auto taken = deliveredIDs();
    EXPECT_EQ(std::vector<std::string>(taken.end() - 3, taken.end()),
              (std::vector<std::string>{entryID(4), entryID(5), entryID(6)}));
    EXPECT_FALSE(access->handled().contains(entryID(3)));
    // Many silent requests listed with a newer one: the newer is still taken.
    std::vector<std::string> flood;
    for (int i = 30; i < 40; ++i) flood.push_back(entry(i, "", 60));
    flood.push_back(entry(7));
    send(list(flood));
    ASSERT_TRUE(settle([&] { return delivered.size() == 9; }));
    EXPECT_EQ(deliveredIDs().back(), entryID(7));
    const size_t afterFlood = delivered.size();
    // Unacceptable entries are skipped, the rest handled.
    send(list({entry(8, "ff"), entry(9, "", 181), entry(10)}));
    ASSERT_TRUE(settle([&] { return delivered.size() == afterFlood + 1; }));
    EXPECT_EQ(deliveredIDs().back(), entryID(10));
    send(list({entry(11, "", 0), entry(12, "", 100, std::string(63, 'd') + "D"), entry(13, "", 100, std::string(64, 'd'), 31)}));
    send(list({entry(14)}));
    ASSERT_TRUE(settle([&] { return delivered.size() == afterFlood + 2; }));
    EXPECT_EQ(deliveredIDs().back(), entryID(14));
    // Without onRequest a request is still marked as handled.
    access->onRequest = nullptr;
    send(list({entry(14), entry(15)}));
    ASSERT_TRUE(settle([&] { return access->handled().contains(entryID(15)); }));
    access->onRequest = [this](const CodeAccess::Session& s) { delivered.push_back(s); };
    send(list({entry(14), entry(15), entry(16)}));
    ASSERT_TRUE(settle([&] { return delivered.size() == afterFlood + 3; }));
    EXPECT_EQ(deliveredIDs().back(), entryID(16));
    EXPECT_EQ(access->handled(), (std::set<std::string>{entryID(14), entryID(15), entryID(16)}));
    // A message without requests changes nothing.
    send(R"({"purpose":"permanent-code"})");
    send(list({entry(14), entry(15), entry(16)}));
    idle();
    EXPECT_EQ(delivered.size(), afterFlood + 3);
    EXPECT_EQ(upgrades(), 1u);
    EXPECT_EQ(access->status(), kSocketWaiting);
}

TEST_F(CodeSocketTest, UnusableMessagesCloseTheSocketAndItReconnects) {
    start();
    struct Case {
        const char* name;
        std::function<void()> send;
    } cases[] = {
        {"binary", [&] { codes.sendBinary(hostID(), Platform::toBytes(list({entry(1)}))); }},
        {"undecodable", [&] { codes.sendText(hostID(), "{\"requests\":"); }},
        {"a wrong type", [&] { codes.sendText(hostID(), R"({"requests":[{"id":1}]})"); }},
        {"oversize", [&] {
             std::string text = list({entry(1)});
             text.insert(text.size() - 1, 16385 - text.size(), ' ');
             codes.sendText(hostID(), text);
         }},
    };
    size_t expectedUpgrades = 1;
    for (const auto& k : cases) {
        k.send();
        ASSERT_TRUE(settle([&] { return failedAndWaiting(); })) << k.name;
        ASSERT_TRUE(settle([&] { return codes.openSocketCount() == 0; })) << k.name;
        loop().advance(seconds(1.9));
        idle(0.05);
        EXPECT_EQ(upgrades(), expectedUpgrades) << k.name;
        loop().advance(seconds(0.2));
        ++expectedUpgrades;
        ASSERT_TRUE(settle([&] { return upgrades() == expectedUpgrades && access->socket() && access->status() == kSocketWaiting; }))
            << k.name;
    }
    EXPECT_TRUE(delivered.empty());
    auto closes = codes.closeCodes();
    ASSERT_EQ(closes.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(closes[i], 1001) << cases[i].name;
    // A text of exactly 16384 bytes is used.
    std::string text = list({entry(2)});
    text.insert(text.size() - 1, 16384 - text.size(), ' ');
    codes.sendText(hostID(), text);
    ASSERT_TRUE(settle([&] { return delivered.size() == 1; }));
}

TEST_F(CodeSocketTest, StoppingEndsTheWorkerAndTheSocket) {
    start();
    access->stopListening();
    EXPECT_FALSE(access->listening());
    EXPECT_FALSE(access->socket());
    EXPECT_FALSE(access->hasWorker());
    EXPECT_TRUE(access->handled().empty());
    ASSERT_TRUE(settle([&] { return codes.closeCodes().size() == 1; }));
    EXPECT_EQ(codes.closeCodes()[0], 1001);
    loop().advance(seconds(120));
    idle();
    EXPECT_EQ(upgrades(), 1u);
    EXPECT_TRUE(codes.pings().empty());
}

TEST_F(CodeSocketTest, WithTheOwnersTransportItPollsInstead) {
    start(fetching());
    ASSERT_TRUE(settle([&] { return polls() == 1; }));
    for (size_t n = 2; n <= 4; ++n) {
        idle(0.05);
        loop().advance(seconds(0.1));
        ASSERT_TRUE(settle([&] { return polls() == n; })) << n;
    }
    EXPECT_EQ(upgrades(), 0u);
    EXPECT_EQ(codes.openSocketCount(), 0u);
    for (auto& r : codes.requests())
        if (r.method == "GET") {
            EXPECT_EQ(r.path, "/direct/code-hosts/" + hostID() + "/requests");
            EXPECT_EQ(r.header("Authorization"), "Bearer " + access->record()->token);
        }
    // A viewer's connect shows up at the next poll.
    auto viewer = make(false);
    auto session = run(viewer->connect(server(), access->code(), std::nullopt));
    idle(0.05);
    loop().advance(seconds(0.1));
    ASSERT_TRUE(settle([&] { return delivered.size() == 1; }));
    EXPECT_EQ(delivered[0].route.id, session.route.id);
    EXPECT_EQ(delivered[0].route.peerKey, viewerIdentity.publicKey());
    // A failed poll waits 2 s.
    codes.script("GET", "/direct/code-hosts/" + hostID() + "/requests", {500, "{}"});
    const size_t before = polls();
    idle(0.05);
    loop().advance(seconds(0.1));
    ASSERT_TRUE(settle([&] { return polls() == before + 1 && access->status() == kRetrying; }));
    loop().advance(seconds(1.9));
    idle(0.05);
    EXPECT_EQ(polls(), before + 1);
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return polls() == before + 2; }));
}

} // namespace
} // namespace Kaldrevian::CodeAccessTesting
