// The lock-screen typing: the password and text rules, the key events of a
// stroke, the allowlist's process check with real processes, the keyboard
// table from real XKB keymaps, and typing into the test lock screen on the
// accessible desktop (Xvfb, a private session bus, at-spi2-core), with the X
// server's raw key events recorded.
#include "Kaldrevian/Curtain/LockScreen.h"
#include "Kaldrevian/Protocol/TextRules.h"
#include "Kaldrevian/Protocol/UnlockPassword.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/XInput/KeyboardGroups.h"
#include "Platform/XInput/LockKeyboard.h"
#include "testing/ChildProcess.h"
#include "testing/LockScreenDesktop.h"
#include "testing/RequireServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;
using Result = LoginWindowTypingResult;
using Stroke = LockKeyboardLayout::Stroke;
using Key = Testing::RawKeyRecorder::Key;

// X keycodes of the us layout (evdev + 8).
constexpr int xControl = 37, xShift = 50, xA = 38, xB = 56, xBackspace = 22, xReturn = 36;

TEST(LockScreenTextTest, PasswordAndControlCharacterRules) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {std::string(256, 'x'), true}, {std::string(254, 'x') + "é", true}, {std::string(255, 'x') + "é", false},
        {std::string(257, 'x'), false}, {"", false}, {"a\nb", false}, {"a\rb", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUnlockPassword(c.text), c.valid) << c.text.size();
    EXPECT_TRUE(TextRules::containsControlCharacter("a\tb"));
    EXPECT_TRUE(TextRules::containsControlCharacter("a\u200Bb")); // zero width space, a format character
    EXPECT_FALSE(TextRules::containsControlCharacter("plain é"));
}

TEST(LockScreenKeysTest, AStrokesEventsPressTheModifiersAroundTheKey) {
    using E = LockKeyEvent;
    EXPECT_EQ(keyEventsForStroke(0, 0), (std::vector<E>{{0, true, 0}, {0, false, 0}}));
    EXPECT_EQ(keyEventsForStroke(0, 0x20000),
              (std::vector<E>{{56, true, 0x20000}, {0, true, 0x20000}, {0, false, 0x20000}, {56, false, 0}}));
    EXPECT_EQ(keyEventsForStroke(14, 0x100000 | 0x20000 | 0x80000),
              (std::vector<E>{{55, true, 0x100000},
                              {56, true, 0x120000},
                              {58, true, 0x1A0000},
                              {14, true, 0x1A0000},
                              {14, false, 0x1A0000},
                              {58, false, 0x120000},
                              {56, false, 0x100000},
                              {55, false, 0}}));
}

TEST(LockScreenKeysTest, TextNeedsAStrokeForEveryCharacter) {
    const std::map<std::string, Stroke, std::less<>> table{{"a", {0, 0}}, {"A", {0, 0x20000}}, {"é", {14, 0x80000}}};
    EXPECT_EQ(strokesForText("aAé", table), (std::vector<Stroke>{{0, 0}, {0, 0x20000}, {14, 0x80000}}));
    EXPECT_EQ(strokesForText("ab", table), std::nullopt);
    EXPECT_EQ(strokesForText("", table), std::nullopt);
    EXPECT_EQ(strokesForText("a", {}), std::nullopt);
}

// ---- the allowlist, with real processes ----

class LockScreenAllowlistTest : public ::testing::Test {
protected:
    Testing::TrustedScratch scratch;
    std::vector<std::unique_ptr<Testing::Child>> children;

    pid_t start(const fs::path& program, const std::string& runAs = {}) {
        std::vector<std::string> command;
        if (!runAs.empty()) command = {"/usr/bin/setpriv", "--reuid=" + runAs, "--regid=" + runAs, "--clear-groups"};
        command.push_back(program.string());
        command.push_back("idle");
        children.push_back(std::make_unique<Testing::Child>(command, scratch.path() / ("child-" + std::to_string(children.size()) + ".log")));
        EXPECT_TRUE(children.back()->waitFor("ready\n", 1, std::chrono::seconds(20))) << children.back()->output();
        return children.back()->pid();
    }
};

