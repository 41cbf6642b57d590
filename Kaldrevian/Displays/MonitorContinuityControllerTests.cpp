/*
 * Tests the controller's decisions in virtual time with scripted snapshots, lid notices and helper
 * starts, then the snapshot rules as a table, and finally the whole path in real time with a fake
 * UPower and a helper process. The fixture plays the outside world: a test edits the world,
 * triggers a pass by request, notice or timer, and waits until no refresh runs before it checks
 * anything. Snapshots and starts are called from other threads, so a mutex guards what they share
 * with the test. A gate can hold a pass at its snapshot, which lets a test act in the middle of
 * it.
 */
#include "Kaldrevian/Displays/MonitorContinuityController.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Session/PowerSource.h"
#include "testing/DBusDaemon.h"
#include "testing/FakeDisplayBackend.h"
#include "testing/FakeUPower.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

namespace Kaldrevian {
namespace {

using namespace std::chrono_literals;
using Snapshot = MonitorContinuitySnapshot;

// The texts are repeated here instead of shared with the controller, so that a changed wording
// fails a test.
constexpr const char* initialText = "충전 중 외부 모니터가 없을 때만 원격 대기 화면을 준비합니다.";
constexpr const char* creatingText = "가상 대기 화면 준비 중";
constexpr const char* readyText = "가상 대기 화면 준비됨 · 모니터 없이 원격 화면 제공";
constexpr const char* failedText = "가상 대기 화면을 준비하지 못했습니다.";
constexpr const char* endedText = "가상 대기 화면이 종료되었습니다.";
constexpr const char* offText = "가상 대기 화면 꺼짐";
constexpr const char* suspendedText = "잠자기 요청에 따라 가상 대기 화면을 해제했습니다.";
constexpr const char* noChargerText = "충전기를 연결하면 가상 대기 화면을 준비합니다.";
constexpr const char* lidOpenText = "덮개가 닫힌 상태에서 모니터 연결 끊김에 대비합니다.";
constexpr const char* directCloseText = "덮개를 직접 닫아 대기 화면을 만들지 않았습니다.";
constexpr const char* externalText = "연결된 외부 모니터를 사용합니다. 추가 대기 화면은 만들지 않습니다.";
constexpr const char* builtInText = "내장 화면을 원격 화면으로 사용합니다.";

// A standby helper without a process, for the pass logic in virtual time.
class StandbyDouble : public VirtualDesktopProcess {
public:
    explicit StandbyDouble(std::uint32_t id) { displayID = id; }
    bool isRunning() const override { return running; }
    // Counts the calls as well as ending the run, so that tests can tell a helper stopped once
    // from one stopped twice or not at all.
    void stopBlocking() override {
        running = false;
        ++stops;
    }
    // Called on the helper queue while the test reads the list on the main thread, hence the lock.
    // Refusals seen in the tests come from the controller, since this double accepts every offer.
    bool offerMode(std::int64_t w, std::int64_t h, std::int64_t kw, std::int64_t kh) override {
        std::lock_guard lock(mutex);
        offers.push_back(std::to_string(w) + "x" + std::to_string(h) + " keep " + std::to_string(kw) + "x" +
                         std::to_string(kh));
        return true;
    }
    std::string helperState() const override { return running ? "helper_alive=true pid=1" : "helper_alive=false"; }
    // Tests clear this directly to play a helper that died without being stopped, while the
    // controller may look at it from another thread.
    std::atomic<bool> running{true};
    std::atomic<int> stops{0};
    std::mutex mutex;
    std::vector<std::string> offers;
};

// Snapshots, lid notices and helper starts are the test's; time is virtual.
class ContinuityTest : public ::testing::Test {
protected:
    void SetUp() override {
        MonitorContinuityController::Sources sources;
        sources.snapshot = [this] {
            std::unique_lock lock(mutex);
            // Counted before the wait, so waitForSnapshot can see that a pass has arrived at the
            // closed gate.
            ++snapshots;
            gateSeen.notify_all();
            // The limit is in real time and frees the queue if a test leaves the gate closed. The
            // world is read after the gate, so an edit made while it was closed is in the result.
            gateOpen.wait_for(lock, 10s, [&] { return !gateClosed; });
            return world;
        };
        sources.observe = [this](MonitorContinuityController::LidChanged changed) {
            // Kept so that a test can send lid and power notices itself. The returned token only
            // has to be non-null.
            lidNotice = std::move(changed);
            return std::make_shared<int>(0);
        };
        sources.startStandby = [this](const std::filesystem::path& helper) -> std::shared_ptr<VirtualDesktopProcess> {
            std::lock_guard lock(mutex);
            // Records the virtual time of the start, from which the back-off test computes its
            // gaps.
            starts.push_back(Platform::uptimeSeconds());
            helpers.push_back(helper.string());
            // No helper means that the start gave no display, which the controller reports as a
            // failure.
            if (!helpersConfirm) return nullptr;
            last = std::make_shared<StandbyDouble>(nextID++);
            return last;
        };
        // Has to be a shared_ptr, because the controller hands weak pointers to itself to its
        // timer and its refresh loop.
        controller = std::make_shared<MonitorContinuityController>("/opt/zorvik/Contents/Helpers/KaldrevianDisplayHelper",
                                                                    std::move(sources));
        controller->onDisplayChange = [this] { ++displayChanges; };
        // Keeps the sequence of messages, including short-lived ones. The notifier also reports
        // changes of the id and the failed flag, so repeats of the last message are dropped.
        watch = controller->changes.observe([this] {
            if (messages.empty() || messages.back() != controller->message.get()) messages.push_back(controller->message.get());
        });
    }
    void TearDown() override {
        // The gate opens first, or a pass held there would delay the rest. Switching off and
        // settling then ends the passes before the fixture members their callbacks use go away.
        open();
        controller->setEnabled(false);
        settle();
        controller.reset();
        Platform::MainActor::loop().discardAll();
    }
    void set(const Snapshot& s) {
        std::lock_guard lock(mutex);
        world = s;
    }
    void change(const std::function<void(Snapshot&)>& f) {
        std::lock_guard lock(mutex);
        f(world);
    }
    // Waits (in real time) until no pass runs.
    void settle() {
        ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !controller->operation; }, 10s));
    }
    void refresh() {
        controller->requestRefresh();
        settle();
    }
    // Moves virtual time second by second, each pass finished before the next second.
    void advance(int seconds) {
        // One second at a time, so that a pass started by the timer finishes at its own virtual
        // second and doesn't see a later clock.
        for (int i = 0; i < seconds; ++i) {
            Platform::MainActor::loop().advance(1s);
            settle();
        }
    }
    void close() {
        std::lock_guard lock(mutex);
        gateClosed = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex);
            gateClosed = false;
        }
        // Notified after the lock is released, so the woken snapshot can take the mutex at once.
        gateOpen.notify_all();
    }
    // Runs the loop until a pass waits at the closed gate.
    void waitForSnapshot(int count) {
        ASSERT_TRUE(Platform::MainActor::loop().runUntil(
            [&] {
                std::lock_guard lock(mutex);
                return snapshots >= count;
            },
            10s));
    }
    std::size_t startCount() {
        std::lock_guard lock(mutex);
        return starts.size();
    }

    // On the charger, lid closed, no external monitor, no built-in desktop: the one combination of
    // these four that asks for a standby display.
    static Snapshot standbyWanted() { return Snapshot{true, true, false, false}; }

    // Declared first, so virtual time is in force before the other members exist and until after
    // they are gone.
    Platform::ScopedVirtualClock clock;
    std::mutex mutex;
    std::condition_variable gateOpen, gateSeen;
    bool gateClosed = false;
    int snapshots = 0;
    Snapshot world{true, false, false, false};
    bool helpersConfirm = true;
    std::uint32_t nextID = 4097;
    std::vector<double> starts;
    std::vector<std::string> helpers;
    std::shared_ptr<StandbyDouble> last;
    MonitorContinuityController::LidChanged lidNotice;
    std::shared_ptr<MonitorContinuityController> controller;
    int displayChanges = 0;
    std::vector<std::string> messages;
    std::shared_ptr<void> watch;
};

