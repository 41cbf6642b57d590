/*
 * Drives WindowsSessionModes with hand-picked times and hand-built records, so no clock, network
 * or PC is involved. The fixture starts each of its tests from a negotiated session with the
 * screen on, and a test then plays the PC by feeding answers and file statuses back in. Steps
 * inside a test share one state object, so their order and their times matter. Where a clean start
 * is needed, a test builds a second object of its own.
 */
#include "WindowsRemoteClient/Protocol/SessionModes.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;

namespace {

const UUID kModesSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
const UUID kRecovery1 = Fixture::uuid("10000000-0000-4000-8000-000000000001");
const UUID kRecovery2 = Fixture::uuid("10000000-0000-4000-8000-000000000002");
const UUID kRecovery3 = Fixture::uuid("10000000-0000-4000-8000-000000000003");

// Sets only the three fields that matter to negotiation; an empty optional stands for a field the
// PC did not send.
SignalHello pcHello(std::optional<std::int64_t> version, std::optional<bool> files, std::optional<bool> modes) {
    SignalHello h;
    h.windowsSessionModesVersion = version, h.supportsFileSessions = files, h.supportsSessionModes = modes;
    return h;
}

// A record that is accepted as it stands, so a test can spoil one field and know what caused the
// refusal.
FileSessionStatus status(bool filesOnly = true) { return {kModesSession, filesOnly, true, false, true, true, 1, std::nullopt, std::nullopt}; }

struct Modes : ::testing::Test {
    SessionReady ready = Fixture::ready();
    // Holds a pointer to the fixture's own ready record. The media channel stays closed, so in
    // these tests it is the files channel that makes a fall-back possible.
    WindowsModeContext context = [this] {
        WindowsModeContext c;
        c.sessionID = kModesSession, c.connected = true, c.controlChannelOpen = true, c.filesChannelOpen = true, c.ready = &ready;
        return c;
    }();
    WindowsSessionModes modes;
    void SetUp() override {
        // No value means accepted: negotiate returns text only for a refusal.
        ASSERT_FALSE(modes.negotiate(pcHello(1, true, true), "sillWebRTC", false));
        ASSERT_TRUE(modes.negotiated);
    }
    // Echoes the request id, without which the answer would be refused before its result is looked
    // at.
    ScreenSharingRequest answer(const ScreenSharingRequest& r, std::optional<std::string> result, bool enabled) {
        return {kModesSession, r.requestID, enabled, std::nullopt, result};
    }
};

} // namespace

TEST(WindowsSessionModesHello, Negotiation) {
    WindowsSessionModes m;
    // File support without a version is refused, whereas version 0 with nothing else is accepted
    // below as a plain session.
    EXPECT_EQ(m.negotiate(pcHello(std::nullopt, true, std::nullopt), "standard", false),
              "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요.");
    EXPECT_FALSE(m.negotiate(pcHello(0, std::nullopt, std::nullopt), "standard", false));
    EXPECT_FALSE(m.negotiated);
    EXPECT_TRUE(m.screenEnabled);
    // A refusal returns before any member is changed.
    EXPECT_TRUE(m.negotiate(pcHello(1, true, true), "standard", false)) << "standard with version 1";
    WindowsSessionModes files;
    EXPECT_FALSE(files.negotiate(pcHello(1, true, true), "testS", true));
    EXPECT_TRUE(files.negotiated);
    EXPECT_FALSE(files.wantsScreen);
    EXPECT_FALSE(files.screenEnabled);
    // An empty lastSent also means the 0.6 s spacing cannot delay the first request.
    EXPECT_FALSE(files.lastSent) << "never sent";
    EXPECT_FALSE(files.lastHeartbeat);
}

