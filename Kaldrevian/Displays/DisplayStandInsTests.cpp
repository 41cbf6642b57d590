#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Kaldrevian/Displays/DesktopFitDebouncer.h"
#include "Kaldrevian/Displays/MacHostNetworkMonitor.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>
#include <thread>

namespace Kaldrevian {
namespace {

using Platform::Net::NetworkPath;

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

// Paths reported from another thread, as the path monitor's own thread does.
TEST(MacHostNetworkMonitorTest, CallsBackEachTimeThePathBecomesUsable) {
    Platform::Net::PathMonitor::Handler report;
    int restored = 0;
    auto source = [&](Platform::Net::PathMonitor::Handler h) -> std::shared_ptr<void> {
        report = std::move(h);
        return std::make_shared<int>(0);
    };
    MacHostNetworkMonitor monitor([&] { ++restored; }, source);
    ASSERT_TRUE(report);
    auto path = [](NetworkPath::Status s) {
        NetworkPath p;
        p.status = s;
        return p;
    };
    std::thread reporter([&] {
        for (auto s : {NetworkPath::Status::satisfied, NetworkPath::Status::satisfied, NetworkPath::Status::unsatisfied,
                       NetworkPath::Status::requiresConnection, NetworkPath::Status::satisfied})
            report(path(s));
    });
    reporter.join();
    Platform::MainActor::loop().drain();
    EXPECT_EQ(restored, 2);
    EXPECT_TRUE(monitor.usable());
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
    Platform::MainActor::loop().drain();
    EXPECT_EQ(restored, 0);
}

TEST(DisplayStandInsTest, TheFitDescribesItsStandbyDisplay) {
    DesktopDisplayFit fit;
    EXPECT_EQ(fit.stateDescription(), "standby=0 owned=false last_failure=none");
    fit.ownedStandbyDisplayID = [] { return std::optional<std::uint32_t>(7); };
    EXPECT_EQ(fit.stateDescription(), "standby=7 owned=false last_failure=none");
    EXPECT_EQ(fit.mirror.physicalDisplayID(42), 42u);
}

} // namespace
} // namespace Kaldrevian
