/*
 * Runs S1ReportSender and sendReport on a virtual clock against a fake control channel, so that
 * six seconds of polling can be checked to within a few hundredths. begin spawns one send as a
 * task, and advancing the main loop moves both the time and that coroutine. Its answer and
 * duration land in the fixture, while the bytes it sent gather in the channel. Tests play the PC
 * by calling receive on the sender between two advances.
 */
#include "WindowsRemoteClient/Protocol/ReportSender.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "Platform/Core/Clock.h"
#include "testing/FakeWindowsControlChannel.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;

namespace {

const UUID kReportSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
const UUID kReport = Fixture::uuid("5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");

struct Reports : ::testing::Test {
    // Declared first so that it is destroyed last: members go in reverse order, and the channel,
    // the sender and the task handle are gone before virtual time ends.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<Testing::FakeWindowsControlChannel> channel = std::make_shared<Testing::FakeWindowsControlChannel>();
    S1ReportSender sender;
    bool current = true;
    std::optional<bool> result;
    // Starts at -1 because 0 is a real outcome: a send refused on the spot ends at the instant it
    // began.
    double endedAt = -1;
    double start = 0;
    Platform::TaskHandle task;

    // The running coroutine holds a bare pointer to this fixture, so an unfinished send is
    // cancelled and driven to its end while the members still exist.
    void TearDown() override {
        if (task.isValid() && !task.isDone()) {
            task.cancel();
            Platform::MainActor::loop().advanceUntil([&] { return task.isDone(); }, Platform::seconds(1));
        }
        Platform::MainActor::loop().discardAll();
    }
    S1ReportEntry entry(std::int64_t sequence = 1, std::string payload = "report") {
        return {kReportSession, Fixture::kEpoch, kReport, sequence, std::move(payload)};
    }
    // Leaves result as it is, so a test that sends twice resets it first; otherwise runFor would
    // return at once on the old answer.
    void begin(S1ReportEntry e) {
        start = Platform::continuousSeconds();
        // The lambda captures nothing and takes self as a parameter: parameters are copied into
        // the coroutine frame, whereas captures would live in the closure, which is gone once
        // begin returns.
        auto run = [](Reports* self, S1ReportEntry e) -> Platform::Task<void> {
            // Reads the flag through self at each call, so a test can flip current in the middle
            // of a send.
            std::function<bool()> current = [self] { return self->current; };
            std::weak_ptr<WindowsControlChannel> peer = self->channel;
            bool r = co_await self->sender.send(e, std::move(current), std::move(peer));
            self->result = r;
            self->endedAt = Platform::continuousSeconds() - self->start;
        };
        task = Platform::spawn(run(this, std::move(e)));
    }
    // True once the send has answered, false when the virtual seconds run out first.
    bool runFor(double seconds) {
        return Platform::MainActor::loop().advanceUntil([&] { return result.has_value(); }, Platform::seconds(seconds));
    }
    // Counts over the whole test, so a second send in the same test adds to the first.
    std::size_t entriesSent() const { return channel->sentBytes["control-reliable"].size(); }
    S1ReportAck ack(bool saved, std::int64_t sequence = 1) { return {kReportSession, Fixture::kEpoch, kReport, sequence, saved}; }
};

} // namespace

// Forty polls of 50 ms make 2 s per attempt, hence sends near 0, 2 and 4 s and the end near 6 s.
// The loop allows 700 steps of 10 ms, which is 7 s, and the tolerances absorb the step size.
TEST_F(Reports, UnansweredEntriesAreSentThreeTimes) {
    begin(entry());
    std::vector<double> at;
    for (int i = 0; i < 700 && !result; ++i) {
        const auto before = entriesSent();
        Platform::MainActor::loop().advance(Platform::milliseconds(10));
        if (entriesSent() != before) at.push_back(Platform::continuousSeconds() - start);
    }
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_NEAR(at[1] - at[0], 2.0, 0.06);
    EXPECT_NEAR(at[2] - at[1], 2.0, 0.06);
    EXPECT_NEAR(endedAt, 6.0, 0.1);
    EXPECT_EQ(channel->sentBytes["control-reliable"][0],
              R"({"s1ReportEntry":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","reportID":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","sequence":1,"payload":"report"}}})");
    EXPECT_FALSE(sender.pending);
}

// A closed channel skips the polling: three waits of 200 ms give 0.6 s, not 6 s.
TEST_F(Reports, RefusedSendsEndAfterThreeWaits) {
    channel->open = false;
    begin(entry());
    ASSERT_TRUE(runFor(5));
    EXPECT_FALSE(*result);
    EXPECT_NEAR(endedAt, 0.6, 0.02);
}

// Sequences run from 0 to 2047 and payloads up to 8192 bytes. The Hangul text shows that bytes are
// counted: 3000 syllables of 3 UTF-8 bytes are 9000, though far fewer than 8192 characters.
TEST_F(Reports, LimitsSendNothing) {
    std::string hangul;
    for (int i = 0; i < 3000; ++i) hangul += "가";
    for (auto e : {entry(2048), entry(-1), entry(1, std::string(8193, 'p')), entry(1, hangul)}) {
        result.reset();
        begin(e);
        ASSERT_TRUE(runFor(1));
        EXPECT_FALSE(*result);
        // No virtual time passed, so the refusal came before the first wait.
        EXPECT_EQ(endedAt, 0);
    }
    EXPECT_EQ(entriesSent(), 0u);
    result.reset();
    begin(entry(2047, std::string(8192, 'p')));
    Platform::MainActor::loop().advance(Platform::milliseconds(10));
    EXPECT_EQ(entriesSent(), 1u) << "the limits themselves pass";
}

