// The input gate and clock, the key, modifier and text senders, the facade's
// input actions and the PC's pointer, in virtual time over a stand-in channel
// (the real peer's channels cannot be held half-open or full on demand); the
// last test sends over real data channels to the scripted PC.
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "testing/ScriptedWindowsHost.h"

#include "Platform/Core/Json.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace WindowsRemoteClient {
namespace {

using Action = Kaldrevian::WindowsRemoteSession::PointerAction;
using K = InputKind;
using Mods = std::set<std::uint16_t>;

struct WindowsInput : Testing::ViewerAttempt {
    std::shared_ptr<RemoteSession> facade;
    std::vector<std::string> failures;

    static SessionReady inputReady() { return desktopInputReady(); }
    // A running WebRTC session whose gate is open.
    void open(SessionReady r = inputReady()) {
        beginWithOpenGate(r);
        facade = RemoteSession::make(v);
        clear();
    }
    void clear() { channel->sent.clear(); }
    std::vector<InputEvent> events(std::optional<K> only = std::nullopt) const {
        std::vector<InputEvent> out;
        for (auto& [label, e] : channel->inputs())
            if (e.kind != K::heartbeat && (!only || e.kind == *only)) out.push_back(e);
        return out;
    }
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (auto& [label, e] : channel->inputs())
            if (e.kind != K::heartbeat) out.push_back(label);
        return out;
    }
    // "down 16", "up 18", ... for the key events sent.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.kind == K::keyDown || e.kind == K::keyUp)
                out.push_back(std::string(e.kind == K::keyDown ? "down " : "up ") + std::to_string(e.windowsKeyCode.value_or(0)));
        return out;
    }
    void full() { channel->buffered["control-reliable"] = 16 * 1024 * 1024; }
};

// ---- The gate

TEST_F(WindowsInput, TheGateNamesEachClosedCondition) {
    struct Row {
        const char* name;
        std::function<void(WindowsInput&)> set;
        unsigned mask;
    };
    const std::vector<Row> rows = {
        {"open", [](auto&) {}, 0},
        {"ending alone", [](auto& t) { t.v->ending = true; }, 1},
        {"clock version 1 without an answer", [](auto& t) {
             auto r = inputReady();
             r.windowsInputClockVersion = 1;
             t.v->ready = r;
         }, 4},
        {"desired without pending", [](auto& t) {
             auto m = *t.v->sessionModes;
             m.desired = true;
             t.v->sessionModes = m;
         }, 8},
        {"a frame 1.99 s old", [](auto& t) { t.v->lastFrame = Platform::wallSecondsSince1970() - 1.99; }, 0},
        {"a frame 2.0 s old", [](auto& t) { t.v->lastFrame = Platform::wallSecondsSince1970() - 2.0; }, 512},
        {"a stream mode: the display decides, not the last frame", [](auto& t) {
             t.v->requestedMode = "realtimeHEVC";
             t.v->zorvikStreamTrackID = std::optional<std::string>("video-1");
         }, 512},
        {"a ready naming another track", [](auto& t) {
             auto r = inputReady();
             r.videoTrackID = "video-2";
             t.v->ready = r;
         }, 1024},
        {"control denied", [](auto& t) {
             auto r = inputReady();
             r.capabilities.control = false;
             t.v->ready = r;
         }, 2048},
        {"not interactive", [](auto& t) { t.v->interactive = false; }, 2},
        {"no first frame", [](auto& t) { t.v->firstFrame = false; }, 256},
        {"not connected", [](auto& t) { t.v->connected = false; }, 128},
        {"not allowed to connect", [](auto& t) { t.v->canConnect = [] { return false; }; }, 64},
    };
    for (const auto& row : rows) {
        open();
        row.set(*this);
        EXPECT_EQ(v->inputGateMask(), row.mask) << row.name;
        EXPECT_EQ(v->inputAllowed(), row.mask == 0) << row.name;
        TearDown();
        v.reset();
    }
    open();
    EXPECT_EQ(v->inputGateMask(false, true), 4096u);
    EXPECT_EQ(v->inputGateMask(true, false), 8192u);
}

TEST_F(WindowsInput, TheGateLogSaysOpenForMaskZero) {
    open();
    {
        Platform::LogCapture log;
        v->logInputGate(true, true);
        EXPECT_TRUE(log.contains("input gate open"));
        EXPECT_FALSE(log.contains("blocked"));
    }
    Platform::LogCapture log;
    v->ending = true;
    v->logInputGate(true, false);
    EXPECT_TRUE(log.contains("input gate blocked"));
    EXPECT_TRUE(log.contains("mask=8193"));
}

