// `zorvik account …` as a child process against the account fixture over
// real TLS on loopback, with its property list, keychain and defaults in a
// temporary folder and the fixture's CA named by ZORVIK_SERVICE_CA_FILE.
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/SecretStore.h"
#include "Platform/Core/Settings.h"
#include "testing/ChildProcess.h"
#include "testing/SecretService.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"
#include "testing/TestCA.h"
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

// Drives the executable named by ZORVIK_EXECUTABLE through its account subcommands and judges it
// by exit status, by its merged output and by what it leaves behind. Each test first shapes the
// fixture's answers, then calls `run`, which chains `spawn`, `waitExit` and `read`; only the watch
// test uses those three directly, because its command goes on until interrupted. Children of one
// test share a temporary folder, so a sign-in stored by one is found by the next. The members
// `sessionBus` and `input` are read inside `spawn` and so must be set before the run they are
// meant for.
extern char** environ;

namespace {

struct Outcome {
    // Stays -1 for a child that had to be stopped, a value no exit status or signal maps to.
    int status = -1;
    std::string output;
};

class AccountCommandTest : public ::testing::Test {
protected:
    // GoogleTest builds a fresh fixture object for each test, so neither requests nor stored
    // sign-ins carry over from one test to another.
    Testing::ServiceOrigin origin;
    Testing::TempDir dir;
    // Checked before use because building a std::string from a null pointer is undefined; the
    // empty string is then caught in SetUp.
    std::string zorvik = std::getenv("ZORVIK_EXECUTABLE") ? std::getenv("ZORVIK_EXECUTABLE") : "";

    void SetUp() override {
        ASSERT_FALSE(zorvik.empty()) << "ZORVIK_EXECUTABLE is not set";
        // Written at run time because the address is the fixture's own. The temporary stream
        // closes at the end of the statement, so the file is complete before any child starts.
        std::ofstream(dir / "Info.json") << "{\"QuorrelixAPIURL\":\"" << origin.baseURL() << "\"}";
        std::ofstream(dir / "ca.pem") << origin.caPEM();
        fs::create_directories(dir / "home");
    }

    // The session bus zorvik is given (its Secret Service); none when empty.
    std::string sessionBus;
    // What zorvik reads on standard input; /dev/null when empty.
    std::string input;

