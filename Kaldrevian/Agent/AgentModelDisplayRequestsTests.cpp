// The viewer's display selection and display-fit requests, with real WebRTC
// peers on loopback: what the viewer is answered is read where it arrives.
// The tests feed the entries the way the control dispatcher does (a
// selection into `pendingMonitor`, a valid fit onto the debouncer).
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

using Testing::joined;

// Holds a model in a temporary home and a viewer connected to it over loopback. Fits that are
// admitted end up in `fits` through a replaced applyViewerDisplayFit, while refusals are read from
// the messages the viewer received, so a test can tell run, refused and dropped apart.
class DisplayRequestsTest : public Testing::AgentHome {
protected:
    Testing::LoopbackViewer viewer;
    std::shared_ptr<AgentModel> model;
    struct Fit {
        UUID fitGeneration, sessionID;
        DisplayFitRequest request;
        std::optional<DisplayGeometry> geometry;
    };
    std::vector<Fit> fits; // the viewer fits that ran

    static void SetUpTestSuite() { Testing::LoopbackViewer::useLoopbackOnly(); }
    void SetUp() override {
        AgentHome::SetUp();
        screenGranted = postingGranted = true;
    }
    void TearDown() override {
        viewer.close();
        model.reset();
        // The predicate is never true, so the loop runs the full 200 ms and tasks still holding
        // weak references can find the model gone before the home is taken down.
        loop().runUntil([] { return false; }, milliseconds(200));
        AgentHome::TearDown();
    }
    // A live session on display 5 of two, control on, capture running.
    void connect() {
        model = makeModel();
        drain();
        model->sharing = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        // Requests of any other peer are dropped silently, so without this check the tests that
        // expect no answer could pass for the wrong reason.
        ASSERT_TRUE(model->isCurrentPeer(viewer.hostPeer.get()));
        DisplayGeometry g;
        // A fresh epoch for each connection; request() copies it, or takes a random one to stand
        // for an outdated layout.
        g.epoch = UUID::random();
        g.displayID = 5;
        g.logicalWidth = g.pixelWidth = 1920;
        g.logicalHeight = g.pixelHeight = 1080;
        model->geometry = g;
        model->availableDisplays = {RemoteDisplay{5, "Left", 1920, 1080}, RemoteDisplay{6, "Right", 1280, 1024}};
        // Set by hand: no real capture runs in this fixture, but admission reads just this flag.
        model->captureActive = true;
        model->input->enabled = true;
        // Replaces the real fit by one that records its arguments and ends at once, so an admitted
        // request gets through the whole chain without touching a display.
        model->applyViewerDisplayFit = [this](std::shared_ptr<AgentModel>, std::shared_ptr<NativePeer>, UUID generation,
                                              UUID sessionID, DisplayFitRequest request,
                                              std::optional<DisplayGeometry> geometry) -> Platform::Task<void> {
            fits.push_back({generation, sessionID, request, geometry});
            co_return;
        };
    }
    DisplayFitRequest request(std::optional<UUID> id, bool currentEpoch = true) const {
        DisplayFitRequest r;
        r.requestID = id;
        // Reads the model's geometry, so a request must be built before a test removes the
        // geometry.
        r.epoch = currentEpoch ? model->geometry->epoch : UUID::random();
        r.width = 1280;
        r.height = 720;
        r.enabled = true;
        return r;
    }
    // What the dispatcher does with a valid fit request.
    void debounce(DisplayFitRequest r) {
        // Weak references, so a timer that fires late keeps neither the model nor the peer alive.
        std::weak_ptr<AgentModel> weak = model;
        std::weak_ptr<NativePeer> peer = viewer.hostPeer;
        model->fitDebouncer.schedule([weak, r, peer] {
            Platform::spawn(AgentModel::applyDisplayFitRequest(weak, r, peer));
        });
    }
    void apply(DisplayFitRequest r) {
        // Blocks until the request has ended, including the operation it awaits; `fits` can be
        // read right after it.
        Platform::runBlocking(AgentModel::applyDisplayFitRequest(model, std::move(r), viewer.hostPeer), seconds(5));
    }
    std::vector<ControlMessage::DisplayFitResult> results() const {
        std::vector<ControlMessage::DisplayFitResult> out;
        for (const auto& r : viewer.messages("displayFitResult")) {
            // Each answer is also checked for its channel, so every test that reads results covers
            // this.
            EXPECT_EQ(r.channel, "control-reliable");
            out.push_back(*r.message.get<ControlMessage::DisplayFitResult>());
        }
        return out;
    }
    bool waitForResults(size_t n, int ms = 3000) {
        // Waits for at least n answers. A test that needs an exact number has to compare the size
        // itself.
        return loop().runUntil([&] { return results().size() >= n; }, milliseconds(ms));
    }
    // Runs the loop for the whole time whatever happens, which gives something that must not
    // happen the chance to show itself.
    static void settle(int ms = 300) { loop().runUntil([] { return false; }, milliseconds(ms)); }
    // A capture operation that ends only when told: a display change in progress.
    std::shared_ptr<bool> holdCaptureChain() {
        auto release = std::make_shared<bool>(false);
        // The flag is a parameter and not a capture: parameters are copied into the coroutine's
        // frame, while captures live in the lambda object, a temporary that is gone by the time
        // the coroutine resumes.
        model->captureOperation = Platform::SharedTask<void>::start([](std::shared_ptr<bool> r) -> Platform::Task<void> {
            // Ends by itself after 1000 sleeps of 10 ms, about 10 seconds, so a test that fails
            // before releasing it does not hang.
            for (int i = 0; i < 1000 && !*r; ++i) co_await Platform::sleep(milliseconds(10));
        }(release));
        return release;
    }
};

