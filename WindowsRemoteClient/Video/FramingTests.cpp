/*
 * Tests how WindowsStreamFraming cuts a byte stream into messages and frames, and tests the checks
 * isConsistentAccessUnit, isWellFormedFrame and sendTimeWindow on their own. Harness feeds bytes
 * in and collects the frames delivered, while nal and header build by hand the cases that a
 * properly encoded stream would not hold. Parameter sets, the keyframe wait and a half-read
 * message carry over from one feed to the next, so a case that must not inherit them takes a fresh
 * harness.
 */
#include "WindowsRemoteClient/Video/StreamFraming.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Video/tests/VideoTestStream.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

using namespace WindowsRemoteClient;
using namespace WindowsTestStream;
using Kaldrevian::ZorvikStreamMessage;

namespace {

// A NAL unit of the given type, length-prefixed.
Bytes nal(int type, std::size_t payload = 4, std::uint8_t tid = 1) {
    Bytes out;
    // The length counts the two header bytes and the payload but not itself: nal(19) is 00 00 00
    // 06 26 01 and four AB bytes.
    Platform::appendBE32(out, std::uint32_t(2 + payload));
    // The type sits in bits 1 to 6, which leaves the forbidden top bit 0. The byte after it
    // carries the temporal id plus 1, so a tid of 0 makes an invalid unit.
    out.push_back(std::uint8_t(type << 1));
    out.push_back(tid);
    out.insert(out.end(), payload, 0xAB);
    return out;
}
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Builds the 14-byte message header: kind, the timestamp's bits, key flag and body length, with
// the numbers big-endian. Nothing is checked, so that tests can write bad values.
Bytes header(std::uint8_t kind, double t, std::uint8_t key, std::uint32_t length) {
    Bytes h{kind};
    Platform::appendBE64(h, std::bit_cast<std::uint64_t>(t));
    h.push_back(key);
    Platform::appendBE32(h, length);
    return h;
}

struct Harness {
    WindowsStreamFraming framing;
    std::vector<ZorvikStreamVideoFrame> frames;
    S1RemoteClock clock;
    double media = 50;
    bool realtime = false;
    WindowsStreamFraming::Result feed(Kaldrevian::ByteView bytes) {
        // The context is made afresh for each feed, so a change to media or realtime between two
        // feeds takes effect at the next one. The frames gather in the harness over all feeds.
        WindowsStreamFraming::Context c;
        c.realtime = realtime;
        c.mediaNow = media;
        c.frameClock = &clock;
        c.deliver = [this](ZorvikStreamVideoFrame&& f) { frames.push_back(std::move(f)); };
        return framing.ingest(bytes, 0, c);
    }
};

} // namespace

TEST(WindowsStreamFraming, SlicesGiveTheSameFramesAsWholeMessages) {
    const auto& stream = encoded();
    Bytes all;
    for (const auto& f : stream) {
        Bytes m = framed(f);
        all.insert(all.end(), m.begin(), m.end());
    }
    // Whole messages run first and give the reference for the sliced runs.
    Harness whole;
    for (const auto& f : stream) ASSERT_EQ(whole.feed(framed(f)), WindowsStreamFraming::Result::ok);
    ASSERT_EQ(whole.frames.size(), stream.size());
    // Fixed seeds repeat the same slices on each run with the same standard library, and a failed
    // frame count prints its seed.
    for (unsigned seed : {1u, 7u, 42u}) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::size_t> slice(1, 16348);
        Harness sliced;
        for (std::size_t at = 0; at < all.size();) {
            // The last slice is cut to what is left, so that subspan stays inside the bytes. A
            // slice may end within a header or reach over several messages.
            std::size_t n = std::min(slice(random), all.size() - at);
            ASSERT_EQ(sliced.feed(Kaldrevian::ByteView(all).subspan(at, n)), WindowsStreamFraming::Result::ok);
            at += n;
        }
        ASSERT_EQ(sliced.frames.size(), whole.frames.size()) << seed;
        for (std::size_t i = 0; i < whole.frames.size(); ++i) {
            EXPECT_EQ(sliced.frames[i].bytes, whole.frames[i].bytes) << i;
            EXPECT_EQ(sliced.frames[i].keyframe, stream[i].key) << i;
            EXPECT_EQ(sliced.frames[i].width, 0);
            EXPECT_EQ(sliced.frames[i].height, 0);
            ASSERT_TRUE(sliced.frames[i].parameters);
            EXPECT_EQ(sliced.frames[i].parameters->sets, stream[i].parameterSets);
        }
        // No partly read message may remain after the last slice.
        EXPECT_TRUE(sliced.framing.isIdle());
    }
}

