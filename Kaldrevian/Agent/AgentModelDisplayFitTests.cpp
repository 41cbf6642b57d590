// The host's real display fitting behind the viewer's display-fit requests,
// with a real WebRTC peer on loopback. The displays are the fake backend's:
// a standby display whose helper's offered mode appears a few polls later.
// No screen is captured here, so the fit that runs on the host's chain is
// the fit's own apply and answer, without the capture restart around it.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "testing/FakeDisplayBackend.h"

#include <mutex>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

constexpr std::uint32_t standbyID = 5;

class AgentModelDisplayFitTest : public Testing::AgentHome {
protected:
    Testing::LoopbackViewer viewer;
    std::shared_ptr<::Testing::FakeDisplayBackend> backend = std::make_shared<::Testing::FakeDisplayBackend>();
    std::shared_ptr<AgentModel> model;
    std::vector<std::string> events; // offers, switches and answers, in the order they happened
    std::int32_t nextMode = 40;

    static void SetUpTestSuite() { Testing::LoopbackViewer::useLoopbackOnly(); }
    void SetUp() override {
        AgentHome::SetUp();
        screenGranted = postingGranted = true;
    }
    void TearDown() override {
        viewer.close();
        model.reset();
        loop().runUntil([] { return false; }, milliseconds(200));
        AgentHome::TearDown();
    }
    void connect() {
        backend->addDisplay(standbyID, {{10, 1600, 900, 3200, 1800}}).vendor = 0x4B44;
        auto env = environment();
        env.displayBackend = backend;
        model = AgentModel::make(std::move(env));
        drain();
        model->setScreenCaptureVerified(true);
        model->sharing = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        DisplayGeometry g;
        g.epoch = UUID::random();
        g.displayID = standbyID;
        g.logicalWidth = 1600;
        g.logicalHeight = 900;
        g.pixelWidth = 3200;
        g.pixelHeight = 1800;
        model->geometry = g;
        model->availableDisplays = {RemoteDisplay{standbyID, "Standby", 1600, 900}};
        model->captureActive = true;
        model->input->enabled = true;
        auto& fit = *model->desktopDisplayFit;
        fit.ownedStandbyDisplayID = [] { return std::optional<std::uint32_t>(standbyID); };
        // The helper's answer: yes, and the mode shows three polls (150 ms) later.
        fit.offerStandbyMode = [this](std::uint32_t, VirtualDesktopSize target, VirtualDesktopSize) -> Platform::Task<bool> {
            events.push_back("offer " + std::to_string(target.width) + "x" + std::to_string(target.height));
            const std::int32_t id = nextMode++;
            Platform::MainActor::after(milliseconds(140), [this, id, target] {
                backend->edit(standbyID, [&](DisplayState& d) {
                    d.modes.push_back({id, target.width / 2, target.height / 2, target.width, target.height});
                });
            });
            co_return true;
        };
        model->applyViewerDisplayFit = [this](std::shared_ptr<AgentModel> m, std::shared_ptr<NativePeer> peer, UUID,
                                              UUID sessionID, DisplayFitRequest r,
                                              std::optional<DisplayGeometry> g) -> Platform::Task<void> {
            auto fit = m->desktopDisplayFit;
            m.reset();
            auto applying = fit->apply(r, g->displayID, sessionID, true);
            const DisplayFitResult result = co_await std::move(applying);
            for (const auto& call : backend->setModeCalls()) events.push_back(call);
            backend->clearCalls();
            events.push_back("answer " + AgentModel::fitResultText(result));
            peer->sendControl(ControlMessage{ControlMessage::DisplayFitResult{result, r.requestID}}, "control-reliable");
        };
    }
    DisplayFitRequest request(std::int64_t w, std::int64_t h) const {
        DisplayFitRequest r;
        r.requestID = UUID::random();
        r.epoch = model->geometry->epoch;
        r.width = w;
        r.height = h;
        r.enabled = true;
        return r;
    }
    std::vector<ControlMessage::DisplayFitResult> results() const {
        std::vector<ControlMessage::DisplayFitResult> out;
        for (const auto& r : viewer.messages("displayFitResult")) out.push_back(*r.message.get<ControlMessage::DisplayFitResult>());
        return out;
    }
};

// A second request that arrives while the first waits for the standby mode
// runs only after the first answered: the two never interleave.
TEST_F(AgentModelDisplayFitTest, ASecondFitWaitsForTheFirst) {
    connect();
    const auto first = request(1280, 800), second = request(1600, 900);
    Platform::spawn(AgentModel::applyDisplayFitRequest(model, first, viewer.hostPeer));
    ASSERT_TRUE(loop().runUntil([&] { return !events.empty(); }, seconds(10)));
    Platform::spawn(AgentModel::applyDisplayFitRequest(model, second, viewer.hostPeer));
    ASSERT_TRUE(loop().runUntil([&] { return results().size() >= 2; }, seconds(20)));
    EXPECT_EQ(events, (std::vector<std::string>{"offer 3600x2250", "setMode 5 40", "answer matched", "offer 4000x2250",
                                                "setMode 5 41", "answer matched"}));
    const auto answered = results();
    EXPECT_EQ(answered[0]._0, DisplayFitResult::matched);
    EXPECT_EQ(answered[0].requestID, first.requestID);
    EXPECT_EQ(answered[1].requestID, second.requestID);
    ASSERT_TRUE(model->desktopDisplayFit->standbyFit);
    EXPECT_EQ(model->desktopDisplayFit->standbyFit->applied, (DisplayModeSize{2000, 1125, 4000, 2250}));
    EXPECT_EQ(model->desktopDisplayFit->standbyFit->original, (DisplayModeSize{1600, 900, 3200, 1800}));
    EXPECT_EQ(model->desktopDisplayFit->captureDisplayID(standbyID), standbyID);
}

} // namespace
} // namespace Kaldrevian
