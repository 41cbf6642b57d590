#include "Kaldrevian/Peer/HostFrameDelivery.h"
#include <deque>
#include <gtest/gtest.h>

using namespace Kaldrevian;

namespace {
// A hand-driven queue and clock so each step of the hand-off is visible.
struct Harness {
    std::deque<std::function<void()>> queue;
    double now = 100.0;
    std::vector<std::pair<int, bool>> consumed;
    std::shared_ptr<HostFrameDelivery<int>> delivery = HostFrameDelivery<int>::make(
        [this](std::function<void()> w) { queue.push_back(std::move(w)); }, [this] { return now; },
        [this](int f, bool q) { consumed.push_back({f, q}); });
    void runQueue() {
        while (!queue.empty()) {
            auto w = std::move(queue.front());
            queue.pop_front();
            w();
        }
    }
};
} // namespace

TEST(HostFrameDelivery, DirectModeDeliversOnTheSubmittingThread) {
    Harness h;
    h.delivery->submit(1);
    EXPECT_EQ(h.consumed, (std::vector<std::pair<int, bool>>{{1, false}}));
    EXPECT_TRUE(h.queue.empty());
    h.delivery->setActive(false);
    h.delivery->submit(2);
    EXPECT_EQ(h.consumed.size(), 1u);
}

TEST(HostFrameDelivery, LatestFrameModeKeepsOnlyTheNewest) {
    Harness h;
    h.delivery->setLowLatency(true);
    h.delivery->submit(1);
    h.now += 0.004;
    h.delivery->submit(2);
    EXPECT_EQ(h.queue.size(), 1u); // one drain, however many frames
    h.runQueue();
    EXPECT_EQ(h.consumed, (std::vector<std::pair<int, bool>>{{2, true}}));
    auto s = h.delivery->takeStatistics();
    EXPECT_EQ(s.coalesced, 1);
    EXPECT_EQ(s.delivered, 1);
    EXPECT_DOUBLE_EQ(*s.averageWaitMS, 0.0);
    EXPECT_FALSE(s.pending);
    auto again = h.delivery->takeStatistics();
    EXPECT_EQ(again.delivered, 0);
    EXPECT_FALSE(again.averageWaitMS);
    EXPECT_FALSE(again.maxWaitMS);
    EXPECT_EQ(h.delivery->deliveredFrames(), 1u) << "the running count counts delivered frames only, unreset";
    h.delivery->submit(3);
    h.runQueue();
    EXPECT_EQ(h.delivery->deliveredFrames(), 2u);
}

TEST(HostFrameDelivery, GenerationsRejectFramesOfAnEarlierSetting) {
    Harness h;
    auto g = h.delivery->currentGeneration();
    h.delivery->setActive(false);
    h.delivery->setActive(true);
    h.delivery->submit(1, g); // read before forwarding went off and on
    EXPECT_TRUE(h.consumed.empty());
    h.delivery->submit(2, h.delivery->currentGeneration());
    EXPECT_EQ(h.consumed.size(), 1u);
    // A mode switch releases the pending frame.
    h.delivery->setLowLatency(true);
    h.delivery->submit(3);
    h.delivery->setLowLatency(false);
    h.runQueue();
    EXPECT_EQ(h.consumed.size(), 1u);
    EXPECT_FALSE(h.delivery->takeStatistics().pending);
    // Replacing the endpoint does the same without changing the mode.
    h.delivery->setLowLatency(true);
    h.delivery->submit(4);
    h.delivery->bumpGeneration();
    h.runQueue();
    EXPECT_EQ(h.consumed.size(), 1u);
    EXPECT_TRUE(h.delivery->isLowLatency());
}

TEST(HostCaptureFigures, StaleRuleOfDirectDelivery) {
    struct Case { double sinceLast; double ageMS; bool fromQueue; bool admitted; };
    const Case cases[] = {
        {0.05, 150, false, false}, {0.15, 150, false, true}, {0.05, 99.9, false, true},
        {0.05, 150, true, true},   {0.05, 70000, false, true},
    };
    for (const auto& c : cases) {
        HostCaptureFigures f;
        double t0 = 50.0;
        ASSERT_TRUE(f.admit(t0, t0, false));
        double now = t0 + c.sinceLast;
        EXPECT_EQ(f.admit(now - c.ageMS / 1000.0, now, c.fromQueue), c.admitted) << c.sinceLast << " " << c.ageMS;
        EXPECT_EQ(f.take().staleCaptureDrops, c.admitted ? 0 : 1);
    }
}

TEST(HostCaptureFigures, NegativeAgeIsDeliveredButNotAveraged) {
    HostCaptureFigures f;
    EXPECT_TRUE(f.admit(10.5, 10.0, false));
    f.submitted(10.5, 10.0, 10.002);
    f.submitted(9.99, 10.0, 10.001);
    auto r = f.take();
    EXPECT_NEAR(*r.captureAgeMS, 10.0, 1e-6);
    EXPECT_NEAR(*r.sourceSubmitMS, 1.5, 1e-6);
    EXPECT_EQ(r.submitted, 2);
    EXPECT_FALSE(f.take().captureAgeMS);
}

TEST(DisplayTrackID, ParsesTheMonitorNames) {
    struct Case { std::vector<std::string> names; std::optional<std::uint32_t> id; bool unparsable; };
    const std::vector<Case> cases = {
        {{"abc", "zorvik-monitor-2"}, 2u, false},
        {{"screen-X", "desktop"}, std::nullopt, false},
        {{"zorvik-monitor-", "zorvik-monitor-3"}, std::nullopt, true},
        {{"zorvik-monitor-x1"}, std::nullopt, true},
        {{"zorvik-monitor-+7"}, 7u, false},
        {{"zorvik-monitor--0"}, 0u, false},
        {{"zorvik-monitor--1"}, std::nullopt, true},
        {{"zorvik-monitor-4294967295"}, 4294967295u, false},
        {{"zorvik-monitor-4294967296"}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        bool bad = false;
        EXPECT_EQ(displayTrackID(c.names, &bad), c.id) << c.names.back();
        EXPECT_EQ(bad, c.unparsable) << c.names.back();
    }
}
