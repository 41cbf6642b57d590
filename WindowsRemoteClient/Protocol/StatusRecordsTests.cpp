/*
 * Drives the handling of status messages from the PC (pointer, cursor, input source, curtain,
 * files), the viewer-activity report sent back, and the cleaning of text for display. The record
 * tests share a fixture whose context points at one SessionReady, so an edit to ready takes effect
 * on the next call. State objects live through a whole test, and many steps lean on the sequence,
 * epoch or pending request left by earlier ones, so reordering them changes what is checked.
 */
#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Protocol/StatusRecords.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "Platform/Image/PNGImage.h"
#include "testing/FakeWindowsControlChannel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace WindowsRemoteClient;

namespace {

const UUID kSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");

struct Status : ::testing::Test {
    SessionReady ready = [] {
        auto r = Fixture::ready();
        r.desktopInputVersion = 1;
        r.windowsCurtainVersion = 1;
        r.supportsCurtain = true;
        return r;
    }();
    // Holds the address of ready, so even a copy of the context sees later edits to it. The 100 is
    // the time that the local-input checks count back from.
    WindowsStatusContext context{&ready, kSession, true, 100};
    HostPointerPosition position(std::uint64_t sequence, std::optional<NormalizedPoint> point = NormalizedPoint{0.5, 0.5}) {
        return {kSession, Fixture::kEpoch, sequence, point, std::nullopt, std::nullopt};
    }
};

// Both 16s stay fixed, so a 24 x 24 cursor differs from a 16 x 16 one in its PNG bytes alone.
// Pixel data takes four bytes each: 16 x 16 x 4 gives 1024.
HostCursorAppearance pngCursor(std::uint32_t w, std::uint32_t h) {
    Platform::Image::PNGImage image{w, h, Platform::Bytes(std::size_t(w) * h * 4, 0x80)};
    HostCursorAppearance c{"system", 16, 16, {0.5, 0.5}, *Platform::Image::encodePNG(image)};
    return c;
}

} // namespace

// Each refusal breaks one condition and leaves the rest valid. Sequence 1 is offered repeatedly
// and still applies at the end, which shows that a dropped position does not use up its sequence.
TEST_F(Status, HostPointerDrops) {
    WindowsHostPointerState state;
    EXPECT_FALSE(state.apply(position(1), false, context).applied) << "control-reliable";
    EXPECT_FALSE(state.apply(position(0), true, context).applied);
    auto noTrack = context;
    noTrack.hasVideoTrack = false;
    EXPECT_FALSE(state.apply(position(1), true, noTrack).applied);
    ready.screenLocked.reset();
    EXPECT_FALSE(state.apply(position(1), true, context).applied) << "screenLocked absent is not false";
    // Put back first, or the refusals below would come from the lock state instead of the foreign
    // session, epoch or point.
    ready.screenLocked = false;
    auto other = position(1);
    other.sessionID = Fixture::kOtherEpoch;
    EXPECT_FALSE(state.apply(other, true, context).applied);
    other = position(1);
    other.epoch = Fixture::kOtherEpoch;
    EXPECT_FALSE(state.apply(other, true, context).applied);
    for (auto bad : {NormalizedPoint{1.0000001, 0}, NormalizedPoint{NAN, 0}, NormalizedPoint{0, INFINITY}}) {
        auto p = position(1, bad);
        p.cursor = pngCursor(16, 16);
        EXPECT_FALSE(state.apply(p, true, context).applied);
        EXPECT_FALSE(state.cursor) << "the whole position is dropped";
    }
    auto edge = state.apply(position(1, NormalizedPoint{1.0, 0.0}), true, context);
    EXPECT_TRUE(edge.applied);
    EXPECT_EQ(state.point, (NormalizedPoint{1.0, 0.0}));
}

