/*
 * Tests the updater against a fake framework on a virtual clock, then the URL rule for update
 * archives on its own. A test plays both sides: it calls the updater's commands or moves time
 * forward, and then calls the delegate methods that a framework would call, such as the end of a
 * probe's cycle. Results are read from the fake's counters, the updater's notice and its
 * availability. Queued work runs when the main loop is drained or advanced, so a check made before
 * that sees the state from before it. A started probe stays running until the test ends its cycle,
 * and it blocks further probes until then.
 */
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "Platform/Session/SleepWatcher.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <vector>

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Probe = MacUpdateAvailability::Probe;

// These texts are compared whole with the updater's notice, so a change of wording there needs the
// same change here. Two failures differ: checkFailedText follows a requested probe that failed,
// failedText an installation that was aborted or got stuck.
const std::string checkingText = "업데이트를 확인하고 있어요.";
const std::string checkFailedText = "업데이트를 확인하지 못했어요. 다시 시도해 주세요.";
const std::string foundText = "새 버전이 있어요. 원격 접속을 마친 뒤 설치할 수 있어요.";
const std::string upToDateText = "최신 버전을 사용하고 있어요.";
const std::string failedText = "업데이트를 완료하지 못했습니다. 다시 확인하세요.";
const std::string readyText = "업데이트가 준비됐습니다. 원격 접속을 마친 뒤 앱에서 준비된 업데이트를 설치하세요.";
// 32 bytes of 0x01 in standard Base64.
const std::string key32 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string feed = "https://updates.example/updates/mac-beta.xml";

// The updater's tests use a fake of the framework: the real one speaks to a
// feed server, which the framework's own tests run.
struct FakeFramework : UpdateFramework {
    // Held weakly, so the fake does not keep the updater alive and a reset of the fixture's
    // pointer can really end it.
    std::weak_ptr<UpdateFrameworkDelegate> delegate;
    bool failStart = false;
    bool inSession = false;
    // Quiet checks are the probes, interactive ones the user's full check. Separate counters let a
    // test prove which of the two paths ran, and that the other did not.
    int quietChecks = 0, interactiveChecks = 0;
    void setDelegate(std::weak_ptr<UpdateFrameworkDelegate> d) override { delegate = d; }
    void start() override {
        if (failStart) throw UpdateError("test", 1, "no start");
    }
    // Nothing but the count happens here. No cycle ends by itself, so a test that wants another
    // probe must call endCycle() first.
    void checkForUpdateInformation() override { ++quietChecks; }
    void checkForUpdates() override { ++interactiveChecks; }
    bool sessionInProgress() const override { return inSession; }
    std::optional<std::string> feedURL() const override { return feed; }
    // With no item offered here, a found update reaches the updater through didFindValidUpdate
    // alone.
    std::optional<UpdateItem> foundItem() const override { return std::nullopt; }
};

// A nullopt leaves the key out of the property list altogether, which is a different case from a
// key with an empty text.
Platform::InfoPlist info(std::optional<std::string> feedURL, std::optional<std::string> key) {
    auto object = Platform::Json::Value::object();
    if (feedURL) object.set("ZorvikUpdateFeedURL", *feedURL);
    if (key) object.set("ZorvikUpdatePublicKey", *key);
    return Platform::InfoPlist(object);
}

// The byte value does not matter, the length does. 31, 32 and 33 bytes all give 44 characters of
// Base64, differing in padding, so a key of the wrong size can't be told by the length of its text
// and has to be decoded.
std::string base64Of(size_t bytes) { return Platform::base64Encode(Platform::Bytes(bytes, 7)); }

struct UpdaterTest : ::testing::Test {
    // Declared first, so it is destroyed last: the updater and the fake below go while the virtual
    // clock is still in place.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<FakeFramework> framework = std::make_shared<FakeFramework>();
    // The options carry a pointer to this member, not a copy, so it has to stay in the fixture for
    // as long as the updater may read it.
    Platform::InfoPlist plist = info(feed, key32);
    std::vector<std::string> alerts;
    int recoveries = 0;
    std::shared_ptr<MacUpdater> updater;

