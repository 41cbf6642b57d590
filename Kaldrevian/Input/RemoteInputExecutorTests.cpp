/*
 * These tests drive the executor through `handle` with hand-built input events and compare what
 * comes out. The fixture's delivery function appends each outgoing event to `posted` and reports
 * success, so assertions read that list, the `diagnostics` counters and the executor's own state.
 * Time is virtual: `run` advances the main loop, which is what fires pulse releases and the
 * watchdog. A test has to call `begin` before its events can pass the gate, and the builder
 * helpers give each event the current session, epoch, next sequence number and wall time, so a
 * test spoils just the one field it is about.
 */
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Event = RemoteInputExecutor::Event;
using Platform::seconds;

namespace {

// The executor's logic against a recording delivery, in virtual time. The
// real X server path is covered by the Xvfb tests.
struct GamepadSpy : RemoteGamepadExecutor {
    // The overrides replace the real game-pad work with counts, so tests can see when the input
    // executor tells the pad to let go or to end.
    int handled = 0, released = 0, ended = 0;
    void handle(const InputEvent&) override { ++handled; }
    void releaseAll() override { ++released; }
    void endSession() override { ++ended; }
};

class ExecutorTest : public ::testing::Test {
protected:
    // Declared first, so virtual time is in force before the executor exists and is given up after
    // the executor is destroyed.
    Platform::ScopedVirtualClock clock;
    std::vector<Event> posted;
    // The service lambdas read these two flags at the moment they are asked, so a test can change
    // them in mid-session and the executor notices on its next query.
    bool access = true, canPost = true;
    std::shared_ptr<GamepadSpy> pad = std::make_shared<GamepadSpy>();
    std::shared_ptr<RemoteInputExecutor> ex;
    // Expected coordinates are in the 1440 by 900 space: the normalised point (0.5, 0.5) becomes
    // (720, 450), and the 2880 by 1800 pair does not scale it.
    DisplayGeometry geometry{UUID::random(), 1, 0, 0, 1440, 900, 2880, 1800};
    UUID session = UUID::random();
    std::uint64_t sequence = 0;

    void SetUp() override {
        // Only three services are filled in; the others stay empty functions. The click tests
        // still get their delayed releases from the main loop, with no `scheduleClick` supplied.
        RemoteInputExecutor::Services s;
        s.deliver = [this](const Event& e) { posted.push_back(e); return true; };
        s.inputAccess = [this] { return access; };
        s.sessionCanPost = [this] { return canPost; };
        ex = RemoteInputExecutor::make(pad, s);
    }
    void begin(bool allow = true) { ex->beginSession(session, geometry, allow); }
    InputEvent event(InputKind kind) {
        InputEvent e;
        e.sessionID = session;
        e.epoch = geometry.epoch;
        // Incremented before use, so the first event carries 1 and later ones rise by one. The
        // gate refuses a number it has already seen.
        e.sequence = ++sequence;
        e.kind = kind;
        // Stamped when the event is built, so build it just before sending: one that is 2.5 s old
        // is refused as stale.
        e.createdAtMS = Platform::wallMilliseconds();
        return e;
    }
    InputEvent at(InputKind kind, double x, double y) {
        auto e = event(kind);
        e.point = NormalizedPoint{x, y};
        return e;
    }
    InputEvent key(InputKind kind, std::uint16_t code, std::uint64_t modifiers = 0) {
        auto e = event(kind);
        e.keyCode = code;
        e.modifiers.rawValue = modifiers;
        return e;
    }
    void send(const InputEvent& e, bool pointer = false) { ex->handle(e, pointer); }
    // The numbers compared below: 1 and 2 are the left button's press and release, 3 and 4 the
    // right button's, 5 a plain move and 24 a pen proximity change.
    std::vector<int> types() const {
        std::vector<int> t;
        for (auto& e : posted) t.push_back(e.type);
        return t;
    }
    void run(double s) { Platform::MainActor::loop().advance(seconds(s)); }
    // Counts accumulate between the 2 s log lines; start a test's count from zero.
    void resetCounters() { ex->diagnostics.clear(); ex->lastDiagnosticAt = Platform::uptimeSeconds(); }
    // Looks the key up without inserting it, so a counter that was never recorded reads 0 and the
    // map stays as it was.
    int counter(const std::string& k) const { auto it = ex->diagnostics.find(k); return it == ex->diagnostics.end() ? 0 : it->second; }
};

} // namespace

