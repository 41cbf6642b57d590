// The host's curtain under Xvfb with the real main capture. Most cases use a
// double that puts plain X windows on the test's server (unmapped by cover,
// mapped black by reveal, destroyed by uncover) and counts the calls; the
// real curtain's cases build the model with it through the environment.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "testing/LocalInput.h"
#include "testing/RequireServer.h"
#include "testing/ServiceOrigin.h"
#include "testing/Xvfb.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace Kaldrevian {
namespace {

using Platform::Json::Value;
namespace SC = Platform::ScreenCapture;

// startSharing is false here, so makeModel turns sharing on itself.
constexpr const char* quietCurtainPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";
// These texts repeat the constants private to the curtain source. A change of wording there has to
// be made here too, or the notice comparisons fail.
constexpr const char* lockedNotice = "Mac 잠금화면은 가릴 수 없어요. 잠금을 해제한 뒤 화면 가리기를 다시 켜 주세요.";
constexpr const char* unknownNotice = "Mac 로그인 상태를 확인하지 못해 화면을 가리지 않았어요. 로그인 후 다시 시도해 주세요.";
constexpr const char* failedNotice = "Mac 화면을 가리지 못했어요. 다시 시도해 주세요.";
constexpr const char* expiredNotice = "화면 가리기 요청 시간이 지났어요. 다시 시도해 주세요.";
constexpr const char* changedNotice = "Mac의 원격 접근 허용 상태가 바뀌었어요.";

// Holds the drawing by reference, so the drawing has to outlive it. TearDown releases the two in
// that order.
class XCurtain : public MonitorCurtain {
public:
    explicit XCurtain(::Testing::XDrawing& x) : x_(x) {}
    // One entry per cover call, so the size counts the calls and each entry keeps the frames that
    // were passed.
    std::vector<std::vector<Frame>> covered;
    int reveals = 0, uncovers = 0;
    std::set<std::uint32_t> cover(const std::vector<Frame>& frames) override {
        covered.push_back(frames);
        // Windows from an earlier cover stay in the set, so covering twice on one monitor leaves
        // two, and a later uncover destroys both.
        for (const auto& f : frames)
            windows_.insert(x_.createWindow(int(f.x), int(f.y), int(f.width), int(f.height), 0x000000, true, false));
        return windows_;
    }
    void reveal() override {
        ++reveals;
        // The flag is inherited from MonitorCurtain, so the double has to keep it up to date
        // itself.
        revealed = true;
        for (auto w : windows_) x_.mapWindow(w);
    }
    void uncover() override {
        ++uncovers;
        revealed = false;
        for (auto w : windows_) x_.destroyWindow(w);
        windows_.clear();
    }
    const std::set<std::uint32_t>& windows() const { return windows_; }

private:
    ::Testing::XDrawing& x_;
    std::set<std::uint32_t> windows_;
};

// Packs a pixel as 0xRRGGBB and drops the fourth byte. Bytes 00 00 FF in memory give 0xFF0000,
// red. Rows are found through the stride, because a row may be longer than width times four.
std::uint32_t bgraAt(const SC::PixelBuffer& b, int x, int y) {
    const std::uint8_t* p = b.planes[0].data + size_t(y) * b.planes[0].stride + size_t(x) * 4;
    return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

class AgentModelCurtainTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::unique_ptr<::Testing::XDrawing> drawing;
    std::shared_ptr<AgentModel> model;
    std::shared_ptr<XCurtain> curtain;
    bool realCurtain = false; // the model makes the product's curtain on the test's server
    // Frames of the main capture, and how many showed the cover's black.
    struct Frames {
        // Atomic, so the capture callback may count on whatever thread it runs while the test body
        // reads.
        std::atomic<int> count{0}, black{0};
    };
    // Shared with the frame callback, whose own copy keeps the counters alive for as long as the
    // callback exists.
    std::shared_ptr<Frames> frames = std::make_shared<Frames>();

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(320, 240, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        // Set before anything captures, so that capture looks at this test's server.
        SC::setServerName(xvfb->displayName());
        drawing = std::make_unique<::Testing::XDrawing>(xvfb->displayName());
        // A white root means that a black pixel in the middle of the picture can only come from a
        // cover.
        drawing->fillRoot(0, 0, 320, 240, 0xFFFFFF);
        markFirstSetupDone();
        // The credential is issued for this device key, and it is seeded together with the
        // preferences before any model exists, so makeModel starts with both in place.
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", quietCurtainPreferences);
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
                // The capture is stopped while the model still exists. A failure is recorded
                // without cutting the teardown short, so the model and the server name are still
                // released.
                Platform::runBlocking(model->capture->stop());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "capture stop: " << e.what();
            }
            model.reset();
        }
        // The double refers to the drawing, so it goes first.
        curtain.reset();
        drawing.reset();
        // The server name is shared beyond this fixture and would otherwise still point at this
        // test's display.
        SC::setServerName(std::nullopt);
        AgentHome::TearDown();
    }
    // Sharing and capturing, with the X curtain double in the stand-in's place.
    void makeModel(bool capture = true) {
        auto env = environment();
        // Read while the model is made, so a test has to set realCurtain before calling makeModel.
        if (realCurtain) env.makeCurtain = [d = xvfb->displayName()] { return std::make_shared<MonitorCurtain>(d); };
        model = AgentModel::make(env);
        drain();
        model->setScreenCaptureVerified(true);
        model->startSharing(false);
        drain();
        ASSERT_TRUE(model->sharing.get());
        if (!realCurtain) {
            curtain = std::make_shared<XCurtain>(*drawing);
            // The model's handlers sit on the curtain it was made with. Without copying them, a
            // local dismissal or a change of screens raised on the double would never reach the
            // model.
            curtain->onLocalDismiss = model->curtain->onLocalDismiss;
            curtain->onScreensChanged = model->curtain->onScreensChanged;
            model->curtain = curtain;
        }
        // Cases that look only at the curtain's state pass false and skip the wait for frames.
        // Excluded windows can still be set without a running capture.
        if (!capture) return;
        model->capture->hevcReferencePixels = true; // BGRA at the source size
        model->capture->onFrame = [f = frames](const SC::SampleBuffer& s) {
            if (!s.imageBuffer) return;
            ++f->count;
            // Samples the centre of the 320 by 240 screen, which the cover fills and the small
            // patch drawn by freshFrames never touches.
            if (bgraAt(*s.imageBuffer, 160, 120) == 0x000000) ++f->black;
        };
        auto displays = Platform::runBlocking(CaptureManager::fetchDisplays());
        ASSERT_FALSE(displays.empty());
        Platform::runBlocking(model->capture->start(displays[0].displayID, 4096, 3200, 30, displays, [] { return true; }));
        model->setCaptureActive(true);
        // Waits for the first frame, so that tests begin with a capture known to deliver.
        ASSERT_TRUE(waitFor([&] { return frames->count.load() > 0; }));
    }
    // Runs the main loop while waiting, which the model's tasks need to make progress. A plain
    // sleep would hold them up.
    static bool waitFor(std::function<bool()> f, double seconds = 10) {
        return Platform::MainActor::loop().runUntil(std::move(f), Platform::seconds(seconds));
    }
    bool settled() {
        // Pending is cleared shortly before the operation returns, so the handle has to be done as
        // well. A superseded request leaves pending set, so this waits for the last one.
        return waitFor([&] { return !model->curtainPending.get() && model->curtainOperation && model->curtainOperation->isDone(); });
    }
    // A frame made after now: the screen changes, the capture follows.
    bool freshFrames(int n = 3) {
        const int before = frames->count.load();
        for (int i = 0; i < 50 && frames->count.load() < before + n; ++i) {
            // Alternating blue and green makes every pass a real change on the screen. The patch
            // covers 300 to 309 by 220 to 229, away from the sampled centre.
            drawing->fillRoot(300, 220, 10, 10, (i % 2) ? 0x00FF00 : 0x0000FF);
            // The condition is never true, so this just runs the loop for 50 ms. Fifty passes give
            // the capture about 2.5 seconds before the helper returns false.
            waitFor([] { return false; }, 0.05);
        }
        return frames->count.load() >= before + n;
    }
};