    void TearDown() override {
        // The updater's end cancels its sleeping probe and gate tasks; their
        // wake-ups are posted and must run, or their frames are never freed.
        updater.reset();
        Platform::MainActor::loop().drain();
        Platform::MainActor::loop().discardAll();
    }
    MacUpdater::Options options() {
        MacUpdater::Options o;
        o.info = &plist;
        // Hands out the fixture's own fake whatever the configuration, so the test keeps a handle
        // on the object that the updater drives.
        o.makeFramework = [this](const MacUpdater::Configuration&) { return framework; };
        o.showAlert = [this](const std::string& m) { alerts.push_back(m); };
        return o;
    }
    void make(MacUpdater::Options o) {
        updater = MacUpdater::make(std::move(o));
        // Set before the drain, so that work queued by the creation already finds the callback
        // when it runs.
        updater->recoverAfterFailure = [this] { ++recoveries; };
        // This drain lets the first automatic probe start. After make() the quiet count is
        // therefore 1 and a probe is running, which is why many tests go on with endCycle().
        drain();
    }
    void make() { make(options()); }
    void drain() { Platform::MainActor::loop().drain(); }
    void advance(double s) { Platform::MainActor::loop().advance(seconds(s)); }
    // The framework ends the running probe's cycle.
    void endCycle(std::optional<UpdateError> e = std::nullopt) { updater->didFinishUpdateCycle(e); }
    UpdateItem item(const std::string& archive) { return UpdateItem{archive, "1.4", "57", 10, "sig"}; }
};

