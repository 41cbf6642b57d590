// The release owed after a refused send, against a sender the test scripts.
#include "Kaldrevian/ViewerInput/DesktopInputDelivery.h"

#include <gtest/gtest.h>
#include <deque>
#include <vector>

namespace Kaldrevian {
namespace {

// Stands in for the peer. Answers are used up in order, and once they run out each further send is
// taken, so a script lists the refusals at its start and nothing more. The function from sender()
// holds a pointer to this object, which must therefore outlive it.
struct ScriptedSender {
    std::deque<bool> answers; // one per send; true when empty
    std::vector<InputEvent> sent;
    DesktopInputDelivery::Sender sender() {
        return [this](const InputEvent& e) {
            // Recorded before the answer is chosen, so the size of sent counts attempts, refused
            // ones included. A dropped event shows up as a size that does not grow.
            sent.push_back(e);
            if (answers.empty()) return true;
            bool ok = answers.front();
            answers.pop_front();
            return ok;
        };
    }
};

const UUID session = UUID::random();
const UUID epochA = UUID::random();
const UUID epochB = UUID::random();

// Fills fields that a bare release must not carry, such as modifiers 8 on each event and
// acceptsHostPointer on a heartbeat, so that a copy made by mistake would be seen.
InputEvent event(InputKind kind, std::uint64_t sequence, const UUID& epoch = epochA) {
    InputEvent e;
    e.sessionID = session;
    e.epoch = epoch;
    e.sequence = sequence;
    e.kind = kind;
    // Each sequence gets its own stamp, for example 4 gives 1,000,004, so a release that took
    // another event's stamp would not compare equal.
    e.createdAtMS = 1'000'000 + std::int64_t(sequence);
    if (kind == InputKind::keyDown || kind == InputKind::keyUp) e.keyCode = 0;
    e.modifiers = KeyModifiers{8};
    e.acceptsHostPointer = kind == InputKind::heartbeat ? std::optional<bool>(true) : std::nullopt;
    return e;
}

TEST(DesktopInputDelivery, WhichRefusedKindsLeaveAReleaseOwed) {
    struct Case {
        InputKind kind;
        bool arms;
    };
    const Case cases[] = {
        {InputKind::keyDown, true},          {InputKind::keyUp, true},         {InputKind::mouseDown, true},
        {InputKind::leftClick, true},        {InputKind::scroll, true},        {InputKind::textInput, true},
        {InputKind::inputSourceToggle, true}, {InputKind::gamepad, true},      {InputKind::releaseAll, true},
        {InputKind::mouseMove, false},       {InputKind::mouseDelta, false},   {InputKind::inputSourceQuery, false},
        {InputKind::heartbeat, false},
    };
    for (const auto& c : cases) {
        // A new delivery for each kind, because a release left pending by one case would hold back
        // or rewrite the event of the next.
        DesktopInputDelivery d;
        ScriptedSender s{{false}};
        EXPECT_FALSE(d.send(event(c.kind, 1), s.sender()));
        ASSERT_EQ(s.sent.size(), 1u);
        EXPECT_EQ(d.pendingRelease.has_value(), c.arms) << int(c.kind);
        if (c.arms) {
            EXPECT_EQ(*d.pendingRelease, (std::pair<UUID, UUID>{session, epochA}));
        }
    }
}

TEST(DesktopInputDelivery, APendingReleaseHoldsBackInputUntilAHeartbeatCarriesIt) {
    DesktopInputDelivery d;
    ScriptedSender s{{false}};
    EXPECT_FALSE(d.send(event(InputKind::keyDown, 1), s.sender()));
    ASSERT_TRUE(d.pendingRelease);
    // Pointer motion of the same session and epoch is dropped unsent.
    EXPECT_FALSE(d.send(event(InputKind::mouseMove, 2), s.sender()));
    // Even the keyUp of the refused key is held back; the release still owed covers it.
    EXPECT_FALSE(d.send(event(InputKind::keyUp, 3), s.sender()));
    EXPECT_EQ(s.sent.size(), 1u);
    // The heartbeat goes out as the bare release with its own number and stamp.
    const InputEvent beat = event(InputKind::heartbeat, 4);
    // The answer is false although the script is used up and the peer takes the message: what went
    // out was the release, not the heartbeat.
    EXPECT_FALSE(d.send(beat, s.sender()));
    ASSERT_EQ(s.sent.size(), 2u);
    const InputEvent& r = s.sent[1];
    EXPECT_EQ(r.kind, InputKind::releaseAll);
    EXPECT_EQ(r.sessionID, session);
    EXPECT_EQ(r.epoch, epochA);
    EXPECT_EQ(r.sequence, 4u);
    EXPECT_EQ(r.createdAtMS, beat.createdAtMS);
    EXPECT_EQ(r.modifiers, KeyModifiers{});
    EXPECT_EQ(r.deltaX, 0);
    EXPECT_EQ(r.deltaY, 0);
    EXPECT_FALSE(r.acceptsHostPointer);
    EXPECT_FALSE(r.keyCode);
    EXPECT_FALSE(d.pendingRelease);
    // And input flows again.
    EXPECT_TRUE(d.send(event(InputKind::keyDown, 5), s.sender()));
    EXPECT_EQ(s.sent.back().kind, InputKind::keyDown);
}

TEST(DesktopInputDelivery, AReleaseWhilePendingIsRebuiltAndAnswersTrue) {
    DesktopInputDelivery d;
    ScriptedSender s{{false}};
    d.send(event(InputKind::mouseDown, 1), s.sender());
    ASSERT_TRUE(d.pendingRelease);
    InputEvent release = event(InputKind::releaseAll, 2);
    // A value other than the helper's 8. The empty modifiers checked below show that the caller's
    // releaseAll is not forwarded as it stands but rebuilt.
    release.modifiers = KeyModifiers{3};
    EXPECT_TRUE(d.send(release, s.sender()));
    ASSERT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(s.sent[1].kind, InputKind::releaseAll);
    EXPECT_EQ(s.sent[1].sequence, 2u);
    EXPECT_EQ(s.sent[1].modifiers, KeyModifiers{});
    EXPECT_FALSE(d.pendingRelease);
}

TEST(DesktopInputDelivery, ARefusedResendKeepsTheReleasePending) {
    DesktopInputDelivery d;
    // The first refusal arms the slot and the second hits the release itself. The third send finds
    // the script empty and is taken.
    ScriptedSender s{{false, false}};
    d.send(event(InputKind::keyDown, 1), s.sender());
    EXPECT_FALSE(d.send(event(InputKind::releaseAll, 2), s.sender()));
    EXPECT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(*d.pendingRelease, (std::pair<UUID, UUID>{session, epochA}));
    // False here comes from the heartbeat rule and not from a refusal, as the cleared slot on the
    // next line shows.
    EXPECT_FALSE(d.send(event(InputKind::heartbeat, 3), s.sender()));
    EXPECT_FALSE(d.pendingRelease);
}

TEST(DesktopInputDelivery, AnEventOfAnotherEpochGoesOutAndForgetsTheRelease) {
    DesktopInputDelivery d;
    ScriptedSender s{{false}};
    d.send(event(InputKind::keyDown, 1), s.sender());
    // Same session but another epoch, so the pair no longer matches and the keyDown goes out
    // unchanged.
    EXPECT_TRUE(d.send(event(InputKind::keyDown, 2, epochB), s.sender()));
    EXPECT_EQ(s.sent.back().kind, InputKind::keyDown);
    EXPECT_EQ(s.sent.back().epoch, epochB);
    EXPECT_FALSE(d.pendingRelease);
    // Another session likewise.
    ScriptedSender refusing{{false}};
    // Arms the slot again under session and epochA, this time through a second sender; the debt
    // lives in the delivery, not in the sender.
    d.send(event(InputKind::keyDown, 3), refusing.sender());
    ASSERT_TRUE(d.pendingRelease);
    // A mouseMove would be dropped if the slot matched, so its going out proves that the session
    // is compared as well as the epoch.
    InputEvent other = event(InputKind::mouseMove, 4);
    other.sessionID = UUID::random();
    ScriptedSender s2;
    EXPECT_TRUE(d.send(other, s2.sender()));
    EXPECT_FALSE(d.pendingRelease);
}

} // namespace
} // namespace Kaldrevian
