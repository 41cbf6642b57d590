/*
 * Drives one WindowsInputSender against a fake control channel and checks what comes out: the
 * outcome returned to the caller, and the order, labels and fields of the events the channel took.
 * The fixture owns the ready record, the input clock and the channel, and the sender reads them
 * through pointers, so a test changes a right, a version or a buffer level in place and the next
 * send sees it. Time is virtual and stands still unless a test advances it, which lets stamps be
 * compared exactly. Held keys, held modifiers and the counter carry over from one send to the next
 * within a test, so most assertions depend on the calls above them.
 */
#include "WindowsRemoteClient/Protocol/InputSender.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "testing/FakeWindowsControlChannel.h"

#include <gtest/gtest.h>

#include <functional>

using namespace WindowsRemoteClient;
using K = InputKind;
using O = WindowsSendOutcome;

namespace {

const UUID kSenderSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
const NormalizedPoint kMid{0.5, 0.5};

// The sender is declared last, so it is destroyed before the channel, ready record and clock it
// points to. The virtual clock is declared first so that it is in place before the other members
// are built.
struct Senders : ::testing::Test {
    Platform::ScopedVirtualClock clock;
    Testing::FakeWindowsControlChannel channel;
    // Starts with the versions and rights the tests need switched on; a test then takes single
    // ones away. windowsInputClockVersion is not set here, and the input clock gate is tested only
    // after setting it.
    SessionReady ready = [] {
        auto r = Fixture::ready();
        r.desktopInputVersion = 1;
        r.windowsKeyboardVersion = 2;
        r.windowsKeyboardExtensionVersion = 1;
        r.supportsGamepad = true;
        r.windowsPenVersion = 1;
        return r;
    }();
    WindowsInputClock inputClock;
    WindowsInputSender sender;

    void SetUp() override { attach(); }
    // Passes addresses, not copies, of the ready record, channel and clock. That is why later
    // edits to `ready` take effect without attaching again.
    void attach() { sender.setSession({&ready, kSenderSession, &channel, &inputClock}); }
    std::vector<std::pair<std::string, InputEvent>> inputs() const { return channel.inputs(); }
    // Reduces the sent events to their key traffic, such as "down 65" or "up 16". Events without a
    // key code are skipped, so a test that also cares where the click or text went must look at
    // inputs() as well.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& [_, e] : inputs())
            if (e.windowsKeyCode) out.push_back((e.kind == K::keyDown ? "down " : "up ") + std::to_string(*e.windowsKeyCode));
        return out;
    }
    // A label refuses once its waiting bytes reach the limit, not only past it, so filling both to
    // exactly 65,536 and 2,048 is enough to turn ordinary events away on either one.
    void refuseEverything() {
        channel.buffered["control-reliable"] = 65'536;
        channel.buffered["pointer-fast"] = 2'048;
    }
};

// Answers every hint question with `wants` and counts the calls, so a test can tell that arming
// followed a send and that clearing happened once.
struct RecordingHints : WindowsTextFocusHints {
    bool wants = true;
    int armed = 0, cleared = 0;
    bool wantsHints(InputKind) const override { return wants; }
    void arm(InputKind) override { ++armed; }
    void clear() override { ++cleared; }
};

// Returns whatever flags the test assigned last, so a heartbeat can be checked against a device
// state changed between two sends.
struct FixedPlayback : WindowsPlaybackFlagsReader {
    Flags flags;
    Flags read() const override { return flags; }
};

} // namespace