TEST(UpdaterConfiguration, NeedsAnHttpsFeedWithAHostAndAKeyOfExactly32Bytes) {
    // The first row is valid and the others each spoil one thing in it. The last row has 43
    // characters and one "=", 44 in all like a good 32-byte key, so its length can't be the reason
    // for the refusal: the alphabet is.
    struct Case {
        const char* name;
        std::optional<std::string> feed, key;
        bool configured;
    } cases[] = {
        {"valid", feed, key32, true},
        {"http feed", "http://updates.example/updates/mac-beta.xml", key32, false},
        {"feed without a host", "https:/updates/mac-beta.xml", key32, false},
        {"feed not a URL", "updates.example", key32, false},
        {"no feed", std::nullopt, key32, false},
        {"no key", feed, std::nullopt, false},
        {"31-byte key", feed, base64Of(31), false},
        {"33-byte key", feed, base64Of(33), false},
        {"key with a line break", feed, key32.substr(0, 20) + "\n" + key32.substr(20), false},
        {"key in the URL alphabet", feed, std::string(43, '_') + "=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ScopedVirtualClock clock;
        auto plist = info(c.feed, c.key);
        // Counts calls of the factory. An unconfigured updater must leave it at 0, so that no
        // framework is ever built from a bad feed or key.
        int made = 0;
        auto framework = std::make_shared<FakeFramework>();
        MacUpdater::Options o;
        o.info = &plist;
        o.makeFramework = [&](const MacUpdater::Configuration& config) {
            ++made;
            EXPECT_EQ(config.publicKey.size(), 32u);
            return framework;
        };
        auto updater = MacUpdater::make(o);
        Platform::MainActor::loop().drain();
        // In the valid row the first probe is still running here, so neither this call nor the
        // requested probe after it may add a check. In the other rows both must do nothing for
        // want of a configuration.
        updater->checkForUpdates();
        updater->probeForUpdate(Probe::requested);
        EXPECT_EQ(updater->configured.get(), c.configured);
        EXPECT_EQ(made, c.configured ? 1 : 0);
        EXPECT_EQ(framework->quietChecks, c.configured ? 1 : 0) << "only the first probe of the schedule";
        EXPECT_EQ(framework->interactiveChecks, 0);
        if (!c.configured) {
            EXPECT_FALSE(updater->displayedNotice()) << "no notice when unconfigured";
        }
        // The updater ends first and the loop is emptied next, while this row's clock, property
        // list and fake still exist; the next row then starts with an empty loop.
        updater.reset();
        Platform::MainActor::loop().drain();
        Platform::MainActor::loop().discardAll();
    }
}

TEST_F(UpdaterTest, AFrameworkThatFailsToStartLeavesItUnconfiguredWithANotice) {
    framework->failStart = true;
    make();
    EXPECT_FALSE(updater->configured.get());
    EXPECT_EQ(updater->displayedNotice(), std::string("업데이트 설정을 확인할 수 없습니다."));
    EXPECT_TRUE(updater->controller) << "the controller is kept";
    // Two full periods of 3600 s pass, which shows that the schedule was not started either.
    advance(7200);
    EXPECT_EQ(framework->quietChecks, 0);
}

TEST_F(UpdaterTest, AutomaticProbesRunAtOnceAndThenEvery3600SecondsOfTheContinuousClock) {
    make();
    EXPECT_EQ(framework->quietChecks, 1) << "the first probe runs at once";
    EXPECT_EQ(updater->availability.get().probe, Probe::automatic);
    endCycle();
    EXPECT_FALSE(updater->availability.get().probe);

    // Asked right after a cycle has ended, so no running probe can explain the refusal: the hour
    // since the last probe is what holds it back. The same request at 3599 s is still too early.
    updater->probeForUpdate(Probe::automatic);
    advance(3599);
    updater->probeForUpdate(Probe::automatic);
    EXPECT_EQ(framework->quietChecks, 1) << "3599 s apart";
    advance(1);
    EXPECT_EQ(framework->quietChecks, 2) << "the loop at 3600 s";
    // Without this end the probe would still count as running, and the one due an hour later would
    // be refused.
    endCycle();

    // The wall clock set back an hour stops nothing.
    clock->stepWall(-seconds(3600));
    advance(3600);
    EXPECT_EQ(framework->quietChecks, 3);
    endCycle();
    // A system sleep moves the continuous clock only.
    clock->sleepSystem(seconds(3600));
    // Just 1.5 s of waking time pass here, so the fourth probe can come from nothing but the 3600
    // s spent asleep.
    advance(1.5);
    EXPECT_EQ(framework->quietChecks, 4);
}

TEST_F(UpdaterTest, ARequestedProbeIgnoresTimeButNotAnotherProbe) {
    make();
    EXPECT_EQ(framework->quietChecks, 1);
    updater->probeForUpdate(Probe::requested);
    EXPECT_EQ(framework->quietChecks, 1) << "a probe is running";
    endCycle();
    updater->probeForUpdate(Probe::requested);
    EXPECT_EQ(framework->quietChecks, 2);
    EXPECT_EQ(updater->availability.get().probe, Probe::requested);
    EXPECT_EQ(updater->displayedNotice(), checkingText);
    endCycle();
    // No probe is running now and a requested one does not wait for the hour, so the session is
    // the one thing left that can refuse it.
    framework->inSession = true;
    updater->probeForUpdate(Probe::requested);
    EXPECT_EQ(framework->quietChecks, 2) << "the framework is in a session";
}

TEST_F(UpdaterTest, NothingStartsWhileTheGateIsDeferredOrInstalling) {
    make();
    endCycle();
    // The hourly probe is run and ended once more, so the count is 2 and no running probe can hide
    // what the gate does below.
    advance(3600);
    endCycle();
    const int before = framework->quietChecks;
    for (int state = 0; state < 2; ++state) {
        SCOPED_TRACE(state == 0 ? "deferred" : "installing");
        updater->installation.deferred = state == 0;
        updater->installation.installing = state == 1;
        // The gate is unblocked on purpose: the check command would otherwise turn into a probe,
        // and the absence of an interactive check would prove nothing.
        updater->installation.blocked = [] { return false; };
        // Makes an automatic probe due, so that one pass tries all three ways to start something:
        // the schedule, a request and the command.
        advance(3600);
        updater->probeForUpdate(Probe::requested);
        updater->checkForUpdates();
        EXPECT_EQ(framework->quietChecks, before);
        EXPECT_EQ(framework->interactiveChecks, 0);
    }
}

TEST_F(UpdaterTest, TheCheckCommandProbesWhileBlockedElseRunsTheInteractiveCheck) {
    make();
    endCycle();
    // While blocked, the command falls back to a requested probe, which looks for an update but
    // opens no interactive check.
    updater->installation.blocked = [] { return true; };
    updater->notice = std::string("old");
    updater->checkForUpdates();
    EXPECT_EQ(framework->quietChecks, 2);
    EXPECT_EQ(framework->interactiveChecks, 0);
    EXPECT_EQ(updater->availability.get().probe, Probe::requested);
    updater->checkForUpdates();
    EXPECT_EQ(framework->quietChecks, 2) << "nothing while a probe runs";
    endCycle();
    updater->installation.blocked = [] { return false; };
    updater->checkForUpdates();
    EXPECT_EQ(framework->interactiveChecks, 1);
    // Whatever the notice held before, none is left once the interactive check has started.
    EXPECT_FALSE(updater->displayedNotice());
}

TEST_F(UpdaterTest, TheCycleEndTellsARequestedProbeWhatItFound) {
    // Code 1001 means that nothing was found, so it gives the same notice as an end without an
    // error. Codes 2001 and 7 are failures, and an error outweighs an item found earlier in the
    // same cycle, as the last row shows.
    struct Case {
        const char* name;
        bool found;
        std::optional<int> code;
        std::string notice;
    } cases[] = {
        {"found", true, std::nullopt, foundText},
        {"nothing", false, 1001, upToDateText},
        {"nothing, no error", false, std::nullopt, upToDateText},
        {"failed", false, 2001, checkFailedText},
        {"failed though found", true, 7, checkFailedText},
    };
    make();
    endCycle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        updater->probeForUpdate(Probe::requested);
        if (c.found) updater->didFindValidUpdate(item("https://updates.example/downloads/Zorvik-1.4-x86_64.zip"));
        else updater->didNotFindUpdate();
        endCycle(c.code ? std::optional<UpdateError>(UpdateError("d", *c.code, "x")) : std::nullopt);
        EXPECT_EQ(updater->displayedNotice(), c.notice);
        EXPECT_FALSE(updater->availability.get().probe);
    }
    // An automatic probe leaves the notice alone.
    updater->notice = std::string("kept");
    advance(3600);
    EXPECT_EQ(updater->availability.get().probe, Probe::automatic);
    endCycle(UpdateError("d", 2001, "x"));
    EXPECT_EQ(updater->displayedNotice(), std::string("kept"));
    EXPECT_FALSE(updater->availability.get().probe);
}

