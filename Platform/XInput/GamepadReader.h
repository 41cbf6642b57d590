#pragma once
// This computer's own game pad, read from its evdev node, as the plain state
// a viewer forwards: fourteen button bits, sticks -1...1 with y up, triggers
// 0...1. The state is the wire's game-pad state field for field; the viewer
// copies it over (this layer does not know the protocol's types).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Platform {
class DispatchQueue;
}

namespace Platform::XInput {

struct GamepadReading {
    // Bit n: a, b, x, y, lb, rb, back, start, ls, rs, up, down, left, right.
    std::uint16_t buttons = 0;
    double lx = 0, ly = 0, rx = 0, ry = 0;
    double lt = 0, rt = 0;
    bool operator==(const GamepadReading&) const = default;
};

// The evdev events of one node turned into readings. Pure, so the mapping is
// tested without a device.
class GamepadEventMapper {
public:
    struct AxisRange {
        int minimum = 0, maximum = 0;
    };
    // The ranges of the node's absolute axes by ABS_* code (its input_absinfo).
    explicit GamepadEventMapper(std::map<std::uint16_t, AxisRange> ranges) : ranges_(std::move(ranges)) {}
    // One event; at a report's end, the reading when it differs from the last given.
    std::optional<GamepadReading> apply(std::uint16_t type, std::uint16_t code, std::int32_t value);
    const GamepadReading& current() const { return current_; }

private:
    double stick(std::uint16_t code, std::int32_t value) const;
    double trigger(std::uint16_t code, std::int32_t value) const;
    std::map<std::uint16_t, AxisRange> ranges_;
    GamepadReading current_, given_;
};

class GamepadReader {
public:
    // Runs on the main actor: each changed reading, and once the node's loss
    // (then a neutral reading follows, so held buttons are released).
    using ReadingHandler = std::function<void(const GamepadReading&)>;
    using LossHandler = std::function<void(const std::string& reason)>;

    // `device` is a node path or "auto" (the first node under /dev/input with
    // BTN_GAMEPAD and both sticks). None with the reason when nothing opens.
    static std::unique_ptr<GamepadReader> open(const std::string& device, ReadingHandler onReading, LossHandler onLoss,
                                               std::string* why = nullptr, const std::string& directory = "/dev/input");
    // The first game-pad node of `directory` in name order; none without one.
    static std::optional<std::string> findGamepad(const std::string& directory = "/dev/input");
    ~GamepadReader();
    GamepadReader(const GamepadReader&) = delete;
    GamepadReader& operator=(const GamepadReader&) = delete;

    const std::string& path() const { return path_; }

private:
    GamepadReader() = default;
    struct State;
    std::shared_ptr<State> state_;
    std::string path_;
    std::unique_ptr<DispatchQueue> queue_;
};

} // namespace Platform::XInput