TEST_F(ContinuityTest, StartsWithItsDeclaredState) {
    EXPECT_EQ(controller->message.get(), initialText);
    EXPECT_FALSE(controller->failed.get());
    EXPECT_FALSE(controller->displayID.get());
    EXPECT_FALSE(controller->isUsingStandby(1));
    EXPECT_FALSE(controller->enabled);
    EXPECT_EQ(controller->attempts, 0);
    EXPECT_EQ(controller->lastAttempt, -std::numeric_limits<double>::infinity());
    // Off: a pass only says so, and no snapshot is read.
    refresh();
    EXPECT_EQ(controller->message.get(), offText);
    // A disabled pass returns before it reads a snapshot.
    EXPECT_EQ(snapshots, 0);
}

TEST_F(ContinuityTest, ALidSeenOpenThenClosedWasClosedByTheUser) {
    set({true, false, false, false});
    controller->setEnabled(true);
    settle();
    EXPECT_EQ(controller->message.get(), lidOpenText);
    // The lid notice and the next snapshot both say closed.
    change([](Snapshot& s) { s.lidClosed = true; });
    ASSERT_TRUE(lidNotice);
    // The first pass saw the lid open, so this notice completes the change from open to closed
    // with no monitor attached.
    lidNotice(true);
    settle();
    EXPECT_TRUE(controller->policy.directClose);
    EXPECT_EQ(controller->message.get(), directCloseText);
    EXPECT_EQ(startCount(), 0u);
    // Snapshots alone make the same decision.
    controller->setEnabled(false);
    settle();
    // Switching off leaves the policy as it was; it is cleared by hand so that the second half
    // starts without lid history.
    controller->policy = {};
    set({true, false, false, false});
    controller->setEnabled(true);
    settle();
    change([](Snapshot& s) { s.lidClosed = true; });
    // No notice this time: the snapshot of the pass is what reports the closed lid.
    refresh();
    EXPECT_EQ(controller->message.get(), directCloseText);
    EXPECT_EQ(startCount(), 0u);
    // Opening clears it again.
    change([](Snapshot& s) { s.lidClosed = false; });
    lidNotice(false);
    settle();
    EXPECT_FALSE(controller->policy.directClose);
    EXPECT_EQ(controller->message.get(), lidOpenText);
}

