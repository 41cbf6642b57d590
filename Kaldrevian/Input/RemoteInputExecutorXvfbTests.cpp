/*
 * These tests run the executor with its default services against a private Xvfb server and read
 * the result back from that server. Input goes in through `handle` and reaches the server through
 * `injector`; a second connection, `probe`, reports the pointer and key state, so each test syncs
 * the injector before it asks. The main loop runs on virtual time, and advancing it fires the
 * watchdog, which also notices a lock, an unlock or a lost server. A derived fixture adds a fake
 * logind on a private bus, whose signals arrive in real time and have to be waited for separately.
 */
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/RequireServer.h"
#include "testing/DBusDaemon.h"
#include "testing/Xvfb.h"
#include <chrono>
#include <cstdlib>
#include <thread>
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
        // Copied into a string before `setenv` runs, since changing the environment can invalidate
        // the pointer that `getenv` returned.
        oldDisplay = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("DISPLAY", xvfb->displayName().c_str(), 1);
        // A connection of its own, so what it reports is the server's state and not something the
        // injector remembers.
        probe = Platform::XInput::XTestInjector::open(xvfb->displayName());
        ASSERT_TRUE(probe);
        injector = Platform::XInput::XTestInjector::make(xvfb->displayName());
        // No logind here unless a test brings one: the lock state is not determined.
        lockState = std::make_shared<Platform::Session::LockStateService>("unix:path=/nonexistent/zorvik-bus");
        ex = RemoteInputExecutor::make(nullptr, RemoteInputExecutor::defaultServices(injector, lockState));
        // The display shown to the viewer is the right half of the screen.
        geometry = DisplayGeometry{UUID::random(), 2, 640, 0, 640, 800, 640, 800};
        ex->beginSession(session, geometry, true);
        // With the lock state undetermined, input is still allowed. The tests depend on this, so a
        // failure here stops them before they start.
        ASSERT_TRUE(ex->enabled);
    }
    void TearDown() override {
        // `TearDown` also runs when `SetUp` gave up early, and then there is no executor to end.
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
    // Declared before the connections and the executor, so it is destroyed after them and the
    // server outlives its clients.
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::optional<std::string> oldDisplay;
    std::unique_ptr<Platform::XInput::XTestInjector> probe;
    std::shared_ptr<Platform::XInput::XTestInjector> injector;
    std::shared_ptr<Platform::Session::LockStateService> lockState;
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
    injector->sync();
    // The shared display starts at x = 640, so x is 640 + 0.5 * 640 = 960 and y is 0.25 * 800 =
    // 200.
    EXPECT_EQ(probe->cursorPosition(), (std::pair<double, double>{960, 200}));
    auto edge = event(InputKind::mouseMove);
    edge.point = NormalizedPoint{1, 1};
    ex->handle(edge, true);
    injector->sync();
    // (1, 1) lands half a point inside the edge; the server rounds to its last pixel.
    auto p = probe->cursorPosition();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, 1279);
    EXPECT_EQ(p->second, 799);
}

// Holds a modifier, a plain key and a mouse button, then falls silent. Both sides are checked: the
// server must show the keys up, and the executor must have forgotten what it held.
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
    injector->sync();
    EXPECT_TRUE(probe->isKeyDown(56));
    EXPECT_TRUE(probe->isKeyDown(0));
    // The limit is strictly more than 2 s, so the release comes on the tick at 2.5 s.
    Platform::MainActor::loop().advance(Platform::seconds(2.5));
    injector->sync();
    EXPECT_FALSE(probe->isKeyDown(56));
    EXPECT_FALSE(probe->isKeyDown(0));
    EXPECT_TRUE(ex->keys.empty());
    EXPECT_TRUE(ex->buttons.empty());
}

TEST_F(ExecutorOnXvfb, AKeyDownWithTextStaysHeldUntilItsKeyUp) {
    Platform::LogCapture log;
    auto down = event(InputKind::keyDown);
    down.keyCode = 0;
    // Text on a key press must not turn it into a typed character with an immediate release: the
    // host would lose the hold, and with it key repeat.
    down.text = "a";
    ex->handle(down, false);
    injector->sync();
    EXPECT_TRUE(probe->isKeyDown(0));
    Platform::MainActor::loop().advance(Platform::seconds(1)); // within the 2 s watchdog
    // A repeat from the viewer. It must leave the key down, not release it, and only the `keyUp`
    // further on lets it go.
    auto again = event(InputKind::keyDown);
    again.keyCode = 0;
    again.text = "a";
    ex->handle(again, false);
    injector->sync();
    EXPECT_TRUE(probe->isKeyDown(0));
    auto up = event(InputKind::keyUp);
    up.keyCode = 0;
    ex->handle(up, false);
    injector->sync();
    EXPECT_FALSE(probe->isKeyDown(0));
}

