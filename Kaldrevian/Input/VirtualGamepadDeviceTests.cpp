// The virtual pad on a real kernel: skipped where /dev/uhid cannot be opened
// (containers and this build machine have none).
#include "Kaldrevian/Input/GamepadReportCodec.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

using namespace Kaldrevian;

namespace {
// The event node the kernel made for our pad, waited for at most 5 s.
std::string eventNodeNamed(const std::string& product) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (DIR* d = ::opendir("/sys/class/input")) {
            std::string found;
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind("event", 0) != 0) continue;
                std::ifstream f("/sys/class/input/" + name + "/device/name");
                std::string line;
                std::getline(f, line);
                if (line == product) found = "/dev/input/" + name;
            }
            ::closedir(d);
            if (!found.empty()) return found;
        }
        ::usleep(100'000);
    }
    return {};
}
} // namespace

TEST(VirtualGamepadDevice, AReportComesBackFromTheEventNode) {
    int probe = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "no usable /dev/uhid here: " << std::strerror(errno);
    ::close(probe);
    const auto& properties = GamepadReportCodec::deviceProperties();
    auto pad = Platform::XInput::VirtualGamepad::create(properties, nullptr,
                                                        Platform::XInput::GamepadNodes{"/dev/uhid", "/nonexistent"});
    ASSERT_TRUE(pad);
    const std::string node = eventNodeNamed(properties.product);
    ASSERT_FALSE(node.empty()) << "the kernel made no input node for the pad";
    int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << node << " cannot be read here: " << std::strerror(errno);

    RemoteGamepadState pressed;
    pressed.buttons = 1u << unsigned(PadButton::a);
    auto report = GamepadReportCodec::hidReport(GamepadReportCodec::compactReport(pressed));
    ASSERT_TRUE(report);
    ASSERT_TRUE(pad->send(*report));
    bool keyDown = false;
    for (int waits = 0; waits < 20 && !keyDown; ++waits) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        input_event e{};
        while (::read(fd, &e, sizeof e) == ssize_t(sizeof e)) keyDown = keyDown || (e.type == EV_KEY && e.value == 1);
    }
    ::close(fd);
    EXPECT_TRUE(keyDown);
}
