// Captures of the additional displays for the viewer's display windows, on
// an Xvfb with two RandR monitors, real capture and real WebRTC peers on
// loopback: the extra display arrives at the viewer as its own track whose
// frames show that monitor's picture. The tests call updateWindowCaptures as
// the control dispatcher does on each heartbeat that asks for windows.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentXvfbSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Platform/Core/Clock.h"
#include "Platform/X11/DisplayQueries.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <atomic>
#include <mutex>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

class WindowCapturesTest : public Testing::AgentXvfbSession {
protected:
    WindowCapturesTest() : AgentXvfbSession(640, "the window captures") {}
    // Display tracks the viewer received, and their frames that showed blue.
    struct Seen {
        std::mutex lock;
        std::vector<std::uint32_t> tracks;
        std::map<std::uint32_t, int> blueFrames;
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    void beforeCaptureStops() override { model->stopWindowCaptures(); }
    // Sharing with a viewer attached and the main capture running.
    void connect() {
        auto env = environment();
        env.displaySnapshot = [name = xvfb->displayName()] { return Platform::X11::queryDisplays(name); };
        model = AgentModel::make(env);
        drain();
        model->sharing = true;
        model->screenCaptureVerified = true;
        model->screenAllowed = true;
        model->accessibilityAllowed = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return bool(viewer.viewerPeer); }, seconds(10)));
        viewer.viewerPeer->onDisplayTrack = [s = seen](std::uint32_t id, std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> t) {
            {
                std::lock_guard lock(s->lock);
                s->tracks.push_back(id);
            }
            t->setFrameHandler([s, id](const Platform::WebRTC::VideoFrameView& f) {
                if (f.format != Platform::WebRTC::FrameFormat::bgra || f.width <= 0 || f.height <= 0) return;
                const std::uint8_t* p = f.data + std::size_t(f.height / 2) * std::size_t(f.stride) + std::size_t(f.width / 2) * 4;
                if (p[0] > 200 && p[1] < 50 && p[2] < 50) {
                    std::lock_guard lock(s->lock);
                    ++s->blueFrames[id];
                }
            });
        };
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen() && model->captureActive.get(); }, seconds(20)))
            << model->status.get();
        ASSERT_TRUE(model->geometry);
    }
    std::uint32_t mainID() const { return model->geometry->displayID; }
    std::optional<std::uint32_t> extraID() const {
        for (const auto& d : model->availableDisplays)
            if (d.id != mainID()) return d.id;
        return std::nullopt;
    }
    void heartbeat() { model->updateWindowCaptures(viewer.hostPeer); }
    // Heartbeats every 0.5 s until pred holds, at most for `s` seconds.
    bool beatUntil(const std::function<bool()>& pred, double s = 20) {
        for (int i = 0; i < int(s * 2); ++i) {
            heartbeat();
            if (loop().runUntil(pred, milliseconds(500))) return true;
        }
        return pred();
    }
    int blueFrames(std::uint32_t id) {
        std::lock_guard lock(seen->lock);
        return seen->blueFrames[id];
    }
    std::vector<std::uint32_t> tracks() {
        std::lock_guard lock(seen->lock);
        return seen->tracks;
    }
    // A corner of the right monitor keeps changing, so its capture has frames. The two colours must
    // differ after the sender's conversion to I420: blues one step apart became one picture there,
    // and the sender passes a repeated picture over.
    void wiggle(int i) { drawing->fillRoot(620, 220, 10, 10, (i % 2) ? 0x00FF00 : 0x0000FF); }
};

TEST_F(WindowCapturesTest, TheSecondMonitorArrivesAsItsOwnTrackWithItsPicture) {
    connect();
    ASSERT_EQ(model->availableDisplays.size(), 2u);
    const auto extra = extraID();
    ASSERT_TRUE(extra);
    ASSERT_TRUE(beatUntil([&] { return model->readyWindowDisplayIDs() == std::vector<std::uint32_t>{*extra}; }));
    EXPECT_EQ(model->windowCaptures.count(mainID()), 0u) << "the main capture's display gets none";
    ASSERT_EQ(viewer.hostPeer->displaySenders().size(), 1u);
    EXPECT_EQ(viewer.hostPeer->displaySenders().count(*extra), 1u);
    int i = 0;
    // The viewer's heartbeats go on meanwhile, as a viewer's do: on a loaded machine the frames take longer.
    const bool blue = beatUntil([&] {
        wiggle(++i);
        return blueFrames(*extra) >= 3;
    });
    EXPECT_TRUE(blue) << "frames of the right monitor's picture: " << blueFrames(*extra);
    EXPECT_EQ(tracks(), std::vector<std::uint32_t>{*extra});
    // Later heartbeats change nothing.
    ASSERT_EQ(model->windowCaptures.count(*extra), 1u);
    auto running = model->windowCaptures.at(*extra);
    heartbeat();
    heartbeat();
    EXPECT_EQ(model->windowCaptures.at(*extra), running);

    // A stop clears `enabled` at once, so no frame is handed on after it.
    model->stopWindowCaptures();
    EXPECT_FALSE(running->enabled);
    EXPECT_TRUE(model->windowCaptures.empty());
    EXPECT_TRUE(model->readyWindowDisplayIDs().empty());
}

