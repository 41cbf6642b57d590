/*
 * Drives the install gate on a virtual clock and checks its notices, flags and callbacks at chosen
 * moments. The fixture records relaunches, preparations, timeouts and attention texts through the
 * gate's closures; a test calls hold to supply an update, prepareAnswering to choose the outcome,
 * and advance to let the tasks run. The times lie just before or after the gate's limits of 15 s
 * for the reminder and 120 s for the watchdog.
 */
#include "Kaldrevian/Diagnostics/UpdateInstallationGate.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Kaldrevian {
namespace {

using Platform::seconds;

// Written out again instead of using the gate's constants, so that changing a notice there makes a
// test fail.
const std::string gateReadyText = "업데이트가 준비됐습니다. 원격 접속을 마친 뒤 앱에서 준비된 업데이트를 설치하세요.";
const std::string preparingText = "업데이트 설치를 준비하고 있어요.";
const std::string stillPreparingText = "원격 연결과 잠자기 설정을 정리하고 있어요. 준비가 끝나면 자동으로 재실행합니다.";
const std::string notReadyText =
    "원격 접속 또는 잠자기 설정 복구를 마치지 못했어요. 앱에서 상태를 확인하고 준비된 업데이트를 다시 설치하세요.";

struct GateTest : ::testing::Test {
    // Declared before the gate, so it is in place before the gate exists and outlives it.
    Platform::ScopedVirtualClock clock;
    UpdateInstallationGate gate;
    int relaunches = 0;
    int preparations = 0;
    int timeouts = 0;
    std::vector<std::string> attentions;

