/*
 * Tests the mirror in two ways: with a double that edits a fake backend in virtual time, and with
 * a scripted helper run as a real process. In the first fixture, startHelper is replaced by a
 * coroutine that records its arguments, edits the fake displays and returns a MirrorDouble, whose
 * stop undoes those edits or leaves them. The tests set the fixture's switches before a start,
 * then compare answers, log lines and backend state. In the second, a script tells the helper what
 * to reply, and the backend reads displays from the state file the helper writes.
 */
#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Kaldrevian/Displays/VirtualDesktopMirror.h"
#include "Kaldrevian/Displays/VirtualDesktopProcess.h"
#include "Platform/Core/RunLoop.h"
#include "testing/FakeDisplayBackend.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace Kaldrevian {
namespace {

using R = DisplayFitResult;

// A mode's id comes first, then its size, then its size in pixels. This one is current when a
// start begins, so it is the original mode that restores compare with.
const DesktopMode wide{10, 1600, 900, 3200, 1800};
// 1440 by 900 has the 1.6 ratio of a 1280 by 800 request, which makes it the mode the fit falls
// back to.
const DesktopMode sixteenTen{11, 1440, 900, 2880, 1800};
// The scripts of the process tests reply with this same number.
constexpr std::uint32_t virtualID = 4097;

// The optional wishes stay unset: neither an existing mirror group nor windows are asked for
// unless a test adds them.
DisplayFitRequest request(std::int64_t w, std::int64_t h) {
    DisplayFitRequest r;
    r.width = w;
    r.height = h;
    r.enabled = true;
    return r;
}

// A mirror helper without a process, so that the polls run in virtual time:
// it "makes" its display in the fake backend and, at its end, gives the
// displays back as the real helper does when its input closes (or not).
class MirrorDouble : public VirtualDesktopProcess {
public:
    MirrorDouble(std::shared_ptr<::Testing::FakeDisplayBackend> b, std::uint32_t physical, std::vector<std::uint32_t> f,
                 bool giveBack, int status)
        : backend(std::move(b)), physical(physical), followers(std::move(f)), giveBack(giveBack), status(status) {
        // start() compares the physical display's mirror source with this field, so it must equal
        // the id given to the fake display.
        displayID = virtualID;
    }
    void stopBlocking() override {
        ++stops;
        running = false;
        if (!giveBack) {
            // The physical display also keeps mirroring the virtual one, so both the mode and the
            // mirror check of a restore would fail.
            backend->setCurrent(physical, 11); // left in another mode
            return;
        }
        // Taken offline and not removed, so that the next start can switch it on again.
        backend->edit(virtualID, [](DisplayState& d) { d.online = false; });
        backend->edit(physical, [](DisplayState& d) {
            d.mirrorsDisplay = 0;
            d.inMirrorSet = false;
        });
        // Followers return to mirroring the physical display, which restore() demands of each one
        // that is online.
        for (auto f : followers) backend->edit(f, [&](DisplayState& d) { d.mirrorsDisplay = physical; });
    }
    bool isRunning() const override { return running; }
    // There is no status while the double runs, as with a process that has not ended.
    std::optional<int> exitStatus() const override { return running ? std::nullopt : std::optional<int>(status); }
    std::string helperState() const override { return running ? "helper_alive=true pid=1" : "helper_alive=false"; }

    std::shared_ptr<::Testing::FakeDisplayBackend> backend;
    std::uint32_t physical;
    std::vector<std::uint32_t> followers;
    bool giveBack;
    int status;
    bool running = true;
    int stops = 0;
};

class MirrorTest : public ::testing::Test {
public:
    // Declared first, so virtual time is in place before the other members are built and lasts
    // until they are gone.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<::Testing::FakeDisplayBackend> backend = std::make_shared<::Testing::FakeDisplayBackend>();
    DesktopDisplayFit fit{backend};
    // Stays valid when a test assigns a new fit, because the assignment changes the same object in
    // place.
    VirtualDesktopMirror& mirror = fit.mirror;
    const UUID a = UUID::random(), b = UUID::random();
    struct Start {
        std::uint32_t physical;
        VirtualDesktopSize size;
        std::vector<std::uint32_t> followers;
        bool preserve;
    };
    std::vector<Start> starts;
    std::optional<std::string> failWith; // the helper's startup failure
    // With mirrorsAfterStart false the helper succeeds but nothing mirrors its display, which
    // leads to mirror_readback. giveBack and exitStatus are copied into the double when it is
    // made, so they must be set before the start.
    bool mirrorsAfterStart = true, giveBack = true;
    int exitStatus = 0;
    std::shared_ptr<MirrorDouble> last;