TEST_F(UpdaterTest, OnlyATrustedItemIsRecordedOrAllowed) {
    make();
    const std::string arch = updateArchitecture();
    updater->didFindValidUpdate(item("https://elsewhere.example/downloads/Zorvik-1.4-" + arch + ".zip"));
    EXPECT_FALSE(updater->availability.get().version);
    // The answer is an error when the update is refused and empty when it may go on, so the
    // EXPECT_FALSE further down means "allowed".
    auto refusal = updater->shouldProceedWithUpdate(item("https://elsewhere.example/downloads/Zorvik-1.4-" + arch + ".zip"));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->domain(), "Quorrelix.Update");
    EXPECT_EQ(refusal->code(), 2);
    EXPECT_EQ(refusal->localizedDescription(), "보안 업데이트 주소가 필요합니다.");

    const auto trusted = item("https://updates.example/downloads/Zorvik-1.4-" + arch + ".zip");
    EXPECT_FALSE(updater->shouldProceedWithUpdate(trusted));
    updater->didFindValidUpdate(trusted);
    // The text joins the item's two version fields, "1.4" and "57" from the fixture's item().
    EXPECT_EQ(updater->availability.get().version, std::string("1.4 (57)"));
    updater->didNotFindUpdate();
    EXPECT_FALSE(updater->availability.get().version);
    EXPECT_FALSE(updater->shouldPromptForPermissionToCheckAutomatically());
}

