// The game-pad executor's logic against recorded events and the virtual pad
// behind a recording device channel: this machine has no /dev/uhid or
// /dev/uinput, so native output is checked at the device's record boundary.
// What the X server sees is covered by RemoteGamepadExecutorXvfbTests.
#include "Kaldrevian/Input/GamepadReportCodec.h"
#include "Kaldrevian/Input/RemoteGamepadExecutor.h"
#include "Platform/Core/Log.h"
#include "Platform/XInput/tests/RecordingDeviceChannel.h"
#include "testing/TempDir.h"
#include <fstream>
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Event = RemoteGamepadExecutor::Event;
using Platform::XInput::Testing::RecordingDeviceChannel;
namespace UHID = Platform::XInput::UHID;

namespace {

// The texts are spelled out here instead of being taken from the executor's constants, so changing
// a message there makes these tests fail.
constexpr const char* kKeyboard = "키보드·마우스 입력 전달 중";
constexpr const char* kPreparing = "가상 게임패드 준비 중…";
constexpr const char* kDelivering = "가상 패드에 입력 전달 중 · 게임의 인식 여부는 게임 설정에서 확인하세요.";
constexpr const char* kNotCreated =
    "가상 게임패드를 만들지 못했습니다. 호스트의 가상 패드 권한·구성을 확인하거나 키보드·마우스 모드를 선택하세요.";
constexpr const char* kNoPermission =
    "호스트에 가상 게임패드를 만들 권한이 없습니다. 호스트에 udev 규칙 KERNEL==\"uhid\", TAG+=\"uaccess\"를 설치하거나"
    "(README 참고) 키보드·마우스 모드를 선택하세요.";
constexpr const char* kRefused = "Mac이 게임패드 입력을 받지 못했습니다. 게임패드 모드를 다시 시작하세요.";

// A bridge whose helper is still starting: reports are dropped without a failure.
struct StartingBridge : GamepadHelperBridge {
    int sends = 0, stops = 0;
    bool send(Platform::ByteView report) override {
        EXPECT_EQ(report.size(), 12u);
        ++sends;
        // False with no failure text is the combination that keeps the executor at its "preparing"
        // status without latching anything.
        return false;
    }
    std::optional<std::string> failure() const override { return std::nullopt; }
    void stop() override { ++stops; }
};

// Builds an executor whose services all read from or record into this fixture. The lambdas look at
// the members at call time, so a test can change a flag in mid-session and the next packet or tick
// sees it.
class GamepadTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the executor and its timer.
    Platform::ScopedVirtualClock virtualClock;
    // The executor's own clock, apart from the run loop's virtual time. Moving it changes elapsed
    // time and staleness but fires no timer, so most tests call tick() themselves.
    double now = 100;
    bool trusted = true, canPost = true, entitled = true, deviceOpens = true, helperInstalled = true;
    std::pair<double, double> pointer{400, 300};
    std::vector<Event> events;
    std::vector<RemoteGamepadStatus> statuses;
    // One entry for each attempt to make a device. The records are shared, so they can still be
    // read after the executor has dropped the device.
    std::vector<std::shared_ptr<RecordingDeviceChannel::Shared>> devices;
    // Every makeBridge call of the fixture hands out this same object, so its counters add up
    // across sessions.
    std::shared_ptr<StartingBridge> bridge = std::make_shared<StartingBridge>();
    std::shared_ptr<RemoteGamepadExecutor> pad;
    UUID session = UUID::random(), epoch = UUID::random();
    std::uint64_t sequence = 0;

