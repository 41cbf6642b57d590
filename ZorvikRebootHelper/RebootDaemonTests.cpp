// The credential hand-off: submit, pacing and take in the service on a test
// clock; then the daemon as a root child process with its peers, and what is
// left of a password in its memory.
#include "Platform/Core/UUID.h"
#include "Platform/Helpers/HelperSocket.h"
#include "Platform/Helpers/Secret.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "ZorvikRebootHelper/RebootDaemon.h"
#include "ZorvikRebootHelper/tests/RebootTestRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>

namespace ZorvikRebootHelper {
namespace {

using namespace std::chrono_literals;
using ::Testing::readWholeFile;

std::string document(const std::string& username, const std::string& password, const std::string& requestID) {
    Platform::Helpers::SecretBytes out;
    std::string text = "{\"username\":";
    Platform::Helpers::appendJsonString(out, username);
    text.append(out.data(), out.size());
    out.clear();
    Platform::Helpers::appendJsonString(out, password);
    text += ",\"password\":" + std::string(out.data(), out.size());
    return text + ",\"requestID\":\"" + requestID + "\"}";
}

std::string newID() { return Platform::UUID::random().uuidString(); }

class RebootServiceTest : public Testing::RebootRoot {
protected:
    void SetUp() override {
        RebootRoot::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto policy = std::make_unique<LoginPolicy>(places, [this] { return console; });
        policy->configure(true, 1001);
        console = std::nullopt; // at the greeter after the restart
        RebootDaemon::Inputs inputs{[this] { return now; },
                                    [](uid_t uid) -> std::optional<std::string> {
                                        if (uid == 1001) return std::string("alice");
                                        if (uid == 1002) return std::string("bob");
                                        return std::nullopt;
                                    },
                                    {},
                                    [this](const std::string& user) { nudged.push_back(user); }};
        daemon = std::make_shared<RebootDaemon>(std::move(policy), inputs);
    }
    std::string submit(const std::string& doc, uid_t uid = 1001) { return daemon->submit(uid, false, doc); }
    std::optional<std::string> take() {
        auto d = daemon->take(true);
        if (!d) return std::nullopt;
        return std::string(d->data(), d->size());
    }
    std::optional<uid_t> console = 1001;
    double now = 1000;
    std::vector<std::string> nudged;
    std::shared_ptr<RebootDaemon> daemon;
};

TEST_F(RebootServiceTest, SubmitTable) {
    struct Case {
        const char* name;
        std::string doc;
        uid_t uid;
        const char* reply;
    } cases[] = {
        {"1024-byte password", document("alice", std::string(1024, 'p'), newID()), 1001, "accepted"},
        {"1024 bytes of Korean", document("alice", std::string(340, 'p') + [] {
             std::string k;
             for (int i = 0; i < 228; ++i) k += "\xEA\xB0\x80"; // 가
             return k;
         }(), newID()), 1001, "accepted"},
        {"1025-byte password", document("alice", std::string(1025, 'p'), newID()), 1001, "denied"},
        {"empty password", document("alice", "", newID()), 1001, "denied"},
        {"NUL in the password", document("alice", std::string("pa\0ss", 5), newID()), 1001, "denied"},
        {"8193-byte document", document("alice", "secret", newID()) + std::string(8193 - document("alice", "secret", newID()).size(), ' '),
         1001, "denied"},
        {"8192-byte document", document("alice", "secret", newID()) + std::string(8192 - document("alice", "secret", newID()).size(), ' '),
         1001, "accepted"},
        {"bad request id", document("alice", "secret", "not-a-uuid"), 1001, "denied"},
        {"name differs in case", document("Alice", "secret", newID()), 1001, "denied"},
        {"not the owner", document("bob", "secret", newID()), 1002, "denied"},
        {"a member that is no string", "{\"username\":\"alice\",\"password\":\"secret\",\"requestID\":\"" + newID() +
                                           "\",\"remember\":true}", 1001, "denied"},
        {"a number member", "{\"username\":\"alice\",\"password\":\"secret\",\"requestID\":\"" + newID() + "\",\"n\":7}",
         1001, "denied"},
        {"no request id", "{\"username\":\"alice\",\"password\":\"secret\"}", 1001, "denied"},
        {"not JSON", "username=alice", 1001, "denied"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(submit(c.doc, c.uid), c.reply) << c.name;
        EXPECT_EQ(daemon->isParked(), std::string(c.reply) == "accepted") << c.name;
        if (daemon->isParked()) {
            EXPECT_EQ(take(), c.doc) << c.name; // handed on exactly as received
        }
        now += 61; // past the pacing window
    }
    EXPECT_EQ(nudged, (std::vector<std::string>{"alice", "alice", "alice"}));
    // Someone at the console: the owner is told so, anyone else is refused; nothing is parked.
    console = 1001;
    EXPECT_EQ(submit(document("alice", "secret", newID())), "already-logged-in");
    console = 1002;
    EXPECT_EQ(submit(document("alice", "secret", newID())), "denied");
    EXPECT_FALSE(daemon->isParked());
}

TEST_F(RebootServiceTest, AtMostOneParkedAndThreeAMinute) {
    const std::string first = newID();
    EXPECT_EQ(submit(document("alice", "one", first)), "accepted");
    EXPECT_EQ(submit(document("alice", "two", newID())), "busy"); // one is parked
    ASSERT_TRUE(take());
    EXPECT_EQ(submit(document("alice", "one", first)), "busy"); // the same id again
    now += 1;
    EXPECT_EQ(submit(document("alice", "two", newID())), "accepted");
    ASSERT_TRUE(take());
    EXPECT_EQ(submit(document("alice", "three", newID())), "accepted");
    ASSERT_TRUE(take());
    EXPECT_EQ(submit(document("alice", "four", newID())), "busy"); // a fourth within 60 s
    now += 59.5;
    EXPECT_EQ(submit(document("alice", "four", newID())), "accepted"); // the first id has aged out
    // A new id 20 s after a parked one: the parked one is stale.
    now += 61;
    EXPECT_EQ(submit(document("alice", "five", newID())), "accepted");
    now += 19.9;
    EXPECT_EQ(submit(document("alice", "six", newID())), "busy");
    now += 0.1;
    EXPECT_EQ(submit(document("alice", "six", newID())), "accepted");
}

TEST_F(RebootServiceTest, TakeHandsTheCredentialOutOnceToTheModuleOnly) {
    const auto doc = document("alice", "secret", newID());
    ASSERT_EQ(submit(doc), "accepted");
    EXPECT_FALSE(daemon->take(false)); // a user session's take
    EXPECT_TRUE(daemon->isParked());
    EXPECT_EQ(take(), doc);
    EXPECT_EQ(take(), std::nullopt);

    now += 61;
    ASSERT_EQ(submit(document("alice", "secret", newID())), "accepted");
    now += 20;
    EXPECT_EQ(take(), std::nullopt); // stale
    EXPECT_FALSE(daemon->isParked());

    now += 61;
    ASSERT_EQ(submit(document("alice", "secret", newID())), "accepted");
    console = 1001; // logged in meanwhile: the take discards
    EXPECT_EQ(take(), std::nullopt);
    console = std::nullopt;
    EXPECT_FALSE(daemon->isParked());

    now += 61;
    ASSERT_EQ(submit(document("alice", "secret", newID())), "accepted");
    now += 20;
    daemon->expire();
    EXPECT_FALSE(daemon->isParked());
    // The module's session may neither configure nor see the state.
    EXPECT_EQ(daemon->configure(0, true, false), "denied");
    EXPECT_EQ(daemon->status(0, true), "disabled");
    EXPECT_EQ(daemon->status(1001, false), "enabled");
    EXPECT_EQ(daemon->status(1002, false), "disabled");
    EXPECT_EQ(daemon->submit(0, true, document("alice", "secret", newID())), "denied");
}

// The daemon as it runs, its console user from a stand-in logind.
class RebootDaemonProcessTest : public Testing::RebootRoot {
protected:
    void SetUp() override {
        RebootRoot::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        bus = ::Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
        logind = std::make_unique<::Testing::FakeLogind>(bus->address());
        ASSERT_TRUE(logind->ok());
        logind->setConsole(::Testing::FakeLogind::Console{1001, "user", ":0"});
        write(*root / "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1001:1001::/home/alice:/bin/sh\n"
                                     "bob:x:1002:1002::/home/bob:/bin/sh\n");
        socket = *root / "/run/zorvik/reboot-helper.sock";
    }
    void TearDown() override {
        daemon.reset();
        logind.reset();
        bus.reset();
        RebootRoot::TearDown();
    }
    void start(const std::filesystem::path& exe) {
        daemon = std::make_unique<::Testing::HelperProcess>(
            std::vector<std::string>{exe.string()},
            std::vector<std::string>{"ZORVIK_HELPER_ROOT=" + root->path().string(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()},
            *root / "/daemon.out");
        ASSERT_TRUE(::Testing::eventually([&] {
            const int fd = Platform::Helpers::connectToHelper(socket);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || daemon->wait(0ms).has_value();
        }, 30s));
        ASSERT_FALSE(daemon->wait(0ms).has_value()) << daemon->output();
    }
    std::unique_ptr<::Testing::LineClient> client(uid_t uid, const std::filesystem::path& exe) {
        return std::make_unique<::Testing::LineClient>(exe, socket, uid);
    }
    std::string submitLine(const std::string& doc) {
        Platform::Helpers::SecretBytes b64;
        Platform::Helpers::base64Append(b64, doc);
        return "{\"method\":\"submit\",\"document\":\"" + std::string(b64.data(), b64.size()) + "\"}";
    }
    // Whether any readable memory of the process holds `needle`.
    static bool memoryHolds(pid_t pid, const std::string& needle) {
        std::istringstream maps(readWholeFile("/proc/" + std::to_string(pid) + "/maps"));
        const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(mem, 0);
        bool found = false;
        for (std::string line; !found && std::getline(maps, line);) {
            unsigned long from = 0, to = 0;
            char perms[5] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
            if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
            // A sanitizer build's shadow memory is a reservation of terabytes, mostly never touched: no
            // heap or stack region comes near 64 GiB.
            if (to - from > (64ul << 30)) continue;
            // Read in pieces that overlap by the needle's length, so that one split across two is found.
            constexpr unsigned long piece = 4ul << 20;
            std::string buffer(piece + needle.size(), '\0');
            for (unsigned long at = from; !found && at < to; at += piece) {
                const unsigned long want = std::min<unsigned long>(to - at, piece + needle.size());
                const ssize_t n = ::pread(mem, buffer.data(), want, off_t(at));
                if (n <= 0) break;
                if (std::string_view(buffer.data(), std::size_t(n)).find(needle) != std::string_view::npos) found = true;
            }
        }
        ::close(mem);
        return found;
    }

    std::unique_ptr<::Testing::DBusDaemon> bus;
    std::unique_ptr<::Testing::FakeLogind> logind;
    std::unique_ptr<::Testing::HelperProcess> daemon;
    std::filesystem::path socket;
};

TEST_F(RebootDaemonProcessTest, PeersAndTheWholeHandOff) {
    start(helper);
    const auto unlisted = root->install(ZORVIK_LINE_CLIENT, "/opt/zorvik/libexec/other");
    EXPECT_EQ(client(0, unlisted)->ask("{\"method\":\"status\"}"), "EOF");       // root, not the display manager
    EXPECT_EQ(client(0, application)->ask("{\"method\":\"status\"}"), "EOF");    // root running the application
    EXPECT_EQ(client(999, application)->ask("{\"method\":\"status\"}"), "EOF");  // a system account
    EXPECT_EQ(client(1001, unlisted)->ask("{\"method\":\"status\"}"), "EOF");    // an unlisted program
    EXPECT_EQ(client(1001, lightdm)->ask("{\"method\":\"status\"}"), "EOF");     // the display manager's binary as a user
    auto module = client(0, lightdm);
    EXPECT_EQ(module->ask("{\"method\":\"status\"}"), "{\"reply\":\"disabled\"}");
    EXPECT_EQ(module->ask("{\"method\":\"configure\",\"enable\":true}"), "{\"reply\":\"denied\"}");

    auto alice = client(1001, application);
    EXPECT_EQ(alice->ask("{\"method\":\"status\"}"), "{\"reply\":\"disabled\"}");
    EXPECT_EQ(alice->ask("{\"method\":\"configure\",\"enable\":true}"), "{\"reply\":\"enabled\"}");
    EXPECT_EQ(alice->ask("{\"method\":\"status\"}"), "{\"reply\":\"enabled\"}");
    EXPECT_NE(readWholeFile(pam).find("auth optional pam_zorvik_login.so\n@include common-auth\n"), std::string::npos);
    // Not the owner at the console: the policy's refusal crosses the socket as "failed", like every other.
    EXPECT_EQ(client(1002, application)->ask("{\"method\":\"configure\",\"enable\":false}"), "{\"reply\":\"failed\"}");
    EXPECT_EQ(client(1002, application)->ask("{\"method\":\"status\"}"), "{\"reply\":\"disabled\"}");

    const std::string password = "correct horse 7f3a battery staple";
    const std::string doc = document("alice", password, newID());
    EXPECT_EQ(alice->ask(submitLine(doc)), "{\"reply\":\"already-logged-in\"}");
    logind->setConsole(::Testing::FakeLogind::Console{0, "greeter", ":0"});
    EXPECT_EQ(alice->ask(submitLine(doc)), "{\"reply\":\"accepted\"}");
    EXPECT_EQ(alice->ask("{\"method\":\"take\"}"), "{}"); // a user session's take leaves it parked
    Platform::Helpers::SecretBytes expected;
    Platform::Helpers::base64Append(expected, doc);
    EXPECT_EQ(module->ask("{\"method\":\"take\"}"), "{\"document\":\"" + std::string(expected.data(), expected.size()) + "\"}");
    EXPECT_EQ(module->ask("{\"method\":\"take\"}"), "{}");
    EXPECT_FALSE(memoryHolds(daemon->pid(), password));
    // An unknown method or a line over 16 KiB closes the connection.
    EXPECT_EQ(alice->ask("{\"method\":\"unlock\"}"), "EOF");
    EXPECT_EQ(client(1001, application)->ask(std::string(16 * 1024 + 1, 'x')), "EOF");

    // Parked and left to expire (20 s), then gone from memory too.
    auto again = client(1001, application);
    ASSERT_EQ(again->ask(submitLine(document("alice", password, newID()))), "{\"reply\":\"accepted\"}");
    EXPECT_TRUE(memoryHolds(daemon->pid(), password)); // the scan sees a parked credential
    std::this_thread::sleep_for(20s);
    // The expiry runs on the helper's own timer, which a loaded machine may run late.
    EXPECT_TRUE(::Testing::eventually([&] { return !memoryHolds(daemon->pid(), password); }, 60s));
    EXPECT_EQ(module->ask("{\"method\":\"take\"}"), "{}");
    daemon->signal(SIGTERM);
    EXPECT_TRUE(daemon->wait(30s).has_value());
    EXPECT_EQ(daemon->output().find(password), std::string::npos);
    for (const auto& e : std::filesystem::recursive_directory_iterator(places.stateFolder))
        if (e.is_regular_file()) {
            EXPECT_EQ(readWholeFile(e.path()).find(password), std::string::npos) << e.path();
        }
}

TEST_F(RebootDaemonProcessTest, StartRefusals) {
    auto exitOf = [&](std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
        ::Testing::HelperProcess p(args, {"ZORVIK_HELPER_ROOT=" + root->path().string()}, *root / "/start.out", uid);
        return p.wait(30s).value_or(-1);
    };
    EXPECT_EQ(exitOf({helper.string(), "extra"}), 2);
    EXPECT_EQ(exitOf({helper.string()}, 1001), 2);
    root->folder("/var/lib/zorvik");
    std::filesystem::create_directory(places.stateFolder);
    ::chmod(places.stateFolder.c_str(), 0755);
    EXPECT_EQ(exitOf({helper.string()}), 1);
    ::chmod(places.stateFolder.c_str(), 0700);
    std::filesystem::remove(*root / "/etc/zorvik/helpers.json");
    EXPECT_EQ(exitOf({helper.string()}), 1);
}

TEST_F(RebootDaemonProcessTest, ACopyOutsideThePrefixCannotTurnItOn) {
    const auto copy = root->install(ZORVIK_REBOOT_HELPER, "/home/alice/zorvik-reboot-helper");
    start(copy);
    auto alice = client(1001, application);
    EXPECT_EQ(alice->ask("{\"method\":\"configure\",\"enable\":true}"), "{\"reply\":\"failed\"}");
    EXPECT_EQ(readWholeFile(pam), original);
}

// Seconds of processor time the process has used.
double cpuSeconds(pid_t pid) {
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) fields >> field; // up to utime, the 14th
    unsigned long user = 0, system = 0;
    fields >> user >> system;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

TEST_F(RebootDaemonProcessTest, OutOfDescriptorsTheDaemonWaitsAndThenServesTheQueuedPeers) {
    start(helper);
    const pid_t pid = daemon->pid();
    // No new descriptor at all (those it holds stay usable): accept fails with EMFILE. Only the soft limit
    // moves, so that it can be raised again without CAP_SYS_RESOURCE.
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    const rlim_t room = limit.rlim_cur;
    limit.rlim_cur = 0;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    auto module = client(0, lightdm); // queued by the kernel
    ASSERT_EQ(module->greeting(), "CONNECTED");
    const double before = cpuSeconds(pid);
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(daemon->wait(0ms).has_value()) << daemon->output();
    EXPECT_LT(cpuSeconds(pid) - before, 0.5); // waiting, not accepting again and again
    limit.rlim_cur = room;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    EXPECT_EQ(module->ask("{\"method\":\"status\"}"), "{\"reply\":\"disabled\"}");
    EXPECT_EQ(client(1001, application)->ask("{\"method\":\"status\"}"), "{\"reply\":\"disabled\"}");
}

} // namespace
} // namespace ZorvikRebootHelper
