#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Platform::X11 {

struct CurtainRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CurtainRect&) const = default;
};

// The X side of the curtain: plain override-redirect windows (black covers
// whose input shape is empty, and a button panel drawn with Xft), and a
// watcher on a second connection with its own thread for what the person at
// the screen does. Input counts as injected when its source device is one of
// the core XTEST devices or one of this product's uinput devices; any other
// source is local. The window calls are made from one thread (the owner's);
// the events arrive on the watcher's thread.
class CurtainWindows {
public:
    struct Events {
        std::function<void(bool injected)> input;       // raw key, button or motion press
        std::function<void(bool injected)> panelPress;  // a button pressed on the panel
        std::function<void()> screensChanged;           // RandR notify or a changed monitor list
        std::function<void()> stackChanged;             // another top-level mapped or restacked
    };

    // Null (with the reason in *why) when the display cannot be opened or
    // lacks XInput 2.2 or the shape extension. none: $DISPLAY.
    static std::unique_ptr<CurtainWindows> open(const std::optional<std::string>& displayName, Events events,
                                                std::string* why = nullptr);
    ~CurtainWindows(); // no event after it returns
    CurtainWindows(const CurtainWindows&) = delete;
    CurtainWindows& operator=(const CurtainWindows&) = delete;

    // A black cover, unmapped, that lets clicks through.
    std::uint32_t createCover(const CurtainRect& frame);
    // The rescue panel with one rounded button bearing the label, unmapped.
    std::uint32_t createPanel(const CurtainRect& frame, const std::string& label);
    void place(std::uint32_t window, const CurtainRect& frame);
    void setMapped(std::uint32_t window, bool mapped);
    // Restacks the windows at the top, the last one topmost.
    void raise(const std::vector<std::uint32_t>& bottomToTop);
    void destroy(std::uint32_t window);
    // The monitors as the capture lists them: RandR monitors, primary first.
    std::vector<CurtainRect> monitors();

    // What the watcher reports; each call returns once the server applies it.
    // The panel's presses are reported while input is watched.
    void watchInput(bool on, std::optional<std::uint32_t> panel);
    // Screen changes and foreign windows stacked over ours.
    void watchScreens(bool on, std::set<std::uint32_t> ours);
    bool failed() const;

private:
    struct Impl;
    explicit CurtainWindows(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::X11