    void SetUp() override {
        RemoteGamepadExecutor::Services s;
        s.clock = [this] { return now; };
        s.trusted = [this] { return trusted; };
        s.sessionCanPost = [this] { return canPost; };
        s.cursorPosition = [this] { return std::optional(pointer); };
        s.deliver = [this](const Event& e) {
            events.push_back(e);
            return true;
        };
        s.virtualHIDEntitlement = [this] { return entitled; };
        s.helperInstalled = [this] { return helperInstalled; };
        s.makeDevice = [this](std::string& why) -> std::unique_ptr<Platform::XInput::VirtualGamepad> {
            auto shared = std::make_shared<RecordingDeviceChannel::Shared>();
            shared->refuseWrites = !deviceOpens;
            // Recorded before creation, so an attempt that fails is counted too; that is how a
            // test can tell whether the executor retried.
            devices.push_back(shared);
            return Platform::XInput::VirtualGamepad::create(GamepadReportCodec::deviceProperties(),
                                                             std::make_unique<RecordingDeviceChannel>(shared), &why);
        };
        s.makeBridge = [this] { return bridge; };
        // Shared ownership is required: the timer callback reaches the executor through
        // weak_from_this().
        pad = std::make_shared<RemoteGamepadExecutor>(s);
        pad->onStatus = [this](const RemoteGamepadStatus& st) { statuses.push_back(st); };
    }
    // Ending the session cancels the timer and releases held input while the members that the
    // lambdas use are still alive.
    void TearDown() override { pad->endSession(); }

    // Every call takes the next sequence number. Leaving reset unset is not the same as false: the
    // executor treats an absent value as a reset.
    InputEvent packet(PadOutput output, RemoteGamepadState state = {}, std::optional<bool> reset = std::nullopt) {
        InputEvent e;
        e.sessionID = session;
        e.epoch = epoch;
        e.sequence = ++sequence;
        e.kind = InputKind::gamepad;
        RemoteGamepadPacket p;
        p.output = output;
        p.state = state;
        p.reset = reset;
        e.gamepad = p;
        return e;
    }
    static RemoteGamepadState buttons(std::initializer_list<PadButton> pressed) {
        RemoteGamepadState s;
        // The enumerator's value is the bit index, which is also the index into the mapping's
        // keys. That is why tests remap button a through keys[0].
        for (auto b : pressed) s.buttons |= std::uint16_t(1u << unsigned(b));
        return s;
    }
    // The input reports the device was handed, in order.
    static std::vector<Platform::Bytes> inputRecords(const std::shared_ptr<RecordingDeviceChannel::Shared>& d) {
        std::vector<Platform::Bytes> out;
        // Creation and destroy records pass through the same channel and are filtered out here.
        for (auto& w : d->writes())
            if (UHID::eventType(w) == UHID::input2Type) out.push_back(w);
        return out;
    }
    // The expected bytes come from the same codec the executor uses, so comparisons show which
    // states were sent and in what order, not whether the encoding is right.
    static Platform::Bytes inputRecordOf(const RemoteGamepadState& state) {
        auto hid = GamepadReportCodec::hidReport(GamepadReportCodec::compactReport(state));
        return *UHID::inputEvent(Platform::ByteView(hid->data(), hid->size()));
    }
    // Mouse events are left out; the order of the key events is kept.
    static std::vector<std::pair<int, std::uint16_t>> keyEvents(const std::vector<Event>& es) {
        std::vector<std::pair<int, std::uint16_t>> out;
        for (auto& e : es)
            if (e.type == Event::keyDown || e.type == Event::keyUp) out.push_back({e.type, e.keyCode});
        return out;
    }
};

} // namespace

TEST_F(GamepadTest, PacketsThatFailTheChecksChangeNothing) {
    struct Case { const char* name; InputEvent event; };
    // Each case spoils one thing in an otherwise ordinary keyboard packet with button a pressed,
    // so a check that stopped working would show up as a key press.
    auto v2 = packet(PadOutput::keyboard, buttons({PadButton::a}));
    v2.gamepad->version = 2;
    auto short15 = packet(PadOutput::keyboard, buttons({PadButton::a}));
    short15.gamepad->mapping.keys.resize(15);
    // A reset is refused when it comes with a pressed button.
    auto resetPressed = packet(PadOutput::keyboard, buttons({PadButton::a}), true);
    auto none = packet(PadOutput::keyboard);
    none.gamepad.reset();
    for (const auto& c : {Case{"version 2", v2}, Case{"15 keys", short15}, Case{"reset with a button", resetPressed},
                          Case{"no packet", none}}) {
        pad->handle(c.event);
        EXPECT_TRUE(events.empty()) << c.name;
        EXPECT_TRUE(statuses.empty()) << c.name;
        EXPECT_FALSE(pad->activeOutput) << c.name;
        EXPECT_FALSE(pad->lastPacket) << c.name;
        // No timer may start either, since it would tick for a session that does not exist.
        EXPECT_FALSE(pad->timerRunning) << c.name;
    }
}

