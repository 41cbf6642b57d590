/*
 * Drives DesktopDisplayFit against a fake display backend in virtual time and checks the result it
 * answers, the mode switches it sends and the log lines it leaves. A test sets up a display, runs
 * apply or restore to its end through the fixture, then compares the backend's recorded setMode
 * calls with the fit's own records. Two of the table tests swap in a new backend and fit for each
 * case, so no mode or record carries over. The last tests use a second fixture that plays the
 * helper's part: it answers mode offers and adds the offered mode after a delay.
 */
#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Platform/Core/RunLoop.h"
#include "testing/FakeDisplayBackend.h"
#include "testing/TempDir.h"

#include <fstream>

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using R = DisplayFitResult;

// Display 1 at scale 2 (Xft.dpi 192): 16:9 at 3200x1800, 16:10 at 2880x1800 and 16:9 at 3840x2160.
const DesktopMode wide{10, 1600, 900, 3200, 1800};
// The panel's one 16:10 mode: 1280/800 and 2880/1800 are both 1.6, so a 1280x800 request lands
// here and not in a 16:9 mode.
const DesktopMode sixteenTen{11, 1440, 900, 2880, 1800};
// A 1600x900 request ends here and not in wide, though wide has just that point size: its exact
// HiDPI mode is 4000x2250 pixels, and 3840x2160 comes nearer to that than 3200x1800.
const DesktopMode large{12, 1920, 1080, 3840, 2160};
// The exact HiDPI mode of a 1280x800 request (a 3600x2250 virtual desktop).
const DesktopMode exact{13, 1800, 1125, 3600, 2250};
// The expected setMode, offer and state strings below spell this number out, so they have to
// change with it.
constexpr std::uint32_t standbyID = 4097;

// With enabled false the request asks for the session's fit to be undone, so apply answers
// restored and not matched.
DisplayFitRequest request(std::int64_t w, std::int64_t h, bool enabled = true) {
    DisplayFitRequest r;
    r.width = w;
    r.height = h;
    r.enabled = enabled;
    return r;
}

// Keeps the lines of one event in the order they were logged, so comparing with an expected vector
// also checks their number and order. A wrong subsystem fails the calling test, but the line is
// still returned.
std::vector<std::string> fitLines(const Platform::LogCapture& capture, const std::string& event) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.category == "DisplayPreparation" && r.event == event) {
            EXPECT_EQ(r.subsystem, "com.telvorani.kaldrevian.agent");
            out.push_back(r.line);
        }
    return out;
}

// Everything runs in virtual time: the waits are the fit's own 50 ms polls
// and the 1 s settle after a wake.
class DesktopDisplayFitTest : public ::testing::Test {
public:
    // Declared before fit, so virtual time is in force when the fit is built and until after it is
    // gone: members are destroyed in reverse order.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<::Testing::FakeDisplayBackend> backend = std::make_shared<::Testing::FakeDisplayBackend>();
    // Shares the backend with the test, which edits displays directly to act as the user, the
    // cable or the power state. A test that replaces backend must replace fit too, or the fit goes
    // on using the old one.
    DesktopDisplayFit fit{backend};
    const UUID a = UUID::random(), b = UUID::random();

    // Drops work still queued, such as a standby mode timer that captures this, before gtest
    // destroys the fixture it points into.
    void TearDown() override { Platform::MainActor::loop().discardAll(); }

    // Display 1 starts in mode 10 unless told otherwise, so 10 is the id a full restore has to end
    // in.
    void addPanel(std::int32_t current = 10) { backend->addDisplay(1, {wide, sixteenTen, large}, current); }

