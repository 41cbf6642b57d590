// What a scripted host on loopback receives of the viewer's input and
// heartbeat, and how its status and ready messages drive the viewer:
// real peers, timers in virtual time.
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using CM = ControlMessage;

class ViewerInputTest : public HostSessionHarness {
protected:
    ViewerInputTest() : HostSessionHarness(true) {}

    // The host's ready record over the wire, then its frame on screen.
    void showPicture(const SessionReady& r) {
        ASSERT_TRUE(host->send(CM{CM::Ready{r}}));
        ASSERT_TRUE(settle([&] { return viewer->readyTrack == r.videoTrackID && viewer->geometry == r.geometry; }, 10));
        viewer->handleFramePresented(r.videoTrackID);
    }
    SessionReady withControl(const UUID& epoch = UUID::random()) {
        auto r = readyRecord(epoch);
        r.capabilities.control = true;
        return r;
    }
    // Waits for the host to hold this many inputs, then a little for any extra.
    std::vector<std::pair<std::string, InputEvent>> inputsAtHost(std::size_t count) {
        EXPECT_TRUE(settle([&] { return host->inputs().size() >= count; }, 10)) << host->inputs().size();
        settle([] { return false; }, 0.3);
        return host->inputs();
    }
    static RemoteInputRequest request(InputKind kind) {
        RemoteInputRequest r;
        r.kind = kind;
        return r;
    }
    static RemoteInputRequest key(InputKind kind, std::uint16_t code, std::uint64_t modifiers = 0) {
        auto r = request(kind);
        r.keyCode = code;
        r.modifiers = KeyModifiers{modifiers};
        return r;
    }
    static RemoteInputRequest at(InputKind kind, double x, double y) {
        auto r = request(kind);
        r.point = NormalizedPoint{x, y};
        return r;
    }
    std::size_t fileHeartbeats() const { return host->received("fileHeartbeat").size(); }
};

TEST_F(ViewerInputTest, EveryEventIsNumberedAndGoesOnItsChannel) {
    reachByAccount();
    auto r = withControl();
    r.supportsMiddleMouse = true; // without desktop input version 1
    showPicture(r);
    ASSERT_TRUE(viewer->canControl);
    ASSERT_EQ(viewer->status, "연결됨");

    viewer->sendInputEvent(at(InputKind::mouseMove, 0.25, 0.75));
    auto click = at(InputKind::leftClick, 0.5, 0.5);
    click.clickCount = 1;
    click.targetDisplayID = 5;
    viewer->sendInputEvent(click);
    viewer->sendInputEvent(key(InputKind::keyDown, 0));
    auto scroll = request(InputKind::scroll);
    scroll.deltaX = 2500;
    scroll.deltaY = -4000;
    viewer->sendInputEvent(scroll);
    viewer->sendInputEvent(key(InputKind::keyDown, 200)); // refused by the check: its number is used
    viewer->sendInputEvent(at(InputKind::rightMouseDown, 0.5, 0.5)); // needs desktop input: no number
    auto delta = request(InputKind::mouseDelta);
    delta.deltaX = 3;
    viewer->sendInputEvent(delta); // likewise
    viewer->sendInputEvent(at(InputKind::middleMouseDown, 0.5, 0.5));
    viewer->sendInputEvent(request(InputKind::releaseAll));
    viewer->sendInputEvent(request(InputKind::heartbeat));

    auto got = inputsAtHost(9);
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
    struct Want {
        std::uint64_t sequence;
        InputKind kind;
        const char* channel;
    };
    const Want want[] = {
        {1, InputKind::releaseAll, "control-reliable"}, // the computer's profile was loaded
        {2, InputKind::heartbeat, "control-reliable"},  // the ready record's
        {3, InputKind::mouseMove, "pointer-fast"},      {4, InputKind::leftClick, "control-reliable"},
        {5, InputKind::keyDown, "control-reliable"},    {6, InputKind::scroll, "control-reliable"},
        {8, InputKind::middleMouseDown, "control-reliable"}, {9, InputKind::releaseAll, "control-reliable"},
        {10, InputKind::heartbeat, "control-reliable"},
    };
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].second.sequence, want[i].sequence) << i;
        EXPECT_EQ(got[i].second.kind, want[i].kind) << i;
        EXPECT_EQ(got[i].first, want[i].channel) << i;
        EXPECT_EQ(got[i].second.sessionID, viewer->session->sessionID);
        EXPECT_EQ(got[i].second.epoch, r.geometry.epoch);
        EXPECT_GT(got[i].second.createdAtMS, 0);
    }
    EXPECT_EQ(got[2].second.point, (NormalizedPoint{0.25, 0.75}));
    EXPECT_EQ(got[3].second.targetDisplayID, std::optional<std::uint32_t>(5));
    EXPECT_EQ(got[3].second.clickCount, std::optional<std::int64_t>(1));
    EXPECT_EQ(got[5].second.deltaX, 1000);
    EXPECT_EQ(got[5].second.deltaY, -1000);
    EXPECT_FALSE(got[5].second.relativeMouse);
    // The host clock: this computer's wall clock and the ready record's offset (equal clocks here).
    EXPECT_NEAR(double(got[4].second.createdAtMS), double(Platform::wallMilliseconds()), 1000);
}

