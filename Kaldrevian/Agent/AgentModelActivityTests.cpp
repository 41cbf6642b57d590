#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Rendezvous/CloudSignalPipe.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/ServiceOrigin.h"

#include <limits>
#include "Platform/X11/ScreenSaverSuspension.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

namespace Kaldrevian {
namespace {

using Platform::Json::Value;

constexpr const char* quietActivityPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

// A signed-in host at the account fixture, sharing.
class AgentModelActivityTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietActivityPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        auto credential = origin.account().issueCredential(key.publicKey(), "user-1");
        seed("cloud-credential-" + origin.baseURL(), credential.json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
        screenGranted = true;
        postingGranted = true;
    }
    std::shared_ptr<AgentModel> sharingModel() {
        auto model = makeModel();
        drain();
        model->setScreenCaptureVerified(true);
        model->startSharing(false);
        drain();
        EXPECT_TRUE(model->sharing.get());
        return model;
    }
    size_t deletes() { return origin.account().requests("DELETE", "/v1/direct/hosts/self").size(); }
    // Waits (real time, bounded) for the fixture to have seen n deletions.
    bool awaitDeletes(size_t n) {
        return Platform::MainActor::loop().runUntil([&] { return deletes() >= n; }, Platform::seconds(10));
    }
};

TEST_F(AgentModelActivityTest, SharingOffStopsThePublication) {
    auto model = sharingModel();
    model->hostAccountPublished = true;
    const auto id = model->accountPublicationID;
    model->sharing = false;
    model->startAccountPublication();
    EXPECT_FALSE(model->hostAccountPublished.get());
    EXPECT_NE(model->accountPublicationID, id);
    EXPECT_FALSE(model->accountPublication);
}

TEST_F(AgentModelActivityTest, OnePublicationTaskPerID) {
    auto model = sharingModel();
    model->stopAccountPublication();
    model->startAccountPublication();
    ASSERT_TRUE(model->accountPublication);
    const auto id = model->accountPublicationID;
    model->startAccountPublication(); // while the first runs
    EXPECT_EQ(model->accountPublicationID, id);
    // Cleared by the task of the current id once the publication (here its failure) is over.
    EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return !model->accountPublication; }, Platform::seconds(20)));
    // A running account connection needs no publication.
    model->accountConnection->running = true;
    model->startAccountPublication();
    EXPECT_FALSE(model->accountPublication);
    EXPECT_EQ(model->accountPublicationID, id);
}

TEST_F(AgentModelActivityTest, SigningOutWithdrawsTheRouteOnlyWhenSignedInAgainByThen) {
    for (bool signedInAgain : {false, true}) {
        SCOPED_TRACE(signedInAgain ? "signed in again" : "still signed out");
        auto model = sharingModel();
        const size_t before = deletes();
        model->hostAccountPublished = true;
        model->accountConnection->running = true;
        model->cloud->requiresReauthentication = true;
        model->startAccountPublication();
        EXPECT_FALSE(model->hostAccountPublished.get());
        EXPECT_FALSE(model->accountConnection->running.get());
        model->cloud->requiresReauthentication = !signedInAgain;
        if (signedInAgain) {
            EXPECT_TRUE(awaitDeletes(before + 1));
        } else {
            drain();
            Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(200));
            EXPECT_EQ(deletes(), before);
        }
        model.reset();
        endCase();
    }
}

TEST_F(AgentModelActivityTest, AcceptsAccountConnectionsNeedsAllFour) {
    auto model = sharingModel();
    model->hostAccountPublished = true;
    model->accountConnection->running = true;
    EXPECT_TRUE(model->acceptsAccountConnections());
    model->setAllowControl(false);
    EXPECT_FALSE(model->acceptsAccountConnections());
    model->setAllowControl(true);
    model->accountConnection->running = false;
    EXPECT_FALSE(model->acceptsAccountConnections());
}

