/*
 * Runs the helper client against a scripted child process and checks its results, exit states, log
 * lines and time bounds. Each test writes a script first, whose path reaches the child through an
 * environment variable that the client passes on, and then starts the helper. The child's log
 * shows what arrived at its end: arguments, input lines and end of input. One test also lets the
 * fake backend read the child's state file, so that offers can be checked against a current mode.
 */
#include "Kaldrevian/Displays/VirtualDesktopProcess.h"
#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Platform/Core/RunLoop.h"
#include "testing/FakeDisplayBackend.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace Kaldrevian {
namespace {

using namespace std::chrono_literals;

// The helper is the scripted stand-in (testing/FakeDisplayHelper): the real
// one needs a display server that can make virtual outputs.
class HelperClientTest : public ::testing::Test {
protected:
    // Must run before the helper starts, since the environment is copied then. In the scripts "\n"
    // ends a script line, while "\\n" stays two characters and stands for the newline inside a
    // reply.
    void script(const std::string& lines) {
        std::ofstream(dir / "script") << lines << "\nlog " << (dir / "log").string() << "\nstate " << (dir / "state").string()
                                      << "\n";
        ::setenv("ZORVIK_FAKE_DISPLAY_HELPER_SCRIPT", (dir / "script").c_str(), 1);
    }
    // Keeps one test's script from reaching the helper of the next.
    void TearDown() override { ::unsetenv("ZORVIK_FAKE_DISPLAY_HELPER_SCRIPT"); }
    // Gives an empty string when the file doesn't exist, so a check that a line is absent also
    // holds if the helper logged nothing.
    std::string log() const {
        std::ifstream in(dir / "log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The reason of a start that must fail.
    std::string failure(const std::vector<std::string>& args, const std::filesystem::path& helper = ZORVIK_FAKE_DISPLAY_HELPER) {
        // A start that succeeds returns "live" and the id, which lets one table hold accepted and
        // refused replies.
        try {
            VirtualDesktopProcess process(args, helper, backend, timing);
            process.stopBlocking(); // waits for its end, so that its log is whole
            return "live " + std::to_string(process.displayID);
        } catch (const VirtualDesktopProcess::StartupFailure& f) {
            return f.reason;
        }
    }
    ::Testing::TempDir dir;
    std::shared_ptr<::Testing::FakeDisplayBackend> backend = std::make_shared<::Testing::FakeDisplayBackend>();
    // The order is first reply, offer reply, stop grace and kill grace. The 500 ms for offers keep
    // the test of a silent helper short.
    VirtualDesktopTiming timing{10'000ms, 500ms, 2'000ms, 2'000ms};
};

TEST_F(HelperClientTest, FirstLineRules) {
    const std::vector<std::string> standby{"--standby", "3200", "1800"};
    struct Row {
        const char* what;
        std::string script;
        std::string result;
        bool toldToStop; // the helper saw end of input
    } rows[] = {
        {"blanks around the id", "reply   4097  \\n", "live 4097", true},
        {"zero", "reply 0\\n", "unconfirmed_reply", true},
        {"an error line confirmed by the exit status", "reply ERR 4\\n\nexit 4\nexit-after-reply", "ERR 4", false},
        {"an error line with another status", "reply ERR 4\\n\nexit 7\nexit-after-reply", "unconfirmed_reply", false},
        {"no output at all", "reply\nexit-after-reply", "no_reply", false},
        {"40 bytes without a newline", "reply " + std::string(40, '7'), "unconfirmed_reply", true},
        {"an id and more text in one write", "reply 4097\\nmore", "unconfirmed_reply", true},
        {"a plus sign", "reply +12\\n", "live 12", true},
        {"above 32 bits", "reply 4294967296\\n", "unconfirmed_reply", true},
    };
    for (const auto& row : rows) {
        // Without this, lines of the row before could satisfy the checks below.
        std::filesystem::remove(dir / "log");
        script(row.script);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failure(standby), row.result) << row.what;
        // End of file and overlong output end the wait early, not at its 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << row.what;
        // Position 0 means the arguments are the first thing logged, unchanged and in order.
        EXPECT_EQ(log().find("args --standby 3200 1800\n"), 0u) << row.what << log();
        // In the other rows the helper exits on its own after its reply, so nothing is asked about
        // end of input.
        if (row.toldToStop) {
            EXPECT_NE(log().find("eof\n"), std::string::npos) << row.what << log();
        }
    }
}

TEST_F(HelperClientTest, AHelperThatCannotRunIsNotStarted) {
    // A valid reply, so a helper that ran by mistake would give "live 4097" instead of the
    // expected reason.
    script("reply 4097\\n");
    EXPECT_EQ(failure({"--standby", "3200", "1800"}, dir / "missing"), "not_started");
    // Readable and a proper script, but mode 0644 lacks the execute bit, so the refusal comes from
    // the X_OK check.
    std::ofstream(dir / "plain") << "#!/bin/sh\necho 4097\n";
    ::chmod((dir / "plain").c_str(), 0644);
    EXPECT_EQ(failure({"--standby", "3200", "1800"}, dir / "plain"), "not_started");
    // A directory can pass the X_OK check; here the regular-file test has to refuse it.
    EXPECT_EQ(failure({"--standby", "3200", "1800"}, dir.path()), "not_started");
    EXPECT_FALSE(std::filesystem::exists(dir / "log")); // nothing ran
}

TEST_F(HelperClientTest, MirrorArgumentsAndAMirrorHelperOffersNothing) {
    script("reply 77\\n");
    // The 20 s bound lies above the 10 s for the first reply, so a helper that stays mute would
    // fail by the client's own timeout first.
    auto process = Platform::runBlocking(
        VirtualDesktopProcess::startMirror(ZORVIK_FAKE_DISPLAY_HELPER, 63, 3600, 2250, {64, 65}, true, backend, timing),
        Platform::seconds(20));
    ASSERT_TRUE(process);
    EXPECT_EQ(process->displayID, 77u);
    EXPECT_NE(log().find("args --preserve 63 3600 2250 64 65\n"), std::string::npos) << log();
    EXPECT_FALSE(process->offerMode(3600, 2250, 3200, 1800));
    // The refusal has to come before the write: no input line reached the helper, so false wasn't
    // its answer.
    EXPECT_EQ(log().find("line "), std::string::npos) << log();
    EXPECT_EQ(VirtualDesktopProcess::mirrorArguments(63, 3600, 2250, {}, false), (std::vector<std::string>{"63", "3600", "2250"}));
    process->stopBlocking();
    // Status 0 with reason 1 is an exit by the helper itself: closing its input was enough and no
    // signal was needed.
    EXPECT_EQ(process->helperState(), "helper_alive=false exit_status=0 reason=1");
}

TEST_F(HelperClientTest, OffersCarryTheCurrentModeAndOnlyChannelFailuresEndThem) {
    // Connects the backend to the file named in the script's state line; `offerMode` returns false
    // without a current mode.
    backend->readStateFile(dir / "state");
    script("reply 4097\\n\noffer offered");
    auto process = VirtualDesktopProcess::standby(ZORVIK_FAKE_DISPLAY_HELPER, backend, timing);
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->isRunning());
    EXPECT_TRUE(std::regex_match(process->helperState(), std::regex("helper_alive=true pid=[1-9][0-9]*"))) << process->helperState();
    EXPECT_TRUE(process->offerMode(3600, 2250, 3200, 1800));
    // The first four numbers are the arguments of the call. The last four, 1600 by 900 and 3200 by
    // 1800 pixels, come from the backend's current mode.
    EXPECT_NE(log().find("line offer 3600 2250 3200 1800 1600 900 3200 1800\n"), std::string::npos) << log();
    // The offered modes appear on the helper's display.
    EXPECT_TRUE(DesktopDisplayFit::findMode(*backend, {1800, 1125, 3600, 2250}, 4097));
    process->stopBlocking();
    EXPECT_FALSE(process->isRunning());
    EXPECT_FALSE(backend->display(4097)); // the helper's display went with it

    // "failed" is a complete answer that refuses one offer; "silent" lets the 500 ms run out.
    for (const char* answer : {"failed", "silent"}) {
        std::filesystem::remove(dir / "log");
        script(std::string("reply 4097\\n\noffer ") + answer);
        auto p = VirtualDesktopProcess::standby(ZORVIK_FAKE_DISPLAY_HELPER, backend, timing);
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->offerMode(3600, 2250, 3200, 1800)) << answer;
        // Another width than in the first offer, so the log shows whether this second one was
        // written.
        EXPECT_FALSE(p->offerMode(4000, 2250, 3200, 1800)) << answer;
        const auto lines = log();
        const bool failed = std::string(answer) == "failed";
        // "failed" leaves later offers possible; no reply ends them without a write.
        EXPECT_EQ(lines.find("line offer 4000 2250") != std::string::npos, failed) << lines;
        EXPECT_EQ(p->canOfferModes(), failed);
        p->stopBlocking();
    }
}

TEST_F(HelperClientTest, AStopEscalatesToSigtermThenSigkillAndReaps) {
    struct Row {
        const char* script;
        const char* state;
        std::chrono::milliseconds atLeast; // the grace period, and the 2 s before SIGKILL
    } rows[] = {
        {"reply 4097\\n\nignore-eof", "helper_alive=false exit_status=15 reason=2", 300ms},
        {"reply 4097\\n\nignore-eof\nignore-term", "helper_alive=false exit_status=9 reason=2", 2'300ms},
    };
    for (const auto& row : rows) {
        script(row.script);
        // Only 300 ms of grace for the closed input, so that both rows reach SIGTERM quickly.
        auto p = VirtualDesktopProcess::standby(ZORVIK_FAKE_DISPLAY_HELPER, backend, {10'000ms, 500ms, 300ms, 2'000ms});
        ASSERT_TRUE(p);
        const auto started = std::chrono::steady_clock::now();
        // Has to exist before the stop, because the exit notice is logged during it.
        Platform::LogCapture logs;
        p->stopBlocking();
        // A lower bound proves that the waits took place: 300 ms before SIGTERM, and for the
        // second row 300 + 2000 = 2300 ms before SIGKILL.
        EXPECT_GE(std::chrono::steady_clock::now() - started, row.atLeast);
        // With reason 2 the status is the signal number, 15 for SIGTERM and 9 for SIGKILL. That it
        // is known at all shows the child was reaped.
        EXPECT_EQ(p->helperState(), row.state);
        EXPECT_FALSE(p->isRunning());
        EXPECT_TRUE(logs.contains("display_helper exit pid=")) << row.script;
    }
}

} // namespace
} // namespace Kaldrevian
