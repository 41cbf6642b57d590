#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Signalling/tests/AccountAccessTestSupport.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "testing/ServiceOrigin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

using namespace WindowsRemoteClient;
using Platform::seconds;

namespace {

constexpr const char* cloudInvalidText = "계정 연결 정보를 확인하지 못했습니다.";
constexpr const char* expiredText = "연결 승인 시간이 만료되었습니다. 다시 연결해 주세요.";
constexpr const char* disconnectedText = "계정 연결이 끊겼습니다. 다시 연결해 주세요.";
constexpr const char* reconnectingText = "연결이 잠시 끊겨 다시 연결하고 있어요…";

// The account layer's signal request with its URL changed afterwards.
Platform::Task<Platform::Web::Request> editedSignal(WindowsAccountAccess::SignalRequest original,
                                                    std::function<void(Platform::Web::URL&)> edit, UUID id) {
    auto made = original(id);
    auto request = co_await std::move(made);
    edit(request.url);
    co_return request;
}

SignalMessage helloFrom(const Bytes& key) {
    SignalHello h;
    h.sessionID = UUID::random();
    h.publicKey = key;
    h.nonce = UUID::random();
    h.name = "Office PC";
    return SignalMessage::hello(h);
}

// The account fixture in virtual time, a Windows PC of the signed-in user,
// and a session wired as the viewer controller wires it.
struct WindowsCloudSessionTest : ::testing::Test {
    Platform::ScopedVirtualClock clock;
    Testing::ServiceOrigin origin;
    Testing::SignedInAccount signedIn{origin, clock.shared()};
    Testing::WindowsAccess windows{signedIn.account};
    Bytes pcKey = Platform::Crypto::Ed25519PrivateKey::generate().publicKey();
    std::string pcId;
    std::shared_ptr<WindowsCloudSession> session;
    std::vector<std::string> statuses, failures;
    std::vector<std::optional<std::string>> hints;
    std::vector<std::vector<WindowsICEServer>> readies;
    std::vector<SignalMessage> messages;
    bool canRecover = true;
    bool answerHello = true; // the PC answers the viewer's hello
    std::mutex logLock;
    std::vector<std::string> logLines;
    int logObserver = -1;

