/*
 * Drives the closed-lid controller against a private message bus with fake power and unit
 * services, and against a fake power daemon on a real socket. Timers and delays run on a virtual
 * clock that the tests advance, while bus signals and daemon answers arrive in real time. A test
 * therefore first waits for an answer and then moves the clock; moving it too early could trigger
 * the request timeout. The daemon's record of received words shows what the controller asked for,
 * and an observer keeps short-lived states that would be gone by the time of a check.
 */
#include "Kaldrevian/Displays/MacClosedDisplayController.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "testing/DBusDaemon.h"
#include "testing/FakePowerDaemon.h"
#include "testing/FakeSystemd.h"
#include "testing/FakeUPower.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
using Testing::FakePowerDaemon;

// The unit name and the notices are written out again instead of being shared with the controller,
// so a changed wording there has to be changed here as well.
constexpr const char* unitName = "zorvik-power-helper.service";
constexpr const char* powerLost = "외부 전원이 끊겨 덮개 연결 유지를 해제하고 있어요.";
constexpr const char* remoteOff = "원격 접속을 꺼서 덮개 연결 유지를 해제하고 있어요.";
constexpr const char* stopped = "연결 유지가 중단되어 기능을 해제했어요. 다시 켜 주세요.";
constexpr const char* powerRequired = "외부 전원이 연결되어 있지 않아 기능을 해제했어요.";
constexpr const char* conflict = "다른 앱이나 설정이 잠자기를 제어하고 있어요. 기존 설정은 변경하지 않았어요.";
constexpr const char* restorePending = "기존 잠자기 설정 복구를 재시도하고 있어요. 아직 해제를 확인하지 못했어요.";
constexpr const char* failed = "잠자기 설정 변경을 확인하지 못했어요. 다시 시도해 주세요.";
constexpr const char* cannotConnect =
    "잠자기 도우미에 연결하지 못해 기존 설정 복구를 확인 중이에요. 잠시 후에도 계속되면 다시 확인해 주세요.";
constexpr const char* notRegistered =
    "잠자기 제어 도우미가 등록되어 있지 않아요. 아래 ‘백그라운드 기능 승인’을 눌러 준비해 주세요. 기존 잠자기 설정 복구 "
    "여부는 아직 확인하지 못했어요.";
constexpr const char* approval =
    "덮개 유지용 도우미의 관리자 승인이 필요해요. 로그인 항목 및 확장 프로그램에서 Zorvik을 허용해 주세요.";
constexpr const char* registrationFailed =
    "덮개 유지용 도우미를 등록하지 못했어요. 다시 시도해 주세요. 덮개를 연 상태의 원격 접속은 계속 사용할 수 있어요.";

using Operation = MacClosedDisplayController::Operation;

