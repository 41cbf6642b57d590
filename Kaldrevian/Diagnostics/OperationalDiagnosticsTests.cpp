// Operational diagnostics against the account fixture on loopback (real TLS)
// with a real signed-in account, on virtual time: flow events, the sink,
// the failure log, the queue and its upload worker.
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"
#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace Kaldrevian {
namespace {

using Platform::Json::Value;
using Platform::MainActor::loop;
using D = OperationalDiagnostics;
using Flow = D::Flow;
using E = D::FlowEvent;

// Drives the diagnostics object against a loopback account service while a virtual clock stands in
// for real waiting, so back-offs of several minutes finish quickly. Tests sign in with an issued
// credential, record flow events or call a sink, and then look at the recent list, the queue, the
// failure log and the stored defaults. Upload tests go on to run the main loop through runFor
// until the worker is gone, and compare the requests the service recorded. Signing in comes before
// recording, because events count only for the signed-in owner. The fixture's members point at one
// another, so their order of declaration matters.
class DiagnosticsTest : public ::testing::Test {
protected:
    // Declared first, so it is in place before the other members are built and is removed only
    // after they are gone.
    Platform::ScopedVirtualClock clock;
    Testing::TempDir tmp;
    Platform::Keychain::Store keychain{tmp / "kc"};
    KeychainSessionStore store{keychain};
    Platform::UserDefaults defaults{tmp / "defaults.json"};
    Testing::ServiceOrigin origin;
    // Takes its trust from origin, so it has to be declared after it.
    std::shared_ptr<Platform::Web::HTTPSClient> client = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    // One identity serves both sides: signIn has the credential issued for its public key, and the
    // account gets the same identity from loadIdentity. The proof on uploads could not match
    // otherwise.
    DeviceIdentity identity = DeviceIdentity::load(true);
    Platform::InfoPlist info{Value::object()};
    std::shared_ptr<CloudAccount> account;
    // Held by pointer so that TearDown can destroy it while the loop, the clock and the account
    // still exist.
    std::unique_ptr<D> diagnostics;

