#include "Kaldrevian/Transport/ZorvikStreamRTCTransport.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "testing/ThreadNice.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <thread>

using namespace Kaldrevian;
using Failure = ZorvikStreamRTCTransport::Failure;
using RS = ZorvikStreamDataChannel::ReadyState;

namespace {

// A channel whose buffered amount the test sets: the real stack drains on its
// own timing and cannot be held at a given level.
class ChannelDouble : public ZorvikStreamDataChannel {
public:
    mutable std::mutex mutex;
    RS state = RS::open;
    std::uint64_t buffered = 0;
    bool refuse = false;
    std::vector<Bytes> sent;
    int niceAtSend = 100; // of the thread of the last send

    RS readyState() const override {
        std::lock_guard lock(mutex);
        return state;
    }
    std::uint64_t bufferedAmount() const override {
        std::lock_guard lock(mutex);
        return buffered;
    }
    bool sendBinary(ByteView message) override {
        std::lock_guard lock(mutex);
        niceAtSend = Testing::niceOfThisThread();
        if (refuse) return false;
        sent.emplace_back(message.begin(), message.end());
        buffered += message.size();
        return true;
    }
    void set(RS s, std::uint64_t b) {
        std::lock_guard lock(mutex);
        state = s;
        buffered = b;
    }
    void setBuffered(std::uint64_t b) {
        std::lock_guard lock(mutex);
        buffered = b;
    }
    std::vector<size_t> sizes() {
        std::lock_guard lock(mutex);
        std::vector<size_t> out;
        for (auto& m : sent) out.push_back(m.size());
        return out;
    }
};

std::string describe(const std::optional<ZorvikStreamRTCTransport::Error>& e) {
    if (!e) return "ok";
    if (auto f = std::get_if<Failure>(&*e)) return std::string(ZorvikStreamRTCTransport::rawValue(*f));
    auto& t = std::get<TransportError>(*e);
    return t.kind() == TransportError::Kind::closed ? "TransportError.closed" : "TransportError.other";
}

std::string lowerText(const UUID& id) {
    auto s = id.uuidString();
    for (auto& c : s) c = char(std::tolower(c));
    return s;
}

struct TransportFixture : ::testing::Test {
    std::shared_ptr<ZorvikStreamRTCTransport> t = ZorvikStreamRTCTransport::create();
    std::shared_ptr<ChannelDouble> channel = std::make_shared<ChannelDouble>();
    UUID offer = UUID::random();
    std::mutex mutex;
    std::vector<std::string> results; // "name:result" in completion order
    std::vector<Failure> failures;
    int ready = 0;

    void SetUp() override {
        t->setOnFailure([this](Failure f) {
            std::lock_guard lock(mutex);
            failures.push_back(f);
        });
        t->setOnReady([this] {
            std::lock_guard lock(mutex);
            ++ready;
        });
    }
    void openAndBegin() {
        t->attach(channel);
        t->begin(offer);
        t->drainQueue();
    }
    void send(std::string name, size_t size) {
        t->send(Bytes(size, std::uint8_t(name[0])), [this, name](std::optional<ZorvikStreamRTCTransport::Error> e) {
            std::lock_guard lock(mutex);
            results.push_back(name + ":" + describe(e));
        });
    }
    std::vector<std::string> completed() {
        t->drainQueue();
        std::lock_guard lock(mutex);
        return results;
    }
    // The channel drained to `buffered`; the peer reports it as a state change.
    void drainTo(std::uint64_t buffered) {
        channel->setBuffered(buffered);
        t->channelStateChanged();
        t->drainQueue();
    }
};

} // namespace

TEST(ZorvikStreamRTCTransportFailure, RawValues) {
    const char* names[] = {"channelNotOpen", "channelClosed", "oversizedMessage", "queueLimit", "sendRejected", "localClose"};
    for (auto name : names) {
        auto f = ZorvikStreamRTCTransport::failure(name);
        ASSERT_TRUE(f) << name;
        EXPECT_EQ(ZorvikStreamRTCTransport::rawValue(*f), name);
    }
    EXPECT_FALSE(ZorvikStreamRTCTransport::failure("closed"));
}

