/*
 * Tests the text-focus exchange through an input sender on a fake channel: a sent click arms the
 * policy, and answers are then tried against it. The clock is virtual, so the two-second window is
 * tested right at its edge. Slot and answer context point at the fixture's ready, so a test
 * changes the session by editing that record in place.
 */
#include "WindowsRemoteClient/Protocol/TextFocus.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Settings.h"
#include "testing/FakeWindowsControlChannel.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;
using K = InputKind;

namespace {

const UUID kFocusSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");

struct TextFocus : ::testing::Test {
    Platform::ScopedVirtualClock clock;
    Testing::TempDir dir;
    Platform::UserDefaults defaults{dir / "defaults.json"};
    SessionReady ready = [] {
        auto r = Fixture::ready();
        r.desktopInputVersion = 1;
        r.windowsKeyboardVersion = 2;
        r.windowsTextFocusVersion = 1;
        return r;
    }();
    Testing::FakeWindowsControlChannel channel;
    WindowsTextFocusPolicy policy;
    // Both callbacks read the fixture on each call, so changes to ready or defaults reach the slot
    // without setting it up again.
    WindowsTextFocusSlot slot{policy, [this] { return &ready; }, [this] { return automaticKeyboardEnabled(defaults); }};
    WindowsInputSender sender;
    void SetUp() override {
        sender.setSession({&ready, kFocusSession, &channel, nullptr});
        sender.setTextFocusHints(&slot);
    }
    WindowsTextFocusPolicy::AnswerContext answerContext() {
        WindowsTextFocusPolicy::AnswerContext c;
        // connected and ready start out as values that refuse answers, so they must be filled in;
        // fields not set here keep defaults that permit them.
        c.connected = true, c.ready = &ready, c.automaticKeyboard = automaticKeyboardEnabled(defaults), c.uptime = Platform::uptimeSeconds();
        return c;
    }
};

} // namespace

TEST_F(TextFocus, HintsOnlyOnTheThreeKindsWithVersion1) {
    for (auto k : {K::leftClick, K::doubleClick, K::mouseUp}) EXPECT_TRUE(WindowsTextFocusPolicy::wantsHints(k, 1, true));
    for (auto k : {K::mouseDown, K::rightClick, K::mouseMove, K::keyDown, K::scroll})
        EXPECT_FALSE(WindowsTextFocusPolicy::wantsHints(k, 1, true));
    EXPECT_FALSE(WindowsTextFocusPolicy::wantsHints(K::leftClick, 2, true));
    EXPECT_FALSE(WindowsTextFocusPolicy::wantsHints(K::leftClick, std::nullopt, true));
    EXPECT_FALSE(WindowsTextFocusPolicy::wantsHints(K::leftClick, 1, false));

    sender.pointerAction(K::leftClick, {0.5, 0.5}, {});
    EXPECT_EQ(channel.inputs().back().second.acceptsTextFocusHints, true);
    EXPECT_FALSE(channel.inputs().back().second.acceptsTextFocusRegions);
    sender.pointerAction(K::mouseDown, {0.5, 0.5}, {});
    EXPECT_FALSE(channel.inputs().back().second.acceptsTextFocusHints) << "absent, never false";
    ready.windowsTextFocusVersion = 2;
    // The first click armed the policy; without this its epoch would still be there and the last
    // check could not tell whether the new click armed it.
    policy.disarm();
    sender.pointerAction(K::leftClick, {0.5, 0.5}, {});
    EXPECT_FALSE(channel.inputs().back().second.acceptsTextFocusHints);
    EXPECT_FALSE(policy.epoch) << "not armed";
}

TEST_F(TextFocus, AnswersWithinTwoSeconds) {
    sender.pointerAction(K::leftClick, {0.5, 0.5}, {});
    ASSERT_TRUE(policy.epoch);
    clock->advance(Platform::seconds(1));
    auto first = policy.takeAnswer(true, answerContext());
    // Taking an answer does not use up the arming, so a second one at the same moment is taken
    // too, under a new id.
    auto second = policy.takeAnswer(true, answerContext());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id, second->id) << "two answers are two events";
    clock->advance(Platform::seconds(1));
    EXPECT_TRUE(policy.takeAnswer(false, answerContext())) << "2.0 s is taken";
    clock->advance(Platform::milliseconds(10));
    EXPECT_FALSE(policy.takeAnswer(false, answerContext())) << "2.01 s is not";
}

TEST_F(TextFocus, AnswersDropped) {
    sender.pointerAction(K::leftClick, {0.5, 0.5}, {});
    ready.geometry.epoch = Fixture::kOtherEpoch;
    EXPECT_FALSE(policy.takeAnswer(true, answerContext())) << "a new epoch";
    // The mismatch did not disarm: with the old epoch back, the same policy accepts again.
    ready.geometry.epoch = Fixture::kEpoch;
    EXPECT_TRUE(policy.takeAnswer(true, answerContext()));
    sender.releaseAll(false);
    EXPECT_FALSE(policy.takeAnswer(true, answerContext())) << "a releaseAll disarms";
    // Armed afresh, as each row must be refused for its own reason and not for a missing epoch.
    sender.pointerAction(K::leftClick, {0.5, 0.5}, {});
    struct Row {
        const char* name;
        std::function<void(WindowsTextFocusPolicy::AnswerContext&, SessionReady&)> change;
    };
    for (const auto& row : std::vector<Row>{
             {"ending", [](auto& c, auto&) { c.ending = true; }},
             {"background", [](auto& c, auto&) { c.foreground = false; }},
             {"mode change pending", [](auto& c, auto&) { c.sessionModeChangePending = true; }},
             {"display fit pending", [](auto& c, auto&) { c.displayFitPending = true; }},
             {"no control", [](auto&, auto& r) { r.capabilities.control = false; }},
             {"keyboard 0", [](auto&, auto& r) { r.windowsKeyboardVersion.reset(); }},
             {"screenLocked absent", [](auto&, auto& r) { r.screenLocked.reset(); }}}) {
        auto saved = ready;
        auto c = answerContext();
        // c.ready points at the member ready, so a row that edits the record is seen through c as
        // well. The saved copy is put back before the next row.
        row.change(c, ready);
        EXPECT_FALSE(policy.takeAnswer(true, c)) << row.name;
        ready = saved;
    }
    // Shows that the policy stayed armed and in time through the rows above.
    EXPECT_TRUE(policy.takeAnswer(true, answerContext()));
    // The preference off: no hint request and no answers.
    defaults.set("viewer.automaticKeyboard", false);
    EXPECT_FALSE(policy.takeAnswer(true, answerContext()));
    // Emptied so that back() cannot return an earlier click.
    channel.sent.clear();
    sender.pointerAction(K::leftClick, {0.5, 0.5}, {});
    EXPECT_FALSE(channel.inputs().back().second.acceptsTextFocusHints);
}

TEST_F(TextFocus, AFailedSendDoesNotArm) {
    channel.buffered["control-reliable"] = 65'536;
    sender.pointerAction(K::leftClick, {0.5, 0.5}, {});
    // Arming follows a successful send, so a click that never left opens no window for an answer.
    EXPECT_FALSE(policy.epoch);
    channel.buffered.clear();
    sender.pointerAction(K::leftClick, {0.5, 0.5}, {});
    EXPECT_EQ(policy.epoch, Fixture::kEpoch);
    // The clock is not advanced between the click and this line, so the deadline can be compared
    // exactly.
    EXPECT_EQ(policy.deadline, Platform::uptimeSeconds() + 2);
}