    void SetUp() override {
        Platform::InfoPlist::overrideMain(Platform::Json::parse(R"({"WindowsSTUNHost3478":"stun.test.invalid"})"));
        pcId = fixture().addDevice("user-1", pcKey, "Office PC", "Windows");
        logObserver = Platform::Log::addObserver([this](const Platform::Log::Record& r) {
            if (r.category != "WindowsAccountSignal") return;
            std::lock_guard g(logLock);
            logLines.push_back(r.line);
        });
        fixture().setWindowsHosts([this](const std::string& id) -> std::function<void(const std::string&)> {
            return [this, id](const std::string& text) {
                if (!answerHello || text.find("\"hello\"") == std::string::npos) return;
                fixture().sendToWindowsViewer(id, encodeText(helloFrom(pcKey)));
            };
        });
    }
    void TearDown() override {
        if (session) session->stop();
        session.reset();
        settle([] { return false; }, 0.2);
        Platform::Log::removeObserver(logObserver);
        Platform::InfoPlist::overrideMain(Platform::Json::Value::object());
    }
    Testing::AccountFixture& fixture() { return origin.account(); }
    Platform::RunLoop& loop() { return Platform::MainActor::loop(); }
    bool settle(const std::function<bool()>& pred, double realSeconds = 30) {
        return loop().runUntil(pred, seconds(realSeconds));
    }
    // Virtual time moves by whole seconds; network answers are waited for in between.
    void advance(double s) {
        for (double done = 0; done < s; done += 0.5) {
            settle([] { return Testing::WindowsAccess::inFlight().load() == 0; });
            loop().advance(seconds(0.5));
            settle([] { return false; }, 0.02);
        }
    }
    // Virtual time moves only while no account request waits for its answer, so
    // a slow machine never turns network time into virtual seconds.
    bool advanceUntil(const std::function<bool()>& pred, double s, double step = 0.5, bool waitForRequests = true) {
        auto idle = [waitForRequests] { return !waitForRequests || Testing::WindowsAccess::inFlight().load() == 0; };
        for (double done = 0; done <= s; done += step) {
            if (settle(pred, 0.05)) return true;
            settle([&] { return pred() || idle(); });
            if (pred()) return true;
            loop().advance(seconds(step));
        }
        return settle(pred, 10);
    }
    std::vector<std::string> lines() {
        std::lock_guard g(logLock);
        return logLines;
    }
    size_t count(const std::string& prefix) {
        auto l = lines();
        return size_t(std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
    }
    WindowsAccountDevice device() const {
        WindowsAccountDevice d;
        d.id = pcId;
        d.name = "Office PC";
        d.publicKey = pcKey;
        d.status = "online";
        return d;
    }
    void make(bool filesOnly = false, std::string host = "127.0.0.1",
              const std::function<void(WindowsAccountAccess&)>& editAccess = {}) {
        auto access = windows.make(signedIn.identity.publicKey(), nullptr);
        if (editAccess) editAccess(access);
        session = WindowsCloudSession::make(access, device(), filesOnly, host, origin.trust());
        session->onStatus = [this](const std::string& s) { statuses.push_back(s); };
        session->onConnectionHint = [this](const std::optional<std::string>& h) { hints.push_back(h); };
        session->onFailure = [this](const std::string& f) { failures.push_back(f); };
        session->onCanRecoverSignal = [this] { return canRecover; };
        std::weak_ptr<WindowsCloudSession> weak = session;
        session->onReady = [this, weak](const std::vector<WindowsICEServer>& servers) {
            readies.push_back(servers);
            auto s = weak.lock();
            s->onMessage = [this](const SignalMessage& m) { messages.push_back(m); };
            s->send(helloFrom(signedIn.identity.publicKey()));
        };
    }
    std::string sessionId() const { return lowerCaseText(session->id()); }
    std::string path() const { return "/v1/windows/sessions/" + sessionId(); }
    // Started, accepted and through the PC's hello.
    void connect() {
        fixture().setWindowsSessionAutoAccept(true);
        make();
        session->start();
        ASSERT_TRUE(settle([&] { return !messages.empty() || !failures.empty(); })) << "no hello";
        ASSERT_TRUE(failures.empty()) << failures.front();
    }
    std::vector<WindowsConnectionDiagnostic> diagnostics() const { return *windows.diagnostics; }
};

} // namespace

TEST_F(WindowsCloudSessionTest, AnApprovedSessionRunsThroughItsCalls) {
    make();
    session->start();
    ASSERT_TRUE(settle([&] { return fixture().windowsSessionIds().size() == 1; }));
    auto created = fixture().requests("POST", "/v1/windows/sessions");
    ASSERT_EQ(created.size(), 1u);
    auto body = Platform::Json::parse(created[0].body);
    EXPECT_EQ(body.find("hostId")->asString(), pcId);
    EXPECT_EQ(body.find("requestId")->asString(), sessionId());
    EXPECT_EQ(created[0].proof, Testing::AccountFixture::proofValid);
    ASSERT_TRUE(settle([&] { return !statuses.empty(); }));
    EXPECT_EQ(statuses.back(), "컴퓨터의 연결 확인을 기다리고 있어요…");
    EXPECT_EQ(hints.back(), std::nullopt);

    // One poll a second; the hint from 5 s on.
    advance(6);
    EXPECT_GE(fixture().requests("GET", path()).size(), 5u);
    ASSERT_FALSE(hints.empty());
    EXPECT_EQ(hints.back(), std::optional<std::string>("컴퓨터에 승인 창이 표시된 경우에만 허용해 주세요."));
    fixture().acceptWindowsSession(sessionId());
    ASSERT_TRUE(advanceUntil([&] { return !messages.empty(); }, 5));
    EXPECT_EQ(hints.back(), std::nullopt) << "acceptance clears the hint";
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "컴퓨터 연결 중…"), statuses.end());
    ASSERT_EQ(readies.size(), 1u);
    ASSERT_EQ(readies[0].size(), 1u);
    EXPECT_EQ(readies[0][0].urls, std::vector<std::string>{"stun:stun.test.invalid:3478"});
    EXPECT_TRUE(session->hasReceivedHello());
    EXPECT_EQ(count("signal_session_accepted"), 1u);
    EXPECT_EQ(count("signal_socket_attempt number=1"), 1u);
    EXPECT_EQ(count("signal_peer_hello"), 1u);
    auto d = diagnostics();
    const std::vector<WindowsConnectionDiagnostic> expected = {
        WindowsConnectionDiagnostic::start, WindowsConnectionDiagnostic::approval,
        WindowsConnectionDiagnostic::negotiation, WindowsConnectionDiagnostic::transport};
    EXPECT_EQ(d, expected);
    EXPECT_EQ(windows.localSessions->size(), 1u);

    // Renewal with {} every 20 s, each followed by a ping.
    const auto renewBefore = fixture().requests("POST", path() + "/renew").size();
    EXPECT_EQ(renewBefore, 0u);
    ASSERT_TRUE(advanceUntil([&] { return fixture().requests("POST", path() + "/renew").size() == 1; }, 25));
    EXPECT_EQ(fixture().requests("POST", path() + "/renew")[0].body, "{}");
    advance(2);
    EXPECT_TRUE(failures.empty()) << failures.front();

    session->stop();
    session->stop();
    ASSERT_TRUE(settle([&] { return fixture().requests("DELETE", path()).size() == 1; }));
    settle([] { return false; }, 0.2);
    EXPECT_EQ(fixture().requests("DELETE", path()).size(), 1u);
    EXPECT_EQ(count("signal_session_stop hello=1"), 1u);
    EXPECT_EQ(std::count(windows.diagnostics->begin(), windows.diagnostics->end(), WindowsConnectionDiagnostic::ended), 1);
    EXPECT_TRUE(failures.empty());
    ASSERT_TRUE(settle([&] { return !fixture().windowsSession(sessionId())->closeCodes.empty(); }));
    settle([] { return false; }, 0.2);
    EXPECT_EQ(fixture().windowsSession(sessionId())->closeCodes, (std::vector<std::optional<int>>{1001})) << "one close 1001";
}

