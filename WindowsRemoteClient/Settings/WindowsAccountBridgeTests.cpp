// The account bridge over a real CloudAccount signed in at the account
// fixture (real TLS on loopback, a real Ed25519 device key, every device
// proof checked), with the real operational diagnostics.
#include "WindowsRemoteClient/Settings/WindowsAccountBridge.h"
#include "WindowsRemoteClient/Settings/WindowsBridgeFailure.h"
#include "WindowsRemoteClient/Settings/WindowsJSON.h"
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"

#include "Kaldrevian/Capture/tests/SignedInAccount.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/InvalidArgumentError.h"
#include "Platform/Core/KeyAgreement.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "testing/ServiceOrigin.h"

#include <gtest/gtest.h>

namespace WindowsRemoteClient {
namespace {

using Kaldrevian::CloudAPIError;
using Kaldrevian::OperationalDiagnostics;
using Platform::runBlocking;
namespace PJson = Platform::Json;
using D = WindowsConnectionDiagnostic;

// Each test on this fixture signs a real account in at a loopback origin, makes one bridge for it
// and drives the closures that makeAccess returns. It checks the outcome, which failure() reduces
// to a word, and the requests the origin received. Refusals are checked by comparing sent() before
// and after, so a closure that sends first and throws later still fails. Members are built in the
// order written: the account needs the origin and the bridge needs the account. The diagnostics
// object is shared between tests, so SetUp points it at this account and TearDown takes the
// account out again.
struct WindowsAccountBridgeTest : ::testing::Test {
    Testing::ServiceOrigin origin;
    Testing::SignedInAccount signedIn{origin, Platform::Clock::system()};
    std::shared_ptr<AccountBridge> bridge = AccountBridge::make(signedIn.account);
    OperationalDiagnostics& diagnostics = OperationalDiagnostics::shared();