    // Stores the result through a reference, so out has to outlive the spawned task; run keeps it
    // in its own frame while it drives the loop.
    template <class T> static Platform::Task<void> into(Platform::Task<T> task, std::optional<T>& out) {
        out = co_await std::move(task);
    }
    // Runs a fit call to its end, moving virtual time as its waits need; a
    // helper start (none here) runs on the helpers' queue, a real thread.
    template <class T> T run(Platform::Task<T> task) {
        std::optional<T> out;
        Platform::spawn(into(std::move(task), out));
        // Each round first lets ready work finish, then moves the clock 10 ms; 500 rounds cover 5
        // s, well past the 0.6 s of twelve standby polls. The step is small because tests measure
        // elapsed virtual time, and a coarse one would overshoot the 0.15 s and 0.6 s they look
        // for.
        for (int i = 0; i < 500 && !out; ++i) {
            Platform::MainActor::loop().runUntil([&] { return out.has_value(); }, Platform::milliseconds(2));
            if (!out) Platform::MainActor::loop().advance(Platform::milliseconds(10));
        }
        EXPECT_TRUE(out.has_value()) << "the fit did not answer";
        // If the task never answered, the check above has already failed the test, and a default T
        // avoids reading an empty optional.
        return out.value_or(T{});
    }
    void runVoid(Platform::Task<void> task) {
        bool done = false;
        // The lambda captures nothing and takes the task and the flag as parameters, since a
        // coroutine keeps its parameters in its frame but not the closure it was called on.
        auto wrap = [](Platform::Task<void> t, bool& d) -> Platform::Task<void> {
            co_await std::move(t);
            d = true;
        };
        Platform::spawn(wrap(std::move(task), done));
        Platform::MainActor::loop().advanceUntil([&] { return done; }, Platform::seconds(5));
        EXPECT_TRUE(done);
    }
    R apply(const DisplayFitRequest& r, const UUID& s, std::uint32_t display = 1, bool allowsVirtual = false) {
        return run(fit.apply(r, display, s, allowsVirtual));
    }
    R restore(const UUID& s, const std::string& reason) { return run(fit.restore(s, reason)); }
    // Reads the mode the backend reports, whatever the fit recorded. The display has to exist and
    // have a current mode.
    std::int32_t currentMode(std::uint32_t id = 1) { return backend->display(id)->currentMode->id; }
};

