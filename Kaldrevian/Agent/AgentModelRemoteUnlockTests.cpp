// Remote unlock, the live lock-screen keyboard and the S1 report intake,
// with real WebRTC peers on loopback: the notices are read from the
// sessionStatus the viewer receives. Typing on the lock screen is scripted
// per case, since the lock-screen subsystem does not exist on this build;
// the report store is the real one on the test's folder, or scripted where a
// case holds its answers. Waits run in virtual time.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Curtain/LockScreen.h"
#include "Kaldrevian/Curtain/LockScreenTyping.h"
#include "Platform/Core/Clock.h"
#include "Platform/X11/ScreenCapture.h"
#include "testing/LockScreenDesktop.h"
#include "testing/RequireServer.h"
#include <future>
#include <sstream>
#include <unistd.h>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;
using Result = LoginWindowTypingResult;
using Key = LiveLockInputKey;

constexpr const char* secret = "correct horse 7";

class ScriptedTyping : public LockScreenTyping {
public:
    Result result = Result::submitted;
    bool canBegin = true, acceptKeys = true;
    int typed = 0;
    std::vector<Key> keys;
    std::shared_ptr<bool> hold;
    std::function<void()> whileTyping;
    Platform::Task<Result> typeLoginWindowPassword(std::shared_ptr<const std::string> password, Gates gates) override {
        ++typed;
        lastLength = password->size();
        if (!gates.mayContinue()) co_return Result::permissionDenied;
        gates.beganTyping();
        if (whileTyping) whileTyping();
        for (int i = 0; hold && *hold && i < 1000; ++i) co_await Platform::sleep(milliseconds(10));
        co_return result;
    }
    bool typeLiveLockKey(Key key, const std::optional<std::string>&, const std::function<bool()>& stillAllowed) override {
        keys.push_back(key);
        allowedAtKey.push_back(stillAllowed && stillAllowed());
        return acceptKeys;
    }
    bool canBeginLiveLockInput(const std::function<bool()>& stillAllowed) override {
        return canBegin && stillAllowed && stillAllowed();
    }
    std::vector<bool> allowedAtKey;
    size_t lastLength = 0;
};

class RemoteUnlockTest : public Testing::AgentViewerHome {
protected:
    std::shared_ptr<ScriptedTyping> typing = std::make_shared<ScriptedTyping>();
    std::unique_ptr<Platform::LogCapture> logs = std::make_unique<Platform::LogCapture>();

