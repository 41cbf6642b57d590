// The recovery rules need disconnected states, which a loopback path does not
// give on cue: these tests feed the watch the states the stack would post,
// in virtual time. The 120 s check also runs on a real peer below.
#include "WindowsRemoteClient/Video/PeerWatch.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;
using Platform::seconds;
using State = WindowsPeerWatch::State;

namespace {

// The watch in virtual time with what it reports.
struct Watched {
    Platform::ScopedVirtualClock clock;
    std::vector<State> connections;
    int timeouts = 0;
    std::vector<WindowsPeerWatch::InitialReason> initial;
    WindowsPeerWatch::Negotiation negotiation;
    std::shared_ptr<WindowsPeerWatch> watch;

    Watched() {
        WindowsPeerWatch::Hooks h;
        h.connection = [this](State s) { connections.push_back(s); };
        h.recoveryTimedOut = [this] { ++timeouts; };
        h.initialExpired = [this](WindowsPeerWatch::InitialReason r) { initial.push_back(r); };
        h.negotiation = [this] { return negotiation; };
        watch = WindowsPeerWatch::make(Platform::uptimeSeconds(), h);
    }
    ~Watched() {
        watch->close();
        loop().drain();
    }
    void advance(double s) { loop().advance(Platform::seconds(s)); }
};

} // namespace

TEST(WindowsPeerWatch, ADropBeforeTheFirstConnectionIsOnlyNoted) {
    Watched w;
    w.watch->stateChanged(State::connecting);
    w.watch->stateChanged(State::disconnected);
    w.watch->stateChanged(State::failed);
    EXPECT_EQ(w.connections, std::vector<State>{State::connecting});
    EXPECT_EQ(w.watch->transportState(), State::failed);
    EXPECT_FALSE(w.watch->recoveryTimerRunning());
    EXPECT_FALSE(w.watch->recovering());
    // The 120 s watch still fires, once, with the matching reason.
    w.advance(119);
    w.watch->initialCheck();
    EXPECT_TRUE(w.initial.empty());
    w.advance(1);
    w.watch->initialCheck();
    w.watch->initialCheck();
    EXPECT_EQ(w.initial, std::vector<WindowsPeerWatch::InitialReason>{WindowsPeerWatch::InitialReason::noDescription});
    EXPECT_TRUE(w.watch->initialExpired());
    EXPECT_EQ(w.timeouts, 0);
}

TEST(WindowsPeerWatch, InitialReasonsInTheirOrder) {
    using R = WindowsPeerWatch::InitialReason;
    struct Case {
        WindowsPeerWatch::Negotiation n;
        R reason;
    };
    for (auto c : std::vector<Case>{{{0, true, 3}, R::noDescription},
                                    {{1, false, 3}, R::notApplied},
                                    {{1, true, 1}, R::noDirectConnection},
                                    {{1, true, 0}, R::noLocalDescription}}) {
        Watched w;
        w.negotiation = c.n;
        w.advance(120);
        w.watch->initialCheck();
        EXPECT_EQ(w.initial, std::vector<R>{c.reason});
    }
    EXPECT_EQ(WindowsPeerWatch::reasonText(R::noDescription),
              "120초 동안 상대 기기의 연결 정보를 받지 못했어요. 상대 앱 또는 연결 정보 전달 단계에서 멈췄어요.");
    EXPECT_EQ(WindowsPeerWatch::reasonText(R::notApplied), "상대 기기의 연결 정보는 받았지만 적용이 완료되지 않은 상태에서 120초가 지났어요.");
    EXPECT_EQ(WindowsPeerWatch::reasonText(R::noDirectConnection),
              "상대 연결 정보 적용 후에도 120초 안에 직접 연결이 성립하지 않았어요. 원인은 아직 확인되지 않았어요.");
    EXPECT_EQ(WindowsPeerWatch::reasonText(R::noLocalDescription), "상대 연결 정보는 적용했지만 내 연결 정보 전송 요청이 이뤄지지 않았어요.");

    // Once connected the watch never fires; a drop before 120 s runs the check but finds nothing due.
    Watched w;
    w.watch->stateChanged(State::connected);
    w.advance(200);
    w.watch->initialCheck();
    EXPECT_TRUE(w.initial.empty());
}