    void SetUp() override {
        // A fatal failure here keeps the test body from running, so the tests use the bridge
        // without checking it again.
        ASSERT_TRUE(bridge);
        diagnostics.account = signedIn.account;
        diagnostics.refreshOwner();
    }
    void TearDown() override {
        // This runs before the fixture's members are destroyed: the shared diagnostics let go of
        // the account, and work still queued on the main loop runs while the origin and the
        // account exist.
        diagnostics.account.reset();
        Platform::MainActor::loop().drain();
    }
    Testing::AccountFixture& fixture() { return origin.account(); }
    std::size_t sent() { return origin.account().requests().size(); }
    // Turns the exception a call ends with into a word that a test can compare. The specific types
    // are caught before std::exception, so a refusal, a bad argument and a parse failure stay
    // distinct; another standard exception keeps its message in the result, which shows up in the
    // failed comparison. A call that returns normally gives "none".
    template <class F> static std::string failure(F&& f) {
        try {
            f();
        } catch (const Platform::CancellationError&) {
            return "cancelled";
        } catch (const Platform::InvalidArgumentError&) {
            return "invalid argument";
        } catch (const PJson::ParseError&) {
            return "parse error";
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
        return "none";
    }
    std::vector<PJson::Value> flowEvents(const std::string& flowPrefix = "") const {
        std::vector<PJson::Value> out;
        for (const auto& r : diagnostics.recent.get())
            if (const auto* f = r.find("flow"); f && f->isString() && f->asString().rfind(flowPrefix, 0) == 0) out.push_back(r);
        return out;
    }
    // Counts the failure reports waiting in pending. The tests compare the count with fixed
    // numbers rather than a difference, so pending must hold no such report when a test begins.
    std::size_t failureEvents() const {
        std::size_t n = 0;
        for (const auto& r : diagnostics.pending)
            if (const auto* c = r.find("cause"); c && c->isString() && c->asString() == "windows_session_failure") ++n;
        return n;
    }
};

TEST_F(WindowsAccountBridgeTest, PathsAndMethodsOutsideTheWindowsServiceSendNothing) {
    auto access = bridge->makeAccess();
    // Each row breaks one rule. "%2e%2e" is ".." and "%0A" a line feed only once decoded, so
    // checking the raw text would miss both. "%2F..%2Frefresh" is a single segment when split on
    // the literal slashes, and comparing that whole segment with ".." would let it through. The
    // last three rows have a good path, so the method alone must stop them; "get" shows that the
    // comparison is case sensitive.
    struct Row {
        const char* path;
        const char* method;
    } rows[] = {
        {"/v1/account", "GET"},
        {"/v1/windows/../refresh", "GET"},
        {"/v1/windows/%2e%2e/refresh", "GET"},
        {"/v1/windows//devices", "GET"},
        {"/v1/windows/devices#x", "GET"},
        {"/v1/windows/a\\b", "GET"},
        {"/v1/windows/devices?x=1", "GET"},
        {"/v1/windows/de%0Avices", "GET"},
        {"/v1/windows/%2F..%2Frefresh", "GET"},
        {"/v1/windows/devices", "GET\r\nX: y"},
        {"/v1/windows/devices", "TRACE"},
        {"/v1/windows/devices", "get"},
    };
    // Taken after sign-in, so requests made up to then do not count.
    const auto before = sent();
    for (const auto& r : rows) {
        EXPECT_EQ(failure([&] { (void)runBlocking(access.request(r.path, r.method, std::nullopt)); }), "cancelled")
            << r.path << " " << r.method;
        EXPECT_EQ(sent(), before) << r.path << " " << r.method;
    }
    // The same closure then succeeds with a permitted pair, which shows that the refusals came
    // from the rows and not from a bridge that had stopped working. Finding exactly one request
    // also shows that the refused rows for this path never arrived.
    const Bytes reply = runBlocking(access.request("/v1/windows/devices", "GET", std::nullopt));
    auto seen = fixture().requests("GET", "/v1/windows/devices");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].proof, Testing::AccountFixture::proofValid);
    EXPECT_TRUE(PJson::parse(reply).find("devices"));
}

// The result is the rebuilt path, not the input: "%61" comes back as plain "a", while the space in
// "a%20b" is escaped again.
TEST(WindowsAccountBridgePath, CheckedPathsAreRebuiltFromTheirSegments) {
    EXPECT_EQ(AccountBridge::checkedPath("/v1/windows/devices"), std::optional<std::string>("/v1/windows/devices"));
    EXPECT_EQ(AccountBridge::checkedPath("/v1/windows/sessions/ab-12"), std::optional<std::string>("/v1/windows/sessions/ab-12"));
    EXPECT_EQ(AccountBridge::checkedPath("/v1/windows/a%20b"), std::optional<std::string>("/v1/windows/a%20b"));
    EXPECT_EQ(AccountBridge::checkedPath("/v1/windows/%61"), std::optional<std::string>("/v1/windows/a"));
    // The prefix must match exactly, including case, and at least one segment must follow it.
    // "/v1/windows/x/" fails on the empty segment after its last slash, "%zz" and "%4" are not
    // complete escapes, and "a%23b" decodes to a segment with "#" in it.
    for (const char* bad : {"", "v1/windows/x", "/v1/windows", "/v1/windows/", "/v1/windows/.", "/v1/windows/x/",
                            "/v1/windows/%zz", "/v1/windows/%4", "/v1/Windows/x", "/v2/windows/x", "/v1/windows/a%23b"})
        EXPECT_FALSE(AccountBridge::checkedPath(bad)) << bad;
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(AccountBridge::isSentMethod(m)) << m;
    // The match is on the whole text, so a trailing space is enough to refuse "GET ".
    for (const char* m : {"HEAD", "OPTIONS", "TRACE", "CONNECT", "", "GET "}) EXPECT_FALSE(AccountBridge::isSentMethod(m)) << m;
}

TEST_F(WindowsAccountBridgeTest, BodiesAreObjectsSentSortedOrRefusedUnsent) {
    auto access = bridge->makeAccess();
    fixture().script("POST", "/v1/windows/sessions", {200, {}, R"({"ok":true})"});
    const std::string body = R"({"b":2,"a":1})";
    const Bytes reply = runBlocking(access.request("/v1/windows/sessions", "POST", Platform::toBytes(body)));
    auto seen = fixture().requests("POST", "/v1/windows/sessions");
    ASSERT_EQ(seen.size(), 1u);
    // The body is parsed and written anew with its keys sorted, so the service gets different
    // bytes from those the caller passed. The proof is valid for the request as it arrived.
    EXPECT_EQ(seen[0].body, R"({"a":1,"b":2})");
    EXPECT_EQ(seen[0].proof, Testing::AccountFixture::proofValid);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), R"({"ok":true})");
    const auto before = sent();
    // "[1]" is valid JSON but not an object, while "{" does not parse at all. The two give
    // different errors, and both come before anything is sent.
    EXPECT_EQ(failure([&] { (void)runBlocking(access.request("/v1/windows/sessions", "POST", Platform::toBytes("[1]"))); }),
              "invalid argument");
    EXPECT_EQ(failure([&] { (void)runBlocking(access.request("/v1/windows/sessions", "POST", Platform::toBytes("{"))); }),
              "parse error");
    EXPECT_EQ(sent(), before);
}

