// Capture for the session's peer: the start gate, the pre-video status on a
// real channel, the monitor list and display choice over a table of display
// facts, and the capture operation end to end under Xvfb into a viewer peer.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Platform/X11/DisplayQueries.h"
#include "testing/ThreadNice.h"
#include "testing/Xvfb.h"

#include <array>
#include <atomic>
#include <thread>

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Platform::MainActor::loop;
using Display = Platform::ScreenCapture::Display;

std::string joinedLogs(const Platform::LogCapture& logs) {
    std::string out;
    for (const auto& l : logs.lines()) out += l + "\n";
    return out;
}

Display display(std::uint32_t id, int w = 1920, int h = 1080, double x = 0) {
    return Display{id, w, h, Platform::ScreenCapture::Rect{x, 0, double(w), double(h)}};
}

// A session whose host peer exists but is not connected: enough for the gate.
struct OfflineSession {
    std::shared_ptr<AuthenticatedSession> host;
    std::shared_ptr<NativePeer> peer;
    static OfflineSession make(AgentModel& model, bool lockedSupport = true, bool filesOnly = false) {
        OfflineSession s;
        auto viewer = AuthenticatedSession::make(DeviceIdentity::load(true), UUID::random(), false);
        viewer->filesOnly = filesOnly;
        auto hello = viewer->localHello("Phone");
        if (!lockedSupport) hello.supportsLockedSession.reset();
        s.host = AuthenticatedSession::make(DeviceIdentity::load(true), viewer->sessionID, true);
        s.host->transmit = [](const SignalMessage&) {};
        auto made = std::make_shared<std::shared_ptr<NativePeer>>();
        s.host->peerFactory = [made](const SessionPeerConfiguration& c) -> std::shared_ptr<SessionPeer> {
            *made = NativePeer::create(c);
            return *made;
        };
        model.session = s.host;
        s.host->acceptRemoteHello(hello, viewer->identity.publicKey(), {}, true);
        s.peer = *made;
        return s;
    }
};

class CaptureGateTest : public Testing::AgentHome {
protected:
    std::unique_ptr<Platform::ScopedVirtualClock> clock = std::make_unique<Platform::ScopedVirtualClock>();
    std::shared_ptr<AgentModel> ready() {
        auto m = makeModel();
        drain();
        m->sharing = true;
        m->screenCaptureVerified = true;
        return m;
    }
    void TearDown() override {
        AgentHome::TearDown();
        clock.reset();
    }
};

TEST_F(CaptureGateTest, StartRules) {
    struct Case {
        const char* name;
        bool lockedSupport, filesOnly;
        int lock;
        std::function<void(AgentModel&, const std::shared_ptr<NativePeer>&)> state;
        bool launched, unavailable;
    };
    const std::vector<Case> cases{
        {"all hold", true, false, 0, [](AgentModel&, auto&) {}, true, false},
        {"files-only", true, true, 0, [](AgentModel&, auto&) {}, false, false},
        {"not sharing", true, false, 0, [](AgentModel& m, auto&) { m.sharing = false; }, false, false},
        {"ending", true, false, 0, [](AgentModel& m, auto&) { m.endingSessionID = UUID::random(); }, false, false},
        {"unverified", true, false, 0, [](AgentModel& m, auto&) { m.screenCaptureVerified = false; }, false, true},
        {"permission check running", true, false, 0, [](AgentModel& m, auto&) { m.checkingScreenPermission = true; }, false, true},
        {"locked, viewer without locked sessions", false, false, 1, [](AgentModel&, auto&) {}, false, false},
        {"locked, viewer with locked sessions", true, false, 1, [](AgentModel&, auto&) {}, true, false},
        {"unknown lock state", false, false, 2, [](AgentModel&, auto&) {}, true, false},
        {"an attempt for this peer runs", true, false, 0,
         [](AgentModel& m, const std::shared_ptr<NativePeer>& p) { m.captureResumePeerID = p.get(); }, false, false},
    };
    for (const auto& c : cases) {
        lockState = c.lock;
        auto m = ready();
        auto s = OfflineSession::make(*m, c.lockedSupport, c.filesOnly);
        ASSERT_TRUE(s.peer) << c.name;
        c.state(*m, s.peer);
        const auto before = m->captureOperation;
        m->startCapture(s.peer, false);
        EXPECT_EQ(m->captureOperation != before, c.launched) << c.name;
        EXPECT_EQ(m->captureUnavailable, c.unavailable) << c.name;
        if (c.unavailable) {
            EXPECT_EQ(m->remoteUnlockNotice, std::optional<std::string>("Mac 홈에서 화면 캡처 확인을 마쳐 주세요."));
        }
        if (c.launched) {
            EXPECT_EQ(m->captureResumePeerID, std::optional<const void*>(s.peer.get())) << c.name;
        }
        s.peer->close();
        m.reset();
        // The launched operation starts, finds the model gone and ends: a
        // discarded start would leave its frame behind.
        drain();
        Platform::MainActor::loop().discardAll();
    }
}