TEST_F(TransportFixture, SlicesBehindTheEpochAndCompletesOnAcknowledgedBytes) {
    openAndBegin();
    send("a", 20000);
    t->drainQueue();
    ASSERT_EQ(channel->sizes(), (std::vector<size_t>{16384, 3688}));
    for (auto& m : channel->sent) EXPECT_EQ(std::string(m.begin(), m.begin() + 36), lowerText(offer));
    EXPECT_EQ(t->snapshot().submitted, 20072u);
    EXPECT_TRUE(completed().empty());
    drainTo(1); // 20,071 acknowledged
    EXPECT_TRUE(completed().empty());
    drainTo(0);
    EXPECT_EQ(completed(), (std::vector<std::string>{"a:ok"}));

    send("e", 0); // the epoch alone
    t->drainQueue();
    ASSERT_EQ(channel->sizes().back(), 36u);
    EXPECT_EQ(completed().size(), 1u);
    drainTo(0);
    EXPECT_EQ(completed().back(), "e:ok");
    EXPECT_EQ(t->snapshot().queued, 0);
}

TEST_F(TransportFixture, CompletionFiresWithoutALaterSend) {
    // Nothing else is sent and nothing reports the drain: the poll still sees it.
    openAndBegin();
    send("a", 1000);
    t->drainQueue();
    channel->setBuffered(0);
    for (int i = 0; i < 400 && completed().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(completed(), (std::vector<std::string>{"a:ok"}));
}

// The transport's queue is user-interactive (nice -10) where the process may raise a thread.
TEST_F(TransportFixture, SendsAtUserInteractivePriority) {
    const bool allowed = Testing::processMayRaiseThreads();
    const int base = Testing::niceOfThisThread();
    openAndBegin();
    send("a", 100);
    t->drainQueue();
    int nice = 100;
    {
        std::lock_guard lock(channel->mutex);
        ASSERT_EQ(channel->sent.size(), 1u);
        nice = channel->niceAtSend;
    }
    if (!allowed) {
        EXPECT_EQ(nice, base) << "refused: the queue keeps the default";
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    EXPECT_EQ(nice, std::min(base, -10));
}

TEST_F(TransportFixture, SendRefusals) {
    channel->set(RS::connecting, 0);
    t->attach(channel);
    t->begin(offer);
    send("c", 10);
    EXPECT_EQ(completed(), (std::vector<std::string>{"c:channelNotOpen"}));
    EXPECT_EQ(t->snapshot().pendingMessages, 0u);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(ready, 0);
}

TEST_F(TransportFixture, SendBeforeBeginIsClosedByBegin) {
    t->attach(channel);
    send("x", 100);
    t->drainQueue();
    EXPECT_EQ(t->snapshot().pendingMessages, 1u);
    EXPECT_TRUE(channel->sent.empty());
    t->begin(offer);
    EXPECT_EQ(completed(), (std::vector<std::string>{"x:TransportError.closed"}));
    EXPECT_TRUE(channel->sent.empty());
    EXPECT_EQ(t->snapshot().queued, 0);
}

TEST_F(TransportFixture, QueueLimit) {
    constexpr size_t cap = 67108864;
    for (size_t extra : {10u, 11u}) {
        auto tr = ZorvikStreamRTCTransport::create();
        auto ch = std::make_shared<ChannelDouble>();
        ch->set(RS::open, 65536); // hold everything in the transport's queue
        std::vector<std::string> got;
        std::vector<Failure> failed;
        tr->setOnFailure([&](Failure f) { failed.push_back(f); });
        tr->attach(ch);
        tr->begin(offer);
        auto record = [&](std::string name) { return [&got, name](auto e) { got.push_back(name + ":" + describe(e)); }; };
        tr->send(Bytes(cap - 10), record("big"));
        tr->send(Bytes(extra), record("more"));
        tr->drainQueue();
        if (extra == 10) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(tr->snapshot().queued, std::int64_t(cap));
        } else {
            EXPECT_EQ(failed, (std::vector<Failure>{Failure::queueLimit}));
            EXPECT_EQ(got, (std::vector<std::string>{"big:queueLimit", "more:queueLimit"}));
            EXPECT_EQ(tr->snapshot().queued, 0);
        }
    }
}

TEST_F(TransportFixture, SetPayloadSize) {
    openAndBegin();
    auto take = [&](std::int64_t bytes, UUID id) {
        std::promise<bool> p;
        t->setPayloadSize(bytes, id, [&](bool ok) { p.set_value(ok); });
        return p.get_future().get();
    };
    struct Case { std::int64_t bytes; bool taken; };
    for (auto c : {Case{1023, false}, Case{16349, false}, Case{16348, true}, Case{1024, true}})
        EXPECT_EQ(take(c.bytes, offer), c.taken) << c.bytes;
    EXPECT_EQ(t->snapshot().payloadBytes, 1024);
    EXPECT_FALSE(take(2000, UUID::random()));
    send("s", 2100);
    t->drainQueue();
    EXPECT_EQ(channel->sizes(), (std::vector<size_t>{1060, 1060, 88}));
    channel->set(RS::closed, 0); // not yet reported
    EXPECT_FALSE(take(2000, offer));
    EXPECT_EQ(t->snapshot().payloadBytes, 1024);
    t->begin(offer);
    EXPECT_EQ(t->snapshot().payloadBytes, 16348) << "begin restores the default slice";
}

TEST_F(TransportFixture, PacingKeepsOneWakeAndTheHeadInPlace) {
    Platform::ScopedVirtualClock clock;
    openAndBegin();
    t->setRate(500000); // 71,875 B/s, a full bucket of 16,384
    for (auto name : {"1", "2", "3"}) send(name, 16348);
    t->drainQueue();
    auto s = t->snapshot();
    EXPECT_EQ(channel->sizes().size(), 1u);
    EXPECT_TRUE(s.pacingWake);
    EXPECT_EQ(s.pendingMessages, 2u);
    EXPECT_EQ(s.headOffset, 0);
    // A state change with the bucket still empty sends nothing and adds no wake.
    t->channelStateChanged();
    t->drainQueue();
    EXPECT_EQ(channel->sizes().size(), 1u);
    clock->advance(Platform::seconds(0.3));
    t->channelStateChanged();
    t->drainQueue();
    EXPECT_EQ(channel->sizes().size(), 2u);
    EXPECT_EQ(channel->sent[1][36], '2');
    // Pacing off: the rest goes at once.
    t->setRate(std::nullopt);
    t->drainQueue();
    EXPECT_EQ(channel->sizes().size(), 3u);
    EXPECT_FALSE(t->snapshot().pacingWake);
}

TEST_F(TransportFixture, RateChangeResendsAtOnce) {
    Platform::ScopedVirtualClock clock;
    openAndBegin();
    t->setRate(500000);
    send("1", 16348);
    send("2", 16348);
    t->drainQueue();
    ASSERT_EQ(channel->sizes().size(), 1u);
    ASSERT_TRUE(t->snapshot().pacingWake);
    t->setRate(std::nullopt);
    t->drainQueue();
    EXPECT_EQ(channel->sizes().size(), 2u);
    EXPECT_FALSE(t->snapshot().pacingWake);
    // Enabled again from off: a full bucket lets the next message go at once.
    t->setRate(500000);
    send("3", 16348);
    t->drainQueue();
    EXPECT_EQ(channel->sizes().size(), 3u);
}

TEST_F(TransportFixture, ReadyOncePerChannelObject) {
    openAndBegin();
    t->attach(channel);
    t->channelStateChanged();
    t->drainQueue();
    EXPECT_EQ(ready, 1);
    t->attach(std::make_shared<ChannelDouble>());
    t->drainQueue();
    EXPECT_EQ(ready, 2);
}

TEST_F(TransportFixture, CloseCompletesEverythingWithLocalClose) {
    Platform::LogCapture logs;
    openAndBegin();
    send("a", 100);
    t->drainQueue();
    channel->setBuffered(70000);
    send("b", 100);
    t->close();
    EXPECT_EQ(completed(), (std::vector<std::string>{"b:localClose", "a:localClose"}));
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(logs.contains("rtc_end"));
    send("c", 1);
    EXPECT_EQ(completed().back(), "c:channelNotOpen");
}

TEST_F(TransportFixture, FailureLogLine) {
    Platform::LogCapture logs;
    openAndBegin();
    send("a", 100);
    t->drainQueue();
    channel->setBuffered(70000);
    send("b", 5);
    t->drainQueue();
    channel->set(RS::closed, 70000);
    t->channelStateChanged();
    EXPECT_EQ(completed(), (std::vector<std::string>{"b:channelClosed", "a:channelClosed"}));
    EXPECT_EQ(failures, (std::vector<Failure>{Failure::channelClosed}));
    std::vector<std::string> lines;
    for (auto& r : logs.records())
        if (r.category == "ZorvikStreamRTC") {
            EXPECT_EQ(r.level, Platform::Log::Level::error);
            EXPECT_EQ(r.subsystem, "com.telvorani.kaldrevian.agent");
            lines.push_back(r.line);
        }
    EXPECT_EQ(lines, (std::vector<std::string>{"rtc_end cause=channelClosed state=3 buffered=70000 pending_bytes=5 pending_messages=1 completions=1"}));
    auto s = t->snapshot();
    EXPECT_EQ(s.submitted, 0u);
    EXPECT_FALSE(s.opened);
}

TEST_F(TransportFixture, RefusedSendFailsTheTransport) {
    openAndBegin();
    channel->refuse = true;
    send("a", 10);
    EXPECT_EQ(completed(), (std::vector<std::string>{"a:sendRejected"}));
    EXPECT_EQ(failures, (std::vector<Failure>{Failure::sendRejected}));
}

TEST_F(TransportFixture, AChangedChannelEndsWhatWentToTheOldOne) {
    openAndBegin();
    send("z", 100); // sent whole, awaiting acknowledgement
    t->drainQueue();
    channel->setBuffered(65535);
    send("a", 20000); // one slice goes, then the buffer is full
    send("c", 3000);  // whole and unsent
    t->drainQueue();
    auto before = t->snapshot();
    ASSERT_EQ(before.headOffset, 16348);
    ASSERT_EQ(before.pendingMessages, 2u);
    auto next = std::make_shared<ChannelDouble>();
    t->attach(next);
    EXPECT_EQ(completed(), (std::vector<std::string>{"z:channelClosed", "a:channelClosed"}));
    ASSERT_EQ(next->sizes(), (std::vector<size_t>{3036}));
    EXPECT_EQ(next->sent[0][36], 'c');
    auto after = t->snapshot();
    EXPECT_EQ(after.submitted, 3036u);
    EXPECT_EQ(after.queued, 0);
    next->setBuffered(0);
    t->channelStateChanged();
    EXPECT_EQ(completed().back(), "c:ok");
    EXPECT_TRUE(failures.empty());
}

TEST_F(TransportFixture, Receive) {
    std::vector<std::pair<size_t, UUID>> got;
    std::mutex m;
    t->setOnBytes([&](Bytes b, UUID id) {
        std::lock_guard lock(m);
        got.emplace_back(b.size(), id);
    });
    auto message = [](const UUID& id, size_t payload) {
        auto text = lowerText(id);
        Bytes b(text.begin(), text.end());
        b.resize(36 + payload, 7);
        return b;
    };
    t->receive(message(offer, 10)); // no offer bound yet
    openAndBegin();
    t->receive(message(offer, 16348));
    t->receive(message(UUID::random(), 10)); // an earlier offer
    auto upper = offer.uuidString();
    Bytes upperEpoch(upper.begin(), upper.end());
    upperEpoch.push_back(1);
    t->receive(upperEpoch);
    t->receive(message(offer, 0)); // 36 bytes
    t->receive(message(offer, 1));
    t->drainQueue();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 16348u);
    EXPECT_EQ(got[0].second, offer);
    EXPECT_EQ(got[1].first, 1u);
    EXPECT_TRUE(failures.empty());
    Bytes oversized(16385, 'x');
    t->receive(oversized);
    t->drainQueue();
    EXPECT_EQ(failures, (std::vector<Failure>{Failure::oversizedMessage}));
}