TEST_F(WindowsAccountBridgeTest, AccountServiceErrorsBecomeBridgeFailures) {
    auto access = bridge->makeAccess();
    // The "error" text of the reply becomes the code of the account error, which the bridge wraps:
    // "host_in_use" gives category 5 and a text of its own. An exception of another type would
    // escape the catch and fail the test.
    fixture().script("GET", "/v1/windows/devices", {409, {}, R"({"error":"host_in_use"})"});
    try {
        (void)runBlocking(access.request("/v1/windows/devices", "GET", std::nullopt));
        FAIL() << "no failure";
    } catch (const WindowsBridgeFailure& f) {
        EXPECT_EQ(f.error.code(), "host_in_use");
        EXPECT_EQ(f.diagnosticCategory(), 5);
        EXPECT_EQ(f.localizedDescription(), "다른 기기가 이 컴퓨터를 사용 중입니다. 기존 연결을 종료한 뒤 다시 시도해 주세요.");
    }
}

TEST_F(WindowsAccountBridgeTest, AnotherSignInOrRetirementStopsTheClosures) {
    auto access = bridge->makeAccess();
    EXPECT_TRUE(access.valid());
    const Bytes object = Platform::toBytes(R"({"kind":"offer"})");
    // An Ed25519 signature is 64 bytes long. This also shows that the signer worked before the
    // account changed.
    EXPECT_EQ(access.signer(object).size(), 64u);

    signedIn.account->signOut();
    signedIn.signIn(); // the same user and device again
    // A credential for another user and a freshly generated key, so the account no longer matches
    // what the bridge pinned.
    auto other = origin.account().issueCredential(Platform::Crypto::Ed25519PrivateKey::generate().publicKey(), "user-2");
    signedIn.account->adoptCredential(Kaldrevian::CloudCredential::decode(Platform::view(other.json)));
    // live changes only through retire, so it stays true here; valid is false because it compares
    // the account with the pinned user and device. Code that checked live alone would go on acting
    // for the wrong account.
    EXPECT_TRUE(bridge->live());
    EXPECT_FALSE(access.valid());
    const auto before = sent();
    EXPECT_EQ(failure([&] { (void)runBlocking(access.request("/v1/windows/devices", "GET", std::nullopt)); }), "cancelled");
    EXPECT_EQ(failure([&] { (void)access.signer(object); }), "cancelled");
    EXPECT_EQ(sent(), before);
    // Retirement has not happened, so this wipe is due to the account change alone.
    EXPECT_TRUE(bridge->keyCopyForTesting().empty()); // wiped
    EXPECT_EQ(failure([&] { (void)bridge->makeAccess(); }), "cancelled");
}