// The watched display's sample queue is user-interactive (nice -10) where the process may raise a thread.
TEST_F(CaptureGateTest, TheCaptureQueueIsUserInteractive) {
    const bool allowed = ::Testing::processMayRaiseThreads();
    const int base = ::Testing::niceOfThisThread();
    auto m = ready();
    int nice = 1000;
    m->queue->sync([&] { nice = ::Testing::niceOfThisThread(); });
    if (!allowed) {
        EXPECT_EQ(nice, base) << "refused: the queue keeps the default";
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    EXPECT_EQ(nice, std::min(base, -10));
}

TEST_F(CaptureGateTest, AForeignPeerAndASecondCallLaunchNothing) {
    auto m = ready();
    auto s = OfflineSession::make(*m);
    SessionPeerConfiguration c;
    c.host = true;
    auto stranger = NativePeer::create(c);
    m->startCapture(stranger, false);
    EXPECT_FALSE(m->captureOperation);
    EXPECT_FALSE(m->captureResumePeerID);
    m->startCapture(s.peer, false);
    const auto first = m->captureOperation;
    m->startCapture(s.peer, false);
    EXPECT_TRUE(m->captureOperation == first);
    stranger->close();
    s.peer->close();
    m.reset();
    drain();
}

TEST_F(CaptureGateTest, ChainedOperationsRunInCreationOrder) {
    auto m = ready();
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        m->chainCaptureOperation([&order, i](std::shared_ptr<AgentModel>) -> Platform::Task<void> {
            co_await Platform::sleep(Platform::milliseconds(30 - 10 * i));
            order.push_back(i);
        });
    for (int i = 0; i < 10; ++i) loop().advance(Platform::milliseconds(20));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(CaptureGateTest, AttemptGate) {
    struct Case {
        const char* name;
        std::function<void(AgentModel&)> state;
        int lock;
        bool lockedSupport, expected;
    };
    const std::vector<Case> cases{
        {"current", [](AgentModel&) {}, 0, true, true},
        {"ending", [](AgentModel& m) { m.endingSessionID = UUID::random(); }, 0, true, false},
        {"not sharing", [](AgentModel& m) { m.sharing = false; }, 0, true, false},
        {"unverified", [](AgentModel& m) { m.screenCaptureVerified = false; }, 0, true, false},
        {"checking", [](AgentModel& m) { m.checkingScreenPermission = true; }, 0, true, false},
        {"locked without support", [](AgentModel&) {}, 1, false, false},
        {"locked with support", [](AgentModel&) {}, 1, true, true},
        {"unknown lock", [](AgentModel&) {}, 2, false, true},
    };
    for (const auto& c : cases) {
        lockState = c.lock;
        auto m = ready();
        auto s = OfflineSession::make(*m, c.lockedSupport);
        c.state(*m);
        EXPECT_EQ(m->captureAttemptIsCurrent(s.host->sessionID, s.peer.get()), c.expected) << c.name;
        EXPECT_FALSE(m->captureAttemptIsCurrent(UUID::random(), s.peer.get())) << c.name;
        EXPECT_EQ(m->prepareCaptureStart(s.host->sessionID, s.peer, true), c.expected) << c.name;
        EXPECT_EQ(bool(m->verifyingCaptureGeneration), c.expected) << c.name;
        EXPECT_EQ(m->frames->peer() == s.peer, c.expected) << c.name;
        m->frames->setPeer(nullptr, false);
        s.peer->close();
        m.reset();
        // The launched operation starts, finds the model gone and ends: a
        // discarded start would leave its frame behind.
        drain();
        Platform::MainActor::loop().discardAll();
    }
}

// ---- displays over a table of facts ----

class DisplayChoiceTest : public Testing::AgentHome {
protected:
    std::unique_ptr<Platform::ScopedVirtualClock> clock = std::make_unique<Platform::ScopedVirtualClock>();
    Platform::X11::DisplaySnapshot facts;
    std::shared_ptr<AgentModel> model;
    void SetUp() override {
        AgentHome::SetUp();
        model = makeModelWith();
    }
    void TearDown() override {
        model.reset();
        AgentHome::TearDown();
        clock.reset();
    }
    std::shared_ptr<AgentModel> makeModelWith() {
        auto env = environment();
        env.displaySnapshot = [this] { return facts; };
        auto m = AgentModel::make(env);
        drain();
        return m;
    }
    std::vector<std::uint32_t> ids(const std::vector<RemoteDisplay>& entries) {
        std::vector<std::uint32_t> out;
        for (const auto& e : entries) out.push_back(e.id);
        return out;
    }
};

TEST_F(DisplayChoiceTest, LabelsAndOrder) {
    facts.mainDisplayID = 9;
    facts.displays[9].name = "DELL U2720Q";
    facts.displays[3] = {};
    Platform::LogCapture logs;
    auto entries = model->monitorChoices({display(3), display(9, 2560, 1440, 1920)});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 9u);
    EXPECT_EQ(entries[0].name, "주 모니터 · DELL U2720Q");
    EXPECT_EQ(entries[0].width, 2560);
    EXPECT_EQ(entries[1].name, "모니터"); // a screen without a name: the role alone
    EXPECT_TRUE(logs.contains("monitor_choices current=0 user_main=9 ids=9,3 fit_state=standby=0 owned=false last_failure=none")) << joinedLogs(logs);
    EXPECT_TRUE(model->monitorChoices({}).empty());
    EXPECT_TRUE(logs.contains("ids= fit_state")) << joinedLogs(logs);
}

TEST_F(DisplayChoiceTest, MirrorsHelperDisplaysAndTheStandbyDisplay) {
    facts.mainDisplayID = 1;
    facts.displays[2].mirrors = 1;       // hardware mirror of 1
    facts.displays[7].vendor = 0x4B44;   // helper-made, not standby
    facts.displays[8].vendor = 0x4B44;   // the standby display
    facts.displays[5].builtIn = true;    // an awake built-in panel
    model->monitorContinuity->displayID = std::uint32_t(8);
    EXPECT_EQ(ids(model->monitorChoices({display(2), display(1), display(7), display(8)})), (std::vector<std::uint32_t>{1, 8}));
    auto entries = model->monitorChoices({display(1), display(8)});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "원격 대기 화면");
    // Behind an awake built-in monitor the standby display is dropped, unless it is captured.
    EXPECT_EQ(ids(model->monitorChoices({display(5), display(8)})), (std::vector<std::uint32_t>{5}));
    model->geometry = DisplayGeometry{};
    model->geometry->displayID = 8;
    EXPECT_EQ(ids(model->monitorChoices({display(5), display(8)})), (std::vector<std::uint32_t>{5, 8}));
    facts.displays[5].asleep = true;
    model->geometry.reset();
    EXPECT_EQ(ids(model->monitorChoices({display(5), display(8)})), (std::vector<std::uint32_t>{5, 8}));
}