// Walks one event after another into a different refusal and checks that each is counted under its
// own name and none is delivered.
TEST_F(ExecutorTest, GateRefusalsAreCountedNotReplayed) {
    auto early = at(InputKind::mouseMove, 0.5, 0.5);
    early.windowsScanCode = 30;
    // Counters are logged and cleared at most every 2 s; keep the log quiet by logging once first.
    resetCounters();
    // No session has begun yet, but the scan code is what gets reported: that check comes before
    // the one for a missing session, which the next event, without a scan code, runs into.
    send(early);
    EXPECT_EQ(counter("wrong-platform-physical-key"), 1);
    send(at(InputKind::mouseMove, 0.5, 0.5));
    EXPECT_EQ(counter("no-session"), 1);
    begin();
    // Each case holds a builder, not an event, so its timestamp and sequence number are fresh when
    // it is sent and only the deliberate defect can cause the refusal.
    struct Case { std::function<InputEvent()> make; bool pointer; std::string key; };
    std::vector<Case> cases = {
        {[&] { auto e = at(InputKind::mouseMove, .5, .5); e.createdAtMS -= 2500; return e; }, false, "rejected-stale"},
        {[&] { auto e = at(InputKind::mouseMove, .5, .5); e.createdAtMS += 300; return e; }, false, "rejected-future"},
        {[&] { return key(InputKind::keyDown, 0); }, true, "rejected-channel"},
        {[&] { auto e = at(InputKind::mouseMove, .5, .5); e.sessionID = UUID::random(); return e; }, false, "rejected-session"},
        {[&] { auto e = at(InputKind::mouseMove, .5, .5); e.epoch = UUID::random(); return e; }, false, "rejected-epoch"},
    };
    for (auto& c : cases) {
        resetCounters();
        send(c.make(), c.pointer);
        EXPECT_EQ(counter(c.key), 1) << c.key;
        if (c.key == "rejected-stale") { EXPECT_EQ(counter("stale-kind-mouseMove"), 1); }
    }
    EXPECT_TRUE(posted.empty());
    // Ten minutes old, yet accepted. Dropping a late release would leave a key held down on the
    // host.
    auto old = key(InputKind::keyUp, 0);
    old.createdAtMS -= 600000; // a key release is never stale
    resetCounters();
    send(old);
    EXPECT_EQ(counter("accepted"), 1);
    EXPECT_TRUE(posted.empty()); // and is not posted, since the key was not held
    // The same object goes out twice, so the second copy repeats a sequence number and is refused.
    auto dup = at(InputKind::mouseMove, .5, .5);
    send(dup);
    send(dup);
    EXPECT_EQ(counter("rejected-sequence"), 1);
}

// Counting and writing are separate: a count is added at once, but a line is written only if 2 s
// have passed since the last one, and writing it clears the counts.
TEST_F(ExecutorTest, CountersAreLoggedSortedAtMostEveryTwoSeconds) {
    Platform::LogCapture capture;
    run(2); // a quiet period: the next counter is logged at once
    ex->recordDiagnostic("zeta");
    EXPECT_TRUE(capture.contains("Input counters zeta=1"));
    // Even values of i count as alpha and odd ones as beta, five each. They fall right after the
    // zeta line, so they are held back.
    for (int i = 0; i < 10; ++i) ex->recordDiagnostic(i % 2 ? "beta" : "alpha");
    run(1);
    EXPECT_EQ(capture.lines().size(), 1u);
    run(1);
    // Two seconds have now passed, but the line waits for this call. That is why alpha reads 6,
    // the five held back plus this one, while beta stays at 5.
    ex->recordDiagnostic("alpha");
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_NE(capture.lines()[1].find("Input counters alpha=6 beta=5"), std::string::npos) << capture.lines()[1];
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Platform::Log::Level::notice); // the default level
    EXPECT_EQ(records[0].category, "RemoteInput");
}

