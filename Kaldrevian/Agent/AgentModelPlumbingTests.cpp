#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"

#include <atomic>
#include <thread>

namespace Kaldrevian {
namespace {

using Preferences = AgentModel::Preferences;

std::optional<Preferences> decodeText(const std::string& text) {
    try {
        return Preferences::decode(Platform::toBytes(text));
    } catch (const Wire::DecodingError&) {
        return std::nullopt;
    }
}

TEST(PreferencesDecodingTest, Table) {
    const std::string six = R"("control":true,"clipboard":false,"audio":true,"unattended":true,"startSharing":false,"keepAwake":true)";
    const Preferences base{true, false, true, true, false, true, std::nullopt};
    auto with = [&](std::optional<std::int64_t> minutes) {
        auto p = base;
        p.idleCaptureMinutes = minutes;
        return p;
    };
    struct Case {
        std::string name, json;
        std::optional<Preferences> expected;
    };
    std::vector<Case> cases{
        {"all seven keys", "{" + six + R"(,"idleCaptureMinutes":10})", with(10)},
        {"no minutes", "{" + six + "}", with(std::nullopt)},
        {"minutes null", "{" + six + R"(,"idleCaptureMinutes":null})", with(std::nullopt)},
        {"an extra key", "{" + six + R"(,"later":{"x":1}})", with(std::nullopt)},
        {"negative minutes", "{" + six + R"(,"idleCaptureMinutes":-3})", with(-3)},
        {"2.5 minutes", "{" + six + R"(,"idleCaptureMinutes":2.5})", std::nullopt},
        {"minutes as text", "{" + six + R"(,"idleCaptureMinutes":"5"})", std::nullopt},
        {"Control for control", R"({"Control":true,"clipboard":false,"audio":true,"unattended":true,"startSharing":false,"keepAwake":true})",
         std::nullopt},
        {"a text for a Boolean", R"({"control":"true","clipboard":false,"audio":true,"unattended":true,"startSharing":false,"keepAwake":true})",
         std::nullopt},
        {"a null Boolean", R"({"control":null,"clipboard":false,"audio":true,"unattended":true,"startSharing":false,"keepAwake":true})",
         std::nullopt},
        {"not an object", "[true]", std::nullopt},
    };
    for (const char* missing : {"control", "clipboard", "audio", "unattended", "startSharing", "keepAwake"}) {
        std::string json = "{" + six + "}";
        const std::string needle = std::string("\"") + missing + "\":";
        auto at = json.find(needle);
        auto end = json.find_first_of(",}", at);
        json.erase(at, end - at + (json[end] == ',' ? 1 : 0));
        if (json.back() == '}' && json[json.size() - 2] == ',') json.erase(json.size() - 2, 1);
        cases.push_back({std::string("without ") + missing, json, std::nullopt});
    }
    for (const auto& c : cases) EXPECT_EQ(decodeText(c.json), c.expected) << c.name << ": " << c.json;

    // The writer's sorted keys read back to the same record.
    const auto record = with(30);
    const auto bytes = record.encode();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              R"({"audio":true,"clipboard":false,"control":true,"idleCaptureMinutes":30,"keepAwake":true,"startSharing":false,"unattended":true})");
    EXPECT_EQ(Preferences::decode(bytes), record);
}

TEST(MonitorOrderingTest, ReferenceFirstThenAscending) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(AgentModel::orderMonitorChoices({7, 3, 5}, 5u), (V{5, 3, 7}));
    EXPECT_EQ(AgentModel::orderMonitorChoices({7, 3, 5}, std::nullopt), (V{3, 5, 7}));
    EXPECT_EQ(AgentModel::orderMonitorChoices({7, 3, 5}, 9u), (V{3, 5, 7}));
    EXPECT_EQ(AgentModel::orderMonitorChoices({4294967295u, 1, 2147483648u}, std::nullopt), (V{1, 2147483648u, 4294967295u}));
    EXPECT_FALSE(AgentModel::monitorSortsBefore(5, 5, 5u));
    EXPECT_TRUE(AgentModel::monitorSortsBefore(9, 1, 9u));
    EXPECT_FALSE(AgentModel::monitorSortsBefore(1, 9, 9u));
}