// Input aimed at the second monitor's window lands on that monitor: the
// window's geometry is the main picture's with the monitor's frame.
TEST_F(WindowCapturesTest, TheSecondMonitorsWindowGeometryIsItsFrame) {
    connect();
    const auto extra = extraID();
    ASSERT_TRUE(extra);
    EXPECT_FALSE(model->displayWindowGeometry(*extra)) << "none before its capture is ready";
    ASSERT_TRUE(beatUntil([&] { return model->readyWindowDisplayIDs() == std::vector<std::uint32_t>{*extra}; }));
    const auto g = model->displayWindowGeometry(*extra);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->displayID, *extra);
    EXPECT_EQ(g->epoch, model->geometry->epoch);
    EXPECT_EQ(g->originX, 320);
    EXPECT_EQ(g->originY, 0);
    EXPECT_EQ(g->logicalWidth, 320);
    EXPECT_EQ(g->logicalHeight, 240);
    EXPECT_EQ(g->pixelWidth, model->geometry->pixelWidth);
    const auto centre = g->globalPoint(0.5, 0.5);
    ASSERT_TRUE(centre);
    EXPECT_EQ(centre->x, 480);
    EXPECT_EQ(centre->y, 120);
    EXPECT_FALSE(model->displayWindowGeometry(mainID())) << "the main display has no window";
    EXPECT_FALSE(model->displayWindowGeometry(*extra + 1000));
    model->stopWindowCaptures();
    EXPECT_FALSE(model->displayWindowGeometry(*extra));
}

TEST_F(WindowCapturesTest, OneMonitorGivesNoWindowCapture) {
    drawing->deleteMonitor("RIGHT");
    drawing->sync();
    connect();
    ASSERT_EQ(model->availableDisplays.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        heartbeat();
        loop().runUntil([] { return false; }, milliseconds(300));
    }
    EXPECT_TRUE(model->windowCaptures.empty());
    EXPECT_TRUE(model->readyWindowDisplayIDs().empty());
    EXPECT_TRUE(viewer.hostPeer->displaySenders().empty());
}

TEST_F(WindowCapturesTest, NothingStartsWhileAGateIsClosed) {
    connect();
    ASSERT_TRUE(extraID());
    struct Row {
        const char* name;
        std::function<void()> close, open;
    };
    const std::vector<Row> rows{
        {"locked", [&] { lockState = 1; }, [&] { lockState = 0; }},
        {"login state unknown", [&] { lockState = 2; }, [&] { lockState = 0; }},
        {"a curtain change pending", [&] { model->curtainPending = true; }, [&] { model->curtainPending = false; }},
        {"a display change running", [&] { model->displayChanging = true; }, [&] { model->displayChanging = false; }},
        {"the session ending", [&] { model->endingSessionID = UUID::random(); }, [&] { model->endingSessionID.reset(); }},
        {"screens asleep", [&] { model->desktopDisplayFit->power.sleeping = true; },
         [&] { model->desktopDisplayFit->power.sleeping = false; }},
    };
    for (const auto& row : rows) {
        row.close();
        heartbeat();
        EXPECT_TRUE(model->windowCaptures.empty()) << row.name;
        EXPECT_TRUE(viewer.hostPeer->displaySenders().empty()) << row.name;
        row.open();
    }
    // Another peer's heartbeat does nothing either.
    model->updateWindowCaptures(viewer.viewerPeer);
    EXPECT_TRUE(model->windowCaptures.empty());
}

TEST_F(WindowCapturesTest, ADisplayWithoutALoginSessionGetsItsWindowCaptures) {
    captureWithoutLoginSession = true;
    lockState = 2;
    connect();
    ASSERT_TRUE(extraID());
    EXPECT_EQ(model->screenLockState(), 2);
    ASSERT_TRUE(beatUntil([&] { return model->readyWindowDisplayIDs().size() == 1; }));
    // A known lock still stops them.
    lockState = 1;
    model->checkLockState();
    EXPECT_TRUE(model->windowCaptures.empty());
}