    // Starts zorvik with the arguments, its output in `out`.
    pid_t spawn(const std::vector<std::string>& args, const fs::path& out, bool withCA = true) {
        // The child gets the parent's environment minus whatever could point it at the person's
        // own setup; the test's values are appended afterwards. Dropping first matters, since a
        // name present twice would leave it open which value the child sees.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            // rfind with position 0 can match only at the start, so this is a prefix test. The "="
            // keeps it to the exact name: "HOME=/x" is dropped, "HOMEPAGE=x" stays.
            if (v.rfind("ZORVIK_", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
                v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
                continue;
            env.push_back(v);
        }
        // With no bus wanted, the variable names a socket path inside the test folder rather than
        // being left out, because a D-Bus library may look for a session bus by itself when it is
        // unset.
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" +
                      (sessionBus.empty() ? "unix:path=" + (dir / "no-bus").string() : sessionBus));
        const fs::path in = dir / "input";
        // Rewritten for each child, so input from an earlier run does not linger; an empty string
        // gives an empty file and the child meets end of file at once.
        std::ofstream(in, std::ios::trunc) << input;
        env.push_back("ZORVIK_INFO_PLIST=" + (dir / "Info.json").string());
        env.push_back("ZORVIK_KEYCHAIN_DIR=" + (dir / "keychain").string());
        env.push_back("ZORVIK_DEFAULTS_FILE=" + (dir / "defaults.json").string());
        env.push_back("HOME=" + (dir / "home").string());
        if (withCA) env.push_back("ZORVIK_SERVICE_CA_FILE=" + (dir / "ca.pem").string());
        std::vector<std::string> argv{zorvik, "account"};
        argv.insert(argv.end(), args.begin(), args.end());
        // These hold pointers into the strings of `argv` and `env`, so neither vector may change
        // from here until execve. execve needs both arrays to end in a null pointer.
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        // Close-on-exec applies to this descriptor only: the copies dup2 makes on 0, 1 and 2 lose
        // the flag and survive execve. Output and errors share one open file, and so one write
        // position, and do not overwrite each other.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        const pid_t pid = ::fork();
        // Between fork and execve the child makes only system calls, with everything allocated
        // beforehand. It leaves by _exit so that the parent's buffered output and exit handlers do
        // not run twice; 127 is the shell's status for a command that could not be started.
        if (pid == 0) {
            ::dup2(inFd, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(fd);
        ::close(inFd);
        // The caller has to pass the pid to `waitExit`, which collects the child.
        return pid;
    }
    // The exit status within `bound` (10 ms steps); -1 and the child stopped when it did not end.
    static int waitExit(pid_t pid, int bound10ms) {
        int st = 0;
        for (int i = 0; i < bound10ms; ++i) {
            // WNOHANG returns 0 while the child still runs. Death by a signal is reported as 128
            // plus its number, as a shell does: SIGINT (2) gives 130, which cannot be taken for a
            // clean 0.
            if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            ::usleep(10'000);
        }
        Testing::stopChild(pid);
        return -1;
    }
    // Gives an empty string for a file that cannot be opened, and may be called while the child is
    // still writing.
    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs zorvik with the arguments; at most 60 s.
    Outcome run(const std::vector<std::string>& args, bool withCA = true) {
        // One file for each run of the test; `spawn` truncates it, so the output holds this run
        // only.
        const fs::path out = dir / "output";
        Outcome o;
        // 6000 steps of 10 ms are the 60 s. The output is read after the child has ended, so it is
        // whole.
        o.status = waitExit(spawn(args, out, withCA), 6000);
        o.output = read(out);
        return o;
    }
    // Looks in the keychain folder the children use. The account name contains the service's base
    // URL, so a sign-in belongs to one address; any result but success counts as not stored.
    bool credentialStored() {
        Platform::Keychain::Store store(dir / "keychain");
        Platform::Keychain::Item item;
        return store.copyMatching("Quorrelix", "cloud-credential-" + origin.baseURL(), item) ==
               Platform::Keychain::errSecSuccess;
    }
};

} // namespace

TEST_F(AccountCommandTest, SignsInThroughTheBrowserSignInListsDevicesAndSignsOut) {
    // Set before the login, because `run` blocks until the command ends and nothing could approve
    // the sign-in meanwhile.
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
        // "Bearer " is 7 characters, so substr(7) leaves the bare token to search for.
        auto bearer = r.header("Authorization");
        ASSERT_TRUE(bearer);
        EXPECT_EQ(login.output.find(bearer->substr(7)), std::string::npos);
    }
    // The field name would show up if a reply were printed raw.
    EXPECT_EQ(login.output.find("refreshToken"), std::string::npos);

    auto listed = run({"devices"});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("cached devices (1)"), std::string::npos) << listed.output;
    // The leading newline ties the match to the start of a line; without it "cached devices (1)"
    // would satisfy the search as well.
    EXPECT_NE(listed.output.find("\ndevices (1)"), std::string::npos) << listed.output;

    auto logout = run({"logout"});
    EXPECT_EQ(logout.status, 0) << logout.output;
    EXPECT_FALSE(credentialStored());
    auto after = run({"devices"});
    // Listing while signed out is a normal answer with status 0, unlike `devices --watch`, which
    // ends with 1.
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_NE(after.output.find("not signed in"), std::string::npos) << after.output;
}

// The services restarted at the same address, with the same CA, forget every sign-in.
TEST_F(AccountCommandTest, AStoredSignInTheRestartedServicesForgotIsToldApartAndSignedInAgain) {
    origin.account().approveEverySignInAs("user-1");
    ASSERT_EQ(run({"login", "--no-browser"}).status, 0);
    // Port and CA are taken before the stop and reused: the child still trusts the ca.pem from
    // SetUp, and the stored sign-in is found by its base URL. A change in either would test
    // another failure.
    const auto port = origin.port();
    const Testing::TestCA ca = origin.ca();
    origin.stop();
    Testing::ServiceOrigin restarted(port, ca);
    ASSERT_EQ(restarted.baseURL(), origin.baseURL());
    // The new fixture starts with its own state, so the approval has to be given again.
    restarted.account().approveEverySignInAs("user-1");

    auto listed = run({"devices"});
    // A refused sign-in is a failure (1), told apart from having none stored, which lists with
    // status 0.
    EXPECT_EQ(listed.status, 1) << listed.output;
    EXPECT_NE(listed.output.find("zorvik: signed out: run zorvik account login (the account service no longer accepts "
                                 "this device's sign-in: invalid_token)"),
              std::string::npos)
        << listed.output;

    auto login = run({"login", "--no-browser"});
    EXPECT_EQ(login.status, 0) << login.output;
    EXPECT_EQ(login.output.find("already signed in"), std::string::npos) << login.output;
    EXPECT_NE(login.output.find("the account service no longer accepts this device's stored sign-in (invalid_token): "
                                "signing in again"),
              std::string::npos)
        << login.output;
    // The newlines on both sides keep "already signed in" from matching.
    EXPECT_NE(login.output.find("\nsigned in\n"), std::string::npos) << login.output;
    EXPECT_EQ(restarted.account().requests("POST", "/v1/login/browser/complete").size(), 1u);
    EXPECT_TRUE(credentialStored());
    // Accepted again: the next login only says so.
    auto again = run({"login", "--no-browser"});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("already signed in"), std::string::npos) << again.output;
    auto after = run({"devices"});
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_NE(after.output.find("\ndevices (1)"), std::string::npos) << after.output;
}

