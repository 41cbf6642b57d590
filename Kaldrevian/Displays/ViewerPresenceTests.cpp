/*
 * Feeds hand-made input events to ViewerPresence records and checks what each one changes. Two
 * clocks run side by side: the event's age is measured in milliseconds against a fixed host time,
 * while the uptime argument is in seconds and becomes lastSeen. noteInput serves two channels,
 * picked by its bool (true for the unordered pointer channel), and noteHeartbeat takes heartbeats
 * that may name one of two epochs. A record keeps its sequence counters between calls, so the
 * order of calls inside a test is part of what it checks.
 */
#include "Kaldrevian/Displays/DisplayRecords.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

const UUID session = UUID::random(), epoch = UUID::random(), preVideo = UUID::random();
// Passed as the host's clock in each call, so an event's age is exact and no test depends on real
// time.
constexpr std::int64_t now = 1'800'000'000'000;

// A negative age puts the event in the future: -250 gives a creation time of now + 250.
InputEvent event(InputKind kind, std::uint64_t sequence, std::int64_t ageMS = 0) {
    InputEvent e;
    e.sessionID = session;
    e.epoch = epoch;
    e.kind = kind;
    e.sequence = sequence;
    e.createdAtMS = now - ageMS;
    // Of the kinds made here, a move alone carries a point, and it is the point that raises
    // pointerSequence on the reliable channel.
    if (kind == InputKind::mouseMove) e.point = NormalizedPoint{0.5, 0.5};
    return e;
}

TEST(ViewerPresenceTest, TheAgeWindowIs250AheadTo2000Behind) {
    struct Case {
        std::int64_t ageMS;
        bool counted;
    } cases[] = {{0, true}, {2000, true}, {2001, false}, {-250, true}, {-251, false}};
    for (const auto& c : cases) {
        // Each case needs a fresh record: sequence 1 is newer than the initial 0 once, and would
        // be a repeat after that.
        ViewerPresence p;
        p.noteInput(event(InputKind::heartbeat, 1, c.ageMS), session, epoch, false, 10, now);
        EXPECT_EQ(p.lastSeen.has_value(), c.counted) << c.ageMS;
    }
}

TEST(ViewerPresenceTest, AnotherSessionEpochOrAnInvalidEventIsNotCounted) {
    ViewerPresence p;
    // Sequence 1 and age 0 would count on this fresh record, so the foreign session is the sole
    // reason to turn the event away.
    auto other = event(InputKind::heartbeat, 1);
    other.sessionID = UUID::random();
    p.noteInput(other, session, epoch, false, 10, now);
    auto old = event(InputKind::heartbeat, 1);
    old.epoch = UUID::random();
    p.noteInput(old, session, epoch, false, 10, now);
    auto invalid = event(InputKind::keyDown, 1);
    invalid.viewerBackgrounded = true; // only a heartbeat may say so
    p.noteInput(invalid, session, epoch, false, 10, now);
    // Comparing the whole record shows that a rejected event changes nothing, the sequence
    // counters included.
    EXPECT_EQ(p, ViewerPresence{});
}

TEST(ViewerPresenceTest, SequencesPerChannel) {
    ViewerPresence p;
    // The unordered channel counts only newer moves.
    p.noteInput(event(InputKind::mouseMove, 5), session, epoch, true, 1, now);
    EXPECT_EQ(p.pointerSequence, 5u);
    EXPECT_EQ(p.lastSeen, std::optional(1.0));
    // The uptime moves from 1 to 2 so that a wrongly counted event would show in lastSeen.
    p.noteInput(event(InputKind::mouseMove, 5), session, epoch, true, 2, now);
    // 9 is newer than 5, so the sequence is not what keeps this click from counting.
    p.noteInput(event(InputKind::leftClick, 9), session, epoch, true, 2, now);
    EXPECT_EQ(p.lastSeen, std::optional(1.0));
    EXPECT_EQ(p.pointerSequence, 5u);
    EXPECT_EQ(p.reliableSequence, 0u);
    // The reliable channel: a newer sequence; a point raises the pointer sequence.
    p.noteInput(event(InputKind::heartbeat, 3), session, epoch, false, 3, now);
    // 3 is accepted although the pointer channel already stands at 5: each channel compares with
    // its own counter.
    EXPECT_EQ(p.reliableSequence, 3u);
    EXPECT_EQ(p.pointerSequence, 5u) << "a heartbeat has no point";
    p.noteInput(event(InputKind::mouseMove, 8), session, epoch, false, 4, now);
    EXPECT_EQ(p.reliableSequence, 8u);
    EXPECT_EQ(p.pointerSequence, 8u);
    p.noteInput(event(InputKind::heartbeat, 8), session, epoch, false, 5, now);
    EXPECT_EQ(p.lastSeen, std::optional(4.0)) << "a repeated sequence is not counted";
}

TEST(ViewerPresenceTest, ABackgroundedHeartbeatSetsOneDeadline) {
    ViewerPresence p;
    auto away = event(InputKind::heartbeat, 1);
    away.viewerBackgrounded = true;
    p.noteInput(away, session, epoch, false, 100, now);
    // The deadline is the uptime plus 60 seconds: 100 + 60 = 160.
    EXPECT_EQ(p.backgroundUntil, std::optional(160.0));
    // A new sequence is needed here, or the event would be dropped as a repeat and say nothing
    // about the deadline.
    away.sequence = 2;
    p.noteInput(away, session, epoch, false, 130, now);
    EXPECT_EQ(p.backgroundUntil, std::optional(160.0)) << "the first deadline stays";
    p.noteInput(event(InputKind::mouseMove, 3), session, epoch, false, 131, now);
    EXPECT_EQ(p.backgroundUntil, std::optional(160.0)) << "only a heartbeat clears it";
    // This heartbeat leaves viewerBackgrounded unset, which is enough to end the grace period.
    p.noteInput(event(InputKind::heartbeat, 4), session, epoch, false, 132, now);
    EXPECT_FALSE(p.backgroundUntil);
}