TEST_F(Senders, SequenceChannelsAndStamps) {
    EXPECT_EQ(sender.pointerAction(K::mouseMove, kMid, {}).outcome, O::sent);
    EXPECT_EQ(sender.pointerAction(K::leftClick, kMid, {}).outcome, O::sent);
    EXPECT_EQ(sender.relativeMotion(5000, -3, {}).outcome, O::sent);
    EXPECT_EQ(sender.scroll(0, 2, {}).outcome, O::sent);
    EXPECT_EQ(sender.mouseButton(3, true, kMid, 1, false, {}).outcome, O::sent);
    auto in = inputs();
    // No modifiers were wanted or held, so no key events slip in between: five calls give exactly
    // five events.
    ASSERT_EQ(in.size(), 5u);
    const std::vector<std::string> labels{"pointer-fast", "control-reliable", "pointer-fast", "control-reliable", "control-reliable"};
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The counter is raised before it is read, so the first event after a fresh start has
        // sequence 1, not 0.
        EXPECT_EQ(in[i].second.sequence, i + 1);
        EXPECT_EQ(in[i].first, labels[i]) << i;
        EXPECT_EQ(in[i].second.sessionID, kSenderSession);
        EXPECT_EQ(in[i].second.epoch, Fixture::kEpoch);
        EXPECT_EQ(in[i].second.modifiers.rawValue, 0u);
        EXPECT_EQ(in[i].second.createdAtMS, Platform::wallMilliseconds());
    }
    EXPECT_EQ(in[2].second.deltaX, 1000) << "clamped";
    // Buttons 3 and 4 have no kinds of their own: button 3 goes out as the auxiliary kind with its
    // number in mouseButton.
    EXPECT_EQ(in[4].second.kind, K::auxiliaryMouseDown);
    EXPECT_EQ(in[4].second.mouseButton, 3);
    // The clock offset of the ready record moves the wall stamp; the counter rises for dropped events too.
    sender.takeClockOffset(Platform::wallSecondsSince1970() * 1000 + 2500.7, Platform::wallSecondsSince1970() * 1000);
    // An x of 1.5 lies outside the normalized range, so the event is built, numbered 6 and then
    // refused. The PC therefore sees a gap, 5 then 7, rather than a reused number.
    EXPECT_EQ(sender.pointerAction(K::mouseMove, {1.5, 0}, {}).outcome, O::dropped);
    EXPECT_EQ(sender.inputCounter(), 6u);
    sender.pointerAction(K::mouseMove, kMid, {});
    EXPECT_EQ(inputs().back().second.sequence, 7u);
    // Stamps are whole milliseconds and the fraction is cut, not rounded: an offset of 2500.7 adds
    // 2500, not 2501.
    EXPECT_EQ(inputs().back().second.createdAtMS, Platform::wallMilliseconds() + 2500);
}

TEST_F(Senders, Text) {
    // Text is cut into chunks of at most 256 bytes, sent in order as separate events: 600 = 256 +
    // 256 + 88.
    ASSERT_EQ(sender.text(std::string(600, 'x')).outcome, O::sent);
    std::vector<std::size_t> sizes;
    for (const auto& [label, e] : inputs()) {
        EXPECT_EQ(label, "control-reliable");
        EXPECT_EQ(e.kind, K::textInput);
        sizes.push_back(e.text->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 88}));
    channel.sent.clear();
    std::string hangul;
    // This syllable takes 3 bytes in UTF-8, so the text is 300 bytes. A chunk holds 85 whole
    // syllables, 255 bytes; the 256th byte would split the next one, so the remaining 45 bytes go
    // in a second chunk.
    for (int i = 0; i < 100; ++i) hangul += "가";
    sender.text(hangul);
    ASSERT_EQ(inputs().size(), 2u);
    EXPECT_EQ(inputs()[0].second.text->size(), 255u) << "no scalar is split";
    EXPECT_EQ(inputs()[0].second.text.value() + inputs()[1].second.text.value(), hangul);
    channel.sent.clear();
    // 8,192 bytes is the most one call may carry. One byte more is dropped whole, with a notice
    // for the user, and the session goes on.
    auto tooLong = sender.text(std::string(8193, 'x'));
    EXPECT_EQ(tooLong.outcome, O::dropped);
    EXPECT_EQ(tooLong.text, "한 번에 8KB 이하의 텍스트를 입력해 주세요.");
    EXPECT_EQ(sender.text("").outcome, O::dropped);
    // The length is given because a string built from the literal alone would end at the zero byte
    // and test plain "a" instead.
    EXPECT_EQ(sender.text(std::string("a\0b", 3)).outcome, O::dropped);
    EXPECT_TRUE(channel.sent.empty());
    // Held keys are released before text.
    sender.key(65, true, false, std::nullopt, {});
    channel.sent.clear();
    sender.text("hello");
    // Only the release shows up here because text events have no key code; that the text is the
    // last event proves the release went first.
    EXPECT_EQ(keys(), (std::vector<std::string>{"up 65"}));
    EXPECT_EQ(inputs().back().second.text, "hello");
}