TEST(WindowsStreamFraming, ArrivalIsTheFirstHeaderBytesTime) {
    const auto& f = encoded()[0];
    Harness h;
    Bytes sets = parameterMessage(f), video = videoMessage(f);
    h.feed(sets);
    h.media = 10;
    // The header's 14 bytes arrive as 1 and 13, then the body, at three media times. The frame
    // must carry 10, the time of the first byte, and not 11, when the header is complete, or 12,
    // when the body is.
    h.feed(Kaldrevian::ByteView(video).first(1));
    h.media = 11;
    h.feed(Kaldrevian::ByteView(video).subspan(1, 13));
    h.media = 12;
    h.feed(Kaldrevian::ByteView(video).subspan(14));
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].localIngress, 10.0);
    // None on the realtime path.
    Harness r;
    r.realtime = true;
    r.feed(join({sets, video}));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_FALSE(r.frames[0].localIngress);
    EXPECT_FALSE(r.frames[0].frameTiming);
}

TEST(WindowsStreamFraming, HeaderAcceptance) {
    struct Row {
        const char* name;
        Bytes bytes;
        bool fails;
    };
    // The rows are headers without a body, so an accepted one only leaves the framing waiting for
    // more and gives ok. Lengths 131,100 and 131,101, and 33,554,432 and 33,554,433, lie on either
    // side of the limit for their kind.
    std::vector<Row> rows = {
        {"kind 0 without the key flag", header(0, 1, 0, 10), true},
        {"kind 0 of 131,101", header(0, 1, 1, 131101), true},
        {"kind 0 of 131,100", header(0, 1, 1, 131100), false},
        {"kind 2", header(2, 1, 1, 10), true},
        {"key byte 2", header(1, 1, 2, 10), true},
        {"length 0", header(1, 1, 1, 0), true},
        {"infinite timestamp", header(1, std::numeric_limits<double>::infinity(), 1, 10), true},
        {"NaN timestamp", header(1, std::numeric_limits<double>::quiet_NaN(), 1, 10), true},
        {"kind 1 over the reader's limit", header(1, 1, 1, 33554433), true},
        {"kind 1", header(1, 1, 0, 33554432), false},
    };
    for (const auto& r : rows) {
        Harness h;
        EXPECT_EQ(h.feed(r.bytes) == WindowsStreamFraming::Result::failed, r.fails) << r.name;
    }
    // Unreadable parameter sets fail once the body is complete.
    Harness h;
    EXPECT_EQ(h.feed(join({header(0, 1, 1, 3), Bytes{4, 1, 0}})), WindowsStreamFraming::Result::failed);
}

TEST(WindowsStreamFraming, TheKeyframeWait) {
    const auto& stream = encoded();
    Harness h;
    // Video before any parameter sets: dropped, no failure.
    EXPECT_EQ(h.feed(videoMessage(stream[1])), WindowsStreamFraming::Result::ok);
    EXPECT_TRUE(h.frames.empty());
    h.feed(framed(stream[0]));
    ASSERT_EQ(h.frames.size(), 1u);
    h.feed(framed(stream[1]));
    EXPECT_EQ(h.frames.size(), 2u);
    // New sets: the non-key frame waits, the key frame ends the wait.
    h.feed(parameterMessage(stream[0]));
    // The wait starts although these are the first frame's sets sent once more: their arrival
    // counts, not a difference in content.
    EXPECT_TRUE(h.framing.waitingForKeyframe);
    h.feed(videoMessage(stream[2]));
    EXPECT_EQ(h.frames.size(), 2u);
    // This step relies on stream[30] being a key frame, so another key interval in the encoded
    // stream would need another index here.
    h.feed(videoMessage(stream[30]));
    ASSERT_EQ(h.frames.size(), 3u);
    EXPECT_TRUE(h.frames[2].keyframe);
    EXPECT_FALSE(h.framing.waitingForKeyframe);
}

