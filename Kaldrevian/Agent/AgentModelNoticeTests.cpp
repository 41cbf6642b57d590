#include "Kaldrevian/Agent/AgentModelTestSupport.h"
#include "testing/DBusDaemon.h"
#include "testing/Xvfb.h"

#include <algorithm>

namespace Kaldrevian {
namespace {

// The model's system notices from real sources: a stand-in logind on a
// private bus (this machine has no system bus) and a private X server.
class AgentModelNoticeTest : public Testing::AgentHome {
protected:
    std::unique_ptr<::Testing::DBusDaemon> bus;
    std::unique_ptr<::Testing::FakeLogind> logind;
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::vector<std::string> delivered;
    std::vector<std::shared_ptr<void>> tokens;

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        bus = ::Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
        logind = std::make_unique<::Testing::FakeLogind>(bus->address());
        ASSERT_TRUE(logind->ok());
        xvfb = ::Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        for (const char* name : {Platform::Notices::willSleep, Platform::Notices::didWake})
            tokens.push_back(notices.observe(name, [this, name] { delivered.push_back(name); }));
    }
    std::shared_ptr<AgentModel> makeListeningModel() {
        auto env = environment();
        env.startNoticeSources = [this](Platform::NoticeRegistry& r) {
            return startSystemNoticeSources(r, bus->address(), xvfb->displayName());
        };
        return AgentModel::make(std::move(env));
    }
    bool sawCount(size_t n, double seconds = 5) {
        return Platform::MainActor::loop().runUntil([&] { return delivered.size() >= n; }, Platform::seconds(seconds));
    }
};

TEST_F(AgentModelNoticeTest, PrepareForSleepReachesTheModelsObservers) {
    auto model = makeListeningModel();
    ASSERT_TRUE(model->noticeSources);
    ASSERT_TRUE(logind->emitPrepareForSleep(true));
    ASSERT_TRUE(logind->emitPrepareForSleep(false));
    ASSERT_TRUE(sawCount(2));
    EXPECT_EQ(delivered, (std::vector<std::string>{Platform::Notices::willSleep, Platform::Notices::didWake}));
    EXPECT_EQ(notices.observerCount(Platform::Notices::willSleep), 2u); // the model's and this test's
}

TEST_F(AgentModelNoticeTest, NoticesAfterTheModelIsReleasedDoNothing) {
    auto model = makeListeningModel();
    std::weak_ptr<AgentModel> weak = model;
    model.reset();
    drain();
    ASSERT_TRUE(weak.expired());
    ASSERT_TRUE(logind->emitPrepareForSleep(true));
    // Its sources stopped with it: nothing is posted any more.
    EXPECT_FALSE(sawCount(1, 1)); // the live model's notices arrive within milliseconds
    EXPECT_EQ(notices.observerCount(Platform::Notices::willSleep), 1u);
}

} // namespace
} // namespace Kaldrevian
