/*
 * Runs the sender against an in-memory channel and a virtual clock, so buffer levels and deadlines
 * can be set exactly. The sender works on its own queue: a test posts calls, waits with
 * drainQueue() and then looks at results, snapshots or sent messages. The channel double never
 * drains by itself, so a batch is confirmed only after the test lowers the buffered amount and the
 * sender looks again. Default packets have 1056 bytes and go out as 1092 with the epoch.
 */
#include "Kaldrevian/Transport/ZorvikStreamS2RTC.h"
#include "Platform/Core/Clock.h"
#include "testing/ThreadNice.h"
#include <gtest/gtest.h>
#include <cctype>
#include <mutex>

using namespace Kaldrevian;
using RS = ZorvikStreamDataChannel::ReadyState;
using Profile = ZorvikStreamS2Video::Profile;

namespace {

// An S2 channel whose buffered amount the test sets.
class S2ChannelDouble : public ZorvikStreamS2Channel {
public:
    // Guards the fields shared by the sender's queue, which sends, and the test thread, which sets
    // and reads them.
    mutable std::mutex mutex;
    RS state = RS::open;
    std::uint64_t buffered = 0;
    // This label, the unordered delivery and the 150 ms lifetime together pass the check for
    // Profile::legacy.
    std::string name = "sill-hevc-s2-v1";
    std::optional<int> lifetime = 150;
    bool closed = false;
    std::vector<Bytes> sent;
    // 100 lies outside the range of nice values, so a send that never happened cannot look like a
    // real priority.
    int niceAtSend = 100; // of the thread of the last send

    RS readyState() const override { std::lock_guard l(mutex); return state; }
    std::uint64_t bufferedAmount() const override { std::lock_guard l(mutex); return buffered; }
    bool sendBinary(ByteView m) override {
        std::lock_guard l(mutex);
        niceAtSend = Testing::niceOfThisThread();
        sent.emplace_back(m.begin(), m.end());
        // Grows like a real buffer, so a test that starts just under the level sees sending stop
        // after one packet.
        buffered += m.size();
        return true;
    }
    std::string label() const override { return name; }
    bool ordered() const override { return false; }
    std::optional<int> maxPacketLifeTimeMS() const override { return lifetime; }
    void close() override { std::lock_guard l(mutex); closed = true; }
    void set(RS s, std::uint64_t b) { std::lock_guard l(mutex); state = s; buffered = b; }
    size_t count() { std::lock_guard l(mutex); return sent.size(); }
};

std::vector<Bytes> packets(size_t n, size_t size = 1056) { return std::vector<Bytes>(n, Bytes(size, 1)); }

struct S2Fixture : ::testing::Test {
    // Declared before the sender, so virtual time is in place when create() runs.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<ZorvikStreamS2RTC> s = ZorvikStreamS2RTC::create();
    std::shared_ptr<S2ChannelDouble> channel = std::make_shared<S2ChannelDouble>();
    UUID offer = UUID::random();
    std::mutex mutex;
    std::vector<std::string> results;
    std::vector<ZorvikStreamS2RTC::Failure> failures;

    void SetUp() override {
        s->setOnFailure([this](auto f) { std::lock_guard l(mutex); failures.push_back(f); });
    }
    void ready() {
        s->attach(channel, Profile::legacy);
        s->begin(offer);
        s->drainQueue();
    }
    void submit(std::string name, size_t n, bool key, double lifetime = 0.25, size_t size = 1056) {
        s->submit(packets(n, size), key, lifetime, [this, name](bool ok) {
            std::lock_guard l(mutex);
            results.push_back(name + (ok ? ":true" : ":false"));
        });
    }
    // Drains first, so the outcome of each call posted before is already in the list.
    std::vector<std::string> done() {
        s->drainQueue();
        std::lock_guard l(mutex);
        return results;
    }
    // Plays a channel that has emptied down to b bytes and tells the sender, which then confirms
    // deliveries and sends more.
    void drainTo(std::uint64_t b) {
        channel->set(RS::open, b);
        s->channelStateChanged();
        s->drainQueue();
    }
};

} // namespace

