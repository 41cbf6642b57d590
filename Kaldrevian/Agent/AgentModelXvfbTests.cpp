#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Platform/X11/HostProbes.h"
#include "testing/Xvfb.h"

namespace Kaldrevian {
namespace {

// The permission probes against a private X server: a display that serves
// XShm images grants the screen, XTEST grants posting.
class AgentModelXvfbTest : public Testing::AgentHome {
protected:
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::optional<std::string> display = std::string(":65000"); // no server there

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    }
    std::shared_ptr<AgentModel> makeProbingModel() {
        auto env = environment();
        env.screenCapturePreflight = [this] { return Platform::X11::screenCapturePreflight(display); };
        env.inputPostingAvailable = [this] { return Platform::X11::inputPostingAvailable(display); };
        return AgentModel::make(std::move(env));
    }
};

TEST_F(AgentModelXvfbTest, ARunWithoutADisplayHasNoScreen) {
    auto model = makeProbingModel();
    EXPECT_FALSE(model->screenAllowed.get());
    EXPECT_FALSE(model->accessibilityAllowed.get());
}

TEST_F(AgentModelXvfbTest, AGrantWritesTheLaunchID) {
    auto model = makeProbingModel();
    ASSERT_FALSE(model->screenAllowed.get());
    EXPECT_FALSE(defaults->value("onboarding.permissionSetupLaunch"));
    display = xvfb->displayName();
    model->refreshPermissions();
    EXPECT_TRUE(model->screenAllowed.get());
    EXPECT_TRUE(model->accessibilityAllowed.get());
    EXPECT_TRUE(model->permissionSetup.screenVisited);
    EXPECT_TRUE(model->permissionSetup.accessibilityVisited);
    EXPECT_EQ(defaults->string("onboarding.permissionSetupLaunch"), std::optional<std::string>(model->permissionSetup.launchID));
}

TEST_F(AgentModelXvfbTest, LosingTheScreenClearsTheCaptureCheck) {
    defaults->set("onboarding.captureVerifiedVersion", Platform::Json::Value(std::int64_t(1)));
    display = xvfb->displayName();
    auto model = makeProbingModel();
    ASSERT_TRUE(model->screenAllowed.get());
    EXPECT_TRUE(model->screenCaptureVerified.get());
    xvfb->kill();
    model->refreshPermissions();
    EXPECT_FALSE(model->screenAllowed.get());
    EXPECT_FALSE(model->screenCaptureVerified.get());
    EXPECT_FALSE(defaults->value("onboarding.captureVerifiedVersion"));
}

TEST_F(AgentModelXvfbTest, ARunningCaptureCountsAsPermission) {
    auto model = makeProbingModel();
    model->captureActive = true;
    model->refreshPermissions();
    EXPECT_TRUE(model->screenAllowed.get());
}

TEST_F(AgentModelXvfbTest, TheMainDisplayIsAMonitorOfTheServer) {
    auto id = Platform::X11::userMainDisplayID(xvfb->displayName());
    ASSERT_TRUE(id);
    EXPECT_NE(*id, 0u);
    EXPECT_FALSE(Platform::X11::userMainDisplayID(std::string(":65000")));
}

TEST(HostProbesTest, EdidManufacturerIsBytesEightAndNine) {
    unsigned char edid[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x4B, 0x44};
    EXPECT_EQ(Platform::X11::edidManufacturer(edid, sizeof edid), std::optional<std::uint16_t>(0x4B44));
    EXPECT_EQ(Platform::X11::edidManufacturer(edid, sizeof edid), Platform::X11::virtualDisplayManufacturer);
    EXPECT_FALSE(Platform::X11::edidManufacturer(edid, 9));
}

} // namespace
} // namespace Kaldrevian