TEST_F(Senders, KeyTapsWhileModifiersAreHeld) {
    sender.key(17, true, false, std::nullopt, {}); // Control held on the PC
    channel.sent.clear();
    sender.text("a");
    // With Control held, a single character that has a key is sent as a press and release of that
    // key, so the PC can read it as a shortcut. Control itself stays down: there is no "up 17".
    EXPECT_EQ(keys(), (std::vector<std::string>{"down 65", "up 65"}));
    // The third entry is a digit in Unicode but not in ASCII, so a test for digits in general
    // would wrongly turn it into a key.
    for (const char* t : {"é", "가", "٣"}) {
        // Sending the previous text released Control, so it has to be pressed again for each
        // round.
        sender.key(17, true, false, std::nullopt, {});
        channel.sent.clear();
        sender.text(t);
        // Not a key: the held keys are released and the text goes as text.
        EXPECT_EQ(keys(), (std::vector<std::string>{"up 17"})) << t;
        ASSERT_EQ(inputs().size(), 2u) << t;
        EXPECT_EQ(inputs()[1].second.kind, K::textInput) << t;
        EXPECT_EQ(inputs()[1].second.text, t);
    }
    sender.key(17, true, false, std::nullopt, {});
    // Letters map to their uppercase code whatever their case, and "Z" adds no Shift press. As
    // these are key taps, Control survives from one row to the next and is pressed only once,
    // before the loop.
    for (auto [t, code] : std::vector<std::pair<const char*, int>>{{"Z", 90}, {"7", 55}, {" ", 32}, {"\t", 9}, {"\n", 13}}) {
        channel.sent.clear();
        sender.text(t);
        EXPECT_EQ(keys(), (std::vector<std::string>{"down " + std::to_string(code), "up " + std::to_string(code)})) << code;
    }
}

TEST_F(Senders, ModifierSync) {
    sender.pointerAction(K::mouseDown, kMid, {16, 17});
    EXPECT_EQ(keys(), (std::vector<std::string>{"down 16", "down 17"}));
    channel.sent.clear();
    // Held is {16, 17} and wanted is {17, 18}: 16 is lifted, 18 is pressed, and 17, in both sets,
    // produces no event. The mouseUp follows once the modifiers match.
    sender.pointerAction(K::mouseUp, kMid, {17, 18});
    EXPECT_EQ(keys(), (std::vector<std::string>{"up 16", "down 18"})) << "lifts before presses";
    EXPECT_EQ(inputs().back().second.kind, K::mouseUp);
    channel.sent.clear();
    // A scroll restores what was held before it.
    sender.scroll(0, 1, {});
    // The scroll wants no modifiers, so 17 and 18 are lifted before it and pressed again after it.
    // Other pointer actions leave the PC with the modifiers they asked for instead.
    EXPECT_EQ(keys(), (std::vector<std::string>{"up 17", "up 18", "down 17", "down 18"}));
    EXPECT_EQ(sender.heldModifiers(), (WindowsInputSender::Modifiers{17, 18}));
    // A left variant held as a key counts as its modifier.
    channel.sent.clear();
    sender.key(160, true, false, std::nullopt, {17, 18});
    EXPECT_EQ(sender.heldModifiers(), (WindowsInputSender::Modifiers{16, 17, 18}));
    sender.relativeMotion(1, 1, {17, 18});
    // The key press wanted what was already held, so only 160 went down. The motion then finds 16
    // held but not wanted, and lifts it by the generic code rather than by 160.
    EXPECT_EQ(keys(), (std::vector<std::string>{"down 160", "up 16"}));
    // A contract without the Windows key leaves 91 out.
    ready.windowsKeyboardVersion = 1, ready.windowsKeyboardExtensionVersion.reset();
    channel.sent.clear();
    sender.key(160, true, false, std::nullopt, {17, 18}); // 160 is not in version 1
    sender.pointerAction(K::leftClick, kMid, {});
    // There is no second "up 16": the earlier lift also ended the hold of 160, and the press of
    // 160 just above was dropped and left nothing held.
    EXPECT_EQ(keys(), (std::vector<std::string>{"up 17", "up 18"}));
}