TEST_F(UpdaterTest, ARelaunchBlockGoesToTheGateAndASecondOneIsNotKept) {
    make();
    endCycle();
    int first = 0, second = 0;
    // Both calls return true, so the relaunch is postponed either way. The second handler is
    // dropped while the first is held, as the counters show at the end.
    EXPECT_TRUE(updater->shouldPostponeRelaunch([&] { ++first; }));
    // Blocked by default: held with the ready notice.
    EXPECT_TRUE(updater->installation.deferred.get());
    EXPECT_EQ(updater->displayedNotice(), readyText);
    EXPECT_TRUE(updater->shouldPostponeRelaunch([&] { ++second; }));
    updater->installation.blocked = [] { return false; };
    updater->installation.prepare = []() -> Platform::Task<bool> { co_return true; };
    // Unblocking alone does not start the held relaunch; install() does. The handler then runs
    // after the preparation has answered true, for which the loop needs a turn.
    updater->installation.install();
    advance(1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

TEST_F(UpdaterTest, AnAbortResetsTheGateAndRecoversAfterThePreparationEnds) {
    make();
    endCycle();
    // A preparation that ends only when the test answers it (a cancel does not stop it).
    std::optional<Platform::Completion<bool>> answer;
    updater->installation.blocked = [] { return false; };
    // A coroutine lambda reads its captures through the closure object. The closure kept in
    // prepare must therefore not be replaced while this preparation is suspended.
    updater->installation.prepare = [&]() -> Platform::Task<bool> {
        co_return co_await Platform::awaitCallback<bool>([&](Platform::Completion<bool> done) { answer.emplace(done); });
    };
    int relaunched = 0;
    // With the gate unblocked the preparation begins by itself: no install() is called here, yet
    // installing is true after the drain.
    updater->shouldPostponeRelaunch([&] { ++relaunched; });
    drain();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(updater->installation.installing.get());
    updater->didAbortWithError(UpdateError("d", 3001, "x"));
    EXPECT_FALSE(updater->installation.installing.get());
    EXPECT_FALSE(updater->installation.deferred.get());
    EXPECT_EQ(updater->displayedNotice(), failedText);
    advance(5);
    EXPECT_EQ(recoveries, 0) << "waits for the preparation";
    // The answer is a plain true, but it comes after the abort has reset the gate. It may release
    // the waiting recovery and must not run the relaunch handler.
    answer->resolve(true);
    drain();
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(relaunched, 0) << "a stale preparation relaunches nothing";

    // No preparation is running any more, so this recovery needs one drain and nothing else. Code
    // 1001 gives the up-to-date notice here too, not the failure text.
    updater->didAbortWithError(UpdateError("d", 1001, "x"));
    EXPECT_EQ(updater->displayedNotice(), upToDateText);
    drain();
    EXPECT_EQ(recoveries, 2);

    // During a probe an abort belongs to the probe.
    advance(3600);
    ASSERT_TRUE(updater->availability.get().probe);
    updater->notice = std::string("kept");
    updater->didAbortWithError(UpdateError("d", 3001, "x"));
    drain();
    EXPECT_EQ(updater->displayedNotice(), std::string("kept"));
    EXPECT_EQ(recoveries, 2);
}

TEST_F(UpdaterTest, AnInstallStuckFor120SecondsEndsWithTheFailureNoticeAndOneRecovery) {
    make();
    endCycle();
    updater->installation.blocked = [] { return false; };
    // Sleeps far longer than the test lasts, so the end of the installation must come from the 120
    // s limit and not from an answer.
    updater->installation.prepare = []() -> Platform::Task<bool> {
        co_await Platform::sleep(seconds(1e6));
        co_return true;
    };
    updater->shouldPostponeRelaunch([] {});
    advance(119);
    EXPECT_TRUE(updater->installation.installing.get());
    // Brings the total to 121 s, just past the limit. The recovery is counted although the long
    // sleep has not run out.
    advance(2);
    EXPECT_FALSE(updater->installation.installing.get());
    EXPECT_EQ(updater->displayedNotice(), failedText);
    EXPECT_EQ(recoveries, 1);
    advance(600);
    EXPECT_EQ(recoveries, 1);
    endCycle();
    updater->probeForUpdate(Probe::requested);
    EXPECT_TRUE(updater->availability.get().probe) << "probes run again";
}

TEST_F(UpdaterTest, TheAlertWaitsOneTurnAndIsNotShownWhileBlocked) {
    make();
    bool blocked = true;
    updater->installation.blocked = [&] { return blocked; };
    updater->installation.handler = [] {};
    // Puts the gate straight into the held state with an empty handler, without going through
    // shouldPostponeRelaunch.
    updater->installation.deferred = true;
    updater->installation.install();
    drain();
    EXPECT_TRUE(alerts.empty()) << "blocked when the alert would show";
    EXPECT_EQ(updater->displayedNotice(), readyText);

    // The gate is still blocked when the message is handed over and free again before the loop
    // turns. Seeing the alert proves that the block is asked at showing time, not at the call.
    updater->installation.attention("message");
    EXPECT_TRUE(alerts.empty());
    blocked = false;
    drain();
    EXPECT_EQ(alerts, std::vector<std::string>{"message"}) << "asked after the yield";
}

TEST_F(UpdaterTest, TheGatesChangesAreTheUpdatersChanges) {
    make();
    int changes = 0;
    auto token = updater->changes.observe([&] { ++changes; });
    updater->installation.notice = std::string("x");
    // One write to the gate gives exactly one change of the updater: it is passed on, and not
    // counted twice.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(updater->displayedNotice(), std::string("x"));
}

TEST_F(UpdaterTest, AWakeStartsOneProbe) {
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
    Testing::FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.ok());
    auto o = options();
    const std::string address = bus->address();
    o.observeWake = [address](std::function<void()> onWake) -> std::shared_ptr<void> {
        return Platform::Session::SleepWatcher::start(
            [onWake](bool goingToSleep) {
                // The watcher reports both directions, true before the sleep and false after it.
                // Passing on the false alone gives one wake for each pair of signals.
                if (!goingToSleep) onWake();
            },
            address);
    };
    make(o);
    endCycle();
    EXPECT_EQ(framework->quietChecks, 1);
    // Asleep for two hours: only the continuous clock moved, and no timer ran.
    clock->sleepSystem(seconds(7200));
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    ASSERT_TRUE(logind.emitPrepareForSleep(false));
    // The signal arrives over the bus at a time of its own, so the test waits up to 20 s for the
    // probe instead of draining once.
    EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return framework->quietChecks == 2; }, seconds(20)));
    endCycle();
    // A second wake right after is within the hour: nothing.
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    ASSERT_TRUE(logind.emitPrepareForSleep(false));
    // The condition never holds, so the loop keeps running for its half second and an unwanted
    // probe would have time to show up.
    Platform::MainActor::loop().runUntil([] { return false; }, seconds(0.5));
    EXPECT_EQ(framework->quietChecks, 2);
}

