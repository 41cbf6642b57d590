/*
 * Runs the backend against a live X server and checks modes in points, mode switches, the scale
 * taken from Xft.dpi and change notices. The fixture starts a server for each test and opens a
 * helper on the same display, which sets resources, adds output modes and reads the screen size.
 * The backend's reports are thus compared with a second view of the same screen. Tests that switch
 * modes first add the smaller mode through that helper.
 */
#include "Kaldrevian/Displays/DisplayBackend.h"
#include "Platform/Core/RunLoop.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

// The real backend on Xvfb, started at the largest size the test needs
// (Xvfb's screen never grows beyond it).
class XRandRBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = Testing::Xvfb::start(3200, 1800, &why);
        if (!server) ZORVIK_SERVER_UNAVAILABLE("Xvfb: " << why);
        drawing = std::make_unique<Testing::XDrawing>(server->displayName());
        backend = makeXRandRDisplayBackend(server->displayName());
    }
    std::unique_ptr<Testing::Xvfb> server;
    std::unique_ptr<Testing::XDrawing> drawing;
    std::shared_ptr<DisplayBackend> backend;
};

// Mode sizes in points, in the backend's order; ids and pixel sizes are left out.
std::vector<std::pair<std::int64_t, std::int64_t>> points(const DisplayState& d) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& m : d.modes) out.push_back({m.width, m.height});
    return out;
}

TEST_F(XRandRBackendTest, ListsModesInPointsAtTheDesktopScaleAndSwitchesThem) {
    // 192 is twice the usual 96 dpi, so the scale is 2 and 3200 x 1800 pixels read as 1600 x 900
    // points.
    drawing->setResources("Xft.dpi:\t192\n");
    const std::int32_t added = std::int32_t(drawing->addOutputMode(2880, 1800));
    const auto displays = backend->displays();
    ASSERT_EQ(displays.size(), 1u);
    const DisplayState screen = displays.front();
    EXPECT_TRUE(screen.online);
    EXPECT_TRUE(screen.active);
    EXPECT_FALSE(screen.inMirrorSet);
    EXPECT_EQ(screen.scale, 2);
    EXPECT_EQ(screen.bounds, (DisplayBounds{0, 0, 3200, 1800}));
    ASSERT_TRUE(screen.currentMode);
    // The server picks the id, so the expected value borrows it and only the sizes are really
    // compared.
    EXPECT_EQ(*screen.currentMode, (DesktopMode{screen.currentMode->id, 1600, 900, 3200, 1800}));
    const auto sizes = points(screen);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::pair<std::int64_t, std::int64_t>{1600, 900}), sizes.end());
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::pair<std::int64_t, std::int64_t>{1440, 900}), sizes.end());
    // Kept for the way back, since the switch below replaces the current mode.
    const auto original = screen.currentMode->id;

    EXPECT_EQ(backend->setMode(screen.id, added), std::nullopt);
    EXPECT_EQ(drawing->screenSize(), (std::pair<int, int>{2880, 1800}));
    auto now = backend->display(screen.id);
    ASSERT_TRUE(now && now->currentMode);
    EXPECT_EQ(*now->currentMode, (DesktopMode{added, 1440, 900, 2880, 1800}));
    EXPECT_EQ(now->bounds, (DisplayBounds{0, 0, 2880, 1800}));

    // Back: the screen grows again before the CRTC takes the larger mode.
    EXPECT_EQ(backend->setMode(screen.id, original), std::nullopt);
    EXPECT_EQ(drawing->screenSize(), (std::pair<int, int>{3200, 1800}));
    EXPECT_EQ(backend->display(screen.id)->currentMode->id, original);
}

TEST_F(XRandRBackendTest, AnUnknownModeFailsWithoutAChange) {
    const auto screen = backend->displays().at(0);
    const auto error = backend->setMode(screen.id, 0x7ffffff0);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("no mode"), std::string::npos) << *error;
    EXPECT_EQ(drawing->screenSize(), (std::pair<int, int>{3200, 1800}));
    // Here the mode id is a real one, so the failure has to come from the display id.
    EXPECT_FALSE(backend->setMode(12345, screen.currentMode->id) == std::nullopt);
    EXPECT_EQ(backend->display(screen.id)->currentMode, screen.currentMode);
}

TEST_F(XRandRBackendTest, WithoutXftDpiPointsArePixels) {
    drawing->addOutputMode(2880, 1800);
    // 120 dpi is 1.25 times 96 and still gives scale 1; the 288 dpi below is three times 96 and
    // gives 3.
    for (const char* resources : {"", "Xcursor.size: 24\n", "Xft.dpi: 120\n"}) {
        drawing->setResources(resources);
        const auto screen = backend->displays().at(0);
        EXPECT_EQ(screen.scale, 1) << resources;
        for (const auto& m : screen.modes) {
            EXPECT_EQ(m.width, m.pixelWidth);
            EXPECT_EQ(m.height, m.pixelHeight);
        }
    }
    drawing->setResources("Xft.dpi: 288\n");
    EXPECT_EQ(backend->displays().at(0).scale, 3);
}

TEST_F(XRandRBackendTest, AModeSwitchIsNoticedOnTheMainActor) {
    const std::int32_t added = std::int32_t(drawing->addOutputMode(2880, 1800));
    int changes = 0;
    auto token = backend->observeChanges([&] { ++changes; });
    ASSERT_TRUE(token);
    // The watcher selects its events on its own thread: switch until one arrives.
    const auto id = backend->displays().at(0).id;
    const auto original = backend->displays().at(0).currentMode->id;
    bool small = false;
    // Each check without a notice switches to the other mode, so that every attempt is a real
    // change of size.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil(
        [&] {
            if (changes > 0) return true;
            EXPECT_EQ(backend->setMode(id, small ? original : added), std::nullopt);
            small = !small;
            return false;
        },
        Platform::seconds(20)));
    token.reset();
    // small tells which mode the last switch chose: true means the added one, so the original is
    // put back.
    if (small) {
        EXPECT_EQ(backend->setMode(id, original), std::nullopt);
    }
}

} // namespace
} // namespace Kaldrevian
