// Viewer input intake and the clipboard against a live session on loopback.
// The intake cases hand events to the model as the dispatcher does, with a
// display geometry set by the test (no capture runs here).
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Platform/Core/Clock.h"

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Platform::MainActor::loop;
using M = ControlMessage;

class HostViewerInputTest : public Testing::AgentHome {
protected:
    Testing::LoopbackViewer viewer;
    std::shared_ptr<AgentModel> model;
    DisplayGeometry geometry{UUID::random(), 1, 0, 0, 640, 480, 640, 480};
    std::uint64_t sequence = 0;

    static void SetUpTestSuite() { Testing::LoopbackViewer::useLoopbackOnly(); }
    void SetUp() override {
        AgentHome::SetUp();
        screenGranted = postingGranted = true;
    }
    void TearDown() override {
        viewer.close();
        model.reset();
        loop().runUntil([] { return false; }, Platform::milliseconds(200));
        AgentHome::TearDown();
    }
    void connect() {
        model = makeModel();
        drain();
        model->sharing = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        ASSERT_TRUE(loop().runUntil([&] { return !model->captureResumePeerID; }, seconds(10)));
        model->geometry = geometry;
        model->captureActive = true;
    }
    InputEvent heartbeat(std::int64_t ageMS = 0) {
        InputEvent e;
        e.sessionID = viewer.sessionID;
        e.epoch = geometry.epoch;
        e.sequence = ++sequence;
        e.kind = InputKind::heartbeat;
        e.createdAtMS = Platform::wallMilliseconds() - ageMS;
        e.acceptsHostCursor = true;
        return e;
    }
    void give(const InputEvent& e, bool fast = false) { model->handleViewerInput(e, viewer.hostPeer, fast); }
};

TEST_F(HostViewerInputTest, TheHeartbeatWindow) {
    connect();
    // The wall clock stands still, so each edge is exact.
    Platform::ScopedVirtualClock clock;
    struct Case {
        std::int64_t ageMS;
        bool announces;
    } cases[] = {{0, true}, {2000, true}, {2001, false}, {-250, true}, {-251, false}};
    for (const auto& c : cases) {
        model->viewerAcceptsHostCursor = false;
        give(heartbeat(c.ageMS));
        EXPECT_EQ(model->viewerAcceptsHostCursor, c.announces) << c.ageMS;
    }
    // A heartbeat without the flag turns it off again.
    give(heartbeat());
    ASSERT_TRUE(model->viewerAcceptsHostCursor);
    auto plain = heartbeat();
    plain.acceptsHostCursor.reset();
    give(plain);
    EXPECT_FALSE(model->viewerAcceptsHostCursor);
}

TEST_F(HostViewerInputTest, APointerFastHeartbeatAnnouncesNothing) {
    connect();
    auto beat = heartbeat();
    beat.acceptsHostPointer = true;
    give(beat, true);
    EXPECT_FALSE(model->viewerAcceptsHostCursor);
    EXPECT_FALSE(model->hostPointerTimer.isActive());
    auto old = heartbeat();
    old.epoch = UUID::random();
    old.acceptsHostPointer = true;
    give(old);
    EXPECT_FALSE(model->hostPointerTimer.isActive()) << "an old epoch announces nothing";
}

TEST_F(HostViewerInputTest, OnePointerTimerHoweverManyHeartbeatsAsk) {
    connect();
    for (int i = 0; i < 3; ++i) {
        auto beat = heartbeat();
        beat.acceptsHostPointer = true;
        give(beat);
    }
    EXPECT_TRUE(model->hostPointerTimer.isActive());
    const auto before = model->hostPointerSequence;
    // About a second of ticks at 1/30 s: the report goes out once, then only on changes.
    loop().runUntil([] { return false; }, Platform::milliseconds(1000));
    EXPECT_GE(model->hostPointerSequence, before + 1);
    EXPECT_TRUE(model->hostPointerLast);
}

TEST_F(HostViewerInputTest, TheBackgroundDeadlineIsPassedOnce) {
    connect();
    Platform::LogCapture logs;
    auto count = [&] {
        int n = 0;
        for (const auto& line : logs.lines()) n += line.find("viewer_background_deadline") != std::string::npos;
        return n;
    };
    auto away = heartbeat();
    away.viewerBackgrounded = true;
    give(away);
    ASSERT_TRUE(model->viewerPresence.backgroundUntil);
    EXPECT_NEAR(*model->viewerPresence.backgroundUntil, Platform::uptimeSeconds() + 60, 1);
    EXPECT_EQ(count(), 1);
    away.sequence = ++sequence;
    give(away);
    EXPECT_EQ(count(), 1) << "the first deadline stays and is not passed again";
    give(heartbeat());
    EXPECT_FALSE(model->viewerPresence.backgroundUntil);
    EXPECT_EQ(count(), 2);
}

TEST_F(HostViewerInputTest, WithoutAGeometryPresenceStaysUntouched) {
    connect();
    model->viewerPresence = {}; // the first reports started the presence timer, which stamps lastSeen
    model->geometry.reset();
    give(heartbeat());
    EXPECT_FALSE(model->viewerPresence.lastSeen);
    EXPECT_FALSE(model->viewerAcceptsHostCursor);
}

TEST_F(HostViewerInputTest, LockedHeartbeatsCountByEpoch) {
    connect();
    lockState = 1;
    auto beat = heartbeat();
    beat.epoch = model->preVideoEpoch;
    give(beat);
    EXPECT_TRUE(model->viewerPresence.lastSeen) << "the viewer supports locked sessions";
    EXPECT_FALSE(model->viewerAcceptsHostCursor) << "nothing is announced while locked";
    // A viewer without locked sessions: only the geometry's epoch counts.
    auto hello = *model->session->remote();
    hello.supportsLockedSession = false;
    model->viewerPresence = {};
    // The session object is not const; only its accessor is.
    const_cast<std::optional<SignalHello>&>(model->session->remote()) = hello;
    beat.sequence = ++sequence;
    give(beat);
    EXPECT_FALSE(model->viewerPresence.lastSeen);
    auto current = heartbeat();
    give(current, true);
    EXPECT_FALSE(model->viewerPresence.lastSeen) << "not on pointer-fast";
    give(current);
    EXPECT_TRUE(model->viewerPresence.lastSeen);
}

TEST_F(HostViewerInputTest, AnEndingSessionOrARecoveringPeerDropsInput) {
    connect();
    model->viewerPresence = {}; // the first reports started the presence timer, which stamps lastSeen
    model->endingSessionID = viewer.sessionID;
    give(heartbeat());
    EXPECT_FALSE(model->viewerPresence.lastSeen);
    model->endingSessionID.reset();
    give(heartbeat());
    EXPECT_TRUE(model->viewerPresence.lastSeen);
}

} // namespace
} // namespace Kaldrevian