TEST_F(ViewerInputTest, ModifierSyncAndTheApplicationSwitch) {
    reachByAccount();
    // Before the first picture the switch sends nothing.
    viewer->switchRemoteApplication();
    showPicture(withControl());
    auto base = inputsAtHost(1).size();
    viewer->syncModifiers(KeyModifiers{KeyModifiers::command | KeyModifiers::shift});
    viewer->syncModifiers(KeyModifiers{KeyModifiers::shift | KeyModifiers::option});
    viewer->syncModifiers(KeyModifiers{KeyModifiers::shift | KeyModifiers::option | KeyModifiers::function});
    EXPECT_EQ(viewer->desktopModifiers.rawValue, 26u);
    viewer->switchRemoteApplication();
    EXPECT_EQ(viewer->desktopModifiers.rawValue, 0u);

    auto got = inputsAtHost(base + 9);
    got.erase(got.begin(), got.begin() + std::ptrdiff_t(base));
    struct Want {
        InputKind kind;
        std::optional<std::uint16_t> key;
        std::uint64_t modifiers;
    };
    const Want want[] = {
        {InputKind::keyDown, 55, 9},  {InputKind::keyDown, 56, 9}, // {} → {Command, Shift}
        {InputKind::keyUp, 55, 10},   {InputKind::keyDown, 58, 10}, // → {Shift, Option}
        {InputKind::releaseAll, std::nullopt, 0},                   // Function has no key; the switch releases first
        {InputKind::keyDown, 55, 1},  {InputKind::keyDown, 48, 1},  {InputKind::keyUp, 48, 1}, {InputKind::keyUp, 55, 0},
    };
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].second.kind, want[i].kind) << i;
        EXPECT_EQ(got[i].second.keyCode, want[i].key) << i;
        EXPECT_EQ(got[i].second.modifiers.rawValue, want[i].modifiers) << i;
        EXPECT_EQ(got[i].first, "control-reliable");
    }
    // Locked: no switch.
    host->clearReceived();
    viewer->screenLocked = true;
    viewer->switchRemoteApplication();
    settle([] { return false; }, 0.3);
    EXPECT_TRUE(host->inputs().empty());
}

TEST_F(ViewerInputTest, WithoutControlOnlyTheReleaseGoesOut) {
    reachByAccount();
    auto r = readyRecord(UUID::random());
    r.capabilities.control = false;
    showPicture(r);
    ASSERT_EQ(viewer->status, "화면 보기");
    auto base = inputsAtHost(1).size();
    viewer->sendInputEvent(key(InputKind::keyDown, 0));
    viewer->releaseRemoteInput();
    auto got = inputsAtHost(base + 1);
    ASSERT_EQ(got.size(), base + 1);
    EXPECT_EQ(got.back().second.kind, InputKind::releaseAll);
    // A release is asked for only while one is owed.
    viewer->sendReleaseAll();
    settle([] { return false; }, 0.3);
    EXPECT_EQ(host->inputs().size(), base + 1);
}

TEST_F(ViewerInputTest, ANewEpochReleasesHeldInputAtTheHost) {
    reachByAccount();
    auto first = withControl();
    showPicture(first);
    viewer->sendInputEvent(key(InputKind::keyDown, 0));
    auto base = inputsAtHost(2).size();
    showPicture(withControl());
    auto got = inputsAtHost(base + 2);
    ASSERT_GE(got.size(), base + 1);
    EXPECT_EQ(got[base].second.kind, InputKind::releaseAll);
    EXPECT_EQ(got[base].second.epoch, first.geometry.epoch);
}