TEST_F(LockScreenAllowlistTest, OnlyAListedTrustedLockerOfTheRightUserIsGenuine) {
    const auto listed = scratch.copyLockScreen("bin/locker");
    const auto unlisted = scratch.copyLockScreen("bin/other");
    const auto loose = scratch.copyLockScreen("loose/locker");
    ::chmod((scratch.path() / "loose").c_str(), 0775);
    const auto asNobody = scratch.copyLockScreen("greeter/locker");
    const auto list = scratch.writeAllowlist({"# lockers", listed.string(), loose.string(), asNobody.string() + " user=nobody",
                                              "relative/locker", unlisted.string() + " colour=blue"});
    const LockScreenAllowlist allowlist(list, ::geteuid());
    ASSERT_EQ(allowlist.entries().size(), 3u);
    EXPECT_TRUE(allowlist.entries()[2].user == std::optional<std::string>("nobody"));

    const pid_t good = start(listed);
    EXPECT_TRUE(allowlist.genuine(good));
    EXPECT_FALSE(allowlist.genuine(start(unlisted))) << "the same program at a path not listed";
    EXPECT_FALSE(allowlist.genuine(start(loose))) << "a listed path in a folder others may write";
    EXPECT_FALSE(allowlist.genuine(start(listed, "65534"))) << "a listed locker of another uid";
    EXPECT_TRUE(allowlist.genuine(start(asNobody, "65534"))) << "a listed greeter of its own user";
    EXPECT_FALSE(allowlist.genuine(start(asNobody))) << "the greeter's entry names its user";

    // A list others may write counts as empty.
    ::chmod(list.c_str(), 0666);
    EXPECT_FALSE(allowlist.genuine(good));
    EXPECT_TRUE(allowlist.entries().empty());
    ::chmod(list.c_str(), 0644);
    EXPECT_TRUE(allowlist.genuine(good));

    // A pid that exited.
    children.front()->kill();
    EXPECT_FALSE(allowlist.genuine(good));
    EXPECT_FALSE(allowlist.genuine(0));
}

TEST_F(LockScreenAllowlistTest, AMissingListTrustsNothing) {
    const auto listed = scratch.copyLockScreen("bin/locker");
    const LockScreenAllowlist allowlist(scratch.path() / "no-such-list", ::geteuid());
    EXPECT_TRUE(allowlist.entries().empty());
    EXPECT_FALSE(allowlist.genuine(start(listed)));
}

// ---- on the accessible desktop ----

