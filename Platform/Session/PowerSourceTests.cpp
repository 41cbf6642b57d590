#include "Platform/Session/PowerSource.h"
#include "Platform/Core/RunLoop.h"
#include "testing/DBusDaemon.h"
#include "testing/FakeUPower.h"
#include "testing/RequireServer.h"

#include <gtest/gtest.h>

namespace Platform::Session {
namespace {

using Device = Testing::FakeUPower::Device;

TEST(PowerSourceTest, ExternalPowerNeedsAPresentInternalBatteryOnLine) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
    const Device charging{"battery_BAT0", 2, true, 1, true};
    struct Row {
        const char* what;
        bool onBattery;
        std::vector<Device> devices;
        bool external;
    } rows[] = {
        {"on battery", true, {charging}, false},
        {"not on battery with no devices", false, {}, false},
        {"a present battery charging", false, {charging}, true},
        {"fully charged", false, {{"battery_BAT0", 2, true, 4, true}}, true},
        {"pending charge", false, {{"battery_BAT0", 2, true, 5, true}}, true},
        {"discharging", false, {{"battery_BAT0", 2, true, 2, true}}, false},
        {"a battery not present", false, {{"battery_BAT0", 2, true, 1, false}}, false},
        {"a mouse's battery", false, {{"battery_hidpp", 2, false, 1, true}}, false},
        {"a UPS before the battery", false, {{"ups_hiddev0", 3, true, 1, true}, charging}, true},
        {"line power only", false, {{"line_power_AC", 1, true, 1, true}}, false},
        {"the first system battery decides", false, {{"battery_BAT0", 2, true, 1, false}, {"battery_BAT1", 2, true, 1, true}}, false},
    };
    for (const auto& row : rows) {
        Testing::FakeUPower upower(bus->address(), {row.onBattery, true, true}, row.devices);
        ASSERT_TRUE(upower.ok()) << row.what;
        EXPECT_EQ(isOnExternalPower(bus->address()), row.external) << row.what;
    }
}

TEST(PowerSourceTest, RepeatedChecksKeepOneConnection) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
    Testing::FakeUPower upower(bus->address(), {false, true, false}, {{"battery_BAT0", 2, true, 1, true}});
    ASSERT_TRUE(upower.ok());
    const int before = bus->connectionsSoFar();
    ASSERT_GE(before, 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(isOnExternalPower(bus->address()));
        EXPECT_EQ(readPowerAndLid(bus->address()).lidClosed, std::optional<bool>(false));
    }
    // One kept connection for all twenty checks, then the second probe.
    EXPECT_EQ(bus->connectionsSoFar(), before + 2);
}

TEST(PowerSourceTest, WithoutUPowerNothingIsKnownAndTheObserverIsSilent) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
    EXPECT_FALSE(isOnExternalPower(bus->address()));
    const auto state = readPowerAndLid(bus->address());
    EXPECT_FALSE(state.onBattery);
    EXPECT_FALSE(state.lidClosed);
    int calls = 0;
    auto observer = PowerSourceObservation::start([&](std::optional<bool>) { ++calls; }, bus->address());
    ASSERT_TRUE(observer);
    MainActor::loop().runUntil([] { return false; }, milliseconds(200));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(PowerSourceObservation::start([](std::optional<bool>) {}, std::string("unix:path=/nonexistent/bus")));
}

TEST(PowerSourceTest, ChangesReachTheMainActorWithTheLidState) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
    Testing::FakeUPower upower(bus->address(), {false, true, false}, {{"battery_BAT0", 2, true, 1, true}});
    ASSERT_TRUE(upower.ok());
    auto state = readPowerAndLid(bus->address());
    EXPECT_EQ(state.onBattery, std::optional<bool>(false));
    EXPECT_EQ(state.lidClosed, std::optional<bool>(false));

    std::vector<std::optional<bool>> seen;
    auto observer = PowerSourceObservation::start([&](std::optional<bool> lid) { seen.push_back(lid); }, bus->address());
    ASSERT_TRUE(observer);
    upower.setLidClosed(true);
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], std::optional<bool>(true));
    upower.setOnBattery(true);
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], std::nullopt);
    upower.setDevicePresent(0, false);
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen[2], std::nullopt);
    EXPECT_EQ(readPowerAndLid(bus->address()).lidClosed, std::optional<bool>(true));
    observer.reset();
    upower.setLidClosed(false);
    MainActor::loop().runUntil([] { return false; }, milliseconds(200));
    EXPECT_EQ(seen.size(), 3u);
}

TEST(PowerSourceTest, AMachineWithoutALidHasNoLidState) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
    Testing::FakeUPower upower(bus->address(), {false, false, true}, {});
    ASSERT_TRUE(upower.ok());
    EXPECT_FALSE(readPowerAndLid(bus->address()).lidClosed);
}

} // namespace
} // namespace Platform::Session