// Compares needsChange and apply from the same starting state: where needsChange is false apply
// sends no switch, and where it is true apply sends exactly one, even if that one then fails.
TEST_F(DesktopDisplayFitTest, NeedsAndApplyAnswerWhatTheDisplayAllows) {
    struct Case {
        const char* name;
        std::function<void(DesktopDisplayFitTest&)> setUp;
        DisplayFitRequest request;
        // Empty skips the needsChange check, as the mirrored case does.
        std::optional<bool> needsChange;
        R result;
        std::vector<std::string> setModes;
        std::vector<std::string> restoreLines, unownedLines;
        bool recordsOriginal;
    };
    // Vendor 0x4B44 is 19268 in the decimal of the log line. StandbyFitTest uses the same vendor,
    // but here ownedStandbyDisplayID is left unset, so the vendor alone does not make display 5
    // the fit's to change.
    const std::vector<Case> cases = {
        {"the exact HiDPI mode is current",
         [](auto& t) { t.backend->addDisplay(1, {wide, exact}, 13); }, request(1280, 800), false, R::matched, {}, {}, {},
         false},
        {"a disable from a session that owns nothing", [](auto& t) { t.addPanel(); }, request(1280, 800, false),
         false, R::restored, {},
         {"fit_restore reason=viewer_disable state=standby=0 owned=false last_failure=none"}, {}, false},
        {"a helper-made display that is not the standby display",
         [](auto& t) { t.backend->addDisplay(5, {wide, sixteenTen}).vendor = 0x4B44; }, request(1280, 800), false,
         R::unavailable, {}, {}, {"fit_target_unowned display=5 vendor=19268"}, false},
        {"the target display sleeps",
         [](auto& t) {
             t.addPanel();
             t.backend->edit(1, [](DisplayState& d) { d.asleep = true; });
         },
         request(1280, 800), false, R::unavailable, {}, {}, {}, false},
        {"half a second after the wake",
         [](auto& t) {
             t.addPanel();
             // The deadline lies 1 s ahead and the clock then moves 0.5 s, so half of the settle
             // time is left when apply runs.
             t.fit.power = {false, Platform::Clock::current().continuous() + Platform::seconds(1)};
             Platform::MainActor::loop().advance(Platform::seconds(0.5));
         },
         request(1280, 800), false, R::unavailable, {}, {}, {}, false},
        {"the screens sleep",
         [](auto& t) {
             t.addPanel();
             // This puts the fit's whole power state to sleep, while the earlier case marks only
             // display 1; either one is enough for unavailable.
             t.fit.power.sleeping = true;
         },
         request(1280, 800), false, R::unavailable, {}, {}, {}, false},
        {"a display in a mirror set", [](auto& t) {
             t.addPanel();
             t.backend->edit(1, [](DisplayState& d) { d.inMirrorSet = true; });
         },
         request(1280, 800), std::nullopt, R::mirrored, {}, {}, {}, false},
        {"a switch that reports an error",
         [](auto& t) {
             t.addPanel();
             // The refused call still counts in setModeCalls, so the expected list holds it
             // although the fit keeps no original.
             t.backend->failSetMode("BadMatch");
         },
         request(1280, 800), true, R::failed, {"setMode 1 11"}, {}, {}, false},
        {"a switch that lands in another mode",
         [](auto& t) {
             t.addPanel();
             // A switch to 11 ends in 12. The fit has to compare the mode it got with the one it
             // asked for to answer failed here.
             t.backend->landIn(11, 12);
         },
         request(1280, 800), true, R::failed, {"setMode 1 11"}, {}, {}, false},
        {"a 1280x800 desktop on a 3200x1800 panel", [](auto& t) { t.addPanel(); }, request(1280, 800), true,
         R::matched, {"setMode 1 11"}, {}, {}, true},
        {"a portrait request", [](auto& t) { t.addPanel(); }, request(800, 1280), false, R::failed, {}, {}, {}, false},
        {"a side beyond 8192", [](auto& t) { t.addPanel(); }, request(8200, 1000), false, R::failed, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<::Testing::FakeDisplayBackend>();
        fit = DesktopDisplayFit(backend);
        c.setUp(*this);
        const std::uint32_t display = backend->displays().front().id;
        const std::int32_t before = currentMode(display);
        // Asked before apply, which may switch the mode and so change the answer.
        if (c.needsChange) {
            EXPECT_EQ(fit.needsChange(c.request, display, a, false), *c.needsChange);
        }
        Platform::LogCapture capture;
        EXPECT_EQ(apply(c.request, a, display), c.result);
        EXPECT_EQ(backend->setModeCalls(), c.setModes);
        EXPECT_EQ(fitLines(capture, "fit_restore"), c.restoreLines);
        EXPECT_EQ(fitLines(capture, "fit_target_unowned"), c.unownedLines);
        EXPECT_EQ(fit.original.has_value(), c.recordsOriginal);
        if (c.recordsOriginal) {
            // The record pairs the mode to go back to with the one the fit set, 10 and 11 for the
            // 3200x1800 panel. A restore needs both, since it leaves the display alone once the
            // current mode is no longer the applied one.
            EXPECT_EQ(fit.original->mode.id, before);
            EXPECT_EQ(fit.original->applied, currentMode(display));
            EXPECT_EQ(fit.sessionDisplays(a), std::vector<std::uint32_t>{display});
        } else if (c.result != R::failed || c.setModes.empty()) {
            // A case whose switch was sent and failed is exempt, since landIn leaves the display
            // in 12 and not in 10. Elsewhere a fit without a record must not have touched the
            // mode.
            EXPECT_EQ(currentMode(display), before);
        }
        EXPECT_EQ(fit.captureDisplayID(display), display);
    }
}

TEST_F(DesktopDisplayFitTest, AnAwakeDisplayIsFittedOnceTheSecondAfterTheWakeHasPassed) {
    addPanel();
    fit.power = {false, Platform::Clock::current().continuous() + Platform::seconds(1)};
    EXPECT_FALSE(fit.displayReady(1));
    Platform::MainActor::loop().advance(Platform::seconds(1));
    // The deadline itself already counts as ready: after exactly 1 s the clock equals it.
    EXPECT_TRUE(fit.displayReady(1));
    EXPECT_EQ(apply(request(1280, 800), a), R::matched);
    EXPECT_EQ(currentMode(), 11);
}

// One display lets the fit use a virtual mirror; none can be made here, so
// the physical mode serves, and a repeated request changes nothing.
TEST_F(DesktopDisplayFitTest, WithoutAHelperASingleDisplayIsFittedByItsMode) {
    addPanel();
    EXPECT_TRUE(fit.needsChange(request(1280, 800), 1, a, true));
    Platform::LogCapture capture;
    EXPECT_EQ(apply(request(1280, 800), a, 1, true), R::matched);
    // 2880x1800 is not the exact 3600x2250 of this request, yet it is the best the panel lists, so
    // the fit counts as done.
    EXPECT_FALSE(fit.needsChange(request(1280, 800), 1, a, true));
    EXPECT_EQ(apply(request(1280, 800), a, 1, true), R::matched);
    EXPECT_EQ(backend->setModeCalls(), std::vector<std::string>{"setMode 1 11"});
    EXPECT_TRUE(fitLines(capture, "fit_restore").empty());
    // The mirror was tried once and said why it could not start.
    EXPECT_EQ(fitLines(capture, "fit_mirror_start_failed"),
              std::vector<std::string>{"fit_mirror_start_failed reason=helper_start_not_started"});
    EXPECT_FALSE(fit.mirror.active);
}

// The replaced mode is on disk before the switch and gone with the restore;
// a host started after one that died gives it back from there.
TEST_F(DesktopDisplayFitTest, TheReplacedModeIsJournaledForAHostThatDies) {
    ::Testing::TempDir dir("zorvik-fit-journal");
    const auto file = dir / "DisplayFit" / "fitted-mode.json";
    addPanel();
    // The entry holds the output name besides the display id, so recovery can tell when the id has
    // passed to another output.
    backend->edit(1, [](DisplayState& d) { d.outputName = "eDP-1"; });
    fit.journal = std::make_shared<DisplayModeJournal>(dir / "DisplayFit");
    // A failed switch leaves no record.
    backend->failSetMode("refused");
    EXPECT_EQ(apply(request(1280, 800), a), R::failed);
    EXPECT_FALSE(std::filesystem::exists(file));
    backend->failSetMode(std::nullopt);
    EXPECT_EQ(apply(request(1280, 800), a), R::matched);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(fit.journal->read(), (DisplayModeJournal::Entry{1, "eDP-1", wide, sixteenTen}));
    // A second fit of the session keeps the mode from before the first.
    EXPECT_EQ(apply(request(1920, 1080), a), R::matched);
    // Only the applied half moves, from sixteenTen to large. Had the second fit journaled the mode
    // it found, recovery would return the display to 2880x1800 and not to the user's 3200x1800.
    EXPECT_EQ(fit.journal->read(), (DisplayModeJournal::Entry{1, "eDP-1", wide, large}));
    EXPECT_EQ(restore(a, "viewer_session_end"), R::restored);
    EXPECT_FALSE(std::filesystem::exists(file));

    // The host dies fitted: the next one's journal gives the mode back once.
    EXPECT_EQ(apply(request(1280, 800), a), R::matched);
    // A second journal on the same directory stands for the next host and shares only the file
    // with the first. The fit still holds its record in memory, but it gets no further apply or
    // restore in this test.
    DisplayModeJournal next(dir / "DisplayFit");
    EXPECT_EQ(next.recover(*backend), DisplayModeJournal::Recovery::restored);
    EXPECT_EQ(currentMode(), wide.id);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(next.recover(*backend), DisplayModeJournal::Recovery::nothing);

    // The mode is the id after recover, and kept says whether the file outlives it. A changedSince
    // drops the record, since the display is no longer as the fit left it; displayGone and failed
    // keep it, so a later recover can try again.
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        DisplayModeJournal::Recovery result;
        bool kept;
        std::int32_t mode;
    };
    const Case cases[] = {
        {"the user switched the mode since", [&] { backend->setCurrent(1, large.id); }, DisplayModeJournal::Recovery::changedSince, false, large.id},
        {"another output has the id now", [&] { backend->edit(1, [](DisplayState& d) { d.outputName = "HDMI-1"; }); },
         DisplayModeJournal::Recovery::changedSince, false, sixteenTen.id},
        {"the display is unplugged", [&] { backend->edit(1, [](DisplayState& d) { d.online = false; }); },
         DisplayModeJournal::Recovery::displayGone, true, sixteenTen.id},
        {"the switch back is refused", [&] { backend->failSetMode("refused"); }, DisplayModeJournal::Recovery::failed, true,
         sixteenTen.id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round rebuilds what a dead host leaves: mode 11 current, eDP-1 online, no refusal
        // pending and a record that says 11 replaced 10.
        backend->setCurrent(1, sixteenTen.id);
        backend->edit(1, [](DisplayState& d) { d.online = true; d.outputName = "eDP-1"; });
        backend->failSetMode(std::nullopt);
        ASSERT_TRUE(fit.journal->write({1, "eDP-1", wide, sixteenTen}));
        c.meanwhile();
        EXPECT_EQ(DisplayModeJournal(dir / "DisplayFit").recover(*backend), c.result);
        EXPECT_EQ(std::filesystem::exists(file), c.kept);
        backend->edit(1, [](DisplayState& d) { d.online = true; });
        EXPECT_EQ(currentMode(), c.mode);
        fit.journal->clear();
    }
    // The last case left the backend refusing switches; clearing that keeps the refusal out of the
    // check below.
    backend->failSetMode(std::nullopt);
    // A file that is not a record is dropped, not followed.
    std::ofstream(file) << "{\"display\": \"one\"}";
    // The temporary stream has closed by now, so the text is written out. Owner-only permissions
    // match the journal's own file, which leaves the content as the difference from a real record.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(DisplayModeJournal(dir / "DisplayFit").recover(*backend), DisplayModeJournal::Recovery::nothing);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Each case runs its steps on a fresh display 1 in mode 10, then the loop checks the end mode, the
// switches sent and the reasons logged. A restore that fails, or that finds nothing to switch,
// still logs its reason.
TEST_F(DesktopDisplayFitTest, RestoresGiveBackWhatTheSessionOwns) {
    struct Case {
        const char* name;
        std::function<void(DesktopDisplayFitTest&)> steps;
        std::int32_t endMode;
        std::vector<std::string> setModes;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"two fits by one session, then a restore",
         [](auto& t) {
             EXPECT_EQ(t.apply(request(1280, 800), t.a), R::matched);
             // The same session still owns the fit, so the display goes from 11 straight to 12 and
             // the recorded original stays 10.
             EXPECT_EQ(t.apply(request(1600, 900), t.a), R::matched);
             EXPECT_EQ(t.fit.original->mode.id, 10);
             EXPECT_EQ(t.restore(t.a, "viewer_session_end"), R::restored);
         },
         10, {"setMode 1 11", "setMode 1 12", "setMode 1 10"}, {"viewer_session_end"}},
        {"session B fits the display session A fitted",
         [](auto& t) {
             EXPECT_EQ(t.apply(request(1280, 800), t.a), R::matched);
             // Session A's fit is undone first, hence the setMode 1 10 between the two fits. B
             // therefore records 10 as the mode to return to, not the 11 that A had set.
             EXPECT_EQ(t.apply(request(1600, 900), t.b), R::matched);
             ASSERT_TRUE(t.fit.original);
             EXPECT_EQ(t.fit.original->session, t.b);
             EXPECT_EQ(t.fit.original->mode.id, 10);
             EXPECT_TRUE(t.fit.sessionDisplays(t.a).empty());
         },
         12, {"setMode 1 11", "setMode 1 10", "setMode 1 12"}, {"replace_owner_or_display"}},
        {"the user changed the mode after the fit",
         [](auto& t) {
             EXPECT_EQ(t.apply(request(1280, 800), t.a), R::matched);
             // The current mode is now 12 while the fit applied 11, so the restore keeps the
             // user's choice: it sends no setMode, drops its record and still answers restored.
             t.backend->setCurrent(1, 12);
             EXPECT_FALSE(t.fit.needsChange(request(1280, 800, false), 1, t.a, false));
             EXPECT_EQ(t.restore(t.a, "viewer_session_end"), R::restored);
         },
         12, {"setMode 1 11"}, {"viewer_session_end"}},
        {"a restore that fails keeps the record for the next one",
         [](auto& t) {
             EXPECT_EQ(t.apply(request(1280, 800), t.a), R::matched);
             t.backend->failSetMode("BadMatch");
             // The refused attempt is listed in setModeCalls too, which is why setMode 1 10 is
             // expected twice.
             EXPECT_EQ(t.restore(t.a, "viewer_disable"), R::failed);
             EXPECT_TRUE(t.fit.original);
             t.backend->failSetMode(std::nullopt);
             // A disable still has work to do while the record is there and mode 11 is current,
             // unlike in the case above.
             EXPECT_TRUE(t.fit.needsChange(request(1280, 800, false), 1, t.a, false));
             EXPECT_EQ(t.restore(t.a, "viewer_session_end"), R::restored);
         },
         10, {"setMode 1 11", "setMode 1 10", "setMode 1 10"}, {"viewer_disable", "viewer_session_end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<::Testing::FakeDisplayBackend>();
        fit = DesktopDisplayFit(backend);
        addPanel();
        Platform::LogCapture capture;
        c.steps(*this);
        EXPECT_EQ(currentMode(), c.endMode);
        EXPECT_EQ(backend->setModeCalls(), c.setModes);
        std::vector<std::string> reasons;
        for (const auto& r : capture.records())
            if (r.event == "fit_restore")
                for (const auto& f : r.fields)
                    if (f.key == "reason") {
                        EXPECT_TRUE(f.isPublic);
                        reasons.push_back(f.value);
                    }
        EXPECT_EQ(reasons, c.reasons);
        // This case ends fitted: B has not restored yet, so its record has to stay.
        if (std::string(c.name) != "session B fits the display session A fitted") {
            EXPECT_FALSE(fit.original);
        }
    }
}

TEST_F(DesktopDisplayFitTest, ARestoreWhileTheScreensSleepWaitsForTheWake) {
    addPanel();
    ASSERT_EQ(apply(request(1280, 800), a), R::matched);
    fit.power = {true, std::nullopt};
    Platform::LogCapture capture;
    EXPECT_EQ(restore(a, "session_disconnect"), R::unavailable);
    // Only the session id is kept, so the reason given here is lost and the later run logs
    // display_power_recovered.
    EXPECT_EQ(fit.deferredRestores, std::set<UUID>{a});
    EXPECT_EQ(currentMode(), 11);
    EXPECT_TRUE(fitLines(capture, "fit_restore").empty());

    fit.power = {false, Platform::Clock::current().continuous() + Platform::seconds(1)};
    // The call returns without waiting for the deadline and leaves the session in the set, so it
    // has to be called again once the second has passed.
    runVoid(fit.runDeferredRestores());
    EXPECT_EQ(fit.deferredRestores, std::set<UUID>{a}) << "still within the second after the wake";
    Platform::MainActor::loop().advance(Platform::seconds(1));
    runVoid(fit.runDeferredRestores());
    EXPECT_TRUE(fit.deferredRestores.empty());
    EXPECT_EQ(currentMode(), 10);
    EXPECT_EQ(fitLines(capture, "fit_restore"),
              std::vector<std::string>{"fit_restore reason=display_power_recovered state=standby=0 owned=false last_failure=none"});
}

TEST_F(DesktopDisplayFitTest, ARestoreWhileTheDisplaySleepsIsDeferredToo) {
    addPanel();
    ASSERT_EQ(apply(request(1280, 800), a), R::matched);
    backend->edit(1, [](DisplayState& d) { d.asleep = true; });
    // The screens count as awake here; the sleeping display alone puts the restore off.
    EXPECT_EQ(restore(a, "viewer_session_end"), R::unavailable);
    EXPECT_EQ(fit.deferredRestores, std::set<UUID>{a});
    backend->edit(1, [](DisplayState& d) { d.asleep = false; });
    // A new fit runs the deferred restores first.
    EXPECT_EQ(apply(request(1280, 800), b), R::matched);
    EXPECT_TRUE(fit.deferredRestores.empty());
    // The switches are a's fit, a's late restore and b's fit. Without the middle one b would
    // record 11 as its original, and the user's mode 10 would be lost.
    EXPECT_EQ(backend->setModeCalls(), (std::vector<std::string>{"setMode 1 11", "setMode 1 10", "setMode 1 11"}));
    EXPECT_EQ(fit.original->session, b);
    EXPECT_EQ(fit.original->mode.id, 10);
}

TEST_F(DesktopDisplayFitTest, AnUnpluggedDisplayGetsItsModeBackWhenItReturns) {
    addPanel();
    ASSERT_EQ(apply(request(1280, 800), a), R::matched);
    backend->edit(1, [](DisplayState& d) { d.online = false; });
    EXPECT_EQ(restore(a, "capture_display_missing"), R::unavailable);
    EXPECT_EQ(fit.deferredRestores, std::set<UUID>{a});
    // The record has to survive, as it holds the mode to give back. The single setMode call is the
    // fit's own, so no switch was tried on the missing display.
    ASSERT_TRUE(fit.original);
    EXPECT_TRUE(backend->setModeCalls().size() == 1);

    backend->edit(1, [](DisplayState& d) { d.online = true; });
    runVoid(fit.runDeferredRestores());
    EXPECT_TRUE(fit.deferredRestores.empty());
    EXPECT_FALSE(fit.original);
    EXPECT_EQ(currentMode(), 10);

    // One that never returns is dropped when the host stops.
    ASSERT_EQ(apply(request(1280, 800), a), R::matched);
    backend->edit(1, [](DisplayState& d) { d.online = false; });
    EXPECT_EQ(restore(a, "session_disconnect"), R::unavailable);
    // Clears the record and the deferred session together, as neither can be served while the
    // display is offline.
    fit.forgetOfflineRecords();
    EXPECT_FALSE(fit.original);
    EXPECT_TRUE(fit.deferredRestores.empty());
}

// The standby display: its helper's offer is the test's (the controller's
// own offer through the helper is tested with the host model), and the
// offered mode shows up in the backend a few polls later.
class StandbyFitTest : public DesktopDisplayFitTest {
public:
    std::vector<std::string> offers;
    bool accept = true;
    // Counted in polls of 50 ms: 3 makes the mode appear at 0.14 s, 100 at 4.99 s, long after the
    // fit has stopped waiting.
    int pollsUntilMode = 3;
    // Ids count up from 40 in the order the modes appear, clear of the panel modes 10 to 13, so 41
    // is the second offered mode.
    std::int32_t nextMode = 40;

    // The ownedStandbyDisplayID callback is what makes this display the fit's own; the vendor
    // alone would get unavailable, as display 5 does in the table above.
    void SetUp() override {
        backend->addDisplay(standbyID, {wide}).vendor = 0x4B44;
        fit.ownedStandbyDisplayID = [] { return std::optional<std::uint32_t>(standbyID); };
        fit.offerStandbyMode = [this](std::uint32_t id, VirtualDesktopSize target,
                                      VirtualDesktopSize keep) -> Platform::Task<bool> {
            offers.push_back(std::to_string(id) + " " + std::to_string(target.width) + "x" +
                             std::to_string(target.height) + " keep " + std::to_string(keep.width) + "x" +
                             std::to_string(keep.height));
            // The mode appears 10 ms before the poll meant to find it: 0.05 * 3 - 0.01 = 0.14 s,
            // after the poll at 0.10 s and before the one at 0.15 s. The offer itself returns at
            // once, so acceptance does not yet mean the mode exists.
            if (accept)
                Platform::MainActor::after(Platform::seconds(0.05 * pollsUntilMode - 0.01), [this, target] {
                    backend->edit(standbyID, [&](DisplayState& d) {
                        // The target is in pixels and points are half of that at scale 2, so
                        // 3600x2250 becomes 1800x1125.
                        d.modes.push_back({nextMode++, target.width / 2, target.height / 2, target.width, target.height});
                    });
                });
            co_return accept;
        };
    }
};

TEST_F(StandbyFitTest, ARefusedOfferLeavesTheStandbyDisplayAlone) {
    accept = false;
    EXPECT_TRUE(fit.needsChange(request(1280, 800), standbyID, a, false));
    EXPECT_EQ(apply(request(1280, 800), a, standbyID), R::unavailable);
    // The size to keep is the current 3200x1800, the one a restore would go back to.
    EXPECT_EQ(offers, std::vector<std::string>{"4097 3600x2250 keep 3200x1800"});
    EXPECT_FALSE(fit.standbyFit);
    EXPECT_TRUE(backend->setModeCalls().empty());
}

TEST_F(StandbyFitTest, TheOfferedModeIsUsedOnceItAppears) {
    const auto started = Platform::Clock::current().continuous();
    EXPECT_EQ(apply(request(1280, 800), a, standbyID), R::matched);
    EXPECT_GE(Platform::Clock::current().continuous() - started, Platform::seconds(0.15));
    EXPECT_EQ(backend->setModeCalls(), std::vector<std::string>{"setMode 4097 40"});
    ASSERT_TRUE(fit.standbyFit);
    // A standby fit is remembered by size, while fit.original remembers a panel's modes by id.
    EXPECT_EQ(fit.standbyFit->original, (DisplayModeSize{1600, 900, 3200, 1800}));
    EXPECT_EQ(fit.standbyFit->applied, (DisplayModeSize{1800, 1125, 3600, 2250}));
    EXPECT_EQ(fit.sessionDisplays(a), std::vector<std::uint32_t>{standbyID});
    EXPECT_EQ(fit.stateDescription(), "standby=4097 owned=false last_failure=none");

    // A second fit of the same session keeps the size from before the first.
    EXPECT_EQ(apply(request(1600, 900), a, standbyID), R::matched);
    EXPECT_EQ(fit.standbyFit->original, (DisplayModeSize{1600, 900, 3200, 1800}));
    // 2000x1125 points make 4000x2250 pixels. The size to keep is still the first 3200x1800, not
    // the 3600x2250 now in use, because the restore goes back to the size from before the first
    // fit.
    EXPECT_EQ(offers.back(), "4097 4000x2250 keep 3200x1800");
    EXPECT_EQ(backend->setModeCalls().back(), "setMode 4097 41");

    // Another session's fit gives the first one's standby fit back first.
    Platform::LogCapture capture;
    EXPECT_EQ(apply(request(1280, 800), b, standbyID), R::matched);
    EXPECT_EQ(fitLines(capture, "fit_restore"),
              std::vector<std::string>{"fit_restore reason=replace_standby state=standby=4097 owned=false last_failure=none"});
    EXPECT_EQ(fit.standbyFit->owner, b);
    EXPECT_EQ(fit.standbyFit->original, (DisplayModeSize{1600, 900, 3200, 1800}));
    const auto calls = backend->setModeCalls();
    // Guards the index below, where size() - 2 is unsigned and would wrap around on a list of
    // fewer than two.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 2], "setMode 4097 10");
    // Mode 40 is still in the backend's list from the first offer, so b gets it again and no mode
    // 42 is used.
    EXPECT_EQ(calls.back(), "setMode 4097 40");

    EXPECT_EQ(restore(b, "viewer_session_end"), R::restored);
    EXPECT_FALSE(fit.standbyFit);
    EXPECT_EQ(currentMode(standbyID), 10);
}

TEST_F(StandbyFitTest, AModeThatNeverAppearsIsUnavailableAfterTwelvePolls) {
    pollsUntilMode = 100;
    const auto started = Platform::Clock::current().continuous();
    EXPECT_EQ(apply(request(1280, 800), a, standbyID), R::unavailable);
    const auto waited = Platform::Clock::current().continuous() - started;
    // Twelve polls of 50 ms make 0.6 s; the upper bound leaves a little room for the 10 ms steps
    // in which run moves the clock.
    EXPECT_GE(waited, Platform::seconds(0.6));
    EXPECT_LT(waited, Platform::seconds(0.7));
    EXPECT_FALSE(fit.standbyFit);
    EXPECT_TRUE(backend->setModeCalls().empty());
}

} // namespace
} // namespace Kaldrevian
