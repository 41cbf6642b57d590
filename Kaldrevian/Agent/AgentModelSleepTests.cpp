#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian {
namespace {

using Platform::Json::Value;

constexpr const char* quietSleepPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";
constexpr const char* sleepStatus = "Mac 잠자기 · 접속 복구 대기";

// A signed-in host at the account fixture (real time: the probe is a real request).
class AgentModelSleepTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietSleepPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        auto credential = origin.account().issueCredential(key.publicKey(), "user-1");
        seed("cloud-credential-" + origin.baseURL(), credential.json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
        screenGranted = true;
        postingGranted = true;
    }
    std::shared_ptr<AgentModel> readyModel(bool share) {
        auto model = makeModel();
        drain();
        model->setScreenCaptureVerified(true);
        if (share) {
            model->startSharing(false);
            drain();
            EXPECT_TRUE(model->sharing.get());
        }
        return model;
    }
    static bool waitFor(std::function<bool()> f, double seconds = 10) {
        return Platform::MainActor::loop().runUntil(std::move(f), Platform::seconds(seconds));
    }
};

TEST_F(AgentModelSleepTest, SleepStopsHostingProbesTheNetworkAndRecovers) {
    auto model = readyModel(true);
    Platform::LogCapture logs;
    model->handleWillSleep();
    ASSERT_TRUE(waitFor([&] { return model->hostRecovery.get().probeAfter.has_value(); }));
    const double handled = Platform::uptimeSeconds();
    EXPECT_TRUE(logs.contains("host_sleep requested=1"));
    EXPECT_EQ(model->status.get(), sleepStatus);
    EXPECT_FALSE(model->sharing.get());
    EXPECT_TRUE(model->resumeAfterWake);
    EXPECT_TRUE(model->hostRecovery.get().requested);
    EXPECT_TRUE(model->hostRecovery.get().sleeping);
    EXPECT_TRUE(origin.account().requests("DELETE", "/v1/direct/hosts/self").empty());

    // A second will-sleep does nothing.
    model->status = std::string("x");
    model->handleWillSleep();
    drain();
    EXPECT_EQ(model->status.get(), "x");

    // The probe comes no earlier than 5 s after the handling; it answers, and
    // recovery runs although the host still sleeps.
    ASSERT_TRUE(waitFor([&] { return logs.contains("host_background_network_verified"); }, 15));
    EXPECT_GE(Platform::uptimeSeconds() - handled, 4.9);
    EXPECT_EQ(origin.account().requests("GET", "/v1/devices").size(), 1u);
    EXPECT_TRUE(model->hostRecovery.get().backgroundNetworkAvailable);
    EXPECT_TRUE(waitFor([&] { return model->sharing.get(); }));

    model->handleDidWake();
    EXPECT_TRUE(logs.contains("host_full_wake requested=1"));
    EXPECT_FALSE(model->hostRecovery.get().sleeping);
    EXPECT_FALSE(model->hostRecovery.get().backgroundNetworkAvailable);
    EXPECT_FALSE(model->backgroundRecoveryTimer.isActive());
}

TEST_F(AgentModelSleepTest, SleepWhileNotSharingKeepsTheWishAsItWas) {
    auto model = readyModel(false);
    auto intent = model->hostRecovery.get();
    intent.requested = false;
    model->hostRecovery = intent;
    Platform::LogCapture logs;
    model->handleWillSleep();
    ASSERT_TRUE(waitFor([&] { return model->status.get() == sleepStatus && !model->busy.get(); }));
    EXPECT_FALSE(model->resumeAfterWake);
    EXPECT_FALSE(model->hostRecovery.get().requested);
    EXPECT_TRUE(logs.contains("host_sleep requested=0"));
    // Not requested: no background timer.
    EXPECT_FALSE(model->backgroundRecoveryTimer.isActive());
}

TEST_F(AgentModelSleepTest, AWakeDuringAProbeVoidsItsResult) {
    auto model = readyModel(true);
    Platform::LogCapture logs;
    model->handleWillSleep();
    ASSERT_TRUE(waitFor([&] { return model->hostRecovery.get().probeAfter.has_value(); }));
    auto intent = model->hostRecovery.get();
    intent.probeAfter = Platform::uptimeSeconds() - 1; // due now
    model->hostRecovery = intent;
    model->backgroundRecoveryCheck();
    ASSERT_TRUE(model->backgroundRecoveryTask);
    model->handleDidWake(); // while the GET is in flight
    waitFor([] { return false; }, 1);
    EXPECT_FALSE(logs.contains("host_background_network_verified"));
    EXPECT_FALSE(logs.contains("host_background_network_unavailable"));
}

TEST_F(AgentModelSleepTest, AFailedProbeOnlyLogs) {
    auto model = readyModel(true);
    Platform::LogCapture logs;
    model->handleWillSleep();
    ASSERT_TRUE(waitFor([&] { return model->hostRecovery.get().probeAfter.has_value(); }));
    ::Testing::AccountFixture::Scripted unavailable;
    unavailable.status = 503;
    origin.account().script("GET", "/v1/devices", unavailable);
    auto intent = model->hostRecovery.get();
    intent.probeAfter = Platform::uptimeSeconds() - 1;
    model->hostRecovery = intent;
    model->backgroundRecoveryCheck();
    ASSERT_TRUE(waitFor([&] { return logs.contains("host_background_network_unavailable"); }));
    EXPECT_FALSE(model->hostRecovery.get().backgroundNetworkAvailable);
    EXPECT_FALSE(model->sharing.get());
    EXPECT_FALSE(model->backgroundRecoveryTask);
}

TEST_F(AgentModelSleepTest, TheNetworkComingBack) {
    auto model = readyModel(true);
    Platform::LogCapture logs;
    model->hostRecoveryAttempt = 4;
    model->onHostNetworkRestored();
    EXPECT_TRUE(logs.contains("host_network_restored retrying_account_startup"));
    EXPECT_LE(model->hostRecoveryAttempt, 1);

    Platform::LogCapture second;
    model->hostAccountPublished = true;
    model->accountConnection->running = true;
    model->hostRecoveryAttempt = 4;
    model->onHostNetworkRestored();
    EXPECT_FALSE(second.contains("host_network_restored"));
    EXPECT_EQ(model->hostRecoveryAttempt, 4);
}

TEST_F(AgentModelSleepTest, ScreensWakeReconcilesOnceAfterASecond) {
    Platform::ScopedVirtualClock clock;
    auto model = makeModel();
    drain();
    model->windowCaptures[3] = std::make_shared<AgentModel::WindowCapture>();
    model->handleScreensDidSleep();
    EXPECT_TRUE(model->desktopDisplayFit->power.sleeping);
    EXPECT_TRUE(model->windowCaptures.empty());
    model->handleScreensDidWake();
    EXPECT_FALSE(model->desktopDisplayFit->power.sleeping);
    const auto woke = model->displayConfigurationGeneration;
    Platform::MainActor::loop().advance(Platform::milliseconds(500));
    model->handleScreenParametersChanged(); // inside the second: ignored
    EXPECT_EQ(model->displayConfigurationGeneration, woke);
    Platform::MainActor::loop().advance(Platform::milliseconds(600));
    drain();
    const auto reconciled = model->displayConfigurationGeneration;
    EXPECT_NE(reconciled, woke);
    EXPECT_FALSE(model->wakeReconciliation);
    Platform::MainActor::loop().advance(Platform::seconds(2));
    EXPECT_EQ(model->displayConfigurationGeneration, reconciled); // once
}

} // namespace
} // namespace Kaldrevian