TEST_F(Status, HostPointerSteps) {
    WindowsHostPointerState state;
    auto first = position(5);
    first.cursor = pngCursor(16, 16);
    first.embeddedCursor = true;
    auto c = state.apply(first, true, context);
    ASSERT_TRUE(c.applied);
    EXPECT_TRUE(c.cursorChanged);
    ASSERT_TRUE(c.cursorPicture);
    EXPECT_EQ(c.cursorPicture->width, 16u);
    EXPECT_TRUE(c.embeddedChanged);
    // The same sequence again is dropped with its cursor.
    auto again = position(5);
    again.cursor = pngCursor(24, 24);
    EXPECT_FALSE(state.apply(again, true, context).applied);
    EXPECT_EQ(*state.cursor, pngCursor(16, 16));
    // Absent cursor and flag keep theirs; an absent point hides.
    auto hide = state.apply(position(6, std::nullopt), true, context);
    EXPECT_TRUE(hide.hiddenChanged);
    EXPECT_TRUE(state.hidden);
    EXPECT_FALSE(state.point);
    EXPECT_EQ(*state.cursor, pngCursor(16, 16));
    EXPECT_EQ(state.embeddedCursor, true);
    // Up to 500 of the old epoch, then a new epoch starting at 1.
    state.apply(position(500), true, context);
    // The ready and the position must name the same epoch, so both move together. Sequence 1 then
    // applies although 500 came before, because the count starts over with the epoch.
    ready.geometry.epoch = Fixture::kOtherEpoch;
    auto fresh = position(1);
    fresh.epoch = Fixture::kOtherEpoch;
    EXPECT_TRUE(state.apply(fresh, true, context).applied);
    EXPECT_EQ(state.sequence, 1u);
    EXPECT_FALSE(state.cursor) << "a new epoch resets the state";
    // Local input 0.1 s before: the cursor changes, the point does not; at 0.2 s it moves.
    state.noteLocalPointerInput(100 - 0.1);
    auto near = fresh;
    // The epoch change emptied state.cursor, so this picture counts as a change. The message
    // spends sequence 2 even though its point is held back, hence 3 for the retry with the same
    // point.
    near.sequence = 2, near.point = NormalizedPoint{0.9, 0.9}, near.cursor = pngCursor(16, 16);
    auto n = state.apply(near, true, context);
    EXPECT_TRUE(n.cursorChanged);
    EXPECT_FALSE(n.pointChanged);
    EXPECT_EQ(state.point, (NormalizedPoint{0.5, 0.5}));
    state.noteLocalPointerInput(100 - 0.2);
    near.sequence = 3;
    EXPECT_TRUE(state.apply(near, true, context).pointChanged);
    EXPECT_EQ(state.point, (NormalizedPoint{0.9, 0.9}));
}

TEST_F(Status, CursorPictureMustMatchItsHeader) {
    auto good = pngCursor(16, 16);
    EXPECT_TRUE(windowsCursorPicture(good));
    // A header rewritten to announce 16 x 16 over a 24 x 24 picture.
    auto lying = pngCursor(24, 24);
    // PNG keeps the width at byte 16 and the height at byte 20, four bytes each, high byte first.
    // Writing bytes 19 and 23 turns 24 into 16, as the upper three bytes are zero already.
    for (int i : {16, 20}) (*lying.png)[i + 3] = 16;
    ASSERT_TRUE(lying.isValid()) << "the header alone looks fine";
    EXPECT_FALSE(windowsCursorPicture(lying));
    WindowsHostPointerState state;
    auto p = position(1);
    p.cursor = lying;
    auto c = state.apply(p, true, context);
    EXPECT_TRUE(c.cursorChanged);
    EXPECT_FALSE(c.cursorPicture) << "the built-in arrow is shown";
}

