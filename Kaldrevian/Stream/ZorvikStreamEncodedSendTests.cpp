#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Platform/Core/Log.h"

using namespace Kaldrevian;
using namespace Kaldrevian::StreamTests;
using Platform::seconds;
using ST = ZorvikStreamStutterTest;

namespace {

struct EncodedSend : StreamFixture {
    Platform::LogCapture logs;
    std::vector<int> completions; // per frame handed to the send decision

    // A ready host past its start-up exchange, flowing (no keyframe awaited).
    std::shared_ptr<ZorvikStreamStream> flowing(ST test = ST::off) {
        channel = std::make_shared<::Testing::StreamChannelDouble>();
        auto s = readyHost(test);
        EXPECT_TRUE(settle(*s));
        s->needsKeyframe = s->keyframeWanted = s->firstKeyframe = false;
        return s;
    }
    // Hands one frame of `bytes` to the send decision; true when it went on to the wire.
    bool send(ZorvikStreamStream& s, std::int64_t bytes, bool keyframe = false, bool parameters = false) {
        ZorvikStreamStream::EncodedFrame f;
        f.bytes = Bytes(std::size_t(bytes), 0x11);
        f.keyframe = keyframe;
        if (parameters) f.parameters = ZorvikStreamParameterSets{4, {Bytes{0x40, 1}, Bytes{0x42, 2}, Bytes{0x44, 3}}};
        f.width = 1920;
        f.height = 1080;
        f.deliveredAt = Platform::uptimeSeconds();
        const auto before = s.videoBacklog.entries.size();
        const auto index = completions.size();
        completions.push_back(0);
        s.sendEncodedFrame(std::move(f), s.generation, [this, index] { completions[index] += 1; });
        return s.videoBacklog.entries.size() == before + 1;
    }
    static void backlog(ZorvikStreamStream& s, int frames, std::int64_t bytes, double oldestAge, bool keyframe = false) {
        const double now = Platform::uptimeSeconds();
        for (int i = 0; i < frames; ++i) s.videoBacklog.append(bytes, keyframe && i == 0, i == 0 ? now - oldestAge : now);
    }
    // Keeps the channel drained (the transport sends on its own queue) until done.
    bool drain(const std::function<bool()>& done) {
        return loop().runUntil(
            [&] {
                channel->setBuffered(0);
                return done();
            },
            seconds(5));
    }
    std::vector<std::uint8_t> kindsOnWire() const {
        std::vector<std::uint8_t> kinds;
        for (auto& m : carried()) kinds.push_back(m[0]);
        return kinds;
    }
};

} // namespace