TEST_F(WindowsAccountBridgeTest, AfterRetirementOnlyTheSessionEndStillGoes) {
    auto access = bridge->makeAccess();
    const UUID session = UUID::random();
    // A connected flow is under way before retirement, so the later D::failed would have something
    // to record if diagnostics still passed.
    access.diagnostic(D::start);
    access.diagnostic(D::connected);
    // The key copy is overwritten in place before it is let go.
    std::vector<Bytes> cleansed;
    // The observer is global and refers to a local vector, so it is set just around retire and
    // cleared at once. It copies the bytes because the view refers to the key's own storage, which
    // is about to be released.
    Platform::Crypto::cleanseObserverForTests() = [&](Platform::ByteView b) { cleansed.emplace_back(b.begin(), b.end()); };
    bridge->retire();
    Platform::Crypto::cleanseObserverForTests() = nullptr;
    // Exactly one buffer is wiped, and it is seen as 32 zero bytes, the full length of a raw
    // Ed25519 private key.
    ASSERT_EQ(cleansed.size(), 1u);
    EXPECT_EQ(cleansed[0], Bytes(32, 0));
    EXPECT_FALSE(access.valid());
    EXPECT_TRUE(bridge->keyCopyForTesting().empty());
    EXPECT_EQ(failure([&] { (void)access.signer(Platform::toBytes("{}")); }), "cancelled");
    // endSession takes the bridge as a shared_ptr where request takes a weak_ptr, and it does not
    // refuse after retirement. A session opened earlier can therefore still be ended at the
    // service.
    runBlocking(access.endSession(session));
    EXPECT_EQ(fixture().requests("DELETE", windowsSessionPath(session)).size(), 1u);
    // Compared by size, since the shared diagnostics already hold the events of the flow started
    // above.
    const auto events = diagnostics.recent->size();
    access.diagnostic(D::failed);
    EXPECT_EQ(diagnostics.recent->size(), events);
    EXPECT_EQ(failureEvents(), 0u);
    // An end the service refuses is swallowed.
    fixture().script("DELETE", windowsSessionPath(session), {500, {}, R"({"error":"server_error"})"});
    // The service answers 500 this time. An exception would leave runBlocking and fail the test,
    // so returning is the whole check.
    runBlocking(access.endSession(session));
}

TEST_F(WindowsAccountBridgeTest, TheSignerSignsObjectTextsOnly) {
    auto access = bridge->makeAccess();
    const Bytes object = Platform::toBytes(R"({"sessionID":"x","sequence":1})");
    const Bytes signature = access.signer(object);
    // The signature is checked against the exact bytes passed in, so the signer must not sort or
    // rewrite the object as request does with a body.
    EXPECT_TRUE(Platform::Crypto::ed25519Verify(access.publicKey, object, signature));
    EXPECT_EQ(access.publicKey, signedIn.identity.publicKey());
    // The first text is plain lines beginning with a method and a path, "[1,2]" and the quoted
    // text are JSON but not objects, and the last is empty. Text that does not parse gives
    // "invalid argument" here, whereas a request body that does not parse gives a parse error.
    for (const char* text : {"GET\n/v1/refresh\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n1700000000\nnonce",
                             "[1,2]", "\"text\"", ""})
        EXPECT_EQ(failure([&] { (void)access.signer(Platform::toBytes(text)); }), "invalid argument") << text;
}