TEST_F(AccountCommandTest, ADeniedSignInFailsWithItsText) {
    // Scripts the status poll's reply, so the command sees a refusal without any browser page.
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
    // The TLS handshake fails before any HTTP request is sent, so the fixture has recorded none.
    EXPECT_TRUE(origin.account().requests().empty());
    EXPECT_FALSE(credentialStored());

    // A CA file that cannot be read stops the command before anything is sent.
    fs::remove(dir / "ca.pem");
    auto unreadable = run({"login", "--no-browser"});
    EXPECT_NE(unreadable.status, 0);
    EXPECT_NE(unreadable.output.find("ZORVIK_SERVICE_CA_FILE"), std::string::npos) << unreadable.output;
    EXPECT_TRUE(origin.account().requests().empty());
    // Status 2 marks wrong usage, against 1 for a command that failed; it is returned here even
    // though the CA file is gone.
    EXPECT_EQ(run({"frobnicate"}).status, 2);
}

// The live list: a device that signs in elsewhere shows up from the directory
// feed alone, with its presence, and Ctrl-C ends the watch with status 0.
TEST_F(AccountCommandTest, DevicesWatchFollowsTheLiveDirectoryUntilInterrupted) {
    origin.account().approveEverySignInAs("user-1");
    ASSERT_EQ(run({"login", "--no-browser"}).status, 0);
    // Drops the login's requests so that the counts below belong to the watch alone.
    origin.account().clearRequests();
    const fs::path out = dir / "watch-output";
    const pid_t pid = spawn({"devices", "--watch"}, out);
    // Polls the output file, since the watch keeps running and `run` would wait for its end.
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
    // Taken once the list is live. The same count after the second device appears shows that the
    // device came over the directory socket and not from another snapshot.
    const size_t snapshotRequests = origin.account().requests("POST", "/v1/snapshot").size();

    const auto second = Platform::Crypto::Ed25519PrivateKey::generate().publicKey();
    const std::string id = origin.account().addDevice("user-1", second, "Second Mac", "macos"); // no socket: offline
    ASSERT_TRUE(waitForText("live devices (2)")) << read(out);
    // The row shows only the first 12 characters of the device's id.
    EXPECT_TRUE(waitForText("  Second Mac  macos  offline  " + id.substr(0, 12))) << read(out);
    EXPECT_EQ(origin.account().requests("POST", "/v1/snapshot").size(), snapshotRequests);

    ::kill(pid, SIGINT);
    // Status 0 means the command handled the interrupt itself; killed by SIGINT it would give 130.
    EXPECT_EQ(waitExit(pid, 3000), 0) << read(out);
    EXPECT_NE(read(out).find("stopped"), std::string::npos) << read(out);
}

TEST_F(AccountCommandTest, DevicesWatchNeedsASignIn) {
    auto watched = run({"devices", "--watch"});
    EXPECT_EQ(watched.status, 1) << watched.output;
    EXPECT_NE(watched.output.find("not signed in"), std::string::npos) << watched.output;
    EXPECT_EQ(run({"devices", "--frobnicate"}).status, 2);
}