// The acknowledgements arrive at 130 ms, between the polls at 100 and 150 ms, so the sender has
// not yet read the first when the second overwrites it. Running 60 ms more takes in the next poll.
TEST_F(Reports, AcknowledgementsDecide) {
    for (bool saved : {false, true}) {
        result.reset();
        begin(entry());
        Platform::MainActor::loop().advance(Platform::milliseconds(120));
        sender.receive(ack(saved, 2)); // another sequence: ignored
        Platform::MainActor::loop().advance(Platform::milliseconds(10));
        EXPECT_FALSE(result);
        sender.receive(ack(!saved));
        sender.receive(ack(saved)); // a later match replaces an earlier one
        ASSERT_TRUE(runFor(0.06));
        EXPECT_EQ(*result, saved);
        // The count is cumulative: one entry after the first round, two after the second, so
        // neither round sent its entry again.
        EXPECT_EQ(entriesSent(), saved ? 2u : 1u);
    }
}

// The sender has one pending slot. The second call is answered false at once and leaves the slot
// alone, so the acknowledgement still reaches the first send.
TEST_F(Reports, ASecondSendWhilePendingIsRefused) {
    begin(entry());
    Platform::MainActor::loop().advance(Platform::milliseconds(10));
    std::optional<bool> second;
    auto other = [](Reports* self, std::optional<bool>* out) -> Platform::Task<void> {
        std::function<bool()> always = [] { return true; };
        std::weak_ptr<WindowsControlChannel> peer = self->channel;
        *out = co_await self->sender.send(self->entry(), std::move(always), std::move(peer));
    };
    auto h = Platform::spawn(other(this, &second));
    Platform::MainActor::loop().advance(Platform::milliseconds(10));
    EXPECT_EQ(second, false);
    EXPECT_TRUE(sender.pending) << "the first goes on";
    sender.receive(ack(true));
    ASSERT_TRUE(runFor(0.1));
    EXPECT_TRUE(*result);
}

// At 5.97 s one poll is left, at 6.0 s; an acknowledgement recorded just before it must still
// count.
TEST_F(Reports, LastPollOfTheThirdAttemptStillDecides) {
    begin(entry());
    ASSERT_FALSE(runFor(5.97));
    EXPECT_EQ(entriesSent(), 3u);
    sender.receive(ack(true));
    ASSERT_TRUE(runFor(0.1));
    EXPECT_TRUE(*result);
}

TEST_F(Reports, AbandonedWhenNoLongerCurrentOrCancelled) {
    begin(entry());
    Platform::MainActor::loop().advance(Platform::milliseconds(500));
    current = false; // a new epoch, say
    // stillCurrent is asked again while polling, so the send ends within a poll or so and not at
    // the end of its attempt.
    ASSERT_TRUE(runFor(0.1));
    EXPECT_FALSE(*result);
    EXPECT_FALSE(sender.pending);

    current = true;
    result.reset();
    begin(entry());
    Platform::MainActor::loop().advance(Platform::milliseconds(500));
    task.cancel();
    // Allows 10 ms, less than one poll interval: cancelling has to interrupt the wait itself.
    ASSERT_TRUE(Platform::MainActor::loop().advanceUntil([&] { return task.isDone(); }, Platform::milliseconds(10)));
    EXPECT_FALSE(sender.pending);
}

// Covers the three outcomes of sendReport in turn: none for version 2, false without a peer, and
// the PC's saved flag.
TEST_F(Reports, TheViewerOperation) {
    auto ready = Fixture::ready();
    // The context points at ready, so the later changes of s1ReportVersion show through c and its
    // copy noPeer.
    WindowsReportContext c{kReportSession, channel, &ready, [](const S1ReportEntry&) { return true; }};
    auto run = [](S1ReportSender* s, const WindowsReportContext* c, std::optional<std::optional<bool>>* out) -> Platform::Task<void> {
        std::optional<bool> r = co_await sendReport(*s, *c, kReport, 1, "x");
        *out = r;
    };
    // The outer optional tells that the operation ended, the inner one is its answer. Assigning an
    // empty answer still fills the outer one, which is how a finished "none" differs from no
    // answer yet.
    std::optional<std::optional<bool>> out;
    ready.s1ReportVersion = 2;
    auto h1 = Platform::spawn(run(&sender, &c, &out));
    ASSERT_TRUE(Platform::MainActor::loop().advanceUntil([&] { return out.has_value(); }, Platform::seconds(1)));
    EXPECT_EQ(*out, std::nullopt);
    ready.s1ReportVersion = 1;
    out.reset();
    auto noPeer = c;
    noPeer.peer.reset();
    auto h2 = Platform::spawn(run(&sender, &noPeer, &out));
    ASSERT_TRUE(Platform::MainActor::loop().advanceUntil([&] { return out.has_value(); }, Platform::seconds(1)));
    EXPECT_EQ(*out, std::optional<bool>(false));
    EXPECT_EQ(entriesSent(), 0u);
    out.reset();
    auto h3 = Platform::spawn(run(&sender, &c, &out));
    Platform::MainActor::loop().advance(Platform::milliseconds(10));
    ASSERT_EQ(entriesSent(), 1u);
    sender.receive(ack(true));
    ASSERT_TRUE(Platform::MainActor::loop().advanceUntil([&] { return out.has_value(); }, Platform::seconds(1)));
    EXPECT_EQ(*out, std::optional<bool>(true));
}