// Compares two views of one point: pixelAt reads the screen itself, while the frame counters see
// what the capture delivers. Under the cover the first must be black and the second must not.
TEST_F(AgentModelCurtainTest, CoverThenLiftWithTheCoverNeverInThePicture) {
    // A red window the viewer should go on seeing under the cover.
    const auto red = drawing->createWindow(100, 80, 120, 80, 0xFF0000);
    makeModel();
    ASSERT_TRUE(freshFrames());
    // A baseline: with black at zero before the cover, a later count can only come from the cover.
    EXPECT_EQ(frames->black.load(), 0);
    model->setCurtain(true, 0, true);
    // Checked before the loop runs again, since setCurtain sets both of these itself.
    EXPECT_TRUE(model->curtainPending.get());
    EXPECT_TRUE(model->curtainDesired);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(model->curtainActive.get());
    EXPECT_FALSE(model->curtainNotice.get());
    ASSERT_EQ(curtain->covered.size(), 1u);
    ASSERT_EQ(curtain->covered[0].size(), 1u); // the one monitor's frame
    EXPECT_EQ(curtain->covered[0][0].width, 320);
    EXPECT_EQ(curtain->covered[0][0].height, 240);
    // Exactly the double's windows are excluded. One left out would show up as black in the
    // frames.
    EXPECT_EQ(model->capture->excludedWindowIDs, curtain->windows());
    EXPECT_EQ(curtain->reveals, 1);
    EXPECT_TRUE(model->curtainSessionTimer.isActive());
    EXPECT_EQ(drawing->pixelAt(160, 120), 0x000000u); // the screen is black
    ASSERT_TRUE(freshFrames());
    EXPECT_EQ(frames->black.load(), 0); // the picture never was

    model->setCurtain(false, 0, true);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(model->curtainActive.get());
    EXPECT_EQ(curtain->uncovers, 1);
    EXPECT_TRUE(model->capture->excludedWindowIDs.empty());
    EXPECT_FALSE(model->curtainSessionTimer.isActive());
    // The window under the cover is visible again, so the cover was really destroyed.
    EXPECT_EQ(drawing->pixelAt(160, 120), 0xFF0000u);
    ASSERT_TRUE(freshFrames());
    EXPECT_EQ(frames->black.load(), 0);
    drawing->destroyWindow(red);
}