TEST_F(Senders, KeysFollowThePCContract) {
    ready.windowsKeyboardVersion = 1, ready.windowsKeyboardExtensionVersion.reset();
    EXPECT_EQ(sender.key(96, true, false, std::nullopt, {}).outcome, O::dropped);
    ready.windowsKeyboardVersion = 2;
    EXPECT_EQ(sender.key(96, true, false, std::nullopt, {}).outcome, O::sent);
    // Keyboard version 2 admits 96 but not 124; that one also needs the extension version.
    EXPECT_EQ(sender.key(124, true, false, std::nullopt, {}).outcome, O::dropped);
    ready.windowsKeyboardExtensionVersion = 1;
    EXPECT_EQ(sender.key(124, true, false, WindowsScanCode{100, true}, {}).outcome, O::sent);
    EXPECT_EQ(inputs().back().second.windowsScanCode, 100);
    EXPECT_EQ(inputs().back().second.windowsExtended, true);
    EXPECT_EQ(sender.key(13, true, true, WindowsScanCode{28, true}, {}).outcome, O::sent);
    EXPECT_EQ(inputs().back().second.windowsKeypadEnter, true);
    // The key release sender sends each held key as pressed.
    channel.sent.clear();
    EXPECT_EQ(sender.releaseKeys().outcome, O::sent);
    // Keys were pressed as 96, 124, 13 but are released in the order of the held-key map. Each
    // release repeats the keypad flag and scan code of its press, so the PC lets go of the same
    // physical key.
    EXPECT_EQ(keys(), (std::vector<std::string>{"up 13", "up 96", "up 124"}));
    EXPECT_EQ(inputs()[0].second.windowsKeypadEnter, true);
    EXPECT_EQ(inputs()[2].second.windowsScanCode, 100);
    EXPECT_TRUE(sender.heldKeys().empty());
    // The extension counts only on top of version 2. Beside version 1 the pair is not accepted at
    // all, so even a plain letter key is dropped.
    ready.windowsKeyboardVersion = 1, ready.windowsKeyboardExtensionVersion = 1;
    EXPECT_EQ(sender.key(65, true, false, std::nullopt, {}).outcome, O::dropped);
    ready.windowsKeyboardVersion.reset(), ready.windowsKeyboardExtensionVersion.reset();
    EXPECT_EQ(sender.key(65, true, false, std::nullopt, {}).outcome, O::dropped);
}

TEST_F(Senders, RefusalOutcomes) {
    namespace T = WindowsInputText;
    // One sender call made on a full channel. A null `text` means the result's text is not
    // checked, not that it must be empty.
    struct Row {
        const char* name;
        std::function<WindowsSendResult(WindowsInputSender&)> send;
        O outcome;
        const char* text;
    };
    // A refused move, click or scroll is merely lost, but a lost release would leave a button or
    // key down on the PC, so those end the session. In the "modifier press" row 16 has to go down
    // before 65, so its own failure text comes back, not the keyboard one.
    const std::vector<Row> rows = {
        {"move", [](auto& s) { return s.pointerAction(K::mouseMove, kMid, {}); }, O::dropped, nullptr},
        {"down", [](auto& s) { return s.pointerAction(K::mouseDown, kMid, {}); }, O::dropped, nullptr},
        {"click", [](auto& s) { return s.pointerAction(K::leftClick, kMid, {}); }, O::dropped, nullptr},
        {"pointer mouseUp", [](auto& s) { return s.pointerAction(K::mouseUp, kMid, {}); }, O::endSession, T::inputStopped},
        {"button", [](auto& s) { return s.mouseButton(1, false, kMid, 1, false, {}); }, O::endSession, T::inputStopped},
        {"relative", [](auto& s) { return s.relativeMotion(1, 1, {}); }, O::dropped, nullptr},
        {"scroll", [](auto& s) { return s.scroll(1, 1, {}); }, O::dropped, nullptr},
        {"toggle", [](auto& s) { return s.inputSourceToggle(); }, O::endSession, T::inputStopped},
        {"pen", [](auto& s) { return s.pen(K::mouseMove, kMid, WindowsPenSample{0.5, 0, 0, false}); }, O::endSession, T::inputStopped},
        {"key", [](auto& s) { return s.key(65, true, false, std::nullopt, {}); }, O::endSession, T::keyboardStopped},
        {"modifier press", [](auto& s) { return s.key(65, true, false, std::nullopt, {16}); }, O::endSession, T::modifierPressFailed},
        {"key release", [](auto& s) { return s.releaseKeys(); }, O::endSession, T::keyReleaseStopped},
        {"text", [](auto& s) { return s.text("hello"); }, O::endSession, T::textStopped},
        {"releaseAll", [](auto& s) { return s.releaseAll(false); }, O::endSession, T::inputStopped},
        {"heartbeat", [](auto& s) { return s.heartbeat({}); }, O::dropped, nullptr},
        {"gamepad", [](auto& s) { return s.gamepad(Kaldrevian::RemoteGamepadPacket{}); }, O::dropped, nullptr},
    };
    for (const auto& row : rows) {
        channel.buffered.clear();
        // Clears what the previous row left held, while the attached session stays in use. Without
        // it a held key or modifier could add an event and change which text is returned.
        sender.startAttempt();
        // Must happen before the channel is filled: releaseKeys needs a held key to have something
        // that can be refused.
        if (std::string(row.name) == "key release") sender.key(65, true, false, std::nullopt, {});
        refuseEverything();
        channel.buffered["control-reliable"] = 65'536; // a game pad is refused at 4,096 too
        auto r = row.send(sender);
        EXPECT_EQ(r.outcome, row.outcome) << row.name;
        if (row.text) {
            EXPECT_EQ(r.text, row.text) << row.name;
        }
    }
    // Lifting a modifier.
    channel.buffered.clear();
    sender.startAttempt();
    sender.pointerAction(K::mouseDown, kMid, {16});
    refuseEverything();
    // A refused leftClick alone is only dropped. Here 16 must be lifted first, and failing at that
    // ends the session before the click is tried.
    auto lift = sender.pointerAction(K::leftClick, kMid, {});
    EXPECT_EQ(lift.outcome, O::endSession);
    EXPECT_EQ(lift.text, "수정키 해제에 실패해 연결을 종료했습니다.");
    // A text whose later chunk is refused stops there.
    channel.buffered.clear();
    channel.sent.clear();
    sender.startAttempt();
    // Accepts the first message and refuses the rest. Of the three chunks that 600 bytes need, one
    // arrives, the second is refused and ends the session, and the third is not recorded either.
    struct Countdown : Testing::FakeWindowsControlChannel {
        int left = 1;
        bool sendControl(const ControlMessage& m, std::string_view l) override { return left-- > 0 && FakeWindowsControlChannel::sendControl(m, l); }
    } limited;
    sender.setSession({&ready, kSenderSession, &limited, &inputClock});
    EXPECT_EQ(sender.text(std::string(600, 'y')).outcome, O::endSession);
    EXPECT_EQ(limited.inputs().size(), 1u);
}

