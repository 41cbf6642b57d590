#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Platform::X11 {

// The window a window manager names active (_NET_ACTIVE_WINDOW on the root).
struct ActiveWindow {
    std::uint32_t window = 0;
    std::optional<std::string> windowClass; // WM_CLASS class
    std::optional<std::int32_t> pid;        // _NET_WM_PID
    // What a GTK application window says of itself: its application's id,
    // the application's unique bus name and the window's object path there.
    std::optional<std::string> gtkApplicationID, gtkUniqueBusName, gtkWindowObjectPath;
};

// Reads the active window over a connection of its own, opened on first use
// and again after the server was lost. One thread uses it.
class ActiveWindowReader {
public:
    explicit ActiveWindowReader(std::optional<std::string> displayName = std::nullopt);
    ~ActiveWindowReader();
    ActiveWindowReader(const ActiveWindowReader&) = delete;
    ActiveWindowReader& operator=(const ActiveWindowReader&) = delete;

    // None without a server or an active window.
    std::optional<ActiveWindow> read();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The active window's class and process (window, windowClass and pid of
// ActiveWindow), kept between calls: the root's _NET_ACTIVE_WINDOW and that
// window's properties are watched on a connection of its own, so a call
// while neither changed reads the notices already received instead of asking
// the server. A call after more than a few seconds without one starts over
// on a new connection, dropping what waited unread. One thread uses it.
class ActiveWindowWatch {
public:
    explicit ActiveWindowWatch(std::optional<std::string> displayName = std::nullopt);
    ~ActiveWindowWatch();
    ActiveWindowWatch(const ActiveWindowWatch&) = delete;
    ActiveWindowWatch& operator=(const ActiveWindowWatch&) = delete;

    // None without a server or an active window.
    std::optional<ActiveWindow> current();
    // Requests sent to the server so far (what a cached answer saves).
    std::uint64_t requestsSent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::X11
