// Focused-text hints against a live session on loopback: the probe is
// scripted (no accessibility service answers here), the schedule runs in
// virtual time, and what the viewer is told is read where it arrives.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/DispatchQueue.h"

#include <mutex>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;
using Snapshot = FocusedInputDetector::Snapshot;

class HostFocusHintTest : public Testing::AgentViewerHome {
protected:
    // The captured display: 1000 x 500 points at (100, 50).
    DisplayGeometry geometry{UUID::random(), 5, 100, 50, 1000, 500, 2000, 1000};
    struct Probe {
        double at; // virtual uptime, ms
        bool refresh, wantsRegion;
    };
    std::mutex mutex;
    std::vector<Probe> probes;
    std::function<Snapshot(int)> answer = [](int) { return Snapshot{}; }; // by probe number, from 1
    std::unique_ptr<Platform::ScopedVirtualClock> clock;
    double start = 0;

    void connect() {
        model = makeModel();
        drain();
        model->sharing = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        ASSERT_TRUE(loop().runUntil([&] { return !model->captureResumePeerID; }, seconds(10)));
        model->geometry = geometry;
        model->input->enabled = true;
        model->focusedInputProbe = [this](double, double, bool refresh, bool wantsRegion) {
            std::lock_guard lock(mutex);
            probes.push_back({Platform::uptimeSeconds() * 1000, refresh, wantsRegion});
            return answer(int(probes.size()));
        };
        model->focusQueue = std::make_shared<Platform::DispatchQueue>("Zorvik.focus.test");
        clock = std::make_unique<Platform::ScopedVirtualClock>();
        start = Platform::uptimeSeconds() * 1000;
    }
    void TearDown() override {
        if (model && model->focusQueue) {
            // No query probes once the fixture is gone.
            model->focusHintGeneration = UUID::random();
            model->focusQueue->sync([] {});
        }
        clock.reset();
        AgentViewerHome::TearDown();
    }
    size_t probeCount() {
        std::lock_guard lock(mutex);
        return probes.size();
    }
    std::vector<double> probeTimes() {
        std::lock_guard lock(mutex);
        std::vector<double> out;
        for (const auto& p : probes) out.push_back(p.at - start);
        return out;
    }
    // Virtual time moves in 10 ms steps; a probe started in a step has run
    // on the focus queue, and the query has taken its answer, before the next.
    // The session's permission refreshes may turn input off as the channels
    // settle; the tests that do not toggle it keep it on.
    bool keepInput = true;
    void drive(int ms) {
        for (int t = 0; t < ms; t += 10) {
            if (keepInput) model->input->enabled = true;
            loop().advance(milliseconds(10));
            model->focusQueue->sync([] {});
            loop().drain();
        }
    }
    std::vector<ControlMessage> sent(const std::string& key, size_t atLeast) {
        loop().runUntil([&] { return viewer.messages(key).size() >= atLeast; }, seconds(5));
        std::vector<ControlMessage> out;
        for (const auto& r : viewer.messages(key)) out.push_back(r.message);
        return out;
    }
    // Nothing more arrives: the viewer's channel is given a moment.
    size_t settledCount(const std::string& key) {
        loop().runUntil([] { return false; }, milliseconds(300));
        return viewer.messages(key).size();
    }
    static bool input(const ControlMessage& m) { return std::get<ControlMessage::FocusedTextInput>(m.value)._0; }
    static std::optional<RemoteTextRegion> region(const ControlMessage& m) {
        return std::get<ControlMessage::FocusedTextRegion>(m.value)._0;
    }
    void click(double x = 300, double y = 200, bool regions = true) {
        model->input->onRemoteClick(GlobalPoint{x, y}, true, regions);
    }
};

TEST_F(HostFocusHintTest, AClickInAFieldThatTakesFocusAtOnce) {
    connect();
    answer = [](int) { return Snapshot{true, std::pair{600.0, 300.0}, true, false, false}; };
    click();
    EXPECT_TRUE(model->focusQueryRunning);
    drive(1000);
    EXPECT_EQ(probeTimes(), std::vector<double>{140}) << "the remaining probes are skipped";
    EXPECT_FALSE(model->focusQueryRunning);
    auto inputs = sent("focusedTextInput", 1);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_TRUE(input(inputs[0]));
    auto regions = sent("focusedTextRegion", 1);
    ASSERT_EQ(regions.size(), 1u);
    auto r = region(regions[0]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->epoch, geometry.epoch);
    EXPECT_EQ(r->displayID, 5u);
    EXPECT_DOUBLE_EQ(r->anchor.x, 0.5);
    EXPECT_DOUBLE_EQ(r->anchor.y, 0.5);
    EXPECT_TRUE(r->hasCaretBounds);
}

TEST_F(HostFocusHintTest, ClickSchedules) {
    connect();
    // Never editable, the data ready: false after the third probe, 700 ms in.
    click(300, 200, false);
    drive(1500);
    EXPECT_EQ(probeTimes(), (std::vector<double>{140, 350, 700}));
    auto inputs = sent("focusedTextInput", 1);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_FALSE(input(inputs[0]));
    EXPECT_EQ(settledCount("focusedTextRegion"), 0u) << "the viewer did not ask for regions";

    // Always awaiting the application's data: six probes, extended once.
    {
        std::lock_guard lock(mutex);
        probes.clear();
    }
    start = Platform::uptimeSeconds() * 1000;
    answer = [](int) { return Snapshot{false, std::nullopt, false, false, true}; };
    click();
    drive(4000);
    EXPECT_EQ(probeTimes(), (std::vector<double>{140, 350, 700, 1400, 2100, 2800}));
    ASSERT_EQ(sent("focusedTextInput", 2).size(), 2u);
    auto regions = sent("focusedTextRegion", 1);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_FALSE(region(regions[0])) << "a click without an anchor says there is no region";
}