TEST_F(Senders, RightsGate) {
    ready.capabilities.control = false;
    sender.key(65, true, false, std::nullopt, {});
    EXPECT_EQ(sender.pointerAction(K::mouseMove, kMid, {}).outcome, O::dropped);
    EXPECT_EQ(sender.pointerAction(K::leftClick, kMid, {}).outcome, O::dropped);
    EXPECT_EQ(sender.mouseButton(0, true, kMid, 1, false, {}).outcome, O::dropped);
    EXPECT_EQ(sender.scroll(0, 1, {}).outcome, O::dropped);
    EXPECT_EQ(sender.text("x").outcome, O::dropped);
    EXPECT_EQ(sender.key(66, true, false, std::nullopt, {}).outcome, O::dropped);
    EXPECT_EQ(sender.inputSourceToggle().outcome, O::dropped);
    EXPECT_EQ(sender.gamepad(Kaldrevian::RemoteGamepadPacket{}).outcome, O::dropped);
    EXPECT_TRUE(channel.sent.empty());
    // Releases pass without the control right, so taking the right away cannot strand a key. The
    // press of 65 above was dropped, so the release does not depend on the key being recorded as
    // held.
    EXPECT_EQ(sender.key(65, false, false, std::nullopt, {}).outcome, O::sent);
    EXPECT_EQ(sender.releaseAll(false).outcome, O::sent);
    EXPECT_EQ(sender.heartbeat({}).outcome, O::sent);
    // The key release, the release of everything and the heartbeat, one event apiece.
    EXPECT_EQ(channel.sent.size(), 3u);
    ready.capabilities.control = true;
    // Control is back but desktop input is not: mouse, scroll and text stay blocked, while the
    // game pad answers to its own flag.
    ready.desktopInputVersion.reset();
    EXPECT_EQ(sender.scroll(0, 1, {}).outcome, O::dropped);
    EXPECT_EQ(sender.text("x").outcome, O::dropped);
    EXPECT_EQ(sender.pointerAction(K::leftClick, kMid, {}).outcome, O::dropped);
    EXPECT_EQ(sender.gamepad(Kaldrevian::RemoteGamepadPacket{}).outcome, O::sent) << "the game pad is not desktop input";
    ready.supportsGamepad.reset();
    EXPECT_EQ(sender.gamepad(Kaldrevian::RemoteGamepadPacket{}).outcome, O::dropped);
    ready.desktopInputVersion = 1;
    ready.windowsPenVersion.reset();
    EXPECT_EQ(sender.pen(K::mouseMove, kMid, {}).outcome, O::dropped);
}