TEST(MonitorOrderingTest, FitResultTexts) {
    const std::pair<DisplayFitResult, const char*> cases[] = {{DisplayFitResult::matched, "matched"},
                                                              {DisplayFitResult::restored, "restored"},
                                                              {DisplayFitResult::unavailable, "unavailable"},
                                                              {DisplayFitResult::mirrored, "mirrored"},
                                                              {DisplayFitResult::failed, "failed"}};
    for (const auto& [result, text] : cases) EXPECT_EQ(AgentModel::fitResultText(result), text);
}

class AgentModelPlumbingTest : public Testing::AgentHome {};

TEST_F(AgentModelPlumbingTest, TheTwoLogLinesAsWritten) {
    auto model = makeModel();
    model->userMainDisplayID = 5u;
    Platform::LogCapture logs;
    model->logMonitorChoices(3, AgentModel::orderMonitorChoices({7, 3, 5}, model->userMainDisplayID));
    model->logFitRequestEnd(DisplayFitResult::unavailable);
    model->geometry = DisplayGeometry{};
    model->geometry->displayID = 42;
    model->logFitRequestEnd(DisplayFitResult::matched);
    const auto lines = logs.lines();
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("monitor_choices current=3 user_main=5 ids=5,3,7 fit_state=standby=0 owned=false last_failure=none"));
    EXPECT_TRUE(has("fit_request end result=unavailable capture=0 state=standby=0 owned=false last_failure=none"));
    EXPECT_TRUE(has("fit_request end result=matched capture=42 state=standby=0 owned=false last_failure=none"));
}

TEST_F(AgentModelPlumbingTest, ADisplayFitWaitsForTheRunningCaptureOperation) {
    auto model = makeModel();
    drain();
    auto gate = std::make_shared<CompletionSignal>();
    std::vector<std::string> order;
    model->chainCaptureOperation([gate, &order](std::shared_ptr<AgentModel>) -> Platform::Task<void> {
        order.push_back("capture begins");
        co_await gate->wait();
        order.push_back("capture ends");
    });
    model->applyViewerDisplayFit = [&order](std::shared_ptr<AgentModel> m, std::shared_ptr<NativePeer>, UUID generation,
                                            UUID, DisplayFitRequest, std::optional<DisplayGeometry>) -> Platform::Task<void> {
        order.push_back(generation == m->fitGeneration ? "fit" : "fit with another generation");
        co_return;
    };
    auto fit = model->beginViewerDisplayFit({}, UUID::random(), DisplayFitRequest{});
    drain();
    EXPECT_EQ(order, (std::vector<std::string>{"capture begins"}));
    EXPECT_FALSE(fit.isDone());
    gate->fire();
    drain();
    EXPECT_EQ(order, (std::vector<std::string>{"capture begins", "capture ends", "fit"}));
    EXPECT_TRUE(fit.isDone());
    EXPECT_EQ(model->captureOperation, std::optional<Platform::SharedTask<void>>(fit));
}

TEST_F(AgentModelPlumbingTest, ADisplayFitWithoutACaptureOperationRunsRightAfterTheHop) {
    auto model = makeModel();
    drain();
    ASSERT_FALSE(model->captureOperation);
    int fits = 0;
    model->applyViewerDisplayFit = [&fits](std::shared_ptr<AgentModel>, std::shared_ptr<NativePeer>, UUID, UUID,
                                           DisplayFitRequest, std::optional<DisplayGeometry>) -> Platform::Task<void> {
        ++fits;
        co_return;
    };
    model->beginViewerDisplayFit({}, UUID::random(), DisplayFitRequest{});
    EXPECT_EQ(fits, 0); // not before the main actor is next free
    drain();
    EXPECT_EQ(fits, 1);
}

TEST_F(AgentModelPlumbingTest, AFailedCaptureOperationDoesNotHoldUpTheNext) {
    auto model = makeModel();
    drain();
    model->chainCaptureOperation([](std::shared_ptr<AgentModel>) -> Platform::Task<void> {
        throw Platform::Error("capture did not start");
        co_return;
    });
    int fits = 0;
    model->applyViewerDisplayFit = [&fits](std::shared_ptr<AgentModel>, std::shared_ptr<NativePeer>, UUID, UUID,
                                           DisplayFitRequest, std::optional<DisplayGeometry>) -> Platform::Task<void> {
        ++fits;
        co_return;
    };
    model->beginViewerDisplayFit({}, UUID::random(), DisplayFitRequest{});
    drain();
    EXPECT_EQ(fits, 1);
}

