// Display transitions and display-configuration changes while real capture
// runs on an Xvfb with RandR monitors, with real WebRTC peers on loopback:
// the frame-recovery check tells a still stream (no complete frame after the
// first) from a live one, monitors are moved and removed with RandR, and the
// test calls displayConfigurationChanged where Xvfb sends no notification.
// The waits run in virtual time. Also the own stream's capture policy, at
// its entry and over an own-stream session.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentXvfbSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include "Platform/X11/DisplayQueries.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <atomic>
#include <thread>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

using Testing::joined;

int occurrences(const Platform::LogCapture& logs, const std::string& text) {
    int n = 0;
    for (const auto& l : logs.lines()) n += l.find(text) != std::string::npos;
    return n;
}

class DisplayChangesTest : public Testing::AgentXvfbSession {
protected:
    DisplayChangesTest() : AgentXvfbSession(960, "display changes") {}
    // Every display reads as one the display helper made (its EDID vendor),
    // which capture never chooses: nothing is left to capture.
    bool onlyHelperDisplays = false;

    void paint() override { drawing->fillRoot(0, 0, 960, 240, 0x203040); }
    void connect() {
        auto env = environment();
        env.displaySnapshot = [this, name = xvfb->displayName()] {
            auto snapshot = Platform::X11::queryDisplays(name);
            if (onlyHelperDisplays)
                for (auto& entry : snapshot.displays) entry.second.vendor = 0x4B44;
            return snapshot;
        };
        env.inputServices = postingAllowed;
        model = AgentModel::make(env);
        drain();
        model->setAllowControl(true);
        model->sharing = true;
        model->screenCaptureVerified = true;
        model->screenAllowed = true;
        model->accessibilityAllowed = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen() && model->captureActive.get() && model->input->enabled; },
                                    seconds(20)))
            << model->status.get();
        ASSERT_TRUE(loop().runUntil([&] { return !readies().empty(); }, seconds(5)));
        model->lastReportedLockState = false; // the lock watcher has nothing to report
        settle();
    }
    std::vector<SessionReady> readies() const {
        std::vector<SessionReady> out;
        for (const auto& r : viewer.messages("ready")) out.push_back(r.message.get<ControlMessage::Ready>()->_0);
        return out;
    }
    bool readyCount(size_t n) { return loop().runUntil([&] { return readies().size() >= n; }, seconds(10)); }
    static void settle(int ms = 300) { loop().runUntil([] { return false; }, milliseconds(ms)); }
    std::uint32_t otherID() const {
        for (const auto& d : model->availableDisplays)
            if (d.id != model->geometry->displayID) return d.id;
        return 0;
    }
    // Capture onto the other monitor, as the viewer's switch does.
    void captureOther() {
        const auto to = otherID();
        const size_t before = readies().size();
        model->pendingMonitor = std::make_pair(to, std::weak_ptr<NativePeer>(viewer.hostPeer));
        model->schedulePendingDisplayChange();
        ASSERT_TRUE(loop().runUntil([&] { return !model->displayChanging && readies().size() > before; }, seconds(20)));
        ASSERT_EQ(model->geometry->displayID, to);
        settle();
    }
    // Waits in virtual time, with the capture queue's own work running meanwhile.
    void advance(Platform::ScopedVirtualClock&, double s) {
        loop().advance(seconds(s));
        settle(200);
    }
    bool reconcile(std::optional<UUID> stopped) {
        return Platform::runBlocking(model->reconcileDisplayConfiguration(stopped), seconds(30));
    }
};

// ---- frame recovery ----

