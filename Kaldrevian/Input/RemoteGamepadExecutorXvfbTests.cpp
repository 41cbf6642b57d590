// The game-pad executor's keyboard output on a private X server, through the
// input executor's default services (XTEST).
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Core/Clock.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;

namespace {
// Two connections to one private server: the executor posts through `injector`, and `probe` only
// reads back what the server holds. Time for the pad is the `now` member, so it moves only when a
// test moves it.
class GamepadOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(1280, 800, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        probe = Platform::XInput::XTestInjector::open(xvfb->displayName());
        ASSERT_TRUE(probe);
        injector = Platform::XInput::XTestInjector::make(xvfb->displayName());
        lockState = std::make_shared<Platform::Session::LockStateService>("unix:path=/nonexistent/zorvik-bus");
        auto services = RemoteInputExecutor::gamepadServices(RemoteInputExecutor::defaultServices(injector, lockState));
        // Replaced before the executor is built from these services. The lambda reads the
        // fixture's `now` at each call, so a later change to `now` is seen at once.
        services.clock = [this] { return now; };
        pad = std::make_shared<RemoteGamepadExecutor>(services);
    }
    void TearDown() override {
        // `pad` is null when SetUp stopped before its last line, for example when the server did
        // not start.
        if (pad) pad->endSession();
    }
    InputEvent packet(RemoteGamepadState state) {
        InputEvent e;
        e.kind = InputKind::gamepad;
        // Numbers start at 1 and rise by one per packet, so no two packets of a test share a
        // sequence.
        e.sequence = ++sequence;
        RemoteGamepadPacket p;
        p.output = PadOutput::keyboard;
        p.state = state;
        e.gamepad = p;
        return e;
    }
    Platform::ScopedVirtualClock clock;
    double now = 50;
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::unique_ptr<Platform::XInput::XTestInjector> probe;
    std::shared_ptr<Platform::XInput::XTestInjector> injector;
    std::shared_ptr<Platform::Session::LockStateService> lockState;
    std::shared_ptr<RemoteGamepadExecutor> pad;
    std::uint64_t sequence = 0;
};
} // namespace

TEST_F(GamepadOnXvfb, ButtonAPressesSpaceOnTheServerAndReleasingLetsGo) {
    RemoteGamepadState a;
    a.buttons = 1; // bit 0: A, space under the default mapping
    pad->handle(packet(a));
    // X gives no order between two connections, so the injector's requests are synced before the
    // probe asks for the result.
    injector->sync();
    EXPECT_TRUE(probe->isKeyDown(49));
    pad->handle(packet(RemoteGamepadState{}));
    injector->sync();
    EXPECT_FALSE(probe->isKeyDown(49));
}

TEST_F(GamepadOnXvfb, MouseLookMovesThePointer) {
    injector->post([] {
        Platform::XInput::SyntheticEvent e;
        e.type = Platform::XInput::SyntheticEvent::mouseMoved;
        e.x = 600;
        e.y = 400;
        return e;
    }());
    injector->sync();
    RemoteGamepadState look;
    look.rx = 1;
    look.ry = -1;
    pad->handle(packet(look));
    now += 1.0 / 60;
    pad->tick();
    injector->sync();
    // One 1/60 s step at full tilt moves 15 on each axis, which is 900 a second. `ry` of -1 moves
    // the pointer down, since y grows downwards.
    EXPECT_EQ(probe->cursorPosition(), (std::pair<double, double>{615, 415}));
    now += 0.1;
    pad->handle(packet(look));
    pad->tick();
    injector->sync();
    // Another 0.1 s adds 45, not 90: the gap pays out only 0.05 s of movement at the speed above.
    EXPECT_EQ(probe->cursorPosition(), (std::pair<double, double>{660, 460}));
}

TEST_F(GamepadOnXvfb, WithoutTheServerTheTickEndsThePadSession) {
    RemoteGamepadState a;
    a.buttons = 1;
    pad->handle(packet(a));
    ASSERT_TRUE(pad->activeOutput);
    // The button is still down when the server goes away. The next tick has to clear the held keys
    // and the active output although no release can arrive any more.
    xvfb->kill();
    now += 1.0 / 60;
    pad->tick();
    EXPECT_FALSE(pad->activeOutput);
    EXPECT_TRUE(pad->keys.empty());
}