TEST_F(DisplayChoiceTest, AHelperMadeMainDisplayMirroringMonitorFive) {
    facts.mainDisplayID = 40;
    facts.displays[40].vendor = 0x4B44;
    facts.displays[5].mirrors = 40;
    EXPECT_EQ(model->refreshUserMainDisplay({display(40), display(5)}, facts), std::optional<std::uint32_t>(5));
    facts.displays[5].mirrors = 0;
    EXPECT_EQ(model->refreshUserMainDisplay({display(40), display(5)}, facts), std::optional<std::uint32_t>(5)) << "kept";
}

TEST_F(DisplayChoiceTest, ChooseCaptureDisplay) {
    struct Case {
        const char* name;
        std::vector<Display> list;
        std::uint32_t main;
        std::optional<std::uint32_t> preferred, standby;
        std::map<std::uint32_t, Platform::X11::DisplayFacts> facts;
        std::optional<std::uint32_t> expected;
    };
    Platform::X11::DisplayFacts helper;
    helper.vendor = 0x4B44;
    Platform::X11::DisplayFacts mirrorOf1;
    mirrorOf1.mirrors = 1;
    const std::vector<Case> cases{
        {"main display when it is the higher id", {display(1), display(2)}, 2, std::nullopt, std::nullopt, {}, 2u},
        {"preferred wins", {display(1), display(2)}, 2, 1u, std::nullopt, {}, 1u},
        {"unplugged preference: the main display", {display(1), display(2)}, 2, 9u, std::nullopt, {}, 2u},
        {"no main among them: the lowest", {display(4), display(3)}, 9, std::nullopt, std::nullopt, {}, 3u},
        {"hardware mirror listed with its source", {display(2), display(1)}, 1, std::nullopt, std::nullopt, {{2, mirrorOf1}}, 1u},
        {"only the mirror listed", {display(2)}, 1, std::nullopt, std::nullopt, {{2, mirrorOf1}}, 2u},
        {"only the standby display", {display(8)}, 8, std::nullopt, 8u, {{8, helper}}, 8u},
        {"standby and a physical display", {display(8), display(3)}, 8, std::nullopt, 8u, {{8, helper}}, 3u},
        {"standby preferred", {display(8), display(3)}, 3, 8u, 8u, {{8, helper}}, 8u},
        {"other helper displays never", {display(7)}, 7, std::nullopt, std::nullopt, {{7, helper}}, std::nullopt},
        {"empty", {}, 1, std::nullopt, std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        facts.mainDisplayID = c.main;
        facts.displays = c.facts;
        model->preferredCaptureDisplayID = c.preferred;
        model->monitorContinuity->displayID = c.standby;
        model->userMainDisplayID.reset();
        EXPECT_EQ(model->chooseCaptureDisplay(c.list), c.expected) << c.name;
    }
}

TEST(DisplayQueriesTest, EDIDBlocks) {
    std::array<unsigned char, 128> edid{};
    const unsigned char header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header, header + 8, edid.begin());
    edid[8] = 0x10;
    edid[9] = 0xAC; // "DEL"
    unsigned char* name = edid.data() + 54;
    name[3] = 0xFC;
    const char text[] = "DELL\x07U27\n    ";
    std::copy(text, text + 13, name + 5);
    auto seal = [](std::array<unsigned char, 128>& e) {
        unsigned sum = 0;
        for (int i = 0; i < 127; ++i) sum += e[i];
        e[127] = static_cast<unsigned char>((256 - sum % 256) % 256);
    };
    seal(edid);
    auto parsed = Platform::X11::parseEDID(edid.data(), edid.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->vendor, 0x10AC);
    EXPECT_EQ(parsed->name, std::optional<std::string>("DELLU27")) << "control bytes dropped";
    auto bad = edid;
    bad[127] ^= 1;
    EXPECT_FALSE(Platform::X11::parseEDID(bad.data(), bad.size())) << "bad checksum";
    EXPECT_FALSE(Platform::X11::parseEDID(edid.data(), 127)) << "short block";
    EXPECT_EQ(Platform::X11::printableName("a\tb\x7f" "c\xc3\xa9"), "abc");
}

