#pragma once
// Keeping the user's windows in place across a workspace display: the
// windows of the physical display are recorded, moved to the same relative
// place on the workspace display, and put back when the session ends.
#include "KaldrevianDisplayHelper/DisplayServer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace KaldrevianDisplayHelper {

struct FitRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const FitRect&) const = default;
};
struct FitPoint {
    double x = 0, y = 0;
    bool operator==(const FitPoint&) const = default;
};

FitRect fitRect(const Rect& r);

// A movable thing tied to one map entry (on X11 the client window); 0: none.
using WindowElement = std::uint32_t;

enum class PositionState { movable = 0, fixed = 1, unknown = 2 };

struct KDFitWindow {
    WindowElement element = 0;
    std::uint32_t number = 0;
    FitRect original;
    FitPoint fitted;
};

// The on-screen windows and what moves them.
class WindowMap {
public:
    struct Entry {
        std::uint32_t number = 0;
        std::optional<FitRect> bounds; // none: unreadable
        pid_t owner = 0;
    };
    struct Candidate {
        WindowElement element = 0;
        FitRect frame;
    };
    // The whole-desktop map: none when the window list cannot be had, or
    // "accessibility" when nothing can be asked at all.
    enum class Failure { none, windowList, accessibility };
    virtual ~WindowMap() = default;
    // Windows can be asked about and moved at all (X11: the server is reachable).
    virtual bool trusted() = 0;
    virtual std::optional<std::vector<Entry>> list() = 0;
    // The movable windows of an owner process and their frames; none: the
    // owner cannot be asked (then an empty set, or `accessibility` when
    // asking is off altogether).
    virtual std::optional<std::vector<Candidate>> windowsOf(const Entry& entry, Failure* failure) = 0;
    virtual PositionState positionState(WindowElement element) = 0;
    virtual std::optional<FitRect> frame(WindowElement element) = 0;
    virtual bool move(WindowElement element, FitPoint origin) = 0;
    // The window can still be asked about and is not minimised.
    virtual bool presentAndShown(WindowElement element) = 0;
};

// The new origin of window w moved from display s to display d: its share
// of the free space on each side kept, halves rounded away from zero.
FitPoint fitOrigin(const FitRect& w, const FitRect& s, const FitRect& d);

struct FittingTiming {
    std::chrono::milliseconds snapshotBudget{2000};
    std::chrono::milliseconds snapshotRetry{80};
    std::chrono::milliseconds placementPause{80};
    std::chrono::milliseconds childReply{4500};
    std::chrono::milliseconds boundsPause{50};
};

// The windows whose centre lies on b; none (logged) when a required snapshot fails.
std::optional<std::vector<KDFitWindow>> snapshotWindows(WindowMap& map, bool required, const FitRect& b,
                                                        const FittingTiming& timing = {});
// One collection before the deadline; `reason` says why it gave nothing.
std::optional<std::vector<KDFitWindow>> collectWindows(WindowMap& map, bool required, std::string& reason,
                                                       const FitRect& b, std::chrono::steady_clock::time_point deadline);
// True once every window sits where it should for five rounds in a row.
// `onRound` (tests) hears each round's number before it is judged.
bool placeWindows(WindowMap& map, std::vector<KDFitWindow>& list, const FitRect& d, const FittingTiming& timing = {},
                  const std::function<void(int)>& onRound = {});

// The run's end: what step 8 decides.
struct PreserveOutcome {
    bool moved = false, session = false;
    bool physicalInMirrorSet = false;
    bool physicalOnline = true;
    bool boundsReturned = true;   // P's bounds equal B again within the checks
    bool putBackPlaced = true;    // the windows were placed back on B
    int childStatus = 0;
};
// Whether the windows must be put back (then boundsReturned/putBackPlaced count).
bool putBackNeeded(const PreserveOutcome& o);
int preserveDecision(const PreserveOutcome& o);

// The workspace child: this executable again, its input and output pipes
// held by the parent, its error output inherited.
class WorkspaceChild {
public:
    virtual ~WorkspaceChild() = default;
    // The first output within the bound (what was there), empty when none.
    virtual std::string firstOutput(std::chrono::milliseconds bound) = 0;
    virtual void closeInput() = 0;
    // The exit status once it ended (-1 for a signal).
    virtual int waitForExit() = 0;
};
class ChildLauncher {
public:
    virtual ~ChildLauncher() = default;
    virtual std::unique_ptr<WorkspaceChild> launch(const std::vector<std::string>& arguments) = 0;
};
// Opens /proc/self/exe and starts it from that descriptor.
std::unique_ptr<ChildLauncher> selfLauncher();

struct PreserveParts {
    DisplayServer* server = nullptr;
    WindowMap* windows = nullptr;
    ChildLauncher* launcher = nullptr;
    int input = 0;
    std::FILE* output = stdout;
    FittingTiming timing;
};
// The arguments after "--preserve" (the child's, when not the same); the exit status.
int runPreserve(const std::vector<std::string>& arguments, PreserveParts parts,
                std::optional<std::vector<std::string>> childArguments = std::nullopt);

} // namespace KaldrevianDisplayHelper