TEST_F(WindowsAccountBridgeTest, TheSignalRequestProvesTheSessionThenCarriesItsHeaders) {
    auto access = bridge->makeAccess();
    const UUID session = UUID::random();
    // signalRequest first asks the service for the session and only then builds the request for
    // the socket, so this reply has to be in place before the call.
    fixture().script("GET", windowsSessionPath(session), {200, {}, R"({"state":"ready"})"});
    auto request = runBlocking(access.signalRequest(session));
    ASSERT_EQ(fixture().requests("GET", windowsSessionPath(session)).size(), 1u);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url.scheme, "https");
    // The session goes into the query in lower case.
    EXPECT_EQ(request.url.target(), "/v1/signal?sessionId=" + lowerCaseText(session));
    std::vector<std::string> names;
    // Only the names are collected; the test needs the four credential headers to be present,
    // whatever their values.
    for (const auto& [k, v] : request.headers) names.push_back(k);
    for (const char* h : {"Authorization", "X-Device-Time", "X-Device-Nonce", "X-Device-Proof"})
        EXPECT_NE(std::find(names.begin(), names.end(), h), names.end()) << h;
    // A base address on another host: nothing is handed out.
    auto moved = Platform::Web::URL::parse("https://elsewhere.invalid/");
    ASSERT_TRUE(moved);
    // The account stays signed in and the bridge live, so only the address has changed since the
    // call that succeeded.
    signedIn.account->baseURL = *moved;
    // Which error comes is left open; what matters is that the caller gets no request carrying
    // credentials.
    EXPECT_NE(failure([&] { (void)runBlocking(access.signalRequest(session)); }), "none");
}

TEST_F(WindowsAccountBridgeTest, FlowsStartOnWindowsAndReportOneFailureOfAnActiveRemoteSession) {
    // Sharing is switched on for the reports this test counts, and off again at the end because
    // the diagnostics object outlives the test.
    diagnostics.setSharing(true);
    auto access = bridge->makeAccess();
    const UUID session = UUID::random();
    access.localSession(session); // before any flow: nothing
    access.diagnostic(D::start);
    access.diagnostic(D::failed); // not active yet: recorded, not reported
    ASSERT_TRUE(diagnostics.lastFailureLog.get());
    EXPECT_NE(diagnostics.lastFailureLog.get()->find("target=Windows"), std::string::npos) << *diagnostics.lastFailureLog.get();
    EXPECT_EQ(failureEvents(), 0u);
    // Now the flow has a session and is connected, so the next failure is reported. The second
    // D::failed adds nothing: the count stays at 1.
    access.localSession(session);
    access.diagnostic(D::connected);
    access.diagnostic(D::failed);
    access.diagnostic(D::failed);
    EXPECT_EQ(failureEvents(), 1u);
    // The log names the attempt by the first eight characters of the lower-case session, which is
    // the first group of a UUID.
    EXPECT_NE(diagnostics.lastFailureLog.get()->find("attempt=" + lowerCaseText(session).substr(0, 8)), std::string::npos);
    // The pointer refers to an entry inside pending, so it is read before the next diagnostic call
    // can change that container.
    const PJson::Value* event = nullptr;
    for (const auto& r : diagnostics.pending)
        if (const auto* c = r.find("cause"); c && c->isString() && c->asString() == "windows_session_failure") event = &r;
    ASSERT_TRUE(event);
    for (const char* k : {"tag", "role", "cause", "elapsedMs", "connected", "rtc", "ice", "controlOpen", "buffered"})
        EXPECT_TRUE(event->find(k)) << k;
    EXPECT_EQ(event->find("role")->asString(), "viewer");
    EXPECT_TRUE(event->find("connected")->asBool());
    // A value that is not known is still written, as null: find returns an entry for "rtc", and
    // that entry is null.
    EXPECT_TRUE(event->find("rtc")->isNull());
    // Ends the remote flow, so the files flow below starts afresh.
    access.diagnostic(D::ended);

    // A files flow reports nothing.
    access.diagnostic(D::startFiles);
    access.diagnostic(D::connected);
    access.diagnostic(D::failed);
    // Still the 1 from the remote flow, although the files flow was also connected when it failed.
    EXPECT_EQ(failureEvents(), 1u);
    diagnostics.setSharing(false);
}

