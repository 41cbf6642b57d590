#pragma once
#include "Platform/Core/ByteTypes.h"
#include <cstdint>
#include <memory>
#include <string>

namespace Platform::XInput {

// A device's name and ids (an empty name: the kind's own).
struct UInputIdentity {
    std::string name;
    std::uint16_t vendor = 0, product = 0, version = 0;
};

// Virtual kernel input devices through /dev/uinput, for what XTEST cannot
// express: a pen with pressure and tilt, smooth (high-resolution) scroll, and
// a game pad where the HID user-device interface is missing.
// open() gives nothing where /dev/uinput is missing or not writable.
class UInputDevice {
public:
    enum class Kind { pen, scroll, gamepad };
    using Identity = UInputIdentity;
    static std::unique_ptr<UInputDevice> open(Kind kind, const std::string& path = "/dev/uinput",
                                              const Identity& identity = {});
    ~UInputDevice();

    // Pen: position as fractions 0...1 of the screen, pressure 0...1, tilt -1...1.
    bool pen(bool inRange, double x, double y, double pressure, double tiltX, double tiltY, bool touching);
    // Scroll in pixels; one wheel notch is taken as 10 pixels.
    bool scroll(double pixelsVertical, double pixelsHorizontal);
    // Game pad: one 20-byte input report of the virtual game pad (gamepadEvents).
    bool gamepad(ByteView inputReport);

private:
    UInputDevice(int fd, Kind kind) : fd_(fd), kind_(kind) {}
    bool emit(std::uint16_t type, std::uint16_t code, std::int32_t value);
    int fd_;
    Kind kind_;
    double remainderV_ = 0, remainderH_ = 0;
};

} // namespace Platform::XInput