TEST_F(DisplayRequestsTest, OfTwoQuickFitRequestsOnlyTheSecondRuns) {
    connect();
    const UUID first = UUID::random(), second = UUID::random();
    debounce(request(first));
    // Has to stay shorter than the debouncer's delay, otherwise the first request would run before
    // the second replaces it.
    settle(100);
    debounce(request(second));
    ASSERT_TRUE(loop().runUntil([&] { return !fits.empty(); }, seconds(3)));
    // Waits on after the first recorded fit, so that a request merely delayed would still be
    // counted by the size check.
    settle(400);
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_EQ(fits[0].request.requestID, std::optional<UUID>(second));
    EXPECT_EQ(fits[0].sessionID, viewer.sessionID);
    ASSERT_TRUE(fits[0].geometry);
    EXPECT_EQ(fits[0].geometry->displayID, 5u);
    EXPECT_FALSE(model->displayChanging);
    EXPECT_TRUE(results().empty()); // the fit's own end reports the result
}

TEST_F(DisplayRequestsTest, AnAdmittedFitLogsItsBeginAndChainsTheFit) {
    connect();
    Platform::LogCapture logs;
    // Filled beforehand so that its removal on admission can be seen.
    model->preparedDisplayFit = InitialDisplayFitResult{};
    // Taken before the request: the fit has to carry the generation that held when it was
    // admitted.
    const UUID generation = model->fitGeneration;
    apply(request(UUID::random()));
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_EQ(fits[0].fitGeneration, generation);
    EXPECT_FALSE(model->preparedDisplayFit);
    EXPECT_FALSE(model->displayChanging);
    // The text stops at `state=` because the state's wording is not what this test checks.
    EXPECT_TRUE(logs.contains("fit_request begin enabled=true width=1280 height=720 capture=5 state=")) << joined(logs);
}

TEST_F(DisplayRequestsTest, RefusedFitsAreAnsweredFailedWithTheirOwnID) {
    connect();
    Platform::LogCapture logs;
    const UUID id = UUID::random();
    apply(request(id, false)); // another display layout's epoch
    // Without an ID and with a wrong epoch: it still has to be answered, and the answer has to
    // lack an ID too.
    apply(request(std::nullopt, false));
    ASSERT_TRUE(waitForResults(2));
    auto r = results();
    EXPECT_EQ(r[0]._0, DisplayFitResult::failed);
    EXPECT_EQ(r[0].requestID, std::optional<UUID>(id));
    EXPECT_EQ(r[1]._0, DisplayFitResult::failed);
    EXPECT_FALSE(r[1].requestID);
    EXPECT_TRUE(logs.contains("fit_request rejected capture=true control=true epoch_matches=false")) << joined(logs);
    EXPECT_TRUE(fits.empty());

    // Each admission condition refuses on its own.
    struct Row {
        const char* name;
        std::function<void(AgentModel&)> change;
        // Null where none of the three logged flags stands for the cause, as with sharing and
        // endingSessionID.
        const char* line;
    };
    const std::vector<Row> rows{
        {"remote input off", [](AgentModel& m) { m.input->enabled = false; },
         "fit_request rejected capture=true control=false epoch_matches=true"},
        {"capture off", [](AgentModel& m) { m.captureActive = false; },
         "fit_request rejected capture=false control=true epoch_matches=true"},
        {"not sharing", [](AgentModel& m) { m.sharing = false; }, nullptr},
        {"session ending", [](AgentModel& m) { m.endingSessionID = UUID::random(); }, nullptr},
        {"no geometry", [](AgentModel& m) { m.geometry.reset(); },
         "fit_request rejected capture=true control=true epoch_matches=false"},
    };
    // The viewer keeps the two answers from above, so the first row waits for the third and the
    // five rows end at seven.
    size_t expected = 2;
    for (const auto& row : rows) {
        Platform::LogCapture rowLogs;
        auto saved = *model->geometry;
        // Built before the change, since the last row takes the geometry away and the epoch is
        // read from it.
        auto r = request(UUID::random());
        row.change(*model);
        apply(r);
        ASSERT_TRUE(waitForResults(++expected)) << row.name;
        EXPECT_EQ(results().back().requestID, r.requestID) << row.name;
        if (row.line) {
            EXPECT_TRUE(rowLogs.contains(row.line)) << row.name << "\n" << joined(rowLogs);
        }
        // Everything is put back after each row, whichever part it changed, so that exactly one
        // condition is off in the next.
        model->input->enabled = true;
        model->captureActive = true;
        model->sharing = true;
        model->endingSessionID.reset();
        model->geometry = saved;
    }
    EXPECT_TRUE(fits.empty());
}

