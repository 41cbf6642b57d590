// The capture check with the real setup probe under Xvfb (and without a
// server), the permission requests, the relaunch and unattended access.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/X11/ScreenCapture.h"
#include "testing/ServiceOrigin.h"
#include "testing/Xvfb.h"

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::Json::Value;
using Platform::MainActor::loop;

constexpr const char* pendingKey = "onboarding.captureVerificationPending";
constexpr const char* verifiedKey = "onboarding.captureVerifiedVersion";
constexpr const char* launchKey = "onboarding.permissionSetupLaunch";
constexpr const char* quietPreferences =
    R"({"audio":true,"clipboard":true,"control":false,"keepAwake":true,"startSharing":false,"unattended":false})";

class CaptureVerificationTest : public Testing::AgentHome {
protected:
    std::shared_ptr<AgentModel> model;
    int probes = 0;
    std::function<void()> probeBehaviour = [] {};

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        seed("host-preferences", quietPreferences);
    }
    void TearDown() override {
        model.reset();
        loop().runUntil([] { return false; }, milliseconds(100));
        Platform::ScreenCapture::setServerName(std::nullopt);
        AgentHome::TearDown();
    }
    void ready(bool scripted = true) {
        model = makeModel();
        drain();
        if (scripted)
            model->captureProbe = [this]() -> Platform::Task<void> {
                ++probes;
                probeBehaviour();
                co_return;
            };
    }
    bool checked() {
        return loop().runUntil([&] { return !model->checkingScreenPermission.get(); }, seconds(20));
    }
};

TEST_F(CaptureVerificationTest, APassingProbeUnderXvfbProvesCapture) {
    std::string why;
    auto xvfb = ::Testing::Xvfb::start(640, 480, &why);
    if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server for the capture check: " << why);
    Platform::ScreenCapture::setServerName(xvfb->displayName());
    screenGranted = postingGranted = true;
    ready(false);
    defaults->set(pendingKey, Value(true));
    Platform::LogCapture logs;
    model->resumePendingCaptureVerification();
    EXPECT_TRUE(model->checkingScreenPermission.get());
    EXPECT_FALSE(defaults->value(verifiedKey)) << "the old proof goes while the check runs";
    ASSERT_TRUE(checked());
    EXPECT_EQ(defaults->integer(verifiedKey), std::optional<std::int64_t>(1));
    EXPECT_FALSE(defaults->value(pendingKey));
    EXPECT_TRUE(model->screenCaptureVerified.get());
    EXPECT_TRUE(model->screenAllowed.get());
    EXPECT_FALSE(model->screenPermissionNeedsRestart.get());
    EXPECT_FALSE(model->screenCaptureCheckNotice.get());
    EXPECT_FALSE(model->permissionRefreshTask);
}

TEST_F(CaptureVerificationTest, AFailingProbeWithoutAServerRemovesBothKeys) {
    Platform::ScreenCapture::setServerName(std::string(":65001")); // no server there
    screenGranted = true;
    ready(false);
    defaults->set(verifiedKey, Value(std::int64_t(1)));
    defaults->set(pendingKey, Value(true));
    model->verifyScreenCapture();
    ASSERT_TRUE(checked());
    EXPECT_FALSE(defaults->value(verifiedKey));
    EXPECT_FALSE(defaults->value(pendingKey));
    EXPECT_FALSE(model->screenCaptureVerified.get());
    ASSERT_TRUE(model->screenCaptureCheckNotice.get());
    EXPECT_FALSE(model->screenCaptureCheckNotice.get()->empty());
    EXPECT_FALSE(model->screenPermissionNeedsRestart.get()) << "the preflight still grants the screen";
}