// ---- the pre-video status and the capture, for real ----

class LiveCaptureTest : public Testing::AgentHome {
protected:
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::unique_ptr<::Testing::XDrawing> drawing;
    Testing::LoopbackViewer viewer;
    std::shared_ptr<AgentModel> model;
    std::shared_ptr<std::atomic<int>> shown = std::make_shared<std::atomic<int>>(0);

    static void SetUpTestSuite() { Testing::LoopbackViewer::useLoopbackOnly(); }
    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server for the host model's capture: " << why);
        Platform::ScreenCapture::setServerName(xvfb->displayName());
        drawing = std::make_unique<::Testing::XDrawing>(xvfb->displayName());
        drawing->fillRoot(0, 0, 640, 480, 0x000000);
        drawing->fillRoot(0, 0, 320, 480, 0xFF0000);
        drawing->sync();
        screenGranted = postingGranted = true;
    }
    void TearDown() override {
        viewer.close();
        if (model) {
            auto capture = model->capture;
            model.reset();
            Platform::runBlocking(capture->stop(), seconds(10));
        }
        loop().runUntil([] { return false; }, Platform::milliseconds(200));
        Platform::ScreenCapture::setServerName(std::nullopt);
        AgentHome::TearDown();
    }
    void makeReadyModel() {
        auto env = environment();
        env.displaySnapshot = [name = xvfb->displayName()] { return Platform::X11::queryDisplays(name); };
        model = AgentModel::make(env);
        drain();
        model->sharing = true;
        model->screenCaptureVerified = true;
        model->screenAllowed = true;
        model->accessibilityAllowed = true;
    }
    void watchVideo() {
        ASSERT_TRUE(loop().runUntil([&] { return bool(viewer.viewerPeer); }, seconds(10)));
        viewer.viewerPeer->onVideoTrack = [shown = shown](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> t) {
            t->setFrameHandler([shown](const Platform::WebRTC::VideoFrameView& f) {
                if (f.format != Platform::WebRTC::FrameFormat::bgra || f.width != 640 || f.height != 480) return;
                auto at = [&](int x, int y) {
                    const std::uint8_t* p = f.data + std::size_t(y) * std::size_t(f.stride) + std::size_t(x) * 4;
                    return std::array<int, 3>{p[2], p[1], p[0]};
                };
                auto left = at(160, 240), right = at(480, 240);
                if (left[0] > 200 && left[1] < 50 && left[2] < 50 && right[0] < 50 && right[1] < 50 && right[2] < 50) (*shown)++;
            });
        };
    }
};