TEST_F(Modes, FileStatusAndRecovery) {
    auto s = status();
    s.windowsNotice = std::string(1025, 'n');
    EXPECT_FALSE(modes.afterFileStatus(s, 0, context));
    // Exactly at the limit. The long text is accepted but replaced by the fixed wording checked
    // below.
    s.windowsNotice = std::string(1024, 'n');
    auto a = modes.afterFileStatus(s, 0, context);
    ASSERT_TRUE(a);
    EXPECT_EQ(modes.notice, "PC 화면 전송이 중단됐어요. 파일 연결은 유지돼요. PC의 화면 공유 상태를 확인해 주세요.");
    EXPECT_TRUE(a->resetVideo);
    EXPECT_TRUE(a->sendActivity);
    EXPECT_FALSE(modes.screenEnabled);
    // Another session, a missing version and a connection that is not direct. The last also sets
    // locked, to show that a refused record cannot end the session.
    for (auto change : std::vector<std::function<void(FileSessionStatus&)>>{
             [](auto& x) { x.sessionID = Fixture::kOtherEpoch; }, [](auto& x) { x.windowsSessionModesVersion.reset(); },
             [](auto& x) { x.direct = false, x.locked = true; }})
    {
        auto bad = status();
        change(bad);
        EXPECT_FALSE(modes.afterFileStatus(bad, 0, context));
    }
    auto locked = status();
    locked.locked = true;
    EXPECT_EQ(modes.afterFileStatus(locked, 0, context)->endSession, "컴퓨터가 잠겨 공유를 종료했습니다.");
    // Recovery: each id once, two re-requests per 60 s.
    auto r = status();
    r.windowsScreenRecoveryID = kRecovery1;
    EXPECT_TRUE(modes.afterFileStatus(r, 10, context)->preserveDisplayFitForRecovery);
    EXPECT_EQ(modes.notice, "게임 화면 변경 후 화면 전송을 다시 준비하고 있어요.");
    EXPECT_EQ(modes.desired, true);
    // The id was recorded at 10, so its second arrival is not a new recovery.
    EXPECT_FALSE(modes.afterFileStatus(r, 11, context)->preserveDisplayFitForRecovery) << "the same id";
    // Cleared by hand, as nextRequest does when it takes up the wish.
    modes.desired.reset();
    r.windowsScreenRecoveryID = kRecovery2;
    EXPECT_TRUE(modes.afterFileStatus(r, 20, context)->preserveDisplayFitForRecovery);
    // Needed for the check further down that the refused third id leaves desired empty.
    modes.desired.reset();
    r.windowsScreenRecoveryID = kRecovery3;
    // At 69 the attempts made at 10 and 20 are 59 and 49 s old, so both still count.
    EXPECT_FALSE(modes.afterFileStatus(r, 69, context)->preserveDisplayFitForRecovery);
    EXPECT_EQ(modes.lastRecoveryID, kRecovery3);
    EXPECT_FALSE(modes.desired);
    r.windowsScreenRecoveryID = Fixture::kOtherEpoch;
    // At 70 the attempt from 10 is dropped, which leaves one and makes room for this one.
    EXPECT_TRUE(modes.afterFileStatus(r, 70, context)->preserveDisplayFitForRecovery) << "the first attempt is 60 s old";
    // The screen is reported on here, so neither recovery nor a video reset plays a part.
    auto unreadable = status(false);
    unreadable.readAllowed = false;
    EXPECT_TRUE(modes.afterFileStatus(unreadable, 80, context)->withdrawRead);
}