TEST_F(GamepadTest, FirstKeyboardPacketPressesAndReportsOnce) {
    auto first = packet(PadOutput::keyboard, buttons({PadButton::a}));
    pad->handle(first);
    // The default mapping puts button a on space, whose code is 49.
    ASSERT_EQ(keyEvents(events), (std::vector<std::pair<int, std::uint16_t>>{{Event::keyDown, 49}}));
    EXPECT_EQ(events[0].userData, 0x5A4F52564B494E4A);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].message, kKeyboard);
    EXPECT_TRUE(statuses[0].available);
    EXPECT_EQ(statuses[0].output, PadOutput::keyboard);
    EXPECT_EQ(statuses[0].sessionID, session);
    EXPECT_EQ(statuses[0].epoch, epoch);
    EXPECT_EQ(statuses[0].sequence, first.sequence);
    // The same state again leaves the held set and the status key unchanged, so neither a second
    // press nor a second status follows.
    pad->handle(packet(PadOutput::keyboard, buttons({PadButton::a})));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(statuses.size(), 1u);
}

TEST_F(GamepadTest, StickAndTriggerThresholds) {
    struct Case { const char* name; RemoteGamepadState state; std::set<PadKey> keys; };
    // The axis is set on a neutral state, so each row shows the effect of a single control.
    auto with = [](auto set) { RemoteGamepadState s; set(s); return s; };
    const Case cases[] = {
        {"ly 0.35", with([](auto& s) { s.ly = 0.35; }), {}},
        {"ly 0.36", with([](auto& s) { s.ly = 0.36; }), {PadKey::w}},
        {"ly -0.36", with([](auto& s) { s.ly = -0.36; }), {PadKey::s}},
        {"lx -0.36", with([](auto& s) { s.lx = -0.36; }), {PadKey::a}},
        {"lx 0.36", with([](auto& s) { s.lx = 0.36; }), {PadKey::d}},
        {"lt 0.5", with([](auto& s) { s.lt = 0.5; }), {}},
        {"lt 0.51", with([](auto& s) { s.lt = 0.51; }), {PadKey::one}},
        {"rt 0.51", with([](auto& s) { s.rt = 0.51; }), {PadKey::r}},
        {"ls (none)", buttons({PadButton::ls}), {}},
    };
    // The rows sit on both sides of each limit: exactly 0.35 or 0.5 must not press, a hundredth
    // more must. The ls row shows that a control mapped to none leaves no entry in the set.
    for (const auto& c : cases) EXPECT_EQ(RemoteGamepadExecutor::pressedKeys(PadMapping{}, c.state), c.keys) << c.name;
    PadMapping broken;
    // With 15 keys the whole mapping is ignored, even for button a, whose slot is still there.
    broken.keys.pop_back();
    EXPECT_TRUE(RemoteGamepadExecutor::pressedKeys(broken, buttons({PadButton::a})).empty());

    // Posted as the executor's key codes: w 13, a 0, one 18.
    RemoteGamepadState s;
    s.ly = 0.36;
    s.lx = -0.36;
    s.lt = 0.51;
    pad->handle(packet(PadOutput::keyboard, s));
    // Collected in a set because the order of presses follows the order of PadKey, which is not
    // what is tested here.
    std::set<std::uint16_t> down;
    for (auto [type, code] : keyEvents(events)) {
        EXPECT_EQ(type, Event::keyDown);
        down.insert(code);
    }
    EXPECT_EQ(down, (std::set<std::uint16_t>{13, 0, 18}));
}

