#pragma once
// What the lock-screen typing's tests stand on: the test lock screen on the
// accessible desktop, a scratch folder the lock-screen allowlist can trust,
// and a recorder of the X server's key presses.
#include "testing/AccessibleDesktop.h"
#include "testing/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Testing {

std::filesystem::path testLockScreenProgram();

// A private folder under the trusted scratch base (whose folders belong to
// root or the builder and are writable by no one else, as the allowlist
// asks), removed at the end.
class TrustedScratch {
public:
    TrustedScratch(); // throws std::runtime_error
    ~TrustedScratch();
    TrustedScratch(const TrustedScratch&) = delete;
    TrustedScratch& operator=(const TrustedScratch&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // A copy of the test lock screen at path()/relative, mode 0755, its folders made 0755.
    std::filesystem::path copyLockScreen(const std::filesystem::path& relative) const;
    // The allowlist at path()/lock-screens, mode 0644.
    std::filesystem::path writeAllowlist(const std::vector<std::string>& lines) const;

private:
    std::filesystem::path path_;
};

// The lock screen (a copy of the test program) on the desktop, waited for
// until it says "ready"; null with its output in *why. `runAs`: a user to
// start it as (through setpriv), for the idle mode only.
std::unique_ptr<Child> startLockScreen(AccessibleDesktop& desktop, const std::filesystem::path& program,
                                       const std::vector<std::string>& args, std::string* why = nullptr,
                                       const std::string& runAs = {});

// The X server's raw key events (XInput 2, all master devices), in order.
class RawKeyRecorder {
public:
    struct Key {
        int keycode = 0;
        bool down = false;
        bool operator==(const Key&) const = default;
    };
    explicit RawKeyRecorder(const std::string& displayName); // throws std::runtime_error
    ~RawKeyRecorder();
    RawKeyRecorder(const RawKeyRecorder&) = delete;
    RawKeyRecorder& operator=(const RawKeyRecorder&) = delete;
    // Waits (bounded) until every event the server has handled so far has arrived.
    std::vector<Key> keys();
    void clear();
    // The keycodes that are down on the server now.
    std::vector<int> keysDown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Testing
