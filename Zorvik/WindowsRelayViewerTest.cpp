// `zorvik viewer --account` and `--windows-room` as a user runs them: the
// services with their scripted Windows PC, `zorvik account login`, and the
// viewer as separate processes on loopback, with a private Xvfb for the
// product window and a scratch HOME and keychain for the sign-in.
#include "Platform/Core/Json.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that can't be opened gives an empty string, not an error, so callers have to check what
// they look for in the text.
std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts matches that don't overlap, as each search resumes behind the last hit: "aa" occurs twice
// in "aaaa". `what` must not be empty, or the search would never advance.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

struct Outcome {
    // Empty when the process outlasted its bound and was killed. An empty status never equals 0,
    // so comparing with 0 also catches a hang.
    std::optional<int> status;
    std::string output;
};

// zorvik-local-services in a scratch folder, stopped by pid at the end.
struct Services {
    // Declared first: `state` is built from it, and members are destroyed in reverse order, so the
    // folder object outlives the services and the X server.
    Testing::TempDir tmp{"windows-relay-viewer"};
    fs::path state = tmp / "state";
    std::optional<Testing::Child> services;
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::string xvfbWhy;
    int runs = 0;

    // "{dir}" in an argument stands for the run's own folder.
    explicit Services(std::vector<std::string> extra) {
        std::vector<std::string> args{std::getenv("ZORVIK_LOCAL_SERVICES"), "--state", state.string()};
        // Replaces the first placeholder of each argument in the constructor's own copy; 5 is the
        // length of "{dir}". "{dir}/room.json" becomes room.json directly in `tmp`, where the room
        // test reads it.
        for (auto& a : extra)
            if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, tmp.path().string());
        args.insert(args.end(), extra.begin(), extra.end());
        services.emplace(args, tmp / "services.txt");
        // The tests use the services as soon as construction ends, so startup is awaited here. A
        // fatal ASSERT can't be used in a constructor, so a failure is recorded and the setup goes
        // on.
        EXPECT_TRUE(services->waitFor("serving until SIGINT or SIGTERM", 1, 30s)) << services->output();
        fs::create_directories(tmp / "home");
        // A runtime folder of its own: without one, the viewer's sound client makes a /tmp/pulse-* folder for
        // the fresh home and leaves it behind.
        fs::create_directories(tmp / "run");
        // XDG_RUNTIME_DIR is expected to be open to its owner alone; replacing the permissions
        // drops the group and other bits that the umask may have left.
        fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
        // A failed start leaves `xvfb` null and the construction carries on; REQUIRE_XVFB then
        // ends the test with the text of `xvfbWhy`.
        xvfb = Testing::Xvfb::start(1280, 800, &xvfbWhy);
    }
    ~Services() {
        if (services) {
            // One that ended early is checked too: its status says how.
            if (!services->wait(0s)) ::kill(services->pid(), SIGTERM);
            // Needs a clean exit with 0 within ten seconds of the signal; a process still running
            // then yields no status and fails too.
            EXPECT_EQ(services->wait(10s), 0) << services->output();
        }
    }
    std::string output() const { return services->output(); }

    // `zorvik ARGS` with only the product's settings in its environment, at most `bound`.
    Outcome zorvik(const std::vector<std::string>& args, std::chrono::seconds bound = 90s) {
        std::vector<std::string> argv = Testing::isolatedEnvironment(
            {"PATH=/usr/bin:/bin", "HOME=" + (tmp / "home").string(), "XDG_RUNTIME_DIR=" + (tmp / "run").string(),
             "LIBGL_ALWAYS_SOFTWARE=1",
             "ZORVIK_INFO_PLIST=" + (state / "Info.json").string(),
             "ZORVIK_KEYCHAIN_DIR=" + (tmp / "keychain").string(),
             "ZORVIK_DEFAULTS_FILE=" + (tmp / "defaults.json").string(),
             "ZORVIK_SERVICE_CA_FILE=" + (state / "ca.pem").string()});
        // The isolated environment is the front part of the command line, so the executable must
        // follow it and its arguments come last.
        argv.push_back(std::getenv("ZORVIK_EXECUTABLE"));
        argv.insert(argv.end(), args.begin(), args.end());
        // The counter rises before use, giving run-1, run-2 and so on, so a later run doesn't
        // write over an earlier one.
        Testing::Child child(argv, tmp / ("run-" + std::to_string(++runs)));
        Outcome o;
        o.status = child.wait(bound);
        if (!o.status) child.kill();
        o.output = child.output();
        return o;
    }
};