TEST_F(Modes, SwitchingAndAnswers) {
    // On while already on sends nothing and clears the wish.
    ASSERT_TRUE(modes.userSwitch(true, context));
    // The screen is already on, so the wish is used up without a request, and lastSent stays
    // empty. That is why the next request can go out at the same time 1.
    EXPECT_FALSE(modes.nextRequest(1, context));
    EXPECT_FALSE(modes.desired);
    // Off is sent.
    modes.userSwitch(false, context);
    auto off = modes.nextRequest(1, context);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    EXPECT_FALSE(off->displayFit);
    EXPECT_FALSE(off->windowsResult);
    // A switch while pending waits in desired.
    modes.userSwitch(true, context);
    EXPECT_FALSE(modes.nextRequest(1.1, context));
    EXPECT_EQ(modes.desired, true);
    EXPECT_TRUE(modes.modeChangePending());
    // Right id, but a result word that is not known.
    EXPECT_FALSE(modes.afterAnswer(answer(*off, std::string("done"), false), context));
    EXPECT_FALSE(modes.afterAnswer(answer(*off, std::nullopt, false), context));
    EXPECT_TRUE(modes.pending) << "an unknown or missing result leaves the request pending";
    auto withFit = answer(*off, std::string("applied"), false);
    withFit.displayFit = Kaldrevian::DisplayFitSelection{1920, 1080, true, std::nullopt};
    // A known result does not help: an answer carrying a display fit is refused.
    EXPECT_FALSE(modes.afterAnswer(withFit, context));
    // Proves that the three refusals above left the request pending, since this answer still
    // matches it.
    auto busy = modes.afterAnswer(answer(*off, std::string("busy"), false), context);
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->resetVideo);
    EXPECT_FALSE(modes.screenEnabled);
    EXPECT_EQ(modes.notice, "PC가 다른 화면 변경을 처리 중이에요. 잠시 후 다시 시도해 주세요.");
    EXPECT_FALSE(modes.nextRequest(1.5, context)) << "within 0.6 s of the last";
    // The wish made while the first request was pending has survived it. Sent at 1, the spacing
    // ends at 1.6.
    auto on = modes.nextRequest(1.6, context);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->enabled);
    auto noChange = modes.afterAnswer(answer(*on, std::string("noChange"), true), context);
    ASSERT_TRUE(noChange);
    EXPECT_TRUE(noChange->restartFrameClocks);
    // The "busy" notice is cleared by the successful answer.
    EXPECT_FALSE(modes.notice);
    // Off while already off is still sent.
    modes.userSwitch(false, context);
    auto off1 = modes.nextRequest(3, context);
    ASSERT_TRUE(off1);
    modes.afterAnswer(answer(*off1, std::string("applied"), false), context);
    modes.userSwitch(false, context);
    // The screen is off by now, yet the second switch-off still gives a request.
    EXPECT_TRUE(modes.nextRequest(4, context));
    // Switching on needs the foreground and interaction.
    auto away = context;
    away.foreground = false;
    EXPECT_FALSE(modes.userSwitch(true, away));
    const std::vector<std::pair<std::string, std::string>> notices = {
        {"applied", ""}, {"noChange", ""},
        {"busy", "PC가 다른 화면 변경을 처리 중이에요. 잠시 후 다시 시도해 주세요."},
        {"hardwareUnavailable", "PC 화면 전송을 시작하지 못했어요. PC의 화면 공유 상태를 확인해 주세요."},
        {"videoChannelUnavailable", "화면을 다시 보려면 PC에 새로 연결해 주세요."},
        {"restoreFailed", "PC 화면 설정을 복원하지 못했어요. Windows 디스플레이 설정을 확인해 주세요."},
        {"requestConflict", "화면 공유 변경을 적용하지 못했어요. 다시 시도해 주세요."},
        {"separateDisplayFitRequired", "화면 공유 변경을 적용하지 못했어요. 다시 시도해 주세요."}};
    for (const auto& [word, text] : notices) {
        WindowsSessionModes m;
        m.negotiate(pcHello(1, true, true), "sillWebRTC", false);
        m.wantsScreen = false; // no fall-back in this table
        // An "off" wish is sent although the new object has its screen on, so every row gets a
        // request to answer.
        m.desired = false;
        auto r = m.nextRequest(100, context);
        ASSERT_TRUE(r);
        ASSERT_TRUE(m.afterAnswer(answer(*r, word, false), context)) << word;
        // An empty text in the table stands for no notice.
        EXPECT_EQ(m.notice.value_or(""), text) << word;
    }
}