TEST_F(AgentModelPlumbingTest, AFitStartedByAReleasedModelDoesNothing) {
    auto model = makeModel();
    drain();
    int fits = 0;
    model->applyViewerDisplayFit = [&fits](std::shared_ptr<AgentModel>, std::shared_ptr<NativePeer>, UUID, UUID,
                                           DisplayFitRequest, std::optional<DisplayGeometry>) -> Platform::Task<void> {
        ++fits;
        co_return;
    };
    auto fit = model->beginViewerDisplayFit({}, UUID::random(), DisplayFitRequest{});
    model.reset();
    drain();
    EXPECT_EQ(fits, 0);
    EXPECT_TRUE(fit.isDone());
}

TEST_F(AgentModelPlumbingTest, TheFocusSnapshotNeverRunsOnTheMainActor) {
    auto model = makeModel();
    // Unless a test replaces it, the probe is the accessibility detector.
    using Probe = FocusedInputDetector::Snapshot (*)(double, double, bool, bool);
    ASSERT_NE(model->focusedInputProbe.target<Probe>(), nullptr);
    EXPECT_EQ(*model->focusedInputProbe.target<Probe>(), &FocusedInputDetector::hostSnapshot);
    std::atomic<bool> onMain{true};
    model->focusedInputProbe = [&onMain](double x, double, bool refresh, bool) {
        onMain = Platform::MainActor::isCurrent();
        FocusedInputDetector::Snapshot s;
        s.editable = refresh;
        s.anchor = std::pair{x, 0.0};
        return s;
    };
    auto snapshot = Platform::runBlocking(model->focusedInputSnapshot(12, 0, true, false));
    EXPECT_FALSE(onMain.load());
    EXPECT_TRUE(snapshot.editable);
    EXPECT_EQ(snapshot.anchor, (std::optional<std::pair<double, double>>{{12.0, 0.0}}));
}

TEST_F(AgentModelPlumbingTest, TheCaptureQueueBarrierResumesOnceAfterEarlierCallbacks) {
    auto model = makeModel();
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i)
        model->queue->async([&ran] {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++ran;
        });
    int resumed = 0;
    int seenAtResume = -1;
    bool finished = false;
    Platform::spawn([](std::shared_ptr<AgentModel> m, int& resumed, int& seen, std::atomic<int>& ran,
                       bool& finished) -> Platform::Task<void> {
        co_await m->captureQueueBarrier();
        ++resumed;
        seen = ran.load();
        finished = true;
    }(model, resumed, seenAtResume, ran, finished));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return finished; }));
    drain();
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(seenAtResume, 20);
}

TEST_F(AgentModelPlumbingTest, AStandbyOfferAnswersFalseOnceTheControllerIsGone) {
    auto model = makeModel();
    auto fit = model->desktopDisplayFit;
    // No standby display: refused.
    EXPECT_FALSE(Platform::runBlocking(fit->offerStandbyMode(1, {1920, 1080}, {3200, 1800})));
    model.reset();
    drain();
    EXPECT_FALSE(Platform::runBlocking(fit->offerStandbyMode(1, {1920, 1080}, {3200, 1800})));
    EXPECT_FALSE(fit->ownedStandbyDisplayID());
}

TEST_F(AgentModelPlumbingTest, NoticesAfterTheModelIsReleasedDoNothing) {
    auto model = makeModel();
    drain();
    ASSERT_EQ(notices.observerCount(Platform::Notices::willSleep), 1u);
    model.reset();
    drain();
    for (const char* name : {Platform::Notices::applicationDidActivate, Platform::Notices::willSleep,
                             Platform::Notices::didWake, Platform::Notices::screensDidSleep,
                             Platform::Notices::screensDidWake, Platform::Notices::screenParametersChanged})
        notices.post(name);
    drain();
    EXPECT_EQ(notices.observerCount(Platform::Notices::willSleep), 0u);
}

} // namespace
} // namespace Kaldrevian