// By default Xlib ends the process when its connection breaks. Here the host has to survive, and
// the watchdog turns the loss into disabled control.
TEST_F(ExecutorOnXvfb, ALostServerDisablesControlInsteadOfEndingTheHost) {
    auto shift = event(InputKind::keyDown);
    shift.keyCode = 56;
    ex->handle(shift, false);
    bool changed = false;
    ex->onControlAvailabilityChanged = [&] { changed = true; };
    xvfb->kill();
    Platform::MainActor::loop().advance(Platform::seconds(0.5));
    EXPECT_FALSE(ex->enabled);
    EXPECT_TRUE(changed);
    // The release can no longer reach the server, but the record is emptied all the same, so no
    // key counts as held afterwards.
    EXPECT_TRUE(ex->keys.empty());
}

namespace {
// The executor on Xvfb with logind's lock state served on a private bus.
class ExecutorWithLockState : public ExecutorOnXvfb {
protected:
    void SetUp() override {
        std::string why;
        bus = Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
        logind = std::make_unique<Testing::FakeLogind>(bus->address());
        ASSERT_TRUE(logind->ok());
        // Locked before the lock-state service is created, so the service finds a locked screen
        // from the start.
        logind->setLocked(true);
        // The base fixture still uses its own undetermined lock state, which lets its check for
        // enabled control pass. The executor is swapped for one on the private bus afterwards.
        ExecutorOnXvfb::SetUp();
        // A skip inside the base `SetUp` only returns from that function, and without a server
        // there is no injector to build on.
        if (IsSkipped()) return;
        lockState = std::make_shared<Platform::Session::LockStateService>(bus->address());
        // The first executor's session is ended before it is replaced. The new one has no session,
        // so the test has to begin one itself.
        ex->endSession();
        ex = RemoteInputExecutor::make(nullptr, RemoteInputExecutor::defaultServices(injector, lockState));
    }
    // The lock state is kept from logind's change signals, which arrive on the
    // bus's own thread in real time while the run loop's clock is virtual.
    void waitForLockState(Platform::Session::ScreenLockState wanted) {
        // Measured on the real steady clock, because virtual time does not move while this loop
        // waits. After 10 s the assertion below reports the failure.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (lockState->screenLockState() != wanted && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(lockState->screenLockState(), wanted);
    }
    std::unique_ptr<Testing::DBusDaemon> bus;
    // Declared after the bus, so it is destroyed first, while its bus is still running.
    std::unique_ptr<Testing::FakeLogind> logind;
};
} // namespace

TEST_F(ExecutorWithLockState, ALockedScreenRefusesInputUntilUnlocked) {
    ex->beginSession(session, geometry, true);
    EXPECT_FALSE(ex->enabled);
    auto a = event(InputKind::keyDown);
    a.keyCode = 0;
    ex->handle(a, false);
    injector->sync();
    EXPECT_FALSE(probe->isKeyDown(0));
    // A refused key is not recorded either; otherwise it would count as held after the unlock.
    EXPECT_TRUE(ex->keys.empty());

    logind->setLocked(false);
    waitForLockState(Platform::Session::ScreenLockState::unlocked);
    // The service already knows about the unlock, but the executor asks only on its watchdog tick.
    // Control then returns within the same session.
    Platform::MainActor::loop().advance(Platform::seconds(0.5));
    EXPECT_TRUE(ex->enabled);
    auto b = event(InputKind::keyDown);
    b.keyCode = 0;
    ex->handle(b, false);
    injector->sync();
    EXPECT_TRUE(probe->isKeyDown(0));

    // Locking again releases what is held on the next tick.
    logind->setLocked(true);
    waitForLockState(Platform::Session::ScreenLockState::locked);
    Platform::MainActor::loop().advance(Platform::seconds(0.5));
    injector->sync();
    EXPECT_FALSE(ex->enabled);
    EXPECT_FALSE(probe->isKeyDown(0));
}

// Xlib's macros clash with GoogleTest: it comes after the tests that need neither.
#include <X11/Xlib.h>

TEST_F(ExecutorOnXvfb, AnActiveScreenSaverCountsAsLockedWhereLogindCannotTell) {
    Display* dpy = XOpenDisplay(xvfb->displayName().c_str());
    ASSERT_TRUE(dpy);
    XForceScreenSaver(dpy, ScreenSaverActive);
    // Makes the server process the request before the tick, which would otherwise still find the
    // screen saver off.
    XSync(dpy, False);
    Platform::MainActor::loop().advance(Platform::seconds(0.5));
    EXPECT_FALSE(ex->enabled);
    XForceScreenSaver(dpy, ScreenSaverReset);
    XSync(dpy, False);
    Platform::MainActor::loop().advance(Platform::seconds(0.5));
    EXPECT_TRUE(ex->enabled);
    XCloseDisplay(dpy);
}
