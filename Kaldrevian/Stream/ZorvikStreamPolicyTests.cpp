/*
 * Drives a stream engine through its encoder choices: the bitrate, frame rate and scale it asks
 * for, and what becomes of the running encoder once the owner answers. The fixture stores each
 * request with its answer callback, so a test decides when, in what order and how often to reply.
 * Requests reach the handler through the main loop, so a test drains it before looking at them.
 * The encoder and the capture state are read and set under the engine's lock.
 */
#include "Kaldrevian/Stream/tests/ZorvikStreamTestSupport.h"
#include "Platform/Core/Log.h"

using namespace Kaldrevian;
using namespace Kaldrevian::StreamTests;
using Platform::seconds;
using ST = ZorvikStreamStutterTest;
namespace SC = Platform::ScreenCapture;

namespace {

struct EncoderPolicy : StreamFixture {
    Platform::LogCapture logs;
    // One request as the handler received it. Nothing is answered until a test calls answer, which
    // is how late, repeated and out-of-order replies are produced.
    struct Asked {
        bool software;
        ZorvikStreamAdaptiveQuality::Output output;
        std::function<void(bool)> answer;
    };
    std::vector<Asked> asked;

    std::shared_ptr<ZorvikStreamStream> host() {
        auto s = readyHost();
        EXPECT_TRUE(settle(*s));
        return s;
    }
    void answerBy(ZorvikStreamStream& s) {
        s.onEncoderPolicy = [this](bool software, const ZorvikStreamAdaptiveQuality::Output& o, std::function<void(bool)> done) {
            asked.push_back({software, o, std::move(done)});
        };
    }
    static SC::SampleBuffer frame(int w = 128, int h = 72) {
        SC::SampleBuffer s;
        auto image = SC::PixelBuffer::make(SC::PixelFormat::yuv420FullRange, w, h);
        for (std::size_t p = 0; p < image->planes.size(); ++p)
            for (int row = 0; row < image->planes[p].height; ++row)
                std::fill_n(image->planes[p].data + std::size_t(row) * image->planes[p].stride, image->planes[p].stride, std::uint8_t(90));
        s.imageBuffer = image;
        s.presentationTime = 1;
        return s;
    }
    // Takes the engine's lock itself, so callers let go of theirs first. The returned pointer
    // keeps that encoder alive, so a replacement can't appear at the same address and comparing
    // pointers reliably shows a rebuild.
    static std::shared_ptr<ZorvikStreamHEVCEncoder> running(ZorvikStreamStream& s) {
        std::lock_guard guard(s.lock);
        return s.encoder;
    }
    // Counts lines, not occurrences, over the whole capture; a test that wants only new lines
    // takes a baseline first.
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (auto& line : logs.lines())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
};

} // namespace