TEST_F(ContinuityTest, TheMonitorUnpluggedUnderAClosedLidBringsTheStandbyDisplay) {
    set({true, true, true, false});
    // The lid is first seen closed with a monitor attached. When the monitor goes, the previous
    // lid state is already closed, so this is not a direct close.
    controller->setEnabled(true);
    settle();
    EXPECT_EQ(controller->message.get(), externalText);
    EXPECT_EQ(startCount(), 0u);
    change([](Snapshot& s) { s.externalDisplay = false; });
    refresh();
    ASSERT_EQ(startCount(), 1u);
    EXPECT_EQ(helpers.at(0), "/opt/zorvik/Contents/Helpers/KaldrevianDisplayHelper");
    EXPECT_EQ(controller->displayID.get(), std::optional<std::uint32_t>(4097));
    EXPECT_EQ(controller->runningStandbyDisplayID(), std::optional<std::uint32_t>(4097));
    // One change for the new display. The retirement that comes before a start had no published id
    // and so reports nothing.
    EXPECT_EQ(displayChanges, 1);
    EXPECT_FALSE(controller->failed.get());
    EXPECT_EQ(controller->message.get(), readyText);
    // The creating text is gone by the time the pass ends, so it can be checked only in the
    // recorded sequence.
    EXPECT_EQ(messages, (std::vector<std::string>{initialText, externalText, creatingText, readyText}));
    // Kept while the conditions hold, over the 5 s timer's passes.
    advance(12);
    EXPECT_EQ(startCount(), 1u);
    EXPECT_EQ(displayChanges, 1);
    EXPECT_EQ(last->stops, 0);
    // The charger unplugged: retired.
    change([](Snapshot& s) { s.externalPower = false; });
    // A notice without a lid value, as for a change of power alone: the lid history stays, but a
    // pass still runs.
    lidNotice(std::nullopt);
    settle();
    EXPECT_FALSE(controller->displayID.get());
    EXPECT_FALSE(controller->runningStandbyDisplayID());
    EXPECT_EQ(displayChanges, 2);
    EXPECT_EQ(last->stops, 1);
    EXPECT_EQ(controller->message.get(), noChargerText);
    // Unknown power counts as no charger.
    change([](Snapshot& s) { s.externalPower = std::nullopt; });
    refresh();
    EXPECT_EQ(controller->message.get(), noChargerText);
    EXPECT_EQ(startCount(), 1u);
}

