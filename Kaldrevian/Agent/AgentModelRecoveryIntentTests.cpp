// The host recovery intent through the host core, and the local network wake
// that it gates: a signed-in host at the account and rooms fixtures, with the
// stand-in Avahi daemon on this process's test system bus.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Displays/MacLocalWakeService.h"
#include "Platform/Core/Log.h"
#include "testing/FakeAvahi.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Platform::Json::Value;
using Platform::MainActor::loop;

constexpr const char* quietPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

class RecoveryIntentTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::shared_ptr<AgentModel> model;

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        seed("cloud-credential-" + origin.baseURL(), origin.account().issueCredential(key.publicKey(), "user-1").json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
        auto env = environment();
        env.connectionClient = http;
        env.hostDisplayName = [] { return std::string("Studio"); };
        model = AgentModel::make(std::move(env));
        drain();
        ASSERT_TRUE(model->cloud->isSignedIn());
    }
    void TearDown() override {
        if (model) Platform::runBlocking(model->stopHosting("원격 접근 꺼짐", false, false), seconds(20));
        model.reset();
        loop().runUntil([] { return false; }, Platform::milliseconds(200));
        AgentHome::TearDown();
    }
    void setIntent(bool requested, bool sleeping) {
        auto intent = model->hostRecovery.get();
        intent.requested = requested;
        intent.sleeping = sleeping;
        model->hostRecovery = intent;
    }
    // The background account check of one generation, run to its end.
    void runBackgroundCheck(const UUID& generation) {
        const auto credential = model->cloud->credential.get();
        ASSERT_TRUE(credential);
        const UUID id = UUID::random();
        model->backgroundRecoveryID = id;
        Platform::runBlocking(AgentModel::verifyBackgroundNetwork(model, id, credential->userId, credential->deviceId,
                                                                  generation),
                              seconds(20));
    }
};

TEST_F(RecoveryIntentTest, ABackgroundCheckOfAnEarlierSleepChangesNothing) {
    model->sharing = true;
    setIntent(true, false);
    model->handleWillSleep();
    ASSERT_TRUE(loop().runUntil([&] { return model->hostRecovery.get().probeAfter.has_value(); }, seconds(20)));
    const UUID first = model->hostRecovery.get().generation;
    model->handleDidWake();
    const UUID woken = model->hostRecovery.get().generation;
    EXPECT_NE(woken, first) << "a wake is a new generation";
    EXPECT_FALSE(model->hostRecovery.get().sleeping);
    // Asleep again: the first sleep's check comes back now.
    model->handleWillSleep();
    ASSERT_TRUE(loop().runUntil(
        [&] { return model->hostRecovery.get().sleeping && model->hostRecovery.get().probeAfter.has_value(); },
        seconds(20)));
    const auto asleep = model->hostRecovery.get();
    EXPECT_NE(asleep.generation, woken);
    EXPECT_TRUE(asleep.requested);
    Platform::LogCapture logs;
    runBackgroundCheck(first);
    EXPECT_EQ(model->hostRecovery.get(), asleep);
    EXPECT_FALSE(logs.contains("host_background_network_verified"));
    // The same check of the current generation marks the network as reached.
    runBackgroundCheck(asleep.generation);
    EXPECT_TRUE(model->hostRecovery.get().backgroundNetworkAvailable);
    EXPECT_TRUE(logs.contains("host_background_network_verified"));
}

TEST_F(RecoveryIntentTest, TheNetworkReturningDuringSleepStartsNoRecovery) {
    Platform::LogCapture logs;
    setIntent(true, true);
    model->onHostNetworkRestored();
    drain();
    EXPECT_FALSE(logs.contains("host_network_restored retrying_account_startup"));
    EXPECT_FALSE(model->hostRecoveryTask.has_value());
    EXPECT_FALSE(model->accountPublication);
    // Awake, the same report starts it.
    setIntent(true, false);
    model->hostRecoveryAttempt = 4;
    model->onHostNetworkRestored();
    EXPECT_TRUE(logs.contains("host_network_restored retrying_account_startup"));
    EXPECT_LE(model->hostRecoveryAttempt, 1) << "the attempts start over";
}

