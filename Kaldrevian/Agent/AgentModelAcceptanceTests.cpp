// Viewer acceptance: the connection objects' predicates, the decisions on a
// code request, the account check at the account fixture, the withdrawal of
// approvals, the connection closures and the same-account curtain command.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/ServiceOrigin.h"

#include <cmath>

namespace Kaldrevian {
namespace {

using Platform::Json::Value;
using Double = ::Testing::ManualConnectionDouble;

std::shared_ptr<AuthenticatedSession> someSession() {
    return AuthenticatedSession::make(DeviceIdentity::load(true), UUID::random(), true);
}

class AcceptanceTest : public Testing::AgentHome {
protected:
    void SetUp() override {
        AgentHome::SetUp();
        screenGranted = postingGranted = true;
        codeAccess = std::make_shared<Testing::CodeAccessSwitches>();
    }
    // Everything a code connection needs.
    std::shared_ptr<AgentModel> readyModel() {
        auto m = makeModel();
        drain();
        m->sharing = true;
        m->busy = false;
        m->screenAllowed = true;
        m->screenCaptureVerified = true;
        m->accessibilityAllowed = true;
        return m;
    }
};

TEST_F(AcceptanceTest, CodeConnectionPredicates) {
    struct Case {
        const char* name;
        std::function<void(AgentModel&)> change;
        bool available, approval;
    };
    const std::vector<Case> cases{
        {"all hold", [](AgentModel&) {}, true, true},
        {"not sharing", [](AgentModel& m) { m.sharing = false; }, false, false},
        {"checking permission", [](AgentModel& m) { m.checkingScreenPermission = true; }, false, true},
        {"busy", [](AgentModel& m) { m.busy = true; }, false, true},
        {"preparing an update", [](AgentModel& m) { m.preparingUpdate = true; }, false, false},
        {"restart required", [](AgentModel& m) { m.permissionSetup.markScreenVisited(); m.permissionRestartRequired = true; }, false, false},
        {"capture not verified", [](AgentModel& m) { m.screenCaptureVerified = false; }, false, false},
        {"own viewer presented", [](AgentModel& m) { m.assistanceViewer->presented = true; }, false, false},
        {"a session", [](AgentModel& m) { m.session = someSession(); }, false, true},
    };
    for (const auto& c : cases) {
        auto m = readyModel();
        c.change(*m);
        EXPECT_EQ(m->assistanceConnection->available(), c.available) << c.name;
        EXPECT_EQ(m->assistanceConnection->assistanceApprovalAllowed(), c.approval) << c.name;
    }
}

TEST_F(AcceptanceTest, OnlyALockedScreenBlocksAcceptance) {
    auto m = readyModel();
    lockState = 2; // unknown
    EXPECT_TRUE(m->assistanceConnection->available());
    EXPECT_TRUE(m->assistanceConnection->assistanceApprovalAllowed());
    lockState = 1;
    EXPECT_FALSE(m->assistanceConnection->available());
    EXPECT_FALSE(m->assistanceConnection->assistanceApprovalAllowed());
}

TEST_F(AcceptanceTest, PermissionsAreReadBeforeApproval) {
    auto m = readyModel();
    EXPECT_TRUE(m->assistanceConnection->assistanceApprovalAllowed());
    postingGranted = false; // accessibility withdrawn: read again by the predicate
    EXPECT_FALSE(m->assistanceConnection->assistanceApprovalAllowed());
    EXPECT_FALSE(m->accessibilityAllowed.get());
}

TEST_F(AcceptanceTest, ManualAndPendingMustBeTheSameObject) {
    auto m = readyModel();
    auto a = std::make_shared<Double>();
    auto b = std::make_shared<Double>();
    const std::pair<AgentModel::Connection, AgentModel::Connection> cases[] = {{nullptr, nullptr}, {a, a}, {a, nullptr},
                                                                               {nullptr, a}, {a, b}};
    const bool expected[] = {true, true, false, false, false};
    for (size_t i = 0; i < std::size(cases); ++i) {
        m->manual = cases[i].first;
        m->assistanceConnection->pending = cases[i].second;
        EXPECT_EQ(m->assistanceConnection->assistanceApprovalAllowed(), expected[i]) << i;
        EXPECT_EQ(m->manualMatchesPending(), expected[i]) << i;
    }
}

TEST_F(AcceptanceTest, TheOwnViewerMayConnectOnlyWhileNothingElseRuns) {
    struct Case {
        const char* name;
        std::function<void(AgentModel&)> change;
        bool expected;
    };
    const std::vector<Case> cases{
        {"idle", [](AgentModel&) {}, true},
        {"busy", [](AgentModel& m) { m.busy = true; }, false},
        {"preparing an update", [](AgentModel& m) { m.preparingUpdate = true; }, false},
        {"code connection starting", [](AgentModel& m) { m.assistanceStarting = true; }, false},
        {"code connection running", [](AgentModel& m) { m.assistanceConnection->running = true; }, false},
        {"a session", [](AgentModel& m) { m.session = someSession(); }, false},
        {"a manual connection", [](AgentModel& m) { m.manual = std::make_shared<Double>(); }, false},
    };
    for (const auto& c : cases) {
        auto m = readyModel();
        c.change(*m);
        EXPECT_EQ(m->assistanceViewer->canConnect(), c.expected) << c.name;
    }
}

TEST_F(AcceptanceTest, ApprovalRefusedByTheHostsStateTurnsCodeConnectionsOff) {
    auto m = readyModel();
    codeAccess->isEnabled = codeAccess->isListening = true;
    m->manual = std::make_shared<Double>(); // not the pending request
    m->approveCodeRequest(false);
    EXPECT_FALSE(codeAccess->isEnabled);
    EXPECT_EQ(codeAccess->listeningStops, 1);
    EXPECT_FALSE(m->assistanceConnection->assistanceApproved.get());
}

TEST_F(AcceptanceTest, AnApprovalThatCannotCompleteEndsTheSession) {
    auto m = readyModel();
    m->approveCodeRequest(true); // nothing pending: the connection object refuses
    EXPECT_EQ(m->status.get(), "연결 요청을 승인하지 못했어요. 같은 코드로 다시 요청해 주세요.");
}

TEST_F(AcceptanceTest, RevocationEmptiesBothItemsAndEndsTheSession) {
    seed("approved-viewers", R"({"aa":"Laptop"})");
    seed("cloud-viewer-grants", R"({"bb":{"view":true,"control":true,"audio":false,"clipboard":false,"fileRead":false,"fileWrite":false}})");
    auto m = readyModel();
    ASSERT_EQ(m->approvedKeys.size(), 1u);
    m->setUnattended(true);
    auto c = std::make_shared<Double>();
    m->manual = c;
    m->session = someSession();
    m->revokeAllApprovals();
    EXPECT_EQ(stored("approved-viewers"), std::optional<std::string>("{}"));
    EXPECT_EQ(stored("cloud-viewer-grants"), std::optional<std::string>("{}"));
    EXPECT_EQ(m->status.get(), "모든 기기 승인을 취소했습니다");
    EXPECT_EQ(c->closes, 1);
    EXPECT_FALSE(m->session);
    EXPECT_TRUE(m->approvedKeys.empty());
    EXPECT_TRUE(m->cloudGrants.empty());
    EXPECT_FALSE(m->unattended());
    EXPECT_EQ(codeAccess->trustedCleared, 1);
}

TEST_F(AcceptanceTest, RevocationFailuresStopWithTheirTexts) {
    seed("approved-viewers", R"({"aa":"Laptop"})");
    {
        auto m = readyModel();
        codeAccess->failStore = true;
        m->session = someSession();
        m->revokeAllApprovals();
        EXPECT_EQ(m->status.get(), "코드 기기 승인을 해제하지 못했어요. 다시 시도해 주세요.");
        EXPECT_TRUE(m->session) << "nothing else changes";
        EXPECT_EQ(stored("approved-viewers"), std::optional<std::string>(R"({"aa":"Laptop"})"));
        codeAccess->failStore = false;
    }
    for (const char* failing : {"cloud-viewer-grants", "approved-viewers"}) {
        failingWrites = {failing};
        auto m = readyModel();
        m->setUnattended(true);
        m->revokeAllApprovals();
        EXPECT_EQ(m->status.get(), "기기 승인 저장소 변경 실패") << failing;
        EXPECT_EQ(m->approvedKeys.size(), 1u) << failing;
        EXPECT_TRUE(m->unattended()) << failing;
        EXPECT_TRUE(m->cloudGrants.empty()) << failing;
        EXPECT_EQ(stored("approved-viewers"), std::optional<std::string>(R"({"aa":"Laptop"})")) << failing;
        failingWrites.clear();
    }
}

// ---- connection closures ----

TEST_F(AcceptanceTest, ALateFailureOfAReplacedCodeConnectionStillEndsTheSession) {
    auto m = readyModel();
    auto first = std::make_shared<Double>(), second = std::make_shared<Double>();
    m->assistanceConnection->onConnection(first);
    m->assistanceConnection->onConnection(second);
    EXPECT_EQ(m->manual.get(), second);
    EXPECT_EQ(m->assistanceManual.lock(), second);
    second->onSession(someSession(), "iPad");
    EXPECT_TRUE(m->assistanceActive.get());
    EXPECT_EQ(m->activeDeviceName, "iPad");
    first->onFailure("첫 연결 실패");
    EXPECT_EQ(m->status.get(), "첫 연결 실패");
    EXPECT_FALSE(m->session);
    EXPECT_FALSE(m->manual.get());
}

TEST_F(AcceptanceTest, ALateFailureOfAReplacedAccountConnectionIsIgnored) {
    auto m = readyModel();
    m->configureAccountConnection();
    auto first = std::make_shared<Double>(), second = std::make_shared<Double>();
    m->accountConnection->onConnection(first);
    m->accountConnection->onConnection(second);
    EXPECT_FALSE(m->assistanceManual.lock());
    second->onSession(someSession(), "MacBook");
    EXPECT_FALSE(m->assistanceActive.get());
    const std::string before = m->status.get();
    first->onFailure("old");
    EXPECT_EQ(m->status.get(), before);
    EXPECT_TRUE(m->session);
    second->onFailure("경로 실패");
    EXPECT_EQ(m->status.get(), "경로 실패");
    EXPECT_FALSE(m->session);
    m->accountConnection->onDisconnect();
    EXPECT_EQ(m->status.get(), "연결 종료");
}

TEST_F(AcceptanceTest, AssistanceEndedActsOnlyWithoutSessionOrConnection) {
    auto m = readyModel();
    m->sharingOnlyForAssistance = true;
    m->session = someSession();
    m->assistanceConnection->onAssistanceEnded("끝");
    EXPECT_TRUE(m->sharing.get());
    m->session.reset();
    m->manual = std::make_shared<Double>();
    m->assistanceConnection->onAssistanceEnded("끝");
    EXPECT_TRUE(m->sharing.get());
    m->manual = AgentModel::Connection{};
    m->assistanceConnection->onAssistanceEnded("코드 연결 끝");
    EXPECT_FALSE(m->sharing.get());
    EXPECT_TRUE(m->busy.get());
    drain();
    EXPECT_EQ(m->status.get(), "코드 연결 끝");
}

TEST_F(AcceptanceTest, EndingACodeConnectionWithCodeAccessEnabledKeepsHosting) {
    auto m = readyModel();
    m->sharingOnlyForAssistance = true;
    codeAccess->isEnabled = true;
    m->endAssistance(std::string("x"));
    EXPECT_TRUE(m->sharing.get());
    EXPECT_TRUE(m->sharingOnlyForAssistance);
}

TEST_F(AcceptanceTest, StopCodeConnectionBranches) {
    {
        // Nothing running: code access off, listening stopped, hosting that was only for codes stops.
        auto m = readyModel();
        codeAccess->isEnabled = codeAccess->isListening = true;
        m->sharingOnlyForAssistance = true;
        m->assistanceStarting = true;
        const UUID before = m->assistanceSetupGeneration;
        m->stopCodeConnection();
        EXPECT_NE(m->assistanceSetupGeneration, before);
        EXPECT_FALSE(m->assistanceStarting.get());
        EXPECT_FALSE(codeAccess->isEnabled);
        EXPECT_GE(codeAccess->listeningStops, 1);
        EXPECT_FALSE(m->sharing.get());
        drain();
        EXPECT_EQ(m->status.get(), "코드 연결 대기 꺼짐");
    }
    {
        auto m = readyModel();
        codeAccess->isEnabled = true;
        codeAccess->failStore = true;
        m->stopCodeConnection();
        EXPECT_EQ(m->status.get(), "코드 연결 설정을 저장하지 못했어요.");
        EXPECT_TRUE(codeAccess->isEnabled);
        codeAccess->failStore = false;
    }
    {
        // A code session runs: it ends.
        auto m = readyModel();
        auto c = std::make_shared<Double>();
        m->assistanceConnection->onConnection(c);
        c->onSession(someSession(), "iPad");
        m->stopCodeConnection();
        EXPECT_EQ(m->status.get(), "코드 연결을 종료했어요.");
        EXPECT_EQ(c->closes, 1);
        EXPECT_FALSE(m->session);
    }
    {
        // The code connection runs while a same-account session holds `manual`:
        // only the code connection stops.
        auto m = readyModel();
        m->configureAccountConnection();
        auto account = std::make_shared<Double>();
        m->accountConnection->onConnection(account);
        account->onSession(someSession(), "MacBook");
        m->assistanceConnection->running = true;
        m->stopCodeConnection();
        EXPECT_EQ(m->status.get(), "코드 연결을 종료했어요.");
        EXPECT_EQ(account->closes, 0);
        EXPECT_TRUE(m->session);
        EXPECT_EQ(m->manual.get(), account);
        EXPECT_FALSE(m->assistanceConnection->running.get());
    }
}

// ---- the account: check, availability and curtain commands ----

class AccountAcceptanceTest : public AcceptanceTest {
protected:
    ::Testing::ServiceOrigin origin;
    ::Testing::AccountFixture::Credential credential;