// Real time here: capture paces its frames on the installed clock.
TEST_F(DisplayChangesTest, AStillStreamIsRestartedAndALiveOneLeftAlone) {
    connect();
    Platform::LogCapture logs;
    // A picture that keeps changing: frames flow, the stream is left alone.
    std::atomic<bool> stop{false};
    std::thread mover([&, name = xvfb->displayName()] {
        ::Testing::XDrawing d(name);
        for (int i = 0; i < 3000 && !stop; ++i) {
            d.fillRoot(10, 10, 20, 20, (i % 2) ? 0xFFFFFF : 0x000000);
            d.sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto generation = model->capture->generation;
    model->scheduleFrameRecoveryCheck();
    const bool checked = loop().runUntil([&] { return model->frameRecoveryCheck && model->frameRecoveryCheck->isDone(); }, seconds(10));
    settle(1000);
    stop = true;
    mover.join();
    ASSERT_TRUE(checked);
    EXPECT_EQ(model->capture->generation, generation);
    EXPECT_EQ(occurrences(logs, "display_transition_resume_capture"), 0);
    // A still picture: no complete frame after the first, so the stream restarts.
    settle(500);
    generation = model->capture->generation;
    model->scheduleFrameRecoveryCheck();
    ASSERT_TRUE(loop().runUntil([&] { return occurrences(logs, "display_transition_resume_capture") == 1; }, seconds(10)))
        << joined(logs);
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get() && model->capture->generation != generation; },
                                seconds(20)));
}

TEST_F(DisplayChangesTest, OfTwoSchedulesOnlyTheSecondChecks) {
    connect();
    Platform::LogCapture logs;
    Platform::ScopedVirtualClock clock;
    model->scheduleFrameRecoveryCheck();
    advance(clock, 1);
    model->scheduleFrameRecoveryCheck();
    advance(clock, 1.5);
    EXPECT_EQ(occurrences(logs, "display_transition_resume_capture"), 0) << "the first was cancelled";
    advance(clock, 0.6);
    ASSERT_TRUE(loop().runUntil([&] { return occurrences(logs, "display_transition_resume_capture") == 1; }, seconds(10)));
    advance(clock, 3);
    EXPECT_EQ(occurrences(logs, "display_transition_resume_capture"), 1);
}

TEST_F(DisplayChangesTest, WithCaptureOffTheCheckStartsItDirectly) {
    connect();
    Platform::LogCapture logs;
    model->frames->setPeer(nullptr, true);
    Platform::runBlocking(model->capture->stop(), seconds(10));
    model->setCaptureActive(false);
    model->scheduleFrameRecoveryCheck();
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get(); }, seconds(20))) << joined(logs);
    EXPECT_EQ(occurrences(logs, "display_transition_resume_capture"), 1);
}

TEST_F(DisplayChangesTest, LockedWithAViewerWithoutLockedSessionsNothingHappens) {
    viewer.editViewerHello = [](SignalHello& h) { h.supportsLockedSession.reset(); };
    connect();
    Platform::LogCapture logs;
    lockState = 1;
    model->lastReportedLockState = true;
    const auto generation = model->capture->generation;
    Platform::ScopedVirtualClock clock;
    model->scheduleFrameRecoveryCheck();
    advance(clock, 2.1);
    settle(500);
    EXPECT_EQ(model->capture->generation, generation);
    EXPECT_EQ(occurrences(logs, "display_transition_resume_capture"), 0);
}

// ---- reconciliation ----

TEST_F(DisplayChangesTest, ReconciliationWithTheCapturedDisplayPresent) {
    connect();
    const auto generation = model->capture->generation;
    EXPECT_FALSE(reconcile(std::nullopt)) << "a change with the display present is the caller's";
    EXPECT_FALSE(reconcile(UUID::random())) << "a stale stopped generation";
    EXPECT_EQ(model->capture->generation, generation);
    EXPECT_TRUE(reconcile(generation)) << "a stopped stream on a present display is restarted";
    EXPECT_NE(model->capture->generation, generation);
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_FALSE(model->displayChanging);
    bool retried = false;
    for (const auto& s : viewer.hostPeer->localStages()) retried = retried || s.ends_with(" fit_retry_current_stream");
    EXPECT_TRUE(retried);
}

