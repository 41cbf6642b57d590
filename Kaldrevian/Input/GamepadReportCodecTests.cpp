/*
 * Pins the two gamepad encodings byte by byte: a state is packed into the 12-byte compact report,
 * and that report, not the state, is unpacked into the 20-byte input report. Most tests build a
 * state and read either the compact bytes or the result of input(), which runs both steps. The
 * malformed-report test hands hidReport raw bytes instead. The last test compares the descriptor
 * and the device properties with literals, so a change to either has to be made here too.
 */
#include "Kaldrevian/Input/GamepadReportCodec.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
namespace Codec = Kaldrevian::GamepadReportCodec;
using Platform::Bytes;

namespace {

// An enumerator's value is its bit position in the buttons mask, so reordering PadButton changes
// these masks.
std::uint16_t bit(PadButton b) { return std::uint16_t(1u << unsigned(b)); }
RemoteGamepadState pressed(std::uint16_t buttons) {
    RemoteGamepadState s;
    s.buttons = buttons;
    return s;
}
Bytes bytes(const Codec::CompactReport& r) { return Bytes(r.begin(), r.end()); }
Bytes bytes(const Codec::InputReport& r) { return Bytes(r.begin(), r.end()); }
// A refused report fails the expectation but still yields zeros, so callers can index the result
// without touching an empty optional.
Codec::InputReport input(const RemoteGamepadState& s) {
    auto c = Codec::compactReport(s);
    auto r = Codec::hidReport(c);
    EXPECT_TRUE(r);
    return r.value_or(Codec::InputReport{});
}

} // namespace

