// `zorvik account …` as a child process against the account fixture over
// real TLS on loopback, with its property list, keychain and defaults in a
// temporary folder and the fixture's CA named by ZORVIK_SERVICE_CA_FILE.
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Keychain.h"
#include "testing/ChildProcess.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

class AccountCommandTest : public ::testing::Test {
protected:
    Testing::ServiceOrigin origin;
    Testing::TempDir dir;
    std::string zorvik = std::getenv("ZORVIK_EXECUTABLE") ? std::getenv("ZORVIK_EXECUTABLE") : "";

    void SetUp() override {
        ASSERT_FALSE(zorvik.empty()) << "ZORVIK_EXECUTABLE is not set";
        std::ofstream(dir / "Info.json") << "{\"QuorrelixAPIURL\":\"" << origin.baseURL() << "\"}";
        std::ofstream(dir / "ca.pem") << origin.caPEM();
        fs::create_directories(dir / "home");
    }

    // Starts zorvik with the arguments, its output in `out`.
    pid_t spawn(const std::vector<std::string>& args, const fs::path& out, bool withCA = true) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("ZORVIK_", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("HOME=", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("ZORVIK_INFO_PLIST=" + (dir / "Info.json").string());
        env.push_back("ZORVIK_KEYCHAIN_DIR=" + (dir / "keychain").string());
        env.push_back("ZORVIK_DEFAULTS_FILE=" + (dir / "defaults.json").string());
        env.push_back("HOME=" + (dir / "home").string());
        if (withCA) env.push_back("ZORVIK_SERVICE_CA_FILE=" + (dir / "ca.pem").string());
        std::vector<std::string> argv{zorvik, "account"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(fd);
        return pid;
    }
    // The exit status within `bound` (10 ms steps); -1 and the child stopped when it did not end.
    static int waitExit(pid_t pid, int bound10ms) {
        int st = 0;
        for (int i = 0; i < bound10ms; ++i) {
            if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            ::usleep(10'000);
        }
        Testing::stopChild(pid);
        return -1;
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs zorvik with the arguments; at most 60 s.
    Outcome run(const std::vector<std::string>& args, bool withCA = true) {
        const fs::path out = dir / "output";
        Outcome o;
        o.status = waitExit(spawn(args, out, withCA), 6000);
        o.output = read(out);
        return o;
    }
    bool credentialStored() {
        Platform::Keychain::Store store(dir / "keychain");
        Platform::Keychain::Item item;
        return store.copyMatching("Quorrelix", "cloud-credential-" + origin.baseURL(), item) ==
               Platform::Keychain::errSecSuccess;
    }
};

} // namespace

TEST_F(AccountCommandTest, SignsInThroughTheBrowserSignInListsDevicesAndSignsOut) {
    origin.account().approveEverySignInAs("user-1");
    auto login = run({"login", "--no-browser"});
    EXPECT_EQ(login.status, 0) << login.output;
    EXPECT_NE(login.output.find("verification code: "), std::string::npos) << login.output;
    EXPECT_NE(login.output.find("sign in at: " + origin.baseURL() + "/login/browser?session="), std::string::npos)
        << login.output;
    EXPECT_NE(login.output.find("signed in"), std::string::npos);
    EXPECT_NE(login.output.find("devices (1)"), std::string::npos) << login.output;
    EXPECT_NE(login.output.find("(this device)"), std::string::npos) << login.output;
    EXPECT_TRUE(credentialStored());
    EXPECT_EQ(origin.account().requests("POST", "/v1/login/browser/complete").size(), 1u);
    // No token reaches the output.
    for (const auto& r : origin.account().requests("POST", "/v1/snapshot")) {
        auto bearer = r.header("Authorization");
        ASSERT_TRUE(bearer);
        EXPECT_EQ(login.output.find(bearer->substr(7)), std::string::npos);
    }
    EXPECT_EQ(login.output.find("refreshToken"), std::string::npos);

    auto listed = run({"devices"});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("cached devices (1)"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("\ndevices (1)"), std::string::npos) << listed.output;

    auto logout = run({"logout"});
    EXPECT_EQ(logout.status, 0) << logout.output;
    EXPECT_FALSE(credentialStored());
    auto after = run({"devices"});
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_NE(after.output.find("not signed in"), std::string::npos) << after.output;
}

TEST_F(AccountCommandTest, ADeniedSignInFailsWithItsText) {
    origin.account().script("POST", "/v1/login/browser/status", {.body = R"({"state":"denied","expiresAt":0})"});
    auto login = run({"login", "--no-browser"});
    EXPECT_NE(login.status, 0) << login.output;
    EXPECT_NE(login.output.find("브라우저에서 로그인이 취소됐거나 Apple 인증을 확인하지 못했습니다. 다시 시도하세요."),
              std::string::npos)
        << login.output;
    EXPECT_FALSE(credentialStored());
}

TEST_F(AccountCommandTest, WithoutTheTestCATheServiceIsNotTrusted) {
    origin.account().approveEverySignInAs("user-1");
    auto login = run({"login", "--no-browser"}, false);
    EXPECT_NE(login.status, 0) << login.output;
    EXPECT_TRUE(origin.account().requests().empty());
    EXPECT_FALSE(credentialStored());

    // A CA file that cannot be read stops the command before anything is sent.
    fs::remove(dir / "ca.pem");
    auto unreadable = run({"login", "--no-browser"});
    EXPECT_NE(unreadable.status, 0);
    EXPECT_NE(unreadable.output.find("ZORVIK_SERVICE_CA_FILE"), std::string::npos) << unreadable.output;
    EXPECT_TRUE(origin.account().requests().empty());
    EXPECT_EQ(run({"frobnicate"}).status, 2);
}

// The live list: a device that signs in elsewhere shows up from the directory
// feed alone, with its presence, and Ctrl-C ends the watch with status 0.
TEST_F(AccountCommandTest, DevicesWatchFollowsTheLiveDirectoryUntilInterrupted) {
    origin.account().approveEverySignInAs("user-1");
    ASSERT_EQ(run({"login", "--no-browser"}).status, 0);
    origin.account().clearRequests();
    const fs::path out = dir / "watch-output";
    const pid_t pid = spawn({"devices", "--watch"}, out);
    auto waitForText = [&](const std::string& what) {
        for (int i = 0; i < 3000; ++i) { // 30 s
            if (read(out).find(what) != std::string::npos) return true;
            ::usleep(10'000);
        }
        return false;
    };
    ASSERT_TRUE(waitForText("live devices (1)")) << read(out);
    EXPECT_TRUE(waitForText("live directory connected")) << read(out);
    EXPECT_NE(read(out).find("online  "), std::string::npos) << read(out);
    EXPECT_EQ(origin.account().directorySocketCount(), 1u);
    const size_t snapshotRequests = origin.account().requests("POST", "/v1/snapshot").size();

    const auto second = Platform::Crypto::Ed25519PrivateKey::generate().publicKey();
    const std::string id = origin.account().addDevice("user-1", second, "Second Mac", "macos"); // no socket: offline
    ASSERT_TRUE(waitForText("live devices (2)")) << read(out);
    EXPECT_TRUE(waitForText("  Second Mac  macos  offline  " + id.substr(0, 12))) << read(out);
    EXPECT_EQ(origin.account().requests("POST", "/v1/snapshot").size(), snapshotRequests);

    ::kill(pid, SIGINT);
    EXPECT_EQ(waitExit(pid, 3000), 0) << read(out);
    EXPECT_NE(read(out).find("stopped"), std::string::npos) << read(out);
}

TEST_F(AccountCommandTest, DevicesWatchNeedsASignIn) {
    auto watched = run({"devices", "--watch"});
    EXPECT_EQ(watched.status, 1) << watched.output;
    EXPECT_NE(watched.output.find("not signed in"), std::string::npos) << watched.output;
    EXPECT_EQ(run({"devices", "--frobnicate"}).status, 2);
}