    void SetUp() override {
        // The service stamps requests with the virtual clock, which is what lets tests compare the
        // gaps between requests with the worker's waits.
        origin.account().setClock(clock.shared());
        setBuild("412");
        Value v = Value::object();
        v.set("QuorrelixAPIURL", origin.baseURL());
        info = Platform::InfoPlist(v);
        CloudAccount::Services s;
        // Services receives plain pointers to fixture members. They stay valid because those
        // members are declared before account and so are destroyed after it.
        s.keychain = &store;
        s.defaults = &defaults;
        s.infoPlist = &info;
        s.http = client;
        s.loadIdentity = [this] { return identity; };
        account = std::make_shared<CloudAccount>(false, s);
        diagnostics = std::make_unique<D>(&defaults);
        // The diagnostics object holds the account only weakly; the fixture's shared pointer is
        // what keeps it alive.
        diagnostics->account = account;
    }
    // The order matters: the object goes first, then the loop runs so that tasks still waiting can
    // notice its end, and only then is the remaining work discarded.
    void TearDown() override {
        diagnostics.reset();
        // The condition is never true, so the loop runs for the whole 50 ms.
        loop().runUntil([] { return false; }, Platform::milliseconds(50));
        loop().discardAll();
        // The override applies to the whole process, so it is replaced with an empty one to keep
        // this test's build number out of the next.
        Platform::InfoPlist::overrideMain(Value::object());
    }
    static void setBuild(const std::string& build) {
        Value plist = Value::object();
        plist.set("CFBundleVersion", build);
        plist.set("CFBundleShortVersionString", "2.3.1");
        Platform::InfoPlist::overrideMain(plist);
    }
    // Calling it again with another user switches the account. The diagnostics object is not told
    // here; tests that need its owner changed at once call refreshOwner afterwards.
    void signIn(const std::string& userId) {
        auto c = origin.account().issueCredential(identity.publicKey(), userId);
        account->adoptCredential(CloudCredential::decode(Platform::view(c.json)));
    }
    // Every flow made here has the same id, so events recorded through separate calls belong to
    // one attempt. A test that needs an attempt without earlier events must set another id.
    Flow flow(std::optional<std::string> owner, Flow::Feature feature = Flow::Feature::remote) {
        Flow f;
        f.id = "3f2a9c1e-0000-4000-8000-000000000001";
        f.owner = std::move(owner);
        f.feature = feature;
        f.route = Flow::Route::account;
        f.started = Platform::uptimeSeconds();
        f.target = "macOS";
        return f;
    }
    // The record has no id, occurredAt or build, since the sink adds those. A test that puts it
    // straight into the queue or the defaults has to set the ones it relies on.
    static Value failure(const std::string& cause = "peer_failed") {
        Value r = Value::object();
        r.set("tag", "ab12cd34");
        r.set("role", "host");
        r.set("cause", cause);
        r.set("elapsedMs", 1200);
        r.set("connected", true);
        r.set("rtc", nullptr);
        return r;
    }
    void advance(double s) { clock->advance(Platform::seconds(s)); }
    // Virtual time moves only while no request is on its way, so a reply's
    // real round trip never counts as time of the worker's waits.
    bool runFor(double virtualSeconds, const std::function<bool()>& done = [] { return false; }) {
        // There are two limits: the virtual one is the time the test asks for, and the real one of
        // 90 seconds ends a run in which a reply never comes.
        const double until = Platform::uptimeSeconds() + virtualSeconds;
        const auto realEnd = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < realEnd) {
            if (done()) return true;
            if (diagnostics->uploading()) {
                // A request needs real time for its round trip, so the loop runs in slices of 50
                // ms with the virtual clock left alone.
                loop().runUntil([&] { return done() || !diagnostics->uploading(); }, Platform::milliseconds(50));
                continue;
            }
            const double left = until - Platform::uptimeSeconds();
            // Running out of virtual time is not a failure in itself. With the default condition
            // the result is always false, so callers that just want time to pass ignore it.
            if (left <= 0) return done();
            // Replies already posted run first; then time goes on to the next timer.
            loop().runUntil([&] { return done() || diagnostics->uploading(); }, Platform::milliseconds(5));
            // The short turn above may have started a request. Moving the clock now would add the
            // length of the jump to that request's round trip.
            if (done() || diagnostics->uploading()) continue;
            // One pass advances 30 virtual seconds at most and stops as soon as a request starts.
            // A wait of 60 seconds therefore takes several passes, each of which checks the
            // condition again.
            loop().advanceUntil([&] { return done() || diagnostics->uploading(); }, Platform::seconds(std::min(left, 30.0)));
        }
        return done();
    }
    // Keeps only the two upload paths, so other requests to the account service do not disturb the
    // counts. The list covers the whole test: a later stage sees the earlier uploads too.
    std::vector<Testing::AccountFixture::Recorded> uploads() {
        std::vector<Testing::AccountFixture::Recorded> out;
        for (auto& r : origin.account().requests())
            if (r.method == "POST" && (r.path == "/v1/usage" || r.path == "/v1/connection-failures")) out.push_back(r);
        return out;
    }
    // Valid only for bodies sent to /v1/usage, because the events array is read without checking
    // that it exists.
    static std::size_t usageCount(const Testing::AccountFixture::Recorded& r) {
        return Platform::Json::parse(r.body).find("events")->asArray().size();
    }
};