TEST_F(HostFocusHintTest, ARefreshProbesOnceAndSendsOnlyARegion) {
    connect();
    answer = [](int) { return Snapshot{true, std::pair{100.0, 550.0}, false, false, false}; };
    model->input->onTextFocusRefresh();
    drive(500);
    EXPECT_EQ(probeTimes(), std::vector<double>{70});
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(probes[0].refresh);
        EXPECT_TRUE(probes[0].wantsRegion);
    }
    auto regions = sent("focusedTextRegion", 1);
    ASSERT_EQ(regions.size(), 1u);
    auto r = region(regions[0]);
    ASSERT_TRUE(r) << "the corner (0, 1) is on the display";
    EXPECT_DOUBLE_EQ(r->anchor.x, 0);
    EXPECT_DOUBLE_EQ(r->anchor.y, 1);
    EXPECT_EQ(settledCount("focusedTextInput"), 0u);

    // An editable, unprotected field without an anchor: no region message.
    answer = [](int) { return Snapshot{true, std::nullopt, false, false, false}; };
    model->input->onTextFocusRefresh();
    drive(200);
    EXPECT_EQ(settledCount("focusedTextRegion"), 1u);
    // A protected one: an empty region.
    answer = [](int) { return Snapshot{true, std::nullopt, false, true, false}; };
    model->input->onTextFocusRefresh();
    drive(200);
    auto after = sent("focusedTextRegion", 2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_FALSE(region(after[1]));
}

TEST_F(HostFocusHintTest, AnchorsOnAndBeyondTheEdges) {
    connect();
    struct Row {
        double x, y;
        bool kept;
    } rows[] = {{100, 50, true}, {1100, 550, true}, {1100.5, 300, false}, {99.5, 300, false}, {600, 49, false}};
    size_t n = 0;
    for (const auto& row : rows) {
        answer = [row](int) { return Snapshot{true, std::pair{row.x, row.y}, true, false, false}; };
        model->input->onTextFocusRefresh();
        drive(100);
        auto regions = sent("focusedTextRegion", ++n);
        ASSERT_EQ(regions.size(), n) << row.x << "," << row.y;
        EXPECT_EQ(region(regions.back()).has_value(), row.kept) << row.x << "," << row.y;
    }
}

TEST_F(HostFocusHintTest, ASecondClickReplacesTheFirst) {
    connect();
    click(10, 10);
    drive(200); // the first query probed once
    ASSERT_EQ(probeCount(), 1u);
    click(20, 20);
    drive(1500);
    // The first query's next poll (at 350) sees the new generation and stops;
    // the second probes at 340, 550, 900 after the first click.
    EXPECT_EQ(probeTimes(), (std::vector<double>{140, 340, 550, 900}));
    EXPECT_EQ(sent("focusedTextInput", 1).size(), 1u);
    EXPECT_EQ(settledCount("focusedTextInput"), 1u) << "the first query reports nothing";
}

TEST_F(HostFocusHintTest, ARefreshDuringAQueryRunsOnceAfterIt) {
    connect();
    click();
    drive(100);
    model->input->onTextFocusRefresh();
    model->input->onTextFocusRefresh();
    EXPECT_TRUE(model->focusRefreshPending);
    drive(1000);
    // The click's three probes, then one refresh 70 ms after its report.
    EXPECT_EQ(probeTimes(), (std::vector<double>{140, 350, 700, 770}));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(probes.back().refresh);
    EXPECT_FALSE(model->focusRefreshPending);
}

TEST_F(HostFocusHintTest, GameModeBlocksRefreshesButNotClicks) {
    connect();
    QualitySettings q;
    q.gameMode = true;
    model->customQuality = q;
    model->input->onTextFocusRefresh();
    drive(300);
    EXPECT_EQ(probeCount(), 0u);
    click();
    drive(1000);
    EXPECT_EQ(probeCount(), 3u);
    EXPECT_EQ(sent("focusedTextInput", 1).size(), 1u);
}

TEST_F(HostFocusHintTest, GatesEndAQueryQuietly) {
    connect();
    struct Row {
        const char* name;
        std::function<void()> change, undo;
    } rows[] = {
        {"input off", [&] { model->input->enabled = false; }, [&] { model->input->enabled = true; }},
        {"locked", [&] { lockState = 1; }, [&] { lockState = 0; }},
        {"display changing", [&] { model->displayChanging = true; }, [&] { model->displayChanging = false; }},
        {"new geometry", [&] { model->geometry->epoch = UUID::random(); }, [&] { model->geometry = geometry; }},
    };
    answer = [](int) { return Snapshot{true, std::pair{600.0, 300.0}, true, false, false}; };
    keepInput = false;
    for (const auto& row : rows) {
        model->input->enabled = true;
        // Changed after the last probe: the report is withheld.
        click();
        loop().advance(milliseconds(130));
        row.change();
        drive(300);
        EXPECT_FALSE(model->focusQueryRunning) << row.name;
        row.undo();
        EXPECT_EQ(settledCount("focusedTextInput"), 0u) << row.name;
    }
    // No geometry: nothing starts.
    model->geometry.reset();
    const size_t before = probeCount();
    click();
    drive(300);
    EXPECT_EQ(probeCount(), before);
    EXPECT_FALSE(model->focusQueryRunning);
    // A viewer that takes no hints asks for nothing.
    model->geometry = geometry;
    model->input->onRemoteClick(GlobalPoint{1, 1}, false, true);
    EXPECT_FALSE(model->focusQueryRunning);
}

} // namespace
} // namespace Kaldrevian
