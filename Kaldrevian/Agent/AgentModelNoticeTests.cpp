#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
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
        // Replaces the default sources, so the model listens to this fixture's bus and display and
        // not to the machine's.
        env.startNoticeSources = [this](Platform::NoticeRegistry& r) {
            return startSystemNoticeSources(r, bus->address(), xvfb->displayName());
        };
        return AgentModel::make(std::move(env));
    }
    // Runs the loop until at least n notices have come in, and gives false when the time runs out
    // first.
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
    // Expiry shows that neither the sources nor the observers keep the model alive.
    ASSERT_TRUE(weak.expired());
    ASSERT_TRUE(logind->emitPrepareForSleep(true));
    // Its sources stopped with it: nothing is posted any more.
    EXPECT_FALSE(sawCount(1, 1)); // the live model's notices arrive within milliseconds
    // The one observer left is the fixture's, which would have recorded any notice still posted.
    EXPECT_EQ(notices.observerCount(Platform::Notices::willSleep), 1u);
}

// logind waits on the "sleep" delay lock until the host has stopped hosting.
TEST_F(AgentModelNoticeTest, TheSleepDelayIsReleasedOnlyAfterHostingStopped) {
    auto model = makeListeningModel();
    drain();
    ASSERT_EQ(logind->held("sleep", "delay"), 1);
    // The stop waits for the running capture operation, which the test ends.
    auto release = std::make_shared<bool>(false);
    // The flag is passed as a parameter because a coroutine keeps its parameters in its own frame,
    // whereas captures would be gone with the temporary lambda.
    model->captureOperation = Platform::SharedTask<void>::start([](std::shared_ptr<bool> r) -> Platform::Task<void> {
        while (!*r) co_await Platform::sleep(Platform::milliseconds(10));
    }(release));
    Platform::LogCapture logs;
    auto& loop = Platform::MainActor::loop();
    ASSERT_TRUE(logind->emitPrepareForSleep(true));
    ASSERT_TRUE(loop.runUntil([&] { return model->status.get() == "Mac 잠자기 · 접속 복구 대기"; }, Platform::seconds(5)));
    EXPECT_TRUE(logs.contains("host_sleep requested="));
    // A lock released too early would show within these 300 ms.
    loop.runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_TRUE(model->busy.get());
    EXPECT_EQ(logind->held("sleep", "delay"), 1);
    *release = true;
    ASSERT_TRUE(loop.runUntil([&] { return logind->held("sleep", "delay") == 0; }, Platform::seconds(5)));
    EXPECT_FALSE(model->busy.get());
    EXPECT_TRUE(model->hostRecovery.get().sleeping);

    // The wake takes the lock again.
    ASSERT_TRUE(logind->emitPrepareForSleep(false));
    ASSERT_TRUE(loop.runUntil([&] { return logs.contains("host_full_wake requested="); }, Platform::seconds(5)));
    EXPECT_EQ(logind->held("sleep", "delay"), 1);
    EXPECT_FALSE(model->hostRecovery.get().sleeping);
    const auto taken = logind->inhibitors();
    // The list also keeps locks already released: one from the start and one from the wake, of
    // which only the second is held.
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].what, "sleep");
    EXPECT_EQ(taken[0].mode, "delay");
    EXPECT_EQ(taken[0].who, "Zorvik");
}

TEST_F(AgentModelNoticeTest, ASecondSleepNoticeAlsoLetsTheSleepGoOn) {
    auto model = makeListeningModel();
    drain();
    ASSERT_TRUE(logind->emitPrepareForSleep(true));
    auto& loop = Platform::MainActor::loop();
    ASSERT_TRUE(loop.runUntil([&] { return logind->held("sleep", "delay") == 0 && !model->busy.get(); },
                              Platform::seconds(5)));
    // A marker that handling a sleep would overwrite with its own status text.
    model->status = std::string("x");
    ASSERT_TRUE(logind->emitPrepareForSleep(true));
    loop.runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_EQ(model->status.get(), "x"); // nothing handled twice
    EXPECT_EQ(logind->held("sleep", "delay"), 0);
    // The single entry is the lock taken at the start. Without a wake in between, none was taken
    // again.
    EXPECT_EQ(logind->inhibitors().size(), 1u); // no lock taken for it
}

} // namespace
} // namespace Kaldrevian