TEST_F(Status, InputSourceCurtainAndFileStatus) {
    WindowsInputSourceRequest source;
    Kaldrevian::RemoteInputSourceStatus s{kSession, Fixture::kEpoch, 7, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FALSE(source.accept(s, context)) << "no toggle outstanding";
    source.toggled(7);
    source.releasedAll();
    EXPECT_FALSE(source.accept(s, context)) << "after releaseAll";
    source.toggled(6);
    EXPECT_FALSE(source.accept(s, context)) << "another sequence";
    source.toggled(7);
    // A refused status leaves the request outstanding: once the language is gone, the same status
    // is accepted without another toggle.
    s.inputSourceLanguage = "ja";
    EXPECT_FALSE(source.accept(s, context));
    s.inputSourceLanguage.reset();
    EXPECT_TRUE(source.accept(s, context));
    EXPECT_FALSE(source.sourceRequestSequence);

    WindowsCurtainState curtain;
    EXPECT_FALSE(curtain.request(false, &ready, kSession)) << "already shown so";
    auto request = curtain.request(true, &ready, kSession);
    ASSERT_TRUE(request);
    curtain.requestSent(true);
    EXPECT_FALSE(curtain.request(true, &ready, kSession)) << "one waits";
    // With one-byte characters a notice of 512 passes, while one of 513 gets the whole status
    // refused.
    EXPECT_FALSE(curtain.apply({kSession, true, std::string(513, 'n')}, &ready, kSession));
    EXPECT_TRUE(curtain.apply({kSession, false, std::nullopt}, &ready, kSession));
    EXPECT_TRUE(curtain.waitingFor) << "the other state without a notice leaves the request waiting";
    EXPECT_TRUE(curtain.apply({kSession, true, std::string(512, 'n')}, &ready, kSession));
    EXPECT_FALSE(curtain.waitingFor);
    EXPECT_TRUE(curtain.shownActive);
    EXPECT_EQ(curtain.notice->size(), 512u);
    ready.windowsCurtainVersion = 2;
    EXPECT_FALSE(curtain.apply({kSession, false, std::nullopt}, &ready, kSession));

    FileSessionStatus f{kSession, true, true, true, false, true, 1, std::nullopt, std::nullopt};
    EXPECT_EQ(WindowsFileStatusFollowUp::after(f, false).endSession, "컴퓨터가 잠겨 공유를 종료했습니다.");
    f.locked = false;
    auto follow = WindowsFileStatusFollowUp::after(f, false);
    EXPECT_FALSE(follow.endSession);
    EXPECT_TRUE(follow.screenOff);
    EXPECT_FALSE(WindowsFileStatusFollowUp::after(f, true).screenOff);
    EXPECT_FALSE(WindowsFileStatusFollowUp::grantsRead(f)) << "not direct";
    f.direct = true;
    EXPECT_TRUE(WindowsFileStatusFollowUp::grantsRead(f));
    f.readAllowed = false;
    EXPECT_TRUE(WindowsFileStatusFollowUp::after(f, false).withdrawRead);
    auto bare = FileSessionStatus::decode(R"({"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","filesOnly":false,"readAllowed":true,"locked":false,"direct":true,"channelReady":true})");
    EXPECT_FALSE(bare.windowsSessionModesVersion);
    EXPECT_FALSE(isScreenSharingResult("done"));
    EXPECT_TRUE(isScreenSharingResult("separateDisplayFitRequired"));
}

TEST_F(Status, ViewerActivityDelivery) {
    Testing::FakeWindowsControlChannel channel;
    ready.windowsViewerActivityVersion = 1;
    WindowsViewerActivityDelivery d;
    WindowsViewerActivityDelivery::Context c{kSession, &channel, false, &ready, true};
    EXPECT_TRUE(d.check(c));
    EXPECT_EQ(channel.sentBytes["control-reliable"].back(),
              R"({"viewerActivity":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","sequence":1,"active":true}}})");
    EXPECT_FALSE(d.check(c)) << "unchanged";
    c.active = false;
    // This much unsent data makes the fake channel refuse the send. delivered keeps the last value
    // that went out, so the next check tries again.
    channel.buffered["control-reliable"] = 65'536;
    EXPECT_FALSE(d.check(c)) << "a failed send";
    EXPECT_EQ(d.delivered, true);
    channel.buffered.clear();
    EXPECT_TRUE(d.check(c));
    // The refused send had already taken 2, so the retry goes out as 3 rather than reusing the
    // number.
    EXPECT_EQ(channel.sent.back().second.as<ControlMessage::ViewerActivity>()->_0.sequence, 3u) << "the next sequence";
    ready.windowsViewerActivityVersion.reset();
    c.active = true;
    EXPECT_FALSE(d.check(c)) << "neither the contract nor session modes";
    c.sessionModesNegotiated = true;
    // Past 2^53 - 1 a double can no longer tell neighbouring integers apart. From here the next
    // number would exceed that limit; from one lower it is the limit itself and still goes out.
    d.sequence = 9'007'199'254'740'991;
    EXPECT_FALSE(d.check(c)) << "never above 2^53 - 1";
    d.sequence = 9'007'199'254'740'990;
    EXPECT_TRUE(d.check(c));
    channel.open = false;
    c.active = false;
    // A fresh delivery has its whole sequence range left, so the closed channel is what stops it;
    // d has already reached the limit.
    EXPECT_FALSE(WindowsViewerActivityDelivery{}.check(c));
}

TEST(WindowsDisplayableText, StripsControlAndBidiCharacters) {
    EXPECT_EQ(displayableText("abc\u202Edef"), "abcdef");
    // The explicit length keeps the zero byte in the input; from the bare literal the string would
    // end after the a.
    EXPECT_EQ(displayableText(std::string("a\0b", 3)), "ab");
    EXPECT_EQ(displayableText("한국어\n둘째 줄"), "한국어\n둘째 줄");
    // Removing the escape byte breaks the colour code, but its printable rest stays as text. The
    // newline above is kept, while tab and carriage return go.
    EXPECT_EQ(displayableText("\t\r\x1b[31m\u0085\u2066x\u2069"), "[31mx");
    EXPECT_EQ(displayableText("bad \xff byte"), "bad \uFFFD byte");
    EXPECT_EQ(displayableText("<b>bold</b>"), "<b>bold</b>") << "plain text, shown as such";
}