// Both requests are made before the test runs the loop to settle. The cover then finds a newer
// generation when its turn comes and returns without touching the curtain.
TEST_F(AgentModelCurtainTest, CoverThenLiftAtOnceOnlyTheLiftActs) {
    makeModel();
    int pendingCleared = 0;
    bool wasPending = false;
    auto watch = model->changes.observe([&] {
        // Counts changes from pending to not pending. If the superseded cover cleared the flag
        // too, observers would see the curtain settle early, and the count could reach two.
        if (wasPending && !model->curtainPending.get()) ++pendingCleared;
        wasPending = model->curtainPending.get();
    });
    model->setCurtain(true, 0, true);
    model->setCurtain(false, 0, true);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(curtain->covered.empty());
    EXPECT_EQ(curtain->reveals, 0);
    EXPECT_FALSE(model->curtainActive.get());
    EXPECT_EQ(pendingCleared, 1);
}

// Both lock states end in a refusal, but with different notices, and only the real lock sets
// curtainBlockedByLock.
TEST_F(AgentModelCurtainTest, LockedAndUnknownLoginStatesRefuse) {
    // A display that no login session holds serves capture and input, but its
    // lock state stays unknown for the curtain.
    captureWithoutLoginSession = true;
    makeModel(false);
    struct Row {
        int lock;
        const char* notice;
        bool blocked;
    };
    for (const Row& row : {Row{1, lockedNotice, true}, Row{2, unknownNotice, false}}) {
        lockState = row.lock;
        // Shows the difference in strictness: unknown state 2 reads as 0 for capture, while the
        // curtain still refuses it.
        ASSERT_EQ(model->captureLockState(), row.lock == 1 ? 1 : 0);
        model->setCurtain(true, 0, true);
        ASSERT_TRUE(settled()) << row.lock;
        EXPECT_EQ(model->curtainNotice.get(), std::optional<std::string>(row.notice)) << row.lock;
        EXPECT_EQ(model->curtainBlockedByLock, row.blocked) << row.lock;
        EXPECT_FALSE(model->curtainActive.get());
        EXPECT_FALSE(model->curtainDesired); // no longer desired: a change of screens does not re-apply it
        EXPECT_TRUE(curtain->covered.empty());
        // A change of screens should act only on a curtain that is still wanted, so no new
        // operation may become pending here.
        model->curtain->onScreensChanged();
        drain();
        EXPECT_FALSE(model->curtainPending.get());
    }
}

