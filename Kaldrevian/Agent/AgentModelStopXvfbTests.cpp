// Stopping hosting and the idle-capture stop against real parts: the rooms
// fixture sees the connections' signal sockets, the account fixture the route
// deletion, and the main capture runs on a private X server.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/RequireServer.h"
#include "testing/ServiceOrigin.h"
#include "testing/Xvfb.h"

#include <atomic>

namespace Kaldrevian {
namespace {

using Platform::Json::Value;
namespace SC = Platform::ScreenCapture;

constexpr const char* quietStopXvfbPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

class AgentModelStopXvfbTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::shared_ptr<std::atomic<int>> frameCount = std::make_shared<std::atomic<int>>(0);

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(320, 240, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        SC::setServerName(xvfb->displayName());
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietStopXvfbPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        auto credential = origin.account().issueCredential(key.publicKey(), "user-1");
        seed("cloud-credential-" + origin.baseURL(), credential.json);
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
        screenGranted = true;
        postingGranted = true;
    }
    void TearDown() override {
        if (model) {
            try {
                Platform::runBlocking(model->capture->stop());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "capture stop: " << e.what();
            }
            model.reset();
        }
        SC::setServerName(std::nullopt);
        AgentHome::TearDown();
    }
    std::shared_ptr<AgentModel> model;

    // Sharing, with the main capture running on the X server.
    void makeCapturingModel() {
        auto env = environment();
        env.connectionClient = http;
        model = AgentModel::make(std::move(env));
        drain();
        model->setScreenCaptureVerified(true);
        model->startSharing(false);
        drain();
        ASSERT_TRUE(model->sharing.get());
        model->capture->onFrame = [count = frameCount](const SC::SampleBuffer&) { ++*count; };
        auto displays = Platform::runBlocking(CaptureManager::fetchDisplays());
        ASSERT_FALSE(displays.empty());
        Platform::runBlocking(
            model->capture->start(displays[0].displayID, 4096, 3200, 30, displays, [] { return true; }));
        model->setCaptureActive(true);
        ASSERT_TRUE(waitFor([&] { return frameCount->load() > 0; }));
    }
    static bool waitFor(std::function<bool()> f, double seconds = 10) {
        return Platform::MainActor::loop().runUntil(std::move(f), Platform::seconds(seconds));
    }
};

TEST_F(AgentModelStopXvfbTest, TheStopSwitchClosesTheRoomsThenDeletesTheRouteThenStopsCapture) {
    makeCapturingModel();
    // The three rendezvous connections, each in a room of its own.
    const auto server = validatedServerURL(origin.baseURL("/direct"));
    const std::vector<std::shared_ptr<SavedConnection>> connections = {model->assistanceConnection,
                                                                       model->savedConnection, model->accountConnection};
    int n = 0;
    for (const auto& c : connections) {
        const std::string id = std::string(31, '0') + char('1' + n++);
        origin.rooms().addRoom(id, {std::string(64, 'b'), std::string(64, 'c'), {}, {}});
        c->route = SavedRoute{server, id, std::string(64, 'b'), std::string(64, 'c'), std::nullopt, "Mac", std::nullopt};
        c->startRoom("Mac", false, false);
    }
    auto& rooms = origin.rooms();
    ASSERT_TRUE(waitFor([&] { return rooms.openSocketCount() == 3; }, 20)) << rooms.openSocketCount() << [&] { std::string t; for (auto& r : rooms.requests()) t += r.method + " " + r.path + "\n"; for (auto& c : connections) t += c->status.get() + "\n"; return t; }();

    ::Testing::AccountFixture::Scripted held;
    held.hold = true;
    held.times = 1;
    origin.account().script("DELETE", "/v1/direct/hosts/self", held);
    bool stopped = false;
    Platform::spawn([](std::shared_ptr<AgentModel> m, bool* done) -> Platform::Task<void> {
        co_await m->stopHosting("원격 접근 꺼짐", false, true);
        *done = true;
    }(model, &stopped));

    // The deletion arrives once the connections are stopped, before capture stops.
    ASSERT_TRUE(waitFor([&] { return origin.account().heldCount() == 1; }));
    for (const auto& c : connections) EXPECT_FALSE(c->running.get());
    EXPECT_TRUE(model->busy.get());
    EXPECT_FALSE(model->hostRecovery.get().requested);
    EXPECT_TRUE(model->capture->activeDisplay.has_value());
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_TRUE(waitFor([&] { return rooms.openSocketCount() == 0; }, 5)) << rooms.openSocketCount();

    origin.account().releaseHeld();
    ASSERT_TRUE(waitFor([&] { return stopped; }));
    EXPECT_FALSE(model->busy.get());
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_FALSE(model->capture->activeDisplay.has_value());
    EXPECT_EQ(origin.account().requests("DELETE", "/v1/direct/hosts/self").size(), 1u);
    EXPECT_EQ(model->status.get(), "원격 접근 꺼짐");
}

TEST_F(AgentModelStopXvfbTest, TheIdleStopEndsTheRealCaptureAfterFiveMinutes) {
    makeCapturingModel();
    Platform::ScopedVirtualClock clock;
    model->scheduleIdleCaptureStop();
    Platform::MainActor::loop().advance(Platform::seconds(299));
    drain();
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_TRUE(model->capture->activeDisplay.has_value());
    Platform::MainActor::loop().advance(Platform::seconds(2));
    ASSERT_TRUE(waitFor([&] { return !model->captureActive.get(); }, 5));
    EXPECT_FALSE(model->capture->activeDisplay.has_value());
}

TEST_F(AgentModelStopXvfbTest, AManualConnectionAppearingMeanwhileKeepsTheRealCaptureRunning) {
    makeCapturingModel();
    Platform::ScopedVirtualClock clock;
    model->scheduleIdleCaptureStop();
    Platform::MainActor::loop().advance(Platform::seconds(100));
    // A manual connection appearing meanwhile: the stop checks again when due.
    model->manual = std::make_shared<::Testing::ManualConnectionDouble>();
    Platform::MainActor::loop().advance(Platform::seconds(201));
    waitFor([] { return false; }, 0.3);
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_TRUE(model->capture->activeDisplay.has_value());
    model->manual = AgentModel::Connection{};
}

} // namespace
} // namespace Kaldrevian