TEST(WindowsPeerWatch, RecoveryRunsOnlyWhileVisible) {
    Watched w;
    w.watch->stateChanged(State::connected);
    // Not interactive: a drop starts no timer; becoming interactive starts 8 s; a reconnect cancels it.
    w.watch->setViewerInteractive(false);
    w.watch->stateChanged(State::disconnected);
    EXPECT_TRUE(w.watch->recovering());
    EXPECT_FALSE(w.watch->recoveryTimerRunning());
    w.advance(20);
    EXPECT_EQ(w.timeouts, 0);
    w.watch->setViewerInteractive(true);
    EXPECT_TRUE(w.watch->recoveryTimerRunning());
    w.advance(7.9);
    w.watch->stateChanged(State::connected);
    EXPECT_FALSE(w.watch->recovering());
    w.advance(10);
    EXPECT_EQ(w.timeouts, 0);
    EXPECT_EQ(w.connections, (std::vector<State>{State::connected, State::disconnected, State::connected}));

    // The background 7 s into recovery, then back: a fresh 8 s.
    w.watch->stateChanged(State::disconnected);
    w.advance(7);
    w.watch->setViewerBackgrounded(true);
    EXPECT_FALSE(w.watch->recoveryTimerRunning());
    EXPECT_TRUE(w.watch->recovering());
    w.advance(30);
    w.watch->setViewerBackgrounded(false);
    w.advance(7.9);
    EXPECT_EQ(w.timeouts, 0);
    w.advance(0.1);
    EXPECT_EQ(w.timeouts, 1);
    EXPECT_TRUE(w.watch->recovering()) << "the time-out leaves the recovering state set";
    EXPECT_FALSE(w.watch->recoveryTimerRunning());

    // Repeated values and calls after close change nothing.
    w.watch->setViewerBackgrounded(false);
    EXPECT_FALSE(w.watch->recoveryTimerRunning());
    w.watch->close();
    w.watch->setViewerInteractive(false);
    EXPECT_TRUE(w.watch->interactive());
}

TEST(WindowsPeerWatch, AFailureAfterAConnectionCancelsRecoveryAndIsPassedOn) {
    Watched w;
    w.watch->stateChanged(State::connected);
    w.watch->stateChanged(State::disconnected);
    EXPECT_TRUE(w.watch->recoveryTimerRunning());
    w.watch->stateChanged(State::failed);
    EXPECT_FALSE(w.watch->recoveryTimerRunning());
    EXPECT_FALSE(w.watch->recovering());
    EXPECT_EQ(w.connections.back(), State::failed);
    w.advance(10);
    EXPECT_EQ(w.timeouts, 0);
    // After close nothing is reported.
    w.watch->stateChanged(State::connected);
    w.watch->stateChanged(State::disconnected);
    w.watch->close();
    w.advance(10);
    EXPECT_EQ(w.timeouts, 0);
}

#include "WindowsRemoteClient/Video/NativePeer.h"

// The peer's statistics tick runs the 120 s check: a peer that never hears
// from the PC reports the first reason and its stage text once.
TEST(WindowsPeerWatch, APeerThatNeverConnectsReportsAt120Seconds) {
    Platform::ScopedVirtualClock clock;
    NativePeer::setLocalAddresses({"127.0.0.1"});
    auto peer = NativePeer::make({}, false);
    std::vector<std::string> failures;
    int ticks = 0;
    peer->onFailure = [&](const std::string& t) { failures.push_back(t); };
    peer->statisticsTickHook = [&] { ++ticks; };
    loop().advance(Platform::seconds(119.5));
    EXPECT_TRUE(failures.empty());
    EXPECT_GE(ticks, 100);
    loop().advance(Platform::seconds(1));
    ASSERT_EQ(failures.size(), 1u);
    const std::string reason = "120초 동안 상대 기기의 연결 정보를 받지 못했어요. 상대 앱 또는 연결 정보 전달 단계에서 멈췄어요.\nWebRTC 0 / ICE ";
    EXPECT_EQ(failures[0].rfind(reason, 0), 0u) << failures[0];
    EXPECT_NE(failures[0].find("\n상대 연결 정보 수신 0 · 적용 0 / 내 연결 정보 전송 요청 0\n직접 후보 수신 0 · 전송 요청 0 · 적용 오류 0\n접속 진단 "),
              std::string::npos)
        << failures[0];
    loop().advance(Platform::seconds(30));
    EXPECT_EQ(failures.size(), 1u);
    peer->close();
    loop().drain();
}