TEST_F(WindowsCloudSessionTest, APCThatNeverAcceptsOrDeclines) {
    make();
    session->start();
    ASSERT_TRUE(settle([&] { return !statuses.empty(); }));
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 310, 2));
    EXPECT_EQ(failures, std::vector<std::string>{expiredText});
    EXPECT_TRUE(session->isClosed());

    failures.clear();
    make();
    session->start();
    ASSERT_TRUE(settle([&] { return fixture().windowsSessionIds().size() == 2; }));
    fixture().setWindowsSessionState(sessionId(), "declined");
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 5));
    EXPECT_EQ(failures, std::vector<std::string>{disconnectedText});
}

TEST_F(WindowsCloudSessionTest, RefusedAnswersEndWithoutRetry) {
    struct Row {
        const char* what;
        std::function<void(Platform::Json::Value&)> edit;
    };
    const std::vector<Row> rows = {
        {"a host key differing in one byte",
         [this](Platform::Json::Value& v) {
             if (!v.find("hostKey")) return;
             Bytes k = pcKey;
             k[5] ^= 1;
             v.set("hostKey", Platform::base64Encode(k));
         }},
        {"an expiry equal to the current second",
         [](Platform::Json::Value& v) {
             if (v.find("hostKey")) v.set("expiresAt", std::int64_t(std::floor(Platform::wallSecondsSince1970())));
         }},
    };
    for (const auto& row : rows) {
        fixture().editWindowsSessionReplies(row.edit);
        failures.clear();
        make();
        session->start();
        ASSERT_TRUE(settle([&] { return !failures.empty(); })) << row.what;
        EXPECT_EQ(failures, std::vector<std::string>{cloudInvalidText}) << row.what;
        EXPECT_EQ(count("signal_failure"), count("signal_failure category=0 stage=receive_or_setup")) << row.what;
        session->stop();
    }
}