TEST_F(DisplayRequestsTest, WhileTheInitialFitIsOwedFitsAreRefused) {
    connect();
    // What a viewer's hello asks for as its first picture.
    viewer.host->initialDisplayFit = DisplayFitSelection{1280, 720, true, std::nullopt};
    // needsInitialDisplayFit answers false while streaming is not allowed, so the permissions come
    // first; without them the fit below would not be refused for the reason under test.
    model->screenCaptureVerified = true;
    model->screenAllowed = true;
    model->accessibilityAllowed = true;
    model->setAllowControl(true);
    ASSERT_TRUE(model->screenStreamingAllowed());
    EXPECT_TRUE(model->needsInitialDisplayFit());
    apply(request(UUID::random()));
    ASSERT_TRUE(waitForResults(1));
    EXPECT_EQ(results()[0]._0, DisplayFitResult::failed);
    EXPECT_TRUE(fits.empty());
    // Once the session's initial fit is done, fits run.
    model->initialDisplayFitSession = viewer.sessionID;
    EXPECT_FALSE(model->needsInitialDisplayFit());
    model->input->enabled = true; // as the permission refresh left it is not what this checks
    apply(request(UUID::random()));
    EXPECT_EQ(fits.size(), 1u);
    // Nothing is owed when streaming is not allowed or the hello asked for none.
    model->initialDisplayFitSession.reset();
    // The lock alone turns the answer to false although the fit is owed again. It is lifted before
    // the next check, so that one depends on the missing selection alone.
    lockState = 1;
    EXPECT_FALSE(model->needsInitialDisplayFit());
    lockState = 0;
    viewer.host->initialDisplayFit.reset();
    EXPECT_FALSE(model->needsInitialDisplayFit());
}

TEST_F(DisplayRequestsTest, AFitDuringASwitchWaitsAndRunsAfterIt) {
    connect();
    auto release = holdCaptureChain();
    Platform::LogCapture logs;
    model->pendingMonitor = std::make_pair(std::uint32_t(6), std::weak_ptr<NativePeer>(viewer.hostPeer));
    model->schedulePendingDisplayChange();
    // The flag goes up as soon as the selection is admitted, while the switch itself still waits
    // behind the held operation. That is the window in which the fit has to arrive.
    ASSERT_TRUE(loop().runUntil([&] { return model->displayChanging; }, seconds(3)));
    EXPECT_FALSE(model->pendingMonitor);
    const UUID id = UUID::random();
    apply(request(id));
    EXPECT_TRUE(logs.contains("fit_request queued_during_display_change")) << joined(logs);
    ASSERT_TRUE(model->pendingDisplayFit);
    EXPECT_TRUE(fits.empty());
    *release = true;
    // The switch runs for real and this fixture has no screen to capture, so
    // capture is off afterwards: the fit, run only then, is refused with its id.
    ASSERT_TRUE(loop().runUntil([&] { return !model->displayChanging && !model->pendingDisplayFit && !results().empty(); },
                                seconds(20)));
    EXPECT_TRUE(fits.empty());
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]._0, DisplayFitResult::failed);
    EXPECT_EQ(results()[0].requestID, std::optional<UUID>(id));
}

TEST_F(DisplayRequestsTest, AQueuedFitOfAnotherPeerIsDroppedSilently) {
    connect();
    // An empty weak pointer locks to null, which is not the current peer, so
    // applyDisplayFitRequest returns before its refusal step and sends nothing.
    std::weak_ptr<NativePeer> gone; // the peer it came with is no more
    model->pendingDisplayFit = std::make_pair(request(UUID::random()), gone);
    model->schedulePendingDisplayChange();
    // Scheduling only starts a task; the loop has to run before the slot is emptied.
    settle();
    EXPECT_FALSE(model->pendingDisplayFit);
    EXPECT_TRUE(fits.empty());
    EXPECT_TRUE(results().empty());
}