// Holds the fakes and one controller. A test may create several controllers in turn over the same
// bus, folder and stored defaults, which is how a restart is played.
class ClosedLidTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon's socket folder must belong to root: these tests run as root";
        std::string why;
        bus = Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
        upower = std::make_unique<Testing::FakeUPower>(bus->address(), Testing::FakeUPower::Manager{false, true, true},
                                                       std::vector<Testing::FakeUPower::Device>{{"battery_BAT0", 2, true, 1, true}});
        systemd = std::make_unique<Testing::FakeSystemd>(bus->address());
        ASSERT_TRUE(upower->ok() && systemd->ok());
        // Tests begin with the helper installed, so only power, remote access and the switch
        // decide about a begin.
        systemd->setUnitFileState(unitName, "enabled");
        defaults = std::make_unique<Platform::UserDefaults>(dir / "defaults.json");
        std::filesystem::create_directories(runtime());
        ::chmod(runtime().c_str(), 0755);
    }
    void TearDown() override {
        // The controller goes while the bus and the daemon still exist, and the short run of the
        // loop lets callbacks already queued find it gone.
        controller.reset();
        loop().runUntil([] { return false; }, Platform::milliseconds(20));
    }

    std::filesystem::path runtime() const { return dir / "run"; }
    void startDaemon() {
        // Assigning the new daemon directly would construct it while the old one still lives in
        // the same folder, and the old one's cleanup would come last.
        daemon.reset(); // it removes its socket as it goes
        daemon = std::make_unique<FakePowerDaemon>(runtime());
    }
    // Observation starts after the controller has been created, so changes made during its start
    // are not recorded. No activation source is passed, hence tests call refresh themselves.
    // progressSeen is not reset here; a test that reads it clears it first.
    void create() {
        controller = MacClosedDisplayController::create({defaults.get(), runtime() / "power-helper.sock", bus->address(), {}});
        notices.clear();
        activeSeen = false;
        observation = controller->changes.observe([this] {
            if (controller->active.get()) activeSeen = true;
            if (controller->showsProgress.get()) progressSeen = true;
            const auto& n = controller->notice.get();
            // The observer runs on any change, not only a new notice, so a text equal to the last
            // one is not added again.
            if (n && (notices.empty() || notices.back() != *n)) notices.push_back(*n);
        });
    }
    bool waitFor(const std::function<bool()>& pred, double realSeconds = 5) {
        return loop().runUntil(pred, Platform::seconds(realSeconds));
    }
    // True at once when nothing is in flight. It shows that a request has finished, not that one
    // was sent.
    bool idle() {
        return waitFor([&] { return !controller->operationInFlight(); });
    }
    // Waits until the daemon has `n` lines and the controller has handled the answer.
    bool answered(std::size_t n) {
        // Both halves are needed, since the daemon records a line before the controller has seen
        // its answer. More than n lines also pass, so tests that care about the exact number check
        // it separately.
        return waitFor([&] { return daemon->received().size() >= n && !controller->operationInFlight(); });
    }
    void advance(double s) { loop().advance(Platform::seconds(s)); }
    std::vector<std::string> words() const { return daemon->words(); }
    // Finds a notice that has been replaced or cleared since, such as the power-loss text that an
    // "off" removes.
    bool seen(const char* text) const { return std::find(notices.begin(), notices.end(), text) != notices.end(); }

    Platform::ScopedVirtualClock clock;
    std::unique_ptr<Testing::DBusDaemon> bus;
    std::unique_ptr<Testing::FakeUPower> upower;
    std::unique_ptr<Testing::FakeSystemd> systemd;
    Testing::TempDir dir{"zorvik-lid"};
    std::unique_ptr<Platform::UserDefaults> defaults;
    std::unique_ptr<FakePowerDaemon> daemon;
    std::shared_ptr<MacClosedDisplayController> controller;
    std::shared_ptr<void> observation;
    std::vector<std::string> notices;
    bool activeSeen = false, progressSeen = false;
};