TEST_F(CaptureVerificationTest, WhatKeepsACheckFromRunning) {
    screenGranted = true;
    ready();
    // Locked, or a lock state that is not known: no probe.
    for (int state : {1, 2}) {
        lockState = state;
        defaults->set(pendingKey, Value(true));
        model->verifyScreenCapture();
        ASSERT_TRUE(checked());
        EXPECT_EQ(probes, 0);
        EXPECT_EQ(model->screenCaptureCheckNotice.get(), std::optional<std::string>("Mac 잠금을 해제한 뒤 캡처를 확인하세요."));
        EXPECT_FALSE(defaults->value(pendingKey));
    }
    lockState = 0;
    // Connection activity.
    model->busy = true;
    model->verifyScreenCapture();
    EXPECT_FALSE(model->checkingScreenPermission.get());
    EXPECT_EQ(model->screenCaptureCheckNotice.get(), std::optional<std::string>("연결 또는 작업을 마친 뒤 캡처를 확인하세요."));
    model->busy = false;
    // A viewer served, capture not proven.
    model->captureActive = true;
    model->setScreenCaptureVerified(false);
    model->verifyScreenCapture();
    EXPECT_FALSE(model->checkingScreenPermission.get());
    EXPECT_EQ(model->screenCaptureCheckNotice.get(), std::optional<std::string>("화면 전송을 마친 뒤 캡처를 확인하세요."));
    model->setScreenCaptureVerified(true);
    model->verifyScreenCapture();
    EXPECT_FALSE(model->screenCaptureCheckNotice.get());
    EXPECT_EQ(probes, 0);
}

TEST_F(CaptureVerificationTest, ADisplayWithoutALoginSessionIsCheckedAsUnlocked) {
    captureWithoutLoginSession = true;
    screenGranted = true;
    ready();
    lockState = 1; // a lock that is known still keeps the check back
    model->verifyScreenCapture();
    ASSERT_TRUE(checked());
    EXPECT_EQ(probes, 0);
    lockState = 2;
    model->verifyScreenCapture();
    ASSERT_TRUE(checked());
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(model->screenCaptureVerified.get());
    EXPECT_FALSE(model->screenCaptureCheckNotice.get());
}

TEST_F(CaptureVerificationTest, NoSignOfPermissionOnlyDropsTheProof) {
    screenGranted = false;
    ready();
    defaults->set(verifiedKey, Value(std::int64_t(1)));
    ASSERT_FALSE(model->screenAllowed.get());
    model->verifyScreenCapture();
    EXPECT_TRUE(model->checkingScreenPermission.get());
    EXPECT_TRUE(defaults->value(verifiedKey)) << "nothing happens before 650 ms";
    ASSERT_TRUE(checked());
    EXPECT_FALSE(defaults->value(verifiedKey));
    EXPECT_FALSE(defaults->value(pendingKey));
    EXPECT_EQ(probes, 0);
}

TEST_F(CaptureVerificationTest, ReturningFromSettingsRunsThePendingCheck) {
    screenGranted = true;
    ready();
    model->permissionSettingsPending = true;
    model->setScreenCaptureVerified(false);
    model->resumePendingCaptureVerification();
    EXPECT_TRUE(model->checkingScreenPermission.get());
    EXPECT_FALSE(model->permissionSettingsPending);
    ASSERT_TRUE(checked());
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(model->screenCaptureVerified.get());
    // Nothing pending: only a permission refresh.
    model->resumePendingCaptureVerification();
    EXPECT_FALSE(model->checkingScreenPermission.get());
    EXPECT_EQ(probes, 1);
    // A probe that fails: the error's text is the notice; with the screen
    // no longer granted, a restart is needed.
    probeBehaviour = [this] {
        screenGranted = false;
        throw Platform::Error("test capture failed");
    };
    defaults->set(pendingKey, Value(true));
    model->resumePendingCaptureVerification();
    ASSERT_TRUE(checked());
    EXPECT_EQ(model->screenCaptureCheckNotice.get(), std::optional<std::string>("test capture failed"));
    EXPECT_TRUE(model->screenPermissionNeedsRestart.get());
    EXPECT_FALSE(model->screenCaptureVerified.get());
}