// A macro because its `return` has to leave the test body, which a helper function couldn't do.
// The `Services` destructor still runs on that way out.
#define REQUIRE_XVFB(s)                                                              \
    if (!(s).xvfb) {                                                                 \
        ZORVIK_SERVER_UNAVAILABLE("no X server for the viewer: " << (s).xvfbWhy);    \
        return;                                                                      \
    }

TEST(WindowsRelayViewer, TheAccountRouteToAnUnattendedPC) {
    Services local({"--approve-sign-ins-as", "tester", "--windows-host-double", "Test PC", "--windows-unattended"});
    REQUIRE_XVFB(local);
    auto login = local.zorvik({"account", "login", "--no-browser"});
    ASSERT_EQ(login.status, 0) << login.output;

    auto viewer = local.zorvik({"viewer", "--account", "--host", "Test PC", "--seconds", "5", "--display",
                                local.xvfb->displayName()});
    EXPECT_EQ(viewer.status, 0) << viewer.output;
    const auto connecting = viewer.output.find("viewer: 컴퓨터 연결 중…\n");
    const auto connected = viewer.output.find("viewer: 연결됨\n");
    ASSERT_NE(connected, std::string::npos) << viewer.output;
    // A missing "connecting" line fails here as well: its position is then npos, the largest
    // value, and can't be less than `connected`.
    EXPECT_LT(connecting, connected) << viewer.output;
    // Unattended: the service accepts, the viewer is never told to wait for the PC.
    EXPECT_EQ(viewer.output.find("컴퓨터의 연결 확인을 기다리고 있어요…"), std::string::npos) << viewer.output;

    std::smatch m;
    // A named string, because the matches in `m` point into it. The session id is copied out
    // before `out` is assigned again below.
    std::string out = local.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("session ([0-9a-f-]{36}) created"))) << out;
    const std::string session = "/v1/windows/sessions/" + m[1].str();
    // The services are a separate process, so the viewer's exit doesn't prove that their log is
    // complete. Once the deletion shows up, the log is read afresh.
    ASSERT_TRUE(local.services->waitFor("DELETE " + session + " 200", 1, 20s)) << local.output();
    out = local.output();
    EXPECT_NE(out.find("windows host: viewer hello session="), std::string::npos) << out;
    EXPECT_NE(out.find(" mode=sillWebRTC\n"), std::string::npos) << out;
    // The prefix carries no id, so deleting a second session would be counted too.
    EXPECT_EQ(occurrences(out, "DELETE /v1/windows/sessions/"), 1u) << out;
}

// A PC of the account is known only once the devices are read: the checks
// take their Windows form then.
TEST(WindowsRelayViewer, TheSessionCheckOfAnAccountPCIsTheWindowsOne) {
    Services local({"--approve-sign-ins-as", "tester", "--windows-host-double", "Test PC", "--windows-unattended"});
    REQUIRE_XVFB(local);
    auto login = local.zorvik({"account", "login", "--no-browser"});
    ASSERT_EQ(login.status, 0) << login.output;
    auto viewer = local.zorvik({"viewer", "--account", "--host", "Test PC", "--session-check", "--seconds", "20", "--display",
                                local.xvfb->displayName()});
    EXPECT_EQ(viewer.status, 0) << viewer.output;
    EXPECT_NE(viewer.output.find("viewer: pointer seen 6 of 6\n"), std::string::npos) << viewer.output;
    EXPECT_NE(viewer.output.find("viewer: typed 21 characters\n"), std::string::npos) << viewer.output;
}