TEST_F(AgentModelActivityTest, KeepAwakeFollowsTheSwitchSharingAndSleep) {
    auto model = sharingModel();
    EXPECT_EQ(*keepAwakeHeld, 1);
    EXPECT_EQ(keepAwakeReasons, std::vector<std::string>{"사용자가 허용한 Zorvik 화면 공유"});
    EXPECT_TRUE(model->input->reportsUserActivity);
    model->updateActivityAssertion();
    EXPECT_EQ(keepAwakeReasons.size(), 1u); // held, not begun again

    model->setKeepMacAwake(false);
    EXPECT_EQ(*keepAwakeHeld, 0);
    EXPECT_FALSE(model->input->reportsUserActivity);
    model->setKeepMacAwake(true);
    EXPECT_EQ(*keepAwakeHeld, 1);

    // The host's sleep recovery: nothing held, remote input is no user activity.
    auto intent = model->hostRecovery.get();
    intent.sleeping = true;
    model->hostRecovery = intent;
    model->input->lastUserActivity = 5;
    model->updateActivityAssertion();
    EXPECT_EQ(*keepAwakeHeld, 0);
    EXPECT_FALSE(model->input->reportsUserActivity);
    EXPECT_EQ(model->input->lastUserActivity, -std::numeric_limits<double>::infinity());
    intent.sleeping = false;
    model->hostRecovery = intent;
    model->updateActivityAssertion();
    EXPECT_EQ(*keepAwakeHeld, 1);

    runBlocking(model->stopHosting("원격 접근 꺼짐", false, false));
    EXPECT_EQ(*keepAwakeHeld, 0);
}

TEST_F(AgentModelActivityTest, TheStandbyDisplayFollowsSharing) {
    auto model = sharingModel();
    EXPECT_TRUE(model->monitorContinuity->enabled);
    model->setMaintainMonitorContinuity(false);
    EXPECT_FALSE(model->monitorContinuity->enabled);
    model->setMaintainMonitorContinuity(true);
    EXPECT_TRUE(model->monitorContinuity->enabled);
    model->setSharing(false);
    EXPECT_FALSE(model->monitorContinuity->enabled);
}

// The idle stop in virtual time; the account is not needed.
class AgentModelIdleStopTest : public AgentModelActivityTest {
protected:
    std::shared_ptr<AgentModel> capturingModel() {
        auto model = sharingModel();
        model->captureActive = true;
        model->windowCaptures[7] = std::make_shared<AgentModel::WindowCapture>();
        return model;
    }
    static void advance(double seconds) { Platform::MainActor::loop().advance(Platform::seconds(seconds)); }
};

TEST_F(AgentModelIdleStopTest, CaptureStopsFiveMinutesAfterTheSchedule) {
    Platform::ScopedVirtualClock clock;
    auto model = capturingModel();
    model->scheduleIdleCaptureStop();
    advance(299);
    drain();
    EXPECT_TRUE(model->captureActive.get());
    advance(2);
    Platform::MainActor::loop().runUntil([&] { return !model->captureActive.get(); }, Platform::seconds(5));
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_TRUE(model->windowCaptures.empty());
}