TEST_F(ExecutorTest, OnlyDeliveredEventsCountAsPosted) {
    bool accepts = false;
    // Access and posting checks are left unset here, and the executor still posts: a missing check
    // counts as permission.
    RemoteInputExecutor::Services s;
    s.deliver = [&](const Event&) { return accepts; };
    ex = RemoteInputExecutor::make(pad, s);
    begin();
    resetCounters();
    send(at(InputKind::mouseMove, .5, .5));
    EXPECT_EQ(counter("posted"), 0);
    accepts = true;
    // Delivery now succeeds. The refused move before it left "posted" at 0, so the total is 1 and
    // not 2.
    send(at(InputKind::mouseMove, .6, .5));
    EXPECT_EQ(counter("posted"), 1);
}

TEST_F(ExecutorTest, ReadinessIsLoggedWithTrueAndFalse) {
    Platform::LogCapture capture;
    // Set before `begin`, because the readiness line is written while the session starts. Posting
    // access stays true, so this shows that one missing permission is enough to leave control
    // disabled.
    access = false;
    begin(true);
    EXPECT_TRUE(capture.contains("Input readiness allow=true accessibility=false postAccess=true enabled=false"))
        << (capture.lines().empty() ? "" : capture.lines().back());
}

// A click arrives as one event and is replayed as a press at once and a release 50 ms later.
TEST_F(ExecutorTest, LeftClickPulsesDownThenUpAfterFiftyMilliseconds) {
    begin();
    int clicks = 0;
    ex->onRemoteClick = [&](GlobalPoint p, bool, bool) { ++clicks; EXPECT_EQ(p, (GlobalPoint{720, 450})); };
    send(at(InputKind::leftClick, .5, .5));
    EXPECT_EQ(types(), (std::vector<int>{1}));
    // At 49 ms the release is not yet due; the further millisecond brings it to exactly 50.
    run(0.049);
    EXPECT_EQ(posted.size(), 1u);
    run(0.001);
    EXPECT_EQ(types(), (std::vector<int>{1, 2}));
    EXPECT_EQ(posted[1].field(Event::mouseClickState), 1);
    // The tag travels as the 64-bit integer itself (a double would lose its low bits).
    EXPECT_EQ(posted[0].userData, std::int64_t(0x5A4F52564B494E4A));
    EXPECT_EQ(posted[1].userData, std::int64_t(0x5A4F52564B494E4A));
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(ex->buttons.empty());
}

// The timeline is press at 0 ms, release at 50, second press at 85 and second release at 135. Both
// events of the second pair carry click state 2, and the click callback runs once for each pair.
TEST_F(ExecutorTest, DoubleClickSecondPressCarriesClickStateTwo) {
    begin();
    int clicks = 0;
    ex->onRemoteClick = [&](GlobalPoint, bool, bool) { ++clicks; };
    send(at(InputKind::doubleClick, .25, .25));
    run(0.05);
    run(0.035);
    EXPECT_EQ(types(), (std::vector<int>{1, 2, 1}));
    run(0.05);
    ASSERT_EQ(types(), (std::vector<int>{1, 2, 1, 2}));
    std::vector<double> states;
    for (auto& e : posted) states.push_back(e.field(Event::mouseClickState));
    EXPECT_EQ(states, (std::vector<double>{1, 1, 2, 2}));
    EXPECT_EQ(clicks, 2);
}

// Ten clicks are sent with no time passing. The first is under way, eight wait in the queue, and
// the tenth is dropped and counted.
TEST_F(ExecutorTest, QueuedClicksRunInTurnAndTheQueueIsBounded) {
    begin();
    send(at(InputKind::leftClick, .5, .5));
    for (int i = 0; i < 8; ++i) send(at(InputKind::leftClick, .5, .5));
    send(at(InputKind::leftClick, .5, .5));
    EXPECT_EQ(counter("click-queue-full"), 1);
    EXPECT_EQ(ex->pulseQueue.size(), 8u);
    run(0.05);  // first up
    run(0.035); // second down
    EXPECT_EQ(types(), (std::vector<int>{1, 2, 1}));
    // Clicks start 85 ms apart, so the ninth is released at 8 * 85 + 50 = 730 ms, well inside this
    // run. Nine clicks make 18 events.
    run(10);
    EXPECT_EQ(posted.size(), 18u);
    EXPECT_FALSE(ex->pulseEvent);
}

