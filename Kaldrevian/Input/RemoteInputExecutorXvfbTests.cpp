#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Core/Clock.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/Xvfb.h"
#include <cstdlib>
#include <gtest/gtest.h>

using namespace Kaldrevian;

namespace {
// The executor with its default services, posting to a private Xvfb.
class ExecutorOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(1280, 800, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        const char* old = std::getenv("DISPLAY");
        oldDisplay = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("DISPLAY", xvfb->displayName().c_str(), 1);
        probe = Platform::XInput::XTestInjector::open(xvfb->displayName());
        ASSERT_TRUE(probe);
        ex = RemoteInputExecutor::make(nullptr, RemoteInputExecutor::defaultServices());
        // The display shown to the viewer is the right half of the screen.
        geometry = DisplayGeometry{UUID::random(), 2, 640, 0, 640, 800, 640, 800};
        ex->beginSession(session, geometry, true);
        ASSERT_TRUE(ex->enabled);
    }
    void TearDown() override {
        if (ex) ex->endSession();
        if (oldDisplay) ::setenv("DISPLAY", oldDisplay->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    InputEvent event(InputKind kind) {
        InputEvent e;
        e.sessionID = session;
        e.epoch = geometry.epoch;
        e.sequence = ++sequence;
        e.kind = kind;
        e.createdAtMS = Platform::wallMilliseconds();
        return e;
    }
    Platform::ScopedVirtualClock clock;
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::optional<std::string> oldDisplay;
    std::unique_ptr<Platform::XInput::XTestInjector> probe;
    std::shared_ptr<RemoteInputExecutor> ex;
    DisplayGeometry geometry;
    UUID session = UUID::random();
    std::uint64_t sequence = 0;
};
} // namespace

TEST_F(ExecutorOnXvfb, NormalisedPointsLandOnTheSharedDisplay) {
    auto m = event(InputKind::mouseMove);
    m.point = NormalizedPoint{0.5, 0.25};
    ex->handle(m, true);
    EXPECT_EQ(probe->cursorPosition(), (std::pair<double, double>{960, 200}));
    auto edge = event(InputKind::mouseMove);
    edge.point = NormalizedPoint{1, 1};
    ex->handle(edge, true);
    // (1, 1) lands half a point inside the edge; the server rounds to its last pixel.
    auto p = probe->cursorPosition();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, 1279);
    EXPECT_EQ(p->second, 799);
}

TEST_F(ExecutorOnXvfb, WatchdogLeavesNothingHeld) {
    auto shift = event(InputKind::keyDown);
    shift.keyCode = 56;
    ex->handle(shift, false);
    auto a = event(InputKind::keyDown);
    a.keyCode = 0;
    ex->handle(a, false);
    auto down = event(InputKind::mouseDown);
    down.point = NormalizedPoint{0.1, 0.1};
    ex->handle(down, false);
    EXPECT_TRUE(probe->isKeyDown(56));
    EXPECT_TRUE(probe->isKeyDown(0));
    Platform::MainActor::loop().advance(Platform::seconds(2.5));
    EXPECT_FALSE(probe->isKeyDown(56));
    EXPECT_FALSE(probe->isKeyDown(0));
    EXPECT_TRUE(ex->keys.empty());
    EXPECT_TRUE(ex->buttons.empty());
}