// The quick-unlock password of an account's Mac, saved without a window into
// the Secret Service of the session bus zorvik is given (gnome-keyring on a
// private bus), its switch into the defaults file, and removed again.
TEST_F(AccountCommandTest, QuickUnlockSavesAndRemovesAMacsPassword) {
    std::string why;
    auto keyring = Testing::SecretService::start(&why);
    if (!keyring) GTEST_SKIP() << "no Secret Service to test against: " << why;
    // `spawn` hands this address to the children from here on; the store below opens the same bus
    // to see what they saved.
    sessionBus = keyring->address();
    origin.account().approveEverySignInAs("user-1");
    ASSERT_EQ(run({"login", "--no-browser"}).status, 0);
    const auto key = Platform::Crypto::Ed25519PrivateKey::generate().publicKey();
    const std::string id = origin.account().addDevice("user-1", key, "Studio Mac", "macos");
    Platform::Secrets::Store secrets(keyring->address());
    // Empty both when the lookup fails and when there is no item.
    auto stored = [&]() -> std::optional<std::string> {
        std::optional<Platform::Bytes> data;
        if (secrets.copy({"Kaldrevian.QuickUnlock", id}, data) != Platform::Keychain::errSecSuccess || !data) return std::nullopt;
        return std::string(data->begin(), data->end());
    };
    // Reads the defaults file anew at each call, because child processes change it. There are
    // three answers: on, off, and nothing stored.
    auto flag = [&] { return Platform::UserDefaults(dir / "defaults.json").boolean("quickUnlockAuto." + id); };

    input = "correct horse 비밀\n";
    auto saved = run({"quick-unlock", "Studio Mac", "--password-stdin", "--auto", "off"});
    EXPECT_EQ(saved.status, 0) << saved.output;
    EXPECT_NE(saved.output.find("이 기기에 저장했어요."), std::string::npos) << saved.output;
    EXPECT_EQ(saved.output.find("correct horse"), std::string::npos) << saved.output;
    // The newline that ends the input is not part of the saved password, and the non-ASCII
    // characters come back unchanged.
    EXPECT_EQ(stored(), std::optional<std::string>("correct horse 비밀"));
    EXPECT_EQ(flag(), std::optional<bool>(false));
    // Exactly one item carries both attributes.
    EXPECT_EQ(keyring->itemsWith({{"service", "Kaldrevian.QuickUnlock"}, {"account", id}}), 1);

    // A password the rule refuses is not saved.
    input = "line one\nline two\n";
    auto refused = run({"quick-unlock", "Studio Mac", "--password-stdin", "--auto", "on"});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("암호를 저장하지 못했어요. 이 기기의 잠금 해제와 저장 공간을 확인하세요."), std::string::npos)
        << refused.output;
    // A refusal changes nothing: the earlier password stays, and `--auto on` is not applied
    // either, so the switch is still off.
    EXPECT_EQ(stored(), std::optional<std::string>("correct horse 비밀"));
    EXPECT_EQ(flag(), std::optional<bool>(false));

    input.clear();
    auto removed = run({"quick-unlock", "Studio Mac", "--remove"});
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_NE(removed.output.find("저장된 암호를 삭제했어요."), std::string::npos) << removed.output;
    EXPECT_EQ(stored(), std::nullopt);
    // Removal erases the switch as well, leaving no value rather than false.
    EXPECT_EQ(flag(), std::nullopt);

    auto unknown = run({"quick-unlock", "Nobody's Mac", "--remove"});
    EXPECT_EQ(unknown.status, 1) << unknown.output;
    // For an unknown name the output includes the name of a Mac the account does have.
    EXPECT_NE(unknown.output.find("Studio Mac"), std::string::npos) << unknown.output;
    // Three usage errors: a switch with no password source, removal combined with a password, and
    // no device named.
    EXPECT_EQ(run({"quick-unlock", "Studio Mac", "--auto", "on"}).status, 2);
    EXPECT_EQ(run({"quick-unlock", "Studio Mac", "--remove", "--password-stdin"}).status, 2);
    EXPECT_EQ(run({"quick-unlock"}).status, 2);
}

TEST_F(AccountCommandTest, QuickUnlockWithoutASecretServiceFails) {
    origin.account().approveEverySignInAs("user-1");
    ASSERT_EQ(run({"login", "--no-browser"}).status, 0);
    const auto key = Platform::Crypto::Ed25519PrivateKey::generate().publicKey();
    const std::string id = origin.account().addDevice("user-1", key, "Studio Mac", "macos");
    input = "pw\n";
    // `sessionBus` is still empty here, so the child is pointed at the socket path without a bus.
    auto saved = run({"quick-unlock", "Studio Mac", "--password-stdin"});
    EXPECT_EQ(saved.status, 1) << saved.output;
    EXPECT_NE(saved.output.find("암호를 저장하지 못했어요. 이 기기의 잠금 해제와 저장 공간을 확인하세요."), std::string::npos)
        << saved.output;
    // The switch is not written when the password could not be saved.
    EXPECT_EQ(Platform::UserDefaults(dir / "defaults.json").boolean("quickUnlockAuto." + id), std::nullopt);
    auto removed = run({"quick-unlock", "Studio Mac", "--remove"});
    EXPECT_EQ(removed.status, 1) << removed.output;
    EXPECT_NE(removed.output.find("저장된 암호를 삭제하지 못했어요."), std::string::npos) << removed.output;
    // Nothing went to the file keychain instead.
    Platform::Keychain::Store store(dir / "keychain");
    Platform::Keychain::Item item;
    // Checks for "not found" exactly, so that a keychain that fails for another reason does not
    // pass as empty.
    EXPECT_EQ(store.copyMatching("Kaldrevian.QuickUnlock", id, item), Platform::Keychain::errSecItemNotFound);
}
