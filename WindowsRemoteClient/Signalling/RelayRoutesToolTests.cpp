// The account and pairing-code routes end to end as separate processes, in
// real time: zorvik-local-services with its scripted Windows PC, `zorvik
// account login` for the product's sign-in, and zorvik-windows-wire as the
// viewer, each in an environment of its own.
#include "Platform/Core/Json.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* waitingText = "컴퓨터의 연결 확인을 기다리고 있어요…";
constexpr const char* connectingText = "컴퓨터 연결 중…";
constexpr const char* relayAllowText = "컴퓨터에서 연결을 허용해 주세요";

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

struct Outcome {
    int status = -1;
    std::string output;
};

// zorvik-local-services in its own folder, stopped by pid at the end.
struct LocalServices {
    Testing::TempDir tmp;
    std::filesystem::path state = tmp / "state";
    std::optional<Testing::Child> services;
    int runs = 0;

    // "{dir}" in an argument stands for the run's own folder.
    explicit LocalServices(std::vector<std::string> extra) {
        std::vector<std::string> args{ZORVIK_LOCAL_SERVICES, "--state", state.string()};
        for (auto& a : extra)
            if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, tmp.path().string());
        args.insert(args.end(), extra.begin(), extra.end());
        services.emplace(args, tmp / "services.txt");
        EXPECT_TRUE(services->waitFor("serving until SIGINT or SIGTERM", 1, 30s)) << services->output();
        std::filesystem::create_directories(tmp / "home");
        // A runtime folder of its own: without one, a sound client in the tool makes a /tmp/pulse-* folder for
        // the fresh home and leaves it behind.
        std::filesystem::create_directories(tmp / "run");
        std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
    ~LocalServices() {
        if (services) {
            // One that ended early is checked too: its status says how.
            if (!services->wait(0s)) ::kill(services->pid(), SIGTERM);
            EXPECT_EQ(services->wait(10s), 0) << services->output();
        }
    }
    std::string output() const { return services->output(); }

    // A program in an environment of its own with the product's settings, at most `bound`.
    Outcome run(const std::vector<std::string>& program, std::chrono::seconds bound = 90s) {
        std::vector<std::string> argv = Testing::isolatedEnvironment(
            {"PATH=/usr/bin:/bin", "HOME=" + (tmp / "home").string(), "XDG_RUNTIME_DIR=" + (tmp / "run").string(),
             "ZORVIK_INFO_PLIST=" + (state / "Info.json").string(),
             "ZORVIK_KEYCHAIN_DIR=" + (tmp / "keychain").string(),
             "ZORVIK_DEFAULTS_FILE=" + (tmp / "defaults.json").string(),
             "ZORVIK_SERVICE_CA_FILE=" + (state / "ca.pem").string()});
        argv.insert(argv.end(), program.begin(), program.end());
        Testing::Child child(argv, tmp / ("run-" + std::to_string(++runs)));
        Outcome o;
        o.status = child.wait(bound).value_or(-1);
        o.output = child.output();
        return o;
    }
    Outcome login() { return run({ZORVIK_EXECUTABLE, "account", "login", "--no-browser"}); }
    // The service session the PC was asked for, from the services' own lines.
    std::string sessionPath() const {
        std::smatch m;
        const std::string out = output();
        if (!std::regex_search(out, m, std::regex("GET (/v1/windows/sessions/[0-9a-f-]{36}) 200"))) return {};
        return m[1];
    }
};

} // namespace

TEST(WindowsRelayRoutesTool, TheAccountRouteWaitsForTheApprovalAndConnects) {
    LocalServices local({"--approve-sign-ins-as", "tester", "--windows-host-double", "Office PC", "--windows-approve-after", "2"});
    ASSERT_NE(local.output().find("windows host double Office PC (device "), std::string::npos) << local.output();
    auto login = local.login();
    ASSERT_EQ(login.status, 0) << login.output;

    auto wire = local.run({ZORVIK_WINDOWS_WIRE, "account", "--host", "Office PC"});
    EXPECT_EQ(wire.status, 0) << wire.output;
    EXPECT_NE(wire.output.find(waitingText), std::string::npos) << wire.output;
    EXPECT_NE(wire.output.find(connectingText), std::string::npos) << wire.output;
    EXPECT_LT(wire.output.find(waitingText), wire.output.find(connectingText)) << wire.output;
    EXPECT_NE(wire.output.find("hello accepted"), std::string::npos) << wire.output;
    EXPECT_NE(wire.output.find("peer connected"), std::string::npos) << wire.output;

    const std::string session = local.sessionPath();
    ASSERT_FALSE(session.empty()) << local.output();
    const std::string id = session.substr(session.rfind('/') + 1);
    ASSERT_TRUE(local.services->waitFor("DELETE " + session + " 200", 1, 20s)) << local.output();
    const std::string out = local.output();
    EXPECT_NE(out.find("POST /v1/windows/sessions 200"), std::string::npos) << out;
    EXPECT_NE(out.find("windows host: session " + id + " accepted"), std::string::npos) << out;
    EXPECT_NE(out.find("GET /v1/signal 101"), std::string::npos) << out;
    EXPECT_NE(out.find("windows host: viewer hello session="), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "DELETE " + session + " "), 1u) << out;
    // The PC is asked once per second while it has not answered.
    EXPECT_GE(occurrences(out, "GET " + session + " 200"), 2u) << out;
}

