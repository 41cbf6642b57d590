// The host's S2 deadline video send: lifetimes, stamps, keyframe gating,
// booking, and the results of batches through the S2 transport.
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"

namespace Kaldrevian {
namespace {

using namespace StreamTests;
using Platform::seconds;
using Profile = ZorvikStreamS2Video::Profile;

// Small sets that a keyframe can carry; their encoded size is part of each payload, which
// pictureFor subtracts.
ZorvikStreamParameterSets s2Sets() { return {4, {Bytes{0x40, 0x01, 0x0c}, Bytes{0x42, 0x01, 0x01}, Bytes{0x44, 0x01, 0xc0}}}; }

// The frame bytes that make a UDP-layout payload of exactly `payload` bytes.
std::size_t pictureFor(std::size_t payload) {
    // Measures the parameter-set message with the same call sendS2Video uses, so the tests can
    // name round payload sizes. The subtraction is unsigned: a payload smaller than the overhead
    // would wrap to a huge size.
    const auto s = s2Sets();
    return payload - 4 - ZorvikStreamParameterSets::message(s.nalUnitHeaderLength, s.sets).size() - ZorvikStreamMessage::headerSize;
}

// A ready host in S2 mode whose video transport writes to a channel double. Tests call send, then
// pump to bring the results back, and read the stream's own counters to see what was booked.
struct S2SendFixture : StreamFixture {
    std::shared_ptr<ZorvikStreamStream> h;
    std::shared_ptr<::Testing::StreamChannelDouble> s2Channel = std::make_shared<::Testing::StreamChannelDouble>();
    int completions = 0;