TEST_F(DisplayChangesTest, AVanishedDisplayMovesCaptureAndASelectionWaitsForIt) {
    connect();
    captureOther();
    const auto gone = model->geometry->displayID;
    drawing->deleteMonitor("RIGHT");
    drawing->sync();
    // A selection that arrives during the restart waits for it.
    model->pendingMonitor = std::make_pair(gone, std::weak_ptr<NativePeer>(viewer.hostPeer));
    Platform::LogCapture logs;
    const size_t before = readies().size();
    EXPECT_TRUE(reconcile(std::nullopt));
    EXPECT_TRUE(model->captureActive.get());
    EXPECT_NE(model->geometry->displayID, gone);
    EXPECT_TRUE(logs.contains("fit_restore") || logs.contains("fit_capture_recovery lost=" + std::to_string(gone))) << joined(logs);
    ASSERT_TRUE(loop().runUntil([&] { return !model->pendingMonitor && !model->displayChanging; }, seconds(10)));
    EXPECT_TRUE(loop().runUntil([&] {
        const auto all = readies();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].rejectedMonitorID == std::optional<std::uint32_t>(gone)) return true;
        return false;
    }, seconds(10))) << "the selection ran afterwards";
}

// ---- the display-change task ----

TEST_F(DisplayChangesTest, AMovedMonitorGetsItsNewOriginAndAnUnchangedOneOnlyAReadyRecord) {
    connect();
    captureOther();
    const auto id = model->geometry->displayID;
    EXPECT_EQ(model->geometry->originX, 320);
    // Unchanged: only the ready record, same epoch.
    const auto epoch = model->geometry->epoch;
    size_t before = readies().size();
    model->displayConfigurationChanged();
    ASSERT_TRUE(readyCount(before + 1));
    EXPECT_EQ(model->geometry->epoch, epoch);
    // Moved: a monitor of the same name keeps its id and gets a new origin.
    drawing->deleteMonitor("RIGHT");
    drawing->setMonitor("RIGHT", 640, 0, 320, 240);
    drawing->sync();
    before = readies().size();
    model->displayConfigurationChanged();
    ASSERT_TRUE(readyCount(before + 1));
    ASSERT_EQ(model->geometry->displayID, id);
    EXPECT_EQ(model->geometry->originX, 640);
    EXPECT_EQ(readies().back().geometry.originX, 640);
    EXPECT_NE(model->geometry->epoch, epoch);
}

TEST_F(DisplayChangesTest, OfTwoQuickChangesOnlyTheSecondRefreshes) {
    connect();
    const size_t before = readies().size();
    model->displayConfigurationChanged();
    model->displayConfigurationChanged();
    ASSERT_TRUE(readyCount(before + 1));
    settle(800);
    EXPECT_EQ(readies().size(), before + 1);
}

TEST_F(DisplayChangesTest, CaptureOffAfterAChangeStartsAgain) {
    connect();
    model->frames->setPeer(nullptr, true);
    Platform::runBlocking(model->capture->stop(), seconds(10));
    model->setCaptureActive(false);
    model->displayConfigurationChanged();
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get(); }, seconds(20)));
}

TEST_F(DisplayChangesTest, AWakeFollowedByDisplaySleepStartsNoChange) {
    connect();
    const size_t before = readies().size();
    Platform::ScopedVirtualClock clock;
    model->handleScreensDidWake();
    advance(clock, 0.5);
    model->handleScreensDidSleep();
    advance(clock, 2);
    settle(500);
    EXPECT_EQ(readies().size(), before);
    EXPECT_FALSE(model->wakeReconciliation);
}

// ---- the own stream's capture policy ----

