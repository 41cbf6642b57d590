// Game-pad sending: the reason of every exit, what reaches the channel and
// the delivery line, in virtual time over a stand-in channel (the real peer's
// channel cannot be held full on demand).
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include <algorithm>

namespace WindowsRemoteClient {
namespace {

using Kaldrevian::PadOutput;
using Kaldrevian::RemoteGamepadPacket;

struct WindowsViewerGamepad : Testing::ViewerAttempt {
    // Without `supportsGamepad`, sendGamepad would leave with "unsupported" before it reached the
    // checks most of these tests are about.
    static SessionReady padReady() {
        auto r = desktopInputReady();
        r.supportsGamepad = true;
        return r;
    }
    // A running WebRTC session whose gate is open.
    void open(SessionReady r = padReady()) {
        beginWithOpenGate(r);
        // Starts the 5 s log interval now. With an older time, the first outcome counted could
        // write a line at once and empty the counts that a test is about to read.
        v->lastGamepadDeliveryLog = Platform::uptimeSeconds();
        // Opening the gate may have sent messages of its own; the tests count only what follows.
        channel->sent.clear();
    }
    static RemoteGamepadPacket pressed(PadOutput output = PadOutput::native) {
        RemoteGamepadPacket p;
        // One button is enough to make the packet active, so it has to pass the input gate and the
        // output check that a neutral packet skips.
        p.state.buttons = 0x0001;
        p.output = output;
        return p;
    }
    std::vector<InputEvent> pads() const {
        std::vector<InputEvent> out;
        for (auto& [label, e] : channel->inputs())
            if (e.kind == InputKind::gamepad) out.push_back(e);
        return out;
    }
    // The delivery lines written so far.
    std::vector<std::string> deliveryLines(const Platform::LogCapture& capture) const {
        std::vector<std::string> out;
        for (const auto& line : capture.lines())
            if (line.starts_with("gamepad_delivery")) out.push_back(line);
        return out;
    }
};

// Each row leaves sendGamepad by one exit. Comparing the whole line shows that this exit counted
// its own reason once and no other reason was counted.
TEST_F(WindowsViewerGamepad, OneReasonPerExit) {
    // `setup` runs on an open attempt with an active native packet, and changes just what should
    // lead to the expected exit.
    struct Row {
        const char* name;
        std::function<void(WindowsViewerGamepad&, RemoteGamepadPacket&)> setup;
        bool sent;
        const char* line;
    };
    // Some rows break two things at once to pin the order of the checks: an invalid packet without
    // a ready record must count as "invalid", because the packet is judged first.
    const std::vector<Row> rows = {
        {"an active packet", [](auto&, auto&) {}, true, "gamepad_delivery native_active_sent=1"},
        {"a neutral packet with the gate closed and the output unavailable",
         [](auto& t, auto& p) {
             // An empty state is neutral. It has to get through although the gate is closed and
             // the output is unavailable, so that a release still reaches the PC.
             p.state = {};
             t.v->firstFrame = false;
             auto r = *t.v->readyRecord();
             r.windowsNativeGamepadAvailable = false;
             t.v->ready = r;
         },
         true, "gamepad_delivery native_neutral_sent=1"},
        {"an active packet with the gate closed", [](auto& t, auto&) { t.v->firstFrame = false; }, false,
         "gamepad_delivery native_input_gate=1"},
        {"the native pad unavailable",
         [](auto& t, auto&) {
             auto r = *t.v->readyRecord();
             r.windowsNativeGamepadAvailable = false;
             // The other output is marked available, so the row fails if the wrong flag is read: a
             // native packet depends on the native flag alone.
             r.windowsKeyboardMouseGamepadAvailable = true;
             t.v->ready = r;
         },
         false, "gamepad_delivery native_output_unavailable=1"},
        {"keys unavailable",
         [](auto& t, auto& p) {
             // Any output but `native` is counted under "mapped_" and checked against the keyboard
             // and mouse flag.
             p.output = PadOutput::keyboard;
             auto r = *t.v->readyRecord();
             r.windowsNativeGamepadAvailable = true;
             r.windowsKeyboardMouseGamepadAvailable = false;
             t.v->ready = r;
         },
         false, "gamepad_delivery mapped_output_unavailable=1"},
        {"keys available", [](auto&, auto& p) { p.output = PadOutput::keyboard; }, true, "gamepad_delivery mapped_active_sent=1"},
        {"reset with a button pressed", [](auto&, auto& p) { p.reset = true; }, false, "gamepad_delivery native_invalid=1"},
        {"15 keys", [](auto&, auto& p) { p.mapping.keys.pop_back(); }, false, "gamepad_delivery native_invalid=1"},
        {"version 2", [](auto&, auto& p) { p.version = 2; }, false, "gamepad_delivery native_invalid=1"},
        {"an invalid packet without a ready",
         [](auto& t, auto& p) {
             p.state.lx = 1.5;
             t.v->ready = std::nullopt;
         },
         false, "gamepad_delivery native_invalid=1"},
        {"no ready", [](auto& t, auto&) { t.v->ready = std::nullopt; }, false, "gamepad_delivery native_unsupported=1"},
        {"no game pad on the PC",
         [](auto& t, auto&) {
             auto r = *t.v->readyRecord();
             r.supportsGamepad = std::nullopt;
             t.v->ready = r;
         },
         false, "gamepad_delivery native_unsupported=1"},
        {"no session", [](auto& t, auto& p) {
             // A neutral packet skips the gate and the output check, so the missing session is
             // what stops it.
             p.state = {};
             t.v->session.reset();
         },
         false, "gamepad_delivery native_no_peer=1"},
        {"the channel full", [](auto& t, auto&) { t.channel->buffered["control-reliable"] = 4096; }, false,
         "gamepad_delivery native_transport_blocked=1"},
        {"the channel nearly full", [](auto& t, auto&) { t.channel->buffered["control-reliable"] = 4095; }, true,
         "gamepad_delivery native_active_sent=1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets a new attempt, since the setups damage the ready record, the session or
        // the channel.
        open();
        auto packet = pressed();
        row.setup(*this, packet);
        Platform::LogCapture capture;
        const auto before = v->sequence;
        EXPECT_EQ(v->sendGamepad(packet), row.sent);
        // Forced, because no time has passed since open() and the 5 s interval would hold the line
        // back.
        v->flushGamepadDeliveryLog(true);
        EXPECT_EQ(deliveryLines(capture), std::vector<std::string>{row.line});
        const auto sent = pads();
        ASSERT_EQ(sent.size(), row.sent ? 1u : 0u);
        if (row.sent) {
            EXPECT_EQ(channel->inputs().back().first, "control-reliable");
            EXPECT_EQ(sent[0].gamepad, std::optional<RemoteGamepadPacket>(packet));
            // A packet that is sent takes exactly the next number of the input sequence, and the
            // viewer's own counter moves along with it.
            EXPECT_EQ(sent[0].sequence, before + 1);
            EXPECT_EQ(v->sequence, before + 1);
            EXPECT_EQ(sent[0].epoch, Fixture::kEpoch);
        }
        v->stop("requested");
    }
}

// Two grades of clock reading exist: a rough one is enough for keys, while a pad packet needs a
// confident one.
TEST_F(WindowsViewerGamepad, ANonConfidentClockHoldsThePadWhileKeysFlow) {
    auto r = padReady();
    r.windowsInputClockVersion = 1;
    open(r);
    const double now = Platform::uptimeSeconds();
    // A reading whose answer took 500 ms: good enough for keys, not for a pad.
    v->inputClock.anchor = WindowsInputClock::Anchor{1'000'000, now, 10, 500};
    // The two availability flags are worked out from the anchor, so they have to be refreshed
    // after it is replaced by hand.
    v->refreshInputClockAvailability();
    ASSERT_TRUE(*v->inputClockAvailable);
    ASSERT_FALSE(*v->gamepadClockAvailable);
    Platform::LogCapture capture;
    EXPECT_FALSE(v->sendGamepad(pressed()));
    RemoteGamepadPacket neutral;
    // Being neutral does not help here: the clock is checked before the neutral exemption, which
    // is why two packets are counted as pending.
    EXPECT_FALSE(v->sendGamepad(neutral));
    v->sendKey(65, true, {}, false, std::nullopt, std::nullopt);
    const auto inputs = channel->inputs();
    EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(), [](const auto& e) { return e.second.kind == InputKind::keyDown; }));
    EXPECT_TRUE(pads().empty());
    v->flushGamepadDeliveryLog(true);
    EXPECT_EQ(deliveryLines(capture), std::vector<std::string>{"gamepad_delivery native_clock_pending=2"});
    // A confident reading stamps the pad with the PC's clock.
    v->inputClock.anchor = WindowsInputClock::Anchor{1'000'000, now, 10, 50};
    v->refreshInputClockAvailability();
    ASSERT_TRUE(v->sendGamepad(pressed()));
    // Virtual time has not moved since `now`, so the PC time of the anchor comes back with nothing
    // added.
    EXPECT_EQ(pads().at(0).createdAtMS, 1'000'000);
}

// Outcomes gather until 5 s have passed since the last line, then go out as one line with a total
// for each reason.
TEST_F(WindowsViewerGamepad, TheDeliveryLineEveryFiveSeconds) {
    open();
    Platform::LogCapture capture;
    channel->buffered["control-reliable"] = 4096;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(v->sendGamepad(pressed()));
    channel->buffered["control-reliable"] = 0;
    // Three blocked packets and one sent stay counted, as 4.9 is below 5. The next 0.1 s reaches
    // the interval, and that packet's own outcome is counted before the line is written: 2 sent, 3
    // blocked. The keys come in ascending order, so "active" stands before "transport".
    advance(4.9);
    v->lastFrame = Platform::wallSecondsSince1970(); // the picture goes on
    EXPECT_TRUE(v->sendGamepad(pressed()));
    EXPECT_TRUE(deliveryLines(capture).empty()) << "within 5 s outcomes are only counted";
    advance(0.1);
    v->lastFrame = Platform::wallSecondsSince1970();
    EXPECT_TRUE(v->sendGamepad(pressed()));
    EXPECT_EQ(deliveryLines(capture),
              std::vector<std::string>{"gamepad_delivery native_active_sent=2 native_transport_blocked=3"});
    // Writing the line empties the counts, so the next line covers only what comes after it.
    EXPECT_TRUE(v->gamepadDeliveryCounts.empty());
    // The tick's flush waits its 5 s too; the stop's does not.
    EXPECT_TRUE(v->sendGamepad(pressed()));
    v->tick(v->generation);
    EXPECT_EQ(deliveryLines(capture).size(), 1u);
    v->stop("requested");
    // The stop forces out the one packet counted since the last line; otherwise it would be lost
    // with the attempt.
    EXPECT_EQ(deliveryLines(capture).back(), "gamepad_delivery native_active_sent=1");
    // Nothing counted: no line.
    v->flushGamepadDeliveryLog(true);
    EXPECT_EQ(deliveryLines(capture).size(), 2u);
}

// From 999,999 the first call reaches the cap, and the next two compute 1,000,001 and are cut back
// to it. The clock stands still, so no flush empties the map in between.
TEST_F(WindowsViewerGamepad, ACountStopsAtAMillion) {
    open();
    v->gamepadDeliveryCounts["native_invalid"] = 999'999;
    for (int i = 0; i < 3; ++i) v->recordGamepadDelivery("invalid", true);
    EXPECT_EQ(v->gamepadDeliveryCounts.at("native_invalid"), 1'000'000);
    // The same reason with the other output has a key of its own and starts at 1.
    v->recordGamepadDelivery("invalid", false);
    EXPECT_EQ(v->gamepadDeliveryCounts.at("mapped_invalid"), 1);
}

} // namespace
} // namespace WindowsRemoteClient

