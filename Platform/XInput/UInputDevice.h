#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace Platform::XInput {

// Virtual kernel input devices through /dev/uinput, for what XTEST cannot
// express: a pen with pressure and tilt, and smooth (high-resolution) scroll.
// open() gives nothing where /dev/uinput is missing or not writable.
class UInputDevice {
public:
    enum class Kind { pen, scroll };
    static std::unique_ptr<UInputDevice> open(Kind kind, const std::string& path = "/dev/uinput");
    ~UInputDevice();

    // Pen: position as fractions 0...1 of the screen, pressure 0...1, tilt -1...1.
    bool pen(bool inRange, double x, double y, double pressure, double tiltX, double tiltY, bool touching);
    // Scroll in pixels; one wheel notch is taken as 10 pixels.
    bool scroll(double pixelsVertical, double pixelsHorizontal);

private:
    UInputDevice(int fd, Kind kind) : fd_(fd), kind_(kind) {}
    bool emit(std::uint16_t type, std::uint16_t code, std::int32_t value);
    int fd_;
    Kind kind_;
    double remainderV_ = 0, remainderH_ = 0;
};

} // namespace Platform::XInput