TEST_F(ContinuityTest, SleepRetiresTheStandbyDisplayAndTheWakeForgetsTheLidHistory) {
    set(standbyWanted());
    controller->setEnabled(true);
    settle();
    ASSERT_TRUE(controller->displayID.get());
    // Kept separately, because the start after the wake replaces last.
    auto helper = last;
    controller->prepareForSleep();
    settle();
    EXPECT_EQ(controller->message.get(), suspendedText);
    EXPECT_FALSE(controller->displayID.get());
    EXPECT_EQ(helper->stops, 1);
    EXPECT_EQ(displayChanges, 2);
    // Nothing is made while suspended, whatever the timer says.
    advance(11);
    EXPECT_EQ(startCount(), 1u);
    EXPECT_EQ(controller->message.get(), suspendedText);

    // Planted values that would block the start or delay it, to show that waking clears them.
    controller->policy.directClose = true;
    controller->attempts = 3;
    controller->resumeAfterWake();
    // Checked before settling: the reset happens inside resumeAfterWake, not in the pass that
    // follows.
    EXPECT_EQ(controller->policy, MonitorContinuityPolicy{});
    EXPECT_EQ(controller->attempts, 0);
    settle();
    // The lid is still closed after the wake, but with its history forgotten that is no direct
    // close, so a new helper starts.
    EXPECT_EQ(startCount(), 2u);
    EXPECT_EQ(controller->message.get(), readyText);
}

TEST_F(ContinuityTest, AHelperThatNeverConfirmsIsRetriedWithTheBackOff) {
    helpersConfirm = false;
    set(standbyWanted());
    controller->setEnabled(true);
    settle();
    ASSERT_EQ(startCount(), 1u);
    EXPECT_TRUE(controller->failed.get());
    EXPECT_EQ(controller->message.get(), failedText);
    // If each retry lands on the first timer pass its delay permits, the starts fall 0, 5, 15, 35,
    // 75, 135 and 195 seconds after the first one, which makes the six gaps below.
    advance(200);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
    // The last two are equal because the attempt count stops at 5, where 80 seconds is capped to
    // 60.
    const std::vector<double> least{5, 10, 20, 40, 60, 60};
    ASSERT_GE(gaps.size(), least.size());
    for (std::size_t i = 0; i < least.size(); ++i) {
        EXPECT_GE(gaps[i], least[i]) << i;
        EXPECT_LE(gaps[i], least[i] + 5) << i; // the timer passes at least every 5 s
    }
    EXPECT_EQ(controller->attempts, 5);
    // The retry button: the next pass tries at once.
    const auto before = startCount();
    controller->retry();
    settle();
    EXPECT_EQ(startCount(), before + 1);
    // retry sets the count to 0, and the failed start that follows makes it 1 again.
    EXPECT_EQ(controller->attempts, 1);
    EXPECT_FALSE(controller->displayID.get());
    // No id was ever published, so no failure was reported as a display change.
    EXPECT_EQ(displayChanges, 0);
}