TEST_F(WindowsInput, TheClockProbesOnlyInTheForegroundAndStampsWallTimeWithoutIt) {
    auto r = inputReady();
    r.windowsInputClockVersion = 1;
    open(r);
    auto probes = [&] {
        std::size_t n = 0;
        for (auto& [label, m] : channel->sent) n += m.as<ControlMessage::ClockProbe>() != nullptr;
        return n;
    };
    v->backgrounded = true;
    v->sendInputClockProbe();
    EXPECT_EQ(probes(), 0u) << "no probe in the background";
    v->backgrounded = false;
    v->sendInputClockProbe();
    EXPECT_EQ(probes(), 1u);
    // The burst's next probe 0.25 s on goes with the tick (an unanswered one
    // younger than 1 s holds it back, so the first is 1 s old by then).
    advance(1.0);
    v->tick(v->generation);
    EXPECT_EQ(probes(), 2u) << "the tick probes";
    // Back from the background: a fresh clock, probed at once.
    ASSERT_TRUE(v->setBackgrounded(true));
    ASSERT_TRUE(v->setBackgrounded(false));
    EXPECT_EQ(probes(), 3u) << "the return to the foreground probes";
    // Without an answer the stamp is wall time plus the ready's offset.
    v->clockOffset = 250;
    EXPECT_EQ(v->inputTimestamp(), std::int64_t(std::trunc(Platform::wallSecondsSince1970() * 1000 + 250)));

    // A PC without the clock: the condition holds and no probe goes.
    open();
    v->sendInputClockProbe();
    EXPECT_EQ(probes(), 0u);
    EXPECT_TRUE(v->inputClockReady());
    v->clockOffset = -40;
    EXPECT_EQ(v->inputTimestamp(), std::int64_t(std::trunc(Platform::wallSecondsSince1970() * 1000 - 40)));
}

TEST_F(WindowsInput, KeyboardAndGamepadPredicates) {
    struct Row {
        std::optional<std::int64_t> version;
        bool keyboard;
    };
    for (const Row& row : std::vector<Row>{{std::nullopt, false}, {0, false}, {1, true}, {2, true}, {3, false}}) {
        auto r = inputReady();
        r.windowsKeyboardVersion = row.version;
        r.windowsKeyboardExtensionVersion = 0;
        open(r);
        EXPECT_EQ(v->supportsWindowsKeyboard(), row.keyboard) << row.version.value_or(-1);
        EXPECT_EQ(v->canSendKeyboard(), row.keyboard) << row.version.value_or(-1);
    }
    auto r = inputReady();
    r.supportsGamepad = true;
    open(r);
    v->firstFrame = false;
    EXPECT_TRUE(v->canSendGamepad()) << "before the first frame";
    EXPECT_FALSE(v->gamepadInputAllowed());
}

// ---- The senders

TEST_F(WindowsInput, ModifierSync) {
    open();
    // {16, 18} → {17}: releases, then presses, each ascending.
    ASSERT_TRUE(v->syncModifiers({16, 18}));
    clear();
    ASSERT_TRUE(v->syncModifiers({17}));
    EXPECT_EQ(keys(), (std::vector<std::string>{"up 16", "up 18", "down 17"}));
    EXPECT_EQ(*v->keyboardModifiers, Mods{17});

    // Held physically (162 is left Control): never synthesised, and the
    // synthesised 17 goes.
    v->sendKey(162, true, {17}, false, std::nullopt, std::nullopt);
    clear();
    ASSERT_TRUE(v->syncModifiers({17}));
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(v->keyboardModifiers->empty());

    // Not modifiers: refused, nothing sent.
    for (Mods target : {Mods{20}, Mods{160}}) {
        clear();
        EXPECT_FALSE(v->syncModifiers(target));
        EXPECT_TRUE(keys().empty());
    }
    EXPECT_FALSE(v->failure.get());
}