TEST_F(ViewerInputTest, AClosedReliableChannelLeavesAReleaseOwed) {
    reachByAccount();
    showPicture(withControl());
    inputsAtHost(1);
    auto peer = viewer->currentPeer();
    host->closeChannel("control-reliable");
    // The channel's state is the stack's; the viewer's main loop is not run meanwhile.
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        auto ch = peer->channel("control-reliable");
        closed = !ch || ch->state() != Platform::WebRTC::DataChannelState::open;
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(closed);
    const UUID revision = viewer->inputRevision;
    const auto sequence = viewer->sequence;
    viewer->desktopModifiers = KeyModifiers{KeyModifiers::shift};
    viewer->sourceRequestSequence = 3;
    viewer->sendInputEvent(key(InputKind::keyDown, 0));
    EXPECT_NE(viewer->inputRevision.get(), revision);
    EXPECT_EQ(viewer->desktopModifiers.rawValue, 0u);
    EXPECT_FALSE(viewer->sourceRequestSequence);
    ASSERT_TRUE(viewer->inputDelivery.pendingRelease);
    EXPECT_EQ(viewer->inputDelivery.pendingRelease->first, viewer->session->sessionID);
    EXPECT_EQ(viewer->inputDelivery.pendingRelease->second, viewer->geometry->epoch);
    const UUID after = viewer->inputRevision;
    viewer->sendInputEvent(key(InputKind::keyUp, 0));
    viewer->sendInputEvent(at(InputKind::mouseMove, 0.1, 0.1));
    EXPECT_EQ(viewer->inputRevision.get(), after); // only the first failure renews it
    EXPECT_TRUE(viewer->inputDelivery.pendingRelease);
    EXPECT_EQ(viewer->sequence, sequence + 3);
}

TEST_F(ViewerInputTest, AHeartbeatEveryHalfSecond) {
    reachByAccount();
    showPicture(withControl());
    auto base = inputsAtHost(1).size();
    const auto files = fileHeartbeats();
    for (int i = 0; i < 4; ++i) loop().advance(seconds(0.5));
    auto got = inputsAtHost(base + 4);
    ASSERT_EQ(got.size(), base + 4);
    for (std::size_t i = base; i < got.size(); ++i) {
        const auto& e = got[i].second;
        EXPECT_EQ(e.kind, InputKind::heartbeat);
        EXPECT_EQ(got[i].first, "control-reliable");
        EXPECT_EQ(e.acceptsHostPointer, std::optional<bool>(true));
        EXPECT_EQ(e.acceptsHostCursor, std::optional<bool>(true));
        EXPECT_FALSE(e.wantsDisplayWindows);
        EXPECT_EQ(e.modifiers.rawValue, 0u);
        EXPECT_EQ(e.sequence, got[i - 1].second.sequence + 1);
    }
    // One file heartbeat before each, carrying the session.
    ASSERT_TRUE(settle([&] { return fileHeartbeats() == files + 4; }, 5));
    EXPECT_EQ(host->received("fileHeartbeat").back().message.get<CM::FileHeartbeat>()->_0, viewer->session->sessionID);
    // Less than a period: nothing.
    loop().advance(seconds(0.4));
    settle([] { return false; }, 0.3);
    EXPECT_EQ(host->inputs().size(), base + 4);

    // Extra windows: asked for only after a ready record that offers them.
    auto r = withControl(viewer->geometry->epoch);
    r.windowDisplayIDs = std::vector<std::uint32_t>{1};
    showPicture(r);
    loop().advance(seconds(0.5));
    ASSERT_TRUE(settle([&] { return host->inputs().back().second.wantsDisplayWindows == std::optional<bool>(true); }, 5));
}

TEST_F(ViewerInputTest, TheLockedHostGetsThePreVideoHeartbeat) {
    reachByAccount();
    const auto status = preVideo(viewer->session->sessionID, PreVideoCapture::locked, true);
    ASSERT_TRUE(host->send(CM{CM::SessionStatus{status}}));
    ASSERT_TRUE(settle([&] { return viewer->preVideoStatus.has_value(); }, 10));
    EXPECT_TRUE(viewer->presented);
    EXPECT_EQ(viewer->status, "Mac 잠금 화면 연결 중…");
    loop().advance(seconds(0.5));
    auto got = inputsAtHost(2); // the status's own, then the tick's
    ASSERT_EQ(got.size(), 2u);
    for (const auto& [channel, e] : got) {
        EXPECT_EQ(channel, "control-reliable");
        EXPECT_EQ(e.kind, InputKind::heartbeat);
        EXPECT_EQ(e.epoch, status.epoch);
        EXPECT_FALSE(e.acceptsHostPointer);
        EXPECT_FALSE(e.acceptsHostCursor);
        EXPECT_FALSE(e.wantsDisplayWindows);
    }
    EXPECT_EQ(got[0].second.sequence, 1u);
    EXPECT_EQ(got[1].second.sequence, 2u);
}