TEST_F(DisplayRequestsTest, AQueuedSelectionRunsBeforeAQueuedFit) {
    connect();
    auto release = holdCaptureChain();
    model->pendingMonitor = std::make_pair(std::uint32_t(6), std::weak_ptr<NativePeer>(viewer.hostPeer));
    model->pendingDisplayFit = std::make_pair(request(UUID::random()), std::weak_ptr<NativePeer>(viewer.hostPeer));
    model->schedulePendingDisplayChange();
    ASSERT_TRUE(loop().runUntil([&] { return model->displayChanging; }, seconds(3)));
    // Leaves time for a fit that wrongly ran beside the switch to show up in `fits`.
    settle(100);
    // The switch runs; the fit waits for it.
    EXPECT_FALSE(model->pendingMonitor);
    // Still filled because the task is suspended in the selection and has not reached the fit's
    // step.
    EXPECT_TRUE(model->pendingDisplayFit);
    EXPECT_TRUE(fits.empty());
    *release = true;
    // After the switch (which leaves this screenless fixture without capture) the fit runs and is refused.
    ASSERT_TRUE(loop().runUntil([&] { return !model->displayChanging && !model->pendingDisplayFit && !results().empty(); },
                                seconds(20)));
    EXPECT_EQ(results()[0]._0, DisplayFitResult::failed);
}

// Each row ends in one of the early returns of applyMonitorSelection, ahead of the point where the
// change is marked and an operation is chained.
TEST_F(DisplayRequestsTest, SelectionsThatNeedNoSwitchChangeNothing) {
    connect();
    struct Row {
        const char* name;
        std::uint32_t id;
        std::function<void(AgentModel&)> change;
    };
    const std::vector<Row> rows{
        {"the display already captured", 5, [](AgentModel&) {}},
        {"a display the host does not list", 42, [](AgentModel&) {}},
        {"locked", 6, [this](AgentModel&) { lockState = 1; }},
        {"capture off", 6, [](AgentModel& m) { m.captureActive = false; }},
        {"no geometry", 6, [](AgentModel& m) { m.geometry.reset(); }},
        {"files only", 6, [this](AgentModel&) { viewer.host->filesOnly = true; }},
        {"another peer", 6, [](AgentModel&) {}},
    };
    for (const auto& row : rows) {
        auto saved = *model->geometry;
        row.change(*model);
        // A chained switch would put another operation here, so finding the same one afterwards
        // shows that nothing was started.
        auto before = model->captureOperation;
        std::weak_ptr<NativePeer> peer = viewer.hostPeer;
        // The row's function gets just the model, so the peer is swapped here by the row's name.
        if (std::string(row.name) == "another peer") peer.reset();
        Platform::runBlocking(AgentModel::applyMonitorSelection(model, row.id, peer), seconds(5));
        EXPECT_FALSE(model->displayChanging) << row.name;
        EXPECT_TRUE(model->captureOperation == before) << row.name;
        EXPECT_FALSE(model->pendingMonitor) << row.name;
        lockState = 0;
        model->captureActive = true;
        model->geometry = saved;
        viewer.host->filesOnly = false;
    }
    // A selection while a change runs waits in the queue, the newer replacing the older.
    model->displayChanging = true;
    Platform::runBlocking(AgentModel::applyMonitorSelection(model, 6, viewer.hostPeer), seconds(5));
    Platform::runBlocking(AgentModel::applyMonitorSelection(model, 5, viewer.hostPeer), seconds(5));
    ASSERT_TRUE(model->pendingMonitor);
    EXPECT_EQ(model->pendingMonitor->first, 5u);
}

TEST_F(DisplayRequestsTest, CancellingDropsTheDebouncedAndTheQueuedFit) {
    connect();
    debounce(request(UUID::random()));
    // Put into the queue directly, so that a debounced and a queued fit are waiting at the same
    // time and one cancel has to drop both.
    model->pendingDisplayFit = std::make_pair(request(UUID::random()), std::weak_ptr<NativePeer>(viewer.hostPeer));
    const UUID generation = model->fitGeneration;
    model->cancelDisplayFitRequests();
    EXPECT_NE(model->fitGeneration, generation);
    EXPECT_FALSE(model->pendingDisplayFit);
    EXPECT_FALSE(model->fitDebouncer.pending);
    // Longer than the debouncer's delay, so a timer that survived the cancel would fire here; the
    // scheduling after it does the same for the queue.
    settle(500);
    model->schedulePendingDisplayChange();
    settle(100);
    EXPECT_TRUE(fits.empty());
    EXPECT_TRUE(results().empty());
}

} // namespace
} // namespace Kaldrevian
