#include "Platform/X11/HostProbes.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

using Platform::X11::HostProbe;

// Many questions, one connection; a server that went away and came back
// under the same name is answered again on a new one.
TEST(HostProbe, KeepsOneConnectionAndFindsARestartedServer) {
    std::string why;
    auto server = Testing::Xvfb::start(64, 48, &why);
    if (!server) ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
    const int number = server->displayNumber();
    HostProbe probe(server->displayName());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(probe.screenCapturePreflight());
        ASSERT_TRUE(probe.inputPostingAvailable());
    }
    EXPECT_EQ(probe.opened(), 1);

    ASSERT_TRUE(server->kill());
    EXPECT_FALSE(probe.inputPostingAvailable());
    EXPECT_FALSE(probe.screenCapturePreflight());

    server = Testing::Xvfb::start(64, 48, &why, number);
    ASSERT_TRUE(server) << why;
    EXPECT_TRUE(probe.screenCapturePreflight());
    EXPECT_TRUE(probe.inputPostingAvailable());
    const int afterReturn = probe.opened();
    EXPECT_TRUE(probe.screenCapturePreflight());
    EXPECT_EQ(probe.opened(), afterReturn);
}

TEST(HostProbe, NoServerNoCaptureNoInput) {
    HostProbe probe(std::string(":32765"));
    EXPECT_FALSE(probe.screenCapturePreflight());
    EXPECT_FALSE(probe.inputPostingAvailable());
}