    // Tests that swap the backend and fit call this again: the new backend has no display yet, and
    // the new fit's mirror lacks the replaced startHelper.
    void SetUp() override {
        backend->addDisplay(1, {wide, sixteenTen});
        mirror.startHelper = [this](std::uint32_t physical, VirtualDesktopSize size, std::vector<std::uint32_t> followers,
                                    bool preserve) -> Platform::Task<std::shared_ptr<VirtualDesktopProcess>> {
            // Recorded before the failure is thrown, so refused attempts count as well.
            starts.push_back({physical, size, followers, preserve});
            if (failWith) throw VirtualDesktopProcess::StartupFailure(*failWith);
            // The virtual display is added once and reused by later starts. Its size is half its
            // pixels: 3600x2250 pixels give 1800x1125.
            if (!backend->display(virtualID)) {
                backend->addDisplay(virtualID, {{50, size.width / 2, size.height / 2, size.width, size.height}}).vendor = 0x4B44;
            }
            backend->edit(virtualID, [&](DisplayState& d) { d.online = true; });
            if (mirrorsAfterStart) {
                backend->edit(physical, [](DisplayState& d) {
                    d.mirrorsDisplay = virtualID;
                    d.inMirrorSet = true;
                });
                // Followers move from the physical display to the virtual one for as long as the
                // mirror lasts.
                for (auto f : followers) backend->edit(f, [](DisplayState& d) { d.mirrorsDisplay = virtualID; });
            }
            last = std::make_shared<MirrorDouble>(backend, physical, followers, giveBack, exitStatus);
            co_return last;
        };
    }
    // Drops work still queued on the main loop, so that none of it runs in a later test.
    void TearDown() override { Platform::MainActor::loop().discardAll(); }