TEST_F(ContinuityTest, AHelperThatDiesIsReportedAndReplaced) {
    set(standbyWanted());
    controller->setEnabled(true);
    settle();
    ASSERT_EQ(controller->displayID.get(), std::optional<std::uint32_t>(4097));
    // The helper dies without a word to the controller, which finds out in its next pass.
    last->running = false;
    EXPECT_FALSE(controller->runningStandbyDisplayID());
    // One attempt asks for a 5 second delay, and the timer pass at 5 seconds is just late enough
    // to start the replacement within the same pass.
    advance(5);
    EXPECT_EQ(startCount(), 2u);
    EXPECT_EQ(controller->displayID.get(), std::optional<std::uint32_t>(4098));
    // The replacement's messages follow at once, so the ended text is looked for in the history.
    EXPECT_NE(std::find(messages.begin(), messages.end(), endedText), messages.end());
    EXPECT_EQ(controller->message.get(), readyText);
    // Retired (4097 went) and created (4098 came).
    EXPECT_EQ(displayChanges, 3);
    // A display that lived 30 s after its attempt resets the back-off.
    EXPECT_EQ(controller->attempts, 2);
    // The second start was at 5 seconds, so the pass at 35 finds it exactly 30 seconds old and
    // clears the count.
    advance(31);
    EXPECT_EQ(controller->attempts, 0);
}

TEST_F(ContinuityTest, TwoRequestsDuringAPassMakeExactlyOneMorePass) {
    set({false, true, false, false});
    // Without a charger a pass reads one snapshot and ends. A pass that starts a helper would read
    // a second one and spoil the count.
    controller->setEnabled(true);
    settle();
    ASSERT_EQ(snapshots, 1);
    close();
    controller->requestRefresh();
    // The pass has read its pending flag by now and waits at the gate, so the two requests below
    // are too late for it.
    waitForSnapshot(2);
    controller->requestRefresh();
    controller->requestRefresh();
    open();
    settle();
    // The first pass, the held one, and one more for both requests together.
    EXPECT_EQ(snapshots, 3);
}

TEST_F(ContinuityTest, AChangeDuringTheStartStopsTheNewHelper) {
    set(standbyWanted());
    controller->setEnabled(true);
    // The pass waits at its snapshot: sleep is announced meanwhile.
    close();
    waitForSnapshot(1);
    open();
    // The start has been called, but the pass still has to read its second snapshot before it
    // publishes anything.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return startCount() == 1; }, 10s));
    // Replaces the generation, so the pass stops its new helper itself. That is the single stop
    // counted below, as there was no published display to retire.
    controller->prepareForSleep();
    settle();
    EXPECT_FALSE(controller->displayID.get());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->stops, 1);
    EXPECT_EQ(displayChanges, 0);
    EXPECT_EQ(controller->message.get(), suspendedText);
}

TEST_F(ContinuityTest, OffersReachOnlyTheRunningStandbyHelper) {
    // No standby display exists yet, so the offer is refused without reaching a helper.
    EXPECT_FALSE(Platform::runBlocking(controller->offerStandbyMode(4097, 2880, 1800, 3200, 1800)));
    set(standbyWanted());
    controller->setEnabled(true);
    settle();
    ASSERT_TRUE(last);
    // A helper runs, but under another id; the empty list shows that the request was not passed
    // on.
    EXPECT_FALSE(Platform::runBlocking(controller->offerStandbyMode(4098, 2880, 1800, 3200, 1800)));
    EXPECT_TRUE(last->offers.empty());
    EXPECT_TRUE(Platform::runBlocking(controller->offerStandbyMode(4097, 2880, 1800, 3200, 1800)));
    EXPECT_EQ(last->offers, std::vector<std::string>{"2880x1800 keep 3200x1800"});
    // The controller still holds this helper, so the refusal comes from asking whether it runs.
    last->running = false;
    EXPECT_FALSE(Platform::runBlocking(controller->offerStandbyMode(4097, 2880, 1800, 3200, 1800)));
    EXPECT_EQ(last->offers.size(), 1u);
}