    void SetUp() override {
        AgentViewerHome::SetUp();
        // Capture that the lock check may start finds no X server.
        Platform::ScreenCapture::setServerName(std::string(":65431"));
        lockState = 1;
    }
    void TearDown() override {
        for (const auto& line : logs->lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        Platform::ScreenCapture::setServerName(std::nullopt);
        AgentViewerHome::TearDown();
    }
    // A locked Mac whose viewer may unlock it.
    void connect() {
        model = makeModel();
        drain();
        model->lockScreenTyping = typing;
        model->setAllowControl(true);
        model->sharing = true;
        model->screenAllowed = true;
        model->accessibilityAllowed = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        model->lastReportedLockState = true;
        model->screenCaptureVerified = true;
        model->remoteUnlockNotice.reset();
        model->captureUnavailable = false;
        ASSERT_TRUE(model->remoteUnlockAllowed());
    }
    std::vector<PreVideoSessionStatus> statuses() const {
        std::vector<PreVideoSessionStatus> out;
        for (const auto& r : viewer.messages("sessionStatus")) out.push_back(r.message.get<ControlMessage::SessionStatus>()->_0);
        return out;
    }
    bool statusCount(size_t n) { return loop().runUntil([&] { return statuses().size() >= n; }, seconds(5)); }
    std::optional<std::string> lastNotice() const { return statuses().empty() ? std::nullopt : statuses().back().unlockNotice; }
    // Waits until the newest status the viewer received carries this notice.
    bool noticeArrives(const std::optional<std::string>& notice, std::optional<bool> inProgress = std::nullopt) {
        return loop().runUntil([&] {
            return !statuses().empty() && lastNotice() == notice &&
                   (!inProgress || statuses().back().unlockInProgress == *inProgress);
        }, seconds(5));
    }
    std::string seen() const {
        std::string out;
        for (const auto& st : statuses()) out += st.unlockNotice.value_or("-") + (st.unlockInProgress ? " [running]\n" : "\n");
        return out;
    }
    void unlock(const std::string& password = secret) { model->handleUnlockRequest(password, viewer.hostPeer); }
    void live(Key key, std::optional<std::string> text = std::nullopt, std::optional<UUID> session = std::nullopt) {
        LiveLockInput input;
        input.sessionID = session.value_or(viewer.sessionID);
        input.sequence = ++sequence;
        input.key = key;
        input.text = std::move(text);
        model->handleLiveLockInput(input, viewer.hostPeer);
    }
    std::uint64_t sequence = 0;
    static void settle(int ms = 300) { loop().runUntil([] { return false; }, milliseconds(ms)); }
};

TEST_F(RemoteUnlockTest, UnlockRequestsAnsweredByState) {
    struct Row {
        const char* name;
        std::function<void(AgentModel&)> state;
        std::string password;
        std::string notice;
    };
    const std::string refused = "잠금 해제 권한과 Mac 연결 상태, 입력한 암호의 형식을 확인해 주세요.";
    const std::vector<Row> rows{
        {"live keyboard open", [](AgentModel& m) { m.liveLockInputActive = true; }, secret,
         "직접 입력 중입니다. 자동 입력을 사용하려면 키보드를 닫아 주세요."},
        {"control not allowed", [](AgentModel& m) { m.setAllowControl(false); }, secret, refused},
        {"a password with a line feed", [](AgentModel&) {}, "abc\ndef", refused},
        {"an empty password", [](AgentModel&) {}, "", refused},
        {"an assistance session", [](AgentModel& m) { m.assistanceActive = true; }, secret, refused},
        {"an account viewer without a grant", [](AgentModel& m) { m.activeCloudKey = std::string("ab"); }, secret, refused},
        {"one already running", [](AgentModel& m) { m.remoteUnlockRunning = true; }, secret,
         "앞선 잠금 해제 요청을 처리하고 있어요. 결과가 나온 뒤 다시 시도해 주세요."},
        {"12.2 s after the last typing",
         [](AgentModel& m) { m.lastUnlockAttempt = Platform::uptimeSeconds() - 12.2; }, secret,
         "앞선 암호 입력 후 대기 중입니다. 18초 뒤 다시 시도해 주세요."},
    };
    connect();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A marker status first, so each row's notice is told from the one before.
        model->remoteUnlockNotice = std::string(row.name);
        model->sendPreVideoStatus();
        ASSERT_TRUE(noticeArrives(std::string(row.name))) << seen();
        row.state(*model);
        unlock(row.password);
        EXPECT_TRUE(noticeArrives(std::optional<std::string>(row.notice))) << seen();
        EXPECT_EQ(typing->typed, 0);
        // Back to a Mac the viewer may unlock.
        model->liveLockInputActive = false;
        model->setAllowControl(true);
        model->assistanceActive = false;
        model->activeCloudKey.reset();
        model->remoteUnlockRunning = false;
        model->lastUnlockAttempt = -std::numeric_limits<double>::infinity();
    }
    // A grant with control allows it.
    model->activeCloudKey = std::string("ab");
    model->cloudGrants["ab"] = SessionCapabilities{true, true, false, false, false, false};
    EXPECT_TRUE(model->remoteUnlockAllowed());
}

TEST_F(RemoteUnlockTest, TheSpacingIsOnTheUptimeClock) {
    connect();
    Platform::ScopedVirtualClock clock;
    model->lastUnlockAttempt = Platform::uptimeSeconds() - 12.2;
    for (double step : {3600.0, -7200.0}) {
        clock->stepWall(seconds(step));

        unlock();
        EXPECT_TRUE(noticeArrives(std::optional<std::string>("앞선 암호 입력 후 대기 중입니다. 18초 뒤 다시 시도해 주세요."))) << seen();
    }
}

TEST_F(RemoteUnlockTest, ASubmittedPasswordThatLeavesTheMacLockedSaysSoAfterFiveSeconds) {
    connect();
    Platform::ScopedVirtualClock clock;
    unlock();
    EXPECT_TRUE(model->remoteUnlockRunning);
    EXPECT_FALSE(model->remoteUnlockNotice) << "an accepted request clears the notice";
    EXPECT_TRUE(loop().runUntil([&] {
        for (const auto& st : statuses())
            if (st.unlockInProgress && !st.unlockNotice) return true;
        return false;
    }, seconds(5))) << seen();
    drain();
    EXPECT_EQ(typing->typed, 1);
    EXPECT_EQ(typing->lastLength, std::string(secret).size());
    EXPECT_TRUE(noticeArrives(std::optional<std::string>("Mac에 암호 입력을 요청했습니다. 잠금 해제 결과를 확인하고 있어요."))) << seen();
    EXPECT_NEAR(model->lastUnlockAttempt, Platform::uptimeSeconds(), 0.01) << "the typing stamped its start";
    loop().advance(milliseconds(4900));
    drain();
    EXPECT_TRUE(model->remoteUnlockRunning);
    loop().advance(milliseconds(200));
    drain();
    EXPECT_FALSE(model->remoteUnlockRunning);
    EXPECT_TRUE(noticeArrives(
        std::optional<std::string>("잠금 해제가 확인되지 않았습니다. 저장된 암호를 확인하거나 Mac에서 직접 잠금을 풀어 주세요."),
        false))
        << seen();
}