TEST_F(WindowsCloudSessionTest, ATransientCreateFailureIsTriedThreeTimes) {
    // A refused connection stands in for a transient failure the service never answers.
    Testing::AccountFixture::Scripted dropped;
    dropped.drop = true;
    fixture().script("POST", "/v1/windows/sessions", dropped);
    make();
    session->start();
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 10));
    EXPECT_EQ(fixture().requests("POST", "/v1/windows/sessions").size(), 3u);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), reconnectingText), 2);
    EXPECT_EQ(count("signal_failure category=0 stage=startup_request_retry"), 2u);
    auto times = fixture().requests("POST", "/v1/windows/sessions");
    EXPECT_NEAR(times[1].time - times[0].time, 1.0, 0.6);
    EXPECT_NEAR(times[2].time - times[1].time, 2.0, 0.6);
    EXPECT_NE(failures.back(), cloudInvalidText);
}

TEST_F(WindowsCloudSessionTest, ASignalURLOfAnotherHostNeverOpensASocket) {
    fixture().setWindowsSessionAutoAccept(true);
    make(false, "accounts.example");
    session->start();
    ASSERT_TRUE(settle([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{cloudInvalidText});
    EXPECT_EQ(fixture().windowsSignalSocketCount(sessionId()), 0u);
    EXPECT_TRUE(fixture().requests("GET", "/v1/signal").empty());
}

TEST_F(WindowsCloudSessionTest, PeerNotConnectedBeforeTheHelloIsIgnored) {
    answerHello = false;
    fixture().setWindowsSessionAutoAccept(true);
    make();
    session->start();
    ASSERT_TRUE(settle([&] { return fixture().windowsSignalSocketCount(sessionId()) == 1; }));
    fixture().sendToWindowsViewer(sessionId(), R"({"error":"peer_not_connected"})");
    settle([] { return false; }, 0.3);
    EXPECT_TRUE(failures.empty());
    fixture().sendToWindowsViewer(sessionId(), encodeText(helloFrom(pcKey)));
    ASSERT_TRUE(settle([&] { return !messages.empty(); }));
    fixture().sendToWindowsViewer(sessionId(), R"({"error":"peer_not_connected"})");
    ASSERT_TRUE(settle([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{disconnectedText});
}

TEST_F(WindowsCloudSessionTest, NoHelloWithinTwentySecondsFails) {
    answerHello = false;
    fixture().setWindowsSessionAutoAccept(true);
    make();
    session->start();
    ASSERT_TRUE(settle([&] { return fixture().windowsSignalSocketCount(sessionId()) == 1; }));
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 25));
    EXPECT_EQ(failures, std::vector<std::string>{disconnectedText});
    // The hello was re-sent about once a second meanwhile.
    auto s = fixture().windowsSession(lowerCaseText(session->id()));
    ASSERT_TRUE(s);
    EXPECT_GE(s->viewerTexts.size(), 15u);
}

TEST_F(WindowsCloudSessionTest, TheSendQueueLimits) {
    connect();
    auto ofSize = [this](size_t bytes) {
        auto m = helloFrom(signedIn.identity.publicKey());
        std::get<SignalMessage::Hello>(m.value)._0.name.clear();
        const size_t bare = encodeText(m).size();
        std::get<SignalMessage::Hello>(m.value)._0.name = std::string(bytes - bare, 'a');
        return m;
    };
    ASSERT_EQ(encodeText(ofSize(262'144)).size(), 262'144u);
    session->send(ofSize(262'144));
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(session->pendingCount(), 1u);
    session->send(ofSize(262'145));
    ASSERT_EQ(failures, std::vector<std::string>{cloudInvalidText});
    EXPECT_EQ(count("signal_failure category=0 stage=prepare_send"), 1u);
    EXPECT_TRUE(session->isClosed());
}

TEST_F(WindowsCloudSessionTest, WithOneHundredAndTwentyEightPendingATextIsRefused) {
    connect();
    // Sent without running the loop, so the sender has written none of them yet.
    SignedSignal s;
    s.body = Bytes(8, 'x');
    s.signature = Bytes(64, 2);
    while (session->pendingCount() < 128 && failures.empty()) session->send(SignalMessage::signedSignal(s));
    EXPECT_EQ(session->pendingCount(), 128u) << "the 128th was queued with 127 pending";
    EXPECT_TRUE(failures.empty());
    session->send(SignalMessage::signedSignal(s));
    EXPECT_EQ(failures, std::vector<std::string>{cloudInvalidText});
}

TEST_F(WindowsCloudSessionTest, ADropWithoutACloseFrameIsRecovered) {
    connect();
    fixture().dropWindowsSignal(sessionId(), false);
    ASSERT_TRUE(settle([&] { return std::count(statuses.begin(), statuses.end(), reconnectingText) == 1; }));
    ASSERT_TRUE(session->localSignalEvidence());
    EXPECT_EQ(*session->localSignalEvidence(), "signal category=0 stage=established_retry code=-1005 http=101 close=1006 hello=true");
    const auto getsBefore = fixture().requests("GET", path()).size();
    ASSERT_TRUE(advanceUntil([&] { return std::count(statuses.begin(), statuses.end(), "연결됨") == 1; }, 5));
    // The check before the reconnection, then the signal request's own GET of the session.
    EXPECT_EQ(fixture().requests("GET", path()).size(), getsBefore + 2);
    // The relay notes the new socket on its own thread, perhaps after the viewer saw it open.
    EXPECT_TRUE(settle([&] { return fixture().windowsSignalSocketCount(sessionId()) == 1; }));
    EXPECT_EQ(readies.size(), 1u) << "onReady once per session";
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(std::count(windows.diagnostics->begin(), windows.diagnostics->end(), WindowsConnectionDiagnostic::reconnecting), 1);
}

TEST_F(WindowsCloudSessionTest, ADropWithACloseFrameOrWithoutConsentEnds) {
    connect();
    fixture().dropWindowsSignal(sessionId(), true);
    ASSERT_TRUE(settle([&] { return !failures.empty(); }));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), reconnectingText), 0);
    EXPECT_TRUE(session->isClosed());

    failures.clear();
    messages.clear();
    canRecover = false;
    connect();
    fixture().dropWindowsSignal(sessionId(), false);
    ASSERT_TRUE(settle([&] { return !failures.empty(); }));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), reconnectingText), 0);
}

TEST_F(WindowsCloudSessionTest, ARecoveryWhoseSocketNeverOpensEndsAfterTwentySeconds) {
    connect();
    // The check before the reconnection gets no answer, so no new socket opens.
    Testing::AccountFixture::Scripted held;
    held.hold = true;
    fixture().script("GET", path(), held);
    fixture().dropWindowsSignal(sessionId(), false);
    // The held request never ends, so time moves without waiting for it.
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 25, 0.5, false));
    EXPECT_EQ(failures, std::vector<std::string>{disconnectedText});
    ASSERT_TRUE(session->failureContext());
    EXPECT_EQ(session->failureContext()->rfind("실패 단계: 접속 정보 서버 연결 복구 시간 초과 (오류 -1001).", 0), 0u)
        << *session->failureContext();
    fixture().releaseHeld();
}