TEST_F(DiagnosticsTest, FlowEventsFollowTheOwnerAndTheirLimits) {
    signIn("user-b");
    diagnostics->recordFlowEvent(E::start, flow("user-a"));
    EXPECT_TRUE(diagnostics->recent.get().empty()) << "a flow of another user records nothing";

    // Sharing off: recent grows, nothing is queued.
    diagnostics->recordFlowEvent(E::start, flow("user-b"));
    ASSERT_EQ(diagnostics->recent.get().size(), 1u);
    EXPECT_TRUE(diagnostics->pending.empty());
    const Value& r = diagnostics->recent.get().front();
    // The exact count together with the names below shows that nothing else from the flow, such as
    // its owner or target, gets into the record.
    ASSERT_EQ(r.asObject().size(), 9u);
    for (const char* key : {"id", "flow", "event", "feature", "route", "phase", "build", "elapsedMs", "occurredAt"})
        EXPECT_TRUE(r.find(key)) << key;
    EXPECT_EQ(r.find("event")->asString(), "start");
    EXPECT_EQ(r.find("route")->asString(), "account");
    EXPECT_EQ(r.find("occurredAt")->asInt64(), std::int64_t(std::trunc(Platform::wallSecondsSince1970())));

    // The 41st drops the oldest of recent; the 121st queued the oldest of pending.
    diagnostics->setSharing(true);
    // The elapsed times 0 to 119 mark each event. With the one recorded earlier, recent has seen
    // 121 and keeps the last 40, so it begins at 80. The queue missed the earlier event because
    // sharing was off, so it holds exactly 120 and begins at 0. The loop never runs in this test,
    // so the worker cannot take anything out meanwhile.
    for (int i = 0; i < 120; ++i) diagnostics->recordFlowEvent(E::negotiating, flow("user-b"), i);
    EXPECT_EQ(diagnostics->recent.get().size(), 40u);
    EXPECT_EQ(diagnostics->recent.get().front().find("elapsedMs")->asInt64(), 80);
    ASSERT_EQ(diagnostics->pending.size(), 120u);
    EXPECT_EQ(diagnostics->pending.front().find("elapsedMs")->asInt64(), 0);
    // The queue is full, so this event pushes out the one marked 0 and the queue now begins at 1.
    diagnostics->recordFlowEvent(E::connected, flow("user-b"), 120);
    ASSERT_EQ(diagnostics->pending.size(), 120u);
    EXPECT_EQ(diagnostics->pending.front().find("elapsedMs")->asInt64(), 1);
}

TEST_F(DiagnosticsTest, ElapsedTimesAndBuildsOfFlowEvents) {
    signIn("user-1");
    // A given elapsed time is used in place of the clock; without one, the time is counted from
    // the flow's start. The offset moves that start relative to now.
    auto elapsedOf = [&](std::optional<std::int64_t> given, double startedOffset) {
        Flow f = flow("user-1");
        f.started = Platform::uptimeSeconds() + startedOffset;
        diagnostics->recordFlowEvent(E::start, f, given);
        return diagnostics->recent.get().back().find("elapsedMs")->asInt64();
    };
    // 90,000,000 ms is 25 hours and is cut to 24 hours, which is 86,400,000 ms.
    EXPECT_EQ(elapsedOf(90'000'000, 0), 86'400'000);
    // A start five seconds ahead would give -5000 ms; the result is held at 0.
    EXPECT_EQ(elapsedOf(std::nullopt, 5), 0) << "a flow started in the future";
    EXPECT_EQ(elapsedOf(std::nullopt, -1.5), 1500);
    struct Case {
        const char* build;
        // Digits with dots pass unchanged. A letter, an empty text and a run of 25 digits each
        // turn into "0".
        const char* flowBuild;
    } cases[] = {{"1.2.3", "1.2.3"}, {"1a", "0"}, {"", "0"}, {"1234567890123456789012345", "0"}};
    for (const auto& c : cases) {
        setBuild(c.build);
        diagnostics->recordFlowEvent(E::start, flow("user-1"));
        EXPECT_EQ(diagnostics->recent.get().back().find("build")->asString(), c.flowBuild) << c.build;
    }
    // A sink event keeps the build as it is.
    setBuild("1a");
    auto sink = diagnostics->eventSink();
    // Sharing is off, yet the failure is queued: its reduced form does not need the opt-in, and
    // the build is one of the fields it keeps.
    sink(failure());
    ASSERT_EQ(diagnostics->pending.size(), 1u);
    EXPECT_EQ(diagnostics->pending.back().find("build")->asString(), "1a");
}

TEST_F(DiagnosticsTest, AFailedRemoteFlowWritesTheLogAndADownloadNone) {
    signIn("user-1");
    // A failed download is recorded as an event but leaves the failure log unset.
    diagnostics->recordFlowEvent(E::failed, flow("user-1", Flow::Feature::download));
    EXPECT_FALSE(diagnostics->lastFailureLog.get());
    Flow f = flow("user-1");
    f.phase = Flow::Phase::negotiation;
    diagnostics->recordFlowEvent(E::start, f, 0);
    diagnostics->recordFlowEvent(E::failed, f, 9120);
    ASSERT_TRUE(diagnostics->lastFailureLog.get());
    // The match is on the end of the log, so it also shows that no cause line follows when the log
    // comes from a flow event alone.
    EXPECT_TRUE(diagnostics->lastFailureLog.get()->ends_with("\n+9120ms failed phase=negotiation")) << *diagnostics->lastFailureLog.get();
}