TEST_F(EncoderPolicy, OutputTable) {
    auto s = make();
    auto plan = [](std::int64_t bitrate) {
        ZorvikStreamStream::Plan p;
        p.fps = 60;
        p.bitrate = bitrate;
        return p;
    };
    struct Row {
        std::int64_t bitrate, level;
        std::optional<std::int64_t> ceiling;
        std::int64_t expected;
    };
    // The bitrate is cut by level and held to the delivered ceiling and to a range of 3 to 30
    // Mbps. Level 2 gives 8/15: 20,000,000 becomes 10,666,666 with the fraction dropped.
    // 12,000,000 at that share would be 6,400,000, so the 4,500,000 ceiling decides; a ceiling of
    // 2,000,000 loses to the 3,000,000 floor.
    for (auto r : {Row{20'000'000, 0, {}, 20'000'000}, Row{20'000'000, 1, {}, 16'000'000}, Row{20'000'000, 2, {}, 10'666'666},
                   Row{20'000'000, 3, {}, 5'333'333}, Row{20'000'000, 4, {}, 5'333'333}, Row{20'000'000, 5, {}, 3'000'000},
                   Row{60'000'000, 0, {}, 30'000'000}, Row{12'000'000, 2, 4'500'000, 4'500'000},
                   Row{12'000'000, 2, 2'000'000, 3'000'000}}) {
        SCOPED_TRACE(testing::Message() << r.bitrate << " at level " << r.level);
        s->adaptiveQuality.level = r.level;
        s->adaptiveQuality.deliveredCeiling = r.ceiling;
        auto out = s->encoderOutput(plan(r.bitrate));
        EXPECT_EQ(out.bitrate, r.expected);
        EXPECT_EQ(out.fps, 60);
        EXPECT_EQ(out.scale, 1.0);
    }
    s->adaptiveQuality.deliveredCeiling.reset();
    auto fixed = plan(1'000'000);
    fixed.fixedVideo = true;
    for (std::int64_t level : {0, 5}) {
        s->adaptiveQuality.level = level;
        EXPECT_EQ(s->encoderOutput(fixed).bitrate, 1'000'000) << "fixed video: no floor, the level ignored";
    }
    auto s2 = plan(5'000'000);
    s2.stutterTest = ST::s2;
    // The level is still 5 here, yet 5,000,000 passes uncut: in S2 the smaller of plan and target
    // counts, and a target of 2,000,000 is raised to the 3,000,000 floor.
    s->s2.target = 7'000'000;
    EXPECT_EQ(s->encoderOutput(s2).bitrate, 5'000'000);
    s->s2.target = 2'000'000;
    EXPECT_EQ(s->encoderOutput(s2).bitrate, 3'000'000);
}

TEST_F(EncoderPolicy, TheLoggedRequestWithoutAndWithAPlan) {
    auto s = make();
    s->reset(); // a run begins
    s->adaptiveQuality.level = 4;
    answerBy(*s);
    s->applyEncoderPolicy(false);
    loop().drain();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].output, (ZorvikStreamAdaptiveQuality::Output{4'000'000, 60, 1.0})) << "no plan at level 4";
    auto h = host();
    answerBy(*h);
    asked.clear();
    h->hostPlan->bitrate = 20'000'000;
    h->adaptiveQuality.level = 2;
    h->delivery.recordSent(5000, Platform::uptimeSeconds() - 0.25);
    h->applyEncoderPolicy(false);
    // The search text stops inside the number: 0.25 s is 250 ms, and 250 to 259 all match, which
    // leaves room for a few milliseconds between recording and logging.
    EXPECT_EQ(count("encoder_policy software=0 level=2 fps=60 bitrate=10666666 scale=1 delivery_bytes=5000 delivery_age_ms=25"), 1u)
        << logs.lines().back();
    loop().drain();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].software);
}