TEST_F(WindowsCloudSessionTest, RecoveryStopsWhenTheServiceSessionIsNoLongerAccepted) {
    connect();
    fixture().setWindowsSessionState(sessionId(), "ended");
    fixture().dropWindowsSignal(sessionId(), false);
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 5));
    EXPECT_EQ(failures, std::vector<std::string>{disconnectedText});
}

TEST_F(WindowsCloudSessionTest, ValidTurningFalseEndsQuietly) {
    connect();
    windows.usable->store(false);
    advance(3);
    EXPECT_TRUE(session->isClosed());
    EXPECT_TRUE(failures.empty());
}

TEST_F(WindowsCloudSessionTest, MarksAndTheBackground) {
    make(true);
    session->markFirstFrame();
    session->markReady();
    session->markReady();
    session->markConnected();
    session->markFailed();
    session->markFailed();
    using D = WindowsConnectionDiagnostic;
    EXPECT_EQ(diagnostics(), (std::vector<D>{D::ready, D::connected, D::failed}));
    make(false);
    windows.diagnostics->clear();
    session->markReady();
    session->markFirstFrame();
    EXPECT_EQ(diagnostics(), (std::vector<D>{D::firstFrame}));
}

TEST_F(WindowsCloudSessionTest, ADroppedSessionStopsItself) {
    connect();
    const auto id = sessionId();
    session.reset();
    ASSERT_TRUE(settle([&] { return fixture().requests("DELETE", "/v1/windows/sessions/" + id).size() == 1; }));
    EXPECT_EQ(count("signal_session_stop hello=1"), 1u);
    ASSERT_TRUE(settle([&] { return fixture().windowsSignalSocketCount(id) == 0; }));
}