// Two days would be 172,800,000 ms and is cut to 86,400,000, which exactly one day reaches by
// itself. 1.2349 s is 1234.9 ms and is truncated, not rounded, to 1234. A negative time, as from a
// clock set back, gives 0.
TEST(WindowsAccountBridgeElapsed, AnElapsedTimeAboveADayIsCapped) {
    EXPECT_EQ(AccountBridge::failureElapsedMs(2 * 86400.0), 86'400'000);
    EXPECT_EQ(AccountBridge::failureElapsedMs(86400.0), 86'400'000);
    EXPECT_EQ(AccountBridge::failureElapsedMs(1.2349), 1234);
    EXPECT_EQ(AccountBridge::failureElapsedMs(-3), 0);
}

TEST_F(WindowsAccountBridgeTest, TheViewerListsThePCsOfTheAccountAndGetsTheClientsWholeRecord) {
    const Bytes pcKey = Platform::Crypto::Ed25519PrivateKey::generate().publicKey();
    // Added for "user-1", the user the fixture's account is signed in as, so the PC belongs in
    // that account's list.
    const std::string id = fixture().addDevice("user-1", pcKey, "Office PC", "Windows");
    auto value = AccountBridge::seam(signedIn.account);
    ASSERT_TRUE(value);
    auto narrow = value->accessMaker();
    EXPECT_EQ(narrow.publicKey, signedIn.identity.publicKey());
    ASSERT_TRUE(narrow.client);
    // The viewer holds the record through its base type; the cast gives back the client's own
    // record with the full set of closures.
    auto record = std::dynamic_pointer_cast<const WindowsClientAccessRecord>(narrow.client);
    ASSERT_TRUE(record);
    auto devices = runBlocking(narrow.devices());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], (Kaldrevian::WindowsAccountDevice{id, "Office PC", pcKey, "offline", false}));
    EXPECT_TRUE(record->access.valid());
    // The owner ends the session and drops its value: the bridge retires.
    value->live = false;
    // This drops the only copy of the value. narrow and record are still held, so the access
    // handed out does not keep the bridge from retiring, and its closures stay callable but
    // refuse.
    value.reset();
    EXPECT_FALSE(record->access.valid());
    EXPECT_EQ(failure([&] { (void)runBlocking(record->access.request("/v1/windows/devices", "GET", std::nullopt)); }), "cancelled");
}