// The Mac unlocked (0), or its lock state unknown (2), which the watch counts as unlocked.
class WatchEndTest : public RemoteUnlockTest, public ::testing::WithParamInterface<int> {};

TEST_P(WatchEndTest, TheLockCheckRunsAtTheNextPoll) {
    connect();
    Platform::ScopedVirtualClock clock;
    unlock();
    drain();
    loop().advance(milliseconds(300));
    drain();
    EXPECT_TRUE(model->remoteUnlockRunning);
    lockState = GetParam();
    loop().advance(milliseconds(250));
    drain();
    EXPECT_FALSE(model->remoteUnlockRunning);
    EXPECT_EQ(model->lastReportedLockState, std::optional<bool>(false)) << "the lock check ran";
    EXPECT_FALSE(model->remoteUnlockNotice);
}

INSTANTIATE_TEST_SUITE_P(States, WatchEndTest, ::testing::Values(0, 2));

TEST_F(RemoteUnlockTest, APeerReplacedWhileTypingGetsNoReportAndLeavesACleanState) {
    connect();
    typing->hold = std::make_shared<bool>(true);
    unlock();
    ASSERT_TRUE(loop().runUntil([&] { return typing->typed == 1; }, seconds(5)));
    settle();
    const size_t before = statuses().size();
    auto held = model->session;
    model->session.reset();
    *typing->hold = false;
    ASSERT_TRUE(loop().runUntil([&] { return !model->remoteUnlockRunning; }, seconds(5)));
    model->session = held;
    settle();
    EXPECT_EQ(statuses().size(), before);
}

TEST_F(RemoteUnlockTest, OtherTypingResultsEndTheAttemptWithTheirNotice) {
    connect();
    typing->result = Result::fieldUnavailable;
    unlock();
    ASSERT_TRUE(loop().runUntil([&] { return !model->remoteUnlockRunning; }, seconds(5)));
    EXPECT_EQ(model->remoteUnlockNotice,
              std::optional<std::string>("암호 입력창을 찾지 못했어요. ‘직접 입력’을 사용해 주세요."));
}

TEST_F(RemoteUnlockTest, TheModelTypesThroughTheEnvironmentsTyping) {
    makeLockScreenTyping = [t = typing] { return t; };
    model = makeModel();
    EXPECT_EQ(model->lockScreenTyping, typing);
}

TEST_F(RemoteUnlockTest, TheLiveKeyboard) {
    connect();
    // Invalid, another session's, or an old sequence: ignored.
    live(Key::text, std::nullopt);
    live(Key::begin, std::nullopt, UUID::random());
    EXPECT_FALSE(model->liveLockInputActive);
    live(Key::begin);
    EXPECT_TRUE(model->liveLockInputActive);
    EXPECT_TRUE(noticeArrives(std::optional<std::string>("키보드 입력을 Mac 잠금 화면에 바로 전달합니다."))) << seen();
    --sequence;
    live(Key::end); // the same sequence again
    EXPECT_TRUE(model->liveLockInputActive);
    // Text goes through regardless of the spacing; Enter waits for it.
    model->lastUnlockAttempt = Platform::uptimeSeconds() - 10;
    live(Key::text, std::string("a"));
    EXPECT_EQ(typing->allowedAtKey, std::vector<bool>{true}) << "the typing asks the model's permission";

    live(Key::enter);
    EXPECT_TRUE(noticeArrives(std::optional<std::string>("앞선 로그인 시도 후 대기 중입니다. 20초 뒤 엔터를 눌러 주세요."))) << seen();
    EXPECT_EQ(typing->keys, std::vector<Key>{Key::text});
    model->lastUnlockAttempt = Platform::uptimeSeconds() - 31;
    live(Key::enter);
    EXPECT_EQ(typing->keys, (std::vector<Key>{Key::text, Key::enter}));
    EXPECT_NEAR(model->lastUnlockAttempt, Platform::uptimeSeconds(), 0.5);
    // A key the typing refuses closes the keyboard.
    typing->acceptKeys = false;
    live(Key::backspace);
    EXPECT_FALSE(model->liveLockInputActive);
    EXPECT_TRUE(noticeArrives(std::optional<std::string>("Mac의 입력 대상 또는 키보드 배열을 확인하지 못해 전달을 멈췄습니다. 잠금 "
                                                       "화면과 입력 언어를 확인한 뒤 키보드를 다시 열어 주세요."))) << seen();
    // A refused begin, and an end honoured when unlocking is no longer allowed.
    typing->canBegin = false;
    live(Key::begin);
    EXPECT_FALSE(model->liveLockInputActive);
    EXPECT_TRUE(noticeArrives(std::optional<std::string>("현재 화면이 Mac 로그인 화면인지 확인하지 못해 입력을 멈췄습니다. Mac의 "
                                                       "잠금 화면을 확인해 주세요."))) << seen();
    model->liveLockInputActive = true;
    model->setAllowControl(false);
    live(Key::end);
    EXPECT_FALSE(model->liveLockInputActive);
}