    void SetUp() override {
        AcceptanceTest::SetUp();
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        auto key = DeviceIdentity::load(*keychain);
        credential = origin.account().issueCredential(key.publicKey(), "user-1");
        seed("cloud-credential-" + origin.baseURL(), credential.json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
    }
    static bool check(const std::shared_ptr<AgentModel>& m, const Bytes& key) {
        return Platform::runBlocking(AgentModel::accountCheck(m, key), Platform::seconds(20));
    }
};

TEST_F(AccountAcceptanceTest, TheCheckSendsTheKeyAsBase64) {
    auto m = readyModel();
    ASSERT_TRUE(m->cloud->isSignedIn());
    const auto viewer = DeviceIdentity::load(true);
    origin.account().addDevice("user-1", viewer.publicKey(), "Phone");
    origin.account().clearRequests();
    EXPECT_TRUE(check(m, viewer.publicKey()));
    auto sent = origin.account().requests("POST", "/v1/direct/hosts/self/check");
    ASSERT_EQ(sent.size(), 1u);
    const std::string b64 = Platform::base64Encode(viewer.publicKey());
    ASSERT_EQ(b64.size(), 44u);
    EXPECT_EQ(sent[0].body, "{\"viewerKey\":\"" + b64 + "\"}");
    EXPECT_FALSE(m->cloud->notice.get());
}

TEST_F(AccountAcceptanceTest, ARefusedCheckSetsTheNoticeAndAnswersFalse) {
    auto m = readyModel();
    EXPECT_FALSE(check(m, DeviceIdentity::load(true).publicKey())); // not a device of the account
    auto notice = m->cloud->notice.get();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->starts_with("같은 계정 연결 인증 실패: ")) << *notice;
    EXPECT_GT(notice->size(), std::string("같은 계정 연결 인증 실패: ").size());
}

TEST_F(AccountAcceptanceTest, NoCheckWhileNotSharingOrSignedOutOrGone) {
    auto m = readyModel();
    origin.account().clearRequests();
    m->sharing = false;
    EXPECT_FALSE(check(m, DeviceIdentity::load(true).publicKey()));
    m->sharing = true;
    m->cloud->signOut();
    origin.account().clearRequests();
    m->cloud->notice = std::string("앞의 알림");
    EXPECT_FALSE(check(m, DeviceIdentity::load(true).publicKey()));
    EXPECT_EQ(m->cloud->notice.get(), std::optional<std::string>("앞의 알림"));
    EXPECT_TRUE(origin.account().requests("POST", "/v1/direct/hosts/self/check").empty());
    std::weak_ptr<AgentModel> gone;
    EXPECT_FALSE(Platform::runBlocking(AgentModel::accountCheck(gone, Bytes(32, 1)), Platform::seconds(5)));
}

TEST_F(AccountAcceptanceTest, AccountConnectionAvailability) {
    struct Case {
        const char* name;
        std::function<void(AgentModel&)> change;
        bool expected;
    };
    const std::vector<Case> cases{
        {"all hold", [](AgentModel&) {}, true},
        {"not sharing", [](AgentModel& m) { m.sharing = false; }, false},
        {"capture not verified", [](AgentModel& m) { m.screenCaptureVerified = false; }, false},
        {"checking permission", [](AgentModel& m) { m.checkingScreenPermission = true; }, false},
        {"own viewer presented", [](AgentModel& m) { m.assistanceViewer->presented = true; }, false},
        {"a session", [](AgentModel& m) { m.session = someSession(); }, false},
        {"a manual connection", [](AgentModel& m) { m.manual = std::make_shared<Double>(); }, false},
        // The two added conditions.
        {"busy", [](AgentModel& m) { m.busy = true; }, false},
        {"preparing an update", [](AgentModel& m) { m.preparingUpdate = true; }, false},
    };
    for (const auto& c : cases) {
        auto m = readyModel();
        m->configureAccountConnection();
        c.change(*m);
        EXPECT_EQ(m->accountConnection->available(), c.expected) << c.name;
        EXPECT_TRUE(m->accountConnection->unattended()) << c.name;
    }
}

// The relayed unlock stays dormant: the host's account connection gets the
// real receiver (key and epoch) but no unlock handler, so it publishes no
// unlock offer and drops every unlock delivery at its first check.
TEST_F(AccountAcceptanceTest, TheAccountConnectionInstallsNoUnlockHandler) {
    auto m = readyModel();
    m->configureAccountConnection();
    ASSERT_TRUE(m->accountConnection);
    EXPECT_TRUE(m->accountConnection->onCurtainCommand);
    EXPECT_TRUE(m->accountConnection->accountCheck);
    EXPECT_FALSE(m->accountConnection->onUnlockCommand);
    ASSERT_TRUE(m->accountConnection->unlockReceiver);
    EXPECT_EQ(m->accountConnection->unlockReceiver->receiverKey().size(), 32u);
    EXPECT_TRUE(m->accountConnection->unlockReceiver->consumed.empty());
    EXPECT_EQ(m->accountConnection->unlockReceiver->nextAttempt, 0);
}

TEST_F(AccountAcceptanceTest, CurtainCommandResults) {
    // Covering for real needs an X server, the capture and cover windows:
    // AgentModelCurtainTest.ASameAccountCommandCoversAndLifts.
    using R = CurtainCommand::Result;
    const std::int64_t later = 4102444800;
    struct Case {
        const char* name;
        bool cover;
        std::int64_t expiresAt;
        std::function<void(AgentModel&)> state;
        R expected;
    };
    const std::vector<Case> cases{
        {"not sharing", true, later, [](AgentModel& m) { m.sharing = false; }, R::denied},
        {"control not allowed", true, later, [](AgentModel& m) { m.setAllowControl(false); }, R::denied},
        {"code session", true, later, [](AgentModel& m) { m.assistanceActive = true; }, R::denied},
        {"locked", true, later, [this](AgentModel&) { lockState = 1; }, R::locked},
        {"login state unknown: a notice", true, later, [this](AgentModel&) { lockState = 2; }, R::failed},
        {"not covered (the stand-in covers nothing)", true, later, [](AgentModel&) {}, R::failed},
        // Relayed commands go through the untrusted deadline check when they run.
        {"expired when it runs", false, std::int64_t(std::floor(Platform::wallSecondsSince1970())),
         [](AgentModel& m) { m.curtainActive = true; }, R::failed},
        {"superseded by a local lift", false, later, [](AgentModel& m) {
             std::weak_ptr<AgentModel> weak = m.weak_from_this();
             m.captureOperation = Platform::SharedTask<void>::start([](std::weak_ptr<AgentModel> w) -> Platform::Task<void> {
                 co_await Platform::sleep(Platform::milliseconds(30));
                 if (auto model = w.lock()) model->setCurtain(false, 0, true);
             }(weak));
         }, R::failed},
        {"uncovered", false, later, [](AgentModel& m) { m.curtainActive = true; }, R::uncovered},
    };
    for (const auto& c : cases) {
        lockState = 0;
        auto m = readyModel();
        m->setAllowControl(true);
        m->configureAccountConnection();
        c.state(*m);
        auto result = Platform::runBlocking(m->accountConnection->onCurtainCommand(c.cover, Bytes(32, 2), c.expiresAt),
                                            Platform::seconds(10));
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return !m->curtainPending.get(); }, Platform::seconds(5)))
            << c.name;
    }
}

} // namespace
} // namespace Kaldrevian