// A whole account session over the bridge's closures: nothing the client logs
// or keeps as signalling evidence carries the bearer token or a device proof
// it sent.
TEST_F(WindowsAccountBridgeTest, ASessionLogsNoCredentialOfItsRequests) {
    const Bytes pcKey = Platform::Crypto::Ed25519PrivateKey::generate().publicKey();
    WindowsAccountDevice device;
    device.id = fixture().addDevice("user-1", pcKey, "Office PC", "Windows");
    device.name = "Office PC";
    device.publicKey = pcKey;
    device.status = "online";
    // Builds a new hello on each call, with fresh identifiers and the key under which the PC was
    // registered.
    auto pcHello = [&pcKey] {
        SignalHello h;
        h.sessionID = UUID::random();
        h.publicKey = pcKey;
        h.nonce = UUID::random();
        h.name = "Office PC";
        return encodeText(SignalMessage::hello(h));
    };
    // The outer function is called with an id and returns the handler for texts sent under it. The
    // handler answers a hello with the PC's own hello and ignores everything else, which is enough
    // for the viewer to receive one message.
    fixture().setWindowsHosts([this, pcHello](const std::string& id) -> std::function<void(const std::string&)> {
        return [this, id, pcHello](const std::string& text) {
            if (text.find("\"hello\"") != std::string::npos) fixture().sendToWindowsViewer(id, pcHello());
        };
    });
    fixture().setWindowsSessionAutoAccept(true);
    // Guards lines, so that a record logged on another thread cannot collide with the copy made
    // below.
    std::mutex linesLock;
    std::vector<std::string> lines;
    const int observer = Platform::Log::addObserver([&](const Platform::Log::Record& r) {
        std::lock_guard g(linesLock);
        lines.push_back(r.line);
    });
    auto session = WindowsCloudSession::make(bridge->makeAccess(), device, false, "127.0.0.1", origin.trust());
    std::vector<SignalMessage> messages;
    std::vector<std::string> failures;
    session->onFailure = [&](const std::string& f) { failures.push_back(f); };
    // The session owns onReady, so capturing a shared_ptr to it there would form a cycle and keep
    // the session alive for good.
    std::weak_ptr<WindowsCloudSession> weak = session;
    session->onReady = [&, weak](const std::vector<WindowsICEServer>&) {
        auto s = weak.lock();
        // Set before the hello is sent, so the PC's answer cannot arrive while nobody is
        // listening.
        s->onMessage = [&](const SignalMessage& m) { messages.push_back(m); };
        SignalHello own;
        own.sessionID = s->id();
        own.publicKey = signedIn.identity.publicKey();
        own.nonce = UUID::random();
        own.name = "Viewer";
        s->send(SignalMessage::hello(own));
    };
    session->start();
    auto& loop = Platform::MainActor::loop();
    // Runs the main loop until the hello comes back or the session fails, so a failure ends the
    // wait at once instead of using up the 30 seconds.
    ASSERT_TRUE(loop.runUntil([&] { return !messages.empty() || !failures.empty(); }, Platform::seconds(30)));
    ASSERT_TRUE(failures.empty()) << failures.front();
    const std::string path = windowsSessionPath(session->id());
    session->stop();
    // stop does not wait for its DELETE. Waiting here brings that request, with its own
    // credentials, into the set of secrets searched for below.
    ASSERT_TRUE(loop.runUntil([&] { return !fixture().requests("DELETE", path).empty(); }, Platform::seconds(30)));
    // The condition is never true, so the loop runs for the full 200 ms and late work can still
    // log before the observer is removed.
    loop.runUntil([] { return false; }, Platform::milliseconds(200));
    Platform::Log::removeObserver(observer);

    // Every credential the client sent, as the fixture received it.
    std::vector<std::string> secrets;
    for (const auto& r : fixture().requests())
        for (const auto& [name, value] : r.headers) {
            // Header names are case-insensitive, so they are compared in lower case. The cast
            // matters because tolower is undefined for negative char values.
            std::string lower = name;
            for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
            // Keeps what follows the first space, so "Bearer abc" gives "abc". Without a space,
            // npos + 1 wraps to 0 and the whole value is kept.
            if (lower == "authorization") secrets.push_back(value.substr(value.find(' ') + 1));
            if (lower == "x-device-proof") secrets.push_back(value);
        }
    // With no secrets the search below would pass without having checked anything; the check that
    // written is not empty does the same for the lines.
    ASSERT_FALSE(secrets.empty());
    EXPECT_FALSE(fixture().requests("GET", "/v1/signal").empty()) << "the socket was opened with the signal request";
    std::vector<std::string> written;
    {
        std::lock_guard g(linesLock);
        written = lines;
    }
    if (session->localSignalEvidence()) written.push_back(*session->localSignalEvidence());
    ASSERT_FALSE(written.empty());
    for (const auto& line : written) {
        // Looking for the scheme word as well catches an authorization header logged with its
        // token shortened or altered.
        EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
        for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

// The status is 400 throughout, so the results differ by code alone. Category and text are
// separate: both "windows_host" codes are category 4 but only one has its own text, and
// "not_found" has its own text in category 0, where an unknown code also falls. The enumerators'
// numeric values must equal the categories.
TEST(WindowsBridgeFailureTexts, CategoriesAndTexts) {
    struct Row {
        const char* code;
        int category;
        const char* text; // none: the account error's own
    } rows[] = {
        {"session_not_authorized", 1, "연결이 중단됐어요. 컴퓨터 상태를 확인하고 다시 연결해 주세요."},
        {"session_expired", 2, "접속 승인 시간이 만료됐어요. 다시 연결해 주세요."},
        {"device_revoked", 3, "현재 계정의 기기 인증이 만료됐습니다. 같은 Apple 계정으로 다시 로그인해 주세요."},
        {"refresh_expired_or_reused", 3, "현재 계정의 기기 인증이 만료됐습니다. 같은 Apple 계정으로 다시 로그인해 주세요."},
        {"windows_host_offline", 4, "컴퓨터가 오프라인이거나 공유가 꺼져 있습니다. 컴퓨터에서 계정 공유를 켜 주세요."},
        {"windows_host_unavailable", 4, nullptr},
        {"host_in_use", 5, "다른 기기가 이 컴퓨터를 사용 중입니다. 기존 연결을 종료한 뒤 다시 시도해 주세요."},
        {"service_capacity_exhausted", 6, nullptr},
        {"windows_events_unavailable", 6, nullptr},
        {"not_found", 0, "계정 연결을 사용하려면 서버와 컴퓨터 앱을 업데이트해야 합니다."},
        {"something_else", 0, nullptr},
    };
    for (const auto& r : rows) {
        CloudAPIError error(r.code, CloudAPIError::Source::service, 400);
        WindowsBridgeFailure f(error);
        EXPECT_EQ(f.diagnosticCategory(), r.category) << r.code;
        EXPECT_EQ(int(f.failureDiagnostic()), r.category) << r.code;
        EXPECT_EQ(f.localizedDescription(), r.text ? std::string(r.text) : error.localizedDescription()) << r.code;
    }
}

TEST(WindowsJSONValues, DecodeOrderAndRoundTrip) {
    auto v = WindowsJSON::parse(Platform::toBytes(R"({"k":[1,2.5,"t",null,false]})"));
    ASSERT_EQ(v.kind(), WindowsJSON::Case::object);
    const auto& array = std::get<WindowsJSON::Object>(v.value).at("k");
    ASSERT_EQ(array.kind(), WindowsJSON::Case::array);
    const auto& items = std::get<WindowsJSON::Array>(array.value);
    ASSERT_EQ(items.size(), 5u);
    // Whether a number is an integer or a floating value is decided in parsing: 1 is an integer
    // and 2.5 a number.
    const WindowsJSON::Case expected[] = {WindowsJSON::Case::integer, WindowsJSON::Case::number, WindowsJSON::Case::string,
                                          WindowsJSON::Case::null, WindowsJSON::Case::boolean};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(items[i].kind(), expected[i]) << i;
    EXPECT_EQ(WindowsJSON::parse(v.bytes()), v);
    const Bytes written = v.bytes();
    EXPECT_EQ(std::string(written.begin(), written.end()), R"({"k":[1,2.5,"t",null,false]})");
    auto empty = WindowsJSON::parse(Platform::toBytes("{}"));
    EXPECT_EQ(empty.kind(), WindowsJSON::Case::object);
    EXPECT_TRUE(std::get<WindowsJSON::Object>(empty.value).empty());
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it becomes a
    // number. Its negative is the lowest such integer and stays one.
    EXPECT_EQ(WindowsJSON::parse(Platform::toBytes("9223372036854775808")).kind(), WindowsJSON::Case::number);
    EXPECT_EQ(WindowsJSON::parse(Platform::toBytes("-9223372036854775808")).kind(), WindowsJSON::Case::integer);
    EXPECT_EQ(WindowsJSON::parse(Platform::toBytes("3")).kind(), WindowsJSON::Case::integer);
    EXPECT_THROW((void)WindowsJSON::parse(Platform::toBytes("{")), PJson::ParseError);
    // A fraction whose double is whole writes the integer, and that text reads back as itself.
    for (const auto& [text, written] : {std::pair{"[2000000000000000.00765003970]", "[2000000000000000]"},
                                        std::pair{"[-1e-400]", "[0]"}, std::pair{"[0.5]", "[0.5]"}}) {
        const Bytes once = WindowsJSON::parse(Platform::toBytes(text)).bytes();
        EXPECT_EQ(std::string(once.begin(), once.end()), written) << text;
        // Writing must be stable: a second parse and write gives the same bytes as the first.
        EXPECT_EQ(WindowsJSON::parse(once).bytes(), once) << text;
    }
}

} // namespace
} // namespace WindowsRemoteClient
