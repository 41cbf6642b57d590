/*
 * Exercises the small parts around the display subsystem: the debouncer, the network monitor, the
 * account-refresh error and the text a display fit gives of itself. Time and threads are steered
 * by hand. The debouncer runs on a virtual clock, while the monitor gets its paths through an
 * injected source that hands the test its report handler. Callbacks reach the test through the
 * main-actor loop, so a test has to advance, run or drain that loop before it checks a result.
 */
#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Kaldrevian/Displays/DesktopFitDebouncer.h"
#include "Kaldrevian/Displays/DisplayRecords.h"
#include "Kaldrevian/Displays/MacHostNetworkMonitor.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>
#include <thread>

namespace Kaldrevian {
namespace {

using Platform::Net::NetworkPath;

// The second schedule comes 0.1 s after the first and restarts the wait. At 0.29 s the first would
// be long due, but only 0.19 s have passed since the second, so nothing has run; at 0.31 s the
// second alone runs.
TEST(DesktopFitDebouncerTest, RunsTheLastOfABurstAfterAFifthOfASecond) {
    Platform::ScopedVirtualClock clock;
    DesktopFitDebouncer debouncer;
    std::vector<int> ran;
    debouncer.schedule([&] { ran.push_back(1); });
    Platform::MainActor::loop().advance(Platform::seconds(0.1));
    debouncer.schedule([&] { ran.push_back(2); });
    Platform::MainActor::loop().advance(Platform::seconds(0.19));
    EXPECT_TRUE(ran.empty());
    Platform::MainActor::loop().advance(Platform::seconds(0.02));
    EXPECT_EQ(ran, std::vector<int>{2});
    Platform::MainActor::loop().advance(Platform::seconds(1));
    EXPECT_EQ(ran, std::vector<int>{2});
    Platform::MainActor::loop().discardAll();
}

// Paths reported from another thread, as the path monitor's own thread does:
// the first report is the path at start.
TEST(MacHostNetworkMonitorTest, CallsBackEachTimeThePathBecomesUsable) {
    using S = NetworkPath::Status;
    // The expected calls count changes into satisfied, with requiresConnection counting as not
    // usable: satisfied, unsatisfied, satisfied gives 2, while satisfied twice in a row gives 1.
    const struct {
        std::vector<S> paths;
        int calls;
    } cases[] = {
        {{S::satisfied}, 1},
        {{S::satisfied, S::satisfied}, 1},
        {{S::satisfied, S::unsatisfied, S::satisfied}, 2},
        {{S::unsatisfied, S::requiresConnection, S::satisfied}, 1},
        {{S::satisfied, S::requiresConnection, S::satisfied, S::satisfied}, 2},
    };
    for (const auto& c : cases) {
        Platform::Net::PathMonitor::Handler report;
        int restored = 0;
        auto source = [&](Platform::Net::PathMonitor::Handler h) -> std::shared_ptr<void> {
            report = std::move(h);
            return std::make_shared<int>(0);
        };
        MacHostNetworkMonitor monitor([&] { ++restored; }, source);
        ASSERT_TRUE(report);
        std::thread reporter([&] {
            for (auto s : c.paths) {
                NetworkPath p;
                p.status = s;
                report(p);
            }
        });
        // The join comes before the loop runs, so the whole sequence has been reported by the time
        // the main actor handles it, and no step may be lost by that.
        reporter.join();
        auto& loop = Platform::MainActor::loop();
        // Every case ends usable; a little longer shows that no call follows.
        EXPECT_TRUE(loop.runUntil([&] { return restored >= c.calls && monitor.usable(); }, Platform::seconds(20)));
        loop.runUntil([] { return false; }, Platform::milliseconds(100));
        EXPECT_EQ(restored, c.calls) << c.paths.size() << " paths";
    }
}

TEST(MacHostNetworkMonitorTest, NothingArrivesAfterTheMonitorIsGone) {
    Platform::Net::PathMonitor::Handler report;
    int restored = 0;
    {
        MacHostNetworkMonitor monitor([&] { ++restored; }, [&](Platform::Net::PathMonitor::Handler h) -> std::shared_ptr<void> {
            report = std::move(h);
            return nullptr;
        });
        NetworkPath p;
        p.status = NetworkPath::Status::satisfied;
        report(p);
    }
    // The report was made while the monitor lived, but the loop had not run yet. Draining it now
    // delivers what was queued, which must not reach the destroyed monitor's callback.
    Platform::MainActor::loop().drain();
    EXPECT_EQ(restored, 0);
}

TEST(MacHostAccountRefreshTest, AnUnsettledStateReadsAsItsText) {
    const auto failure = MacHostAccountRefresh::Failure::unsettled();
    EXPECT_EQ(failure.kind(), MacHostAccountRefresh::Failure::Kind::unsettled);
    const Platform::Error& error = failure;
    EXPECT_EQ(error.localizedDescription(), "접속 허용 상태가 바뀌어 다시 확인하고 있어요.");
}

TEST(DisplayStandInsTest, TheFitDescribesItsStandbyDisplay) {
    DesktopDisplayFit fit;
    EXPECT_EQ(fit.stateDescription(), "standby=0 owned=false last_failure=none");
    // Without this function the standby display reads as 0, as the check above shows.
    fit.ownedStandbyDisplayID = [] { return std::optional<std::uint32_t>(7); };
    EXPECT_EQ(fit.stateDescription(), "standby=7 owned=false last_failure=none");
    EXPECT_EQ(fit.mirror.physicalDisplayID(42), 42u);
}

} // namespace
} // namespace Kaldrevian
