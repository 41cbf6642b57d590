#pragma once
#include <cstdint>
#include <memory>
#include "testing/RequireServer.h"
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace Testing {

// A private X server for a test: Xvfb on a display number it picks itself
// (-displayfd), stopped by its pid when the object goes. It is also killed
// when the thread that started it ends (PR_SET_PDEATHSIG), so a test process
// that dies or _exits takes its server with it: start it from a thread that
// outlives it (the test's own).
class Xvfb {
public:
    // Returns null (with the reason in *why) when Xvfb cannot be started.
    // display: the number to serve (a server coming back), or -1 for any free one.
    static std::unique_ptr<Xvfb> start(int width, int height, std::string* why = nullptr, int display = -1);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& displayName() const { return name_; } // ":N"
    int displayNumber() const { return std::stoi(name_.substr(1)); }
    pid_t pid() const { return pid_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Ends the server now (for tests of a lost server). Its display number
    // stays held by this object, so that no server another test starts
    // answers under the dead one's name; start(..., number) takes it back.
    // False when the number could not be held (another server took it first).
    bool kill();

private:
    Xvfb(pid_t pid, std::string name, int width, int height) : pid_(pid), name_(std::move(name)), width_(width), height_(height) {}
    pid_t pid_;
    int heldSocket_ = -1;
    std::string name_;
    int width_, height_;
};

// Draws on an X server through its own connection: filled rectangles on the
// root window and plain top-level windows that name this process.
class XDrawing {
public:
    explicit XDrawing(const std::string& displayName); // throws std::runtime_error
    ~XDrawing();
    XDrawing(const XDrawing&) = delete;
    XDrawing& operator=(const XDrawing&) = delete;

    // Colours are 0xRRGGBB.
    void fillRoot(int x, int y, int width, int height, std::uint32_t rgb);
    // Paints 32-bit BGRA pixels (row stride `stride` bytes) onto the root window at x, y.
    void putRoot(int x, int y, int width, int height, const std::uint8_t* bgra, int stride);
    std::uint32_t createWindow(int x, int y, int width, int height, std::uint32_t rgb, bool namePid = true,
                               bool mapped = true);
    void mapWindow(std::uint32_t window);
    void moveWindow(std::uint32_t window, int x, int y);
    void raiseWindow(std::uint32_t window);
    void destroyWindow(std::uint32_t window);
    void warpPointer(int x, int y);
    // A UTF8_STRING property of the window.
    void setTextProperty(std::uint32_t window, const std::string& name, const std::string& value);
    // Names the window active on the root, as a window manager does when it takes the focus.
    void activate(std::uint32_t window);
    // The window's cursor: one of the cursor theme's (XCURSOR_THEME), or one made
    // of premultiplied 0xAARRGGBB pixels.
    bool defineThemeCursor(std::uint32_t window, const std::string& name);
    void defineCursor(std::uint32_t window, int width, int height, int hotX, int hotY, const std::vector<std::uint32_t>& argb);
    // RandR 1.5 monitors: defines the named monitor (a new name) over a
    // rectangle of the screen, or deletes it. A monitor given the screen's
    // first output replaces the server's automatic monitor for it; one
    // without outputs is known by its name atom | 0x40000000.
    void setMonitor(const std::string& name, int x, int y, int width, int height, bool primary = false,
                    bool firstOutput = false);
    void deleteMonitor(const std::string& name);
    // The screen's colour at a point, as the server holds it (0xRRGGBB).
    std::uint32_t pixelAt(int x, int y);
    void sync();
    // Adds a mode of the size to the screen's first output (XRRCreateMode,
    // XRRAddOutputMode); returns its id.
    std::uint32_t addOutputMode(int width, int height);
    // Replaces the root window's resource text (RESOURCE_MANAGER), as xrdb does.
    void setResources(const std::string& text);
    // The root window's size as the server has it now.
    std::pair<int, int> screenSize();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Testing