// The account's PC goes away mid-session: the viewer queues its failure
// record for the signed-in owner, and the account service receives it
// (with sharing on, in full) before the viewer ends.
TEST(WindowsRelayViewer, APCThatGoesAwayLeavesTheViewersFailureRecordWithTheAccount) {
    Services local({"--approve-sign-ins-as", "tester", "--windows-host-double", "Test PC", "--windows-unattended",
                    "--windows-drop-after", "3"});
    REQUIRE_XVFB(local);
    auto login = local.zorvik({"account", "login", "--no-browser"});
    ASSERT_EQ(login.status, 0) << login.output;
    // Sharing is switched on before the viewer starts, so the setting already holds when the
    // failure occurs.
    auto share = local.zorvik({"account", "diagnostics", "--share", "on"});
    ASSERT_EQ(share.status, 0) << share.output;

    auto viewer = local.zorvik({"viewer", "--account", "--host", "Test PC", "--seconds", "90", "--display",
                                local.xvfb->displayName()},
                               150s);
    // Checks only that there is a status, not its value: any exit code passes. The 150 s bound
    // leaves a viewer that uses its full 90 seconds another 60 to finish.
    ASSERT_TRUE(viewer.status) << "the viewer did not end by itself\n" << viewer.output << local.output();
    EXPECT_NE(local.output().find("windows host: viewer dropped\n"), std::string::npos) << local.output();
    EXPECT_NE(viewer.output.find("viewer: 연결됨\n"), std::string::npos) << viewer.output;

    std::vector<Platform::Json::Value> failures;
    std::ifstream uploads(local.state / "diagnostics-uploads.jsonl");
    // One JSON object per line. A missing file simply skips the loop, and the count below then
    // fails with 0.
    for (std::string line; std::getline(uploads, line);) {
        const auto record = Platform::Json::parse(line);
        if (const auto* path = record.find("path"); path && path->asString() == "/v1/connection-failures")
            failures.push_back(record);
    }
    // Exactly one, so a record sent twice fails as well; the assert also guards the access to
    // `failures[0]`.
    ASSERT_EQ(failures.size(), 1u) << "one failure record reached the account before the viewer ended\n" << viewer.output;
    const auto* body = failures[0].find("body");
    ASSERT_TRUE(body && body->isObject()) << Platform::Json::write(failures[0]);
    auto text = [&](const char* key) {
        const auto* v = body->find(key);
        return v && v->isString() ? v->asString() : std::string("<none>");
    };
    EXPECT_EQ(text("cause"), "windows_session_failure") << Platform::Json::write(*body);
    EXPECT_EQ(text("role"), "viewer") << Platform::Json::write(*body);
    EXPECT_EQ(text("tag").size(), 8u) << Platform::Json::write(*body);
    const auto* connected = body->find("connected");
    EXPECT_TRUE(connected && connected->isBool() && connected->asBool()) << Platform::Json::write(*body);
}

// No login here: the room file alone gives the viewer its way to the PC.
TEST(WindowsRelayViewer, TheCodeRouteThroughTheRoomFile) {
    Services local({"--windows-code-room", "{dir}/room.json", "--windows-approve-after", "1"});
    REQUIRE_XVFB(local);
    const fs::path file = local.tmp / "room.json";
    const std::string text = readText(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\"room\":\"([0-9a-f]+)\""))) << "no room in the file";
    // Copied at once, as the next search overwrites `m`.
    const std::string room = m[1];
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\"token\":\"([0-9a-f]+)\""))) << "no token in the file";
    const std::string token = m[1];

    auto viewer = local.zorvik({"viewer", "--windows-room", file.string(), "--seconds", "5", "--display",
                                local.xvfb->displayName()});
    EXPECT_EQ(viewer.status, 0) << viewer.output;
    const auto allow = viewer.output.find("viewer: 컴퓨터에서 연결을 허용해 주세요\n");
    const auto connected = viewer.output.find("viewer: 연결됨\n");
    ASSERT_NE(allow, std::string::npos) << viewer.output;
    ASSERT_NE(connected, std::string::npos) << viewer.output;
    EXPECT_LT(allow, connected) << viewer.output;

    const std::string base = "/direct/rooms/" + room;
    ASSERT_TRUE(local.services->waitFor("DELETE " + base + " 200", 1, 20s)) << local.output();
    const std::string out = local.output();
    EXPECT_NE(out.find("windows room host: room accepted"), std::string::npos) << out;
    EXPECT_NE(out.find(" mode=sillWebRTC\n"), std::string::npos) << out;
    // The space after the path keeps requests below the room, such as its state, out of the count.
    EXPECT_EQ(occurrences(out, "DELETE " + base + " "), 1u) << out;
    // Log positions stand for time: the deletion must come after the last state request. With no
    // state request at all, rfind gives npos and the check fails.
    EXPECT_GT(out.find("DELETE " + base + " "), out.rfind("GET " + base + "/state")) << "the room is deleted at the end";
    // The token is only in the room file.
    EXPECT_EQ(out.find(token), std::string::npos);
    EXPECT_EQ(viewer.output.find(token), std::string::npos);
}

} // namespace