TEST_F(EncoderPolicy, ExchangeRules) {
    auto s = host();
    {
        std::lock_guard guard(s->lock);
        s->captureAllowed = true;
    }
    s->acceptCapture(frame(), std::nullopt);
    ASSERT_TRUE(loop().runUntil([&] { return running(*s) != nullptr; }, seconds(20)));
    ASSERT_TRUE(settle(*s));
    auto first = running(*s);
    answerBy(*s);

    // Declined while an encoder runs: kept, logged, a keyframe asked, the re-check postponed.
    s->applyEncoderPolicy(true);
    loop().drain();
    ASSERT_EQ(asked.size(), 1u);
    asked[0].answer(false);
    asked[0].answer(true); // a second answer for the same request does nothing
    loop().drain();
    EXPECT_EQ(running(*s), first);
    EXPECT_EQ(count("encoder_policy_rejected summary=retained_encoder"), 1u);
    // Equality of doubles holds only while uptimeSeconds gives the same value at the answer and at
    // this check, so the clock must not advance between the two.
    EXPECT_EQ(s->recheckDue, Platform::uptimeSeconds() + s->recheckInterval);
    EXPECT_TRUE(s->software) << "unchanged by a declined request";

    // Two requests in a row: only the second's answer counts.
    asked.clear();
    s->applyEncoderPolicy(false);
    s->applyEncoderPolicy(false);
    loop().drain();
    ASSERT_EQ(asked.size(), 2u);
    // A yes to the superseded request must change nothing, and the policy change stays open
    // because the second request still waits for its answer.
    asked[0].answer(true);
    loop().drain();
    EXPECT_EQ(running(*s), first) << "the first request's answer is stale";
    {
        std::lock_guard guard(s->lock);
        EXPECT_TRUE(s->changingEncoderPolicy);
    }
    const auto revision = [&] {
        std::lock_guard guard(s->lock);
        return s->referenceRevision;
    }();
    {
        std::lock_guard guard(s->lock);
        s->captureChroma = VideoChroma::yuv444; // the request asks for 4:2:0: a chroma switch
    }
    asked[1].answer(true);
    loop().drain();
    EXPECT_FALSE(s->software);
    {
        std::lock_guard guard(s->lock);
        EXPECT_FALSE(s->encoder) << "rebuilt from the next frame";
        EXPECT_FALSE(s->changingEncoderPolicy);
        EXPECT_EQ(s->captureChroma, VideoChroma::yuv420);
        EXPECT_NE(s->referenceRevision, revision) << "scales started under the old chroma are dropped";
    }
    EXPECT_TRUE(s->needsKeyframe && s->keyframeWanted);

    // An answer after a reset is dropped.
    asked.clear();
    s->applyEncoderPolicy(true);
    loop().drain();
    ASSERT_EQ(asked.size(), 1u);
    // The reset falls between request and answer. The request asked for software, so a late yes
    // that still counted would turn the flag back to true.
    s->reset();
    asked[0].answer(true);
    loop().drain();
    EXPECT_FALSE(s->software);
}

// On a still screen no frame follows the one the running encoder took: an
// applied policy rebuilds the encoder from that frame, stamped anew, so the
// new stream (a mode change, new targets) gets a picture without a change on screen.
TEST_F(EncoderPolicy, AnAppliedPolicyOnAStillScreenRebuildsFromTheLastFrame) {
    auto s = host();
    {
        std::lock_guard guard(s->lock);
        s->captureAllowed = true;
    }
    s->acceptCapture(frame(), std::nullopt);
    ASSERT_TRUE(loop().runUntil([&] { return running(*s) != nullptr; }, seconds(20)));
    ASSERT_TRUE(settle(*s));
    auto first = running(*s);
    {
        std::lock_guard guard(s->lock);
        // With no capture waiting, the rebuild below can only draw on the last submitted frame.
        ASSERT_FALSE(s->latestCapture) << "the encoder took the frame";
    }
    answerBy(*s);
    const auto prepared = count("encoder_prepared ");
    // frame() stamps 1, so once uptime is past 1 s, a time at or after this one shows that the
    // frame was stamped again.
    const double before = Platform::uptimeSeconds();
    s->applyEncoderPolicy(s->software);
    loop().drain();
    ASSERT_EQ(asked.size(), 1u);
    asked[0].answer(true);
    ASSERT_TRUE(loop().runUntil([&] { return running(*s) != nullptr && running(*s) != first; }, seconds(20)));
    ASSERT_TRUE(settle(*s));
    EXPECT_EQ(count("encoder_prepared "), prepared + 1);
    std::lock_guard guard(s->lock);
    ASSERT_TRUE(s->lastSubmittedCapture);
    EXPECT_GE(s->lastSubmittedCapture->presentationTime, before) << "the reused frame is stamped when it is used again";
}

TEST_F(EncoderPolicy, AStoppedIntakeKeepsNoFrameForARebuild) {
    auto s = host();
    {
        std::lock_guard guard(s->lock);
        s->captureAllowed = true;
    }
    s->acceptCapture(frame(), std::nullopt);
    ASSERT_TRUE(loop().runUntil([&] { return running(*s) != nullptr; }, seconds(20)));
    ASSERT_TRUE(settle(*s));
    // Once video is reported unavailable both capture slots must be empty, or a later policy
    // change could encode an old picture.
    s->reportHostVideoUnavailable("encoder_hung");
    std::lock_guard guard(s->lock);
    EXPECT_FALSE(s->lastSubmittedCapture);
    EXPECT_FALSE(s->latestCapture);
}