TEST_F(S2Fixture, KeyGate) {
    channel->set(RS::connecting, 0);
    s->attach(channel, Profile::legacy);
    s->begin(offer);
    // Refused at once because the channel is still connecting; being a key batch does not help.
    submit("early", 1, true);
    EXPECT_EQ(done(), (std::vector<std::string>{"early:false"}));
    channel->set(RS::open, 0);
    // No state change is announced here: the submit itself finds the channel open. The delta falls
    // at the closed gate, then the key batch opens it for the one after, which makes three
    // packets.
    submit("delta", 1, false);
    submit("key", 2, true);
    submit("after", 1, false);
    EXPECT_EQ(done(), (std::vector<std::string>{"early:false", "delta:false"}));
    EXPECT_EQ(channel->count(), 3u);
    EXPECT_FALSE(s->snapshot().needsKey);
    drainTo(0);
    EXPECT_EQ(done().size(), 4u);
    // A dropped batch raises the gate again; the next key batch clears it with its first packet.
    channel->set(RS::open, 16384);
    submit("late", 2, false, 0.15);
    s->drainQueue();
    // 0.2 s is past the 0.15 s of "late" but within the 0.25 s of "delta2", so the second one
    // fails because of the gate and not its deadline.
    clock->advance(Platform::seconds(0.2));
    submit("delta2", 1, false);
    s->drainQueue();
    channel->set(RS::open, 0);
    s->channelStateChanged();
    auto r = done();
    EXPECT_EQ(std::vector<std::string>(r.end() - 2, r.end()), (std::vector<std::string>{"late:false", "delta2:false"}));
    EXPECT_TRUE(s->snapshot().needsKey);
    // Leaves room for one packet: 16383 + 1092 = 17475 is over the level, so the other two wait.
    channel->set(RS::open, 16383);
    submit("key2", 3, true);
    s->drainQueue();
    EXPECT_FALSE(s->snapshot().needsKey) << "one packet out is enough";
}