// Each row sets the unit file's state and the error for enabling it, registers, and compares
// flags, notice, failure text and log. Both refusals by the authority lead to the approval notice,
// while a missing unit file is a registration failure.
TEST_F(ClosedLidTest, RegistrationFollowsTheUnitFileAndTheAdministrator) {
    EXPECT_EQ(MacClosedDisplayController::approvalCommand,
              std::string("as root: systemctl enable --now zorvik-power-helper.service"));
    struct Row {
        const char* what;
        std::optional<std::string> state;
        std::optional<std::string> enableError;
        bool installed, approvalRequired;
        std::optional<std::string> notice;
        std::string failurePattern; // empty: no registration failure
        std::string logLine;        // a line of "BackgroundRegistration" that must appear
        bool enables;
    } rows[] = {
        {"enabled", "enabled", std::nullopt, true, false, std::nullopt, "", "Registration power-helper: status=1 diagnostic=none", false},
        {"disabled, enabled now", "disabled", std::nullopt, true, false, std::nullopt, "",
         "Registration power-helper: status=1 diagnostic=none", true},
        {"no unit file", std::nullopt, std::nullopt, false, false, std::string(registrationFailed),
         R"(^org\.freedesktop\.DBus\.Error\.FileNotFound \(\d+\)$)",
         "Registration power-helper: status=3 diagnostic=org.freedesktop.DBus.Error.FileNotFound (", true},
        {"authorization required", "disabled", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", false, true,
         std::string(approval), "",
         "Registration power-helper: status=2 diagnostic=org.freedesktop.DBus.Error.InteractiveAuthorizationRequired (", true},
        {"access denied", "disabled", "org.freedesktop.DBus.Error.AccessDenied", false, true, std::string(approval), "",
         "Registration power-helper: status=2 diagnostic=org.freedesktop.DBus.Error.AccessDenied (", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A unit file that is gone forgets an earlier refusal.
        systemd->setUnitFileState(unitName, std::nullopt);
        create();
        systemd->setUnitFileState(unitName, row.state);
        systemd->setEnableError(row.enableError);
        // The fake keeps its calls over all rows. Remembering the count lets the search for
        // EnableUnitFiles start at this row's own calls.
        const auto before = systemd->calls().size();
        create();
        std::vector<std::string> opened;
        controller->onApprovalSettings = [&](const std::string& command) { opened.push_back(command); };
        Platform::LogCapture log;
        controller->registerDaemon(true);
        EXPECT_EQ(controller->installed.get(), row.installed);
        EXPECT_EQ(controller->approvalRequired.get(), row.approvalRequired);
        EXPECT_EQ(controller->notice.get(), row.notice);
        if (row.failurePattern.empty()) EXPECT_FALSE(controller->registrationFailure.get());
        else {
            // The pattern leaves the number in brackets open and fixes only the error name; the
            // expected log line stops at the bracket for the same reason.
            ASSERT_TRUE(controller->registrationFailure.get());
            EXPECT_TRUE(std::regex_match(*controller->registrationFailure.get(), std::regex(row.failurePattern)))
                << *controller->registrationFailure.get();
        }
        EXPECT_TRUE(log.contains(row.logLine)) << row.logLine;
        const auto calls = systemd->calls();
        const bool enabled = std::find(calls.begin() + long(before), calls.end(),
                                       std::string("EnableUnitFiles zorvik-power-helper.service")) != calls.end();
        EXPECT_EQ(enabled, row.enables);
        if (row.enables && row.installed) {
            EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("StartUnit zorvik-power-helper.service")), calls.end());
        }
        if (row.approvalRequired) {
            EXPECT_EQ(opened, std::vector<std::string>{"as root: systemctl enable --now zorvik-power-helper.service"});
            EXPECT_TRUE(log.contains("open_approval_settings state=unsupported here"));
            // A second registration logs nothing new, yet the callback gets the command again,
            // which makes two calls in all.
            Platform::LogCapture again;
            controller->registerDaemon(true);
            EXPECT_FALSE(again.contains("open_approval_settings")) << "said once";
            EXPECT_EQ(opened.size(), 2u);
            // Until an administrator enables it, the unit keeps asking for approval.
            controller->refresh();
            EXPECT_TRUE(controller->approvalRequired.get());
        } else {
            EXPECT_TRUE(opened.empty());
        }
    }
    // An administrator enabled it meanwhile.
    systemd->setUnitFileState(unitName, "enabled");
    // The controller left from the last row was refused. A refresh alone, without registering
    // again, has to notice the administrator's change.
    controller->refresh();
    EXPECT_TRUE(controller->installed.get());
    EXPECT_FALSE(controller->approvalRequired.get());
}

TEST_F(ClosedLidTest, TheSwitchStartsOnUnlessStoredOff) {
    create();
    EXPECT_TRUE(controller->enabled.get()) << "absent";
    // A stored string is no Boolean, so the default of on applies.
    defaults->set("host.closedDisplayEnabled", Platform::Json::Value(std::string("yes")));
    create();
    EXPECT_TRUE(controller->enabled.get()) << "not a Boolean";
    controller->setEnabled(false);
    EXPECT_EQ(defaults->boolean("host.closedDisplayEnabled"), std::optional<bool>(false));
    // A new controller over the same defaults reads the stored false, which shows that the switch
    // outlives the one that set it.
    create();
    EXPECT_FALSE(controller->enabled.get());
}

