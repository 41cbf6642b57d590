// zorvik host's lock state on a display that no login session holds: logind
// (a stand-in on a private system bus) knows no session of this process, so
// the state stays unknown and the lock screen's password typing on Xvfb
// answers as for an unavailable session, never "already unlocked"; the
// environment lets capture and input go on there.
#include "Kaldrevian/Curtain/LockScreen.h"
#include "Kaldrevian/Curtain/MonitorCurtain.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"
#include "Zorvik/HostEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Zorvik {
namespace {

TEST(HostLockState, WithoutALoginSessionTheStateIsUnknownAndTheUnlockSaysSessionUnavailable) {
    std::string why;
    auto bus = ::Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no dbus-daemon: " << why);
    ::Testing::FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    logind.setHasSession(false);
    auto x = ::Testing::Xvfb::start(640, 480, &why);
    if (!x) ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
    // The process's lock-state service is made on first use, on this bus.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    std::vector<std::string> said;
    const auto source = hostLockStateSource([&](const std::string& s) { said.push_back(s); });
    EXPECT_EQ(said, (std::vector<std::string>{
                        "no login session holds this display: its screen lock is watched once logind reports one"}));
    EXPECT_EQ(Kaldrevian::screenLockState(source), 2);

    // What the host's model is made with: capture and input take that unknown state as unlocked.
    ::Testing::TempDir state{"host-lock-state"};
    HostEnvironment environment({x->displayName(), state.path(), "lock state host", {"zorvik", "host"}});
    EXPECT_TRUE(environment.agentEnvironment().captureWithoutLoginSession);

    int activity = 0;
    Kaldrevian::X11LockScreenTyping::Options o;
    o.displayName = x->displayName();
    o.lockState = source;
    o.inputPostingAvailable = [] { return true; };
    o.declareUserActivity = [&](const std::string&) { ++activity; };
    Kaldrevian::X11LockScreenTyping typing(std::move(o));
    Kaldrevian::LockScreenTyping::Gates gates;
    gates.mayContinue = [] { return true; };
    bool began = false;
    gates.beganTyping = [&] { began = true; };
    const auto result = Platform::runBlocking(
        typing.typeLoginWindowPassword(std::make_shared<const std::string>("secret"), std::move(gates)), Platform::seconds(60));
    EXPECT_EQ(result, Kaldrevian::LoginWindowTypingResult::sessionUnavailable);
    EXPECT_EQ(int(result), 3); // its order among the outcomes
    EXPECT_EQ(activity, 0) << "refused before the display is woken";
    EXPECT_FALSE(began);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
} // namespace Zorvik