TEST_F(WindowsInput, KeysAndScans) {
    open();
    // A release of a key never pressed.
    v->sendKey(65, false, {}, false, std::nullopt, std::nullopt);
    EXPECT_TRUE(events().empty());
    // Auto-repeat keeps the first press's scan.
    v->sendKey(65, true, {}, false, 30, false);
    v->sendKey(65, true, {}, false, 31, true);
    auto e = events(K::keyDown);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].windowsScanCode, 30);
    EXPECT_EQ(e[1].windowsScanCode, 30);
    EXPECT_EQ(e[1].windowsExtended, false);
    v->sendKey(65, false, {}, false, std::nullopt, std::nullopt);
    ASSERT_EQ(events(K::keyUp).size(), 1u);
    EXPECT_EQ(events(K::keyUp)[0].windowsScanCode, 30);
    EXPECT_TRUE(v->physicalKeys().empty());
    // Scans 0 and 128 send none.
    for (int scan : {0, 128}) {
        clear();
        v->sendKey(66, true, {}, false, scan, false);
        ASSERT_EQ(events(K::keyDown).size(), 1u) << scan;
        EXPECT_FALSE(events(K::keyDown)[0].windowsScanCode) << scan;
        v->sendKey(66, false, {}, false, std::nullopt, std::nullopt);
    }
    // The numbers rise by one from event to event.
    const auto all = events();
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, all[i - 1].sequence + 1);
    EXPECT_EQ(v->sequence, all.back().sequence);

    // Keypad Enter needs extension 1.
    auto r = inputReady();
    r.windowsKeyboardExtensionVersion = 0;
    open(r);
    v->sendKey(13, true, {}, true, std::nullopt, std::nullopt);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(v->failure.get());
}

TEST_F(WindowsInput, Text) {
    open();
    v->sendText(std::string(8192, 'a'));
    auto chunks = events(K::textInput);
    EXPECT_EQ(chunks.size(), 32u);
    for (const auto& c : chunks) EXPECT_EQ(c.text->size(), 256u);

    clear();
    v->sendText(std::string(8193, 'a'));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(*v->inputNotice, std::optional<std::string>("한 번에 8KB 이하의 텍스트를 입력해 주세요."));
    EXPECT_FALSE(v->failure.get());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(facade->statusText(), "한 번에 8KB 이하의 텍스트를 입력해 주세요.");
    EXPECT_TRUE(v->session) << "the session goes on";

    // The next text that may go takes the notice away.
    v->sendText("ok");
    EXPECT_FALSE(*v->inputNotice);
    EXPECT_NE(facade->statusText(), "한 번에 8KB 이하의 텍스트를 입력해 주세요.");

    // Three-byte scalars are never split.
    clear();
    std::string hangul;
    for (int i = 0; i < 200; ++i) hangul += "가";
    v->sendText(hangul);
    std::string joined;
    for (const auto& c : events(K::textInput)) {
        EXPECT_LE(c.text->size(), 256u);
        EXPECT_EQ(c.text->size() % 3, 0u);
        joined += *c.text;
    }
    EXPECT_EQ(joined, hangul);

    // A character typed with Control held goes as its key.
    ASSERT_TRUE(v->syncModifiers({17}));
    clear();
    v->sendText("c");
    EXPECT_EQ(keys(), (std::vector<std::string>{"down 67", "up 67"}));
    EXPECT_TRUE(events(K::textInput).empty());
}

TEST_F(WindowsInput, ChannelsOfThePointerKinds) {
    open();
    v->sendInput(K::mouseDelta, std::nullopt, false, 3, 1);
    v->sendInput(K::mouseMove, NormalizedPoint{0.5, 0.5});
    EXPECT_EQ(labels(), (std::vector<std::string>{"control-reliable", "pointer-fast"}));
}

TEST_F(WindowsInput, AKeyReleaseThatNeedsAModifierWithTheGateClosedEnds) {
    open();
    v->sendKey(65, true, {16}, false, std::nullopt, std::nullopt);
    ASSERT_EQ(keys(), (std::vector<std::string>{"down 16", "down 65"}));
    v->interactive = false;
    Platform::LogCapture log;
    v->sendKey(65, false, {16}, false, std::nullopt, std::nullopt);
    EXPECT_EQ(*v->failure, std::optional<std::string>("키보드 입력 전송이 멈춰 연결을 종료했습니다."));
    EXPECT_TRUE(log.contains("source_line=9003"));
}