// Follows a lease from begin to end twice, once ended by a power loss and once by switching remote
// access off. The daemon's lines are numbered through: begin, two renews, end, begin, renew, end.
TEST_F(ClosedLidTest, LeaseCycleFollowsPowerAndRemoteAccess) {
    startDaemon();
    create();
    EXPECT_TRUE(controller->powered.get());
    EXPECT_TRUE(controller->installed.get());
    EXPECT_TRUE(daemon->received().empty()) << "remote access is off";

    controller->setRemoteAccess(true);
    // setRemoteAccess sends at once, so the pending state can be checked before the loop runs. The
    // restoration counts as unconfirmed until the "on" arrives.
    EXPECT_EQ(controller->operationInFlight(), Operation::begin);
    EXPECT_TRUE(controller->showsProgress.get());
    EXPECT_TRUE(controller->restorationUnconfirmed.get());
    ASSERT_TRUE(answered(1));
    EXPECT_TRUE(controller->active.get());
    EXPECT_FALSE(controller->restorationUnconfirmed.get());
    EXPECT_FALSE(controller->showsProgress.get());

    for (std::size_t n = 2; n <= 3; ++n) {
        progressSeen = false;
        // Exactly one renew period, so one tick and one renew for each pass.
        advance(3);
        ASSERT_TRUE(answered(n));
        EXPECT_FALSE(progressSeen) << "no progress for a renew";
    }
    auto lines = daemon->received();
    EXPECT_EQ(words(), (std::vector<std::string>{"begin", "renew", "renew"}));
    // The daemon's stamps come from the virtual clock, which is why the distance can be compared
    // exactly.
    EXPECT_DOUBLE_EQ(lines[1].at - lines[0].at, 3.0);
    EXPECT_DOUBLE_EQ(lines[2].at - lines[1].at, 3.0);
    EXPECT_EQ(daemon->connections(), 1) << "one connection per lease session";

    upower->setOnBattery(true);
    // The loss is noticed through the bus signal or, at the latest, on this tick. Either way one
    // end goes out, and no renew follows while it is in flight.
    advance(3);
    ASSERT_TRUE(answered(4));
    EXPECT_EQ(words().back(), "end");
    EXPECT_TRUE(seen(powerLost));
    EXPECT_FALSE(controller->active.get());
    EXPECT_FALSE(controller->notice.get()) << "\"off\" to the end clears the notice";
    // Two further ticks, to show that the timer does not begin a lease while power is missing.
    advance(6);
    EXPECT_EQ(daemon->received().size(), 4u) << "no begin without power";

    upower->setOnBattery(false);
    // If the signal does not arrive in time, the right side of the comma moves the clock by one
    // tick and checks again, so the timer's own look at the power serves as well.
    ASSERT_TRUE(waitFor([&] { return controller->powered.get(); }) || (advance(3), controller->powered.get()));
    ASSERT_TRUE(answered(5));
    EXPECT_EQ(words().back(), "begin");
    EXPECT_TRUE(controller->active.get());
    advance(3);
    ASSERT_TRUE(answered(6));
    const auto all = words();
    // The returning power clears the earlier attempt and allows one begin; the tick after it must
    // renew and not begin again.
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string("begin")), 2) << "exactly one new begin";

    notices.clear();
    controller->setRemoteAccess(false);
    EXPECT_EQ(controller->operationInFlight(), Operation::end);
    ASSERT_TRUE(answered(7));
    EXPECT_EQ(words().back(), "end");
    EXPECT_TRUE(seen(remoteOff));
    EXPECT_FALSE(controller->active.get());
    EXPECT_FALSE(controller->connected()) << "the session ends with its connection";
    EXPECT_TRUE(waitFor([&] { return daemon->openConnections() == 0; }));
}