class LockScreenXTest : public ::testing::Test {
protected:
    static Testing::AccessibleDesktop* desktop;
    static std::string& why() {
        static std::string w;
        return w;
    }
    static void SetUpTestSuite() {
        desktop = Testing::AccessibleDesktop::get(&why());
        if (desktop) desktop->enter();
    }
    static void TearDownTestSuite() {
        if (desktop) desktop->leave();
    }
    void SetUp() override {
        if (!desktop) ZORVIK_SERVER_UNAVAILABLE("no accessible desktop: " << why());
        display = desktop->display().displayName();
        setLayout("-layout us");
        scratch = std::make_unique<Testing::TrustedScratch>();
        locker = scratch->copyLockScreen("bin/locker");
        windowLocker = scratch->copyLockScreen("bin/window-locker");
        mimic = scratch->copyLockScreen("elsewhere/locker");
        list = scratch->writeAllowlist({locker.string(), windowLocker.string() + " field=window"});
        recorder = std::make_unique<Testing::RawKeyRecorder>(display);
    }
    void TearDown() override {
        if (!desktop) return;
        screen.reset();
        setLayout("-layout us");
    }
    void setLayout(const std::string& arguments) {
        const std::string command = "setxkbmap -display " + display + " " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::unique_ptr<X11LockScreenTyping> typing() {
        X11LockScreenTyping::Options o;
        o.displayName = display;
        o.allowlist = list;
        o.trustedOwner = ::geteuid();
        o.accessibilityBus = desktop->sessionBus();
        o.lockState = [this] { return lockState.load(); };
        o.inputPostingAvailable = [] { return true; };
        o.declareUserActivity = [this](const std::string& name) { activity.push_back(name); };
        o.accessibilityTimeScale = 20; // the locker answers late on a loaded machine
        return std::make_unique<X11LockScreenTyping>(std::move(o));
    }
    void show(const fs::path& program, std::vector<std::string> args = {}) {
        screen.reset();
        std::string reason;
        screen = Testing::startLockScreen(*desktop, program, args, &reason);
        ASSERT_TRUE(screen) << reason;
        recorder->clear();
    }
    Result type(X11LockScreenTyping& t, const std::string& password, LockScreenTyping::Gates gates = {}) {
        if (!gates.mayContinue) gates.mayContinue = [] { return true; };
        if (!gates.beganTyping) gates.beganTyping = [this] { ++began; };
        auto secret = std::make_shared<const std::string>(password);
        return Platform::runBlocking(t.typeLoginWindowPassword(secret, std::move(gates)), Platform::seconds(60));
    }
    // The lock screen's last "text" line.
    std::string fieldText() const {
        const std::string out = screen->output();
        const auto at = out.rfind("text ");
        if (at == std::string::npos) return {};
        return out.substr(at + 5, out.find('\n', at) - at - 5);
    }

    std::string display;
    std::unique_ptr<Testing::TrustedScratch> scratch;
    fs::path locker, windowLocker, mimic, list;
    std::unique_ptr<Testing::RawKeyRecorder> recorder;
    std::unique_ptr<Testing::Child> screen;
    std::atomic<int> lockState{1};
    std::vector<std::string> activity;
    int began = 0;
};
Testing::AccessibleDesktop* LockScreenXTest::desktop = nullptr;

TEST_F(LockScreenXTest, TheTableOfTheUSLayouts) {
    auto keyboard = Platform::XInput::LockKeyboard::open(display);
    ASSERT_TRUE(keyboard);
    auto us = LockKeyboardLayout::make(*keyboard);
    ASSERT_TRUE(us);
    EXPECT_EQ(us->strokes.at("a"), (Stroke{0, 0}));
    EXPECT_EQ(us->strokes.at("A"), (Stroke{0, 0x20000}));
    EXPECT_EQ(us->strokes.at("1"), (Stroke{18, 0}));
    EXPECT_EQ(us->strokes.at("!"), (Stroke{18, 0x20000}));
    EXPECT_EQ(us->strokes.count("é"), 0u);
    EXPECT_EQ(us->strokes.count(" "), 1u); // space is a key of the table (49)
    const auto usIdentifier = us->identifier;

    setLayout("-layout us -variant intl");
    auto intl = LockKeyboardLayout::make(*keyboard);
    ASSERT_TRUE(intl);
    EXPECT_NE(intl->identifier, usIdentifier);
    EXPECT_EQ(intl->strokes.at("é"), (Stroke{14, 0x80000})); // AltGr+e
    EXPECT_EQ(intl->strokes.count("ê"), 0u) << "only through a dead key";
    EXPECT_EQ(intl->strokes.at("a"), (Stroke{0, 0}));

    // Two groups: the locked one is used, and locking the other is a change.
    setLayout("-layout us,de");
    auto first = LockKeyboardLayout::make(*keyboard);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->strokes.at("z"), (Stroke{6, 0}));
    setLayout("-layout de,us");
    auto german = LockKeyboardLayout::make(*keyboard);
    ASSERT_TRUE(german);
    EXPECT_EQ(german->strokes.at("z"), (Stroke{16, 0})); // the German z is where the US y is
    EXPECT_NE(german->identifier, first->identifier);
}

TEST_F(LockScreenXTest, AGroupSwitchChangesTheIdentifier) {
    setLayout("-layout us,de");
    auto keyboard = Platform::XInput::LockKeyboard::open(display);
    ASSERT_TRUE(keyboard);
    auto before = LockKeyboardLayout::make(*keyboard);
    ASSERT_TRUE(before);
    auto groups = Platform::XInput::KeyboardGroups::open(display);
    ASSERT_TRUE(groups);
    ASSERT_TRUE(groups->lockGroup(1));
    ASSERT_EQ(groups->lockedGroup(), std::optional<int>(1));
    auto after = LockKeyboardLayout::make(*keyboard);
    ASSERT_TRUE(after);
    EXPECT_NE(after->identifier, before->identifier);
    EXPECT_EQ(after->strokes.at("z"), (Stroke{16, 0}));
    ASSERT_TRUE(groups->lockGroup(0));
}