TEST_F(EncoderPolicy, WithoutAHandlerOrAnEncoderTheNextTargetsAreStillPrepared) {
    auto s = host();
    {
        std::lock_guard guard(s->lock);
        s->captureAllowed = true;
        s->changingEncoderPolicy = true; // the frame waits for the policy change
    }
    s->acceptCapture(frame(), std::nullopt);
    // With no handler set there is nobody to answer, so the engine applies the request itself; the
    // waiting frame then builds an encoder with software true.
    s->applyEncoderPolicy(true);
    ASSERT_TRUE(loop().runUntil([&] { return running(*s) != nullptr; }, seconds(20)));
    EXPECT_TRUE(running(*s)->configuration().software);
    // A request that reaches the main queue after a reset never reaches the owner.
    answerBy(*s);
    s->applyEncoderPolicy(false);
    // The reset comes before the drain, while the request still waits on the main loop; draining
    // first would deliver it.
    s->reset();
    loop().drain();
    EXPECT_TRUE(asked.empty());
}

TEST_F(EncoderPolicy, LiveS2BitrateAnswers) {
    auto s = readyHost(ST::s2);
    ASSERT_TRUE(settle(*s));
    ZorvikStreamHEVCEncoder::Configuration c;
    c.width = 128;
    c.height = 72;
    c.software = true;
    c.stutterTest = ST::s2;
    auto encoder = ZorvikStreamHEVCEncoder::create(c);
    {
        std::lock_guard guard(s->lock);
        s->encoder = encoder;
    }
    s->encoderDescription = "before";
    const double now = Platform::uptimeSeconds();
    // These 100 bytes, queued 0.04 s before now, are the source of the 40 ms local age in the log.
    s->videoBacklog.append(100, false, now - 0.04);

    // A refusal: counted, new attempts held for 5 s, the description kept.
    s->s2Updating = true;
    // The first call only prepares the reply: it returns a callback for this encoder, bitrate and
    // time, and the bool passed to that callback is the result. The hold counts from the given
    // now, hence now + 5.
    s->s2BitrateAnswered(encoder, 4'500'000, now)(false);
    loop().drain();
    EXPECT_FALSE(s->s2Updating);
    EXPECT_EQ(s->s2UpdateFailures, 1);
    EXPECT_EQ(s->s2RetryAfter, now + 5);
    EXPECT_EQ(s->encoderDescription, "before");
    EXPECT_EQ(count("s2_bitrate requested=4500000 actual="), 1u);
    EXPECT_EQ(count("applied=0 encoder_serial="), 1u);
    EXPECT_EQ(count("local_age_ms=40"), 1u);

    // Applied: counted, the data channel paced, the description in its S2 form.
    s->s2BitrateAnswered(encoder, 4'500'000, now)(true);
    loop().drain();
    EXPECT_EQ(s->s2LiveUpdates, 1);
    EXPECT_EQ(s->encoderDescription, "128×72 · 인코더 목표 60 fps · 목표 비트레이트 4.50 Mbps · 소프트웨어 HEVC 4:2:0 · S2");

    // An answer for an encoder that has since been replaced: neither counted nor logged.
    auto answer = s->s2BitrateAnswered(encoder, 5'000'000, now);
    {
        std::lock_guard guard(s->lock);
        s->encoder.reset();
    }
    s->s2Updating = true;
    answer(true);
    loop().drain();
    EXPECT_FALSE(s->s2Updating) << "only the flag is cleared";
    EXPECT_EQ(s->s2LiveUpdates, 1);
    EXPECT_EQ(count("s2_bitrate requested=5000000"), 0u);
    // The engine has already let go of this encoder, so the test shuts it down itself.
    encoder->invalidate();
}