TEST_F(ViewerInputTest, AHostWithoutSessionModesGetsNoFileHeartbeat) {
    reachByAccount([](SignalHello& hello) { hello.supportsSessionModes.reset(); });
    showPicture(withControl());
    loop().advance(seconds(0.5));
    loop().advance(seconds(0.5));
    inputsAtHost(3);
    EXPECT_EQ(fileHeartbeats(), 0u);
}

TEST_F(ViewerInputTest, NoHeartbeatWhileEndingOrFromAReplacedPeer) {
    reachByAccount();
    showPicture(withControl());
    auto base = inputsAtHost(1).size();
    const auto files = fileHeartbeats();
    // Another peer's channel-ready: no quality, no heartbeat, nothing.
    viewer->controlChannelReady(host->peer());
    viewer->controlChannelReady(std::weak_ptr<NativePeer>{});
    settle([] { return false; }, 0.3);
    EXPECT_EQ(host->inputs().size(), base);
    EXPECT_EQ(fileHeartbeats(), files);
    // The session's own peer: one heartbeat.
    viewer->controlChannelReady(viewer->currentPeer());
    inputsAtHost(base + 1);
    // Ending: the last release goes out, then nothing at all.
    viewer->disconnect();
    ASSERT_TRUE(settle([&] { return !host->received("endSession").empty(); }, 5));
    const auto before = host->inputs().size();
    const auto filesBefore = fileHeartbeats();
    loop().advance(seconds(0.5));
    settle([] { return false; }, 0.3);
    EXPECT_EQ(host->inputs().size(), before);
    EXPECT_EQ(fileHeartbeats(), filesBefore);
}

} // namespace
} // namespace Kaldrevian

namespace Kaldrevian {
namespace {

class GameOverlayKeysTest : public ViewerInputTest {};

TEST_F(GameOverlayKeysTest, CommandEscapeGoesOutOnlyWithSessionControlAndGeometry) {
    // No session yet: nothing to send, and no failure.
    makeViewer();
    viewer->sendGameOverlayKeys();
    EXPECT_EQ(viewer->sequence, 0u);
    viewer.reset();

    reachByAccount();
    // A session without a geometry yet.
    ASSERT_FALSE(viewer->geometry);
    const auto before = viewer->sequence;
    viewer->sendGameOverlayKeys();
    EXPECT_EQ(viewer->sequence, before) << "no geometry, no keys";

    // A picture without control.
    auto watch = readyRecord(UUID::random());
    watch.capabilities.control = false;
    showPicture(watch);
    const auto base = inputsAtHost(1).size();
    viewer->sendGameOverlayKeys();
    settle([] { return false; }, 0.3);
    EXPECT_EQ(host->inputs().size(), base) << "no control, no keys";

    // Control and a geometry: Command-Escape down then up, consecutive numbers.
    auto r = withControl();
    showPicture(r);
    const auto seen = inputsAtHost(base + 1).size();
    viewer->sendGameOverlayKeys();
    auto got = inputsAtHost(seen + 2);
    ASSERT_GE(got.size(), seen + 2);
    std::vector<InputEvent> keys;
    for (const auto& [channel, e] : got)
        if (e.keyCode == std::optional<std::uint16_t>(53)) keys.push_back(e);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].kind, InputKind::keyDown);
    EXPECT_EQ(keys[1].kind, InputKind::keyUp);
    EXPECT_EQ(keys[1].sequence, keys[0].sequence + 1);
    for (const auto& e : keys) {
        EXPECT_EQ(e.modifiers, KeyModifiers{1});
        EXPECT_EQ(e.deltaX, 0);
        EXPECT_EQ(e.deltaY, 0);
        EXPECT_EQ(e.epoch, r.geometry.epoch);
        EXPECT_EQ(e.sessionID, viewer->session->sessionID);
        EXPECT_FALSE(e.point);
        EXPECT_FALSE(e.text);
    }

    // A peer recovering its connection: nothing, with control and geometry still there.
    auto peer = viewer->currentPeer();
    ASSERT_TRUE(peer);
    peer->connectionStateChanged(NativePeer::State::disconnected);
    peer->connectionStateChanged(NativePeer::State::disconnected);
    ASSERT_TRUE(peer->recoveringConnection());
    // The viewer drops control while its peer recovers; the send's own peer check must hold without that.
    viewer->canControl = true;
    ASSERT_TRUE(viewer->geometry);
    const auto atRecovery = viewer->sequence;
    viewer->sendGameOverlayKeys();
    EXPECT_EQ(viewer->sequence, atRecovery) << "a recovering peer, no keys";
}

} // namespace
} // namespace Kaldrevian