// Each row gives one reply word to one operation and checks the notice, the open restoration and
// whether a recovery is planned. "conflict" appears after all four operations, because it leaves
// the restoration open only after an end or a recover.
TEST_F(ClosedLidTest, ReplyTable) {
    struct Row {
        const char* word;
        Operation after;
        std::optional<std::string> notice;
        bool unconfirmed;
        bool recovery;
    } rows[] = {
        {"off", Operation::renew, std::string(stopped), false, false},
        {"off", Operation::begin, std::nullopt, false, false},
        {"off", Operation::end, std::nullopt, false, false},
        {"off", Operation::recover, std::nullopt, false, false},
        {"powerRequired", Operation::begin, std::string(powerRequired), false, false},
        {"powerRequired", Operation::renew, std::string(powerRequired), false, false},
        {"conflict", Operation::begin, std::string(conflict), false, false},
        {"conflict", Operation::renew, std::string(conflict), false, false},
        {"conflict", Operation::end, std::string(conflict), true, true},
        {"conflict", Operation::recover, std::string(conflict), true, true},
        {"restorePending", Operation::begin, std::string(restorePending), true, true},
        {"restorePending", Operation::renew, std::string(restorePending), true, true},
        {"failed", Operation::begin, std::string(failed), true, true},
        {"failed", Operation::end, std::string(failed), true, true},
        {"expired", Operation::renew, std::string(stopped), false, false},
        {"On", Operation::begin, std::string(cannotConnect), true, true},
        {"on ", Operation::renew, std::string(cannotConnect), true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.word) + " after " + MacClosedDisplayController::name(row.after));
        startDaemon();
        create();
        // The number of the line whose answer is under test: 1 for a begin, 2 for the others,
        // which need an earlier request to get there.
        std::size_t lines = 0;
        switch (row.after) {
        case Operation::begin:
            daemon->script({FakePowerDaemon::word(row.word)});
            controller->setRemoteAccess(true);
            lines = 1;
            break;
        case Operation::renew:
            daemon->script({FakePowerDaemon::word("on"), FakePowerDaemon::word(row.word)});
            controller->setRemoteAccess(true);
            ASSERT_TRUE(answered(1));
            advance(3);
            lines = 2;
            break;
        case Operation::end:
            daemon->script({FakePowerDaemon::word("on"), FakePowerDaemon::word(row.word)});
            controller->setRemoteAccess(true);
            ASSERT_TRUE(answered(1));
            // Switching remote access off sends the end at once, without a step of the clock.
            controller->setRemoteAccess(false);
            lines = 2;
            break;
        case Operation::recover:
            // A recover cannot be asked for directly. The begin is answered with "restorePending",
            // which schedules it, and the first delay of 2 s then sends it.
            daemon->script({FakePowerDaemon::word("restorePending"), FakePowerDaemon::word(row.word)});
            controller->setRemoteAccess(true);
            ASSERT_TRUE(answered(1));
            ASSERT_TRUE(controller->recoveryScheduled());
            advance(2);
            lines = 2;
            break;
        }
        ASSERT_TRUE(answered(lines));
        ASSERT_GE(daemon->received().size(), lines);
        // A recover travels as "end", so the daemon's record cannot tell the two apart.
        EXPECT_EQ(daemon->received()[lines - 1].text,
                  row.after == Operation::recover ? "end" : MacClosedDisplayController::name(row.after));
        if (row.after == Operation::recover && std::string(row.word) == "off") {
            // After "off" to a recover one more automatic begin is allowed.
            ASSERT_TRUE(answered(3));
            EXPECT_EQ(words().back(), "begin");
            EXPECT_TRUE(controller->active.get());
            EXPECT_EQ(controller->activation(), (MacClosedDisplayController::Activation{true, true}));
            controller.reset();
            daemon.reset();
            continue;
        }
        // answered accepts more lines than asked for, so this checks that the reply set off no
        // further request.
        EXPECT_EQ(daemon->received().size(), lines);
        EXPECT_FALSE(controller->active.get());
        EXPECT_EQ(controller->notice.get(), row.notice);
        EXPECT_EQ(controller->restorationUnconfirmed.get(), row.unconfirmed);
        EXPECT_EQ(controller->recoveryScheduled(), row.recovery);
        EXPECT_FALSE(controller->connected()) << "every answer but \"on\" resets the connection";
        // Rows with a recovery are left out, as their recover after 2 s would add a line. The end
        // row is left out too, since remote access is off there and no begin could follow anyway.
        if (!row.recovery && row.after != Operation::end) {
            // The condition that allowed this begin has not changed: no begin again.
            advance(6);
            ASSERT_TRUE(idle());
            EXPECT_EQ(daemon->received().size(), lines);
        }
        // The controller goes first, so that it does not see the daemon's departure as a lost
        // connection.
        controller.reset();
        daemon.reset();
    }
}