TEST_F(LockScreenXTest, ThePasswordReplacesTheFieldsTextAndPressesReturn) {
    show(locker, {"--text=old"});
    auto t = typing();
    Platform::LogCapture logs;
    EXPECT_EQ(type(*t, "secret"), Result::submitted);
    ASSERT_TRUE(screen->waitFor("return\n")) << screen->output();
    EXPECT_TRUE(screen->waitFor("text secret\n")) << screen->output();
    EXPECT_EQ(screen->output().find("oldsecret"), std::string::npos);
    EXPECT_EQ(recorder->keys().size(), 2 * 6 + 8u);
    EXPECT_TRUE(recorder->keysDown().empty());
    EXPECT_EQ(began, 1);
    EXPECT_EQ(activity, (std::vector<std::string>{"Zorvik 원격 잠금 해제 요청"}));
    bool logged = false;
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        if (line.find("Remote unlock result: submitted") != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST_F(LockScreenXTest, AnUpperCaseLetterIsTypedWithShiftAround) {
    show(locker);
    auto t = typing();
    EXPECT_EQ(type(*t, "Ab"), Result::submitted);
    ASSERT_TRUE(screen->waitFor("return\n")) << screen->output();
    EXPECT_EQ(recorder->keys(), (std::vector<Key>{{xControl, true}, {xA, true}, {xA, false}, {xControl, false},
                                                 {xBackspace, true}, {xBackspace, false},
                                                 {xShift, true}, {xA, true}, {xA, false}, {xShift, false},
                                                 {xB, true}, {xB, false}, {xReturn, true}, {xReturn, false}}));
    EXPECT_TRUE(screen->waitFor("text Ab\n")) << screen->output();
}

TEST_F(LockScreenXTest, OutcomesBeforeAnyKey) {
    show(locker);
    auto t = typing();
    lockState = 0;
    EXPECT_EQ(type(*t, "secret"), Result::alreadyUnlocked);
    EXPECT_TRUE(activity.empty());
    lockState = 2;
    EXPECT_EQ(type(*t, "secret"), Result::sessionUnavailable);
    lockState = 1;
    EXPECT_EQ(type(*t, std::string(257, 'x')), Result::invalidPassword);
    LockScreenTyping::Gates closed;
    closed.mayContinue = [] { return false; }; // a live stream is open
    EXPECT_EQ(type(*t, "secret", closed), Result::permissionDenied);
    setLayout("-layout us -variant intl");
    EXPECT_EQ(type(*t, "fenêtre"), Result::keyboardLayoutUnsupported);
    EXPECT_TRUE(recorder->keys().empty());
    EXPECT_EQ(began, 0);
    EXPECT_EQ(screen->output().find("text "), std::string::npos) << "the field is left as it was";
}

TEST_F(LockScreenXTest, NoUsableFieldWithinThreeSeconds) {
    auto t = typing();
    for (const std::string mode : {"none", "two"}) {
        const std::vector<std::string> args{mode};
        show(locker, args);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(type(*t, "secret"), Result::fieldUnavailable) << args[0];
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    }
    // The same lock screen from a path not listed gets nothing.
    show(mimic);
    EXPECT_EQ(type(*t, "secret"), Result::fieldUnavailable);
    EXPECT_TRUE(recorder->keys().empty());
    EXPECT_EQ(screen->output().find("text "), std::string::npos);
    // Unlocked while waiting.
    show(locker, {"none"});
    auto unlock = Platform::MainActor::after(Platform::milliseconds(500), [this] { lockState = 0; });
    EXPECT_EQ(type(*t, "secret"), Result::alreadyUnlocked);
}

TEST_F(LockScreenXTest, TheSearchFocusesTheOnlyField) {
    show(locker, {"unfocused"});
    auto t = typing();
    EXPECT_EQ(type(*t, "secret"), Result::submitted);
    EXPECT_TRUE(screen->waitFor("text secret\n")) << screen->output();
}

TEST_F(LockScreenXTest, ALockerWithoutATreeTakesKeysInItsWindow) {
    show(windowLocker, {"--no-accessibility"});
    auto t = typing();
    EXPECT_EQ(type(*t, "secret"), Result::submitted);
    EXPECT_TRUE(screen->waitFor("text secret\n")) << screen->output();
}

TEST_F(LockScreenXTest, ALayoutChangeWhileTypingStopsWithNoKeyDown) {
    show(locker);
    auto t = typing();
    int checks = 0;
    LockScreenTyping::Gates gates;
    gates.mayContinue = [&] {
        // Checked before each event: the tenth comes after select-all, Delete
        // and the first Shift press.
        if (++checks == 10) setLayout("-layout de");
        return true;
    };
    EXPECT_EQ(type(*t, "ABCDEF", gates), Result::inputInterrupted);
    EXPECT_TRUE(recorder->keysDown().empty());
    const auto keys = recorder->keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), Key{xReturn, true}), 0);
    EXPECT_EQ(screen->output().find("return"), std::string::npos);
}