TEST_F(GamepadTest, ShiftHeldGivesPressesTheShiftFlag) {
    auto shiftPacket = packet(PadOutput::keyboard, buttons({PadButton::a}));
    // Button a now acts as shift, so the modifier can be held by an ordinary button.
    shiftPacket.gamepad->mapping.keys[0] = PadKey::shift;
    pad->handle(shiftPacket);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].keyCode, 56);
    EXPECT_EQ(events[0].flags, 0x20000u); // the shift key's own press: the held set has it already
    auto both = packet(PadOutput::keyboard, buttons({PadButton::a}));
    both.gamepad->mapping.keys[0] = PadKey::shift;
    // Shift stays held and the stick adds w, so w is the only new event and carries the flag.
    both.gamepad->state.ly = 1;
    pad->handle(both);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].keyCode, 13);
    EXPECT_EQ(events[1].flags, 0x20000u);
    // Releasing everything: shift goes up without the flag.
    pad->releaseAll();
    // The first two events are the presses; everything after them comes from the release. The held
    // set is already empty when the releases are posted, so none has the flag.
    for (size_t i = 2; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, Event::keyUp);
        EXPECT_EQ(events[i].flags, 0u);
    }
}

TEST_F(GamepadTest, MouseLookMovesAtNinehundredPointsASecondCappedAtAFiftiethOfASecond) {
    RemoteGamepadState look;
    look.rx = 1;
    pad->handle(packet(PadOutput::keyboard, look));
    // One tick's worth: 1/60 s times 900 points is 15, so x goes from 400 to 415. The fixture's
    // pointer does not follow, so each later step starts at 400 again.
    now += 1.0 / 60;
    pad->tick();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, Event::mouseMoved);
    EXPECT_NEAR(events[0].x, 415, 1e-9);
    EXPECT_NEAR(events[0].y, 300, 1e-9);
    EXPECT_EQ(events[0].field(Event::mouseDeltaX), 15);
    EXPECT_EQ(events[0].field(Event::mouseDeltaY), 0);
    EXPECT_EQ(events[0].userData, 0x5A4F52564B494E4A);
    now += 0.1; // a late tick, packets still fresh
    // The packet renews the arrival time, or the input could go stale, but it leaves the time of
    // the last tick alone. The tick still sees 0.1 s, cuts it to 0.05 s and moves 45 points.
    pad->handle(packet(PadOutput::keyboard, look));
    pad->tick();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].field(Event::mouseDeltaX), 45);
    // Positive ry moves up.
    RemoteGamepadState up;
    up.ry = 1;
    pad->handle(packet(PadOutput::keyboard, up));
    // 0.01 s at full deflection is 9 points, and up means a smaller y: 300 becomes 291.
    now += 0.01;
    pad->tick();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].field(Event::mouseDeltaY), -9);
}

TEST_F(GamepadTest, MouseLookWithAButtonHeldDrags) {
    struct Case { PadKey held; int type; int button; };
    for (auto c : {Case{PadKey::mouseLeft, Event::leftMouseDragged, 0}, Case{PadKey::mouseRight, Event::rightMouseDragged, 1}}) {
        // Also drops the button release that ending the previous round posted.
        events.clear();
        auto p = packet(PadOutput::keyboard, buttons({PadButton::a}));
        p.gamepad->mapping.keys[0] = c.held;
        // The stick is deflected in the same packet that presses the button. The press comes at
        // once at the pointer's position of 400; the movement waits for the tick.
        p.gamepad->state.rx = 0.5;
        pad->handle(p);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, c.held == PadKey::mouseLeft ? Event::leftMouseDown : Event::rightMouseDown);
        EXPECT_EQ(events[0].mouseButton, c.button);
        EXPECT_DOUBLE_EQ(events[0].x, 400);
        now += 1.0 / 60;
        pad->tick();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].type, c.type);
        // The drag must name the same button as the press, and its type must match as well.
        EXPECT_EQ(events[1].mouseButton, c.button);
        // Without this the first button would still be held in the second round, and a release
        // would come before the expected press.
        pad->endSession();
    }
}