TEST_F(WindowCapturesTest, AFailedCaptureWaitsFiveSecondsThenComesBack) {
    connect();
    const auto extra = extraID();
    ASSERT_TRUE(extra);
    ASSERT_TRUE(beatUntil([&] { return model->readyWindowDisplayIDs().size() == 1; }));
    auto failed = model->windowCaptures.at(*extra);
    const double at = Platform::uptimeSeconds();
    AgentModel::onWindowCaptureFailed(model, failed, *extra);
    EXPECT_FALSE(failed->enabled);
    EXPECT_TRUE(model->windowCaptures.empty());
    ASSERT_EQ(model->windowRetryAfter.count(*extra), 1u);
    EXPECT_GE(model->windowRetryAfter[*extra], at + 5);
    EXPECT_LE(model->windowRetryAfter[*extra], Platform::uptimeSeconds() + 5);
    heartbeat();
    EXPECT_TRUE(model->windowCaptures.empty()) << "blocked before the 5 s are over";
    // A late failure report of the old capture leaves a newer one alone.
    model->windowRetryAfter[*extra] = Platform::uptimeSeconds() - 0.001; // the 5 s have passed
    heartbeat();
    ASSERT_EQ(model->windowCaptures.count(*extra), 1u);
    auto again = model->windowCaptures.at(*extra);
    EXPECT_NE(again, failed);
    AgentModel::onWindowCaptureFailed(model, failed, *extra);
    EXPECT_EQ(model->windowCaptures.at(*extra), again);
    ASSERT_TRUE(beatUntil([&] { return model->readyWindowDisplayIDs().size() == 1; }));
}

TEST_F(WindowCapturesTest, AResizedDisplayLosesItsCaptureAndGetsANewOne) {
    connect();
    const auto extra = extraID();
    ASSERT_TRUE(extra);
    ASSERT_TRUE(beatUntil([&] { return model->readyWindowDisplayIDs().size() == 1; }));
    auto before = model->windowCaptures.at(*extra);
    // The display handling announces the new size.
    drawing->deleteMonitor("RIGHT"); // the server refuses to redefine a monitor in place
    drawing->setMonitor("RIGHT", 320, 0, 300, 200);
    for (auto& d : model->availableDisplays)
        if (d.id == *extra) d.width = 300, d.height = 200;
    heartbeat();
    EXPECT_FALSE(before->enabled);
    ASSERT_EQ(model->windowCaptures.count(*extra), 1u) << "the same heartbeat starts its successor";
    EXPECT_NE(model->windowCaptures.at(*extra), before);
    EXPECT_EQ(model->windowCaptures.at(*extra)->topology.width, 300);
    ASSERT_TRUE(beatUntil([&] { return model->readyWindowDisplayIDs().size() == 1; }));
    // A mirrored display (the same rectangle as the main one) gets none.
    drawing->deleteMonitor("RIGHT");
    drawing->setMonitor("RIGHT", 0, 0, 320, 240);
    for (auto& d : model->availableDisplays)
        if (d.id == *extra) d.width = 320, d.height = 240;
    heartbeat();
    if (Platform::X11::queryDisplays(xvfb->displayName()).facts(*extra).mirrors != 0)
        EXPECT_TRUE(model->windowCaptures.empty());
    else
        ADD_FAILURE() << "a monitor over the main one's rectangle should read as its mirror";
}

TEST_F(WindowCapturesTest, DisplayPowerAllowsCapture) {
    model = makeModel();
    drain();
    const auto now = Platform::Clock::current().continuous();
    struct Row {
        bool sleeping;
        std::optional<std::uint32_t> continuity;
        std::optional<Platform::Duration> wake;
        bool expected;
    };
    const std::vector<Row> rows{
        {false, std::nullopt, std::nullopt, true},
        {true, std::nullopt, std::nullopt, false},
        {true, 8, std::nullopt, true},
        {false, std::nullopt, now + seconds(60), false},
        {false, std::nullopt, now - seconds(1), true},
        {true, 8, now + seconds(60), false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        model->desktopDisplayFit->power.sleeping = rows[i].sleeping;
        model->desktopDisplayFit->power.wakeDeadline = rows[i].wake;
        model->monitorContinuity->displayID = rows[i].continuity;
        EXPECT_EQ(model->displayPowerAllowsCapture(), rows[i].expected) << "row " << i;
    }
}

} // namespace
} // namespace Kaldrevian