    // Stores a task's result where the pumping loop can see it. The target must outlive the task.
    template <class T> static Platform::Task<void> into(Platform::Task<T> task, std::optional<T>& out) {
        out = co_await std::move(task);
    }
    // The helper's stop runs on the helpers' queue (a real thread): time moves
    // in small steps, and the loop waits a little in real time between them.
    R run(Platform::Task<R> task) {
        std::optional<R> out;
        Platform::spawn(into(std::move(task), out));
        // Each round without an answer advances virtual time by 10 ms, so the limit of 2000 rounds
        // is 20 seconds of it.
        for (int i = 0; i < 2000 && !out; ++i) {
            Platform::MainActor::loop().runUntil([&] { return out.has_value(); }, Platform::milliseconds(2));
            if (!out) Platform::MainActor::loop().advance(Platform::milliseconds(10));
        }
        EXPECT_TRUE(out.has_value()) << "no answer";
        return out.value_or(R::failed);
    }
    R start(const DisplayFitRequest& r, const UUID& s, std::uint32_t display = 1) {
        return run(mirror.start(r, display, s, fit));
    }
    R restore(const UUID& s, const std::string& reason) { return run(mirror.restore(s, reason)); }
    std::vector<std::string> lines(const Platform::LogCapture& capture, const std::string& event) const {
        std::vector<std::string> out;
        for (const auto& r : capture.records())
            if (r.event == event) out.push_back(r.line);
        return out;
    }
};

TEST_F(MirrorTest, AStartMakesTheMirrorAndAnIdenticalRequestKeepsIt) {
    EXPECT_EQ(mirror.stateDescription(), "owned=false last_failure=none");
    EXPECT_EQ(start(request(1280, 800), a), R::matched);
    ASSERT_TRUE(mirror.active);
    // 3600 by 2250 keeps the request's shape: 1280 / 800 and 3600 / 2250 are both 1.6.
    EXPECT_EQ(mirror.active->size, (VirtualDesktopSize{3600, 2250}));
    EXPECT_EQ(mirror.active->originalMode, wide);
    EXPECT_EQ(mirror.physicalDisplayID(virtualID), 1u);
    // Captures of display 1 are led to the virtual display, while the session is still listed
    // under the physical one.
    EXPECT_EQ(fit.captureDisplayID(1), virtualID);
    EXPECT_EQ(fit.sessionDisplays(a), std::vector<std::uint32_t>{1});
    EXPECT_EQ(mirror.stateDescription(), "owned=true physical=1 virtual=4097 helper_alive=true pid=1 mirror_source=4097 "
                                         "expected_pixels=3600x2250 actual_pixels=3600x2250");
    EXPECT_TRUE(mirror.matches(request(1280, 800), 1, a));
    EXPECT_FALSE(mirror.matches(request(1280, 800), 1, b));
    EXPECT_EQ(start(request(1280, 800), a), R::matched);
    // The second start was answered by matches(), so no second helper was launched.
    EXPECT_EQ(starts.size(), 1u);

    // A request whose size cannot be computed leaves the mirror in place.
    EXPECT_EQ(start(request(2560, 1080), a), R::unavailable);
    EXPECT_TRUE(mirror.active);

    Platform::LogCapture capture;
    EXPECT_EQ(restore(b, "viewer_session_end"), R::restored) << "another session's restore";
    // The answer to the other session was restored, yet its call left the mirror alone.
    EXPECT_TRUE(mirror.active);
    EXPECT_EQ(restore(a, "viewer_session_end"), R::restored);
    EXPECT_FALSE(mirror.active);
    EXPECT_EQ(last->stops, 1);
    // With no active record the id is looked up in the backend, where the virtual display mirrors
    // nothing, and so stands for itself.
    EXPECT_EQ(mirror.physicalDisplayID(virtualID), virtualID);
    // One line for two calls: the other session's restore returned before it logged.
    EXPECT_EQ(lines(capture, "fit_mirror_restore").size(), 1u);
}

TEST_F(MirrorTest, StartFailuresAnswerAsTheHelperFailed) {
    struct Case {
        const char* name;
        std::function<void(MirrorTest&)> setUp;
        DisplayFitRequest request;
        R result;
        std::optional<std::string> failure;
    };
    // Display 2 already mirrors display 1, and the request does not ask to fit the group, so the
    // helper is never reached.
    auto mirrored = [](MirrorTest& t) {
        t.backend->addDisplay(2, {wide});
        t.backend->edit(2, [](DisplayState& d) {
            d.mirrorsDisplay = 1;
            d.inMirrorSet = true;
        });
        t.backend->edit(1, [](DisplayState& d) { d.inMirrorSet = true; });
    };
    const std::vector<Case> cases = {
        {"a display with mirrors", mirrored, request(1280, 800), R::mirrored, "existing_mirror"},
        {"ERR 4", [](MirrorTest& t) { t.failWith = "ERR 4"; }, request(1280, 800), R::unavailable, "helper_start_ERR 4"},
        {"ERR 7", [](MirrorTest& t) { t.failWith = "ERR 7"; }, request(1280, 800), R::failed, "helper_start_ERR 7"},
        {"no helper", [](MirrorTest& t) { t.failWith = "not_started"; }, request(1280, 800), R::unavailable,
         "helper_start_not_started"},
        {"no read-back", [](MirrorTest& t) { t.mirrorsAfterStart = false; }, request(1280, 800), R::failed,
         "mirror_readback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend and fit keep displays, records and the last failure of one case out of the
        // next.
        backend = std::make_shared<::Testing::FakeDisplayBackend>();
        fit = DesktopDisplayFit(backend);
        failWith.reset();
        mirrorsAfterStart = true;
        SetUp();
        c.setUp(*this);
        Platform::LogCapture capture;
        EXPECT_EQ(start(c.request, a), c.result);
        EXPECT_EQ(mirror.lastFailure, c.failure);
        // In the read-back case the mirror is also undone, but that logs under another event, so
        // one line is still right.
        EXPECT_EQ(lines(capture, "fit_mirror_start_failed"),
                  std::vector<std::string>{"fit_mirror_start_failed reason=" + *c.failure});
        // This holds after a failed read-back too, since the start restores what it had recorded.
        EXPECT_FALSE(mirror.active);
        EXPECT_EQ(mirror.stateDescription(), "owned=false last_failure=" + *c.failure);
    }
}

// The fit falls back to a mode of the physical display when the helper
// refuses; the same request again keeps that mode instead of giving it back
// to ask the helper once more (2880 -> 3200 -> 2880 on the screen).
TEST_F(MirrorTest, ARefusedMirrorIsNotAskedAgainForTheModeItFellBackTo) {
    // Both reasons count as untouched displays, so each makes the start unavailable and is
    // remembered as a refusal.
    for (const char* refusal : {"ERR 6", "not_started"}) {
        SCOPED_TRACE(refusal);
        backend = std::make_shared<::Testing::FakeDisplayBackend>();
        fit = DesktopDisplayFit(backend);
        starts.clear();
        SetUp();
        failWith = std::string(refusal);
        Platform::LogCapture capture;
        EXPECT_EQ(run(fit.apply(request(1280, 800), 1, a, true)), R::matched);
        EXPECT_EQ(backend->display(1)->currentMode->id, sixteenTen.id);
        // The fallback mode has to count as good enough for this request, or the next apply would
        // give it back and ask again.
        EXPECT_FALSE(fit.needsChange(request(1280, 800), 1, a, true));
        EXPECT_EQ(run(fit.apply(request(1280, 800), 1, a, true)), R::matched);
        EXPECT_EQ(starts.size(), 1u);
        // A single mode change across both applies shows that the display did not switch back and
        // forth.
        EXPECT_EQ(backend->setModeCalls(), std::vector<std::string>{"setMode 1 11"});
        EXPECT_EQ(lines(capture, "fit_mirror_start_failed"),
                  std::vector<std::string>{std::string("fit_mirror_start_failed reason=helper_start_") + refusal});
        EXPECT_TRUE(lines(capture, "fit_restore").empty());
        // Another session asks the helper again once the mode is given back.
        EXPECT_EQ(run(fit.restore(a, "viewer_session_end")), R::restored);
        EXPECT_EQ(run(fit.apply(request(1280, 800), 1, b, true)), R::matched);
        // The remembered refusal does not keep the helper from being asked once the session's mode
        // has been given back.
        EXPECT_EQ(starts.size(), 2u);
    }
}

TEST_F(MirrorTest, AMirrorGroupFollowsWhenAskedSortedAscending) {
    // Added as 7 and then 3, so that the expected 3, 7 can only come from sorting.
    for (std::uint32_t id : {7u, 3u}) {
        backend->addDisplay(id, {wide});
        backend->edit(id, [](DisplayState& d) {
            d.mirrorsDisplay = 1;
            d.inMirrorSet = true;
        });
    }
    backend->edit(1, [](DisplayState& d) { d.inMirrorSet = true; });
    auto r = request(1280, 800);
    // Without this wish the same group would end the start with existing_mirror.
    r.fitExistingMirrorGroup = true;
    EXPECT_EQ(start(r, a), R::matched);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].followers, (std::vector<std::uint32_t>{3, 7}));
    // The backend says that 7 now mirrors the virtual display; the answer 1 comes from the active
    // record's followers.
    EXPECT_EQ(mirror.physicalDisplayID(7), 1u);
    EXPECT_EQ(restore(a, "viewer_session_end"), R::restored);
    EXPECT_EQ(backend->display(7)->mirrorsDisplay, 1u);
}