TEST_F(Modes, VideoChannelUnavailableFallsBackOrEnds) {
    // A fall-back needs a stored status of this session, so one is put in place directly.
    modes.fileStatus = status(false);
    // With the screen still marked on, the wish below would be dropped instead of sent.
    modes.screenEnabled = false;
    modes.desired = true;
    auto r = modes.nextRequest(0, context);
    ASSERT_TRUE(r);
    auto a = modes.afterAnswer(answer(*r, std::string("videoChannelUnavailable"), false), context);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->outcome, WindowsRemoteOutcome::unknown);
    EXPECT_EQ(a->supportStep, "video_unavailable_files_retained");
    EXPECT_EQ(modes.pausedScreenFailure, "화면을 다시 보려면 PC에 새로 연결해 주세요.");
    EXPECT_EQ(modes.modeMessage(), "화면을 다시 보려면 PC에 새로 연결해 주세요.");
    EXPECT_FALSE(modes.wantsScreen);
    // Comes from the desired = false that fallBack leaves behind; time 1 is past the 0.6 s
    // spacing.
    auto disable = modes.nextRequest(1, context);
    ASSERT_TRUE(disable) << "the PC is asked to switch its screen off";
    EXPECT_FALSE(disable->enabled);

    WindowsSessionModes m;
    m.negotiate(pcHello(1, true, true), "sillWebRTC", false);
    m.screenEnabled = false;
    m.desired = true;
    auto noFiles = context;
    // The control channel stays open, so the request can still be made, but nothing is left to
    // fall back to.
    noFiles.filesChannelOpen = noFiles.mediaChannelOpen = false;
    auto q = m.nextRequest(0, noFiles);
    ASSERT_TRUE(q);
    auto end = m.afterAnswer(answer(*q, std::string("videoChannelUnavailable"), false), noFiles);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->endSession, "화면을 다시 보려면 PC에 새로 연결해 주세요.");
}

TEST_F(Modes, TickHeartbeatAndTimeOut) {
    std::vector<double> beats;
    // The first tick beats because none came before. 2.9 is too early, 3 is exactly due, and the
    // next is counted from there, at 6.
    for (double t : {0.0, 1.0, 2.9, 3.0, 4.0, 6.0}) {
        if (modes.tick(t, context).heartbeatFor == kModesSession) beats.push_back(t);
    }
    EXPECT_EQ(beats, (std::vector<double>{0, 3, 6}));
    auto away = context;
    away.foreground = false;
    // A beat is long overdue at 20, so only the background state can be holding it back.
    EXPECT_FALSE(modes.tick(20, away).heartbeatFor);
    WindowsSessionModes plain;
    plain.negotiate(pcHello(0, std::nullopt, std::nullopt), "standard", false);
    EXPECT_FALSE(plain.tick(20, context).heartbeatFor) << "not negotiated";

    // An enable request unanswered for more than 8 s.
    modes.fileStatus = status(false);
    modes.screenEnabled = false;
    modes.desired = true;
    ASSERT_TRUE(modes.nextRequest(100, context));
    // Exactly 8 s after sending, which is still within the limit.
    EXPECT_FALSE(modes.tick(108.0, context).endSession);
    EXPECT_FALSE(modes.tick(108.0, context).outcome);
    auto fell = modes.tick(108.01, context);
    EXPECT_EQ(fell.outcome, WindowsRemoteOutcome::firstFrameDeadline);
    EXPECT_EQ(modes.pausedScreenFailure, "연결 시간이 초과되었습니다.");
    EXPECT_FALSE(modes.pending);
    // Once only: a second fall-back reports no outcome.
    modes.wantsScreen = true;
    EXPECT_FALSE(modes.fallBack("again", WindowsRemoteOutcome::unknown).outcome);

    WindowsSessionModes m;
    m.negotiate(pcHello(1, true, true), "sillWebRTC", false);
    m.screenEnabled = false;
    m.desired = true;
    ASSERT_TRUE(m.nextRequest(100, context));
    // Moves the start of the wait from 100 to 105, so it runs out just after 113 and not after
    // 108.
    m.foregrounded(105);
    EXPECT_FALSE(m.tick(113, context).endSession) << "the foreground restarts the wait";
    // This object has no file status, so the time-out ends the session where the one above fell
    // back.
    EXPECT_EQ(m.tick(113.01, context).endSession, "화면 공유 변경 응답이 없어 연결을 종료했어요. 다시 연결해 주세요.") << "no file channel";
    EXPECT_TRUE(m.mustSendEndSession(nullptr));
    // Without negotiation the ready record decides, and the fixture's does not announce support.
    EXPECT_FALSE(WindowsSessionModes{}.mustSendEndSession(&ready));
}