// The sender's queue is user-interactive (nice -10) where the process may raise a thread.
TEST_F(S2Fixture, SendsAtUserInteractivePriority) {
    const bool allowed = Testing::processMayRaiseThreads();
    // The expected value where raising is refused, and the upper bound where it is allowed.
    const int base = Testing::niceOfThisThread();
    ready();
    submit("key", 1, true);
    s->drainQueue();
    ASSERT_EQ(channel->count(), 1u);
    int nice = 100;
    {
        std::lock_guard l(channel->mutex);
        nice = channel->niceAtSend;
    }
    if (!allowed) {
        EXPECT_EQ(nice, base) << "refused: the sender keeps the default";
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    EXPECT_EQ(nice, std::min(base, -10));
}

TEST_F(S2Fixture, DeadlinePassingHalfSent) {
    ready();
    channel->set(RS::open, 16383);
    // One packet leaves and two stay, so queued is 2112; epochs are not part of it.
    submit("k", 3, true, 0.3);
    s->drainQueue();
    EXPECT_EQ(channel->count(), 1u);
    EXPECT_EQ(s->snapshot().queued, 2 * 1056);
    clock->advance(Platform::seconds(0.31));
    drainTo(0);
    EXPECT_EQ(done(), (std::vector<std::string>{"k:false"}));
    auto snap = s->snapshot();
    EXPECT_EQ(snap.queued, 0);
    // The packet that went out stays counted after the drop, since the channel did take its 1092
    // bytes.
    EXPECT_EQ(snap.submitted, 36u + 1056);
    EXPECT_EQ(channel->count(), 1u);
}

TEST_F(S2Fixture, Limits) {
    ready();
    channel->set(RS::open, 16384); // nothing leaves
    // Eight batches fill the list although their bytes are far below the byte limit, so the ninth
    // is refused by count alone.
    for (int i = 0; i < 8; ++i) submit("b" + std::to_string(i), 1, true);
    submit("ninth", 1, true);
    EXPECT_EQ(done(), (std::vector<std::string>{"ninth:false"}));
    auto snap = s->snapshot();
    EXPECT_EQ(snap.pendingBatches, 8u);
    EXPECT_TRUE(snap.wakeup) << "waits 10 ms for the buffer";
    EXPECT_EQ(channel->count(), 0u);
    drainTo(16383);
    EXPECT_EQ(channel->count(), 1u);

    auto big = ZorvikStreamS2RTC::create();
    auto ch = std::make_shared<S2ChannelDouble>();
    ch->set(RS::open, 16384);
    big->attach(ch, Profile::legacy);
    big->begin(offer);
    std::vector<bool> got;
    // Checks the byte limit at its edge: 16777215 is held, 2 more would make 16777217 and is
    // refused, 1 more makes exactly 16777216 and fits. Hence a single false.
    big->submit({Bytes(16777216 - 1)}, true, 1, [&](bool ok) { got.push_back(ok); });
    big->submit({Bytes(2)}, true, 1, [&](bool ok) { got.push_back(ok); });
    big->submit({Bytes(1)}, true, 1, [&](bool ok) { got.push_back(ok); });
    big->drainQueue();
    EXPECT_EQ(got, (std::vector<bool>{false}));
    EXPECT_EQ(big->snapshot().queued, 16777216);
    // Abandons the two held batches while got, which their callbacks write to, still exists.
    big->close();
    big->drainQueue();
}

TEST_F(S2Fixture, CompletionOnlyWhenEveryByteLeft) {
    ready();
    submit("k", 3, true);
    s->drainQueue();
    ASSERT_EQ(channel->count(), 3u);
    auto mark = 3 * (36u + 1056);
    EXPECT_EQ(s->snapshot().submitted, mark);
    // One byte left in the buffer means 3275 of 3276 delivered, which is short of the batch's
    // mark.
    drainTo(1);
    EXPECT_TRUE(done().empty());
    EXPECT_TRUE(s->snapshot().wakeup) << "polls while deliveries wait";
    drainTo(0);
    EXPECT_EQ(done(), (std::vector<std::string>{"k:true"}));
}

TEST_F(S2Fixture, BeginAbandonsBeforeTheNewEpoch) {
    ready();
    submit("k", 1, true);
    s->drainQueue();
    // Holds "waiting" back and also keeps "k" unconfirmed, so begin() has one batch of each kind
    // to abandon. Waiting batches are reported before sent ones.
    channel->set(RS::open, 16384);
    submit("waiting", 1, true);
    UUID second = UUID::random();
    s->begin(second);
    EXPECT_EQ(done(), (std::vector<std::string>{"waiting:false", "k:false"}));
    channel->set(RS::open, 0);
    submit("new", 1, true);
    s->drainQueue();
    auto text = second.uuidString();
    for (auto& c : text) c = char(std::tolower(c));
    // The epoch on the wire is the lowercase text of the offer's UUID.
    EXPECT_EQ(std::string(channel->sent.back().begin(), channel->sent.back().begin() + 36), text);
}

TEST_F(S2Fixture, ReceiveChecksLengthAndEpoch) {
    std::vector<size_t> got;
    s->setOnPacket([&](Bytes b, UUID id) {
        EXPECT_EQ(id, offer);
        got.push_back(b.size());
    });
    auto text = offer.uuidString();
    Bytes upper(text.begin(), text.end());
    for (auto& c : text) c = char(std::tolower(c));
    Bytes epoch(text.begin(), text.end());
    auto message = [&](const Bytes& e, size_t total) {
        Bytes m = e;
        m.resize(total, 2);
        return m;
    };
    s->receive(message(epoch, 100)); // no offer yet
    ready();
    // Both edges of the length check: 36 has no payload, 37 gives 1 byte, 1092 gives 1056 and 1093
    // is too long.
    for (size_t total : {36u, 37u, 1092u, 1093u}) s->receive(message(epoch, total));
    // The epoch is compared byte for byte, so the same UUID in other letter case does not match.
    s->receive(message(upper, 100));
    s->drainQueue();
    EXPECT_EQ(got, (std::vector<size_t>{1, 1056}));
}

TEST_F(S2Fixture, ProfileCheckAndChangedChannel) {
    auto wrong = std::make_shared<S2ChannelDouble>();
    wrong->lifetime = 1000;
    s->attach(wrong, Profile::legacy);
    s->drainQueue();
    EXPECT_TRUE(wrong->closed);
    EXPECT_EQ(failures, (std::vector<ZorvikStreamS2RTC::Failure>{ZorvikStreamS2RTC::Failure::invalidProfile}));

    ready();
    submit("k", 2, true);
    s->drainQueue();
    // The gate must be open here, or the closed gate seen after the change of channel would prove
    // nothing.
    ASSERT_FALSE(s->snapshot().needsKey);
    auto next = std::make_shared<S2ChannelDouble>();
    s->attach(next, Profile::legacy);
    // Both packets of "k" went out, but their delivery can no longer be confirmed once the channel
    // is replaced.
    EXPECT_EQ(done(), (std::vector<std::string>{"k:false"}));
    auto snap = s->snapshot();
    EXPECT_EQ(snap.submitted, 0u);
    EXPECT_TRUE(snap.needsKey);
    submit("k2", 1, true);
    s->drainQueue();
    EXPECT_EQ(next->count(), 1u);
    // With submitted restarted at 0 on the new channel, an empty buffer confirms exactly the 1092
    // bytes of "k2".
    next->set(RS::open, 0);
    s->channelStateChanged();
    EXPECT_EQ(done().back(), "k2:true");

    next->set(RS::closed, 0);
    s->channelStateChanged();
    s->drainQueue();
    EXPECT_EQ(failures.back(), ZorvikStreamS2RTC::Failure::channelClosed);
}