TEST(TrustedUpdateURL, EveryRulePassesAndFails) {
    const std::string f = "https://updates.example/updates/mac-beta.xml";
    const std::string a = "https://updates.example/downloads/Zorvik-1.4-arm64.zip";
    // Most rows change one part of the good pair. Ports are compared as written: an explicit 443
    // on one side is refused although it is the default for https, while 8443 on both sides
    // passes. The archive's ending includes the dash, so "Zorvikarm64.zip" does not match "arm64".
    struct Case {
        const char* name;
        std::optional<std::string> archive, feed;
        std::string arch;
        bool trusted;
    } cases[] = {
        {"the good pair", a, f, "arm64", true},
        {"x86_64 build, x86_64 archive", "https://updates.example/downloads/Zorvik-1.4-x86_64.zip", f, "x86_64", true},
        {"x86_64 build, arm64 archive", a, f, "x86_64", false},
        {"no archive", std::nullopt, f, "arm64", false},
        {"no feed", a, std::nullopt, "arm64", false},
        {"http feed", a, "http://updates.example/updates/mac-beta.xml", "arm64", false},
        {"http archive", "http://updates.example/downloads/Zorvik-1.4-arm64.zip", f, "arm64", false},
        {"feed without a host", a, "https:/updates/mac-beta.xml", "arm64", false},
        {"another host", "https://cdn.example/downloads/Zorvik-1.4-arm64.zip", f, "arm64", false},
        {"a sub-domain", "https://a.updates.example/downloads/Zorvik-1.4-arm64.zip", f, "arm64", false},
        {"a port on the archive only", "https://updates.example:8443/downloads/Zorvik-1.4-arm64.zip", f, "arm64", false},
        {"a port on the feed only", a, "https://updates.example:8443/updates/mac-beta.xml", "arm64", false},
        {"explicit 443 on one side", "https://updates.example:443/downloads/Zorvik-1.4-arm64.zip", f, "arm64", false},
        {"equal ports", "https://updates.example:8443/downloads/Zorvik-1.4-arm64.zip",
         "https://updates.example:8443/updates/mac-beta.xml", "arm64", true},
        {"other ports", "https://updates.example:8443/downloads/Zorvik-1.4-arm64.zip",
         "https://updates.example:9443/updates/mac-beta.xml", "arm64", false},
        {"one folder deeper", "https://updates.example/downloads/x/Zorvik-1.4-arm64.zip", f, "arm64", false},
        {"another folder", "https://updates.example/download/Zorvik-1.4-arm64.zip", f, "arm64", false},
        {"another feed path", a, "https://updates.example/updates/mac.xml", "arm64", false},
        {"feed path with a trailing slash", a, "https://updates.example/updates/mac-beta.xml/", "arm64", false},
        {"wrong suffix", "https://updates.example/downloads/Zorvik-1.4-arm64.tar", f, "arm64", false},
        {"suffix without the dash", "https://updates.example/downloads/Zorvikarm64.zip", f, "arm64", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTrustedUpdateURL(c.archive, c.feed, c.arch), c.trusted) << c.name;
}

} // namespace
} // namespace Kaldrevian