TEST(WindowsRelayRoutesTool, AnUnattendedPCIsAcceptedAtOnce) {
    LocalServices local({"--approve-sign-ins-as", "tester", "--windows-host-double", "Lab PC", "--windows-unattended",
                         "--windows-approve-after", "30"});
    ASSERT_EQ(local.login().status, 0);
    auto wire = local.run({ZORVIK_WINDOWS_WIRE, "account", "--host", "Lab PC"});
    EXPECT_EQ(wire.status, 0) << wire.output;
    EXPECT_EQ(wire.output.find(waitingText), std::string::npos) << wire.output;
    EXPECT_NE(wire.output.find("peer connected"), std::string::npos) << wire.output;
    EXPECT_EQ(local.output().find(" accepted\n"), std::string::npos) << "the service accepted, not the PC:\n" << local.output();
}

TEST(WindowsRelayRoutesTool, TheCodeRouteThroughTheRoomFile) {
    LocalServices local({"--windows-code-room", "{dir}/room.json", "--windows-approve-after", "2"});
    const auto file = local.tmp / "room.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto room = Platform::Json::parse(readFile(file));
    for (const char* key : {"server", "room", "token", "hostKey"})
        ASSERT_TRUE(room.find(key) && room.find(key)->isString()) << key;
    ASSERT_TRUE(room.find("deadline") && room.find("deadline")->isNumber());
    const std::string id = room.find("room")->asString(), token = room.find("token")->asString();
    EXPECT_EQ(room.find("server")->asString().substr(room.find("server")->asString().size() - 7), "/direct");

    auto wire = local.run({ZORVIK_WINDOWS_WIRE, "code", "--route", file.string()});
    EXPECT_EQ(wire.status, 0) << wire.output;
    EXPECT_NE(wire.output.find(relayAllowText), std::string::npos) << wire.output;
    EXPECT_LT(wire.output.find(relayAllowText), wire.output.find(connectingText)) << wire.output;
    EXPECT_NE(wire.output.find("hello accepted"), std::string::npos) << wire.output;
    EXPECT_NE(wire.output.find("peer connected"), std::string::npos) << wire.output;

    const std::string base = "/direct/rooms/" + id;
    ASSERT_TRUE(local.services->waitFor("DELETE " + base + " 200", 1, 20s)) << local.output();
    const std::string out = local.output();
    EXPECT_NE(out.find("GET " + base + "/state 200"), std::string::npos) << out;
    EXPECT_NE(out.find("GET " + base + "/signal 101"), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "DELETE " + base + " "), 1u) << out;
    EXPECT_GT(out.find("DELETE " + base + " "), out.rfind("GET " + base + "/state")) << "the room is deleted at the end";
    EXPECT_NE(out.find("windows room host: room accepted"), std::string::npos) << out;
    EXPECT_EQ(out.find(token), std::string::npos) << "the token is only in the room file";
    EXPECT_EQ(wire.output.find(token), std::string::npos);
}

TEST(WindowsRelayRoutesTool, RefusedRuns) {
    LocalServices local({"--approve-sign-ins-as", "tester", "--windows-host-double", "Office PC", "--windows-code-room",
                         "{dir}/room.json"});
    const auto file = local.tmp / "room.json";

    // Not signed in yet, then a name the account does not hold.
    auto unsigned_ = local.run({ZORVIK_WINDOWS_WIRE, "account", "--host", "Office PC"});
    EXPECT_EQ(unsigned_.status, 1) << unsigned_.output;
    EXPECT_NE(unsigned_.output.find("not signed in"), std::string::npos) << unsigned_.output;
    ASSERT_EQ(local.login().status, 0);
    auto unknown = local.run({ZORVIK_WINDOWS_WIRE, "account", "--host", "Nobody"});
    EXPECT_EQ(unknown.status, 1) << unknown.output;
    EXPECT_NE(unknown.output.find("no Windows PC named Nobody in the account"), std::string::npos) << unknown.output;
    EXPECT_EQ(local.output().find("POST /v1/windows/sessions"), std::string::npos) << local.output();

    // A room file others may read is not used: it carries the token.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    auto open = local.run({ZORVIK_WINDOWS_WIRE, "code", "--route", file.string()});
    EXPECT_EQ(open.status, 1) << open.output;
    EXPECT_NE(open.output.find("the room file must exist and be private (mode 0600)"), std::string::npos) << open.output;
    EXPECT_EQ(local.output().find("/state 200"), std::string::npos) << local.output();
}