TEST_F(ContinuityTest, TheBuiltInScreenAndTheStandbyDisplay) {
    bool streaming = true;
    // Limited to the first id, so the second standby display later in the test is kept for a
    // different reason.
    controller->isUsingStandby = [&](std::uint32_t id) { return streaming && id == 4097; };
    set(standbyWanted());
    controller->setEnabled(true);
    settle();
    ASSERT_TRUE(controller->displayID.get());
    // A built-in desktop while a session streams the standby display keeps it.
    change([](Snapshot& s) { s.builtInDesktop = true; });
    refresh();
    EXPECT_EQ(controller->displayID.get(), std::optional<std::uint32_t>(4097));
    EXPECT_EQ(last->stops, 0);
    // Not streamed: retired, and the time kept.
    streaming = false;
    refresh();
    EXPECT_FALSE(controller->displayID.get());
    EXPECT_EQ(controller->message.get(), builtInText);
    // The time is stamped only when a running helper is retired for the built-in screen.
    ASSERT_TRUE(controller->retiredForBuiltInAt);
    // Made again within 15 s: from then on the built-in desktop depends on it.
    advance(6);
    change([](Snapshot& s) { s.builtInDesktop = false; });
    refresh();
    ASSERT_EQ(controller->displayID.get(), std::optional<std::uint32_t>(4098));
    EXPECT_TRUE(controller->standbySustainsBuiltIn);
    EXPECT_FALSE(controller->retiredForBuiltInAt);
    change([](Snapshot& s) { s.builtInDesktop = true; });
    // Nobody streams this display, so what keeps it is standbySustainsBuiltIn alone.
    refresh();
    EXPECT_EQ(controller->displayID.get(), std::optional<std::uint32_t>(4098));
    // Another reason ends that.
    change([](Snapshot& s) { s.externalPower = false; });
    refresh();
    // Losing the charger is another reason than the built-in screen and clears the dependency, so
    // a later built-in desktop starts afresh.
    EXPECT_FALSE(controller->standbySustainsBuiltIn);
    EXPECT_EQ(controller->message.get(), noChargerText);
}

TEST_F(ContinuityTest, SwitchingOffRetiresAndStopsWatching) {
    set(standbyWanted());
    controller->setEnabled(true);
    settle();
    ASSERT_TRUE(controller->displayID.get());
    EXPECT_TRUE(controller->signals);
    EXPECT_TRUE(controller->timer.isActive());
    const auto generation = controller->generation;
    controller->setEnabled(false);
    // The generation changes inside setEnabled, before any pass, so work already under way is
    // recognised as stale.
    EXPECT_NE(controller->generation, generation);
    settle();
    EXPECT_FALSE(controller->signals);
    EXPECT_FALSE(controller->timer.isActive());
    EXPECT_FALSE(controller->displayID.get());
    EXPECT_EQ(controller->message.get(), offText);
    EXPECT_EQ(last->stops, 1);
    // Taken after the last pass; 11 seconds would have covered two timer ticks.
    const int read = snapshots;
    advance(11);
    EXPECT_EQ(snapshots, read);
}