TEST_F(DiagnosticsTest, TheViewersFailureLogLineByLine) {
    signIn("user-1");
    // 2025-03-02T09:14:55Z on the wall clock.
    clock->stepWall(Platform::seconds(1740906895.0 - Platform::wallSecondsSince1970()));
    Flow f = flow("user-1");
    diagnostics->recordFlowEvent(E::start, f, 0);
    // Each event keeps the phase the flow had when it was recorded. Changing it here leaves the
    // start line at phase=start.
    f.phase = Flow::Phase::negotiation;
    diagnostics->recordFlowEvent(E::negotiating, f, 850);
    diagnostics->recordFlowEvent(E::failed, f, 9120);
    // The failed event has already written a log for this remote flow; this call replaces it with
    // one that ends in the cause.
    diagnostics->logViewerFailure(f, std::string("the cause"));
    // The flow has no session tag, so the attempt is named by the first eight characters of its
    // id.
    EXPECT_EQ(diagnostics->lastFailureLog.get(), "Zorvik 2.3.1 (412) | " + D::systemText() +
                                                     " | 2025-03-02T09:14:55Z\n"
                                                     "attempt=3f2a9c1e role=viewer target=macOS route=account\n"
                                                     "+0ms start phase=start\n"
                                                     "+850ms negotiating phase=negotiation\n"
                                                     "+9120ms failed phase=negotiation\n"
                                                     "the cause");
    // The system as the kernel names it, with three numbers.
    EXPECT_TRUE(D::systemText().starts_with("Linux ")) << D::systemText();
    int dots = 0;
    // The first six characters are "Linux " and are skipped. Two dots among digits leave three
    // numbers, as in 6.1.0.
    for (char c : D::systemText().substr(6)) {
        dots += c == '.';
        EXPECT_TRUE(c == '.' || (c >= '0' && c <= '9')) << D::systemText();
    }
    EXPECT_EQ(dots, 2);

    // Without events, cause or evidence: the header and the attempt line.
    Flow bare = flow("user-1");
    // Recent still holds the events of the first attempt. A new id keeps them out of this log.
    bare.id = "99999999-0000-4000-8000-000000000001";
    // When present, the session tag names the attempt instead of the start of the id.
    bare.sessionTag = "tag00001";
    bare.route = Flow::Route::code;
    diagnostics->logViewerFailure(bare);
    const std::string log = diagnostics->lastFailureLog.get().value_or("");
    EXPECT_TRUE(log.ends_with("Z\nattempt=tag00001 role=viewer target=macOS route=code")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    // The published text and the stored one must be identical, so redaction and shortening have to
    // come before both.
    EXPECT_EQ(defaults.string(D::failureLogKey), log);
    struct stat st{};
    ASSERT_EQ(::stat(defaults.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the defaults hold peer text";
}

TEST_F(DiagnosticsTest, TheFailureLogIsRedactedAndCapped) {
    const std::string key(64, 'a');
    // Nobody is signed in here: storing a log does not depend on an owner. Each line carries a
    // different form of secret, with ordinary words around it that must survive.
    diagnostics->storeFailureLog("Authorization: Bearer abc.def\nkey " + key + "\nurl ?code=1234567890&x=1 password=hunter2\n" +
                                 "b64 QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkwMTIzNDU2Nzg5MA== end");
    const std::string log = diagnostics->lastFailureLog.get().value_or("");
    // The last entry is only the beginning of the long text, so a redaction that left its first
    // part standing would be caught as well.
    for (const std::string& secret : {std::string("abc.def"), key, std::string("1234567890"), std::string("hunter2"),
                                      std::string("QUJDREVGR0hJSktMTU5PUFFSU1RV")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    EXPECT_NE(log.find("Bearer [redacted]"), std::string::npos) << log;
    EXPECT_NE(log.find("key [hex]"), std::string::npos) << log;
    // Only the value is replaced; the parameter after it stays readable.
    EXPECT_NE(log.find("code=[redacted]&x=1"), std::string::npos) << log;
    EXPECT_NE(log.find("b64 [b64] end"), std::string::npos) << log;
    EXPECT_NE(log.find("\nurl ?code="), std::string::npos) << "ordinary words stay";

    // 100 KB: the header, a "…" line and the end, 65,536 bytes in all, cut between characters.
    std::string big;
    while (big.size() < 100'000) big += "가나다 line " + std::to_string(big.size()) + "\n";
    diagnostics->storeFailureLog(big + "the last line");
    const std::string cut = diagnostics->lastFailureLog.get().value_or("");
    EXPECT_LE(cut.size(), 65'536u);
    // The result may fall at most six bytes short of the limit, which leaves room to move the cut
    // to a whole character but not to drop far more than needed.
    EXPECT_GE(cut.size(), 65'530u);
    EXPECT_TRUE(cut.starts_with("Zorvik 2.3.1 (412) | ")) << cut.substr(0, 80);
    EXPECT_NE(cut.find(" | 20"), std::string::npos);
    // Five bytes are taken because the ellipsis is three bytes long and has a newline on either
    // side.
    EXPECT_EQ(cut.substr(cut.find('\n'), 5), "\n…\n");
    EXPECT_TRUE(cut.ends_with("the last line"));
    // The position just after the second newline, where the kept end of the text begins.
    const std::size_t tail = cut.find('\n', cut.find('\n') + 1) + 1;
    // In UTF-8 the bytes inside a character have the form 10xxxxxx, so a masked value of 0x80
    // would mean the cut had split one.
    EXPECT_NE(static_cast<unsigned char>(cut[tail]) & 0xC0, 0x80) << "the end starts on a whole character";
}

TEST_F(DiagnosticsTest, TheSinkQueuesForItsOwnerAndReducesWithoutSharing) {
    signIn("user-1");
    // A sink belongs to the owner at the time it was made. After the switch this one drops its
    // records rather than queueing them for user-2.
    auto before = diagnostics->eventSink();
    signIn("user-2");
    auto after = diagnostics->eventSink();
    before(failure());
    EXPECT_TRUE(diagnostics->pending.empty()) << "a sink made for the previous owner";
    after(failure());
    ASSERT_EQ(diagnostics->pending.size(), 1u);
    const Value& r = diagnostics->pending.front();
    // The reduced form has exactly id, occurredAt, build and cause. The given cause, peer_failed,
    // is replaced by the general unexpected_end, so the cause given does not leave the device.
    ASSERT_EQ(r.asObject().size(), 4u) << Platform::Json::write(r);
    EXPECT_EQ(r.find("cause")->asString(), "unexpected_end");
    for (const char* key : {"id", "occurredAt", "build"}) EXPECT_TRUE(r.find(key)) << key;
    // A record without a cause has no reduced form: with sharing off it is not queued.
    Value noCause = failure();
    noCause.asObject().erase(std::remove_if(noCause.asObject().begin(), noCause.asObject().end(),
                                            [](const auto& m) { return m.first == "cause"; }),
                             noCause.asObject().end());
    after(noCause);
    EXPECT_EQ(diagnostics->pending.size(), 1u);
    // With sharing on the record goes in full.
    diagnostics->setSharing(true);
    after(failure("peer_closed"));
    ASSERT_EQ(diagnostics->pending.size(), 2u);
    EXPECT_EQ(diagnostics->pending.back().find("cause")->asString(), "peer_closed");
    EXPECT_EQ(diagnostics->pending.back().find("tag")->asString(), "ab12cd34");
}

TEST_F(DiagnosticsTest, ClearingAtSignOutForgetsEverything) {
    signIn("user-1");
    diagnostics->setSharing(true);
    diagnostics->recordFlowEvent(E::start, flow("user-1"));
    diagnostics->storeFailureLog("failed");
    // Makes sure the queue was really stored, since otherwise the check after clearing would prove
    // nothing.
    ASSERT_TRUE(defaults.value(D::pendingKey));
    diagnostics->clearAccountData();
    EXPECT_FALSE(diagnostics->lastFailureLog.get());
    EXPECT_FALSE(defaults.value(D::failureLogKey));
    EXPECT_FALSE(defaults.value(D::pendingKey));
    EXPECT_TRUE(diagnostics->recent.get().empty());
    EXPECT_TRUE(diagnostics->pending.empty());
    // Without an owner nothing is stored, whatever the queue holds.
    diagnostics->pending.push_back(failure());
    diagnostics->persistPending();
    EXPECT_FALSE(defaults.value(D::pendingKey));
    // The switch persists.
    EXPECT_EQ(defaults.boolean(D::sharingKey), true);
    // A second object on the same defaults reads the switch back: clearing account data leaves the
    // opt-in alone.
    EXPECT_TRUE(D(&defaults).sharing.get());
}

TEST_F(DiagnosticsTest, TheWorkerSendsBatchesOfFlowEventsFiveSecondsApart) {
    signIn("user-1");
    diagnostics->setSharing(true);
    for (int i = 0; i < 30; ++i) diagnostics->recordFlowEvent(E::negotiating, flow("user-1"), i);
    // The worker's handle is emptied when it finishes, so this waits for the end of its run, not
    // merely for an empty queue.
    ASSERT_TRUE(runFor(60, [&] { return !diagnostics->worker; }));
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/v1/usage");
    // One request carries at most 24 flow events, so 30 go as 24 and then 6.
    EXPECT_EQ(usageCount(sent[0]), 24u);
    EXPECT_EQ(usageCount(sent[1]), 6u);
    EXPECT_NEAR(sent[1].time - sent[0].time, 5, 1);
    EXPECT_TRUE(diagnostics->pending.empty());
    // An empty queue removes the stored entry instead of storing an empty list.
    EXPECT_FALSE(defaults.value(D::pendingKey));
    // The number must still be an integer in the request body, not a floating-point value.
    EXPECT_EQ(Platform::Json::parse(sent[0].body).find("events")->asArray()[0].find("elapsedMs")->kind(), Value::Kind::int64);
}

TEST_F(DiagnosticsTest, FailureRecordsTravelAloneInQueueOrder) {
    signIn("user-1");
    diagnostics->setSharing(true);
    auto sink = diagnostics->eventSink();
    diagnostics->recordFlowEvent(E::start, flow("user-1"), 0);
    diagnostics->recordFlowEvent(E::negotiating, flow("user-1"), 1);
    sink(failure());
    diagnostics->recordFlowEvent(E::failed, flow("user-1", Flow::Feature::download), 2);
    ASSERT_TRUE(runFor(60, [&] { return !diagnostics->worker; }));
    auto sent = uploads();
    // The failure splits the queue: two flow events, then the failure by itself, then the last
    // flow event. All three flow events would fit into one request, but joining them would break
    // the queue order.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].path, "/v1/usage");
    EXPECT_EQ(usageCount(sent[0]), 2u);
    EXPECT_EQ(sent[1].path, "/v1/connection-failures");
    const Value body = Platform::Json::parse(sent[1].body);
    EXPECT_EQ(body.find("cause")->asString(), "peer_failed");
    // Integers and Booleans must keep their types on the way from the record to the body.
    EXPECT_EQ(body.find("elapsedMs")->kind(), Value::Kind::int64);
    EXPECT_TRUE(body.find("connected")->isBool());
    EXPECT_EQ(sent[2].path, "/v1/usage");
    EXPECT_EQ(usageCount(sent[2]), 1u);
    EXPECT_EQ(sent[0].proof, Testing::AccountFixture::proofValid);
}

TEST_F(DiagnosticsTest, RetentionDropsRecordsOlderThan86000Seconds) {
    signIn("user-1");
    // The records go straight into the queue, so the owner is set by hand too; persistPending
    // stores nothing without one.
    diagnostics->owner = "user-1";
    // Ages at the worker's first check, 5 s from now.
    const std::int64_t checkAt = std::int64_t(std::trunc(Platform::wallSecondsSince1970())) + 5;
    auto aged = [&](std::int64_t age, const std::string& id) {
        Value r = failure();
        r.set("id", id);
        r.set("build", "1");
        r.set("occurredAt", checkAt - age);
        return r;
    };
    // The limit is inclusive: at the check an age of exactly 86,000 seconds is kept and one second
    // more is dropped.
    diagnostics->pending = {aged(86001, "old"), aged(86000, "kept")};
    diagnostics->persistPending();
    // Nothing was appended, so the worker has to be started explicitly.
    diagnostics->startUploadWorker();
    ASSERT_TRUE(runFor(60, [&] { return !diagnostics->worker; }));
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Platform::Json::parse(sent[0].body).find("id")->asString(), "kept");
}

TEST_F(DiagnosticsTest, TwoFailuresWithOnlyFlowEventsStopTheWorkerWithTheQueueKept) {
    signIn("user-1");
    diagnostics->setSharing(true);
    // The script answers twice with 503 and then lets requests through, which is why the third
    // upload below succeeds.
    origin.account().script("POST", "/v1/usage", {503, {}, R"({"error":"unavailable"})", 2});
    diagnostics->recordFlowEvent(E::start, flow("user-1"), 0);
    ASSERT_TRUE(runFor(200, [&] { return !diagnostics->worker; }));
    auto sent = uploads();
    // With only flow events queued, the worker tries again once after 60 seconds and then gives up
    // until something new is appended.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NEAR(sent[1].time - sent[0].time, 60, 1);
    EXPECT_EQ(diagnostics->pending.size(), 1u);
    EXPECT_TRUE(defaults.value(D::pendingKey)) << "the queue stays stored";
    // The next event starts a worker that first waits 5 s.
    const double appended = Platform::wallSecondsSince1970();
    diagnostics->recordFlowEvent(E::connected, flow("user-1"), 1);
    ASSERT_TRUE(runFor(60, [&] { return !diagnostics->worker; }));
    sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NEAR(sent[2].time - appended, 5, 1);
    // The event kept from the failed attempts travels together with the new one.
    EXPECT_EQ(usageCount(sent[2]), 2u);
}

TEST_F(DiagnosticsTest, AFailureRecordIsRetriedWithTheBackOff) {
    signIn("user-1");
    // Six refusals are followed by a success, so seven requests are expected. Unlike flow events,
    // a queued failure keeps the worker trying beyond the second error.
    origin.account().script("POST", "/v1/connection-failures", {500, {}, R"({"error":"internal"})", 6});
    auto sink = diagnostics->eventSink();
    sink(failure());
    ASSERT_TRUE(runFor(2000, [&] { return !diagnostics->worker; }));
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 7u);
    // The wait grows by 60 seconds with each failure in a row and stops growing at 300.
    const double waits[] = {60, 120, 180, 240, 300, 300};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(sent[size_t(i) + 1].time - sent[size_t(i)].time, waits[i], 1) << i;
    EXPECT_TRUE(diagnostics->pending.empty());
    // Success reset the count: the next failure waits 60 s again.
    origin.account().script("POST", "/v1/connection-failures", {500, {}, R"({"error":"internal"})", 1});
    sink(failure());
    ASSERT_TRUE(runFor(200, [&] { return !diagnostics->worker; }));
    sent = uploads();
    // Seven requests from the first part, plus one refusal and one success.
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_NEAR(sent[8].time - sent[7].time, 60, 1);
}

TEST_F(DiagnosticsTest, ARefusedRecordIsDroppedAndTheNextSentFiveSecondsLater) {
    signIn("user-1");
    // Refused for good, both of them: each goes, the second 5 s after the first.
    origin.account().setUploadStatus("/v1/connection-failures", 422);
    auto sink = diagnostics->eventSink();
    sink(failure("first"));
    sink(failure("second"));
    ASSERT_TRUE(runFor(60, [&] { return !diagnostics->worker; }));
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    // With sharing off both causes are reduced to the same text, so only the ids tell the two
    // records apart.
    EXPECT_NE(Platform::Json::parse(sent[0].body).find("id")->asString(), Platform::Json::parse(sent[1].body).find("id")->asString());
    EXPECT_NEAR(sent[1].time - sent[0].time, 5, 1);
    EXPECT_TRUE(diagnostics->pending.empty());
}

TEST_F(DiagnosticsTest, AnAccountSwitchDuringARequestIgnoresTheReply) {
    signIn("user-1");
    diagnostics->setSharing(true);
    // Another owner's stored queue in the defaults: deleted, never restored for user-2.
    Testing::AccountFixture::Scripted held;
    // The service keeps the request unanswered until releaseHeld, which leaves room to switch
    // accounts while it is under way.
    held.hold = true;
    held.times = 1;
    origin.account().script("POST", "/v1/usage", held);
    diagnostics->recordFlowEvent(E::start, flow("user-1"), 0);
    ASSERT_TRUE(runFor(30, [&] { return origin.account().heldCount() == 1; }));
    signIn("user-2");
    diagnostics->refreshOwner();
    EXPECT_EQ(diagnostics->owner, "user-2");
    EXPECT_TRUE(diagnostics->pending.empty()) << "user-1's queue is not user-2's";
    EXPECT_FALSE(defaults.value(D::pendingKey));
    origin.account().releaseHeld();
    // Gives the late reply time to arrive. It must neither bring back user-1's records nor leave a
    // worker running for user-2.
    runFor(10);
    EXPECT_TRUE(diagnostics->pending.empty());
    EXPECT_FALSE(diagnostics->worker);

    // A stored queue naming another owner is deleted at the owner change.
    Value stored = Value::object();
    stored.set("owner", "user-9");
    Value events = Value::array();
    events.push(failure());
    stored.set("events", events);
    defaults.setData(D::pendingKey, Platform::Json::writeBytes(stored));
    signIn("user-3");
    diagnostics->refreshOwner();
    EXPECT_TRUE(diagnostics->pending.empty());
    EXPECT_FALSE(defaults.value(D::pendingKey));
    // Its own stored queue comes back, reduced when sharing is off.
    Value mine = failure();
    mine.set("id", "own-1");
    mine.set("occurredAt", std::int64_t(std::trunc(Platform::wallSecondsSince1970())));
    mine.set("build", "412");
    // This record has no cause and so has no reduced form; with sharing off it must vanish on
    // restore.
    Value flowOnly = Value::object();
    flowOnly.set("id", "flow-1");
    flowOnly.set("occurredAt", std::int64_t(std::trunc(Platform::wallSecondsSince1970())));
    stored.set("owner", "user-4");
    events = Value::array();
    events.push(mine);
    events.push(flowOnly);
    stored.set("events", events);
    // Has to come before the owner change, because the restore looks at the switch to decide
    // whether to reduce.
    diagnostics->setSharing(false);
    defaults.setData(D::pendingKey, Platform::Json::writeBytes(stored));
    signIn("user-4");
    diagnostics->refreshOwner();
    ASSERT_EQ(diagnostics->pending.size(), 1u);
    EXPECT_EQ(diagnostics->pending[0].asObject().size(), 4u);
    // The id survives the reduction, so a restored record is still the same record to the service.
    EXPECT_EQ(diagnostics->pending[0].find("id")->asString(), "own-1");
}

TEST_F(DiagnosticsTest, ARecordReducedDuringItsRequestIsSentAgainReducedWithTheSameId) {
    signIn("user-1");
    diagnostics->setSharing(true);
    Testing::AccountFixture::Scripted held;
    held.hold = true;
    held.times = 1;
    // The held request ends in an error once released, which forces a second attempt with whatever
    // the queue then holds.
    held.status = 500;
    held.body = R"({"error":"internal"})";
    origin.account().script("POST", "/v1/connection-failures", held);
    auto sink = diagnostics->eventSink();
    sink(failure());
    ASSERT_TRUE(runFor(30, [&] { return origin.account().heldCount() == 1; }));
    // Turning sharing off also reduces records already queued, including the one whose request is
    // still waiting for its answer.
    diagnostics->setSharing(false);
    origin.account().releaseHeld();
    ASSERT_TRUE(runFor(60, [&] { return !diagnostics->worker; }));
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    const Value first = Platform::Json::parse(sent[0].body), second = Platform::Json::parse(sent[1].body);
    EXPECT_EQ(first.find("cause")->asString(), "peer_failed");
    EXPECT_EQ(second.asObject().size(), 4u);
    EXPECT_EQ(second.find("cause")->asString(), "unexpected_end");
    EXPECT_EQ(second.find("id")->asString(), first.find("id")->asString());
}

TEST(OperationalDiagnosticsNames, RawTextsAndBack) {
    // Names of two words are written with an underscore as raw text, unlike the enumerators
    // themselves.
    EXPECT_EQ(D::name(E::routeReady), "route_ready");
    EXPECT_EQ(D::name(E::seekFailed), "seek_failed");
    EXPECT_EQ(D::name(E::firstFrame), "first_frame");
    EXPECT_EQ(D::from<E>("cancelled"), E::cancelled);
    // The lookup is exact: a different capital letter gives none, just as an unknown word does.
    EXPECT_EQ(D::from<E>("Cancelled"), std::nullopt);
    EXPECT_EQ(D::from<Flow::Phase>("transfer"), Flow::Phase::transfer);
    EXPECT_EQ(D::from<Flow::Route>("legacy"), Flow::Route::legacy);
    EXPECT_EQ(D::from<Flow::Feature>("download"), Flow::Feature::download);
    EXPECT_EQ(D::from<Flow::Feature>("upload"), std::nullopt);
}

} // namespace
} // namespace Kaldrevian