TEST_F(WindowsInput, ARefusedReleaseKeepsItsRecordUntilItGoes) {
    open();
    v->sendKey(65, true, {}, false, std::nullopt, std::nullopt);
    ASSERT_FALSE(v->physicalKeys().empty());
    // Peer state 3 with the control channel closed: refused, kept.
    channel->open = false;
    v->peerStateChanged(3);
    EXPECT_FALSE(v->physicalKeys().empty());
    EXPECT_FALSE(v->failure.get());
    EXPECT_TRUE(v->session);
    // Back: the next tick, with the gate closed (no picture for 2 s), sends it.
    channel->open = true;
    v->peerStateChanged(2);
    v->lastFrame = Platform::wallSecondsSince1970() - 3;
    clear();
    v->tick(v->generation);
    EXPECT_EQ(events(K::releaseAll).size(), 1u);
    EXPECT_TRUE(v->physicalKeys().empty());

    // Connected with the channel open and its queue full: the session ends.
    open();
    full();
    Platform::LogCapture log;
    facade->releaseAllInput();
    EXPECT_EQ(*v->failure, std::optional<std::string>("입력 전송이 멈춰 연결을 종료했습니다."));
    EXPECT_TRUE(log.contains("source_line=9006"));
}

// A pointer action restores the published set: a stale one would press its
// modifiers at the next PC.
TEST_F(WindowsInput, AStopWithARefusedReleaseLeavesNothingForTheNextPC) {
    open();
    ASSERT_TRUE(v->syncModifiers({16}));
    v->sendText(std::string(8193, 'a'));
    ASSERT_TRUE(*v->inputNotice);
    // The channel is gone: the stop's release cannot go.
    channel->open = false;
    v->stop("requested");
    EXPECT_TRUE(v->keyboardModifiers->empty()) << "the old PC's set stays published";
    EXPECT_FALSE(*v->inputNotice);
    EXPECT_FALSE(v->failure.get());
}

// ---- The facade

TEST_F(WindowsInput, MouseButtonsAndRelativeMoves) {
    open();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Bad {
        int button;
        std::int64_t clicks;
        double x;
    };
    for (const Bad& b : std::vector<Bad>{{0, 0, 0.5}, {0, 4, 0.5}, {0, 1, 1.0000001}, {0, 1, nan}, {5, 1, 0.5}}) {
        facade->sendMouseButton(b.button, true, b.clicks, {16}, false, b.x, 0.5);
        EXPECT_TRUE(events().empty()) << b.button << " " << b.clicks << " " << b.x;
    }
    facade->sendMouseButton(3, true, 1, {}, false, 0.25, 0.75);
    facade->sendMouseButton(0, true, 2, {}, true, 0.25, 0.75);
    auto e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].kind, K::auxiliaryMouseDown);
    EXPECT_EQ(e[0].mouseButton, 3);
    EXPECT_EQ(e[1].kind, K::mouseDown);
    EXPECT_FALSE(e[1].mouseButton);
    EXPECT_EQ(e[1].clickCount, 2);
    EXPECT_EQ(e[1].relativeMouse, true);

    clear();
    facade->sendPointerMove({}, 2500, -3000);
    facade->sendPointerMove({}, std::numeric_limits<double>::infinity(), 0);
    e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, K::mouseDelta);
    EXPECT_EQ(e[0].deltaX, 1000);
    EXPECT_EQ(e[0].deltaY, -1000);
    EXPECT_EQ(labels(), std::vector<std::string>{"pointer-fast"});

    // An input-source toggle is numbered for its answer; false does nothing.
    clear();
    facade->toggleInputSource(false);
    EXPECT_TRUE(events().empty());
    facade->toggleInputSource(true);
    ASSERT_EQ(events(K::inputSourceToggle).size(), 1u);
    EXPECT_EQ(v->sourceRequestSequence, events(K::inputSourceToggle)[0].sequence);
}

TEST_F(WindowsInput, ADragHoldsItsModifiersFromDownToUp) {
    open();
    facade->sendPointerAction(Action::down, 0.1, 0.1, {16});
    facade->sendPointerAction(Action::move, 0.2, 0.2, {16});
    EXPECT_EQ(*v->keyboardModifiers, Mods{16});
    facade->sendPointerAction(Action::up, 0.3, 0.3, {16});
    EXPECT_EQ(keys(), (std::vector<std::string>{"down 16", "up 16"}));
    EXPECT_TRUE(v->keyboardModifiers->empty());
    const auto e = events();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[1].kind, K::mouseDown);
    EXPECT_EQ(e[2].kind, K::mouseMove);
    EXPECT_EQ(e[3].kind, K::mouseUp);

    // A click restores what was held before it.
    clear();
    facade->sendPointerAction(Action::click, 0.5, 0.5, {17});
    EXPECT_EQ(keys(), (std::vector<std::string>{"down 17", "up 17"}));
}

