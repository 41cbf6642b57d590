// The fitting and placement rules over a scripted window map: positions that
// lag, a window manager that keeps a window below the top, windows that
// vanish and a slow map cannot be had from an X server on cue.
#include "KaldrevianDisplayHelper/WindowFitting.h"
#include "Platform/Core/Log.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

using namespace KaldrevianDisplayHelper;
using namespace std::chrono_literals;

TEST(FitOriginTest, KeepsTheShareOfFreeSpaceOnEachSide) {
    struct Row {
        const char* what;
        FitRect w, s, d;
        FitPoint expected;
    } rows[] = {
        {"a display-wide window at the left edge", {0, 0, 1440, 900}, {0, 0, 1440, 900}, {1920, 0, 2560, 1440}, {1920, 0}},
        {"a centred window stays centred", {520, 300, 400, 300}, {0, 0, 1440, 900}, {0, 0, 2560, 1440}, {1080, 570}},
        {"a window larger than the destination", {100, 50, 3000, 2000}, {0, 0, 3200, 2100}, {0, 0, 1280, 720}, {0, 0}},
        {"fractions clamp to the display", {-500, 2000, 400, 300}, {0, 0, 1920, 1080}, {0, 0, 1280, 720}, {0, 420}},
        // 1 / 2 of 3 free points is 1.5: away from zero.
        {"halves round away from zero", {1, 1, 2, 2}, {0, 0, 4, 4}, {0, 0, 5, 5}, {2, 2}},
        {"halves round away from zero below zero", {1, 1, 2, 2}, {0, 0, 4, 4}, {-10, -10, 5, 5}, {-9, -9}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(fitOrigin(r.w, r.s, r.d), r.expected);
    }
}

// Windows by number; each its own element unless scripted otherwise.
class ScriptedMap : public WindowMap {
public:
    struct Window {
        FitRect frame;
        PositionState state = PositionState::movable;
        bool listed = true, shown = true;
        int lagRounds = 0;       // a move arrives after this many map reads
        double keepBelowTop = -1; // a manager that keeps the window at least this far down
        std::optional<FitPoint> pending;
        int pendingReads = 0;
        std::vector<Candidate> candidates; // empty: the window itself
    };
    std::map<std::uint32_t, Window> windows;
    std::vector<std::pair<std::uint32_t, int>> moves; // window, round
    int round = -1;
    std::chrono::milliseconds askDelay{0};
    bool listAvailable = true;
    int lists = 0;

    bool trusted() override { return true; }
    std::optional<std::vector<Entry>> list() override {
        ++lists;
        if (!listAvailable) return std::nullopt;
        std::vector<Entry> out;
        for (auto& [n, w] : windows) {
            if (w.pending && ++w.pendingReads > w.lagRounds) {
                w.frame.x = w.pending->x;
                w.frame.y = w.pending->y;
                if (w.keepBelowTop >= 0) w.frame.y = std::max(w.frame.y, w.keepBelowTop);
                w.pending.reset();
            }
            if (w.listed) out.push_back({n, w.frame, pid_t(100 + n)});
        }
        return out;
    }
    std::optional<std::vector<Candidate>> windowsOf(const Entry& entry, Failure* failure) override {
        *failure = Failure::none;
        std::this_thread::sleep_for(askDelay);
        const auto& w = windows.at(entry.number);
        if (!w.candidates.empty()) return w.candidates;
        return std::vector<Candidate>{{entry.number, w.frame}};
    }
    PositionState positionState(WindowElement e) override { return windows.count(e) ? windows[e].state : PositionState::unknown; }
    std::optional<FitRect> frame(WindowElement e) override {
        if (!windows.count(e)) return std::nullopt;
        return windows[e].frame;
    }
    bool move(WindowElement e, FitPoint p) override {
        moves.push_back({e, round});
        windows[e].pending = p;
        windows[e].pendingReads = 0;
        return true;
    }
    bool presentAndShown(WindowElement e) override { return windows.count(e) && windows[e].shown; }
};

const FittingTiming fast{2000ms, 80ms, 1ms, 4500ms, 1ms};
const FitRect workspace{0, 0, 1280, 720};

std::vector<KDFitWindow> toPlace(std::uint32_t number, WindowElement element, FitRect original, FitPoint fitted) {
    KDFitWindow w;
    w.number = number;
    w.element = element;
    w.original = original;
    w.fitted = fitted;
    return {w};
}

TEST(PlaceWindowsTest, AWindowThatArrivesLateSucceedsAfterFiveGoodRounds) {
    ScriptedMap map;
    map.windows[1].frame = {500, 500, 400, 300};
    map.windows[1].lagRounds = 2;
    auto list = toPlace(1, 1, map.windows[1].frame, {100, 100});
    int rounds = 0;
    EXPECT_TRUE(placeWindows(map, list, workspace, fast, [&](int r) {
        map.round = r;
        rounds = r + 1;
    }));
    EXPECT_EQ(map.windows[1].frame.x, 100);
    // Bad in rounds 0 to 2 (written in round 0 only), good from round 3: the fifth good one is round 7.
    EXPECT_EQ(rounds, 8);
    ASSERT_EQ(map.moves.size(), 1u);
    EXPECT_EQ(map.moves[0].second, 0);
}

TEST(PlaceWindowsTest, AWindowThatNeverArrivesIsWrittenEveryThirdRoundAndFailsAfterRound17) {
    ScriptedMap map;
    map.windows[1].frame = {500, 500, 400, 300};
    map.windows[1].lagRounds = 1000;
    auto list = toPlace(1, 1, map.windows[1].frame, {100, 100});
    int rounds = 0;
    EXPECT_FALSE(placeWindows(map, list, workspace, fast, [&](int r) {
        map.round = r;
        rounds = r + 1;
    }));
    EXPECT_EQ(rounds, 18);
    std::vector<int> written;
    for (const auto& m : map.moves) written.push_back(m.second);
    EXPECT_EQ(written, (std::vector<int>{0, 3, 6, 9, 12, 15}));
}

TEST(PlaceWindowsTest, TheTopZoneFixedAndElementlessWindows) {
    {
        SCOPED_TRACE("kept 25 points below the top when asked for 10: placed when x matches");
        ScriptedMap map;
        map.windows[1].frame = {500, 500, 400, 300};
        map.windows[1].keepBelowTop = 25;
        auto list = toPlace(1, 1, map.windows[1].frame, {100, 10});
        EXPECT_TRUE(placeWindows(map, list, workspace, fast));
        EXPECT_EQ(map.windows[1].frame.y, 25);
        // The same, but x off by more than 2 points, is never placed.
        ScriptedMap off;
        off.windows[1].frame = {500, 25, 400, 300};
        off.windows[1].state = PositionState::unknown;
        auto far = toPlace(1, 1, off.windows[1].frame, {100, 10});
        EXPECT_FALSE(placeWindows(off, far, workspace, fast));
    }
    {
        SCOPED_TRACE("a fixed window is ignored");
        ScriptedMap map;
        map.windows[1].frame = {1500, 900, 400, 300};
        map.windows[1].state = PositionState::fixed;
        auto list = toPlace(1, 1, map.windows[1].frame, {100, 100});
        EXPECT_TRUE(placeWindows(map, list, workspace, fast));
        EXPECT_TRUE(map.moves.empty());
    }
    {
        SCOPED_TRACE("a window without an element must have its centre inside");
        ScriptedMap inside, outside;
        inside.windows[1].frame = {100, 100, 400, 300};
        outside.windows[1].frame = {1100, 100, 400, 300}; // centre x 1300
        auto a = toPlace(1, 0, inside.windows[1].frame, {0, 0});
        auto b = toPlace(1, 0, outside.windows[1].frame, {0, 0});
        EXPECT_TRUE(placeWindows(inside, a, workspace, fast));
        EXPECT_FALSE(placeWindows(outside, b, workspace, fast));
        EXPECT_TRUE(inside.moves.empty());
    }
    {
        SCOPED_TRACE("a window gone from the map counts only while it is still shown");
        ScriptedMap minimised, shown;
        minimised.windows[1] = {{100, 100, 400, 300}};
        minimised.windows[1].listed = false;
        minimised.windows[1].shown = false;
        shown.windows[1] = minimised.windows[1];
        shown.windows[1].shown = true;
        auto a = toPlace(1, 1, {100, 100, 400, 300}, {0, 0});
        auto b = a;
        EXPECT_TRUE(placeWindows(minimised, a, workspace, fast));
        EXPECT_FALSE(placeWindows(shown, b, workspace, fast));
    }
    {
        SCOPED_TRACE("no window map fails at once; an empty list succeeds");
        ScriptedMap map;
        map.windows[1].frame = {100, 100, 400, 300};
        map.listAvailable = false;
        auto list = toPlace(1, 1, map.windows[1].frame, {0, 0});
        EXPECT_FALSE(placeWindows(map, list, workspace, fast));
        std::vector<KDFitWindow> none;
        EXPECT_TRUE(placeWindows(map, none, workspace, fast));
    }
}

TEST(CollectWindowsTest, RecordsWindowsCentredOnTheDisplayAndLeavesFixedAndAmbiguousOnesAlone) {
    ScriptedMap map;
    map.windows[1].frame = {100, 100, 400, 300};   // on B, movable
    map.windows[2].frame = {2100, 100, 400, 300};  // centre on the other display
    map.windows[3].frame = {0, 0, 1920, 1080};     // full screen: fixed
    map.windows[3].state = PositionState::fixed;
    map.windows[4].frame = {600, 600, 300, 200};   // two movable candidates with its frame
    map.windows[4].candidates = {{40, {600, 600, 300, 200}}, {41, {601, 599, 300, 200}}};
    map.windows[40].frame = {600, 600, 300, 200};
    map.windows[40].listed = false;
    map.windows[41] = map.windows[40];
    map.windows[5].frame = {900, 100, 200, 200};   // an element no frame matches
    map.windows[5].candidates = {{50, {10, 10, 50, 50}}};
    std::string reason;
    const auto list = collectWindows(map, true, reason, {0, 0, 1920, 1080}, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(list);
    std::map<std::uint32_t, WindowElement> recorded;
    for (const auto& w : *list) recorded[w.number] = w.element;
    EXPECT_EQ(recorded, (std::map<std::uint32_t, WindowElement>{{1, 1}, {4, 0}, {5, 0}}));
}

TEST(PreserveDecisionTest, TheMendedTable) {
    struct Row {
        const char* what;
        PreserveOutcome o;
        int code;
    } rows[] = {
        {"a good session put back", {true, true, false, true, true, true, 0}, 0},
        {"a good session whose put-back failed", {true, true, false, true, true, false, 0}, 13},
        {"a good session whose bounds never returned", {true, true, false, true, false, false, 0}, 13},
        {"a good session with the physical display offline", {true, true, false, false, false, false, 0}, 13},
        {"the child exited 7 after a good session", {true, true, false, true, true, true, 7}, 12},
        {"the session ended by itself (P no longer mirrors V)", {false, true, false, true, true, true, 0}, 0},
        {"the same with a failing child", {false, true, false, true, true, true, 3}, 12},
        {"no usable id, P left in a mirror set", {false, false, true, true, true, true, 0}, 12},
        {"no usable id, windows put back", {false, false, false, true, true, true, 4}, 12},
        {"no usable id, a clean child", {false, false, false, true, true, true, 0}, 12},
        {"the first placement failed", {true, false, false, true, true, true, 0}, 12},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(preserveDecision(r.o), r.code);
    }
}

// The preserve run in this process over scripted parts.
class FittingServer : public DisplayServer, public VirtualOutputs {
public:
    std::vector<OnlineDisplay> displays{{7, {0, 0, 1920, 1080}}};
    bool sleeping = false;
    VirtualOutputs& virtualOutputs() override { return *this; }
    std::optional<std::vector<OnlineDisplay>> onlineDisplays() override { return displays; }
    std::optional<PhysicalState> physicalState(std::uint32_t) override { return std::nullopt; }
    bool asleep() override { return sleeping; }
    bool setPhysicalSize(const PhysicalState&, PixelSize) override { return false; }
    bool restorePhysical(const PhysicalState&) override { return false; }
    bool setMonitorRect(std::uint32_t, Rect) override { return false; }
    bool beginConfiguration() override { return false; }
    void cancelConfiguration() override {}
    bool completeConfiguration() override { return false; }
    const char* backendName() const override { return "scripted"; }
    std::uint32_t create(const VirtualIdentity&, const std::vector<PixelSize>&) override { return 0; }
    std::vector<PixelSize> modes() override { return {}; }
    bool publishModes(const std::vector<PixelSize>&) override { return false; }
    std::optional<PixelSize> currentMode() override { return std::nullopt; }
    bool show(int, int, PixelSize) override { return false; }
    bool setMode(PixelSize) override { return false; }
    void remove() override {}
};

class FailingLauncher : public ChildLauncher {
public:
    int launches = 0;
    std::unique_ptr<WorkspaceChild> launch(const std::vector<std::string>&) override {
        ++launches;
        return nullptr;
    }
};

TEST(PreserveRunTest, EarlyRefusals) {
    std::FILE* out = ::tmpfile();
    auto printed = [&] {
        std::fflush(out);
        std::rewind(out);
        std::string text;
        for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(char(c));
        std::fclose(out);
        out = ::tmpfile();
        return text;
    };
    {
        SCOPED_TRACE("the physical display asleep");
        FittingServer server;
        server.sleeping = true;
        ScriptedMap map;
        FailingLauncher launcher;
        EXPECT_EQ(runPreserve({"7", "1280", "720"}, {&server, &map, &launcher, 0, out, fast}), 14);
        EXPECT_EQ(printed(), "ERR 14\n");
        EXPECT_EQ(launcher.launches, 0);
    }
    {
        SCOPED_TRACE("the physical display offline, or in a mirror set without mirror ids");
        FittingServer server;
        ScriptedMap map;
        FailingLauncher launcher;
        EXPECT_EQ(runPreserve({"8", "1280", "720"}, {&server, &map, &launcher, 0, out, fast}), 3);
        EXPECT_EQ(printed(), "ERR 3\n");
        server.displays.push_back({9, {0, 0, 1920, 1080}});
        EXPECT_EQ(runPreserve({"7", "1280", "720"}, {&server, &map, &launcher, 0, out, fast}), 3);
        EXPECT_EQ(printed(), "ERR 3\n");
    }
    {
        SCOPED_TRACE("the child cannot be started");
        FittingServer server;
        ScriptedMap map;
        map.windows[1].frame = {100, 100, 400, 300};
        FailingLauncher launcher;
        EXPECT_EQ(runPreserve({"7", "1280", "720"}, {&server, &map, &launcher, 0, out, fast}), 11);
        EXPECT_EQ(printed(), "ERR 11\n");
        EXPECT_EQ(launcher.launches, 1);
    }
    {
        SCOPED_TRACE("no window list");
        FittingServer server;
        ScriptedMap map;
        map.listAvailable = false;
        FailingLauncher launcher;
        Platform::LogCapture logs;
        EXPECT_EQ(runPreserve({"7", "1280", "720"}, {&server, &map, &launcher, 0, out, fast}), 10);
        EXPECT_EQ(printed(), "ERR 10\n");
        EXPECT_TRUE(logs.contains("selected_desktop_snapshot_failed reason=window_list"));
    }
    std::fclose(out);
}

TEST(PreserveRunTest, AWindowMapSlowerThanTheBudgetIsCode10WithTheReasonTimeout) {
    FittingServer server;
    ScriptedMap map;
    for (std::uint32_t n = 1; n <= 12; ++n) map.windows[n].frame = {double(n * 10), 100, 400, 300};
    map.askDelay = 250ms; // 12 windows: 3 s against the 2 s budget
    FailingLauncher launcher;
    std::FILE* out = ::tmpfile();
    Platform::LogCapture logs;
    EXPECT_EQ(runPreserve({"7", "1280", "720"}, {&server, &map, &launcher, 0, out, FittingTiming{}}), 10);
    EXPECT_EQ(map.lists, 1) << "no retry once the budget is spent";
    EXPECT_EQ(launcher.launches, 0);
    bool logged = false;
    for (const auto& r : logs.records())
        logged = logged || (r.line == "selected_desktop_snapshot_failed reason=timeout" && r.level == Platform::Log::Level::error);
    EXPECT_TRUE(logged);
    std::fclose(out);
}

} // namespace
