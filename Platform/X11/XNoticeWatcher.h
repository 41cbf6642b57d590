#pragma once
#include "Platform/Core/Clock.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::X11 {

// What the X server tells about the desktop: the active window changed
// (_NET_ACTIVE_WINDOW on the root window), the screen's configuration changed
// (XRandR), and the screens went dark or came back (DPMS, else the
// MIT-SCREEN-SAVER extension). Delivered on the watcher's own thread.
class XNoticeWatcher {
public:
    enum class Notice { activeWindowChanged, screenChanged, screensSlept, screensWoke };
    using Handler = std::function<void(Notice)>;

    // Null when the display cannot be opened. dpmsPoll: how often the DPMS
    // state is read (DPMS sends no events).
    static std::unique_ptr<XNoticeWatcher> start(Handler handler, const std::optional<std::string>& displayName = std::nullopt,
                                                 Duration dpmsPoll = seconds(1));
    ~XNoticeWatcher(); // no handler call after it returns
    XNoticeWatcher(const XNoticeWatcher&) = delete;
    XNoticeWatcher& operator=(const XNoticeWatcher&) = delete;

    // The WM_CLASS class of the active window; none without one.
    static std::optional<std::string> activeApplication(const std::optional<std::string>& displayName = std::nullopt);

private:
    struct Impl;
    explicit XNoticeWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::X11