// Three answers come too late in different ways: after the timeout, after an unannounced power
// loss, and after a power loss that has already led to an end. Only in the second is the request
// still the current one, so only there does the "on" take effect.
TEST_F(ClosedLidTest, StaleAnswersAreDropped) {
    {
        SCOPED_TRACE("an answer after the time-out");
        startDaemon();
        daemon->script({FakePowerDaemon::hold("on")});
        create();
        Platform::LogCapture log;
        controller->setRemoteAccess(true);
        ASSERT_TRUE(waitFor([&] { return daemon->received().size() == 1; }));
        // Just short of the 5 s timeout. The renew tick at 3 s has passed by then without sending
        // anything, because the begin is still in flight.
        advance(4.9);
        EXPECT_EQ(controller->operationInFlight(), Operation::begin);
        advance(0.1);
        EXPECT_FALSE(controller->operationInFlight());
        EXPECT_TRUE(log.contains("Power helper request timed out; operation=begin"));
        EXPECT_TRUE(log.contains("Power helper unavailable; registration=1"));
        EXPECT_EQ(controller->notice.get(), std::optional<std::string>(cannotConnect));
        daemon->releaseHeld();
        // Gives the released "on" real time to arrive, so the checks below prove that it was
        // ignored and not merely slow.
        loop().runUntil([] { return false; }, Platform::milliseconds(200));
        EXPECT_FALSE(activeSeen);
        EXPECT_TRUE(controller->restorationUnconfirmed.get());
        controller.reset();
        daemon.reset();
    }
    {
        SCOPED_TRACE("\"on\" while the power loss is not yet announced");
        startDaemon();
        daemon->script({FakePowerDaemon::hold("on")});
        create();
        controller->setRemoteAccess(true);
        ASSERT_TRUE(waitFor([&] { return daemon->received().size() == 1; }));
        // With the second argument false the fake changes its state without a signal, so powered
        // is still true in the controller. Only the direct question in handleReply can notice the
        // loss.
        upower->setOnBattery(true, false);
        daemon->releaseHeld();
        ASSERT_TRUE(waitFor([&] { return daemon->received().size() == 2; }));
        EXPECT_TRUE(activeSeen) << "the daemon holds the lease, so the controller knows it";
        EXPECT_EQ(words(), (std::vector<std::string>{"begin", "end"}));
        ASSERT_TRUE(idle());
        EXPECT_FALSE(controller->active.get());
        EXPECT_FALSE(controller->restorationUnconfirmed.get());
        controller.reset();
        daemon.reset();
        // The bus service is shared by the blocks of this test, so power is restored before the
        // next one starts.
        upower->setOnBattery(false);
    }
    {
        SCOPED_TRACE("\"on\" after the power loss was handled");
        startDaemon();
        daemon->script({FakePowerDaemon::hold("on")});
        create();
        controller->setRemoteAccess(true);
        ASSERT_TRUE(waitFor([&] { return daemon->received().size() == 1; }));
        // This time the loss is announced. The controller ends the lease while the begin is still
        // unanswered, and the new id makes the held "on" stale.
        upower->setOnBattery(true);
        ASSERT_TRUE(waitFor([&] { return daemon->received().size() == 2; })) << "stop sends end under a new id";
        EXPECT_TRUE(seen(powerLost));
        daemon->releaseHeld();
        ASSERT_TRUE(idle());
        EXPECT_FALSE(activeSeen) << "the late \"on\" is ignored";
        EXPECT_FALSE(controller->restorationUnconfirmed.get());
        EXPECT_EQ(words(), (std::vector<std::string>{"begin", "end"}));
    }
}