TEST_F(WindowsInput, AnUpWithoutAPointOrGateReleasesEverything) {
    open();
    v->preserveGamepadDuringInputRelease = true;
    facade->sendPointerAction(Action::up, std::nullopt, std::nullopt, {});
    auto r = events(K::releaseAll);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].preserveGamepad, true);

    // A stale drag set is forgotten by an up with the gate closed.
    clear();
    facade->sendPointerAction(Action::down, 0.1, 0.1, {16});
    ASSERT_TRUE(facade->pointerRestoreModifiers());
    v->interactive = false;
    facade->sendPointerAction(Action::up, 0.1, 0.1, {16});
    r = events(K::releaseAll);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].preserveGamepad);
    EXPECT_FALSE(facade->pointerRestoreModifiers());
}

TEST_F(WindowsInput, WithoutAPeerAButtonSendsNoModifier) {
    open();
    // The session stays, its peer is gone.
    auto bare = AuthenticatedSession::make(DeviceIdentity::ephemeral(), UUID::random(), {});
    v->session = bare;
    facade->sendMouseButton(0, true, 1, {16}, false, 0.5, 0.5);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(v->failure.get());
    EXPECT_TRUE(v->keyboardModifiers->empty());
}

// ---- The PC's pointer

TEST_F(WindowsInput, HostPointerReports) {
    open();
    std::vector<std::optional<NormalizedPoint>> pointers;
    v->onHostPointer = [&](const std::optional<NormalizedPoint>& p) { pointers.push_back(p); };
    int notified = 0;
    auto token = v->changes.observe([&] { ++notified; });
    const auto sid = v->session->sessionID();
    auto report = [&](std::uint64_t seq, std::optional<NormalizedPoint> p = NormalizedPoint{0.5, 0.5}) {
        HostPointerPosition m;
        m.sessionID = sid;
        m.epoch = v->readyRecord()->geometry.epoch;
        m.sequence = seq;
        m.point = p;
        return m;
    };
    v->handleHostPointer(report(1), false);
    EXPECT_EQ(v->hostPointer.sequence, 0u) << "control-reliable";
    for (std::optional<bool> locked : {std::optional<bool>(true), std::optional<bool>()}) {
        auto r = inputReady();
        r.screenLocked = locked;
        v->ready = r;
        v->handleHostPointer(report(1), true);
        EXPECT_EQ(v->hostPointer.sequence, 0u);
    }
    v->ready = inputReady();
    v->handleHostPointer(report(5), true);
    v->handleHostPointer(report(5, NormalizedPoint{0.1, 0.1}), true);
    EXPECT_EQ(v->hostPointer.point, (NormalizedPoint{0.5, 0.5}));
    v->handleHostPointer(report(6, NormalizedPoint{0.6, 0.6}), true);
    EXPECT_EQ(v->hostPointer.sequence, 6u);
    EXPECT_EQ(pointers.back(), (NormalizedPoint{0.6, 0.6}));

    // A new display epoch starts again at 1.
    v->handleHostPointer(report(1000), true);
    EXPECT_EQ(v->hostPointer.sequence, 1000u);
    auto fresh = inputReady();
    fresh.geometry.epoch = UUID::random();
    v->ready = fresh;
    v->handleHostPointer(report(1, NormalizedPoint{0.7, 0.7}), true);
    EXPECT_EQ(v->hostPointer.sequence, 1u);
    EXPECT_EQ(v->hostPointer.point, (NormalizedPoint{0.7, 0.7}));

    // The echo of a local move is not drawn for 0.12 s.
    v->sendInput(K::mouseMove, NormalizedPoint{0.9, 0.9});
    advance(0.05);
    v->handleHostPointer(report(2, NormalizedPoint{0.8, 0.8}), true);
    EXPECT_EQ(v->hostPointer.sequence, 2u);
    EXPECT_EQ(v->hostPointer.point, (NormalizedPoint{0.7, 0.7}));
    advance(0.08);
    v->handleHostPointer(report(3, NormalizedPoint{0.8, 0.8}), true);
    EXPECT_EQ(v->hostPointer.point, (NormalizedPoint{0.8, 0.8}));

    // Hidden, then shown again within 0.12 s of a local move: shown at once
    // (observers told), the drawn point still waits.
    v->handleHostPointer(report(4, std::nullopt), true);
    ASSERT_TRUE(v->hostPointer.hidden);
    v->sendInput(K::mouseMove, NormalizedPoint{0.9, 0.9});
    advance(0.05);
    int shown = notified;
    v->handleHostPointer(report(5, NormalizedPoint{0.4, 0.4}), true);
    EXPECT_FALSE(v->hostPointer.hidden);
    EXPECT_FALSE(v->hostPointer.point);
    EXPECT_EQ(notified, shown + 1);
    advance(0.13);
    v->handleHostPointer(report(6, NormalizedPoint{0.4, 0.4}), true);
    EXPECT_EQ(v->hostPointer.point, (NormalizedPoint{0.4, 0.4}));
    EXPECT_EQ(pointers.back(), (NormalizedPoint{0.4, 0.4}));

    // The embedded flag notifies once.
    const int before = notified;
    auto m = report(7, NormalizedPoint{0.8, 0.8});
    m.embeddedCursor = true;
    v->handleHostPointer(m, true);
    EXPECT_EQ(notified, before + 1);
    m.sequence = 8;
    v->handleHostPointer(m, true);
    EXPECT_EQ(notified, before + 1);

    // A reset tells both hooks.
    std::vector<bool> cursors;
    v->onHostCursor = [&](const std::optional<HostCursorAppearance>& c) { cursors.push_back(c.has_value()); };
    v->resetHostPointer();
    EXPECT_FALSE(pointers.back());
    EXPECT_EQ(cursors, std::vector<bool>{false});
    EXPECT_EQ(v->hostPointer.sequence, 0u);
    v->onHostPointer = nullptr;
    v->onHostCursor = nullptr;
}