// The host's real typing: the viewer's password, then its live keys, into
// a listed test lock screen on the accessible desktop.
TEST_F(RemoteUnlockTest, TheHostTypesIntoAListedLockScreen) {
    std::string why;
    auto* desktop = ::Testing::AccessibleDesktop::get(&why);
    if (!desktop) ZORVIK_SERVER_UNAVAILABLE("no accessible desktop: " << why);
    desktop->enter();
    ::Testing::TrustedScratch scratch;
    const auto locker = scratch.copyLockScreen("bin/locker");
    X11LockScreenTyping::Options o;
    o.displayName = desktop->display().displayName();
    o.allowlist = scratch.writeAllowlist({locker.string()});
    o.trustedOwner = ::geteuid();
    o.accessibilityBus = desktop->sessionBus();
    o.lockState = [this] { return lockState; };
    o.inputPostingAvailable = [] { return true; };
    o.accessibilityTimeScale = 20; // the locker answers late on a loaded machine
    connect();
    model->lockScreenTyping = std::make_shared<X11LockScreenTyping>(std::move(o));
    auto screen = ::Testing::startLockScreen(*desktop, locker, {}, &why);
    ASSERT_TRUE(screen) << why;
    auto noticeSeen = [&](const std::string& notice) {
        return loop().runUntil([&] {
            for (const auto& st : statuses())
                if (st.unlockNotice == std::optional<std::string>(notice)) return true;
            return false;
        }, seconds(10));
    };
    unlock();
    EXPECT_TRUE(noticeSeen("Mac에 암호 입력을 요청했습니다. 잠금 해제 결과를 확인하고 있어요.")) << seen();
    EXPECT_TRUE(screen->waitFor(std::string("text ") + secret + "\n")) << screen->output();
    EXPECT_TRUE(screen->waitFor("return\n")) << screen->output();
    ASSERT_TRUE(loop().runUntil([&] { return !model->remoteUnlockRunning; }, seconds(20)));

    // The live keyboard on a fresh lock screen (the old one lets its grab go
    // first): 5, 4, 5, 6 applies 5 and 6.
    screen.reset();
    screen = ::Testing::startLockScreen(*desktop, locker, {}, &why);
    ASSERT_TRUE(screen) << why;
    sequence = 4;
    live(Key::begin); // 5
    EXPECT_TRUE(model->liveLockInputActive);
    sequence = 3;
    live(Key::text, std::string("x")); // 4
    live(Key::text, std::string("y")); // 5 again
    live(Key::text, std::string("ab")); // 6
    EXPECT_TRUE(screen->waitFor("text ab\n")) << screen->output();
    auto fieldTexts = [&] {
        std::vector<std::string> out;
        std::istringstream lines(screen->output());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("text ", 0) == 0) out.push_back(line.substr(5));
        return out;
    };
    EXPECT_EQ(fieldTexts(), (std::vector<std::string>{"a", "ab"}));
    live(Key::text, std::string(65, 'c')); // past the message rule
    live(Key::text, std::string(64, 'd'));
    EXPECT_TRUE(screen->waitFor("text ab" + std::string(64, 'd') + "\n")) << screen->output();
    for (const auto& text : fieldTexts()) EXPECT_EQ(text.find('c'), std::string::npos) << text;
    // A character only a dead key types on this layout closes the stream.
    live(Key::text, std::string("ê"));
    EXPECT_FALSE(model->liveLockInputActive);
    EXPECT_TRUE(noticeSeen("Mac의 입력 대상 또는 키보드 배열을 확인하지 못해 전달을 멈췄습니다. 잠금 화면과 입력 언어를 확인한 "
                           "뒤 키보드를 다시 열어 주세요.")) << seen();
    screen.reset();
    desktop->leave();
}