TEST_F(CaptureVerificationTest, PermissionRequestsMarkTheLaunchOnlyWhenNotYetAllowed) {
    screenGranted = postingGranted = true;
    ready();
    model->requestScreenRecordingPermission();
    model->requestAccessibilityPermission();
    EXPECT_FALSE(defaults->value(launchKey));
    EXPECT_FALSE(model->permissionRestartRequired.get());
    EXPECT_TRUE(model->screenPermissionRequested.get());
    EXPECT_TRUE(defaults->boolean(pendingKey).value_or(false));
    EXPECT_TRUE(model->permissionSettingsPending);

    screenGranted = postingGranted = false;
    ready();
    model->requestScreenRecordingPermission();
    EXPECT_EQ(defaults->string(launchKey), std::optional<std::string>(model->permissionSetup.launchID));
    EXPECT_TRUE(model->permissionSetup.screenVisited);
    EXPECT_TRUE(model->permissionRestartRequired.get());
    EXPECT_FALSE(model->permissionSetupReadyToRestart.get()) << "accessibility neither visited nor allowed";
    model->requestAccessibilityPermission();
    EXPECT_TRUE(model->permissionSetup.accessibilityVisited);
    EXPECT_TRUE(model->permissionSetupReadyToRestart.get());
}

// Screen recording withdrawn: the proof goes, but a check owed from a request
// stays owed, so the next activation still runs it.
TEST_F(CaptureVerificationTest, ARefreshWithoutCaptureKeepsThePendingCheck) {
    screenGranted = postingGranted = true;
    ready();
    defaults->set(verifiedKey, Value(std::int64_t(1)));
    defaults->set(pendingKey, Value(true));
    model->setScreenCaptureVerified(true);
    screenGranted = false;
    model->refreshPermissions();
    EXPECT_FALSE(model->screenAllowed.get());
    EXPECT_FALSE(model->screenCaptureVerified.get());
    EXPECT_FALSE(defaults->value(verifiedKey));
    EXPECT_EQ(defaults->boolean(pendingKey), std::optional<bool>(true));
    EXPECT_TRUE(model->captureSetupProof.isPending());
}

TEST_F(CaptureVerificationTest, UnattendedAccessSignedOutDoesNothing) {
    screenGranted = postingGranted = true;
    ready();
    model->setScreenCaptureVerified(true);
    ASSERT_FALSE(model->cloud->isSignedIn());
    model->enableUnattendedAccess();
    EXPECT_FALSE(model->allowControl());
    EXPECT_FALSE(model->unattended());
    EXPECT_FALSE(model->sharing.get());
}

TEST_F(CaptureVerificationTest, ARefusedRelaunchResumesHosting) {
    screenGranted = postingGranted = true;
    ready();
    model->setScreenCaptureVerified(true);
    model->resumeAfterUpdateFailure = false;
    int relaunches = 0, terminations = 0;
    bool allow = false;
    model->relauncher = [&] {
        ++relaunches;
        return allow;
    };
    model->terminate = [&] { ++terminations; };
    model->relaunchApp();
    EXPECT_TRUE(model->permissionRestartInProgress.get());
    ASSERT_TRUE(loop().runUntil([&] { return !model->permissionRestartInProgress.get(); }, seconds(10)));
    EXPECT_EQ(relaunches, 1);
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(model->permissionRestartNotice.get(),
              std::optional<std::string>("다시 열기를 준비하지 못했어요. 잠시 후 다시 시도해 주세요."));
    EXPECT_FALSE(model->preparingUpdate) << "hosting resumed";
    // Started: this instance ends.
    allow = true;
    model->relaunchApp();
    ASSERT_TRUE(loop().runUntil([&] { return terminations == 1; }, seconds(10)));
    EXPECT_EQ(model->permissionRestartNotice.get(), std::optional<std::string>("앱을 다시 열고 있어요…"));
    // An active connection keeps the relaunch from starting.
    model->resumeAfterUpdate();
    model->permissionRestartInProgress = false;
    model->busy = true;
    model->relaunchApp();
    EXPECT_FALSE(model->permissionRestartInProgress.get());
}

} // namespace
} // namespace Kaldrevian