TEST_F(Senders, BufferedLimits) {
    // Limits are exclusive: 4,095 waiting bytes let a game pad event through and 4,096 do not,
    // although both use the same label as the scroll that still passes.
    channel.buffered["control-reliable"] = 4'095;
    EXPECT_EQ(sender.gamepad(Kaldrevian::RemoteGamepadPacket{}).outcome, O::sent);
    channel.buffered["control-reliable"] = 4'096;
    EXPECT_EQ(sender.gamepad(Kaldrevian::RemoteGamepadPacket{}).outcome, O::dropped);
    EXPECT_EQ(sender.scroll(0, 1, {}).outcome, O::sent) << "other input may wait up to 65,536 bytes";
    channel.buffered["pointer-fast"] = 2'047;
    EXPECT_EQ(sender.pointerAction(K::mouseMove, kMid, {}).outcome, O::sent);
    channel.buffered["pointer-fast"] = 2'048;
    EXPECT_EQ(sender.pointerAction(K::mouseMove, kMid, {}).outcome, O::dropped);
    // With an exclusive limit of 1, such a message goes only when nothing at all is waiting on the
    // channel.
    EXPECT_EQ(bufferedLimit("windowsAutomaticFeedback", std::nullopt, std::nullopt, "control-reliable"), 1u);
    EXPECT_EQ(bufferedLimit("hostPointer", std::nullopt, std::nullopt, "control-reliable"), 1u);
    EXPECT_EQ(bufferedLimit("videoTiming", std::nullopt, std::nullopt, "control-reliable"), 1u);
    EXPECT_EQ(bufferedLimit("windowsS2Control", "feedback", std::nullopt, "control-reliable"), 1u);
    EXPECT_EQ(bufferedLimit("windowsS2Control", "pong", std::nullopt, "control-reliable"), 1u);
    // The type alone does not decide: within windowsS2Control, feedback and pong get 1 while this
    // one gets the ordinary limit of its label.
    EXPECT_EQ(bufferedLimit("windowsS2Control", "fallbackReady", std::nullopt, "control-reliable"), 65'536u);
    // The game pad kind outranks the label; by label alone pointer-fast would give 2,048, as the
    // next line shows.
    EXPECT_EQ(bufferedLimit("input", std::nullopt, K::gamepad, "pointer-fast"), 4'096u);
    EXPECT_EQ(bufferedLimit("inputClockProbe", std::nullopt, std::nullopt, "pointer-fast"), 2'048u);
}

TEST_F(Senders, InputClockGate) {
    ready.windowsInputClockVersion = 1;
    std::vector<std::string> logged;
    // The observer writes into the local `logged`, so it must be removed before the test returns.
    int id = Platform::Log::addObserver([&](const Platform::Log::Record& r) { logged.push_back(r.line); });
    // Binding names the session and epoch but brings no reading of the PC's time, so ordinary
    // input is held back from here on.
    inputClock.bind(kSenderSession, Fixture::kEpoch, Platform::uptimeSeconds());
    EXPECT_EQ(sender.pointerAction(K::leftClick, kMid, {}).reason, "clock_pending");
    EXPECT_EQ(sender.releaseAll(false).outcome, O::sent) << "releases do not wait";
    // A PC slow to answer is waited for: no event goes on wall time.
    clock->advance(Platform::seconds(30));
    EXPECT_EQ(sender.pointerAction(K::leftClick, kMid, {}).reason, "clock_pending");
    EXPECT_EQ(sender.gamepad(Kaldrevian::RemoteGamepadPacket{}).reason, "clock_pending") << "the game pad stays held";
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](const std::string& l) { return l.find("input_clock_fallback") == 0; }), 0);
    // A usable reading stamps input in PC time.
    const double now = Platform::uptimeSeconds();
    auto p = inputClock.makeProbe(now, 1);
    ASSERT_TRUE(p);
    // The answer arrives at the same virtual instant as the probe, so there is no travel time to
    // allow for: PC time is exactly 5,000,000 ms at `now`, and events sent before the clock moves
    // carry that number.
    ASSERT_TRUE(inputClock.receive({p->sessionID, p->epoch, p->requestID, 5'000'000, 5'000'000}, now));
    sender.pointerAction(K::leftClick, kMid, {});
    EXPECT_EQ(inputs().back().second.createdAtMS, 5'000'000);
    EXPECT_EQ(sender.gamepad(Kaldrevian::RemoteGamepadPacket{}).outcome, O::sent);
    EXPECT_EQ(inputs().back().second.createdAtMS, 5'000'000);
    Platform::Log::removeObserver(id);
    for (const auto& l : logged) EXPECT_EQ(l.find("hello"), std::string::npos);
}