TEST(ViewerPresenceTest, ALockedHeartbeatMayNameEitherEpoch) {
    auto beat = event(InputKind::heartbeat, 1);
    beat.epoch = preVideo;
    ViewerPresence p;
    // The epochs are passed pre-video first, then the current one, and either may be absent.
    p.noteHeartbeat(beat, session, preVideo, epoch, 7, now);
    EXPECT_EQ(p.lastSeen, std::optional(7.0));
    ViewerPresence without;
    without.noteHeartbeat(beat, session, std::nullopt, epoch, 7, now);
    EXPECT_FALSE(without.lastSeen) << "no pre-video epoch offered";
    beat.epoch = epoch;
    // Sequence 1 is still new to this record, because the rejected heartbeat did not advance its
    // counter.
    without.noteHeartbeat(beat, session, std::nullopt, epoch, 8, now);
    EXPECT_EQ(without.lastSeen, std::optional(8.0));
    ViewerPresence noGeometry;
    noGeometry.noteHeartbeat(beat, session, std::nullopt, std::nullopt, 8, now);
    EXPECT_FALSE(noGeometry.lastSeen);
    // Session, epoch and sequence would all pass, which leaves the kind as the reason for the
    // rejection.
    auto move = event(InputKind::mouseMove, 2);
    ViewerPresence moves;
    moves.noteHeartbeat(move, session, preVideo, epoch, 9, now);
    EXPECT_FALSE(moves.lastSeen) << "only heartbeats count while the picture is off";
}

// The record's edges, each from a record that already heard sequence 4 on
// both channels at uptime 10.
TEST(ViewerPresenceTest, EdgesOfBothOperations) {
    ViewerPresence heard;
    heard.reliableSequence = 4;
    heard.pointerSequence = 4;
    heard.lastSeen = 10;
    // reliable and pointer choose the bool of noteInput, and control chooses noteHeartbeat.
    enum Via { reliable, pointer, control };
    // Builds an expected record from a copy of heard, so a row states just the fields that change.
    auto with = [&](auto change) {
        ViewerPresence p = heard;
        change(p);
        return p;
    };
    auto beat = [](std::uint64_t sequence, std::int64_t age, std::optional<bool> away = std::nullopt) {
        auto e = event(InputKind::heartbeat, sequence, age);
        e.viewerBackgrounded = away;
        return e;
    };
    auto otherEpoch = beat(5, 0);
    otherEpoch.epoch = UUID::random();
    const struct {
        const char* what;
        InputEvent e;
        Via via;
        ViewerPresence after;
    } cases[] = {
        {"2001 ms behind the host's clock", beat(5, 2001), control, heard},
        {"250 ms ahead of the host's clock", beat(5, -250), control, with([](ViewerPresence& p) {
             p.reliableSequence = 5;
             p.lastSeen = 20;
         })},
        {"the same sequence again", beat(4, 0), control, heard},
        {"the same sequence again on the input channel", beat(4, 0), reliable, heard},
        {"a pointer-channel mouseDown", event(InputKind::mouseDown, 9), pointer, heard},
        {"a newer pointer-channel mouseMove", event(InputKind::mouseMove, 9), pointer, with([](ViewerPresence& p) {
             p.pointerSequence = 9;
             p.lastSeen = 20;
         })},
        {"a reliable mouseMove raises both", event(InputKind::mouseMove, 6), reliable, with([](ViewerPresence& p) {
             p.reliableSequence = 6;
             p.pointerSequence = 6;
             p.lastSeen = 20;
         })},
        {"a backgrounded heartbeat sets 60 s", beat(5, 0, true), control, with([](ViewerPresence& p) {
             p.reliableSequence = 5;
             p.lastSeen = 20;
             p.backgroundUntil = 80;
         })},
        {"a heartbeat of neither epoch", otherEpoch, control, heard},
        {"a mouseMove sent as a control heartbeat", event(InputKind::mouseMove, 5), control, heard},
    };
    for (const auto& c : cases) {
        ViewerPresence p = heard;
        // Uptime 20 differs from the 10 in heard, so a counted event shows as lastSeen 20, and a
        // backgrounded one as 20 + 60 = 80.
        if (c.via == control) p.noteHeartbeat(c.e, session, preVideo, epoch, 20, now);
        else p.noteInput(c.e, session, epoch, c.via == pointer, 20, now);
        EXPECT_EQ(p, c.after) << c.what;
    }
    // The grace period is kept by the next backgrounded heartbeat and cleared by one without the flag.
    ViewerPresence away = heard;
    away.noteHeartbeat(beat(5, 0, true), session, std::nullopt, epoch, 20, now);
    // Had this heartbeat restarted the grace period, the deadline would be 50 + 60 = 110 and not
    // 80.
    away.noteHeartbeat(beat(6, 0, true), session, std::nullopt, epoch, 50, now);
    EXPECT_EQ(away.backgroundUntil, std::optional(80.0));
    away.noteHeartbeat(beat(7, 0, false), session, std::nullopt, epoch, 51, now);
    EXPECT_FALSE(away.backgroundUntil);
}

} // namespace
} // namespace Kaldrevian