TEST(MonitorContinuitySnapshotTest, PowerLidAndDisplays) {
    using Platform::Session::PowerAndLid;
    // Starts from a default display and changes what matters. The rows rely on that default being
    // online, active and awake.
    auto display = [](std::uint32_t id, auto&& edit) {
        DisplayState d;
        d.id = id;
        edit(d);
        return d;
    };
    const auto builtIn = display(1, [](DisplayState& d) { d.builtIn = true; d.outputName = "eDP-1"; });
    const auto asleepBuiltIn = display(1, [](DisplayState& d) { d.builtIn = true; d.asleep = true; });
    const auto inactiveBuiltIn = display(1, [](DisplayState& d) { d.builtIn = true; d.active = false; });
    const auto monitor = display(2, [](DisplayState& d) { d.outputName = "HDMI-1"; });
    const auto helperMade = display(0x40000007, [](DisplayState& d) { d.vendor = 0x4B44; });
    const auto serverVirtual = display(3, [](DisplayState& d) { d.outputName = "VIRTUAL1"; });
    // The helper drew its display on the panel's output (a spare one to it).
    const auto helperOnPanel = display(4, [](DisplayState& d) { d.builtIn = true; d.vendor = 0x4B44; });
    // Not active itself, but it mirrors display 3. It counts as a built-in desktop only when that
    // display is listed and awake, as in the last row.
    const auto mirroringBuiltIn = display(1, [](DisplayState& d) {
        d.builtIn = true;
        d.active = false;
        d.mirrorsDisplay = 3;
    });
    // The power column reads on battery, then lid closed, while the expected one begins with
    // external power, so {false, true} becomes {true, true}.
    struct Row {
        const char* what;
        PowerAndLid power;
        std::vector<DisplayState> displays;
        Snapshot expected;
    } rows[] = {
        {"nothing known", {}, {}, {std::nullopt, std::nullopt, false, false}},
        {"on the charger, lid closed", {false, true}, {}, {true, true, false, false}},
        {"on battery, lid open", {true, false}, {}, {false, false, false, false}},
        {"an awake built-in screen", {}, {builtIn}, {std::nullopt, std::nullopt, false, true}},
        {"an asleep built-in screen", {}, {asleepBuiltIn}, {std::nullopt, std::nullopt, false, false}},
        {"an inactive built-in screen", {}, {inactiveBuiltIn}, {std::nullopt, std::nullopt, false, false}},
        {"a monitor", {}, {monitor}, {std::nullopt, std::nullopt, true, false}},
        {"the helpers' display is not external", {}, {helperMade}, {std::nullopt, std::nullopt, false, false}},
        {"the server's virtual output is not external", {}, {serverVirtual}, {std::nullopt, std::nullopt, false, false}},
        {"the helpers' display on the panel's output is no built-in screen", {}, {helperOnPanel},
         {std::nullopt, std::nullopt, false, false}},
        {"a built-in screen mirroring an awake display", {}, {mirroringBuiltIn, serverVirtual},
         {std::nullopt, std::nullopt, false, true}},
    };
    for (const auto& row : rows) EXPECT_EQ(monitorContinuitySnapshot(row.power, row.displays), row.expected) << row.what;
    // Only the first 32 displays count.
    std::vector<DisplayState> many(32, inactiveBuiltIn);
    // The 33rd entry, one past the limit, so the monitor must go unnoticed.
    many.push_back(monitor);
    EXPECT_FALSE(monitorContinuitySnapshot({}, many).externalDisplay);
}

