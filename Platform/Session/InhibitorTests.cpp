#include "Platform/Session/Inhibitor.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"

#include <gtest/gtest.h>

namespace {

// Inhibitor locks from the stand-in logind on a private bus (no system bus runs here).
TEST(InhibitorTest, HeldWhileTheTokenLives) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
    Testing::FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    auto idle = Platform::Session::Inhibitor::take("idle", "Zorvik", "화면 공유", "block", bus->address());
    ASSERT_TRUE(idle);
    auto sleep = Platform::Session::Inhibitor::take("sleep", "Zorvik", "정리", "delay", bus->address());
    ASSERT_TRUE(sleep);
    auto all = logind.inhibitors();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].what, "idle");
    EXPECT_EQ(all[0].who, "Zorvik");
    EXPECT_EQ(all[0].why, "화면 공유");
    EXPECT_EQ(all[0].mode, "block");
    EXPECT_EQ(logind.held("idle", "block"), 1);
    EXPECT_EQ(logind.held("sleep", "delay"), 1);
    idle.reset();
    EXPECT_EQ(logind.held("idle", "block"), 0);
    EXPECT_EQ(logind.held("sleep", "delay"), 1);
    sleep.reset();
    EXPECT_EQ(logind.held("sleep", "delay"), 0);
}

TEST(InhibitorTest, NoTokenWithoutLogind) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
    // The bus runs, but nobody owns logind's name.
    EXPECT_FALSE(Platform::Session::Inhibitor::take("idle", "Zorvik", "x", "block", bus->address()));
    EXPECT_FALSE(Platform::Session::Inhibitor::take("idle", "Zorvik", "x", "block", std::string("unix:path=/nonexistent/bus")));
}

} // namespace