TEST_F(GamepadTest, TheLockedScreenStopsMouseLook) {
    RemoteGamepadState look;
    look.rx = 1;
    pad->handle(packet(PadOutput::keyboard, look));
    // The packet was accepted before the lock; the check happens at each tick, so the session
    // itself goes on.
    canPost = false;
    now += 1.0 / 60;
    pad->tick();
    EXPECT_TRUE(events.empty());
    canPost = true;
    // The blocked tick still advanced the time of the last tick, so the first move after unlocking
    // covers 1/60 s and does not make up for the locked time.
    now += 1.0 / 60;
    pad->tick();
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(GamepadTest, AnUntrustedTickEndsTheSession) {
    pad->handle(packet(PadOutput::keyboard, buttons({PadButton::a})));
    // Losing trust is noticed at the tick and not by handle(), so even without another packet the
    // held key does not stay down.
    trusted = false;
    now += 1.0 / 60;
    pad->tick();
    // The release is still posted: ending the session lets go of space before it forgets its
    // state.
    EXPECT_EQ(keyEvents(events), (std::vector<std::pair<int, std::uint16_t>>{{Event::keyDown, 49}, {Event::keyUp, 49}}));
    EXPECT_FALSE(pad->activeOutput);
    EXPECT_FALSE(pad->timerRunning);
    EXPECT_FALSE(pad->previousStatus);
}

TEST_F(GamepadTest, NativeOutputDeliversToTheDevice) {
    pad->handle(packet(PadOutput::native, buttons({PadButton::a})));
    ASSERT_EQ(devices.size(), 1u);
    // The first state is sent from within handle(), without waiting for a tick, and exactly once.
    EXPECT_EQ(inputRecords(devices[0]), (std::vector<Platform::Bytes>{inputRecordOf(buttons({PadButton::a}))}));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].message, kDelivering);
    EXPECT_TRUE(statuses[0].available);
    EXPECT_EQ(statuses[0].output, PadOutput::native);
    // Native output must not press keys as well.
    EXPECT_TRUE(events.empty());
}

TEST_F(GamepadTest, ADeviceThatCannotBeMadeLatchesItsTextUntilReleaseAll) {
    deviceOpens = false;
    pad->handle(packet(PadOutput::native, buttons({PadButton::a})));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].message, kNotCreated);
    EXPECT_FALSE(statuses[0].available);
    // The latched failure stops both this packet and the tick below before they reach makeDevice.
    // The text is the same, so no new status goes out either.
    pad->handle(packet(PadOutput::native, buttons({PadButton::b})));
    now += 1.0 / 60;
    pad->tick();
    EXPECT_EQ(statuses.size(), 1u);
    EXPECT_EQ(devices.size(), 1u); // no retry
    // The session stays active here; clearing the failure is enough for the next packet to try
    // again.
    pad->releaseAll();
    EXPECT_FALSE(pad->failure);
    deviceOpens = true;
    pad->handle(packet(PadOutput::native, buttons({PadButton::a})));
    // The count includes the failed first attempt, so 2 means one retry.
    EXPECT_EQ(devices.size(), 2u);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].message, kDelivering);
}

TEST_F(GamepadTest, ARefusedReportDropsTheDeviceAndReleaseAllMakesANewOne) {
    pad->handle(packet(PadOutput::native, buttons({PadButton::a})));
    ASSERT_EQ(devices.size(), 1u);
    // The device was made successfully and refuses only from now on, which takes the
    // refused-report path instead of the not-created one.
    devices[0]->refuseWrites = true;
    now += 0.05;
    pad->handle(packet(PadOutput::native, buttons({PadButton::b})));
    // The executor lets go of the device at the refusal itself, before anyone calls releaseAll().
    EXPECT_FALSE(pad->device);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].message, kRefused);
    EXPECT_FALSE(statuses[1].available);
    pad->releaseAll();
    pad->handle(packet(PadOutput::native, buttons({PadButton::a})));
    ASSERT_EQ(devices.size(), 2u);
    // The new device gets only the new state; neither the refused one nor a neutral report is
    // replayed to it.
    EXPECT_EQ(inputRecords(devices[1]).size(), 1u);
    EXPECT_EQ(statuses.back().message, kDelivering);
}