TEST_F(MirrorTest, ARequestForAnotherDisplayReplacesTheMirror) {
    backend->addDisplay(2, {wide, sixteenTen});
    ASSERT_EQ(start(request(1280, 800), a), R::matched);
    Platform::LogCapture capture;
    EXPECT_EQ(start(request(1280, 800), a, 2), R::matched);
    const auto restores = lines(capture, "fit_mirror_restore");
    ASSERT_EQ(restores.size(), 1u);
    // A search from position 0 that answers 0 is a prefix check. The text says owned=true because
    // the state is described before the record is cleared.
    EXPECT_EQ(restores[0].rfind("fit_mirror_restore reason=mirror_replacement state=owned=true physical=1 ", 0), 0u);
    EXPECT_EQ(mirror.active->physical, 2u);
}

TEST_F(MirrorTest, ADisplayThatSleepsDuringTheStartKeepsItsMirrorForALaterRestore) {
    auto helperStart = mirror.startHelper;
    mirror.startHelper = [this, helperStart](std::uint32_t p, VirtualDesktopSize s, std::vector<std::uint32_t> f,
                                             bool keep) -> Platform::Task<std::shared_ptr<VirtualDesktopProcess>> {
        auto made = helperStart(p, s, f, keep);
        auto process = co_await std::move(made);
        // The sleep falls between the helper's success and the readiness check in start(), after
        // which the record stays in active.
        backend->edit(1, [](DisplayState& d) { d.asleep = true; });
        co_return process;
    };
    EXPECT_EQ(start(request(1280, 800), a), R::failed);
    EXPECT_TRUE(mirror.active);
    // Through the fit: the session's restore waits for the display.
    EXPECT_EQ(run(fit.restore(a, "viewer_session_end")), R::unavailable);
    EXPECT_EQ(fit.deferredRestores, std::set<UUID>{a});
    backend->edit(1, [](DisplayState& d) { d.asleep = false; });
    bool done = false;
    // The state comes in as parameters: a coroutine reads captures from its lambda object, which
    // would then have to outlive it.
    auto deferred = [](DesktopDisplayFit& f, bool& d) -> Platform::Task<void> {
        co_await f.runDeferredRestores();
        d = true;
    };
    Platform::spawn(deferred(fit, done));
    // The same pumping as in run(), written out because this task has no result to return.
    for (int i = 0; i < 2000 && !done; ++i) {
        Platform::MainActor::loop().runUntil([&] { return done; }, Platform::milliseconds(2));
        if (!done) Platform::MainActor::loop().advance(Platform::milliseconds(10));
    }
    EXPECT_FALSE(mirror.active);
    EXPECT_TRUE(fit.deferredRestores.empty());
}