namespace WindowsRemoteClient {
namespace {

// An outcome before the first frame starts the automatic video: the PC waits
// for the viewer's configuration before it sends a picture.
TEST_F(WindowsViewerGamepad, AnOutcomeBeforeTheFirstFrameSendsTheAutomaticVideo) {
    // These fields describe a PC that takes automatic video settings; the assertion on
    // canConfigureAutomaticVideo below confirms that they suffice.
    auto r = padReady();
    r.windowsConfigurationVersion = 2;
    r.windowsVideoFrameRates = std::vector<std::int64_t>{30, 60};
    r.windowsAutomaticVideoVersion = 1;
    r.windowsAutomaticVideoSettingsVersion = 2;
    r.windowsAutomaticVideoMaxLongEdge = 3840;
    r.windowsAutomaticVideoMaxBitrate = 20'000'000;
    r.windowsS2Version = 1;
    openShowing(r, "sillWebRTC");
    v->zorvikStreamOffer = Fixture::offer("s2");
    v->desiredVideoSettings = WindowsViewer::defaultVideoSettings();
    // Keeps both outcomes within one interval, so that the final count of 2 is still in the map.
    v->lastGamepadDeliveryLog = Platform::uptimeSeconds();
    ASSERT_TRUE(v->canConfigureAutomaticVideo());
    // With the picture shown, an outcome only counts.
    v->recordGamepadDelivery("invalid", true);
    EXPECT_TRUE(sentConfigures().empty());
    // This flag is the only thing changed between the two calls, so it alone decides whether an
    // outcome also sends the configuration.
    v->firstFrame = false;
    v->recordGamepadDelivery("invalid", true);
    const auto sent = sentConfigures();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].automatic, true);
    // Sending the configuration does not replace the counting: both outcomes are there.
    EXPECT_EQ(v->gamepadDeliveryCounts.at("native_invalid"), 2);
}

} // namespace
} // namespace WindowsRemoteClient