TEST_F(LiveCaptureTest, AnAttachedPeersViewerSeesTheHostsScreen) {
    makeReadyModel();
    Platform::LogCapture logs;
    viewer.start(*model);
    watchVideo();
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get(); }, seconds(20))) << model->status.get();
    ASSERT_TRUE(model->geometry);
    EXPECT_EQ(model->geometry->logicalWidth, 640);
    EXPECT_EQ(model->geometry->pixelWidth, 640);
    EXPECT_EQ(model->geometry->pixelHeight, 480);
    ASSERT_EQ(model->availableDisplays.size(), 1u);
    EXPECT_TRUE(model->availableDisplays[0].name.starts_with("주 모니터")) << model->availableDisplays[0].name;
    EXPECT_TRUE(model->screenAllowed.get());
    EXPECT_FALSE(model->captureResumePeerID);
    EXPECT_EQ(model->frames->peer(), viewer.hostPeer);
    EXPECT_TRUE(logs.contains("capture_prepare inventory_ms=")) << joinedLogs(logs);
    EXPECT_TRUE(logs.contains("queued_total_ms=")) << joinedLogs(logs);
    EXPECT_TRUE(logs.contains("capture_selected display=")) << joinedLogs(logs);
    EXPECT_TRUE(logs.contains("monitor_selection initial=")) << joinedLogs(logs);
    // A small square moves in the black half so the capture has new frames.
    std::atomic<bool> stop{false};
    std::thread mover([&, name = xvfb->displayName()] {
        ::Testing::XDrawing d(name);
        for (int i = 0; i < 2000 && !stop; ++i) {
            d.fillRoot(400, 400, 200, 40, 0x000000);
            d.fillRoot(400 + (i * 7) % 180, 410, 20, 20, 0xFFFFFF);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const bool seen = loop().runUntil([&] { return shown->load() >= 3; }, seconds(20));
    stop = true;
    mover.join();
    EXPECT_TRUE(seen) << "frames whose halves match the host's screen: " << shown->load();
}

TEST_F(LiveCaptureTest, LockedWithCaptureTellsTheViewerAndUnlockedSendsNothing) {
    makeReadyModel();
    viewer.start(*model);
    ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen() && model->captureActive.get(); }, seconds(20)));
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    const size_t before = viewer.messages("sessionStatus").size();
    model->sendPreVideoStatus(); // unlocked, capture on, no fit owed
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_EQ(viewer.messages("sessionStatus").size(), before);
    lockState = 1;
    model->sendPreVideoStatus();
    ASSERT_TRUE(loop().runUntil([&] { return viewer.messages("sessionStatus").size() > before; }, seconds(3)));
    const auto sent = viewer.messages("sessionStatus").back().message;
    const std::string json = Platform::toString(sent.encode());
    EXPECT_NE(json.find("\"capture\":\"locked\",\"screenLocked\":true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"videoAvailable\":true"), std::string::npos) << json;
    EXPECT_EQ(json.find("unlockNotice"), std::string::npos) << "absent optionals are left out: " << json;
    lockState = 2;
    model->captureUnavailable = true;
    model->setCaptureActive(false);
    model->sendPreVideoStatus();
    // The lock-state timer may report the locked state once more first: the newest status is the one checked.
    std::string unknown;
    ASSERT_TRUE(loop().runUntil(
        [&] {
            unknown = Platform::toString(viewer.messages("sessionStatus").back().message.encode());
            return unknown.find("\"capture\":\"unavailable\"") != std::string::npos;
        },
        seconds(3)))
        << unknown;
    EXPECT_EQ(unknown.find("screenLocked"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("\"capture\":\"unavailable\""), std::string::npos) << unknown;
}

} // namespace
} // namespace Kaldrevian