    void SetUp() override {
        StreamFixture::SetUp();
        h = readyHost(ZorvikStreamStutterTest::s2);
        // s2DeadlineActive must hold, or s2VideoCompleted would ignore every result and the
        // booking checks would mean nothing; the assertion below stops the test at once if this
        // setup is not enough.
        h->s2DeadlineSupported = true;
        if (!h->offer) h->offer = ZorvikStreamOffer{};
        h->offer->s2DeadlineVersion = 1;
        ASSERT_TRUE(h->s2DeadlineActive());
        s2Channel->name = ZorvikStreamS2Video::label(Profile::legacy);
        s2Channel->lifetime = ZorvikStreamS2Video::packetLifetimeMS(Profile::legacy);
        h->s2Video->attach(s2Channel, Profile::legacy);
        // The transport is attached to the channel and begun with the offer's ID before a test
        // submits a batch.
        h->s2Video->begin(h->offer->id);
        h->s2Video->setRate(std::nullopt); // the pacer's waits run in real time on its own queue
        h->s2Video->drainQueue();
        // Otherwise a test that starts with a delta frame would see it dropped at the keyframe
        // gate.
        h->needsKeyframe = false;
        h->s2.target = 10'000'000;
    }
    // The size is that of the picture bytes alone; the message header and parameter sets come on
    // top. Without sets, a keyframe depends on those the stream remembered earlier.
    void send(std::size_t size, bool keyframe, bool withSets = true) {
        ZorvikStreamStream::EncodedFrame f;
        f.bytes = Bytes(size, 0x21);
        f.keyframe = keyframe;
        if (keyframe && withSets) f.parameters = s2Sets();
        auto video = *ZorvikStreamMessage::video(f.bytes, keyframe);
        h->sendS2Video(f, std::move(video), [this] { ++completions; });
    }
    // Lets the channel take everything and the results reach the stream.
    void pump() {
        // A result crosses from the transport's queue to the stream's, so one pass over each may
        // not finish it. Each round empties the channel's buffer, tells the transport, then drains
        // both sides.
        for (int i = 0; i < 50; ++i) {
            s2Channel->setBuffered(0);
            h->s2Video->channelStateChanged();
            h->s2Video->drainQueue();
            loop().drain();
        }
    }
    // The fragments of the newest batch as the channel got them.
    std::vector<ZorvikStreamS2Video::Fragment> batch(std::uint64_t sequence) {
        std::vector<ZorvikStreamS2Video::Fragment> out;
        // Messages of earlier frames can still be in the list, so the sequence number selects the
        // batch. Each message starts with an epoch prefix that has to be skipped before the
        // fragment can be parsed.
        for (auto& m : s2Channel->messages())
            if (auto f = ZorvikStreamS2Video::parse(ByteView(m).subspan(ZorvikStreamS2RTC::epochSize)); f && f->sequence == sequence)
                out.push_back(*f);
        return out;
    }
};

TEST_F(S2SendFixture, LifetimesFollowSizeAndRate) {
    // The expected times follow from bytes * 8 / rate + 0.25 s. For 1,000 bytes at 10 Mbit/s that
    // is 0.2508 s, raised to 0.35; for 100,000 bytes at the 500,000 floor it is 1.6 + 0.25 = 1.85
    // s; without a plan, 250,000 bytes at 5 Mbit/s give 0.4 + 0.25 = 0.65 s.
    struct Case {
        const char* name;
        std::size_t payload;
        bool keyframe;
        std::optional<std::int64_t> fixed; // a fixed plan's bit rate
        std::int64_t target;
        bool plan;
        std::int64_t lifetimeMS;
    } cases[] = {
        {"250,000-byte keyframe at 10 Mbit/s", 250'000, true, std::nullopt, 10'000'000, true, 450},
        {"the same at 500 kbit/s: cut to 2 s", 250'000, true, std::nullopt, 500'000, true, 2000},
        {"1,000-byte keyframe", 1000, true, std::nullopt, 10'000'000, true, 350},
        {"fixed 300,000 counts as 500,000", 100'000, true, 300'000, 10'000'000, true, 1850},
        {"fixed plan's own rate", 100'000, true, 4'000'000, 10'000'000, true, 450},
        {"no plan: 5 Mbit/s", 250'000, true, std::nullopt, 10'000'000, false, 650},
        {"a delta frame", 250'000, false, std::nullopt, 500'000, true, 250},
    };
    // Each case starts from this copy, because a fixed rate or a removed plan would otherwise
    // carry over into the next one.
    const auto plan = *h->hostPlan;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h->hostPlan = plan;
        if (c.fixed) {
            h->hostPlan->fixedVideo = true;
            h->hostPlan->bitrate = *c.fixed;
        }
        if (!c.plan) h->hostPlan.reset();
        h->s2.target = c.target;
        h->needsKeyframe = false;
        // The sent position grows from case to case, so a batch's end can only be checked relative
        // to where it stood before.
        const auto sentBefore = h->delivery.sent;
        send(pictureFor(c.payload), c.keyframe);
        pump();
        auto fragments = batch(h->s2Sequence);
        // Must stop the test here, since the checks below read the first element.
        ASSERT_FALSE(fragments.empty());
        EXPECT_EQ(fragments[0].lifetimeMS, c.lifetimeMS);
        EXPECT_EQ(fragments[0].key, c.keyframe);
        EXPECT_EQ(fragments[0].end, sentBefore + c.payload);
        EXPECT_EQ(h->delivery.sent, sentBefore + c.payload);
    }
    EXPECT_EQ(completions, int(std::size(cases)));
}

TEST_F(S2SendFixture, SendingBooksTheFrameAndStampsStrictlyIncrease) {
    const double now = Platform::uptimeSeconds();
    // Both flags are raised first so that the checks below show the accepted keyframe clearing
    // them.
    h->keyframeWanted = true;
    h->firstKeyframe = true;
    send(pictureFor(20'000), true);
    EXPECT_EQ(h->s2Sequence, 1u);
    ASSERT_TRUE(h->lastFrameStamp.last());
    const double first = *h->lastFrameStamp.last();
    EXPECT_GE(first, now);
    send(pictureFor(3000), false);
    // The clock has not moved between the two sends, so the second stamp comes from stepping past
    // the first rather than from the time itself.
    EXPECT_NEAR(*h->lastFrameStamp.last() - first, 1e-6, 1e-9) << "one uptime reading, 1 µs apart";
    EXPECT_EQ(h->s2Sequence, 2u);
    EXPECT_FALSE(h->needsKeyframe);
    EXPECT_FALSE(h->firstKeyframe);
    EXPECT_FALSE(h->keyframeWanted);
    ASSERT_EQ(h->videoBacklog.entries.size(), 2u);
    EXPECT_EQ(h->videoBacklog.entries[0].bytes, 20'000);
    EXPECT_TRUE(h->videoBacklog.entries[0].keyframe);
    // The delivery window counts both payloads, 20,000 + 3,000.
    EXPECT_EQ(h->delivery.sent, 23'000u);
    EXPECT_EQ(h->gameKeyframes, 1);
    EXPECT_EQ(h->maximumKeyframeBytes, 20'000);
    EXPECT_DOUBLE_EQ(h->lastSentAt, now);
    // Both delivered: out of the backlog, nothing acknowledged on their behalf.
    pump();
    EXPECT_EQ(completions, 2);
    EXPECT_TRUE(h->videoBacklog.entries.empty());
    // Delivery by the transport only removes the backlog entries; the acknowledged position moves
    // here for expired batches alone.
    EXPECT_EQ(h->delivery.acknowledged, 0u);
    EXPECT_EQ(h->s2LocalExpired, 0);
    // Each frame's fragments read back into the payload (its message stamped as booked).
    ZorvikStreamS2Reassembly r;
    std::vector<double> stamps;
    // The fragments go through the reassembler in channel order, and the stamp is read from the
    // rebuilt message, which shows that restamping reached the bytes actually sent.
    for (auto& m : s2Channel->messages())
        for (auto& out : r.insert(ByteView(m).subspan(ZorvikStreamS2RTC::epochSize), Platform::uptimeSeconds()))
            if (out.data) stamps.push_back(ZorvikStreamVideoFrame::parse(*out.data)->second.timestamp);
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_DOUBLE_EQ(stamps[0], first);
    EXPECT_DOUBLE_EQ(stamps[1], *h->lastFrameStamp.last());
}

TEST_F(S2SendFixture, DroppedFramesCompleteAtOnceAndAskForAKeyframe) {
    // The cases cover the separate refusals in sendS2Video. Only the delta gate counts in
    // gameDroppedFrames; the others go through dropForKeyframe, which leaves that counter alone.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool keyframe;
        bool withSets;
        bool counted; // in gameDroppedFrames
    } cases[] = {
        {"a delta while a keyframe is awaited", [&] { h->needsKeyframe = true; }, false, true, true},
        {"no parameter sets yet", [&] { h->lastParameters.reset(); }, true, false, false},
        {"sequence exhausted", [&] { h->s2Sequence = ~std::uint64_t{0} - 1; }, true, true, false},
        {"payload beyond 8 MiB", [] {}, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h->needsKeyframe = false;
        h->keyframeWanted = false;
        h->s2Sequence = 0;
        // Runs after the common state is cleared, so only the case's own condition can cause the
        // drop.
        c.arrange();
        const auto sequence = h->s2Sequence;
        const auto dropped = h->gameDroppedFrames;
        const auto before = completions;
        // 8,388,608 picture bytes are exactly 8 MiB, so the header and parameter sets push the
        // payload past the limit.
        send(std::string(c.name) == "payload beyond 8 MiB" ? 8'388'608 : 2000, c.keyframe, c.withSets);
        // No pump is needed: a refused frame completes inside the call and never reaches the
        // transport.
        EXPECT_EQ(completions, before + 1) << "at once";
        EXPECT_EQ(h->s2Sequence, sequence);
        EXPECT_TRUE(h->keyframeWanted);
        EXPECT_TRUE(h->needsKeyframe);
        EXPECT_EQ(h->gameDroppedFrames, dropped + (c.counted ? 1 : 0));
        EXPECT_TRUE(h->videoBacklog.entries.empty());
        EXPECT_TRUE(failures.empty());
    }
}

TEST_F(S2SendFixture, ResultsSettleTheBooking) {
    // An expired batch 1,000 bytes beyond the acknowledged position moves it to the batch's end.
    h->delivery.recordSent(5000, 1);
    h->delivery.acknowledge(4000);
    auto id = h->videoBacklog.append(1000, false, 1);
    bool called = false;
    h->s2VideoCompleted([&] { called = true; }, h->generation, id, false, 5000);
    EXPECT_TRUE(called);
    EXPECT_EQ(h->delivery.acknowledged, 5000u);
    EXPECT_EQ(h->s2LocalExpired, 1);
    EXPECT_TRUE(h->needsKeyframe);
    EXPECT_TRUE(h->keyframeWanted);
    EXPECT_TRUE(h->videoBacklog.entries.empty());
    // An end already acknowledged stays.
    id = h->videoBacklog.append(1000, false, 1);
    // The end at 4,500 lies behind the acknowledged 5,000, so the position stays, yet the batch
    // still counts as expired and leaves the backlog.
    h->s2VideoCompleted([] {}, h->generation, id, false, 4500);
    EXPECT_EQ(h->delivery.acknowledged, 5000u);
    EXPECT_EQ(h->s2LocalExpired, 2);
    // A result from before a reset only calls the completion.
    h->needsKeyframe = h->keyframeWanted = false;
    id = h->videoBacklog.append(1000, false, 1);
    called = false;
    // A random run ID stands for another generation. The end of 9,000 would move the position if
    // the result were accepted.
    h->s2VideoCompleted([&] { called = true; }, UUID::random(), id, false, 9000);
    EXPECT_TRUE(called);
    // The entry stays because the result was not allowed to remove it.
    EXPECT_EQ(h->videoBacklog.entries.size(), 1u);
    EXPECT_EQ(h->s2LocalExpired, 2);
    EXPECT_FALSE(h->needsKeyframe);
}

TEST_F(S2SendFixture, ARefusedBatchCountsAsExpiredAndAResetOnlyCompletes) {
    // The channel is not open: the transport refuses the batch.
    s2Channel->set(::Testing::StreamChannelDouble::RS::connecting, 0);
    h->s2Video->channelStateChanged();
    h->s2Video->drainQueue();
    send(pictureFor(4000), true);
    pump();
    // A refusal still comes back through the result callback, so the completion runs once, as it
    // does for a delivered batch.
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(h->s2LocalExpired, 1);
    EXPECT_TRUE(h->needsKeyframe);
    EXPECT_EQ(h->delivery.acknowledged, h->delivery.sent) << "the lost bytes count as settled";
    EXPECT_TRUE(h->videoBacklog.entries.empty());

    // A batch whose result arrives after a reset: its completion runs, nothing else.
    s2Channel->set(::Testing::StreamChannelDouble::RS::open, 0);
    h->s2Video->channelStateChanged();
    // The refused batch raised this flag again; the test clears it before sending another frame.
    h->needsKeyframe = false;
    send(pictureFor(4000), true);
    // Comes between the send and the pump, so the batch was booked under the old generation and
    // its result arrives under the new one.
    h->reset();
    // Set again so that this flag alone cannot be what makes the stream ignore the late result.
    h->s2DeadlineSupported = true;
    // Read after the reset, so the comparison below sees only what the late result does.
    const auto expired = h->s2LocalExpired;
    pump();
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(h->s2LocalExpired, expired);
}

} // namespace
} // namespace Kaldrevian