TEST_F(ExecutorTest, ButtonDuringPulseReleasesThePulseFirst) {
    begin();
    send(at(InputKind::leftClick, .5, .5));
    // The pressed left button is let go immediately, without waiting for its 50 ms, so that the
    // two buttons are not down together.
    send(at(InputKind::rightMouseDown, .1, .1));
    EXPECT_EQ(types(), (std::vector<int>{1, 2, 3}));
    run(1); // the cancelled pulse's scheduled up does nothing
    EXPECT_EQ(posted.size(), 3u);
    resetCounters();
    // Only 1 s has passed, less than the watchdog's 2 s, so the right button is still recorded as
    // held and the new click is refused instead of queued.
    send(at(InputKind::leftClick, .5, .5)); // the viewer still holds the right button
    EXPECT_EQ(counter("held-mouse"), 1);
    EXPECT_EQ(posted.size(), 3u);
}

// A move during a click would turn it into a drag, so it is kept back and posted right after the
// release, at 0.1 * 1440 = 144.
TEST_F(ExecutorTest, MoveDuringPulseWaitsAndMustBeNewer) {
    begin();
    send(at(InputKind::leftClick, .5, .5));
    send(at(InputKind::mouseMove, .1, .1));
    EXPECT_EQ(posted.size(), 1u);
    run(0.05);
    ASSERT_EQ(types(), (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(posted[2].x, 144);
    EXPECT_EQ(ex->pendingPointer->sequence, sequence);
}

TEST_F(ExecutorTest, MouseDeltaIsClampedToTheDisplay) {
    begin();
    // Places the pointer at x = 1429.5, so the relative move that follows has a known start; a
    // delta event carries no point of its own.
    send(at(InputKind::mouseMove, 1429.5 / 1440, .5));
    auto d = event(InputKind::mouseDelta);
    d.deltaX = 50;
    send(d, true);
    ASSERT_EQ(posted.size(), 2u);
    // 1429.5 + 50 would be 1479.5, past the right edge at 1440, so the position stops half a point
    // inside it. The delta field still reports the full 50, not the 10 actually travelled.
    EXPECT_EQ(posted[1].x, 1439.5);
    EXPECT_EQ(posted[1].field(Event::mouseDeltaX), 50);
    EXPECT_EQ(posted[1].field(Event::mouseDeltaY), 0);
    EXPECT_EQ(posted[1].type, 5);
}

TEST_F(ExecutorTest, PenSamplesPostProximityAndTabletFields) {
    begin();
    auto m = at(InputKind::mouseMove, .25, .75);
    m.pencil = PencilSample{0.5, 0.1, -0.2, false};
    send(m);
    // The first pen sample is preceded by a proximity event, which announces the pen before any of
    // its data arrives.
    ASSERT_EQ(types(), (std::vector<int>{24, 5}));
    EXPECT_EQ(posted[0].field(Event::proximityEnter), 1);
    EXPECT_EQ(posted[0].field(Event::proximityCapabilityMask), 0x5c7);
    EXPECT_EQ(posted[1].field(Event::mouseSubtype), 1);
    EXPECT_EQ(posted[1].field(Event::tabletPressure), 0.5);
    EXPECT_EQ(posted[1].field(Event::mousePressure), 0.5);
    // The vertical axis is flipped for the tablet: y = 0.75 from the top becomes 1 - 0.75 = 0.25,
    // the same value as x. Both scale to 16383.75 and round to 16384.
    EXPECT_EQ(posted[1].field(Event::tabletPointX), std::round(.25 * 65535));
    EXPECT_EQ(posted[1].field(Event::tabletPointY), std::round(.25 * 65535));
    auto leave = at(InputKind::mouseMove, .25, .75);
    // The last field marks the pen as leaving. Such a sample yields only the proximity event and
    // no move.
    leave.pencil = PencilSample{0, 0, 0, true};
    send(leave);
    ASSERT_EQ(types(), (std::vector<int>{24, 5, 24}));
    EXPECT_EQ(posted[2].field(Event::proximityEnter), 0);
    send(leave); // out of range already: nothing
    EXPECT_EQ(posted.size(), 3u);
}

TEST_F(ExecutorTest, ScrollPlainAndPhased) {
    begin();
    auto s = at(InputKind::scroll, .5, .5);
    s.deltaY = 2.9;
    send(s);
    ASSERT_EQ(posted.size(), 1u);
    // The fraction is dropped, not rounded: 2.9 becomes 2.
    EXPECT_EQ(posted[0].wheel1, 2);
    auto g = at(InputKind::scroll, .5, .5);
    g.zorvikStreamScrollPhase = ZorvikStreamScrollPhase::began;
    g.deltaY = 3;
    send(g);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1].field(Event::scrollPhase), 1);
    EXPECT_EQ(posted[1].field(Event::scrollIsContinuous), 1);
    // No end arrives: the watchdog closes the gesture once it has been idle for 2 s.
    run(1.5);
    EXPECT_EQ(posted.size(), 2u);
    // This reaches exactly 2 s of idleness, which is enough to close a gesture. Held keys are
    // treated differently and need strictly more than 2 s.
    run(0.5);
    ASSERT_GE(posted.size(), 3u);
    EXPECT_EQ(posted[2].field(Event::scrollPhase), 4);
}