    void SetUp() override {
        gate.attention = [this](const std::string& m) { attentions.push_back(m); };
        gate.timedOut = [this] { ++timeouts; };
    }
    void TearDown() override {
        // Cancelled tasks wake through posted resumptions: run them before the
        // loop is discarded, or their frames stay behind.
        gate.reset();
        Platform::MainActor::loop().drain();
        Platform::MainActor::loop().discardAll();
    }
    // Gives install something to relaunch; without a handler it returns at once.
    void hold() {
        gate.handler = [this] { ++relaunches; };
        gate.deferred = true;
    }
    // A preparation that answers after `after` seconds (cancellable).
    void prepareAnswering(double after, bool answer) {
        // Lifts the default block as well, since otherwise install would stop before the
        // preparation.
        gate.blocked = [] { return false; };
        gate.prepare = [this, after, answer]() -> Platform::Task<bool> {
            ++preparations;
            co_await Platform::sleep(seconds(after));
            co_return answer;
        };
    }
    void advance(double s) { Platform::MainActor::loop().advance(seconds(s)); }
    std::string notice() const { return gate.notice.get().value_or("<none>"); }
};

TEST_F(GateTest, InstallWithoutAHandlerDoesNothing) {
    prepareAnswering(1, true);
    gate.install();
    advance(5);
    EXPECT_FALSE(gate.installing.get());
    EXPECT_FALSE(gate.notice.get());
    EXPECT_EQ(preparations, 0);
}

TEST_F(GateTest, TheDefaultClosuresHoldTheUpdateWithTheReadyNotice) {
    // A new gate, because SetUp has already replaced closures on the fixture's own.
    UpdateInstallationGate fresh;
    fresh.handler = [this] { ++relaunches; };
    fresh.deferred = true;
    fresh.install();
    // Beyond both 15 s and 120 s, so a reminder or watchdog started by mistake would show in the
    // notice or in deferred.
    advance(200);
    EXPECT_TRUE(fresh.deferred.get());
    EXPECT_FALSE(fresh.installing.get());
    EXPECT_TRUE(bool(fresh.handler));
    EXPECT_EQ(fresh.notice.get(), gateReadyText);
    EXPECT_EQ(relaunches, 0);
}

TEST_F(GateTest, ABlockedInstallKeepsTheUpdateAndDrawsAttention) {
    hold();
    gate.blocked = [] { return true; };
    int asked = 0;
    gate.prepare = [&]() -> Platform::Task<bool> { ++asked; co_return true; };
    gate.install();
    advance(1);
    EXPECT_EQ(notice(), gateReadyText);
    EXPECT_EQ(attentions, std::vector<std::string>{gateReadyText});
    EXPECT_TRUE(gate.deferred.get());
    EXPECT_FALSE(gate.installing.get());
    EXPECT_TRUE(bool(gate.handler));
    EXPECT_EQ(asked, 0);
}

TEST_F(GateTest, ASecondInstallWhileInstallingDoesNothing) {
    hold();
    prepareAnswering(3, true);
    gate.install();
    // Comes before the loop has advanced, so installing must be set by install itself and not by
    // the preparation task. The third call arrives 1 s into the 3 s preparation.
    gate.install();
    advance(1);
    gate.install();
    advance(5);
    EXPECT_EQ(preparations, 1);
    EXPECT_EQ(relaunches, 1);
}

TEST_F(GateTest, ATwentySecondPreparationShowsBothNoticesThenRelaunchesOnce) {
    hold();
    prepareAnswering(20, true);
    gate.install();
    EXPECT_TRUE(gate.installing.get());
    EXPECT_EQ(notice(), preparingText);
    // The checks fall at 14.5 s, before the reminder, at 15.5 s, after it, and at 20.5 s, after
    // the preparation's answer at 20 s.
    advance(14.5);
    EXPECT_EQ(notice(), preparingText);
    advance(1);
    EXPECT_EQ(notice(), stillPreparingText);
    EXPECT_EQ(relaunches, 0);
    advance(5);
    EXPECT_EQ(relaunches, 1);
    EXPECT_FALSE(gate.deferred.get());
    EXPECT_FALSE(bool(gate.handler));
    EXPECT_TRUE(gate.installing.get()) << "the application is relaunching";
    EXPECT_TRUE(attentions.empty());
}

TEST_F(GateTest, APreparationThatFailsHoldsTheUpdateForANewAttempt) {
    hold();
    prepareAnswering(1, false);
    gate.install();
    advance(2);
    EXPECT_FALSE(gate.installing.get());
    EXPECT_TRUE(gate.deferred.get());
    EXPECT_TRUE(bool(gate.handler));
    EXPECT_EQ(notice(), notReadyText);
    EXPECT_EQ(attentions, std::vector<std::string>{notReadyText});
    // Now 22 s after install, past the 15 s at which the first reminder would have replaced the
    // notice.
    advance(20);
    EXPECT_EQ(notice(), notReadyText) << "the first attempt's reminder is gone";
    // 172 s after install, past the watchdog's 120 s.
    advance(150);
    EXPECT_EQ(timeouts, 0) << "a failed attempt stops its watchdog";
    EXPECT_TRUE(gate.deferred.get());

    // The second attempt uses the handler the failure left in place. It is checked at 0.1 s, at
    // 15.1 s, after its own reminder, and at 18.1 s, after its answer.
    prepareAnswering(18, true);
    gate.install();
    advance(0.1);
    EXPECT_EQ(preparations, 2);
    EXPECT_EQ(notice(), preparingText);
    advance(15);
    EXPECT_EQ(notice(), stillPreparingText) << "a new reminder";
    advance(3);
    EXPECT_EQ(relaunches, 1);
}

TEST_F(GateTest, AResetBeforeALateTrueLeavesTheGateIdle) {
    hold();
    prepareAnswering(20, true);
    const auto first = gate.generation;
    gate.install();
    advance(5);
    gate.reset();
    EXPECT_NE(gate.generation, first);
    EXPECT_TRUE(gate.preparation.has_value()) << "kept for the updater to wait on";
    // 35 s after install, well past the 20 s at which the preparation would have answered true.
    advance(30);
    EXPECT_EQ(relaunches, 0);
    EXPECT_FALSE(gate.installing.get());
    EXPECT_FALSE(gate.deferred.get());
    EXPECT_FALSE(bool(gate.handler));
    EXPECT_FALSE(gate.notice.get());
    advance(200);
    EXPECT_EQ(timeouts, 0);
}

// An attempt that stays installing (a preparation that never answers, or a
// relaunch that never happens) is given up after 120 s.
TEST_F(GateTest, TheWatchdogResetsAnAttemptStillInstallingAfter120Seconds) {
    struct Case {
        const char* name;
        double prepareSeconds;
        // In the first case the answer lies far beyond the watchdog; in the second it comes at 10
        // s and the handler runs, but nothing ends the attempt.
        bool answer;
    } cases[] = {{"preparation never answers", 100000, true}, {"relaunch never happens", 10, true}};
    // Both cases use the same gate, which also shows that a gate reset by its watchdog accepts a
    // new attempt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timeouts = 0;
        relaunches = 0;
        hold();
        prepareAnswering(c.prepareSeconds, c.answer);
        gate.install();
        // 119 s is just inside the limit of 120 s; the next step reaches 120.5 s.
        advance(119);
        EXPECT_TRUE(gate.installing.get());
        EXPECT_EQ(timeouts, 0);
        advance(1.5);
        EXPECT_FALSE(gate.installing.get());
        EXPECT_FALSE(gate.deferred.get());
        EXPECT_FALSE(bool(gate.handler));
        EXPECT_FALSE(gate.notice.get());
        EXPECT_EQ(timeouts, 1);
        // Long enough for a second timeout to show if the watchdog were still running.
        advance(500);
        EXPECT_EQ(timeouts, 1);
        EXPECT_EQ(relaunches, c.prepareSeconds < 120 ? 1 : 0);
    }
}

} // namespace
} // namespace Kaldrevian