TEST_F(Senders, ReleaseAllHeartbeatAndHints) {
    RecordingHints hints;
    sender.setTextFocusHints(&hints);
    sender.pointerAction(K::mouseDown, kMid, {16});
    EXPECT_EQ(inputs().back().second.acceptsTextFocusHints, true);
    // The press of modifier 16 went out first, yet the count is 1: only the pointer event asked
    // for hints.
    EXPECT_EQ(hints.armed, 1);
    hints.wants = false;
    sender.pointerAction(K::mouseUp, kMid, {16});
    EXPECT_FALSE(inputs().back().second.acceptsTextFocusHints);
    sender.key(65, true, false, std::nullopt, {16});
    sender.setInputSourceRequestPending(true);
    channel.sent.clear();
    // Key 65, modifier 16, the pending input source request and the hints are all set beforehand
    // so that one call can be seen to clear them together.
    EXPECT_EQ(sender.releaseAll(true).outcome, O::sent);
    EXPECT_EQ(inputs().back().second.preserveGamepad, true);
    EXPECT_TRUE(sender.heldKeys().empty());
    EXPECT_TRUE(sender.heldModifiers().empty());
    EXPECT_FALSE(sender.inputSourceRequestPending());
    EXPECT_EQ(hints.cleared, 1);
    EXPECT_EQ(inputs().size(), 1u) << "a release sends no key events of its own";

    FixedPlayback playback;
    sender.setPlaybackFlagsReader(&playback);
    sender.heartbeat({});
    EXPECT_FALSE(inputs().back().second.remoteAudioPlaybackRequested) << "no audio version: no flags";
    ready.windowsAudioControlVersion = 1;
    playback.flags = {true, false};
    sender.heartbeat({});
    EXPECT_EQ(inputs().back().second.remoteAudioPlaybackRequested, true);
    EXPECT_EQ(inputs().back().second.remoteAudioPlaybackReady, false);
    EXPECT_FALSE(inputs().back().second.windowsAudioOutputIsolationRequested);
    playback.flags = {true, true};
    ready.windowsAudioOutputVersion = 1;
    sender.heartbeat({.audioOutputIsolationRequested = true});
    EXPECT_EQ(inputs().back().second.remoteAudioPlaybackReady, true);
    EXPECT_EQ(inputs().back().second.windowsAudioOutputIsolationRequested, true);
    // The device still reports itself enabled, so the false request comes from muting. Isolation
    // is false here simply because this state does not ask for it.
    sender.heartbeat({.muted = true});
    EXPECT_EQ(inputs().back().second.remoteAudioPlaybackRequested, false);
    EXPECT_EQ(inputs().back().second.windowsAudioOutputIsolationRequested, false);
    ready.capabilities.audio = false;
    // Without the audio right, neither a device that reports ready nor the user's isolation
    // request gets through.
    sender.heartbeat({.audioOutputIsolationRequested = true});
    EXPECT_EQ(inputs().back().second.remoteAudioPlaybackReady, false);
    EXPECT_EQ(inputs().back().second.windowsAudioOutputIsolationRequested, false);
    // Nothing without a session or channel, and the counter does not move.
    const auto counter = sender.inputCounter();
    sender.setSession({&ready, std::nullopt, &channel, nullptr});
    EXPECT_EQ(sender.heartbeat({}).outcome, O::dropped);
    // A missing session is noticed before a number is taken, unlike an invalid event, which uses
    // one up.
    EXPECT_EQ(sender.inputCounter(), counter);
}
