#include "Kaldrevian/Agent/MacFirstSetupState.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

MacFirstSetupState decodeText(const std::string& text) { return MacFirstSetupState::decode(Platform::toBytes(text)); }

TEST(MacFirstSetupStateTest, DecodingRules) {
    EXPECT_EQ(decodeText("{}"), MacFirstSetupState{});
    auto s = decodeText(R"({"active":true,"started":true,"completed":null,"other":5})");
    EXPECT_TRUE(s.active);
    EXPECT_TRUE(s.fileAccessRequested); // active and started
    EXPECT_FALSE(s.completed);
    EXPECT_TRUE(decodeText(R"({"fileVerified":true})").fileAccessRequested);
    EXPECT_FALSE(decodeText(R"({"active":true,"started":true,"fileAccessRequested":false})").fileAccessRequested);
    EXPECT_THROW(decodeText(R"({"active":1})"), Wire::DecodingError);
    EXPECT_THROW(decodeText(R"([true])"), Wire::DecodingError);
    EXPECT_THROW(decodeText("not json"), Wire::DecodingError);
}

TEST(MacFirstSetupStateTest, EncodingWritesAllEightKeys) {
    MacFirstSetupState s;
    s.active = true;
    s.completed = true;
    const auto text = std::string(reinterpret_cast<const char*>(s.encode().data()), s.encode().size());
    EXPECT_EQ(text, R"({"active":true,"backgroundDeferred":false,"completed":true,"fileAccessRequested":false,)"
                    R"("fileDeferred":false,"fileVerified":false,"prerequisitesReady":false,"started":false})");
    EXPECT_EQ(MacFirstSetupState::decode(s.encode()), s);
}

TEST(MacFirstSetupStateTest, StorageUnderItsKey) {
    ::Testing::TempDir dir;
    Platform::UserDefaults defaults(dir / "defaults.json");
    EXPECT_FALSE(MacFirstSetupState::load(defaults));
    MacFirstSetupState s;
    s.started = true;
    MacFirstSetupState::save(defaults, s);
    EXPECT_TRUE(defaults.data("onboarding.firstSetup.v1"));
    EXPECT_EQ(MacFirstSetupState::load(defaults), s);
    defaults.setData("onboarding.firstSetup.v1", Platform::toBytes(std::string("{\"active\":\"yes\"}")));
    EXPECT_FALSE(MacFirstSetupState::load(defaults));
}

TEST(MacFirstSetupStateTest, PermissionMarkerOfAnotherLaunchIsCleared) {
    ::Testing::TempDir dir;
    Platform::UserDefaults defaults(dir / "defaults.json");
    MacPermissionSetupProgress mine{&defaults, "launch-2"};
    defaults.set("onboarding.permissionSetupLaunch", Platform::Json::Value(std::string("launch-2")));
    mine.clearIfOtherLaunch();
    EXPECT_TRUE(defaults.value("onboarding.permissionSetupLaunch"));
    defaults.set("onboarding.permissionSetupLaunch", Platform::Json::Value(std::string("launch-1")));
    mine.clearIfOtherLaunch();
    EXPECT_FALSE(defaults.value("onboarding.permissionSetupLaunch"));

    MacCaptureSetupProof proof{&defaults};
    defaults.set("onboarding.captureVerifiedVersion", Platform::Json::Value(std::int64_t(1)));
    EXPECT_EQ(proof.verifiedVersion(), std::optional<std::int64_t>(1));
    proof.clear();
    EXPECT_FALSE(proof.verifiedVersion());
}

} // namespace
} // namespace Kaldrevian