// Follows one curtain through expiry, acceptance, refusal after sharing stops, and the trusted
// lift that skips both checks.
TEST_F(AgentModelCurtainTest, RelayedRequestsAreCheckedUnlessTrusted) {
    makeModel(false);
    const double now = std::floor(Platform::wallSecondsSince1970());
    // Any later moment in this second floors to the same value, and the test is now >= deadline,
    // so this is expired however quickly it runs.
    model->setCurtain(true, now, false); // the deadline is this very second: expired
    ASSERT_TRUE(settled());
    EXPECT_EQ(model->curtainNotice.get(), std::optional<std::string>(expiredNotice));
    EXPECT_TRUE(curtain->covered.empty());

    model->setCurtain(true, now + 60, false);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(model->curtainActive.get());
    EXPECT_FALSE(model->curtainNotice.get());

    // Stopping the hosting leaves the curtain up, which is what the next two requests depend on.
    Platform::runBlocking(model->stopHosting("원격 접근 꺼짐", false, false));
    model->setCurtain(false, now + 60, false); // sharing went off meanwhile
    ASSERT_TRUE(settled());
    EXPECT_EQ(model->curtainNotice.get(), std::optional<std::string>(changedNotice));
    // The refusal comes before the branch that lifts, so a relayed request without permission
    // cannot remove the cover either.
    EXPECT_TRUE(model->curtainActive.get()); // unchanged
    // The owner's own lift is trusted.
    model->setCurtain(false, 0, true);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(model->curtainActive.get());
}

// Drives the curtain through the account connection's handler and checks that the result it
// returns matches the state the model ends in.
TEST_F(AgentModelCurtainTest, ASameAccountCommandCoversAndLifts) {
    // Under the cover the picture is composed from the windows (the root's own
    // paint is not kept by the server): a window stands for the desktop.
    const auto desktop = drawing->createWindow(100, 80, 120, 80, 0x00FF00);
    makeModel();
    model->configureAccountConnection();
    using R = CurtainCommand::Result;
    auto command = [&](bool cover, std::int64_t expiresAt) {
        // The handler's task is run to its end with a limit of ten seconds, so a command that
        // never finishes cannot hang the test.
        return Platform::runBlocking(model->accountConnection->onCurtainCommand(cover, Bytes(32, 2), expiresAt),
                                     Platform::seconds(10));
    };
    const auto now = std::int64_t(std::floor(Platform::wallSecondsSince1970()));
    EXPECT_EQ(command(true, now + 60), R::covered);
    EXPECT_TRUE(model->curtainActive.get());
    EXPECT_EQ(curtain->reveals, 1);
    EXPECT_EQ(model->capture->excludedWindowIDs, curtain->windows());
    ASSERT_TRUE(freshFrames());
    EXPECT_EQ(frames->black.load(), 0);
    // A command that reaches its turn at its deadline changes nothing.
    EXPECT_EQ(command(false, now), R::failed);
    // The failed result comes from the same expiry check as for other relayed requests, so it
    // leaves the same notice.
    EXPECT_EQ(model->curtainNotice.get(), std::optional<std::string>(expiredNotice));
    EXPECT_TRUE(model->curtainActive.get());
    EXPECT_EQ(command(false, now + 60), R::uncovered);
    EXPECT_FALSE(model->curtainActive.get());
    // One call in total: the expired lift never reached uncover.
    EXPECT_EQ(curtain->uncovers, 1);
    drawing->destroyWindow(desktop);
}

