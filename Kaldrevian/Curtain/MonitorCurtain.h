#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::X11 {
class CurtainWindows;
}

namespace Kaldrevian {

// The black cover windows over the host's screens and the rescue panel for
// the person at the screen. On X11 a "transparent" cover is an unmapped one
// (there is no translucency without a compositor); a revealed one is mapped
// black, kept above other top-levels. Local input, told from the host's own
// injection by its source device, lifts the curtain.
class MonitorCurtain : public std::enable_shared_from_this<MonitorCurtain> {
public:
    struct Frame {
        double x = 0, y = 0, width = 0, height = 0;
    };

    // On the host's display (the capture's X server), opened at the first cover.
    MonitorCurtain();
    explicit MonitorCurtain(std::optional<std::string> displayName);
    virtual ~MonitorCurtain();
    MonitorCurtain(const MonitorCurtain&) = delete;
    MonitorCurtain& operator=(const MonitorCurtain&) = delete;

    std::vector<std::uint32_t> covers; // window i was last fitted to frame i
    std::optional<std::uint32_t> rescue;
    bool screenObserver = false;
    bool inputMonitor = false; // the local and global monitors are one watcher here
    bool revealed = false;
    std::function<void()> onScreensChanged;
    std::function<void()> onLocalDismiss;

    // The window numbers of the covers and the panel; empty when the display
    // cannot be reached or the list is empty and nothing was covered before.
    virtual std::set<std::uint32_t> cover(const std::vector<Frame>& frames);
    virtual void reveal();
    virtual void uncover();

    std::set<std::uint32_t> windowNumbers() const;
    void fitCovers(const std::vector<Frame>& frames);
    // Input seen while watching; injected input changes nothing.
    void noteLocalEvent(bool injected);
    // The rescue button's press; a press the viewer injected is ignored.
    void dismissLocally(bool injected);
    void hideForLocalUser(std::string_view source = "input");
    void removeInputMonitors();
    void screensChanged();

private:
    bool connect();
    void restack();
    void forgetWindows();
    bool useCaptureServer_ = true;
    std::optional<std::string> displayName_;
    std::unique_ptr<Platform::X11::CurtainWindows> x_;
    std::vector<bool> onScreen_;
};

// The console session's lock state: 0 unlocked, 1 locked, 2 unknown. Read
// through the lock-state source the owner installs; the stand-in source
// answers 0 and says once that the lock state is not observed.
using ScreenLockSource = std::function<int()>;
ScreenLockSource standInScreenLockSource();
int screenLockState(const ScreenLockSource& source);

} // namespace Kaldrevian