TEST_F(GamepadTest, WithoutTheEntitlementTheBridgeCarriesTheReports) {
    entitled = false;
    pad->handle(packet(PadOutput::native, buttons({PadButton::a})));
    // The report is handed over once even though the helper is not ready.
    EXPECT_EQ(bridge->sends, 1);
    EXPECT_TRUE(devices.empty());
    ASSERT_EQ(statuses.size(), 1u);
    // The bridge returned false but gave no failure text, so the status is "preparing" and not an
    // error.
    EXPECT_EQ(statuses[0].message, kPreparing);
    EXPECT_FALSE(statuses[0].available);
    pad->endSession();
    // With no failure latched, releaseAll() leaves the bridge running and endSession() stops it,
    // so the count is exactly one.
    EXPECT_EQ(bridge->stops, 1);
}

// The permission is the device nodes' own, asked at every session start: without it and without a helper the
// status names the fix and no bridge starts; granted while the host runs, the next session makes the device.
TEST_F(GamepadTest, TheDevicePermissionIsAskedAtEverySessionStart) {
    ::Testing::TempDir dir{"zorvik-pad-nodes"};
    // The copy keeps the fixture's recording device. Only the permission check goes back to the
    // default, which the constructor fills in because the member is empty.
    auto s = pad->services;
    s.virtualHIDEntitlement = {}; // the default: the nodes themselves
    s.uhidNode = (dir / "uhid").string();
    s.uinputNode = (dir / "uinput").string();
    int bridges = 0;
    s.makeBridge = [&] {
        ++bridges;
        return bridge;
    };
    // This replaces the executor from SetUp, so the status callback has to be attached again.
    pad = std::make_shared<RemoteGamepadExecutor>(s);
    pad->onStatus = [this](const RemoteGamepadStatus& st) { statuses.push_back(st); };
    // The bridge and device counts are running totals over all steps: the third step expects one
    // of each because the device from the second step still counts.
    struct Step {
        const char* name;
        bool nodeOpens, helper;
        int bridges;
        std::size_t devices;
        bool permissionText;
    } steps[] = {
        {"no node, no helper", false, false, 0, 0, true},
        {"the node granted", true, false, 0, 1, false},
        {"taken again, a helper installed", false, true, 1, 1, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // A plain file that can be opened for writing plays the part of the node. Removing a file
        // that is not there is no error, so the first step needs no special case.
        if (step.nodeOpens) std::ofstream(dir / "uhid") << "";
        else std::filesystem::remove(dir / "uhid");
        helperInstalled = step.helper;
        statuses.clear();
        pad->handle(packet(PadOutput::native, buttons({PadButton::a})));
        EXPECT_EQ(bridges, step.bridges);
        EXPECT_EQ(devices.size(), step.devices);
        ASSERT_EQ(statuses.size(), 1u);
        // Only the step with neither a node nor a helper may show the permission text; in the
        // third step the installed helper leads to the bridge instead.
        EXPECT_EQ(statuses[0].message == kNoPermission, step.permissionText) << statuses[0].message;
        if (step.permissionText) {
            EXPECT_FALSE(statuses[0].available);
        }
        // Ending the session is what makes the next step ask again; within one session the first
        // answer would be kept.
        pad->endSession();
    }
}

TEST_F(GamepadTest, SwitchingFromNativeToKeyboardSendsNeutralAndDropsTheDevice) {
    pad->handle(packet(PadOutput::native, buttons({PadButton::a})));
    ASSERT_EQ(devices.size(), 1u);
    // The executor drops its device during the switch, so the test keeps its own hold on the
    // records.
    auto device = devices[0];
    pad->handle(packet(PadOutput::keyboard, buttons({PadButton::a})));
    auto records = inputRecords(device);
    ASSERT_GE(records.size(), 2u);
    // Order matters: the neutral report has to be the last input record, and the destroy record
    // must come after it, or the pad would vanish with button a still held.
    EXPECT_EQ(records.back(), inputRecordOf(RemoteGamepadState{}));
    EXPECT_EQ(UHID::eventType(device->writes().back()), UHID::destroyType);
    EXPECT_FALSE(pad->device);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].message, kKeyboard);
    EXPECT_EQ(statuses[1].output, PadOutput::keyboard);
}