// Nobody sends a request here. The watch timer alone has to notice the lock.
TEST_F(AgentModelCurtainTest, LockingWhileCurtainedLiftsItWithinATick) {
    makeModel(false);
    model->setCurtain(true, 0, true);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(model->curtainActive.get());
    lockState = 1;
    // The timer ticks every 500 ms, so 1.5 seconds leaves room for three ticks.
    ASSERT_TRUE(waitFor([&] { return !model->curtainActive.get(); }, 1.5));
    ASSERT_TRUE(settled());
    EXPECT_EQ(model->curtainNotice.get(), std::optional<std::string>(lockedNotice));
    EXPECT_TRUE(model->curtainBlockedByLock);
    // The refusal cancels the timer. Left running, it would go on ticking with no cover to watch.
    EXPECT_FALSE(model->curtainSessionTimer.isActive());
}

// Calls the copied handlers directly, as a curtain would when monitors change or someone uses the
// local input.
TEST_F(AgentModelCurtainTest, AChangeOfScreensCoversAgainAndLocalInputLifts) {
    makeModel(false);
    model->setCurtain(true, 0, true);
    ASSERT_TRUE(settled());
    curtain->onScreensChanged();
    ASSERT_TRUE(settled());
    // The second entry shows that the curtain was laid out again, not merely left active.
    EXPECT_EQ(curtain->covered.size(), 2u);
    EXPECT_TRUE(model->curtainActive.get());
    curtain->onLocalDismiss();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(model->curtainActive.get());
    EXPECT_FALSE(model->curtainDesired);
}

// What the viewer is told, where it receives it.
class AgentModelCurtainViewerTest : public AgentModelCurtainTest {
protected:
    Testing::LoopbackViewer viewer;
    // Set for the whole suite, before any viewer or host peer is made.
    static void SetUpTestSuite() { Testing::LoopbackViewer::useLoopbackOnly(); }
    void TearDown() override {
        // The viewer closes while the model still exists. The loop then runs for another 200 ms,
        // so that work left over from closing can finish before the next test.
        viewer.close();
        AgentModelCurtainTest::TearDown();
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(200));
    }
    void connect() {
        makeModel(false);
        viewer.start(*model);
        ASSERT_TRUE(waitFor([&] { return viewer.channelsOpen(); }, 20));
        // Statuses go to the session's peer, so the open channels have to belong to the one the
        // model holds as current.
        ASSERT_TRUE(model->isCurrentPeer(viewer.hostPeer.get()));
    }
    // Collects the statuses in the order received and checks on the way that each one came over
    // the reliable control channel.
    std::vector<CurtainStatus> statuses() const {
        std::vector<CurtainStatus> out;
        for (const auto& r : viewer.messages("curtainStatus")) {
            EXPECT_EQ(r.channel, "control-reliable");
            out.push_back(r.message.get<ControlMessage::CurtainStatus>()->_0);
        }
        return out;
    }
};

// Expects exactly three statuses, for the cover, the lift forced by the lock and the explicit
// lift. The last is sent although the curtain is already down, because a lift always reports.
TEST_F(AgentModelCurtainViewerTest, TheViewerHearsCoverLockAndLift) {
    connect();
    model->setCurtain(true, 0, true);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(waitFor([&] { return statuses().size() >= 1; }));
    auto s = statuses();
    EXPECT_EQ(s[0].sessionID, viewer.sessionID);
    EXPECT_TRUE(s[0].active);
    EXPECT_FALSE(s[0].notice);
    lockState = 1;
    // The status follows a timer tick, so the wait allows several of them.
    ASSERT_TRUE(waitFor([&] { return statuses().size() >= 2; }, 3));
    s = statuses();
    EXPECT_FALSE(s[1].active);
    EXPECT_EQ(s[1].notice, std::optional<std::string>(lockedNotice));
    lockState = 0;
    // The status goes out before the refusal's operation has ended, so the test lets it finish
    // before asking for the lift.
    ASSERT_TRUE(settled());
    model->setCurtain(false, 0, true);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(waitFor([&] { return statuses().size() >= 3; }));
    s = statuses();
    EXPECT_FALSE(s[2].active);
    EXPECT_FALSE(s[2].notice);
    // A refused relayed request tells the viewer nothing.
    model->setCurtain(true, std::floor(Platform::wallSecondsSince1970()), false);
    ASSERT_TRUE(settled());
    // A message that must not come cannot be waited for, so the loop gets 0.3 seconds in which a
    // wrong one would arrive.
    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(statuses().size(), 3u);
}