TEST_F(DisplayChangesTest, PolicyRequestsOfAStalePeerOrOutsideStreamModeAreRefused) {
    connect();
    SessionPeerConfiguration c;
    c.host = true;
    auto stranger = NativePeer::create(c);
    const auto tail = model->captureOperation;
    std::optional<bool> answer;
    model->onZorvikStreamEncoderPolicy(stranger, false, {15'000'000, 60, 1.0}, [&](bool ok) { answer = ok; });
    EXPECT_EQ(answer, std::optional<bool>(false)) << "answered at once";
    EXPECT_TRUE(model->captureOperation == tail) << "nothing queued";
    stranger->close();
    // The session's peer carries video on its WebRTC track: refused without touching capture.
    answer.reset();
    const auto generation = model->capture->generation;
    const int frameRate = model->capture->frameRate;
    model->onZorvikStreamEncoderPolicy(viewer.hostPeer, true, {1'000'000, 15, 0.5}, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(loop().runUntil([&] { return answer.has_value(); }, seconds(10)));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(model->capture->generation, generation);
    EXPECT_EQ(model->capture->frameRate, frameRate);
    EXPECT_FALSE(model->capture->zorvikStreamSoftware);
}

// ---- the capture policy over an own-stream session ----

// The viewer's hello asks for the own stream over the data channels, so the
// host's peer runs the stream engine; its policy requests are made through
// the engine's callback, as the engine makes them.
class CapturePolicyTest : public DisplayChangesTest {
protected:
    static void SetUpTestSuite() {
        DisplayChangesTest::SetUpTestSuite();
        setOwnStreamSessions(true);
    }
    static void TearDownTestSuite() { setOwnStreamSessions(false); }
    void SetUp() override {
        DisplayChangesTest::SetUp();
        viewer.ownStream = ZorvikStreamTransport::webRTC;
    }
    void connectOwnStream() {
        connect();
        ASSERT_TRUE(viewer.hostPeer->zorvikStreamMode());
        ASSERT_TRUE(viewer.hostPeer->zorvikStream());
    }
    // The engine's request and the answer its completion got (none: no answer in time).
    std::optional<bool> ask(ZorvikStreamAdaptiveQuality::Output output, bool software = false) {
        auto answer = std::make_shared<std::optional<bool>>();
        viewer.hostPeer->zorvikStream()->onEncoderPolicy(software, output, [answer](bool ok) { *answer = ok; });
        loop().runUntil([&] { return answer->has_value(); }, seconds(30));
        return *answer;
    }
    // The display system refuses in-place updates of a stream on `displayID`.
    void refuseUpdatesOf(std::uint32_t displayID) {
        model->capture->inPlaceUpdateCheck = [displayID](const CaptureManager::Display& d) -> std::exception_ptr {
            if (d.displayID != displayID) return nullptr;
            return std::make_exception_ptr(Platform::ScreenCapture::streamError(
                Platform::ScreenCapture::StreamErrorCode::noCaptureSource, "the display is gone"));
        };
    }
    bool readyWith(size_t from, std::uint32_t displayID, int pixelWidth, int pixelHeight) {
        return loop().runUntil([&] {
            const auto all = readies();
            for (size_t i = from; i < all.size(); ++i)
                if (all[i].geometry.displayID == displayID && all[i].geometry.pixelWidth == pixelWidth &&
                    all[i].geometry.pixelHeight == pixelHeight)
                    return true;
            return false;
        }, seconds(10));
    }
};

TEST_F(CapturePolicyTest, TheEnginesRequestResizesCaptureAndARefreshedReadyCarriesTheSize) {
    connectOwnStream();
    const auto generation = model->capture->generation;
    const int width = model->capture->width, height = model->capture->height;
    ASSERT_EQ(width, 320);
    const size_t before = readies().size();
    EXPECT_EQ(ask({4'000'000, 30, 0.5}), std::optional<bool>(true));
    EXPECT_EQ(model->capture->generation, generation) << "changed in place";
    EXPECT_EQ(model->capture->zorvikStreamOutput.scale, 0.5);
    EXPECT_EQ(model->capture->zorvikStreamOutput.bitrate, 4'000'000);
    EXPECT_LE(model->capture->frameRate, 30);
    EXPECT_LT(model->capture->width, width);
    EXPECT_LT(model->capture->height, height);
    EXPECT_EQ(model->geometry->pixelWidth, model->capture->width);
    EXPECT_EQ(model->geometry->pixelHeight, model->capture->height);
    EXPECT_TRUE(readyWith(before, model->geometry->displayID, model->capture->width, model->capture->height));
}

TEST_F(CapturePolicyTest, AFailingUpdateOnAListedDisplayIsReportedWithoutRecovery) {
    connectOwnStream();
    Platform::LogCapture logs;
    const auto generation = model->capture->generation;
    const auto displayID = model->geometry->displayID;
    refuseUpdatesOf(displayID);
    EXPECT_EQ(ask({4'000'000, 30, 0.5}), std::optional<bool>(false));
    EXPECT_TRUE(logs.contains("zorvikStream_capture_policy_failed domain=Platform.ScreenCapture.Stream code=-3815")) << joined(logs);
    EXPECT_FALSE(logs.contains("recover_missing_display")) << joined(logs);
    EXPECT_EQ(model->capture->generation, generation);
    EXPECT_EQ(model->capture->zorvikStreamOutput.scale, 1.0) << "the refused output is not kept";
    EXPECT_EQ(model->geometry->displayID, displayID);
    EXPECT_FALSE(model->displayChanging);
    // An error that is not the capture service's logs its type and 0.
    model->capture->inPlaceUpdateCheck = [](const CaptureManager::Display&) {
        return std::make_exception_ptr(std::runtime_error("refused"));
    };
    EXPECT_EQ(ask({4'000'000, 30, 0.5}), std::optional<bool>(false));
    EXPECT_TRUE(logs.contains("zorvikStream_capture_policy_failed domain=std::runtime_error code=0")) << joined(logs);
    EXPECT_EQ(model->capture->generation, generation);
}

TEST_F(CapturePolicyTest, ADeletedMonitorMovesCaptureOnceAndTheRequestIsAppliedThere) {
    connectOwnStream();
    captureOther();
    const auto gone = model->geometry->displayID;
    refuseUpdatesOf(gone);
    drawing->deleteMonitor("RIGHT");
    drawing->sync();
    Platform::LogCapture logs;
    const size_t before = readies().size();
    EXPECT_EQ(ask({4'000'000, 30, 0.5}), std::optional<bool>(true));
    EXPECT_EQ(occurrences(logs, "zorvikStream_capture_policy phase=recover_missing_display"), 1) << joined(logs);
    EXPECT_TRUE(logs.contains("fit_capture_recovery lost=" + std::to_string(gone))) << joined(logs);
    ASSERT_TRUE(model->captureActive.get());
    EXPECT_NE(model->geometry->displayID, gone);
    EXPECT_FALSE(model->displayChanging);
    EXPECT_EQ(model->capture->zorvikStreamOutput.scale, 0.5) << "the second application took the request";
    EXPECT_EQ(model->geometry->pixelWidth, model->capture->width);
    EXPECT_LT(model->capture->width, 320);
    EXPECT_TRUE(readyWith(before, model->geometry->displayID, model->capture->width, model->capture->height));
}

TEST_F(CapturePolicyTest, WithNothingElseToChooseTheErrorIsReportedAndCaptureStays) {
    connectOwnStream();
    captureOther();
    const auto gone = model->geometry->displayID;
    const auto generation = model->capture->generation;
    refuseUpdatesOf(gone);
    drawing->deleteMonitor("RIGHT");
    drawing->sync();
    onlyHelperDisplays = true;
    Platform::LogCapture logs;
    EXPECT_EQ(ask({4'000'000, 30, 0.5}), std::optional<bool>(false));
    EXPECT_TRUE(logs.contains("zorvikStream_capture_policy_failed domain=Platform.ScreenCapture.Stream code=-3815")) << joined(logs);
    EXPECT_FALSE(logs.contains("recover_missing_display")) << joined(logs);
    EXPECT_FALSE(logs.contains("fit_capture_recovery")) << joined(logs);
    EXPECT_EQ(model->capture->generation, generation);
    EXPECT_EQ(model->geometry->displayID, gone);
    EXPECT_FALSE(model->displayChanging);
}

// The engine gave up on the host's video: capture stops as failed and the viewer is told.
TEST_F(CapturePolicyTest, TheEngineGivingUpOnTheVideoStopsCaptureAsFailed) {
    connectOwnStream();
    const size_t before = viewer.messages("sessionStatus").size();
    viewer.hostPeer->zorvikStream()->onHostVideoUnavailable();
    ASSERT_TRUE(loop().runUntil([&] { return !model->captureActive.get() && model->captureUnavailable; }, seconds(20)));
    EXPECT_EQ(model->remoteUnlockNotice, std::optional<std::string>("Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요."));
    EXPECT_TRUE(loop().runUntil([&] { return viewer.messages("sessionStatus").size() > before; }, seconds(5)));
    const auto log = OperationalDiagnostics::shared().lastFailureLog.get();
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("capture_failed"), std::string::npos) << *log;
}

} // namespace
} // namespace Kaldrevian
