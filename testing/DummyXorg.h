#pragma once
// A real Xorg with the dummy video driver for a test: 16 outputs DUMMY0…15
// (DUMMY1…15 disconnected), 16 CRTCs, output properties. It writes a scratch
// xorg.conf, starts Xorg on a display number it reports itself (-displayfd)
// and stops it by its pid.
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

namespace Testing {

class DummyXorg {
public:
    // Null (with the reason) when Xorg or the dummy driver is missing or Xorg will not start.
    static std::unique_ptr<DummyXorg> start(const std::filesystem::path& scratch, std::string* why = nullptr);
    ~DummyXorg();
    DummyXorg(const DummyXorg&) = delete;
    DummyXorg& operator=(const DummyXorg&) = delete;
    const std::string& displayName() const { return name_; }
    pid_t pid() const { return pid_; }

private:
    DummyXorg(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
    pid_t pid_;
    std::string name_;
};

} // namespace Testing