// The whole road in real time: UPower on a private bus (the real one needs
// the system bus and power-supply devices), the scripted helper process, and
// the fake backend that shows the display the helper made.
TEST(MonitorContinuityProcessTest, TheStandbyDisplayComesAndGoesWithTheChargerAndTheLid) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
    Testing::FakeUPower upower(bus->address(), {false, true, true}, {{"battery_BAT0", 2, true, 1, true}});
    ASSERT_TRUE(upower.ok());
    ::Testing::TempDir dir;
    // The script has the fake helper answer with display 4097, log what it is given, and write a
    // state file.
    std::ofstream(dir / "script") << "reply 4097\\n\nlog " << (dir / "log").string() << "\nstate "
                                  << (dir / "state").string() << "\n";
    ::setenv("ZORVIK_FAKE_DISPLAY_HELPER_SCRIPT", (dir / "script").c_str(), 1);
    auto backend = std::make_shared<::Testing::FakeDisplayBackend>();
    backend->addDisplay(1, {}).builtIn = true;
    backend->edit(1, [](DisplayState& d) { d.active = false; }); // the closed lid's screen
    // Ties the backend to the helper's state file, so that the display the helper makes shows up
    // in the next snapshot as it would on a real desktop.
    backend->readStateFile(dir / "state");
    // The two functions below carry their own copy, since they may be called from other threads
    // for as long as the controller lives.
    const std::string address = bus->address();
    auto controller = std::make_shared<MonitorContinuityController>(
        ZORVIK_FAKE_DISPLAY_HELPER,
        MonitorContinuityController::systemSources(
            backend, [address] { return Platform::Session::readPowerAndLid(address); },
            [address](MonitorContinuityController::LidChanged changed) -> std::shared_ptr<void> {
                return Platform::Session::PowerSourceObservation::start(std::move(changed), address);
            }));
    auto& loop = Platform::MainActor::loop();
    controller->setEnabled(true);
    ASSERT_TRUE(loop.runUntil([&] { return controller->displayID.get().has_value(); }, 15s)) << controller->message.get();
    EXPECT_EQ(controller->displayID.get(), std::optional<std::uint32_t>(4097));
    auto log = [&] {
        std::ifstream in(dir / "log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Position 0 means that the log begins with the arguments, so the helper was started as a
    // standby one of the expected size.
    EXPECT_EQ(log().find("args --standby 3200 1800\n"), 0u) << log();
    // The display the helper made is listed and is not taken for an external monitor.
    ASSERT_TRUE(backend->display(4097));
    // The first pass that sees the new display in the list. Taken for a monitor, it would retire
    // itself here.
    controller->requestRefresh();
    ASSERT_TRUE(loop.runUntil([&] { return !controller->operation; }, 15s));
    EXPECT_EQ(controller->displayID.get(), std::optional<std::uint32_t>(4097));
    // On battery: UPower's signal brings a pass that ends the helper.
    upower.setOnBattery(true);
    ASSERT_TRUE(loop.runUntil([&] { return !controller->displayID.get(); }, 15s));
    // The id is cleared before the helper is stopped, so the message and the log are complete only
    // when the pass has ended.
    ASSERT_TRUE(loop.runUntil([&] { return !controller->operation; }, 15s));
    EXPECT_EQ(controller->message.get(), noChargerText);
    // The helper saw the end of its input, so it was told to finish.
    EXPECT_NE(log().find("eof\n"), std::string::npos) << log();
    // Back on the charger: it comes again at once (a pass without a standby display reset the back-off).
    upower.setOnBattery(false);
    ASSERT_TRUE(loop.runUntil([&] { return controller->displayID.get().has_value(); }, 15s)) << controller->message.get();
    // The lid opened, as UPower tells it: the standby display goes.
    upower.setLidClosed(false);
    // The message is set after the retirement, so once it reads this the id is already gone.
    ASSERT_TRUE(loop.runUntil([&] { return controller->message.get() == lidOpenText; }, 15s)) << controller->message.get();
    EXPECT_FALSE(controller->displayID.get());
    // Closed again by the user, with no monitor: no standby display this time.
    upower.setLidClosed(true);
    // The pass before saw the lid open, so closing it now without a monitor counts as the user's
    // own doing.
    ASSERT_TRUE(loop.runUntil([&] { return controller->message.get() == directCloseText; }, 15s))
        << controller->message.get();
    EXPECT_FALSE(controller->displayID.get());
    controller->setEnabled(false);
    // Lets the last pass end before the environment variable, the directory and the bus go away.
    ASSERT_TRUE(loop.runUntil([&] { return !controller->operation; }, 15s));
    ::unsetenv("ZORVIK_FAKE_DISPLAY_HELPER_SCRIPT");
}

} // namespace
} // namespace Kaldrevian