TEST(GamepadReportCodec, NeutralReports) {
    // Byte 1 is not zero at rest: its high half holds the hat, and 8 means no direction, hence
    // 0x80.
    EXPECT_EQ(bytes(Codec::compactReport({})), (Bytes{0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Bytes neutral(20, 0);
    // 0x14 is 20, the size of the report itself.
    neutral[1] = 0x14;
    EXPECT_EQ(bytes(input({})), neutral);
}

TEST(GamepadReportCodec, HatFromTheDirectionalPad) {
    using B = PadButton;
    // The hat runs clockwise from up = 0, and opposite directions cancel. The input report's
    // direction bits are rebuilt from the hat, so up + down + right gives hat 2 and then 0x08
    // alone, not the three bits that were pressed.
    struct Case {
        std::uint16_t buttons;
        std::uint8_t hat, padBits;
    } cases[] = {
        {bit(B::up), 0, 0x01},
        {std::uint16_t(bit(B::up) | bit(B::right)), 1, 0x09},
        {bit(B::right), 2, 0x08},
        {std::uint16_t(bit(B::down) | bit(B::right)), 3, 0x0A},
        {bit(B::down), 4, 0x02},
        {std::uint16_t(bit(B::down) | bit(B::left)), 5, 0x06},
        {bit(B::left), 6, 0x04},
        {std::uint16_t(bit(B::up) | bit(B::left)), 7, 0x05},
        {0, 8, 0x00},
        {std::uint16_t(bit(B::up) | bit(B::down)), 8, 0x00},
        {std::uint16_t(bit(B::left) | bit(B::right)), 8, 0x00},
        {std::uint16_t(bit(B::up) | bit(B::down) | bit(B::right)), 2, 0x08},
    };
    for (const auto& c : cases) {
        auto compact = Codec::compactReport(pressed(c.buttons));
        EXPECT_EQ(compact[1] >> 4, c.hat) << c.buttons;
        EXPECT_EQ(input(pressed(c.buttons))[2], c.padBits) << c.buttons;
    }
}

TEST(GamepadReportCodec, SticksAndTriggers) {
    RemoteGamepadState s;
    // -1 scales to -32767, which is 0x8001 and is stored low byte first. The vertical axis changes
    // sign on the way, so ly = 1 gives the same two bytes.
    s.lx = -1;
    s.ly = 1;
    auto c = Codec::compactReport(s);
    EXPECT_EQ(c[2], 0x01);
    EXPECT_EQ(c[3], 0x80);
    EXPECT_EQ(c[4], 0x01);
    EXPECT_EQ(c[5], 0x80);
    // The scale is 32767 in both directions, so -32768 is not reached from -1. Halves round away
    // from zero: 0.5 gives 16383.5 and then 16384, and -0.5 mirrors it.
    struct Case {
        double v;
        std::int16_t expected;
    } sticks[] = {{1, 32767}, {-1, -32767}, {0.5, 16384}, {-0.5, -16384}, {0, 0}, {1.0 / 32767 / 2, 1}};
    for (const auto& k : sticks) {
        RemoteGamepadState t;
        t.rx = k.v;
        t.ry = -k.v;
        auto r = Codec::compactReport(t);
        EXPECT_EQ(std::int16_t(r[6] | r[7] << 8), k.expected) << k.v;
        EXPECT_EQ(std::int16_t(r[8] | r[9] << 8), k.expected) << k.v;
    }
    // Triggers scale by 255 and round: 0.5 gives 127.5 and then 128, 0.25 gives 63.75 and then 64,
    // 0.001 gives 0.255 and then 0.
    struct TriggerCase {
        double t;
        std::uint8_t expected;
    } triggers[] = {{0.5, 128}, {1, 255}, {0, 0}, {-0.0, 0}, {0.25, 64}, {0.001, 0}};
    for (const auto& k : triggers) {
        RemoteGamepadState t;
        t.lt = k.t;
        t.rt = k.t;
        auto r = Codec::compactReport(t);
        EXPECT_EQ(r[10], k.expected) << k.t;
        EXPECT_EQ(r[11], k.expected) << k.t;
    }
    // The input report carries triggers first, then the sticks unchanged.
    s.lt = 0.5;
    s.rt = 1;
    s.rx = 0.5;
    auto in = input(s);
    EXPECT_EQ(in[4], 128);
    EXPECT_EQ(in[5], 255);
    c = Codec::compactReport(s);
    // The left stick set at the top of the test is still in s, so all four axes are compared here,
    // not just zeros.
    EXPECT_EQ(Bytes(in.begin() + 6, in.begin() + 14), Bytes(c.begin() + 2, c.begin() + 10));
    EXPECT_EQ(Bytes(in.begin() + 14, in.end()), Bytes(6, 0));
}

TEST(GamepadReportCodec, EveryButtonMovesToItsBit) {
    using B = PadButton;
    struct Case {
        B button;
        int byte;
        std::uint8_t value;
    } cases[] = {
        {B::a, 3, 0x10},  {B::b, 3, 0x20},     {B::x, 3, 0x40},  {B::y, 3, 0x80},  {B::lb, 3, 0x01},
        {B::rb, 3, 0x02}, {B::back, 2, 0x20},  {B::start, 2, 0x10}, {B::ls, 2, 0x40}, {B::rs, 2, 0x80},
        {B::up, 2, 0x01}, {B::down, 2, 0x02},  {B::left, 2, 0x04}, {B::right, 2, 0x08},
    };
    for (const auto& c : cases) {
        auto r = input(pressed(bit(c.button)));
        EXPECT_EQ(r[c.byte], c.value) << int(c.button);
        // The other button byte must stay clear, which catches a button that sets a second bit.
        EXPECT_EQ(r[c.byte == 2 ? 3 : 2], 0) << int(c.button);
    }
    // The compact report's own bytes: face, shoulders, back, start in byte 0; stick clicks in byte 1.
    EXPECT_EQ(Codec::compactReport(pressed(0xFF))[0], 0xFF);
    // 0x83 is the resting hat, 0x80, plus one bit for each stick click.
    EXPECT_EQ(Codec::compactReport(pressed(bit(B::ls) | bit(B::rs)))[1], 0x83);
}

TEST(GamepadReportCodec, MalformedCompactReportsGiveNothing) {
    Bytes good(12, 0);
    good[1] = 0x80;
    EXPECT_TRUE(Codec::hidReport(good));
    // All-zero bytes would read as hat 0, a valid direction, so the length is the sole reason for
    // refusal here.
    EXPECT_FALSE(Codec::hidReport(Bytes(11, 0)));
    EXPECT_FALSE(Codec::hidReport(Bytes(13, 0)));
    auto hat9 = good;
    // 9 is one past the last hat value. Bits 2 and 3 of the same byte, tried below, have to be
    // zero.
    hat9[1] = 0x90;
    EXPECT_FALSE(Codec::hidReport(hat9));
    auto bit2 = good;
    bit2[1] = 0x84;
    EXPECT_FALSE(Codec::hidReport(bit2));
    auto bit3 = good;
    bit3[1] = 0x88;
    EXPECT_FALSE(Codec::hidReport(bit3));
    auto hat8 = good;
    hat8[1] = 0x83; // hat 8 and both stick clicks
    EXPECT_TRUE(Codec::hidReport(hat8));
}

TEST(GamepadReportCodec, DescriptorAndDeviceProperties) {
    const Bytes expected = {
        0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x03, 0x05, 0x09, 0x15, 0x00, 0x25, 0x01,
        0x75, 0x01, 0x09, 0x0C, 0x09, 0x0D, 0x09, 0x0E, 0x09, 0x0F, 0x09, 0x09, 0x09, 0x0A, 0x09, 0x07, 0x09, 0x08,
        0x95, 0x08, 0x81, 0x02, 0x09, 0x05, 0x09, 0x06, 0x09, 0x0B, 0x95, 0x03, 0x81, 0x02, 0x95, 0x01, 0x81, 0x03,
        0x19, 0x01, 0x29, 0x04, 0x95, 0x04, 0x81, 0x02, 0x05, 0x01, 0x09, 0x32, 0x09, 0x35, 0x15, 0x00, 0x26, 0xFF,
        0x00, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0x09, 0x30, 0x09, 0x31, 0x09, 0x33, 0x09, 0x34, 0x16, 0x00, 0x80,
        0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x04, 0x81, 0x02, 0x75, 0x08, 0x95, 0x06, 0x81, 0x03, 0xC0};
    ASSERT_EQ(expected.size(), 106u);
    EXPECT_EQ(Codec::reportDescriptor(), expected);
    EXPECT_EQ(&Codec::reportDescriptor(), &Codec::reportDescriptor()); // built once

    const auto& p = Codec::deviceProperties();
    EXPECT_EQ(p.reportDescriptor, expected);
    EXPECT_EQ(p.product, "Zorvik Virtual Gamepad");
    EXPECT_EQ(p.manufacturer, "Zorvik");
    EXPECT_EQ(p.vendorID, 1118u);
    EXPECT_EQ(p.productID, 654u);
    EXPECT_EQ(p.versionNumber, 0u);
    EXPECT_EQ(p.primaryUsagePage, 1u);
    EXPECT_EQ(p.primaryUsage, 5u);
    EXPECT_EQ(p.transport, "Virtual");
}