TEST_F(WindowsCloudSessionTest, BeforeTheHelloADropIsRetriedTwice) {
    answerHello = false;
    fixture().setWindowsSessionAutoAccept(true);
    make();
    session->start();
    auto upgrades = [&] { return fixture().requests("GET", "/v1/signal").size(); };
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(advanceUntil([&] { return fixture().windowsSignalSocketCount(sessionId()) == 1; }, 5)) << n;
        EXPECT_EQ(upgrades(), n);
        fixture().dropWindowsSignal(sessionId(), false);
        ASSERT_TRUE(settle([&] { return fixture().windowsSignalSocketCount(sessionId()) == 0; }));
    }
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 5));
    EXPECT_EQ(count("signal_failure category=0 stage=startup_retry"), 2u);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), reconnectingText), 2);
    EXPECT_EQ(upgrades(), 3u);
    EXPECT_EQ(readies.size(), 1u);
}

TEST_F(WindowsCloudSessionTest, AnUpgradeRefusedWith403IsNotRetried) {
    make();
    session->start();
    ASSERT_TRUE(settle([&] { return fixture().windowsSessionIds().size() == 1; }));
    fixture().refuseWindowsSignal(sessionId(), 403);
    fixture().acceptWindowsSession(sessionId());
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 5));
    EXPECT_EQ(fixture().requests("GET", "/v1/signal").size(), 1u);
    ASSERT_TRUE(session->localSignalEvidence());
    EXPECT_NE(session->localSignalEvidence()->find(" http=403 "), std::string::npos) << *session->localSignalEvidence();
    EXPECT_EQ(count("signal_failure category=0 stage=startup_retry"), 0u);
}

TEST_F(WindowsCloudSessionTest, TheBackgroundHoldsRenewalsAndTheForegroundRenewsAtOnce) {
    connect();
    session->setBackgrounded(true);
    advance(25);
    EXPECT_TRUE(fixture().requests("POST", path() + "/renew").empty());
    session->setBackgrounded(false);
    ASSERT_TRUE(advanceUntil([&] { return fixture().requests("POST", path() + "/renew").size() == 1; }, 2));
    EXPECT_TRUE(failures.empty());
}

TEST_F(WindowsCloudSessionTest, ASignalURLOverHTTPOrWithAUserNeverOpensASocket) {
    const std::vector<std::pair<const char*, std::function<void(Platform::Web::URL&)>>> rows = {
        {"http", [](Platform::Web::URL& u) { u.scheme = "http"; }},
        {"a user name", [](Platform::Web::URL& u) { u.user = "someone"; }},
        {"a password", [](Platform::Web::URL& u) {
             u.user = "someone";
             u.password = "secret";
         }},
    };
    fixture().setWindowsSessionAutoAccept(true);
    for (const auto& [what, edit] : rows) {
        failures.clear();
        make(false, "127.0.0.1", [edit](WindowsAccountAccess& a) {
            auto original = a.signalRequest;
            a.signalRequest = [original, edit](UUID id) { return editedSignal(original, edit, id); };
        });
        session->start();
        ASSERT_TRUE(settle([&] { return !failures.empty(); })) << what;
        EXPECT_EQ(failures, std::vector<std::string>{cloudInvalidText}) << what;
        EXPECT_TRUE(fixture().requests("GET", "/v1/signal").empty()) << what;
        session->stop();
    }
}

