#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "testing/FakeDisplayBackend.h"
#include "testing/ServiceOrigin.h"

#include <atomic>
#include <fstream>
#include <sstream>

namespace Kaldrevian {
namespace {

using Platform::Json::Value;

constexpr const char* quietStandbyPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

// A sharing host on a closed laptop: the power source is the test's, the
// helper is the scripted stand-in installed where the real one goes, and the
// displays it makes show in the fake backend (the real helper needs an X
// server that can add outputs).
class AgentModelStandbyTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::shared_ptr<::Testing::FakeDisplayBackend> backend = std::make_shared<::Testing::FakeDisplayBackend>();
    std::shared_ptr<std::atomic<bool>> onBattery = std::make_shared<std::atomic<bool>>(false);

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietStandbyPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        auto credential = origin.account().issueCredential(key.publicKey(), "user-1");
        seed("cloud-credential-" + origin.baseURL(), credential.json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
        screenGranted = true;
        postingGranted = true;
        const auto helpers = home.path() / "Contents/Helpers";
        std::filesystem::create_directories(helpers);
        std::filesystem::copy_file(ZORVIK_FAKE_DISPLAY_HELPER, helpers / "KaldrevianDisplayHelper");
        std::ofstream(home.path() / "script") << "reply 4097\\n\nlog " << (home.path() / "log").string() << "\nstate "
                                              << (home.path() / "state").string() << "\n";
        ::setenv("ZORVIK_FAKE_DISPLAY_HELPER_SCRIPT", (home.path() / "script").c_str(), 1);
        backend->readStateFile(home.path() / "state");
    }
    void TearDown() override {
        ::unsetenv("ZORVIK_FAKE_DISPLAY_HELPER_SCRIPT");
        AgentHome::TearDown();
    }
    void seed(const std::string& account, const std::string& text) {
        keychain->write(Platform::Bytes(text.begin(), text.end()), account);
    }
    std::string helperLog() const {
        std::ifstream in(home.path() / "log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::shared_ptr<AgentModel> model() {
        auto env = environment();
        env.displayBackend = backend;
        env.powerAndLid = [battery = onBattery] {
            return Platform::Session::PowerAndLid{battery->load(), true};
        };
        auto m = AgentModel::make(std::move(env));
        drain();
        m->setScreenCaptureVerified(true);
        m->startSharing(false);
        drain();
        return m;
    }
};

TEST_F(AgentModelStandbyTest, TheStandbyDisplayComesWithSharingAndGoesWithTheCharger) {
    auto m = model();
    ASSERT_TRUE(m->sharing.get());
    auto& loop = Platform::MainActor::loop();
    ASSERT_TRUE(loop.runUntil([&] { return m->monitorContinuity->displayID.get().has_value(); }, Platform::seconds(15)))
        << m->monitorContinuity->message.get();
    EXPECT_EQ(m->monitorContinuity->message.get(), "가상 대기 화면 준비됨 · 모니터 없이 원격 화면 제공");
    EXPECT_EQ(helperLog().find("args --standby 3200 1800\n"), 0u) << helperLog();
    // Display fitting sees the standby display it may offer modes on.
    EXPECT_EQ(m->desktopDisplayFit->ownedStandbyDisplayID(), std::optional<std::uint32_t>(4097));
    EXPECT_EQ(m->desktopDisplayFit->stateDescription(), "standby=4097 owned=false last_failure=none");
    // Its offers reach the helper with the current mode the backend shows, and the offered mode appears.
    EXPECT_FALSE(runBlocking(m->desktopDisplayFit->offerStandbyMode(4098, {2880, 1800}, {3200, 1800})));
    EXPECT_EQ(helperLog().find("line offer"), std::string::npos) << helperLog();
    EXPECT_TRUE(runBlocking(m->desktopDisplayFit->offerStandbyMode(4097, {2880, 1800}, {3200, 1800})));
    EXPECT_NE(helperLog().find("line offer 2880 1800 3200 1800 1600 900 3200 1800\n"), std::string::npos) << helperLog();
    auto offered = backend->display(4097);
    ASSERT_TRUE(offered);
    EXPECT_TRUE(std::any_of(offered->modes.begin(), offered->modes.end(),
                            [](const DesktopMode& d) { return d.pixelWidth == 2880 && d.pixelHeight == 1800; }));

    onBattery->store(true);
    m->monitorContinuity->requestRefresh();
    ASSERT_TRUE(loop.runUntil([&] { return !m->monitorContinuity->displayID.get() && !m->monitorContinuity->operation; },
                              Platform::seconds(15)));
    EXPECT_EQ(m->monitorContinuity->message.get(), "충전기를 연결하면 가상 대기 화면을 준비합니다.");
    EXPECT_FALSE(m->desktopDisplayFit->ownedStandbyDisplayID());
    EXPECT_NE(helperLog().find("eof\n"), std::string::npos) << helperLog();

    // The preference switches it off with the host still sharing.
    onBattery->store(false);
    m->setMaintainMonitorContinuity(false);
    ASSERT_TRUE(loop.runUntil([&] { return !m->monitorContinuity->operation; }, Platform::seconds(15)));
    EXPECT_FALSE(m->monitorContinuity->enabled);
    EXPECT_EQ(m->monitorContinuity->message.get(), "가상 대기 화면 꺼짐");
    EXPECT_EQ(defaults->boolean("host.monitorContinuity"), std::optional<bool>(false));
    runBlocking(m->stopHosting("원격 접근 꺼짐", false, false));
}

} // namespace
} // namespace Kaldrevian
