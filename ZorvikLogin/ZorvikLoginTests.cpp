// The login module: its checks, then the module inside PAM (pam_wrapper,
// pamtester, pam_matrix) against the real reboot helper as a root child on a
// scratch root, the submit-login mode's exit table, and the whole login after
// a restart through a stand-in LightDM.
#include "ZorvikLogin/ZorvikLogin.h"
#include "Platform/Core/UUID.h"
#include "Platform/Helpers/HelperSocket.h"
#include "Platform/Helpers/Secret.h"
#include "testing/DBusDaemon.h"
#include "testing/RequireServer.h"
#include "testing/FakeLightDM.h"
#include "testing/FakePowerDaemon.h"
#include "ZorvikRebootHelper/tests/RebootTestRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <cstring>
#include <future>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace ZorvikLogin {
namespace {

using namespace std::chrono_literals;
using ::Testing::readWholeFile;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(LoginSupplyTest, NamesPasswordsAndDocuments) {
    struct Name {
        std::string name;
        bool ok;
    } names[] = {{repeat("a", 64), true}, {repeat("a", 65), false}, {repeat("\xEA\xB0\x80", 64), true},
                 {repeat("\xF0\x9F\x98\x80", 32), true}, {repeat("\xF0\x9F\x98\x80", 32) + "a", false}, {"", false},
                 {"al\xFFice", false}};
    for (const auto& n : names) EXPECT_EQ(isAcceptableUsername(n.name), n.ok) << n.name.size();
    EXPECT_TRUE(isAcceptablePassword(std::string(1024, 'p')));
    EXPECT_FALSE(isAcceptablePassword(std::string(1025, 'p')));
    EXPECT_FALSE(isAcceptablePassword(""));
    const std::string good = "{\"username\":\"alice\",\"password\":\"s3cret\",\"requestID\":\"x\"}";
    ASSERT_TRUE(readCredential(good));
    EXPECT_EQ(readCredential(good)->username, "alice");
    EXPECT_EQ(readCredential(good)->password, "s3cret");
    EXPECT_TRUE(readCredential(good + std::string(8192 - good.size(), ' ')));
    EXPECT_FALSE(readCredential(good + std::string(8193 - good.size(), ' ')));
    EXPECT_FALSE(readCredential("username=alice"));
    EXPECT_FALSE(readCredential("{\"username\":\"alice\",\"password\":7}"));
    EXPECT_FALSE(readCredential("{\"username\":\"alice\"}"));
    EXPECT_FALSE(readCredential("[\"alice\",\"s3cret\"]"));
}

// A root listener on the helper's socket that reads and never answers.
class SilentHelper {
public:
    explicit SilentHelper(const std::filesystem::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::chmod(socket.c_str(), 0666);
        ::listen(fd_, 4);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            while (!stop_ && ::poll(&p, 1, 50) >= 0) {
                if (!(p.revents & POLLIN)) continue;
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                for (int i = 0; i < 400 && !stop_; ++i) { // up to 20 s, then closed
                    pollfd q{c, POLLIN, 0};
                    if (::poll(&q, 1, 50) > 0) {
                        char b[256];
                        const ssize_t n = ::recv(c, b, sizeof b, MSG_DONTWAIT);
                        if (n <= 0) break;
                        std::lock_guard l(mutex_);
                        received_.append(b, std::size_t(n));
                    }
                }
                ::close(c);
            }
        });
    }
    ~SilentHelper() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string received() const {
        std::lock_guard l(mutex_);
        return received_;
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

class LoginModuleTest : public ZorvikRebootHelper::Testing::RebootRoot {
protected:
    void SetUp() override {
        RebootRoot::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto missing = [](const std::string& path) { return path.empty() || path.ends_with("NOTFOUND"); };
        if (missing(ZORVIK_PAMTESTER) || missing(ZORVIK_PAM_WRAPPER) || missing(ZORVIK_PAM_MATRIX))
            ZORVIK_SERVER_UNAVAILABLE("needs pamtester and libpam-wrapper (pam_wrapper, pam_matrix): see scripts/debian-packages.txt");
        std::string why;
        bus = ::Testing::DBusDaemon::start(&why, true); // the submit mode runs as alice
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("no private bus: " << why);
        logind = std::make_unique<::Testing::FakeLogind>(bus->address());
        ASSERT_TRUE(logind->ok());
        logind->setConsole(::Testing::FakeLogind::Console{1001, "user", ":5"});
        // The real module is what the product installs.
        std::filesystem::copy_file(ZORVIK_LOGIN_MODULE, moduleSource, std::filesystem::copy_options::overwrite_existing);
        ::chmod(moduleSource.c_str(), 0644);
        pamtester = root->install(ZORVIK_PAMTESTER, "/usr/bin/pamtester");
        driver = root->install(ZORVIK_PAM_DRIVER, "/usr/bin/zorvik-pam-driver");
        recordManifest();
        Platform::Helpers::InstallRecord record;
        record.prefix = ZorvikRebootHelper::Testing::prefix;
        record.clients = {std::string(ZorvikRebootHelper::Testing::prefix) + "/libexec/zorvik/zorvik"};
        record.document.set("pamService", "/etc/pam.d/lightdm");
        Platform::Json::Value managers = Platform::Json::Value::array();
        managers.push("/usr/bin/pamtester");
        managers.push("/usr/bin/zorvik-pam-driver");
        record.document.set("displayManagers", managers);
        Platform::Helpers::writeInstallRecord(root->path(), record);
        write(*root / "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1001:1001::" + (*root / "/home/alice").string() +
                                         ":/bin/sh\nbob:x:1002:1002::/home/bob:/bin/sh\ncarol:x:65534:65534::/home/carol:/bin/sh\n");
        std::filesystem::create_directories(*root / "/home/alice");
        ::chown((*root / "/home/alice").c_str(), 1001, 1001);
        services = root->folder("/pam-services");
        write(*root / "/passdb", "alice:alice-password:zorvik-test\nbob:bob-password:zorvik-test\n"
                                 "alice:alice-password:zorvik-prompts\n", 0600);
        installed = places.module();
        write(services / "zorvik-test", "auth optional " + installed.string() + "\nauth required " + ZORVIK_PAM_MATRIX +
                                            " passdb=" + (*root / "/passdb").string() + "\naccount required " +
                                            ZORVIK_PAM_MATRIX + " passdb=" + (*root / "/passdb").string() + "\n");
        write(services / "zorvik-prompts", "auth optional " + installed.string() + "\nauth required " +
                                               ZORVIK_TEST_PROMPTS_MODULE + " expect=alice-password\n");
        socket = *root / "/run/zorvik/reboot-helper.sock";
    }
    void TearDown() override {
        daemon.reset();
        lightdm.reset();
        logind.reset();
        bus.reset();
        RebootRoot::TearDown();
    }
    std::vector<std::string> environment() const {
        return {"ZORVIK_HELPER_ROOT=" + root->path().string(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()};
    }
    // The reboot helper running, turned on by the owner, then the machine at the greeter.
    void startEnabled(uid_t owner = 1001) {
        daemon = std::make_unique<::Testing::HelperProcess>(std::vector<std::string>{helper.string()}, environment(),
                                                            *root / "/daemon.out");
        ASSERT_TRUE(::Testing::eventually([&] {
            const int fd = Platform::Helpers::connectToHelper(socket);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || daemon->wait(0ms).has_value();
        }, 30s));
        logind->setConsole(::Testing::FakeLogind::Console{owner, "user", ":5"});
        ::Testing::LineClient alice(application, socket, owner);
        ASSERT_EQ(alice.ask("{\"method\":\"configure\",\"enable\":true}"), "{\"reply\":\"enabled\"}") << daemon->output();
        ASSERT_TRUE(std::filesystem::exists(installed));
        logind->setConsole(::Testing::FakeLogind::Console{0, "greeter", ":5"});
    }
    static std::string document(const std::string& user, const std::string& password) {
        return "{\"username\":\"" + user + "\",\"password\":\"" + password + "\",\"requestID\":\"" +
               Platform::UUID::random().uuidString() + "\"}";
    }
    void park(const std::string& doc, const char* expected = "accepted") {
        Platform::Helpers::SecretBytes b64;
        Platform::Helpers::base64Append(b64, doc);
        ::Testing::LineClient alice(application, socket, 1001);
        ASSERT_EQ(alice.ask("{\"method\":\"submit\",\"document\":\"" + std::string(b64.data(), b64.size()) + "\"}"),
                  std::string("{\"reply\":\"") + expected + "\"}");
    }
    // A PAM application under pam_wrapper as root, its standard input closed: exit status and output.
    std::pair<int, std::string> pam(std::vector<std::string> args) {
        auto env = environment();
        env.push_back(std::string("LD_PRELOAD=") + ZORVIK_PAM_PRELOAD);
#ifdef ZORVIK_PAM_APPLICATION_SANITIZED
        // pamtester and libpam are not ours and not built for the leak check.
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
        env.push_back("PAM_WRAPPER=1");
        env.push_back("PAM_WRAPPER_SERVICE_DIR=" + services.string());
        // pam_wrapper copies the configuration to /tmp/pam.X, the first free X. A wrapper started meanwhile by
        // another test takes a folder whose process has not yet written its pid for stale: it removes it, or reads
        // the other's configuration. So one wrapped application at a time on the machine (the folder is not
        // configurable in this version).
        const int lock = ::open("/tmp/zorvik-pam-wrapper.lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        bool locked = false;
        for (int i = 0; lock >= 0 && i < 1200 && !(locked = ::flock(lock, LOCK_EX | LOCK_NB) == 0); ++i)
            std::this_thread::sleep_for(50ms);
        struct Unlock {
            int fd;
            ~Unlock() {
                if (fd >= 0) ::close(fd);
            }
        } unlock{lock};
        if (!locked) return {-1, "no turn at pam_wrapper within a minute (/tmp/zorvik-pam-wrapper.lock)"};
        ::Testing::HelperProcess p(args, env, *root / "/pam.out");
        const auto status = p.wait(60s);
        return {status.value_or(-1), p.output()};
    }
    std::pair<int, std::string> pamtest(const std::string& user) {
        return pam({pamtester.string(), "zorvik-test", user, "authenticate"});
    }
    std::pair<int, std::string> submitLogin(const std::string& input, uid_t uid = 1001, std::vector<std::string> args = {"--submit-login"}) {
        write(*root / "/submit.in", input, 0644);
        args.insert(args.begin(), helper.string());
        auto env = environment();
        env.push_back("HOME=" + (*root / "/home/alice").string());
        ::Testing::HelperProcess p(args, env, *root / "/submit.out", uid, *root / "/submit.in");
        const auto status = p.wait(60s);
        return {status.value_or(-1), p.output()};
    }

    std::unique_ptr<::Testing::DBusDaemon> bus;
    std::unique_ptr<::Testing::FakeLogind> logind;
    std::unique_ptr<::Testing::FakeLightDM> lightdm;
    std::unique_ptr<::Testing::HelperProcess> daemon;
    std::filesystem::path pamtester, driver, services, installed, socket;
};

TEST_F(LoginModuleTest, AParkedLoginAuthenticatesOnceWithoutAPrompt) {
    startEnabled();
    park(document("alice", "alice-password"));
    auto [status, output] = pamtest("alice");
    EXPECT_EQ(status, 0) << output;
    std::tie(status, output) = pamtest("alice"); // nothing parked any more: the closed prompt fails it
    EXPECT_NE(status, 0) << output;
    park(document("alice", "not-her-password"));
    std::tie(status, output) = pamtest("alice"); // pam_matrix decides, not the module
    EXPECT_NE(status, 0) << output;
}

TEST_F(LoginModuleTest, TheDisplayManagersUserWinsAndAGreeterWithoutOneGetsTheParkedName) {
    startEnabled();
    park(document("alice", "alice-password"));
    auto [status, output] = pamtest("bob");
    EXPECT_NE(status, 0) << output;
    std::tie(status, output) = pamtest("alice"); // taken and dropped by bob's attempt
    EXPECT_NE(status, 0) << output;
    park(document("alice", "alice-password"));
    std::tie(status, output) = pam({driver.string(), "zorvik-test", "-", "nobody-typed"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("user alice\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("prompt"), std::string::npos) << output;
}

TEST_F(LoginModuleTest, TheWrapperAnswersOnlyThePasswordAndWipesIt) {
    startEnabled();
    park(document("alice", "alice-password"));
    auto [status, output] = pam({driver.string(), "zorvik-prompts", "-", "typed-name", installed.string()});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("prompt on: name: \n"), std::string::npos) << output;
    EXPECT_EQ(output.find("prompt off"), std::string::npos) << output;
    EXPECT_NE(output.find("buffer wiped\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("NOT wiped"), std::string::npos) << output;
}

TEST_F(LoginModuleTest, ASilentOrForeignHelperIsNotWaitedForOrTold) {
    root->folder("/run/zorvik");
    root->folder(ZORVIK_PAM_MODULE_FOLDER);
    std::filesystem::copy_file(ZORVIK_LOGIN_MODULE, installed);
    {
        SilentHelper silent(socket);
        const auto started = std::chrono::steady_clock::now();
        auto [status, output] = pam({driver.string(), "zorvik-test", "alice", "x"});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_NE(status, 0) << output;
        EXPECT_NE(output.find("prompt off"), std::string::npos) << output; // the login by hand goes on
        EXPECT_LT(took, 10s); // about 1 s of waiting; the bound is loose for a loaded machine
        EXPECT_TRUE(::Testing::eventually([&] { return silent.received() == "{\"method\":\"take\"}\n"; })) << silent.received();
    }
    std::filesystem::remove(socket);
    const auto folder = root->folder("/run/foreign");
    ::chmod(folder.c_str(), 0777);
    ::Testing::ForeignPowerDaemon foreign(folder, 65534);
    ASSERT_TRUE(foreign.ok());
    std::filesystem::create_symlink(foreign.socket(), socket);
    auto [status, output] = pam({driver.string(), "zorvik-test", "alice", "x"});
    EXPECT_NE(status, 0) << output;
    EXPECT_EQ(foreign.stopAndCollect(), ""); // nothing was sent to a server that is not root
}

TEST_F(LoginModuleTest, SubmitLoginExitTable) {
    // The owner here is uid 65534 ("carol" in the scratch passwd): the private bus admits only uids the machine's
    // user database knows, and the submit mode asks logind on it as the owner.
    const uid_t carol = 65534;
    ::chown((*root / "/home/alice").c_str(), carol, carol);
    const std::string doc = document("carol", "carol-password");
    // Before any helper runs.
    EXPECT_EQ(submitLogin(doc, carol), std::make_pair(3, std::string()));
    EXPECT_EQ(submitLogin("", carol), std::make_pair(2, std::string()));
    EXPECT_EQ(submitLogin(doc + std::string(8193 - doc.size(), ' '), carol), std::make_pair(2, std::string()));
    EXPECT_EQ(submitLogin(doc, 0), std::make_pair(2, std::string()));
    EXPECT_EQ(submitLogin(doc, carol, {"--submit-login", "extra"}), std::make_pair(2, std::string()));
    {
        root->folder("/run/zorvik");
        SilentHelper silent(socket);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(submitLogin(doc, carol), std::make_pair(5, std::string()));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
        EXPECT_TRUE(::Testing::eventually(
            [&] { return silent.received().rfind("{\"method\":\"submit\",\"document\":\"", 0) == 0; }))
            << silent.received();
    }
    std::filesystem::remove(socket);
    startEnabled(carol);
    EXPECT_EQ(submitLogin(doc + std::string(8192 - doc.size(), ' '), carol), std::make_pair(0, std::string("accepted\n")));
    EXPECT_EQ(submitLogin(document("carol", "carol-password"), carol), std::make_pair(4, std::string("failed\n"))); // busy
    EXPECT_FALSE(std::filesystem::exists(*root / "/home/alice/host-started"));
    // At the console already: accepted, and the installed host is started on the console's display.
    logind->setConsole(::Testing::FakeLogind::Console{carol, "user", ":5"});
    EXPECT_EQ(submitLogin(document("carol", "carol-password"), carol), std::make_pair(0, std::string("accepted\n")));
    EXPECT_TRUE(::Testing::eventually([&] { return std::filesystem::exists(*root / "/home/alice/host-started"); }));
    EXPECT_EQ(readWholeFile(*root / "/home/alice/host-started"), "DISPLAY=:5\n");
    EXPECT_EQ(daemon->output(), "");
}

TEST_F(LoginModuleTest, AfterARestartTheOwnersSubmitLogsHerIn) {
    std::promise<std::pair<int, std::string>> login;
    auto result = login.get_future();
    std::atomic<bool> once{false};
    // LightDM starts the PAM stack for the user it is asked for.
    lightdm = std::make_unique<::Testing::FakeLightDM>(bus->address(), [&](const std::string& user) {
        if (!once.exchange(true)) login.set_value(pamtest(user));
    });
    ASSERT_TRUE(lightdm->ok());
    startEnabled();
    EXPECT_EQ(submitLogin(document("alice", "alice-password")), std::make_pair(0, std::string("accepted\n")));
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    const auto [status, output] = result.get();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("successfully authenticated"), std::string::npos) << output;
    EXPECT_EQ(lightdm->calls(), (std::vector<std::string>{"SwitchToUser alice "}));
}

TEST_F(LoginModuleTest, AnotherUsersThousandConnectionsDoNotKeepTheModuleFromItsLogin) {
    startEnabled();
    const rlimit unitLimit{256, 256}; // as the helper's unit gives it
    ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &unitLimit, nullptr), 0);
    ::Testing::HelperProcess flood({application.string(), "flood", socket.string(), "1100"}, {}, *root / "/flood.out", 1002);
    ASSERT_TRUE(::Testing::eventually([&] {
        long held = 0;
        std::istringstream lines(flood.output());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("HELD ", 0) == 0) held += std::stol(line.substr(5));
        return held >= 1100;
    }, 60s)) << flood.output();
    park(document("alice", "alice-password"));
    auto [status, output] = pamtest("alice");
    EXPECT_EQ(status, 0) << output; // taken without a prompt
    EXPECT_FALSE(daemon->wait(0ms).has_value()) << daemon->output();
    flood.signal(SIGKILL);
    (void)flood.wait(30s);
    EXPECT_FALSE(daemon->wait(0ms).has_value()) << daemon->output();
}

} // namespace
} // namespace ZorvikLogin
