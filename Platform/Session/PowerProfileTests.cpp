// The power profile read over a private bus from a stand-in
// power-profiles-daemon (no system bus runs here).
#include "Platform/Session/PowerProfile.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"

#include <cstdlib>
#include <gtest/gtest.h>

using Platform::Session::activePowerProfile;
using Platform::Session::lowPowerMode;

namespace {

class PowerProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus = Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
        if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved = v;
    }
    void TearDown() override {
        if (saved) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
        else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    std::unique_ptr<Testing::DBusDaemon> bus;
    std::optional<std::string> saved;
};

TEST_F(PowerProfileTest, OnlyThePowerSaverProfileIsLowPower) {
    Testing::FakePowerProfiles daemon(bus->address(), "power-saver");
    ASSERT_TRUE(daemon.ok());
    EXPECT_EQ(activePowerProfile(bus->address()), std::optional<std::string>("power-saver"));
    EXPECT_TRUE(lowPowerMode(bus->address()));
    for (const char* other : {"balanced", "performance", "Power-Saver", ""}) {
        daemon.setProfile(other);
        EXPECT_EQ(activePowerProfile(bus->address()), std::optional<std::string>(other));
        EXPECT_FALSE(lowPowerMode(bus->address())) << other;
    }
    daemon.setProfile("power-saver");
    EXPECT_TRUE(lowPowerMode(bus->address())); // read again each time
}

TEST_F(PowerProfileTest, TheSystemBusAddressFromTheEnvironmentIsUsed) {
    Testing::FakePowerProfiles daemon(bus->address(), "power-saver");
    ASSERT_TRUE(daemon.ok());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    EXPECT_TRUE(lowPowerMode());
}

TEST_F(PowerProfileTest, NoServiceOrNoBusReadsAsOff) {
    EXPECT_FALSE(activePowerProfile(bus->address()));
    EXPECT_FALSE(lowPowerMode(bus->address()));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zorvik-no-bus", 1);
    EXPECT_FALSE(activePowerProfile());
    EXPECT_FALSE(lowPowerMode());
}

} // namespace