TEST_F(RecoveryIntentTest, StoppingForAnotherReasonThanSleepForgetsTheWish) {
    const struct {
        bool sleeping;
        bool requestedAfter;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        setIntent(true, false);
        auto intent = model->hostRecovery.get();
        intent.backgroundNetworkAvailable = true;
        intent.probeAfter = 12;
        model->hostRecovery = intent;
        const UUID before = intent.generation;
        Platform::runBlocking(model->stopHosting("원격 접근 꺼짐", c.sleeping, false), seconds(20));
        const auto after = model->hostRecovery.get();
        EXPECT_EQ(after.requested, c.requestedAfter) << "sleeping=" << c.sleeping;
        if (!c.sleeping) {
            EXPECT_FALSE(after.backgroundNetworkAvailable);
            EXPECT_FALSE(after.probeAfter);
            EXPECT_NE(after.generation, before);
        }
    }
}

// A retry asleep between attempts ends with the model, not a minute later.
TEST_F(RecoveryIntentTest, TheModelsEndEndsTheRetryAsleep) {
    setIntent(true, true);
    auto intent = model->hostRecovery.get();
    intent.backgroundNetworkAvailable = true; // asleep, yet a retry is due
    model->hostRecovery = intent;
    model->hostRecoveryAttempt = 5; // the next retry after 60 s
    model->scheduleHostRecovery();
    ASSERT_TRUE(model->hostRecoveryTask);
    const Platform::TaskHandle retry = *model->hostRecoveryTask;
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    ASSERT_FALSE(retry.isDone());
    std::weak_ptr<AgentModel> gone = model;
    model.reset();
    ASSERT_TRUE(gone.expired());
    EXPECT_TRUE(loop().runUntil([&] { return retry.isDone(); }, seconds(5))) << "the retry still sleeps";
    EXPECT_TRUE(retry.isCancelled());
}

TEST_F(RecoveryIntentTest, LocalNetworkWakeIsAdvertisedWhileTheHostIsToBeReachable) {
    std::string why;
    auto* bus = ::Testing::processSystemBus(&why);
    ASSERT_TRUE(bus) << why;
    ::Testing::FakeAvahi avahi(bus->address());
    ASSERT_TRUE(avahi.ok());
    ASSERT_TRUE(model->identity);
    const auto name = localWakeServiceName(model->identity->publicKey());
    ASSERT_TRUE(name);
    model->localNetworkWakeNotice = std::string("an earlier notice");
    model->sharing = true;
    setIntent(true, false);
    model->updateActivityAssertion();
    ASSERT_TRUE(loop().runUntil([&] { return model->localWakeService.advertised(); }, seconds(30)));
    EXPECT_EQ(model->localNetworkWakeNotice.get(), std::nullopt);
    auto services = avahi.established();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].name, *name);
    EXPECT_EQ(services[0].type, "_zorvik-wake._tcp");

    // Asleep, the advertisement stays as it is.
    setIntent(true, true);
    model->updateActivityAssertion();
    EXPECT_TRUE(model->localWakeService.advertised());
    // The user's switch off withdraws it.
    setIntent(true, false);
    model->setAllowLocalNetworkWake(false);
    EXPECT_FALSE(model->localWakeService.name());
    EXPECT_TRUE(avahi.established().empty());
    EXPECT_EQ(model->localNetworkWakeNotice.get(), std::nullopt);
}

TEST_F(RecoveryIntentTest, WithoutTheDaemonTheNoticeIsTheFailureText) {
    std::string why;
    ASSERT_TRUE(::Testing::processSystemBus(&why)) << why; // a bus where nothing owns the daemon's name
    model->sharing = true;
    setIntent(true, false);
    model->updateActivityAssertion();
    ASSERT_TRUE(loop().runUntil([&] { return model->localNetworkWakeNotice.get().has_value(); }, seconds(30)));
    EXPECT_EQ(*model->localNetworkWakeNotice.get(),
              "네트워크 깨우기를 준비하지 못했어요. 로컬 네트워크 권한과 연결을 확인해 주세요.");
}

} // namespace
} // namespace Kaldrevian