TEST_F(LockScreenXTest, LiveKeys) {
    auto t = typing();
    const std::function<bool()> allowed = [] { return true; };
    show(mimic);
    EXPECT_FALSE(t->canBeginLiveLockInput(allowed)) << "the focus is on a window that is not the lock screen";
    EXPECT_FALSE(t->typeLiveLockKey(LiveLockInputKey::text, std::string("a"), allowed));
    EXPECT_TRUE(recorder->keys().empty());

    show(locker);
    EXPECT_TRUE(t->canBeginLiveLockInput(allowed));
    EXPECT_FALSE(t->canBeginLiveLockInput([] { return false; }));
    const std::string sixtyFour = std::string(63, 'a') + "B";
    EXPECT_TRUE(t->typeLiveLockKey(LiveLockInputKey::text, sixtyFour, allowed));
    EXPECT_TRUE(screen->waitFor("text " + sixtyFour + "\n")) << screen->output();
    EXPECT_FALSE(t->typeLiveLockKey(LiveLockInputKey::text, sixtyFour + "c", allowed));
    EXPECT_TRUE(t->typeLiveLockKey(LiveLockInputKey::backspace, std::nullopt, allowed));
    EXPECT_TRUE(screen->waitFor("text " + std::string(63, 'a') + "\n")) << screen->output();
    recorder->clear();
    EXPECT_FALSE(t->typeLiveLockKey(LiveLockInputKey::text, std::string("é"), allowed)) << "a dead-key character on us";
    EXPECT_TRUE(recorder->keys().empty());

    // Permission lost in the middle of a text: stopped at the next event, nothing left down.
    int asked = 0;
    EXPECT_FALSE(t->typeLiveLockKey(LiveLockInputKey::text, std::string("bbbb"), [&] { return ++asked <= 4; }));
    const int xBKey = xB;
    EXPECT_EQ(recorder->keys(), (std::vector<Key>{{xBKey, true}, {xBKey, false}, {xBKey, true}, {xBKey, false}}))
        << "two events, the third, then the release of what it pressed";
    EXPECT_TRUE(recorder->keysDown().empty());

    EXPECT_TRUE(t->typeLiveLockKey(LiveLockInputKey::enter, std::nullopt, allowed));
    EXPECT_TRUE(screen->waitFor("return\n")) << screen->output();
    EXPECT_FALSE(t->typeLiveLockKey(LiveLockInputKey::begin, std::nullopt, allowed));
}

TEST_F(LockScreenXTest, WithoutAListedLockerNothingIsTyped) {
    show(locker);
    list = scratch->path() / "no-such-list";
    auto t = typing();
    EXPECT_EQ(type(*t, "secret"), Result::fieldUnavailable);
    EXPECT_FALSE(t->canBeginLiveLockInput([] { return true; }));
    EXPECT_TRUE(recorder->keys().empty());
}

} // namespace
} // namespace Kaldrevian
