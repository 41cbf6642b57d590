// `zorvik account …` as a child process against the account fixture over
// real TLS on loopback, with its property list, keychain and defaults in a
// temporary folder and the fixture's CA named by ZORVIK_SERVICE_CA_FILE.
#include "Platform/Core/Keychain.h"
#include "testing/ChildProcess.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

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

    // Runs zorvik with the arguments; at most 60 s.
    Outcome run(const std::vector<std::string>& args, bool withCA = true) {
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
        const fs::path out = dir / "output";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(fd);
        Outcome o;
        int st = 0;
        for (int i = 0; i < 6000; ++i) {
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            ::usleep(10'000);
        }
        if (o.status < 0) Testing::stopChild(pid);
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        o.output = text.str();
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