TEST_F(AgentModelIdleStopTest, WhatKeepsTheCaptureRunning) {
    struct Case {
        const char* name;
        std::function<void(AgentModel&)> meanwhile;
    };
    const Case cases[] = {
        {"a manual connection", [](AgentModel& m) { m.manual = std::make_shared<::Testing::ManualConnectionDouble>(); }},
        {"an account pipe", [](AgentModel& m) { m.cloudPipe = std::make_shared<CloudSignalPipe>(nullptr, "record", Bytes{}); }},
        {"a newer schedule", [](AgentModel& m) { m.scheduleIdleCaptureStop(); }},
        {"sharing off", [](AgentModel& m) { m.sharing = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ScopedVirtualClock clock;
        auto model = capturingModel();
        model->scheduleIdleCaptureStop();
        advance(100);
        c.meanwhile(*model);
        advance(201);
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(100));
        EXPECT_TRUE(model->captureActive.get());
        model.reset();
        endCase();
    }
}

// The stop is chained behind a running capture operation; a capture start
// meanwhile renews the generation, so the stop finds itself stale.
TEST_F(AgentModelIdleStopTest, ACaptureStartAfterTheStopWasChainedKeepsCaptureRunning) {
    Platform::ScopedVirtualClock clock;
    auto model = capturingModel();
    auto held = std::make_shared<bool>(true);
    model->chainCaptureOperation([held](std::shared_ptr<AgentModel>) -> Platform::Task<void> {
        for (int i = 0; *held && i < 10000; ++i) co_await Platform::sleep(Platform::milliseconds(10));
    });
    model->setIdleCaptureMinutes(0);
    drain();
    ASSERT_TRUE(model->captureOperation);
    model->idleCaptureGeneration = UUID::random(); // what a capture start does first
    *held = false;
    advance(1);
    Platform::MainActor::loop().runUntil([&] { return model->captureOperation->isDone(); }, Platform::seconds(5));
    EXPECT_TRUE(model->captureActive.get());
}

TEST_F(AgentModelIdleStopTest, ZeroMinutesStopsAtOnce) {
    Platform::ScopedVirtualClock clock;
    auto model = capturingModel();
    model->setIdleCaptureMinutes(0);
    Platform::MainActor::loop().runUntil([&] { return !model->captureActive.get(); }, Platform::seconds(5));
    EXPECT_FALSE(model->captureActive.get()) << "no time passed";
}

TEST_F(AgentModelIdleStopTest, AHugeTimeWaitsAYearAndANegativeOneIsRefused) {
    Platform::ScopedVirtualClock clock;
    auto model = capturingModel();
    // Unbounded, the wait would overflow and end at once.
    model->setIdleCaptureMinutes(std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(model->idleCaptureTask);
    advance(24.0 * 3600);
    drain();
    EXPECT_TRUE(model->captureActive.get());

    model->setIdleCaptureMinutes(-1);
    EXPECT_FALSE(model->idleCaptureTask);
    advance(3600);
    drain();
    EXPECT_TRUE(model->captureActive.get());
}

TEST_F(AgentModelIdleStopTest, OneMinuteAndNoScheduleWithoutCapture) {
    Platform::ScopedVirtualClock clock;
    auto model = capturingModel();
    model->setIdleCaptureMinutes(1);
    advance(61);
    Platform::MainActor::loop().runUntil([&] { return !model->captureActive.get(); }, Platform::seconds(5));
    EXPECT_FALSE(model->captureActive.get());
    model->scheduleIdleCaptureStop();
    EXPECT_FALSE(model->idleCaptureTask);
}

} // namespace
} // namespace Kaldrevian

namespace Kaldrevian {
namespace {

// The real keep-awake activity: logind's idle block inhibitor on a private
// bus and the screen saver of a private X server.
class AgentModelKeepAwakeTest : public AgentModelActivityTest {
protected:
    std::unique_ptr<::Testing::DBusDaemon> bus;
    std::unique_ptr<::Testing::FakeLogind> logind;
    std::unique_ptr<::Testing::Xvfb> xvfb;
    void SetUp() override {
        AgentModelActivityTest::SetUp();
        std::string why;
        bus = ::Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
        logind = std::make_unique<::Testing::FakeLogind>(bus->address());
        ASSERT_TRUE(logind->ok());
        xvfb = ::Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    }
};

TEST_F(AgentModelKeepAwakeTest, OneIdleInhibitorWithTheReasonWhileSharingAndAwake) {
    auto env = environment();
    env.keepAwake = [this](const std::string& reason) {
        return keepAwakeActivity(reason, bus->address(), xvfb->displayName());
    };
    auto model = AgentModel::make(std::move(env));
    drain();
    model->setScreenCaptureVerified(true);
    EXPECT_EQ(logind->held("idle", "block"), 0);
    auto saver = Platform::X11::ScreenSaverProbe::open(xvfb->displayName());
    ASSERT_TRUE(saver);
    saver->setTimeout(1);
    // Real time: the server's own screen-saver timer.
    auto saverComesOn = [&] {
        saver->reset();
        return Platform::MainActor::loop().runUntil([&] { return saver->active(); }, Platform::milliseconds(2500));
    };
    model->startSharing(false);
    drain();
    ASSERT_TRUE(model->sharing.get());
    EXPECT_EQ(logind->held("idle", "block"), 1);
    ASSERT_EQ(logind->inhibitors().size(), 1u);
    EXPECT_EQ(logind->inhibitors()[0].why, "사용자가 허용한 Zorvik 화면 공유");
    EXPECT_EQ(logind->held("sleep", "block"), 0); // a sleep the user asks for still happens
    EXPECT_FALSE(saverComesOn());

    model->setKeepMacAwake(false);
    EXPECT_EQ(logind->held("idle", "block"), 0);
    EXPECT_TRUE(saverComesOn());
    model->setKeepMacAwake(true);
    EXPECT_EQ(logind->held("idle", "block"), 1);
    runBlocking(model->stopHosting("원격 접근 꺼짐", false, false));
    EXPECT_EQ(logind->held("idle", "block"), 0);
}

} // namespace
} // namespace Kaldrevian
