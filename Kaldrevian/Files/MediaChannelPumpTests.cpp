// The media pump in virtual time with a scripted channel: its limits, the
// order of batches and completions, the 10 s blocked rule, authorisation
// and the retry timer.
#include "Kaldrevian/Files/MediaChannelPump.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;

// Takes frames while `open`, records them, and keeps the writable notice.
struct ScriptedLink : MediaPeerLink {
    bool open = true;
    int budget = -1; // frames taken before the channel is full; -1: no limit
    std::vector<Bytes> sent;
    std::function<void()> writable;
    bool sendMedia(ByteView frame) override {
        if (!open || budget == 0) return false;
        if (budget > 0) --budget;
        sent.emplace_back(frame.begin(), frame.end());
        return true;
    }
    void setWritable(std::function<void()> handler) override { writable = std::move(handler); }
    int requestCapacity() const override { return 4; }
};

struct PumpTest : ::testing::Test {
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
    bool allowed = true;
    std::vector<std::string> events;
    std::shared_ptr<MediaChannelPump> pump = MediaChannelPump::make(link, [this] { return allowed; });
    void TearDown() override {
        pump.reset();
        loop().discardAll();
    }
    std::function<void()> note(std::string name) {
        return [this, name] { events.push_back(name + "@" + std::to_string(link->sent.size())); };
    }
    // Moves virtual time in timer ticks.
    void run(Platform::Duration d) { loop().advance(d); }
};

TEST_F(PumpTest, Limits) {
    EXPECT_FALSE(pump->enqueue({}, nullptr));
    EXPECT_FALSE(pump->enqueue({Bytes(32769)}, note("big")));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(pump->enqueue({Bytes(32768)}, nullptr));
    EXPECT_EQ(link->sent.size(), 1u);

    link->open = false;
    EXPECT_TRUE(pump->enqueue(std::vector<Bytes>(2048, Bytes(4096)), note("full")));
    EXPECT_EQ(pump->unsentCount(), 2048u);
    EXPECT_EQ(pump->unsentBytes(), 2048u * 4096u);
    EXPECT_FALSE(pump->enqueue({Bytes(1)}, nullptr));
    link->open = true;
    link->writable();
    EXPECT_EQ(pump->unsentCount(), 0u);
    EXPECT_EQ(events, std::vector<std::string>{"full@2049"});

    // The byte limit on its own: 257 frames of 32768 bytes pass 8 MiB.
    link->open = false;
    EXPECT_TRUE(pump->enqueue(std::vector<Bytes>(256, Bytes(32768)), nullptr));
    EXPECT_FALSE(pump->enqueue({Bytes(1)}, nullptr));

    allowed = false;
    link->open = true;
    EXPECT_FALSE(pump->enqueue({Bytes(1)}, nullptr));
}

TEST_F(PumpTest, BatchesLeaveInOrderWithTheirCompletions) {
    link->open = false;
    ASSERT_TRUE(pump->enqueue({Bytes{1}, Bytes{2}, Bytes{3}}, note("a")));
    ASSERT_TRUE(pump->enqueue({Bytes{4}, Bytes{5}}, note("b")));
    EXPECT_TRUE(pump->hasTimer());
    link->open = true;
    run(Platform::milliseconds(50));
    EXPECT_EQ(link->sent, (std::vector<Bytes>{{1}, {2}, {3}, {4}, {5}}));
    EXPECT_EQ(events, (std::vector<std::string>{"a@3", "b@5"}));
    // The timer ends with the queue; the next batch makes a new one.
    EXPECT_FALSE(pump->hasTimer());
    EXPECT_EQ(loop().pendingTimerCount(), 0u);
    link->open = false;
    ASSERT_TRUE(pump->enqueue({Bytes{6}}, nullptr));
    EXPECT_TRUE(pump->hasTimer());

    // Many packets: compaction keeps the order.
    pump->reset();
    link->sent.clear();
    std::vector<Bytes> frames;
    for (int i = 0; i < 200; ++i) frames.push_back(Bytes{std::uint8_t(i)});
    ASSERT_TRUE(pump->enqueue(frames, note("many")));
    link->open = true;
    link->writable();
    EXPECT_EQ(link->sent, frames);
}

TEST_F(PumpTest, BlockedChannelIsDroppedAfterTenSeconds) {
    link->open = false;
    ASSERT_TRUE(pump->enqueue({Bytes{1}, Bytes{2}}, note("a")));
    ASSERT_TRUE(pump->enqueue({Bytes{3}}, note("b")));
    run(Platform::seconds(10));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(pump->unsentCount(), 3u);
    run(Platform::milliseconds(60));
    EXPECT_EQ(events, (std::vector<std::string>{"a@0", "b@0"}));
    EXPECT_EQ(pump->unsentCount(), 0u);
    EXPECT_FALSE(pump->hasTimer());

    // One accepted frame in between restarts the 10 s.
    events.clear();
    link->sent.clear();
    ASSERT_TRUE(pump->enqueue({Bytes{1}, Bytes{2}}, note("c")));
    run(Platform::seconds(6));
    link->budget = 1; // the channel takes one frame, then is full again
    link->open = true;
    link->writable();
    EXPECT_EQ(link->sent.size(), 1u);
    run(Platform::seconds(6));
    EXPECT_TRUE(events.empty());
    run(Platform::seconds(4.1));
    EXPECT_EQ(events, std::vector<std::string>{"c@1"});
}

TEST_F(PumpTest, AuthorisationEndingDropsTheQueueAtTheNextTick) {
    link->open = false;
    ASSERT_TRUE(pump->enqueue({Bytes{1}}, note("a")));
    allowed = false;
    run(Platform::milliseconds(50));
    EXPECT_EQ(events, std::vector<std::string>{"a@0"});
    EXPECT_EQ(pump->unsentCount(), 0u);
    EXPECT_FALSE(pump->hasTimer());
}

TEST_F(PumpTest, ResetRunsCompletionsAfterTheQueueIsEmpty) {
    link->open = false;
    std::vector<std::size_t> seen;
    ASSERT_TRUE(pump->enqueue({Bytes{1}}, [&] { seen.push_back(pump->unsentCount()); }));
    ASSERT_TRUE(pump->enqueue({Bytes{2}}, [&] { seen.push_back(pump->unsentCount()); }));
    pump->reset();
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0}));
    EXPECT_FALSE(pump->hasTimer());
}

} // namespace
} // namespace Kaldrevian
