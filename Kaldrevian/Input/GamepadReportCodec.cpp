#include "Kaldrevian/Input/GamepadReportCodec.h"
#include <cmath>

namespace Kaldrevian::GamepadReportCodec {

namespace {

void putLE16(std::uint8_t* out, std::int16_t v) {
    const auto u = std::uint16_t(v);
    out[0] = std::uint8_t(u & 0xFF);
    out[1] = std::uint8_t(u >> 8);
}

std::int16_t stick(double v) {
    if (v >= 1) return 32767;
    return std::int16_t(std::lround(std::max(v, -1.0) * 32767)); // lround: halves away from zero
}

std::uint8_t trigger(double t) { return std::uint8_t(std::lround(t * 255)); }

bool down(std::uint16_t buttons, PadButton b) { return (buttons >> unsigned(b) & 1u) != 0; }

} // namespace

std::uint8_t hat(std::uint16_t buttons) {
    const bool up = down(buttons, PadButton::up), dn = down(buttons, PadButton::down);
    const bool left = down(buttons, PadButton::left), right = down(buttons, PadButton::right);
    const int x = right && !left ? 1 : left && !right ? -1 : 0;
    const int y = up && !dn ? 1 : dn && !up ? -1 : 0;
    // Indexed by (x + 1) * 3 + (y + 1).
    static constexpr std::uint8_t table[9] = {5, 6, 7, 4, 8, 0, 3, 2, 1};
    return table[(x + 1) * 3 + (y + 1)];
}

CompactReport compactReport(const RemoteGamepadState& s) {
    CompactReport r{};
    r[0] = std::uint8_t(s.buttons & 0xFF);
    r[1] = std::uint8_t(hat(s.buttons) * 16 + (s.buttons >> 8 & 0x3));
    putLE16(&r[2], stick(s.lx));
    putLE16(&r[4], stick(-s.ly));
    putLE16(&r[6], stick(s.rx));
    putLE16(&r[8], stick(-s.ry));
    r[10] = trigger(s.lt);
    r[11] = trigger(s.rt);
    return r;
}

std::optional<InputReport> hidReport(Platform::ByteView c) {
    if (c.size() != 12 || (c[1] & 0x0C) != 0 || c[1] > 143) return std::nullopt;
    const unsigned bits = unsigned(c[0]) | unsigned(c[1] & 0x3) << 8;
    // Compact bit → input-report bit.
    static constexpr unsigned moves[10] = {12, 13, 14, 15, 8, 9, 5, 4, 6, 7};
    std::uint16_t word = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (bits >> i & 1u) word |= std::uint16_t(1u << moves[i]);
    }
    const unsigned h = c[1] >> 4;
    if (h == 0 || h == 1 || h == 7) word |= 1u << 0; // up
    if (h == 3 || h == 4 || h == 5) word |= 1u << 1; // down
    if (h == 5 || h == 6 || h == 7) word |= 1u << 2; // left
    if (h == 1 || h == 2 || h == 3) word |= 1u << 3; // right
    InputReport r{};
    r[0] = 0x00;
    r[1] = 0x14;
    r[2] = std::uint8_t(word & 0xFF);
    r[3] = std::uint8_t(word >> 8);
    r[4] = c[10];
    r[5] = c[11];
    for (int i = 0; i < 8; ++i) r[6 + i] = c[2 + i];
    return r;
}

const Platform::Bytes& reportDescriptor() {
    static const Platform::Bytes descriptor = {
        0x05, 0x01, 0x09, 0x05, 0xA1, 0x01,                   // generic desktop, game pad, application
        0x75, 0x08, 0x95, 0x02, 0x81, 0x03,                   // bytes 0-1: constant
        0x05, 0x09, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,       // buttons, 0...1, one bit each
        0x09, 0x0C, 0x09, 0x0D, 0x09, 0x0E, 0x09, 0x0F, 0x09, 0x09, 0x09, 0x0A, 0x09, 0x07, 0x09, 0x08,
        0x95, 0x08, 0x81, 0x02,                               // byte 2: pad, start, back, stick clicks
        0x09, 0x05, 0x09, 0x06, 0x09, 0x0B, 0x95, 0x03, 0x81, 0x02, // byte 3 bits 0-2: shoulders, guide
        0x95, 0x01, 0x81, 0x03,                               // byte 3 bit 3: constant
        0x19, 0x01, 0x29, 0x04, 0x95, 0x04, 0x81, 0x02,       // byte 3 bits 4-7: face buttons
        0x05, 0x01, 0x09, 0x32, 0x09, 0x35, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, // triggers
        0x09, 0x30, 0x09, 0x31, 0x09, 0x33, 0x09, 0x34, 0x16, 0x00, 0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x04,
        0x81, 0x02,                                           // sticks
        0x75, 0x08, 0x95, 0x06, 0x81, 0x03,                   // bytes 14-19: constant
        0xC0,
    };
    return descriptor;
}

const Platform::XInput::GamepadDeviceProperties& deviceProperties() {
    static const Platform::XInput::GamepadDeviceProperties properties{
        reportDescriptor(), "Zorvik Virtual Gamepad", "Zorvik", 1118, 654, 0, 1, 5, "Virtual"};
    return properties;
}

} // namespace Kaldrevian::GamepadReportCodec