TEST_F(AgentModelCurtainViewerTest, AViewerWithoutCurtainSupportIsToldNothing) {
    // Clears the optional, so the hello carries no value at all. The host has to treat that like a
    // refusal of support.
    viewer.editViewerHello = [](SignalHello& h) { h.supportsCurtain.reset(); };
    connect();
    model->setCurtain(true, 0, true);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(model->curtainActive.get());
    model->setCurtain(false, 0, true);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(model->curtainActive.get());
    waitFor([] { return false; }, 0.3);
    EXPECT_TRUE(statuses().empty());
}

// Replaces the double with a real curtain that has no server to draw on, so no cover windows can
// come of it.
TEST_F(AgentModelCurtainTest, ACurtainWithoutWindowsFailsWithTheNotice) {
    makeModel(false);
    model->curtain = std::make_shared<MonitorCurtain>(std::string(":65001")); // no server there
    model->setCurtain(true, 0, true);
    ASSERT_TRUE(settled());
    EXPECT_EQ(model->curtainNotice.get(), std::optional<std::string>(failedNotice));
    EXPECT_FALSE(model->curtainActive.get());
    // The failure left a notice, so the wish falls back to the inactive state.
    EXPECT_FALSE(model->curtainDesired);
}

TEST_F(AgentModelCurtainViewerTest, TheRealCurtainCoversAndALocalKeyLiftsIt) {
    // Has to come before connect, which makes the model. The fixture's own curtain pointer stays
    // empty, so this test works through model->curtain.
    realCurtain = true;
    connect();
    ::Testing::ClickTarget desktop(xvfb->displayName(), 20, 180, 100, 50, 0xFF0000);
    auto real = model->curtain;
    model->setCurtain(true, 0, true);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(model->curtainActive.get()) << model->curtainNotice.get().value_or("");
    EXPECT_TRUE(real->revealed);
    ASSERT_EQ(real->covers.size(), 1u);
    EXPECT_EQ(model->capture->excludedWindowIDs, real->windowNumbers());
    // The point (40, 200) lies inside the red target, which spans 20 to 119 by 180 to 229, so
    // black here means that the cover is on top of it.
    EXPECT_EQ(drawing->pixelAt(40, 200), 0x000000u); // the person at the screen sees black
    ASSERT_TRUE(waitFor([&] { return statuses().size() >= 1; }));
    EXPECT_TRUE(statuses()[0].active);

    ::Testing::LocalInput local(xvfb->displayName());
    // Sends a real key press and release to the server, so the curtain's own detection of input is
    // tested and not only its handler.
    local.key(38, true);
    local.key(38, false);
    local.sync();
    ASSERT_TRUE(waitFor([&] { return !model->curtainActive.get(); }));
    ASSERT_TRUE(settled());
    // A local dismissal is a full lift that also withdraws the wish, so a later change of screens
    // will not bring the cover back.
    EXPECT_FALSE(model->curtainDesired);
    EXPECT_FALSE(real->revealed);
    EXPECT_TRUE(model->capture->excludedWindowIDs.empty());
    EXPECT_TRUE(real->covers.empty()); // lifting uncovers
    ASSERT_TRUE(waitFor([&] { return statuses().size() >= 2; }));
    EXPECT_FALSE(statuses()[1].active);
    // Being dismissed at the screen is not a failure, so the viewer gets a plain inactive status
    // without a notice.
    EXPECT_FALSE(statuses()[1].notice);
    EXPECT_EQ(drawing->pixelAt(40, 200), 0xFF0000u);
}

} // namespace
} // namespace Kaldrevian