// One refused begin is followed by three recovers, each refused as well, and then silence until
// the user asks again.
TEST_F(ClosedLidTest, RecoveryBacksOffThreeTimesThenWaitsForTheUser) {
    startDaemon();
    // Four scripted refusals, one for the begin and three for the recovers. The retry further down
    // is beyond the script and gets "off" to its end and "on" to its begin.
    daemon->script({FakePowerDaemon::word("restorePending"), FakePowerDaemon::word("restorePending"),
                    FakePowerDaemon::word("restorePending"), FakePowerDaemon::word("restorePending")});
    create();
    controller->setRemoteAccess(true);
    ASSERT_TRUE(answered(1));
    const double delays[] = {2, 5, 12};
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(controller->recoveryScheduled());
        const double answeredAt = Platform::uptimeSeconds();
        // Stops half a second early, for the first attempt at 1.5 s of 2, and then completes the
        // delay. Together with the stamp below this shows that the recover leaves neither early
        // nor late.
        advance(delays[attempt] - 0.5);
        EXPECT_EQ(daemon->received().size(), std::size_t(attempt + 1)) << "not before its delay";
        advance(0.5);
        ASSERT_TRUE(answered(std::size_t(attempt + 2)));
        EXPECT_EQ(words().back(), "end");
        EXPECT_DOUBLE_EQ(daemon->received().back().at - answeredAt, delays[attempt]);
    }
    EXPECT_FALSE(controller->recoveryScheduled());
    // Far beyond the longest delay of 12 s, and long enough for 40 timer ticks, none of which may
    // send anything.
    advance(120);
    EXPECT_EQ(daemon->received().size(), 4u) << "no fourth recover";
    EXPECT_TRUE(controller->restorationUnconfirmed.get());

    controller->retryRestore();
    EXPECT_EQ(controller->operationInFlight(), Operation::end);
    EXPECT_EQ(controller->recoveryAttempt(), 0);
    ASSERT_TRUE(answered(5));
    // Read by index, not as the last line: handling the "off" sends the next begin in the same
    // call, so a sixth line may already be there.
    EXPECT_EQ(daemon->received()[4].text, "end");
    EXPECT_FALSE(controller->restorationUnconfirmed.get());
    // Confirmed, and every condition holds: the lease is asked for again.
    ASSERT_TRUE(answered(6));
    EXPECT_EQ(words().back(), "begin");
    EXPECT_TRUE(controller->active.get());
}

// Runs prepareForUpdate in virtual time; the daemon's answers come in real time.
bool prepare(MacClosedDisplayController& controller) {
    std::optional<bool> result;
    // The coroutine's references to the controller and the result stay valid because this function
    // keeps running the loop until the result is set or the steps run out.
    Platform::spawn([](MacClosedDisplayController& c, std::optional<bool>& out) -> Platform::Task<void> {
        out = co_await c.prepareForUpdate();
    }(controller, result));
    // 200 steps of 0.1 s make 20 virtual seconds, more than the two waits of 6 s each that a
    // preparation can take.
    for (int step = 0; step < 200 && !result; ++step) {
        // Real answers get their chance before the clock moves. Without this, the virtual timeout
        // could pass while an answer is still on its way.
        loop().runUntil([&] { return result.has_value() || !controller.operationInFlight(); }, Platform::seconds(2));
        loop().advance(Platform::seconds(0.1));
    }
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
}