// ---- S1 reports ----

class ScriptedStore : public S1ReportStore {
public:
    ScriptedStore() : S1ReportStore(std::nullopt, [](int) { return 0; }) {}
    std::vector<std::pair<S1ReportEntry, Completion>> held;
    void receive(const S1ReportEntry& entry, Completion completion) override { held.emplace_back(entry, completion); }
};

class ReportIntakeTest : public Testing::AgentViewerHome {
protected:
    void connect() {
        model = makeModel();
        drain();
        model->sharing = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        DisplayGeometry g;
        g.epoch = UUID::random();
        g.displayID = 1;
        g.logicalWidth = g.pixelWidth = 640;
        g.logicalHeight = g.pixelHeight = 480;
        model->geometry = g;
    }
    S1ReportEntry entry(std::int64_t sequence, std::optional<UUID> epoch = std::nullopt) const {
        return S1ReportEntry{viewer.sessionID, epoch.value_or(model->geometry->epoch), UUID::random(), sequence,
                             R"({"kind":"sample","values":{"rtt":12.5},"labels":{}})"};
    }
    std::vector<S1ReportAck> acks() const {
        std::vector<S1ReportAck> out;
        for (const auto& r : viewer.messages("s1ReportAck")) {
            EXPECT_EQ(r.channel, "control-reliable");
            out.push_back(r.message.get<ControlMessage::S1ReportAck>()->_0);
        }
        return out;
    }
    static void settle(int ms = 300) { loop().runUntil([] { return false; }, milliseconds(ms)); }
};

TEST_F(ReportIntakeTest, EntriesOfThePictureAreKeptAndAcknowledged) {
    connect();
    const auto e = entry(0);
    model->receiveReportEntry(e, viewer.hostPeer);
    model->receiveReportEntry(entry(0, UUID::random()), viewer.hostPeer); // another picture
    auto other = entry(0);
    other.sessionID = UUID::random();
    model->receiveReportEntry(other, viewer.hostPeer); // another session
    ASSERT_TRUE(loop().runUntil([&] { return !acks().empty(); }, seconds(5)));
    settle();
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_TRUE(acks()[0].answers(e));
    EXPECT_TRUE(acks()[0].saved);
    // One report file in the host's folder, named after the report.
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(home / "S1Reports")) files.push_back(f.path().filename());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with("-" + e.reportID.uuidString() + ".jsonl")) << files[0];
}

TEST_F(ReportIntakeTest, EightPendingRefuseTheNinthAtOnce) {
    connect();
    // The first entry's flush waits until the ninth was answered.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    model->s1ReportStore = std::make_unique<S1ReportStore>(home / "S1Reports", [released](int fd) {
        released.wait();
        return ::fsync(fd);
    });
    std::vector<S1ReportEntry> sent;
    for (int i = 1; i <= 9; ++i) {
        sent.push_back(entry(0));
        model->receiveReportEntry(sent.back(), viewer.hostPeer);
    }
    ASSERT_TRUE(loop().runUntil([&] { return acks().size() == 1; }, seconds(5)));
    EXPECT_TRUE(acks()[0].answers(sent.back()));
    EXPECT_FALSE(acks()[0].saved);
    release->set_value();
    ASSERT_TRUE(loop().runUntil([&] { return acks().size() == 9; }, seconds(10)));
    int saved = 0;
    for (const auto& a : acks()) saved += a.saved;
    EXPECT_EQ(saved, 8);
}

TEST_F(ReportIntakeTest, APictureChangeBeforeTheStoreAnswersWithholdsTheAck) {
    connect();
    auto store = std::make_unique<ScriptedStore>();
    auto* scripted = store.get();
    model->s1ReportStore = std::move(store);
    model->receiveReportEntry(entry(0), viewer.hostPeer);
    model->receiveReportEntry(entry(0), viewer.hostPeer);
    ASSERT_EQ(scripted->held.size(), 2u);
    scripted->held[0].second(false);
    ASSERT_TRUE(loop().runUntil([&] { return acks().size() == 1; }, seconds(5)));
    EXPECT_FALSE(acks()[0].saved) << "a store failure is passed on";
    model->geometry->epoch = UUID::random();
    scripted->held[1].second(true);
    settle();
    EXPECT_EQ(acks().size(), 1u);
}

} // namespace
} // namespace Kaldrevian
