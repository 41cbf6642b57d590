#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

namespace Kaldrevian {

// The black cover windows over the host's screens. The windows come with the
// curtain subsystem; until then covering makes no window, so a curtain
// request fails honestly ("unsupported here").
class MonitorCurtain {
public:
    static constexpr const char* capability = "unsupported here";
    struct Frame {
        double x = 0, y = 0, width = 0, height = 0;
    };

    virtual ~MonitorCurtain() = default;
    std::function<void()> onScreensChanged;
    std::function<void()> onLocalDismiss;
    bool revealed = false;

    // The window numbers of the cover windows: none here.
    virtual std::set<std::uint32_t> cover(const std::vector<Frame>& frames);
    virtual void reveal();
    virtual void uncover();
};

// The console session's lock state: 0 unlocked, 1 locked, 2 unknown. Read
// through the lock-state source the owner installs; the stand-in source
// answers 0 and says once that the lock state is not observed.
using ScreenLockSource = std::function<int()>;
ScreenLockSource standInScreenLockSource();
int screenLockState(const ScreenLockSource& source);

} // namespace Kaldrevian
