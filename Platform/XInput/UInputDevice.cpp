#include "Platform/XInput/UInputDevice.h"
#include "Platform/XInput/VirtualGamepad.h"
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Platform::XInput {

namespace {
constexpr int kAbsMax = 65535;
constexpr int kPressureMax = 4095;
constexpr int kHiResPerNotch = 120;
constexpr double kPixelsPerNotch = 10.0;

bool absAxis(int fd, std::uint16_t code, int min, int max) {
    uinput_abs_setup s{};
    s.code = code;
    s.absinfo.minimum = min;
    s.absinfo.maximum = max;
    return ioctl(fd, UI_ABS_SETUP, &s) == 0;
}

bool setUpGamepad(int fd) {
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0;
    for (int code : {BTN_SOUTH, BTN_EAST, BTN_WEST, BTN_NORTH, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_THUMBL, BTN_THUMBR})
        ok = ok && ioctl(fd, UI_SET_KEYBIT, code) == 0;
    for (int code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) ok = ok && absAxis(fd, std::uint16_t(code), -32768, 32767);
    for (int code : {ABS_Z, ABS_RZ}) ok = ok && absAxis(fd, std::uint16_t(code), 0, 255);
    for (int code : {ABS_HAT0X, ABS_HAT0Y}) ok = ok && absAxis(fd, std::uint16_t(code), -1, 1);
    return ok;
}
} // namespace

std::unique_ptr<UInputDevice> UInputDevice::open(Kind kind, const std::string& path, const Identity& identity) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    bool ok = true;
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x5a4b;
    if (kind == Kind::pen) {
        ok &= ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_KEYBIT, BTN_TOOL_PEN) == 0 &&
              ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH) == 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 &&
              ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_POINTER) == 0;
        ok &= absAxis(fd, ABS_X, 0, kAbsMax) && absAxis(fd, ABS_Y, 0, kAbsMax) && absAxis(fd, ABS_PRESSURE, 0, kPressureMax) &&
              absAxis(fd, ABS_TILT_X, -90, 90) && absAxis(fd, ABS_TILT_Y, -90, 90);
        std::strncpy(setup.name, "Zorvik Virtual Pen", UINPUT_MAX_NAME_SIZE - 1);
        setup.id.product = 1;
    } else if (kind == Kind::gamepad) {
        ok &= setUpGamepad(fd);
        std::strncpy(setup.name, "Zorvik Virtual Gamepad", UINPUT_MAX_NAME_SIZE - 1);
        setup.id.product = 3;
    } else {
        ok &= ioctl(fd, UI_SET_EVBIT, EV_REL) == 0 && ioctl(fd, UI_SET_RELBIT, REL_WHEEL) == 0 &&
              ioctl(fd, UI_SET_RELBIT, REL_HWHEEL) == 0 && ioctl(fd, UI_SET_RELBIT, REL_WHEEL_HI_RES) == 0 &&
              ioctl(fd, UI_SET_RELBIT, REL_HWHEEL_HI_RES) == 0;
        std::strncpy(setup.name, "Zorvik Virtual Scroll", UINPUT_MAX_NAME_SIZE - 1);
        setup.id.product = 2;
    }
    if (!identity.name.empty()) {
        std::memset(setup.name, 0, sizeof setup.name);
        std::strncpy(setup.name, identity.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
        setup.id.vendor = identity.vendor;
        setup.id.product = identity.product;
        setup.id.version = identity.version;
    }
    ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
    if (!ok) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<UInputDevice>(new UInputDevice(fd, kind));
}

UInputDevice::~UInputDevice() {
    ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
}

bool UInputDevice::emit(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    return ::write(fd_, &e, sizeof e) == ssize_t(sizeof e);
}

bool UInputDevice::pen(bool inRange, double x, double y, double pressure, double tiltX, double tiltY, bool touching) {
    if (kind_ != Kind::pen) return false;
    auto clamp01 = [](double v) { return std::isfinite(v) ? std::fmin(1.0, std::fmax(0.0, v)) : 0.0; };
    auto tilt = [](double v) { return std::int32_t(std::lround(std::isfinite(v) ? std::fmax(-1.0, std::fmin(1.0, v)) * 90 : 0)); };
    bool ok = emit(EV_KEY, BTN_TOOL_PEN, inRange ? 1 : 0);
    if (inRange) {
        ok &= emit(EV_ABS, ABS_X, std::int32_t(std::lround(clamp01(x) * kAbsMax)));
        ok &= emit(EV_ABS, ABS_Y, std::int32_t(std::lround(clamp01(y) * kAbsMax)));
        ok &= emit(EV_ABS, ABS_PRESSURE, std::int32_t(std::lround(clamp01(pressure) * kPressureMax)));
        ok &= emit(EV_ABS, ABS_TILT_X, tilt(tiltX));
        ok &= emit(EV_ABS, ABS_TILT_Y, tilt(tiltY));
    }
    ok &= emit(EV_KEY, BTN_TOUCH, inRange && touching ? 1 : 0);
    ok &= emit(EV_SYN, SYN_REPORT, 0);
    return ok;
}

bool UInputDevice::scroll(double v, double h) {
    if (kind_ != Kind::scroll) return false;
    bool ok = true;
    auto axis = [&](double pixels, double& remainder, std::uint16_t hiRes, std::uint16_t notch) {
        double units = pixels / kPixelsPerNotch * kHiResPerNotch + remainder;
        auto whole = std::int32_t(std::trunc(units));
        remainder = units - whole;
        if (!whole) return;
        ok &= emit(EV_REL, hiRes, whole);
        // Clients that only read whole notches still see one for every 120 units.
        if (auto notches = whole / kHiResPerNotch) ok &= emit(EV_REL, notch, notches);
    };
    axis(v, remainderV_, REL_WHEEL_HI_RES, REL_WHEEL);
    axis(-h, remainderH_, REL_HWHEEL_HI_RES, REL_HWHEEL);
    ok &= emit(EV_SYN, SYN_REPORT, 0);
    return ok;
}

bool UInputDevice::gamepad(ByteView report) {
    if (kind_ != Kind::gamepad) return false;
    auto events = gamepadEvents(report);
    if (!events) return false;
    bool ok = true;
    for (const auto& e : *events) ok &= emit(e.type, e.code, e.value);
    return ok;
}

} // namespace Platform::XInput