TEST_F(EncodedSend, BacklogDecisionTable) {
    struct Row {
        const char* name;
        std::function<void(ZorvikStreamStream&)> setUp;
        std::int64_t frameBytes;
        const char* reason; // nullptr: the frame is sent
    };
    auto local = [](std::int64_t fps, int frames, double age) {
        return [=](ZorvikStreamStream& s) {
            s.hostPlan->fps = fps;
            backlog(s, frames, 1000, age);
        };
    };
    const std::vector<Row> rows{
        {"60 fps: 3 frames 34 ms old", local(60, 3, 0.034), 1000, "age"},
        {"60 fps: 3 frames 32 ms old", local(60, 3, 0.032), 1000, nullptr},
        {"60 fps: 2 frames 200 ms old", local(60, 2, 0.2), 1000, nullptr},
        {"15 fps: 51 ms", local(15, 3, 0.051), 1000, "age"},
        {"15 fps: 49 ms", local(15, 3, 0.049), 1000, nullptr},
        {"120 fps: 26 ms", local(120, 3, 0.026), 1000, "age"},
        {"120 fps: 24 ms", local(120, 3, 0.024), 1000, nullptr},
        {"local: 6 frames", local(60, 6, 0), 1000, "frameCount"},
        {"local: 5 frames", local(60, 5, 0), 1000, nullptr},
        {"local: delta bytes over 256 KiB", [](ZorvikStreamStream& s) { backlog(s, 1, 262'145, 0); }, 1000, "deltaBytes"},
        {"local: keyframe bytes do not count as delta", [](ZorvikStreamStream& s) { backlog(s, 1, 300'000, 0, true); }, 1000,
         nullptr},
        {"transport test: 0.2 s threshold",
         [](ZorvikStreamStream& s) {
             s.stutterTest = ST::transport;
             backlog(s, 3, 1000, 0.19);
         },
         1000, nullptr},
        {"tuned grace 100 ms",
         [](ZorvikStreamStream& s) {
             s.advancedQueue.graceMilliseconds = 100;
             backlog(s, 3, 1000, 0.101);
         },
         1000, "age"},
        {"tuned frame limit skips frameCount",
         [](ZorvikStreamStream& s) {
             s.advancedQueue.frameLimit = 6;
             backlog(s, 6, 1000, 0);
         },
         1000, nullptr},
        {"an invalid tuning acts as zero (frame limit 5, grace 25 ms)",
         [](ZorvikStreamStream& s) {
             s.advancedQueue.frameLimit = 5;
             s.advancedQueue.graceMilliseconds = 25;
             backlog(s, 6, 1000, 0);
         },
         1000, "frameCount"},
        {"remote: 300 KiB over a 100 KiB floor",
         [](ZorvikStreamStream& s) {
             s.remoteRoute = true;
             s.backlogFloor = 100 * 1024;
             backlog(s, 2, 150 * 1024, 0);
         },
         1000, "remoteBytes"},
        {"remote: 300 KiB over a 200 KiB floor",
         [](ZorvikStreamStream& s) {
             s.remoteRoute = true;
             s.backlogFloor = 200 * 1024;
             backlog(s, 2, 150 * 1024, 0);
         },
         1000, nullptr},
        {"remote: with a keyframe waiting, delta over 512 KiB",
         [](ZorvikStreamStream& s) {
             s.remoteRoute = true;
             backlog(s, 1, 1000, 0, true);
             backlog(s, 1, 524'289, 0);
         },
         1000, "deltaBytes"},
        {"remote: 8 frames", [](ZorvikStreamStream& s) { s.remoteRoute = true, backlog(s, 8, 100, 0); }, 1000, "frameCount"},
        {"remote: 3 frames 0.51 s old", [](ZorvikStreamStream& s) { s.remoteRoute = true, backlog(s, 3, 100, 0.51); }, 1000, "age"},
        {"remote: 3 frames 0.49 s old", [](ZorvikStreamStream& s) { s.remoteRoute = true, backlog(s, 3, 100, 0.49); }, 1000, nullptr},
        {"game: 8 frames", [](ZorvikStreamStream& s) { s.gameMode = true, backlog(s, 8, 100, 0); }, 1000, "frameCount"},
        {"game: 7 frames", [](ZorvikStreamStream& s) { s.gameMode = true, backlog(s, 7, 100, 0); }, 1000, nullptr},
        {"game: 4 frames 51 ms", [](ZorvikStreamStream& s) { s.gameMode = true, backlog(s, 4, 100, 0.051); }, 1000, "age"},
        {"game: 3 frames 90 ms", [](ZorvikStreamStream& s) { s.gameMode = true, backlog(s, 3, 100, 0.09); }, 1000, nullptr},
        {"game: delta over 512 KiB", [](ZorvikStreamStream& s) { s.gameMode = true, backlog(s, 1, 524'289, 0); }, 1000,
         "deltaBytes"},
        {"game: delta 300 KiB", [](ZorvikStreamStream& s) { s.gameMode = true, backlog(s, 1, 300'000, 0); }, 1000, nullptr},
        {"s2: delta over 4 MiB",
         [](ZorvikStreamStream& s) {
             s.stutterTest = ST::s2;
             backlog(s, 1, 4'194'305, 0);
         },
         1000, "deltaBytes"},
        {"s2: 20 old frames",
         [](ZorvikStreamStream& s) {
             s.stutterTest = ST::s2;
             backlog(s, 20, 1000, 3);
         },
         1000, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto s = flowing();
        row.setUp(*s);
        const auto recoveries = s->s1RecoveryCount;
        const bool sent = send(*s, row.frameBytes);
        EXPECT_EQ(sent, row.reason == nullptr);
        if (row.reason) {
            EXPECT_EQ(s->s1RecoveryCount, recoveries + 1);
            EXPECT_TRUE(s->needsKeyframe && s->keyframeWanted);
            EXPECT_EQ(s->recoveryBegan, Platform::uptimeSeconds());
            std::string reason = row.reason;
            EXPECT_EQ(s->backlogAgeRecoveries, reason == "age" ? 1 : 0);
            EXPECT_EQ(s->backlogFrameRecoveries, reason == "frameCount" ? 1 : 0);
            EXPECT_EQ(s->backlogByteRecoveries, reason == "deltaBytes" || reason == "remoteBytes" ? 1 : 0);
            EXPECT_EQ(completions.back(), 1) << "a dropped frame's slot is released at once";
        } else {
            EXPECT_FALSE(s->needsKeyframe);
        }
        ASSERT_TRUE(drain([&] { return completions.back() == 1; }));
    }
}

TEST_F(EncodedSend, SizeCapAndKeyframeWait) {
    // A tuned 64 KiB cap drops a 70 KiB frame and waits for a keyframe.
    auto s = flowing();
    s->advancedQueue.maxFrameKiB = 64;
    EXPECT_FALSE(send(*s, 70 * 1024));
    EXPECT_TRUE(s->needsKeyframe && s->keyframeWanted);
    EXPECT_EQ(s->gameDroppedFrames, 1);
    EXPECT_TRUE(send(*s, 64 * 1024, true, true)) << "a keyframe within the cap is sent";

    struct Row {
        const char* name;
        bool remote, first, backlogged, keyframe;
        bool sent;
    };
    for (auto row : {Row{"a delta while waiting", false, false, false, false, false},
                     Row{"local keyframe with frames in the backlog", false, false, true, true, false},
                     Row{"remote first keyframe with frames in the backlog", true, true, true, true, true},
                     Row{"remote later keyframe with frames in the backlog", true, false, true, true, false},
                     Row{"local keyframe, empty backlog", false, false, false, true, true}}) {
        SCOPED_TRACE(row.name);
        auto t = flowing();
        t->needsKeyframe = true;
        t->firstKeyframe = row.first;
        t->remoteRoute = row.remote;
        t->connectedAt = Platform::uptimeSeconds();
        if (row.backlogged) backlog(*t, 1, 1000, 0);
        const bool sent = send(*t, 5000, row.keyframe, true);
        EXPECT_EQ(sent, row.sent);
        EXPECT_EQ(t->needsKeyframe, !row.sent);
        EXPECT_EQ(t->keyframeWanted, !row.sent && row.keyframe) << "a delta leaves keyframeWanted alone";
        if (row.sent) {
            EXPECT_FALSE(t->firstKeyframe);
        }
        ASSERT_TRUE(drain([&] { return completions.back() == 1; }));
    }
}

TEST_F(EncodedSend, AKeyframeAfterARecoveryFollowsTheNewestParameterSets) {
    auto s = flowing();
    backlog(*s, 6, 1000, 0);
    EXPECT_FALSE(send(*s, 1000)) << "frameCount recovery";
    ASSERT_TRUE(s->recoveryBegan);
    s->videoBacklog = {};
    clock->advance(seconds(0.3));
    EXPECT_FALSE(send(*s, 1000)) << "deltas are dropped until the keyframe";
    EXPECT_TRUE(send(*s, 9000, true, true));
    EXPECT_FALSE(s->recoveryBegan);
    EXPECT_NEAR(s->maximumRecoveryWaitMS, 300, 1e-6);
    ASSERT_TRUE(drain([&] { return channel->count() == 2; }));
    EXPECT_EQ(kindsOnWire(), (std::vector<std::uint8_t>{0, 1})) << "the parameter sets once, then the keyframe";
    auto sets = ZorvikStreamParameterSets::parse(ByteView(carried()[0]).subspan(14));
    ASSERT_TRUE(sets);
    EXPECT_EQ(sets->sets.size(), 3u);
    // A later keyframe with its own sets sends them first too; a delta sends none.
    EXPECT_TRUE(send(*s, 1000));
    EXPECT_TRUE(send(*s, 9000, true, true));
    ASSERT_TRUE(drain([&] { return channel->count() == 5 && std::count(completions.begin(), completions.end(), 1) == 5; }));
    EXPECT_EQ(kindsOnWire(), (std::vector<std::uint8_t>{0, 1, 1, 0, 1}));
    for (int c : completions) EXPECT_EQ(c, 1) << "each frame's slot released exactly once";
}

TEST_F(EncodedSend, StallLimits) {
    struct Row {
        const char* name;
        bool remote;
        double age, connected;
        bool fails;
    };
    for (auto row : {Row{"local 4.5 s after 9 s connected", false, 4.5, 9, true},
                     Row{"local 4.5 s after 7 s connected", false, 4.5, 7, false},
                     Row{"local 3.9 s after 20 s connected", false, 3.9, 20, false},
                     Row{"remote 15.5 s after 16 s connected", true, 15.5, 16, true},
                     Row{"remote 15.5 s after 14.9 s connected", true, 15.5, 14.9, false},
                     Row{"remote 14.9 s after 30 s connected", true, 14.9, 30, false}}) {
        SCOPED_TRACE(row.name);
        failures.clear();
        auto s = flowing();
        clock->advance(seconds(60));
        s->remoteRoute = row.remote;
        s->connectedAt = Platform::uptimeSeconds() - row.connected;
        backlog(*s, 1, 1000, row.age);
        const bool sent = send(*s, 1000);
        loop().drain();
        EXPECT_EQ(sent, !row.fails);
        EXPECT_EQ(failures, row.fails ? std::vector<std::string>{"영상 수신이 멈췄어요."} : std::vector<std::string>{});
        EXPECT_EQ(completions.back(), row.fails ? 1 : 0);
        ASSERT_TRUE(drain([&] { return completions.back() == 1; }));
    }
    // Not in the s2 test.
    auto s = flowing(ST::s2);
    clock->advance(seconds(60));
    s->connectedAt = Platform::uptimeSeconds() - 20;
    backlog(*s, 1, 1000, 10);
    EXPECT_TRUE(send(*s, 1000));
}

TEST_F(EncodedSend, DroppedWhenTheRunOrReadinessChanged) {
    auto s = flowing();
    ZorvikStreamStream::EncodedFrame f;
    f.bytes = Bytes(100, 1);
    int done = 0;
    s->sendEncodedFrame(f, UUID::random(), [&] { ++done; });
    s->ready = false;
    s->sendEncodedFrame(f, s->generation, [&] { ++done; });
    f.bytes.clear();
    s->ready = true;
    s->sendEncodedFrame(f, s->generation, [&] { ++done; }); // an empty frame frames to nothing
    EXPECT_EQ(done, 3);
    EXPECT_TRUE(s->videoBacklog.entries.empty());
}

TEST_F(EncodedSend, FixedConfigurationIsReportedOncePerRequest) {
    auto s = flowing();
    std::vector<ZorvikStreamFixedConfiguration> reports;
    s->onFixedConfiguration = [&](const ZorvikStreamFixedConfiguration& c) { reports.push_back(c); };
    const auto request = UUID::random();
    auto plan = settings();
    plan.fixedVideo = true;
    plan.qualityRequestID = request;
    plan.bitrate = 6'000'000;
    s->startOnQueue(plan); // the same transport: the plan is taken in place
    loop().drain();
    ASSERT_TRUE(settle(*s));
    // An encoder stand-in: only its identity is compared.
    ZorvikStreamHEVCEncoder::Configuration c;
    c.width = 1280;
    c.height = 720;
    c.software = true;
    auto encoder = ZorvikStreamHEVCEncoder::create(c);
    {
        std::lock_guard guard(s->lock);
        s->encoder = encoder;
        s->captureAllowed = true;
    }
    s->needsKeyframe = false;
    auto frame = [&] {
        ZorvikStreamStream::EncodedFrame f;
        f.bytes = Bytes(500, 2);
        f.width = 1280;
        f.height = 720;
        f.deliveredAt = Platform::uptimeSeconds();
        return f;
    };
    int done = 0;
    for (int i = 0; i < 3; ++i) s->handleEncodedFrame(encoder.get(), frame(), [&] { ++done; }, s->generation, 30, 6'000'000);
    loop().drain();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (ZorvikStreamFixedConfiguration{request, true, 1280, 720, 30, 6'000'000}));
    // A frame of another encoder is dropped with its slot released.
    int other = 0;
    s->handleEncodedFrame(reinterpret_cast<const ZorvikStreamHEVCEncoder*>(&other), frame(), [&] { ++other; }, s->generation, 30,
                          6'000'000);
    EXPECT_EQ(other, 1);

    // The plan applied again (another bit rate, same request): reported once more.
    plan.bitrate = 5'000'000;
    s->startOnQueue(plan);
    loop().drain();
    ASSERT_TRUE(settle(*s));
    {
        std::lock_guard guard(s->lock);
        s->encoder = encoder;
        s->captureAllowed = true;
    }
    s->needsKeyframe = false;
    for (int i = 0; i < 2; ++i) s->handleEncodedFrame(encoder.get(), frame(), [&] { ++done; }, s->generation, 30, 5'000'000);
    loop().drain();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].bitrate, 5'000'000);
    ASSERT_TRUE(drain([&] { return done == 5; }));
    {
        std::lock_guard guard(s->lock);
        s->encoder.reset();
    }
    encoder->invalidate();
}