// ---- The senders at the scripted PC

// The same senders over real webrtcbin data channels, read back from the
// PC's record. The PC sends no picture; the picture members are set so the
// gate opens, since the picture is not what these rows are about.
struct WindowsInputAtPC : ::testing::Test {
    static void SetUpTestSuite() { NativePeer::setLocalAddresses({"127.0.0.1"}); }

    struct Got {
        std::string label, kind;
        std::uint64_t sequence = 0;
        std::optional<std::int64_t> code, textBytes;
    };
    std::vector<Got> got;

    void take(const std::string& line) {
        auto j = Platform::Json::parse(line);
        const auto* c = j.find("case");
        if (!c || c->asString() != "input") return;
        Got g{j.find("label")->asString(), j.find("kind")->asString(), std::uint64_t(j.find("sequence")->asInt64()), {}, {}};
        if (const auto* k = j.find("windowsKeyCode")) g.code = k->asInt64();
        if (const auto* t = j.find("textBytes")) g.textBytes = t->asInt64();
        got.push_back(g);
    }
};

TEST_F(WindowsInputAtPC, TheSendersAsThePCGetsThem) {
    using Platform::MainActor::loop;
    ::Testing::TempDir dir("windows-input-pc");
    Platform::UserDefaults defaults(dir / "defaults.json");
    ::Testing::ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "standard", .webrtc = true, .sendVideo = false});
    host.onRecord = [this](const std::string& line) { take(line); };
    auto e = WindowsViewer::Environment::standard(defaults);
    e.decode444Probe = [] { return false; };
    auto v = WindowsViewer::make(std::move(e));
    v->canConnect = [] { return true; };
    v->connectPairing(WindowsPairing{1, "windows", "127.0.0.1", host.port(), host.keyText(), host.publicKey()});
    ASSERT_TRUE(loop().runUntil(
        [&] { return (v->readyRecord() && v->controlChannel() && v->controlChannel()->isControlChannelOpen()) || *v->failure; },
        Platform::seconds(60)));
    ASSERT_FALSE(*v->failure) << **v->failure;
    // The WebRTC picture's rule: a fresh last frame of the ready's track.
    v->requestedMode = "standard";
    v->connected = true;
    v->firstFrame = true;
    v->track = std::make_shared<Platform::WebRTC::RemoteVideoTrack>(v->readyRecord()->videoTrackID, std::vector<std::string>{});
    auto facade = RemoteSession::make(v);

    // Each row ends with a heartbeat (which always goes): the numbers after
    // the row's first and before the heartbeat's are the row's. The picture
    // stays fresh meanwhile, as a running one would.
    auto row = [&](const std::function<void()>& action) {
        v->lastFrame = Platform::wallSecondsSince1970();
        EXPECT_TRUE(v->inputAllowed()) << v->inputGateMask();
        const std::uint64_t from = v->sequence;
        action();
        v->sendInput(K::heartbeat);
        const std::uint64_t marker = v->sequence;
        EXPECT_TRUE(loop().runUntil(
            [&] {
                v->lastFrame = Platform::wallSecondsSince1970();
                std::set<std::uint64_t> seen;
                for (const auto& g : got)
                    if (g.sequence > from && g.sequence <= marker) seen.insert(g.sequence);
                return seen.size() == marker - from;
            },
            Platform::seconds(20)))
            << "a number of this row never reached the PC";
        std::vector<std::string> out;
        for (const auto& g : got) {
            if (g.sequence <= from || g.sequence >= marker || g.kind == "heartbeat") continue;
            std::string text = g.label == "pointer-fast" ? "fast " : "";
            text += g.kind;
            if (g.code) text += " " + std::to_string(*g.code);
            if (g.textBytes) text += " " + std::to_string(*g.textBytes);
            out.push_back(text);
        }
        return out;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(row([&] { ASSERT_TRUE(v->syncModifiers({16, 18})); }), (L{"keyDown 16", "keyDown 18"}));
    EXPECT_EQ(row([&] { ASSERT_TRUE(v->syncModifiers({17})); }), (L{"keyUp 16", "keyUp 18", "keyDown 17"}));
    // Left Control held at this computer: the synthesised 17 goes, none comes back.
    EXPECT_EQ(row([&] { v->sendKey(162, true, {17}, false, std::nullopt, std::nullopt); }), (L{"keyUp 17", "keyDown 162"}));
    EXPECT_EQ(row([&] { ASSERT_TRUE(v->syncModifiers({17})); }), L{});
    EXPECT_EQ(row([&] { v->sendKey(162, false, {17}, false, std::nullopt, std::nullopt); }), (L{"keyUp 162"}));
    EXPECT_EQ(row([&] {
                  EXPECT_FALSE(v->syncModifiers({20}));
                  EXPECT_FALSE(v->syncModifiers({160}));
              }),
              L{});
    EXPECT_EQ(row([&] { v->sendKey(65, false, {}, false, std::nullopt, std::nullopt); }), L{}) << "never pressed";
    // Typed: 32 chunks of 256 bytes; one byte more is a notice, nothing sent.
    EXPECT_EQ(row([&] { v->sendText(std::string(8192, 'a')); }), L(32, "textInput 256"));
    EXPECT_EQ(row([&] { v->sendText(std::string(8193, 'a')); }), L{});
    EXPECT_EQ(*v->inputNotice, std::optional<std::string>("한 번에 8KB 이하의 텍스트를 입력해 주세요."));
    // "c" with Control synthesised is its key.
    EXPECT_EQ(row([&] {
                  ASSERT_TRUE(v->syncModifiers({17}));
                  v->sendText("c");
                  ASSERT_TRUE(v->syncModifiers({}));
              }),
              (L{"keyDown 17", "keyDown 67", "keyUp 67", "keyUp 17"}));
    // Channels: the viewer's relative move is reliable, the facade's and an
    // absolute move are fast (the two channels keep no order between them).
    auto channels = row([&] {
        v->sendInput(K::mouseDelta, std::nullopt, false, 4, 2);
        facade->sendPointerMove({}, 4, 2);
        v->sendInput(K::mouseMove, NormalizedPoint{0.5, 0.5});
    });
    std::sort(channels.begin(), channels.end());
    EXPECT_EQ(channels, (L{"fast mouseDelta", "fast mouseMove", "mouseDelta"}));
    EXPECT_FALSE(*v->failure);

    // Every number the PC got once, each one more than the one before.
    std::vector<std::uint64_t> numbers;
    for (const auto& g : got) numbers.push_back(g.sequence);
    std::sort(numbers.begin(), numbers.end());
    ASSERT_FALSE(numbers.empty());
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << i;
    EXPECT_EQ(numbers.back(), v->sequence);
    v->stop("requested");
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
}

} // namespace
} // namespace WindowsRemoteClient