// The begin fails because nobody listens, and the first recovery is planned. Preparing an update
// cancels that recovery, tries an end of its own, fails and has to leave the controller as able to
// recover as before.
TEST_F(ClosedLidTest, AnUnreachableDaemonIsSaidSoAndHoldsAnUpdate) {
    create(); // no daemon listens
    controller->setRemoteAccess(true);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(controller->active.get());
    EXPECT_TRUE(controller->restorationUnconfirmed.get());
    EXPECT_EQ(controller->notice.get(), std::optional<std::string>(cannotConnect));
    EXPECT_TRUE(controller->recoveryScheduled());

    EXPECT_FALSE(prepare(*controller));
    EXPECT_FALSE(controller->preparingUpdate.get());
    EXPECT_TRUE(controller->recoveryScheduled()) << "recovery goes on after the abandoned preparation";

    // The unit is gone when the next recover finds no daemon either.
    systemd->setUnitFileState(unitName, std::nullopt);
    // The first delay of 2 s was spent on the recovery that the preparation cancelled, so the one
    // pending now waits 5 s.
    advance(5);
    ASSERT_TRUE(idle());
    EXPECT_EQ(controller->notice.get(), std::optional<std::string>(notRegistered));
    // The failed recover reads the registration again, and with the unit gone the controller plans
    // no further attempt although some are left.
    EXPECT_FALSE(controller->installed.get());
    EXPECT_FALSE(controller->recoveryScheduled()) << "nothing to recover through while it is not registered";
}

// The end answered with "off" confirms the restoration, so the preparation needs no second end and
// the daemon sees two lines only.
TEST_F(ClosedLidTest, UpdatePreparationEndsTheLeaseFirst) {
    startDaemon();
    create();
    controller->setRemoteAccess(true);
    ASSERT_TRUE(answered(1));
    ASSERT_TRUE(controller->active.get());
    EXPECT_TRUE(prepare(*controller));
    EXPECT_EQ(words(), (std::vector<std::string>{"begin", "end"}));
    EXPECT_TRUE(controller->preparingUpdate.get()) << "stays set for the update";
    // Power, remote access and registration all still allow a lease here. Only preparingUpdate
    // keeps these two ticks from beginning one.
    advance(6);
    EXPECT_EQ(daemon->received().size(), 2u) << "no begin while an update is prepared";
}

TEST_F(ClosedLidTest, OnlyARootDaemonInARootFolderIsSpokenTo) {
    {
        SCOPED_TRACE("a listener running as nobody");
        // The listener runs under user id 65534, so the connection itself succeeds and the refusal
        // has to come from the check of the peer.
        Testing::ForeignPowerDaemon foreign(runtime(), 65534);
        ASSERT_TRUE(foreign.ok());
        create();
        Platform::LogCapture log;
        controller->setRemoteAccess(true);
        ASSERT_TRUE(idle());
        EXPECT_TRUE(log.contains("power_helper_peer_refused"));
        EXPECT_TRUE(log.contains("uid=65534"));
        EXPECT_EQ(controller->notice.get(), std::optional<std::string>(cannotConnect));
        EXPECT_FALSE(controller->active.get());
        // The child reports its accept in its own time.
        for (int i = 0; i < 500 && foreign.connections() < 1; ++i) ::usleep(10'000);
        EXPECT_EQ(foreign.connections(), 1);
        EXPECT_EQ(foreign.stopAndCollect(), "") << "no request is written";
        controller.reset();
    }
    {
        // Here the daemon itself runs as root, and the folder's group write permission alone must
        // lead to the refusal. No connection is made at all, unlike in the block above, where the
        // peer had to be reached before it could be judged.
        SCOPED_TRACE("a folder others may write");
        startDaemon();
        ::chmod(runtime().c_str(), 0775);
        create();
        Platform::LogCapture log;
        controller->setRemoteAccess(true);
        ASSERT_TRUE(idle());
        EXPECT_TRUE(log.contains("power_helper_peer_refused reason=folder_writable"));
        EXPECT_EQ(daemon->connections(), 0);
        EXPECT_FALSE(controller->active.get());
    }
}

} // namespace
} // namespace Kaldrevian