TEST_F(GamepadTest, StaleInputIsReleasedAtTheNextTickWithoutAStatus) {
    pad->handle(packet(PadOutput::native, buttons({PadButton::a})));
    auto device = devices.back();
    const size_t before = inputRecords(device).size();
    // Through the real timer, in virtual time.
    now += 0.6;
    // Both clocks must move: the 0.6 s above exceeds the 0.5 s limit, and this step is just long
    // enough to fire the timer once.
    Platform::MainActor::loop().advance(Platform::seconds(1.0 / 60 + 0.001));
    auto records = inputRecords(device);
    // Exactly one neutral report is added.
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back(), inputRecordOf(RemoteGamepadState{}));
    EXPECT_FALSE(pad->lastPacket);
    // The session outlives the release, so the next packet finds the timer already running.
    EXPECT_TRUE(pad->timerRunning);
    // Releasing stale input reports nothing by itself, so the viewer's last status stays as it
    // was.
    EXPECT_EQ(statuses.size(), 1u);

    // Keyboard keys are released the same way.
    pad->endSession();
    pad->handle(packet(PadOutput::keyboard, buttons({PadButton::a})));
    // Drops the press, so that only the release remains to be compared.
    events.clear();
    now += 0.6;
    Platform::MainActor::loop().advance(Platform::seconds(1.0 / 60 + 0.001));
    EXPECT_EQ(keyEvents(events), (std::vector<std::pair<int, std::uint16_t>>{{Event::keyUp, 49}}));
    EXPECT_TRUE(pad->keys.empty());
}

TEST_F(GamepadTest, ResetDecidesWhetherTheQueueKeepsEarlierStates) {
    pad->handle(packet(PadOutput::native, buttons({PadButton::a})));
    // Within 1/30 s: the next transition waits in the queue.
    now += 0.01;
    // An explicit false keeps what is already queued, so b has to wait behind the state just sent.
    pad->handle(packet(PadOutput::native, buttons({PadButton::b}), false));
    now += 0.005;
    pad->handle(packet(PadOutput::native, buttons({PadButton::x}), false));
    // Both b and x are waiting: only 0.015 s have passed since a was sent.
    EXPECT_EQ(pad->nativeDelivery.pending.size(), 2u);
    // Without the field the queue starts again: only the newest state goes out.
    now += 0.005;
    // Just 0.02 s after a, y still goes out at once: the reset replaces the whole delivery object,
    // its timing as well as its queue, and b and x are never sent.
    pad->handle(packet(PadOutput::native, buttons({PadButton::y})));
    EXPECT_TRUE(pad->nativeDelivery.pending.empty());
    EXPECT_EQ(inputRecords(devices[0]),
              (std::vector<Platform::Bytes>{inputRecordOf(buttons({PadButton::a})), inputRecordOf(buttons({PadButton::y}))}));
}

TEST_F(GamepadTest, EndSessionForgetsTheLastStatus) {
    pad->handle(packet(PadOutput::keyboard, buttons({PadButton::a})));
    // Forgetting the last status is what lets a new session repeat an identical text, so the
    // viewer hears about its own session.
    pad->endSession();
    pad->handle(packet(PadOutput::keyboard, buttons({PadButton::a})));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].message, statuses[0].message);
}

TEST_F(GamepadTest, StatusChangesAreLogged) {
    Platform::LogCapture log;
    pad->handle(packet(PadOutput::keyboard, buttons({PadButton::a})));
    // bridge=0 does not mean the permission was granted: keyboard output never asks, and the log
    // shows an unasked answer as false.
    EXPECT_TRUE(log.contains("gamepad_status output=keyboard available=1 bridge=0 failed=0 delayed=0"));
}
