#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Testing {

// The person at the screen, as far as an X server without real devices can
// have one: a second XInput2 master "local" whose XTEST slaves post key,
// button and motion events. Their source device is not the core XTEST one,
// so the host takes them for local input. The master goes with the object.
class LocalInput {
public:
    explicit LocalInput(const std::string& displayName); // throws std::runtime_error
    ~LocalInput();
    LocalInput(const LocalInput&) = delete;
    LocalInput& operator=(const LocalInput&) = delete;

    void key(unsigned keycode, bool down);   // an X keycode
    void button(unsigned button, bool down); // 1 left, 3 right, 4-7 wheel
    void motion(int x, int y);               // absolute, on the screen
    void sync();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A top-level window of one colour on a connection of its own that counts
// the button presses it receives.
class ClickTarget {
public:
    ClickTarget(const std::string& displayName, int x, int y, int width, int height, std::uint32_t rgb,
                bool overrideRedirect = false); // throws std::runtime_error
    ~ClickTarget();
    ClickTarget(const ClickTarget&) = delete;
    ClickTarget& operator=(const ClickTarget&) = delete;
    std::uint32_t window() const;
    // Presses received so far, reading for at most the given time until there is one more.
    int presses(double waitSeconds);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What the X server holds about a window, read through a connection of the test's own.
struct WindowFacts {
    bool exists = false, mapped = false, overrideRedirect = false;
    int x = 0, y = 0, width = 0, height = 0;
    int inputRectangles = -1; // of the input shape; -1 without shape
};
WindowFacts windowFacts(const std::string& displayName, std::uint32_t window);
// The root's children, bottom to top.
std::vector<std::uint32_t> topLevelWindows(const std::string& displayName);
// The root window's picture as PNG, and the share of its pixels that are
// pure black; false when it cannot be taken or written.
bool saveRootPNG(const std::string& displayName, const std::string& path, double* blackFraction = nullptr);

} // namespace Testing