TEST_F(MirrorTest, RestoresCheckWhatTheHelperGaveBack) {
    struct Case {
        const char* name;
        bool giveBack;
        int status;
        bool unplug;
        R result;
        // polled expects at least fifteen reads, and waits expects the time between them to pass.
        bool polled, waits;
    };
    const Case cases[] = {
        {"the helper gives the displays back", true, 0, false, R::restored, true, false},
        {"the helper leaves the mirror in another mode", false, 0, false, R::failed, true, true},
        {"the helper exits 7", true, 7, false, R::failed, true, false},
        {"the physical display is unplugged", false, 0, true, R::restored, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<::Testing::FakeDisplayBackend>();
        fit = DesktopDisplayFit(backend);
        giveBack = c.giveBack;
        exitStatus = c.status;
        SetUp();
        ASSERT_EQ(start(request(1280, 800), a), R::matched);
        // Unplugged after the start, because a start on an offline display would fail before there
        // was a mirror.
        if (c.unplug) backend->edit(1, [](DisplayState& d) { d.online = false; });
        const auto before = Platform::Clock::current().continuous();
        // Drops the reads made by the start, so the count below covers the restore alone.
        backend->clearCalls();
        EXPECT_EQ(restore(a, "viewer_session_end"), c.result);
        const auto waited = Platform::Clock::current().continuous() - before;
        const auto calls = backend->calls();
        const auto reads = std::count(calls.begin(), calls.end(), std::string("displays"));
        // Fifteen polls read the display, and 50 ms pass after each one that does not match.
        if (c.waits) {
            // Fifteen polls have fourteen waits between them, and 14 times 50 ms is 0.7 s.
            EXPECT_GE(waited, Platform::seconds(0.7));
        }
        EXPECT_EQ(reads >= 15, c.polled) << reads;
        EXPECT_FALSE(mirror.active);
        // Each way through restore() stops the helper exactly once, the unplugged display
        // included.
        EXPECT_EQ(last->stops, 1);
    }
}

// The mirror with its helper as a process: the scripted stand-in
// (testing/FakeDisplayHelper) started as the real helper would be, writing the
// display it made and which displays now mirror it to the state file the
// fake backend reads. Real time: the helper is a real process.
class MirrorHelperProcessTest : public ::testing::Test {
protected:
    ::Testing::TempDir dir{"mirror-helper"};
    std::shared_ptr<::Testing::FakeDisplayBackend> backend = std::make_shared<::Testing::FakeDisplayBackend>();
    // Optional so that a test can build it anew with another helper path and without the previous
    // case's records.
    std::optional<DesktopDisplayFit> fit;
    const UUID session = UUID::random();

    void SetUp() override {
        backend->addDisplay(1, {wide, sixteenTen});
        backend->addDisplay(2, {wide});
        backend->readStateFile(dir / "state");
        fit.emplace(backend, ZORVIK_FAKE_DISPLAY_HELPER);
    }
    // The environment belongs to the whole process and would otherwise carry the script into later
    // tests.
    void TearDown() override { ::unsetenv("ZORVIK_FAKE_DISPLAY_HELPER_SCRIPT"); }
    // Each script its own state file: an earlier helper that ends late
    // removes only its own.
    void script(const std::string& lines, const std::string& state = "state") {
        backend->readStateFile(dir / state);
        // The stream is a temporary that closes at the end of the statement, so the script is
        // complete on disk before a helper can start.
        std::ofstream(dir / "script") << lines << "\nlog " << (dir / "log").string() << "\nstate "
                                      << (dir / state).string() << "\n";
        ::setenv("ZORVIK_FAKE_DISPLAY_HELPER_SCRIPT", (dir / "script").c_str(), 1);
    }
    // Gives an empty string when the helper has written no log.
    std::string log() const {
        std::ifstream in(dir / "log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Blocks in real time, with 60 seconds as the limit for a helper that does not answer.
    R run(Platform::Task<R> task) { return Platform::runBlocking(std::move(task), Platform::seconds(60)); }
};

TEST_F(MirrorHelperProcessTest, TheHelpersDisplayIsMirroredAndGivenBack) {
    // The doubled backslash puts a literal \n after 4097 in the script, while the single one ends
    // the script line.
    script("reply 4097\\n\nmirror-state");
    auto r = request(1280, 800);
    r.fitExistingMirrorGroup = true;
    EXPECT_EQ(run(fit->mirror.start(r, 1, session, *fit)), R::matched);
    ASSERT_TRUE(fit->mirror.active);
    // The helper receives the physical display and the size in pixels. No follower comes after
    // them, as display 2 mirrors nothing.
    EXPECT_NE(log().find("args 1 3600 2250\n"), std::string::npos) << log();
    EXPECT_EQ(fit->mirror.physicalDisplayID(virtualID), 1u);
    EXPECT_EQ(fit->captureDisplayID(1), virtualID);
    // Compared as a prefix because the process id differs from run to run.
    EXPECT_EQ(fit->mirror.stateDescription().rfind("owned=true physical=1 virtual=4097 helper_alive=true pid=", 0), 0u)
        << fit->mirror.stateDescription();
    // The session's end closes the helper's input; it gives the displays back.
    EXPECT_EQ(run(fit->mirror.restore(session, "viewer_session_end")), R::restored);
    EXPECT_FALSE(fit->mirror.active);
    // The log proves that the helper noticed its input closing.
    EXPECT_NE(log().find("eof"), std::string::npos) << log();
    EXPECT_EQ(fit->mirror.physicalDisplayID(virtualID), virtualID);
    EXPECT_EQ(fit->mirror.stateDescription(), "owned=false last_failure=none");
}

TEST_F(MirrorHelperProcessTest, WhatTheHelperDoesDecidesTheAnswer) {
    struct Case {
        const char* name;
        std::string script;
        R start;
        std::optional<std::string> failure;
        std::optional<R> restore; // after a start that matched
    };
    const Case cases[] = {
        {"ERR 4 and exit 4", "reply ERR 4\\n\nexit 4\nexit-after-reply", R::unavailable, "helper_start_ERR 4", {}},
        {"ERR 7 and exit 7", "reply ERR 7\\n\nexit 7\nexit-after-reply", R::failed, "helper_start_ERR 7", {}},
        {"a display nothing mirrors", "reply 4097\\n", R::failed, "mirror_readback", {}},
        {"a helper that keeps the mirror at its end", "reply 4097\\n\nmirror-state\nkeep-state", R::matched, {},
         R::failed},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed so that a case does not add to the log of the one before.
        std::filesystem::remove(dir / "log");
        fit.emplace(backend, ZORVIK_FAKE_DISPLAY_HELPER);
        // The number gives each case its own state file: state-1, state-2 and so on.
        script(c.script, "state-" + std::to_string(++n));
        EXPECT_EQ(run(fit->mirror.start(request(1280, 800), 1, session, *fit)), c.start);
        EXPECT_EQ(fit->mirror.lastFailure, c.failure);
        if (c.restore) {
            EXPECT_EQ(run(fit->mirror.restore(session, "viewer_session_end")), *c.restore);
            EXPECT_FALSE(fit->mirror.active) << "cleared all the same";
        } else {
            EXPECT_FALSE(fit->mirror.active);
        }
    }
    // Without a helper executable nothing starts.
    backend->readStateFile(dir / "none");
    // The path names no file, so the launch itself fails. That reason counts as untouched
    // displays, which makes the answer unavailable and not failed.
    fit.emplace(backend, dir / "missing");
    EXPECT_EQ(run(fit->mirror.start(request(1280, 800), 1, session, *fit)), R::unavailable);
    EXPECT_EQ(fit->mirror.lastFailure, std::optional<std::string>("helper_start_not_started"));
}

} // namespace
} // namespace Kaldrevian