TEST_F(ExecutorTest, KeysRepeatAndArrowsKeepTheirFlags) {
    begin();
    send(key(InputKind::keyDown, 0));
    // A second press with no release between is posted as an autorepeat of the held key.
    send(key(InputKind::keyDown, 0));
    send(key(InputKind::keyUp, 0));
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].field(Event::keyboardAutorepeat), 0);
    EXPECT_EQ(posted[1].field(Event::keyboardAutorepeat), 1);
    EXPECT_EQ(counter("key-down") + counter("key-repeat") + counter("key-up"), 3);
    send(key(InputKind::keyDown, 123, KeyModifiers::shift));
    // The viewer sent only shift; the keypad and function flags are added because the code is an
    // arrow key.
    EXPECT_EQ(posted[3].flags, Event::flagShift | Event::flagNumericPad | Event::flagSecondaryFn);
    // 31 sets the five lowest modifier bits, and each must come out as its own flag.
    EXPECT_EQ(RemoteInputExecutor::eventFlags(key(InputKind::keyDown, 1, 31)),
              Event::flagCommand | Event::flagAlternate | Event::flagControl | Event::flagShift | Event::flagSecondaryFn);
}

TEST_F(ExecutorTest, TextIsTypedCharacterByCharacter) {
    begin();
    auto t = event(InputKind::textInput);
    t.text = "a\nb";
    resetCounters();
    send(t);
    ASSERT_EQ(posted.size(), 6u);
    std::vector<int> codes;
    for (auto& e : posted) codes.push_back(e.keyCode);
    // Each character is a press and a release. Ordinary characters all use key code 49 and carry
    // their text in `unicode`, while the newline becomes the Return key, 36.
    EXPECT_EQ(codes, (std::vector<int>{49, 49, 36, 36, 49, 49}));
    EXPECT_EQ(posted[0].unicode, u"a");
    EXPECT_EQ(counter("text-commit"), 1);
    EXPECT_EQ(counter("posted"), 6);
    posted.clear();
    auto emoji = event(InputKind::textInput);
    // The thumb and its skin tone are two code points but one visible character, so they must
    // share one event. Two characters therefore give four events, not six.
    emoji.text = "👍🏽한";
    send(emoji);
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].unicode, u"👍🏽");
    EXPECT_EQ(posted[2].unicode, u"한");
}

TEST_F(ExecutorTest, ReleaseAllLetsGoInOrderOnce) {
    begin();
    send(key(InputKind::keyDown, 55));
    send(key(InputKind::keyDown, 0));
    send(at(InputKind::rightMouseDown, .5, .5));
    send(at(InputKind::mouseDown, .5, .5));
    posted.clear();
    ex->releaseAll(false);
    ASSERT_EQ(posted.size(), 4u);
    // The plain key is let go before the modifier 55, and its release carries no modifier flags.
    EXPECT_EQ(posted[0].keyCode, 0);
    EXPECT_EQ(posted[1].keyCode, 55);
    EXPECT_EQ(posted[0].flags, 0u);
    // The left button goes first, although the right one was pressed earlier.
    EXPECT_EQ(posted[2].type, 2);
    EXPECT_EQ(posted[3].type, 4);
    EXPECT_EQ(pad->released, 1);
    posted.clear();
    // The held keys and buttons were forgotten the first time, so a repeated call has nothing to
    // release.
    ex->releaseAll(false);
    EXPECT_TRUE(posted.empty());
}