TEST(WindowsStreamFraming, AccessUnits) {
    Bytes pastTheEnd = nal(1);
    // The low byte of the length goes from 6 to 7 while six bytes follow, so the unit claims one
    // byte more than there is.
    pastTheEnd[3] += 1;
    struct Row {
        const char* name;
        Bytes unit;
        bool key, accepted;
    };
    // The key flag must agree with the slice type: 19 and 20 need true, 1 needs false. Among the
    // malformed rows, 0x82 is type 1 with the forbidden top bit set, and a length of 1 cannot hold
    // the two header bytes.
    std::vector<Row> rows = {
        {"TRAIL, not key", nal(1), false, true},
        {"IDR_W_RADL, key", nal(19), true, true},
        {"IDR_N_LP, key", join({nal(32), nal(20)}), true, true},
        {"type 33 alone", nal(33), false, false},
        {"IDR, key false", nal(19), false, false},
        {"TRAIL, key true", nal(1), true, false},
        {"last length one byte past the end", join({nal(1), pastTheEnd}), false, false},
        {"forbidden bit", Bytes{0, 0, 0, 3, 0x82, 1, 0}, false, false},
        {"temporal id + 1 of 0", nal(1, 4, 0), false, false},
        {"length 1", Bytes{0, 0, 0, 1, 0x02, 0x01}, false, false},
        {"five bytes", Bytes{0, 0, 0, 1, 2}, false, false},
        {"empty", Bytes{}, false, false},
    };
    for (const auto& r : rows) EXPECT_EQ(isConsistentAccessUnit(r.unit, r.key), r.accepted) << r.name;
    // The framing fails the session on such a unit.
    Harness h;
    // An IDR unit with the key flag false. No parameter sets have come, yet the result is a
    // failure and not the silent drop that sound video gets at this point, so the unit check must
    // not depend on the sets.
    Bytes m = ZorvikStreamMessage::encode(1, 1, false, nal(19));
    EXPECT_EQ(h.feed(m), WindowsStreamFraming::Result::failed);
}

TEST(WindowsStreamFraming, WellFormedFrames) {
    const auto& f = encoded()[0];
    const auto& g = encoded()[1];
    Bytes sets = parameterMessage(f), key = videoMessage(f), plain = videoMessage(g);
    struct Row {
        const char* name;
        Bytes frame;
        bool key, accepted;
    };
    // An accepted frame is one video message, with exactly one parameter message before it when it
    // is key and none when it is not. The last row is one byte short of a header, the row before
    // it one byte short of its body.
    std::vector<Row> rows = {
        {"[sets, video] key", join({sets, key}), true, true},
        {"[video] not key", plain, false, true},
        {"[video] key", key, true, false},
        {"[sets, video, video] key", join({sets, key, key}), true, false},
        {"[sets, sets, video] key", join({sets, sets, key}), true, false},
        {"[video, sets] key", join({key, sets}), true, false},
        {"[sets, video] with the key flag false", join({sets, plain}), false, false},
        {"cut short", Bytes(plain.begin(), plain.end() - 1), false, false},
        {"13 bytes", Bytes(plain.begin(), plain.begin() + 13), false, false},
    };
    for (const auto& r : rows) EXPECT_EQ(isWellFormedFrame(r.frame, r.key), r.accepted) << r.name;
}

TEST(WindowsStreamFraming, SendTimeWindow) {
    const double now = 500;
    S1RemoteClock clock{0.010, 0.020, now - 5};
    // The remote time less the clock's two offsets gives now - 0.005 and now + 0.005; the expected
    // window reaches 1 ms further at each end.
    auto w = sendTimeWindow(clock, now + 0.015, now);
    ASSERT_TRUE(w);
    EXPECT_NEAR(w->earliestSent, now - 0.006, 1e-9);
    EXPECT_NEAR(w->latestSent, now + 0.006, 1e-9);
    // The id is the bit pattern of the remote timestamp as it was passed in, before any offset is
    // taken off.
    EXPECT_EQ(w->id, std::bit_cast<std::uint64_t>(now + 0.015));
    // An anchor 11 s old is refused, where the one 5 s old above is accepted.
    EXPECT_FALSE(sendTimeWindow(S1RemoteClock{0.010, 0.020, now - 11}, now + 0.015, now));
    EXPECT_FALSE(sendTimeWindow(S1RemoteClock{std::nullopt, 0.020, now - 5}, now + 0.015, now));
    EXPECT_FALSE(sendTimeWindow(S1RemoteClock{0.010, 0.020, now + 1}, now + 0.015, now)); // anchor ahead
    EXPECT_FALSE(sendTimeWindow(clock, now + 1, now));   // earliest after now + 0.002
    EXPECT_FALSE(sendTimeWindow(clock, now - 61, now));  // more than 60 s old
    EXPECT_FALSE(sendTimeWindow(clock, 0, now));
}
