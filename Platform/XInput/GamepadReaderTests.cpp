// The local game pad: the evdev mapping on its own, and the reader against a
// uinput pad made by the virtual game pad (skipped where /dev/uinput does not open).
#include "Platform/XInput/GamepadReader.h"
#include "Platform/XInput/VirtualGamepad.h"

#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace Platform::XInput {
namespace {

GamepadEventMapper padMapper() {
    return GamepadEventMapper({{ABS_X, {-32768, 32767}},
                               {ABS_Y, {-32768, 32767}},
                               {ABS_RX, {-32768, 32767}},
                               {ABS_RY, {-32768, 32767}},
                               {ABS_Z, {0, 255}},
                               {ABS_RZ, {0, 255}},
                               {ABS_HAT0X, {-1, 1}},
                               {ABS_HAT0Y, {-1, 1}}});
}

TEST(GamepadEventMapper, ButtonsSticksTriggersAndTheHat) {
    struct Event {
        std::uint16_t type, code;
        std::int32_t value;
    };
    struct Row {
        const char* name;
        std::vector<Event> events;
        GamepadReading reading;
    };
    const std::vector<Row> rows = {
        {"A", {{EV_KEY, BTN_SOUTH, 1}}, {0x0001}},
        {"B X Y", {{EV_KEY, BTN_EAST, 1}, {EV_KEY, BTN_WEST, 1}, {EV_KEY, BTN_NORTH, 1}}, {0x000E}},
        {"shoulders, back, start, thumbs",
         {{EV_KEY, BTN_TL, 1}, {EV_KEY, BTN_TR, 1}, {EV_KEY, BTN_SELECT, 1}, {EV_KEY, BTN_START, 1}, {EV_KEY, BTN_THUMBL, 1},
          {EV_KEY, BTN_THUMBR, 1}},
         {0x03F0}},
        {"the hat up and left", {{EV_ABS, ABS_HAT0Y, -1}, {EV_ABS, ABS_HAT0X, -1}}, {0x1400}},
        {"the hat down and right", {{EV_ABS, ABS_HAT0Y, 1}, {EV_ABS, ABS_HAT0X, 1}}, {0x2800}},
        {"d-pad keys", {{EV_KEY, BTN_DPAD_UP, 1}, {EV_KEY, BTN_DPAD_RIGHT, 1}}, {0x2400}},
        {"left stick fully up and right", {{EV_ABS, ABS_Y, -32768}, {EV_ABS, ABS_X, 32767}}, {0, 1.0, 1.0}},
        {"right stick fully down and left", {{EV_ABS, ABS_RY, 32767}, {EV_ABS, ABS_RX, -32768}}, {0, 0, 0, -1.0, -1.0}},
        {"sticks at rest", {{EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, -1}}, {}},
        {"triggers", {{EV_ABS, ABS_Z, 255}, {EV_ABS, ABS_RZ, 51}}, {0, 0, 0, 0, 0, 1.0, 0.2}},
        {"an unknown key", {{EV_KEY, KEY_A, 1}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto mapper = padMapper();
        for (const auto& e : row.events) EXPECT_FALSE(mapper.apply(e.type, e.code, e.value)) << "only a report's end gives a reading";
        auto reading = mapper.apply(EV_SYN, SYN_REPORT, 0);
        if (row.reading == GamepadReading{}) {
            EXPECT_FALSE(reading) << "nothing changed";
            continue;
        }
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->buttons, row.reading.buttons);
        EXPECT_DOUBLE_EQ(reading->lx, row.reading.lx);
        EXPECT_DOUBLE_EQ(reading->ly, row.reading.ly);
        EXPECT_DOUBLE_EQ(reading->rx, row.reading.rx);
        EXPECT_DOUBLE_EQ(reading->ry, row.reading.ry);
        EXPECT_DOUBLE_EQ(reading->lt, row.reading.lt);
        EXPECT_DOUBLE_EQ(reading->rt, row.reading.rt);
        // The same report again is not a change; the release is.
        EXPECT_FALSE(mapper.apply(EV_SYN, SYN_REPORT, 0));
    }
    auto mapper = padMapper();
    mapper.apply(EV_KEY, BTN_SOUTH, 1);
    mapper.apply(EV_SYN, SYN_REPORT, 0);
    mapper.apply(EV_KEY, BTN_SOUTH, 0);
    EXPECT_EQ(mapper.apply(EV_SYN, SYN_REPORT, 0), std::optional<GamepadReading>(GamepadReading{}));
}

TEST(GamepadReader, NodesThatAreNotAGamePadAreRefused) {
    std::string why;
    EXPECT_FALSE(GamepadReader::open("/dev/null", {}, {}, &why));
    EXPECT_NE(why.find("not a game pad"), std::string::npos) << why;
    EXPECT_FALSE(GamepadReader::open("/nonexistent/event0", {}, {}, &why));
    EXPECT_NE(why.find("/nonexistent/event0"), std::string::npos) << why;
    EXPECT_FALSE(GamepadReader::open("auto", {}, {}, &why, "/nonexistent"));
    EXPECT_NE(why.find("no game pad"), std::string::npos) << why;
}

// A 20-byte report of the virtual pad: A and the left stick's y.
std::vector<std::uint8_t> report(bool a, std::int16_t y) {
    std::vector<std::uint8_t> r(20, 0);
    r[1] = 0x14;
    r[3] = a ? 0x10 : 0;
    r[8] = std::uint8_t(std::uint16_t(y) & 0xff);
    r[9] = std::uint8_t(std::uint16_t(y) >> 8);
    return r;
}

TEST(GamepadReader, AUInputPadPressingAAndTheStickUpThenRemoved) {
    std::string why;
    GamepadNodes nodes;
    nodes.uhid = "/nonexistent/uhid"; // the uinput backend: its node appears under /dev/input
    auto pad = VirtualGamepad::create(GamepadDeviceProperties{{0x05}, "Zorvik Test Pad", "Zorvik", 0x5a4b, 9, 1, 1, 5, "Virtual"},
                                      &why, nodes);
    if (!pad) GTEST_SKIP() << "/dev/uinput does not open here: " << why;
    ASSERT_EQ(pad->backend(), VirtualGamepad::Backend::uinput);
    // udev needs a moment to make the node.
    std::unique_ptr<GamepadReader> reader;
    std::vector<GamepadReading> readings;
    std::vector<std::string> losses;
    auto& loop = MainActor::loop();
    for (int i = 0; i < 50 && !reader; ++i) {
        reader = GamepadReader::open("auto", [&](const GamepadReading& r) { readings.push_back(r); },
                                     [&](const std::string& reason) { losses.push_back(reason); }, &why);
        if (!reader) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reader) << why;
    auto r = report(true, -32768);
    ASSERT_TRUE(pad->send(r));
    ASSERT_TRUE(loop.runUntil([&] { return !readings.empty() && readings.back().buttons == 0x0001 && readings.back().ly == 1.0; },
                              seconds(5)));
    readings.clear();
    pad.reset();
    ASSERT_TRUE(loop.runUntil([&] { return !losses.empty() && !readings.empty(); }, seconds(5)));
    loop.runUntil([] { return false; }, seconds(0.2));
    EXPECT_EQ(losses.size(), 1u);
    // The kernel may let go of the keys itself before the node goes; the
    // neutral reading comes once, last.
    EXPECT_EQ(std::count(readings.begin(), readings.end(), GamepadReading{}), 1);
    EXPECT_EQ(readings.back(), GamepadReading{});
}

} // namespace
} // namespace Platform::XInput