TEST_F(WindowsCloudSessionTest, ASecondHelloReplacesTheFirstInTheRepeats) {
    answerHello = false;
    fixture().setWindowsSessionAutoAccept(true);
    make();
    session->start();
    ASSERT_TRUE(settle([&] { return fixture().windowsSignalSocketCount(sessionId()) == 1 && !readies.empty(); }));
    auto second = helloFrom(signedIn.identity.publicKey());
    std::get<SignalMessage::Hello>(second.value)._0.name = "second hello";
    session->send(second);
    advance(3);
    auto s = fixture().windowsSession(sessionId());
    ASSERT_TRUE(s);
    ASSERT_GE(s->viewerTexts.size(), 3u);
    EXPECT_NE(s->viewerTexts.back().find("second hello"), std::string::npos) << s->viewerTexts.back();
    EXPECT_NE(s->viewerTexts[s->viewerTexts.size() - 2].find("second hello"), std::string::npos);
    EXPECT_TRUE(failures.empty());
}

TEST_F(WindowsCloudSessionTest, ATransientRenewalFailureIsDeferredAndTriedAgain) {
    connect();
    Testing::AccountFixture::Scripted dropped;
    dropped.drop = true;
    dropped.times = 1;
    fixture().script("POST", path() + "/renew", dropped);
    ASSERT_TRUE(advanceUntil([&] { return count("maintenance_probe_deferred stage=renew background=0") == 1; }, 25));
    ASSERT_TRUE(advanceUntil([&] { return fixture().requests("POST", path() + "/renew").size() == 2; }, 3));
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(WindowsCloudSessionTest, AnUnansweredPingFailsAfterTenSecondsAndIsTriedAgain) {
    connect();
    fixture().silenceWindowsPings(sessionId());
    ASSERT_TRUE(advanceUntil([&] { return fixture().requests("POST", path() + "/renew").size() == 1; }, 25));
    // The socket times its ping out on its own thread, in real time.
    const auto pinged = std::chrono::steady_clock::now();
    ASSERT_TRUE(settle([&] { return count("maintenance_probe_deferred stage=ping background=0") == 1; }, 40));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - pinged).count();
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 30.0);
    EXPECT_TRUE(failures.empty()) << failures.front();
    // The policy's retry a second later renews again.
    ASSERT_TRUE(advanceUntil([&] { return fixture().requests("POST", path() + "/renew").size() == 2; }, 3));
}

TEST_F(WindowsCloudSessionTest, ASocketOpenFortySecondsGetsBothRecoveriesAgain) {
    connect();
    auto recovered = [&](long n) { return std::count(statuses.begin(), statuses.end(), "연결됨") == n; };
    auto dropAndRecover = [&](long n) {
        ASSERT_TRUE(settle([&] { return fixture().windowsSignalSocketCount(sessionId()) == 1; })) << n;
        fixture().dropWindowsSignal(sessionId(), false);
        ASSERT_TRUE(advanceUntil([&] { return recovered(n) || !failures.empty(); }, 6)) << n;
        ASSERT_TRUE(failures.empty()) << n << ": " << failures.front();
    };
    dropAndRecover(1);
    dropAndRecover(2);
    advance(40);
    ASSERT_TRUE(failures.empty()) << failures.front();
    dropAndRecover(3);
    dropAndRecover(4);
    // A third drop within 30 s of the last open socket ends the session.
    ASSERT_TRUE(settle([&] { return fixture().windowsSignalSocketCount(sessionId()) == 1; }));
    fixture().dropWindowsSignal(sessionId(), false);
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 6));
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(recovered(4));
    EXPECT_TRUE(session->isClosed());
}

TEST_F(WindowsCloudSessionTest, TheOwnerRefusingAtTheCheckBeforeTheReconnectionEndsTheRecovery) {
    connect();
    fixture().dropWindowsSignal(sessionId(), false);
    ASSERT_TRUE(settle([&] { return std::count(statuses.begin(), statuses.end(), reconnectingText) == 1; }));
    const auto getsBefore = fixture().requests("GET", path()).size();
    // Handed over with the owner's consent; the owner turns before the retry's check.
    canRecover = false;
    ASSERT_TRUE(advanceUntil([&] { return !failures.empty(); }, 6));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "연결됨"), 0);
    EXPECT_TRUE(session->isClosed());
    EXPECT_EQ(fixture().windowsSignalSocketCount(sessionId()), 0u);
    EXPECT_LE(fixture().requests("GET", path()).size(), getsBefore + 1) << "no signal request after the refusal";
}
