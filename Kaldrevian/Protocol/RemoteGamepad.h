#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Game-pad input from a viewer and the host's delivery report.
namespace Kaldrevian {

// Raw value = bit number in RemoteGamepadState::buttons.
enum class PadButton : std::uint8_t { a, b, x, y, lb, rb, back, start, ls, rs, up, down, left, right };
constexpr auto wireRawValues(PadButton) {
    using B = PadButton;
    return std::array<std::pair<B, int>, 14>{{{B::a, 0}, {B::b, 1}, {B::x, 2}, {B::y, 3}, {B::lb, 4}, {B::rb, 5}, {B::back, 6},
        {B::start, 7}, {B::ls, 8}, {B::rs, 9}, {B::up, 10}, {B::down, 11}, {B::left, 12}, {B::right, 13}}};
}

enum class PadOutput { native, keyboard };
constexpr auto wireRawValues(PadOutput) {
    return std::array<std::pair<PadOutput, std::string_view>, 2>{{{PadOutput::native, "native"}, {PadOutput::keyboard, "keyboard"}}};
}

enum class PadKey { none, w, a, s, d, q, e, r, f, space, shift, escape, enter, tab, one, two, three, four, mouseLeft, mouseRight };
constexpr auto wireRawValues(PadKey) {
    using K = PadKey;
    return std::array<std::pair<K, std::string_view>, 20>{{{K::none, "none"}, {K::w, "w"}, {K::a, "a"}, {K::s, "s"},
        {K::d, "d"}, {K::q, "q"}, {K::e, "e"}, {K::r, "r"}, {K::f, "f"}, {K::space, "space"}, {K::shift, "shift"},
        {K::escape, "escape"}, {K::enter, "enter"}, {K::tab, "tab"}, {K::one, "one"}, {K::two, "two"}, {K::three, "three"},
        {K::four, "four"}, {K::mouseLeft, "mouseLeft"}, {K::mouseRight, "mouseRight"}}};
}

struct RemoteGamepadState {
    std::uint16_t buttons = 0;
    double lx = 0, ly = 0, rx = 0, ry = 0;
    double lt = 0, rt = 0;

    bool isValid() const;
    bool isNeutral() const;
    bool isPressed(PadButton button) const;

    static auto wireFields() {
        using S = RemoteGamepadState;
        using Wire::field;
        return std::tuple{field("buttons", &S::buttons), field("lx", &S::lx), field("ly", &S::ly), field("rx", &S::rx),
                          field("ry", &S::ry), field("lt", &S::lt), field("rt", &S::rt)};
    }
    ZORVIK_WIRE_RECORD(RemoteGamepadState)
};

struct PadMapping {
    // Entries 0-13 belong to the buttons of that bit, 14 the left trigger, 15 the right trigger.
    std::vector<PadKey> keys = defaultKeys();
    PadKey up = PadKey::w;
    PadKey down = PadKey::s;
    PadKey left = PadKey::a;
    PadKey right = PadKey::d;

    static std::vector<PadKey> defaultKeys();

    static auto wireFields() {
        using M = PadMapping;
        using Wire::field;
        return std::tuple{field("keys", &M::keys), field("up", &M::up), field("down", &M::down), field("left", &M::left),
                          field("right", &M::right)};
    }
    ZORVIK_WIRE_RECORD(PadMapping)
};

struct RemoteGamepadPacket {
    std::int64_t version = 1;
    RemoteGamepadState state;
    PadOutput output = PadOutput::native;
    PadMapping mapping;
    std::optional<bool> reset;

    // The acceptance rule of a game-pad input event.
    bool isAcceptable() const;

    static auto wireFields() {
        using P = RemoteGamepadPacket;
        using Wire::field;
        return std::tuple{field("version", &P::version), field("state", &P::state), field("output", &P::output),
                          field("mapping", &P::mapping), field("reset", &P::reset)};
    }
    ZORVIK_WIRE_RECORD(RemoteGamepadPacket)
};

struct RemoteGamepadStatus {
    UUID sessionID;
    UUID epoch;
    std::uint64_t sequence = 0;
    PadOutput output = PadOutput::native;
    bool available = false;
    std::string message;

    static auto wireFields() {
        using S = RemoteGamepadStatus;
        using Wire::field;
        return std::tuple{field("sessionID", &S::sessionID), field("epoch", &S::epoch), field("sequence", &S::sequence),
                          field("output", &S::output), field("available", &S::available), field("message", &S::message)};
    }
    ZORVIK_WIRE_RECORD(RemoteGamepadStatus)
};

} // namespace Kaldrevian