TEST_F(ExecutorTest, WatchdogReleasesAfterTwoSecondsOfSilence) {
    begin();
    send(key(InputKind::keyDown, 4));
    posted.clear();
    run(2.0);
    EXPECT_TRUE(posted.empty()); // not strictly more than 2 s yet
    run(0.5);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, Event::keyUp);
    EXPECT_TRUE(ex->keys.empty());
}

TEST_F(ExecutorTest, WatchdogIgnoresAWallClockStep) {
    begin();
    send(key(InputKind::keyDown, 4));
    posted.clear();
    clock->stepWall(-seconds(3600)); // the user sets the date back an hour
    run(1.0);
    EXPECT_TRUE(posted.empty());
    // Only 1.5 s of uptime pass in all, so the key must stay held however far the wall clock jumps
    // in either direction.
    clock->stepWall(seconds(7200));
    run(0.5);
    EXPECT_TRUE(posted.empty());
}

TEST_F(ExecutorTest, LosingPostAccessReleasesAndTellsTheOwner) {
    begin();
    int changes = 0;
    ex->onControlAvailabilityChanged = [&] { ++changes; };
    send(key(InputKind::keyDown, 4));
    // Starting the session may already have ended the pad once, so the test compares against the
    // count at this point.
    int endedBefore = pad->ended;
    canPost = false;
    run(0.5);
    EXPECT_FALSE(ex->enabled);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(ex->keys.empty());
    EXPECT_EQ(pad->ended, endedBefore + 1);
    canPost = true;
    // Control returns on the same watchdog tick that noticed its loss, with no new `beginSession`.
    // The key released meanwhile is not pressed again.
    run(0.5);
    EXPECT_TRUE(ex->enabled);
    EXPECT_EQ(changes, 2);
}

TEST_F(ExecutorTest, DisabledControlReleasesAndHeartbeatsStillCount) {
    access = false;
    begin(true);
    EXPECT_FALSE(ex->enabled);
    bool ready = false, requested = false;
    ex->onAudioPlaybackReady = [&](bool r, bool q) { ready = r; requested = q; };
    // A heartbeat needs no control over the host, so its audio state is passed on even while input
    // is disabled.
    auto hb = event(InputKind::heartbeat);
    hb.remoteAudioPlaybackReady = true;
    resetCounters();
    send(hb);
    EXPECT_TRUE(ready);
    EXPECT_TRUE(requested);
    send(at(InputKind::mouseMove, .5, .5));
    EXPECT_EQ(counter("accepted"), 1);
    EXPECT_EQ(counter("disabled"), 1);
    EXPECT_GE(pad->ended, 1);
    EXPECT_TRUE(posted.empty());
}

TEST_F(ExecutorTest, BeginSessionRestartsTheGate) {
    begin();
    send(at(InputKind::mouseMove, .5, .5));
    begin();
    // The next event carries number 1 again, in the same session and epoch. A gate kept from the
    // first `begin` would refuse it as a repeat.
    sequence = 0;
    resetCounters();
    send(at(InputKind::mouseMove, .6, .6));
    EXPECT_EQ(counter("accepted"), 1);
}

TEST_F(ExecutorTest, UserActivityIsDeclaredAtMostEveryFiveSeconds) {
    int declared = 0;
    // Set after the executor was made; it takes effect because the executor reads `services` at
    // the time of each call.
    ex->services.declareUserActivity = [&](std::uint32_t& id) { ++declared; id = 7; };
    begin();
    ex->reportsUserActivity = true;
    send(at(InputKind::mouseMove, .5, .5));
    // Sent at the same instant as the first move, so it falls inside the 5 s interval and declares
    // nothing.
    send(at(InputKind::mouseMove, .6, .5));
    EXPECT_EQ(declared, 1);
    run(5);
    send(at(InputKind::mouseMove, .7, .5));
    EXPECT_EQ(declared, 2);
    EXPECT_EQ(ex->userActivityID, 7u);
    ex->endSession();
    EXPECT_EQ(ex->userActivityID, 0u);
}
