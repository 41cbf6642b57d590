// The curtain on a private X server: covers and panel as the server holds
// them, the root's pixels against the excluding capture, local input from a
// second XInput2 master against the host's own XTEST injection.
#include "Kaldrevian/Curtain/MonitorCurtain.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/X11/ScreenCapture.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/LocalInput.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

namespace Kaldrevian {
namespace {

namespace SC = Platform::ScreenCapture;
using Platform::XInput::SyntheticEvent;
using Frame = MonitorCurtain::Frame;

bool runUntil(std::function<bool()> f, double seconds = 5) {
    return Platform::MainActor::loop().runUntil(std::move(f), Platform::seconds(seconds));
}
void drain(double seconds = 0.3) { runUntil([] { return false; }, seconds); }

class MonitorCurtainXTest : public ::testing::Test {
protected:
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::unique_ptr<::Testing::XDrawing> drawing;
    std::shared_ptr<MonitorCurtain> curtain;
    int dismissals = 0, screenChanges = 0;

    void SetUp() override {
        std::string why;
        xvfb = ::Testing::Xvfb::start(3840, 1080, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        drawing = std::make_unique<::Testing::XDrawing>(xvfb->displayName());
        drawing->fillRoot(0, 0, 3840, 1080, 0xFFFFFF);
        curtain = make();
    }
    void TearDown() override {
        curtain.reset();
        drawing.reset();
    }
    std::shared_ptr<MonitorCurtain> make() {
        auto c = std::make_shared<MonitorCurtain>(xvfb->displayName());
        c->onLocalDismiss = [this] { ++dismissals; };
        c->onScreensChanged = [this] { ++screenChanges; };
        return c;
    }
    // The monitors of the server, the first one taking its output (and so
    // replacing the automatic monitor).
    void defineMonitors(const std::vector<Frame>& frames, size_t primary = 0) {
        for (size_t i = 0; i < frames.size(); ++i)
            drawing->setMonitor("M" + std::to_string(i), int(frames[i].x), int(frames[i].y), int(frames[i].width),
                                int(frames[i].height), i == primary, i == 0);
    }
    ::Testing::WindowFacts facts(std::uint32_t w) { return ::Testing::windowFacts(xvfb->displayName(), w); }
    std::vector<std::uint32_t> allWindows() const {
        auto all = curtain->covers;
        if (curtain->rescue) all.push_back(*curtain->rescue);
        return all;
    }
};

TEST_F(MonitorCurtainXTest, CoversFitTheMonitorsAndThePanelSitsTopRightOfTheFirst) {
    struct Layout {
        const char* name;
        std::vector<Frame> frames;
        int panelX;
    };
    const std::vector<Layout> layouts = {
        {"one at the origin", {{0, 0, 1920, 1080}}, 1732},
        {"two side by side", {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, 1732},
        {"primary on the right", {{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}}, 3652},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        curtain = make();
        const auto windows = curtain->cover(layout.frames);
        ASSERT_EQ(windows.size(), layout.frames.size() + 1);
        ASSERT_EQ(curtain->covers.size(), layout.frames.size());
        ASSERT_TRUE(curtain->rescue);
        EXPECT_EQ(windows, curtain->windowNumbers());
        for (size_t i = 0; i < layout.frames.size(); ++i) {
            const auto f = facts(curtain->covers[i]);
            ASSERT_TRUE(f.exists);
            EXPECT_TRUE(f.overrideRedirect);
            EXPECT_FALSE(f.mapped);
            EXPECT_EQ(f.inputRectangles, 0); // clicks fall through
            EXPECT_EQ(f.x, int(layout.frames[i].x));
            EXPECT_EQ(f.y, int(layout.frames[i].y));
            EXPECT_EQ(f.width, int(layout.frames[i].width));
            EXPECT_EQ(f.height, int(layout.frames[i].height));
        }
        const auto panel = facts(*curtain->rescue);
        EXPECT_TRUE(panel.overrideRedirect);
        EXPECT_FALSE(panel.mapped);
        EXPECT_EQ(panel.x, layout.panelX);
        EXPECT_EQ(panel.y, 16);
        EXPECT_EQ(panel.width, 172);
        EXPECT_EQ(panel.height, 44);
        EXPECT_FALSE(curtain->revealed);
        curtain->uncover();
    }
}

// Each curtain has a connection of its own, and the panel's label is drawn
// on each new one after the last one closed (the allocator hands the new one
// the old one's place): the requests stay sound.
TEST_F(MonitorCurtainXTest, APanelIsDrawnOnEachNewConnection) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        curtain = make();
        ASSERT_EQ(curtain->cover({{0, 0, 1920, 1080}}).size(), 2u);
        ASSERT_TRUE(curtain->rescue);
        const auto panel = facts(*curtain->rescue);
        EXPECT_TRUE(panel.exists);
        EXPECT_EQ(panel.width, 172);
        curtain->uncover();
    }
    curtain.reset();
}

TEST_F(MonitorCurtainXTest, AnEmptyFrameListMakesNoWindow) {
    const auto before = ::Testing::topLevelWindows(xvfb->displayName());
    EXPECT_TRUE(curtain->cover({}).empty());
    EXPECT_FALSE(curtain->rescue);
    EXPECT_EQ(::Testing::topLevelWindows(xvfb->displayName()), before);
}

// The picture the viewer gets, one frame of the capture leaving the windows out.
std::uint32_t capturedPixel(const std::set<std::uint32_t>& excluded, int x, int y) {
    struct FirstFrame : SC::StreamOutput {
        std::mutex mutex;
        std::condition_variable arrived;
        std::shared_ptr<const SC::PixelBuffer> picture;
        void didOutputSampleBuffer(SC::Stream&, const SC::SampleBuffer& s, SC::OutputType) override {
            std::lock_guard lock(mutex);
            if (s.imageBuffer && !picture) picture = s.imageBuffer;
            arrived.notify_all();
        }
    };
    auto content = SC::getShareableContent(false, true);
    SC::StreamConfiguration cfg;
    cfg.width = int(content.displays.at(0).width);
    cfg.height = int(content.displays.at(0).height);
    cfg.showsCursor = false;
    auto stream = SC::Stream::create(SC::ContentFilter{content.displays.at(0), {excluded.begin(), excluded.end()}}, cfg, {});
    auto output = std::make_shared<FirstFrame>();
    stream->addStreamOutput(output, SC::OutputType::screen, std::make_shared<Platform::DispatchQueue>("test.capture"));
    std::promise<void> started, stopped;
    stream->startCapture([&](std::exception_ptr) { started.set_value(); });
    started.get_future().wait_for(std::chrono::seconds(10));
    std::shared_ptr<const SC::PixelBuffer> picture;
    {
        std::unique_lock lock(output->mutex);
        output->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return bool(output->picture); });
        picture = output->picture;
    }
    stream->stopCapture([&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait_for(std::chrono::seconds(10));
    if (!picture) return 0xDEADBEEF;
    const std::uint8_t* p = picture->planes[0].data + size_t(y) * picture->planes[0].stride + size_t(x) * 4;
    return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

TEST_F(MonitorCurtainXTest, RevealedTheScreenIsBlackTheCaptureLiveAndClicksFallThrough) {
    ::Testing::ClickTarget target(xvfb->displayName(), 100, 100, 300, 200, 0xFF0000);
    const auto windows = curtain->cover({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
    curtain->reveal();
    ASSERT_TRUE(curtain->revealed);
    for (auto w : allWindows()) EXPECT_TRUE(facts(w).mapped);
    // What the person at the screen sees.
    EXPECT_EQ(drawing->pixelAt(150, 150), 0x000000u);   // over the test window
    EXPECT_EQ(drawing->pixelAt(1000, 900), 0x000000u);  // first monitor
    EXPECT_EQ(drawing->pixelAt(3000, 500), 0x000000u);  // second monitor
    EXPECT_NE(drawing->pixelAt(1732 + 86, 16 + 2), 0x000000u); // the button
    // What the viewer sees.
    SC::setServerName(xvfb->displayName());
    EXPECT_EQ(capturedPixel(windows, 150, 150), 0xFF0000u);
    SC::setServerName(std::nullopt);
    // The viewer's click under a cover reaches the window beneath.
    auto injector = Platform::XInput::XTestInjector::open(xvfb->displayName());
    ASSERT_TRUE(injector);
    for (int type : {SyntheticEvent::mouseMoved, SyntheticEvent::leftMouseDown, SyntheticEvent::leftMouseUp}) {
        SyntheticEvent e;
        e.type = type;
        e.x = 200;
        e.y = 150;
        ASSERT_TRUE(injector->post(e));
    }
    injector->sync();
    EXPECT_EQ(target.presses(5), 1);
    drain();
    EXPECT_TRUE(curtain->revealed); // injected: no dismissal
    EXPECT_EQ(dismissals, 0);
}

// One local action of the person at the screen.
using LocalAction = std::function<void(::Testing::LocalInput&)>;
const std::vector<std::pair<const char*, LocalAction>>& localActions() {
    static const std::vector<std::pair<const char*, LocalAction>> actions = {
        {"key press", [](::Testing::LocalInput& l) { l.key(38, true), l.key(38, false); }},
        {"motion only", [](::Testing::LocalInput& l) { l.motion(700, 700); }},
        {"button press", [](::Testing::LocalInput& l) { l.button(3, true), l.button(3, false); }},
        {"wheel", [](::Testing::LocalInput& l) { l.button(4, true), l.button(4, false); }},
    };
    return actions;
}

TEST_F(MonitorCurtainXTest, LocalInputLiftsTheRevealedCurtainOnce) {
    ::Testing::LocalInput local(xvfb->displayName());
    for (const auto& [name, action] : localActions()) {
        SCOPED_TRACE(name);
        dismissals = 0;
        curtain = make();
        curtain->cover({{0, 0, 1920, 1080}});
        curtain->reveal();
        action(local);
        local.sync();
        ASSERT_TRUE(runUntil([&] { return dismissals > 0; }));
        drain(0.2);
        EXPECT_EQ(dismissals, 1);
        EXPECT_FALSE(curtain->revealed);
        EXPECT_FALSE(curtain->inputMonitor);
        EXPECT_TRUE(curtain->screenObserver); // stays until uncovered
        for (auto w : allWindows()) {
            const auto f = facts(w);
            EXPECT_TRUE(f.exists);
            EXPECT_FALSE(f.mapped);
        }
        curtain->uncover();
    }
}

TEST_F(MonitorCurtainXTest, InjectedInputAndInputBeforeRevealChangeNothing) {
    ::Testing::LocalInput local(xvfb->displayName());
    auto injector = Platform::XInput::XTestInjector::open(xvfb->displayName());
    ASSERT_TRUE(injector);
    curtain->cover({{0, 0, 1920, 1080}});
    // Prepared: nothing watches yet.
    for (const auto& [name, action] : localActions()) action(local);
    local.sync();
    drain();
    EXPECT_EQ(dismissals, 0);
    // A press made before the reveal whose release comes after it.
    local.key(40, true);
    local.button(1, true);
    local.sync();
    curtain->reveal();
    local.key(40, false);
    local.button(1, false);
    local.sync();
    // The host's injection, through the core XTEST devices.
    auto post = [&](int type, std::uint16_t key = 0) {
        SyntheticEvent e;
        e.type = type;
        e.keyCode = key;
        e.x = 900;
        e.y = 600;
        if (type == SyntheticEvent::scrollWheel) e.wheel1 = -30;
        EXPECT_TRUE(injector->post(e));
    };
    post(SyntheticEvent::keyDown, 0), post(SyntheticEvent::keyUp, 0);                 // "a"
    post(SyntheticEvent::mouseMoved);
    post(SyntheticEvent::rightMouseDown), post(SyntheticEvent::rightMouseUp);
    post(SyntheticEvent::scrollWheel);
    injector->sync();
    drain(0.5);
    EXPECT_EQ(dismissals, 0);
    EXPECT_TRUE(curtain->revealed);
    // The watch still works: a local key ends it.
    local.key(38, true), local.key(38, false);
    local.sync();
    EXPECT_TRUE(runUntil([&] { return dismissals == 1; }));
}

TEST_F(MonitorCurtainXTest, ThePanelTakesLocalClicksOnlyAndReportsOnce) {
    ::Testing::LocalInput local(xvfb->displayName());
    auto injector = Platform::XInput::XTestInjector::open(xvfb->displayName());
    ASSERT_TRUE(injector);
    curtain->cover({{0, 0, 1920, 1080}});
    const int px = 1732 + 86, py = 16 + 22;
    local.motion(px, py); // before the reveal: the motion is not watched yet
    local.sync();
    curtain->reveal();
    // The viewer's click on the button is ignored.
    for (int type : {SyntheticEvent::mouseMoved, SyntheticEvent::leftMouseDown, SyntheticEvent::leftMouseUp}) {
        SyntheticEvent e;
        e.type = type;
        e.x = px;
        e.y = py;
        ASSERT_TRUE(injector->post(e));
    }
    injector->sync();
    drain(0.5);
    EXPECT_TRUE(curtain->revealed);
    EXPECT_EQ(dismissals, 0);
    // The person at the screen clicks it: the watcher acts first, the button finds it lifted.
    local.button(1, true);
    local.button(1, false);
    local.sync();
    ASSERT_TRUE(runUntil([&] { return dismissals > 0; }));
    drain(0.5);
    EXPECT_EQ(dismissals, 1);
    EXPECT_FALSE(facts(*curtain->rescue).mapped);
    // The button alone (the watcher having acted before) reports nothing more.
    curtain->dismissLocally(false);
    EXPECT_EQ(dismissals, 1);
}

TEST_F(MonitorCurtainXTest, ThePanelButtonLiftsWhatTheWatcherMissed) {
    curtain->cover({{0, 0, 1920, 1080}});
    curtain->reveal();
    curtain->dismissLocally(true); // injected
    EXPECT_TRUE(curtain->revealed);
    Platform::LogCapture logs;
    curtain->dismissLocally(false);
    EXPECT_FALSE(curtain->revealed);
    EXPECT_EQ(dismissals, 1);
    bool said = false;
    for (const auto& line : logs.lines())
        said = said || (line.find("curtain_dismissed_locally") != std::string::npos && line.find("button") != std::string::npos);
    EXPECT_TRUE(said);
}

TEST_F(MonitorCurtainXTest, LayoutChangesRefitWithoutAddingWindows) {
    // Three monitors, then two by deleting one (RandR sends no event for it).
    const std::vector<Frame> three = {{0, 0, 1280, 1080}, {1280, 0, 1280, 1080}, {2560, 0, 1280, 1080}};
    defineMonitors(three);
    ASSERT_EQ(curtain->cover(three).size(), 4u);
    curtain->reveal();
    drawing->deleteMonitor("M2");
    ASSERT_TRUE(runUntil([&] { return screenChanges > 0; }));
    ASSERT_EQ(curtain->covers.size(), 3u);
    EXPECT_EQ(curtain->windowNumbers().size(), 4u);
    EXPECT_TRUE(facts(curtain->covers[0]).mapped);
    EXPECT_TRUE(facts(curtain->covers[1]).mapped);
    EXPECT_FALSE(facts(curtain->covers[2]).mapped);
    EXPECT_TRUE(facts(curtain->covers[2]).exists);
    EXPECT_TRUE(curtain->revealed);
    curtain->uncover();

    // Two, then three: the two are refitted, the owner's cover adds the third.
    screenChanges = 0;
    curtain = make();
    const std::vector<Frame> two = {{0, 0, 1280, 1080}, {1280, 0, 1280, 1080}};
    ASSERT_EQ(curtain->cover(two).size(), 3u);
    curtain->reveal();
    drawing->setMonitor("M2b", 2560, 0, 1280, 1080);
    ASSERT_TRUE(runUntil([&] { return screenChanges > 0; }));
    ASSERT_EQ(curtain->covers.size(), 2u); // refitted, none added
    EXPECT_EQ(facts(curtain->covers[1]).x, 1280);
    ASSERT_EQ(curtain->cover(three).size(), 4u);
    EXPECT_FALSE(facts(curtain->covers[2]).mapped); // transparent until revealed
    EXPECT_TRUE(facts(curtain->covers[0]).mapped);  // the others keep their colour
    curtain->reveal();
    EXPECT_TRUE(facts(curtain->covers[2]).mapped);
}

TEST_F(MonitorCurtainXTest, AWindowMappedOverTheCoversIsPutBackBelow) {
    curtain->cover({{0, 0, 1920, 1080}});
    curtain->reveal();
    ::Testing::ClickTarget intruder(xvfb->displayName(), 200, 200, 400, 300, 0x00FF00, true);
    auto order = [&](std::uint32_t w) {
        const auto all = ::Testing::topLevelWindows(xvfb->displayName());
        return std::find(all.begin(), all.end(), w) - all.begin();
    };
    ASSERT_TRUE(runUntil([&] {
        return order(curtain->covers[0]) > order(intruder.window()) && order(*curtain->rescue) > order(curtain->covers[0]);
    }));
    EXPECT_EQ(drawing->pixelAt(300, 300), 0x000000u);
}

TEST_F(MonitorCurtainXTest, UncoverRemovesEverythingQuietlyAndCoversAgain) {
    ::Testing::LocalInput local(xvfb->displayName());
    const auto windows = curtain->cover({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
    curtain->reveal();
    curtain->uncover();
    EXPECT_FALSE(curtain->revealed);
    EXPECT_FALSE(curtain->inputMonitor);
    EXPECT_FALSE(curtain->screenObserver);
    EXPECT_TRUE(curtain->covers.empty());
    EXPECT_FALSE(curtain->rescue);
    const auto all = ::Testing::topLevelWindows(xvfb->displayName());
    for (auto w : windows) EXPECT_EQ(std::count(all.begin(), all.end(), w), 0);
    local.key(38, true), local.key(38, false);
    local.sync();
    drain();
    EXPECT_EQ(dismissals, 0);
    EXPECT_EQ(screenChanges, 0);
    EXPECT_EQ(curtain->cover({{0, 0, 1920, 1080}}).size(), 2u);
    curtain->reveal();
    EXPECT_TRUE(facts(curtain->covers[0]).mapped);
}

TEST(MonitorCurtainTest, WithoutADisplayCoveringFailsWithNoWindow) {
    auto curtain = std::make_shared<MonitorCurtain>(std::string(":65001")); // no server there
    Platform::LogCapture logs;
    EXPECT_TRUE(curtain->cover({Frame{0, 0, 1920, 1080}}).empty());
    bool said = false;
    for (const auto& line : logs.lines()) said = said || line.find("curtain_display_unavailable") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST(MonitorCurtainTest, LockStateReadsThroughItsSource) {
    EXPECT_EQ(screenLockState([] { return 1; }), 1);
    EXPECT_EQ(screenLockState([] { return 0; }), 0);
    EXPECT_EQ(screenLockState([] { return 7; }), 2);
    EXPECT_EQ(screenLockState(nullptr), 2);
    Platform::LogCapture logs;
    auto standIn = standInScreenLockSource();
    EXPECT_EQ(screenLockState(standIn), 0);
    EXPECT_EQ(screenLockState(standIn), 0);
    int said = 0;
    for (const auto& line : logs.lines()) said += line.find("screen_lock_state_not_observed") != std::string::npos;
    EXPECT_LE(said, 1); // once per process
}

} // namespace
} // namespace Kaldrevian
