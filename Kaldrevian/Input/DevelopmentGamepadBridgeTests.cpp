// The development bridge against a real helper program (testing/
// GamepadHelperDouble) in bundles the tests make and sign with a key of
// their own, in a private data folder.
#include "Kaldrevian/Input/DevelopmentGamepadBridge.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Input/GamepadReportCodec.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Settings.h"
#include "Platform/Process/HelperChild.h"
#include "testing/TempDir.h"
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Kaldrevian;
namespace fs = std::filesystem;
using Bridge = DevelopmentGamepadBridge;

namespace {

// The signing team the tests sign as and trust.
constexpr const char* kTeam = "ZRVK7T3AM4";

// Spelled out here instead of taken from GamepadBridgeTexts, so a change to the wording the user
// sees fails these tests.
constexpr const char* kUnavailable = "개발용 가상 패드를 사용할 수 없습니다. Mac의 개발용 패드 설치·프로필을 확인하세요.";
constexpr const char* kOutdated = "이 Mac의 게임패드 도우미가 구버전입니다. 연결을 종료하면 조르빅이 이 Mac 전용 도우미 업데이트를 "
                                  "확인합니다. 잠시 뒤 다시 연결해 주세요.";

// A file that cannot be opened reads as an empty string; the loops that poll for the helper's
// record rely on this while the file does not exist yet.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// An existing file is truncated and rewritten in place, so it keeps its inode. The mode is set by
// chmod afterwards, which the umask does not alter.
void writeText(const fs::path& p, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

// A helper bundle in a private helper folder, signed by `signer`.
struct HelperInstall {
    // The members below are initialized in declaration order and build on each other: places,
    // bundle and record need dir, and trustedKey needs signer. Keep that order.
    Testing::TempDir dir{"zorvik-helper"};
    GamepadHelper::Places places{dir / "home", dir / "data/zorvik/GamepadDevelopment"};
    Platform::Crypto::Ed25519PrivateKey signer = Platform::Crypto::Ed25519PrivateKey::generate();
    // Taken once at construction. A test that later replaces signer therefore signs with a key the
    // bridge does not trust.
    Platform::Bytes trustedKey = signer.publicKey(); // what the bridge is given
    fs::path bundle = places.folder / GamepadHelper::bundleName;
    fs::path record = dir / "reports.bin";

    // The default arguments give an install that passes the launch checks. sign comes last because
    // it records the digest and mode of the files as they stand.
    HelperInstall(const std::string& behaviour = "ready", std::int64_t format = 3) {
        fs::create_directories(places.home);
        fs::create_directories(places.folder);
        ::chmod((dir / "data").c_str(), 0700);
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(ZORVIK_GAMEPAD_HELPER_DOUBLE, bundle / GamepadHelper::executablePath);
        ::chmod((bundle / GamepadHelper::executablePath).c_str(), 0755);
        info(format);
        // The first line picks the helper's behaviour, the second names the file in which the
        // tests look for the delivered reports.
        writeText(bundle / "Contents/Resources/behaviour", behaviour + "\n" + record.string() + "\n");
        sign();
    }
    // Writes the property list without signing again. A caller that wants the launch to get as far
    // as the property list checks must call sign afterwards, or the stale digest is refused first.
    void info(std::int64_t format, const std::string& executable = "ZorvikGamepadDevelopment") {
        writeText(bundle / GamepadHelper::infoPath, "{\"CFBundleExecutable\":\"" + executable +
                                                        "\",\"ZorvikGamepadHIDFormat\":" + std::to_string(format) +
                                                        ",\"ZorvikGamepadHelperRevision\":4}");
    }
    // Lists every file as it is now and signs the manifest.
    void sign(bool entitled = true, const std::string& team = kTeam) {
        Platform::Json::Value files = Platform::Json::Value::array();
        for (const auto& e : fs::recursive_directory_iterator(bundle)) {
            if (!e.is_regular_file()) continue;
            const auto rel = fs::relative(e.path(), bundle).string();
            // The manifest cannot contain its own digest, and the signature is made from the
            // finished manifest, so neither is listed.
            if (rel == GamepadHelper::manifestPath || rel == GamepadHelper::signaturePath) continue;
            struct stat st{};
            ::stat(e.path().c_str(), &st);
            Platform::Json::Value f = Platform::Json::Value::object();
            f.set("path", rel);
            f.set("sha256", Platform::hexString(Platform::Crypto::sha256Bytes(Platform::view(readText(e.path())))));
            // Keeps the permission, set-id and sticky bits and drops the file type. The number is
            // written in decimal: mode 0644 becomes 420.
            f.set("mode", std::int64_t(st.st_mode & 07777));
            files.push(f);
        }
        Platform::Json::Value m = Platform::Json::Value::object();
        m.set("identifier", GamepadHelper::identifier);
        m.set("team", team);
        m.set("development", true);
        Platform::Json::Value ent = Platform::Json::Value::object();
        ent.set(GamepadHelper::virtualHIDEntitlement, entitled);
        m.set("entitlements", ent);
        m.set("profileExpiresAt", std::int64_t(2'000'000'000));
        m.set("hardwareHash", std::string(64, 'a'));
        m.set("files", files);
        const std::string text = Platform::Json::write(m);
        writeText(bundle / GamepadHelper::manifestPath, text);
        // The signature covers the same string that was written to disk, so the bytes match
        // without serializing the manifest twice.
        const auto sig = signer.sign(Platform::view(text));
        writeText(bundle / GamepadHelper::signaturePath, std::string(sig.begin(), sig.end()));
    }
    Bridge::LaunchOptions options() const {
        Bridge::LaunchOptions o;
        o.places = places;
        // Uses the stored trustedKey, not signer.publicKey(), which would follow a replaced signer
        // and let the foreign signature case pass.
        o.signer = {trustedKey, kTeam};
        return o;
    }
    std::shared_ptr<Bridge> bridge(std::function<void()> afterChecks = {}) const {
        auto o = options();
        o.afterChecks = std::move(afterChecks);
        // The lambda owns a copy of the options, but the files are checked only when send
        // launches, so changes made to the bundle before the first send still count.
        return Bridge::make([o] { return Bridge::launchHelper(o); });
    }
};

Platform::ByteView report12() {
    // Static because the returned view points into this array; a local one would be gone when the
    // caller reads it.
    static const auto r = GamepadReportCodec::compactReport(RemoteGamepadState{});
    return Platform::ByteView(r.data(), r.size());
}

// What launching alone gives: the failure text, or none when it started.
std::optional<std::string> launchOutcome(const HelperInstall& h) {
    auto b = h.bridge();
    // The launcher runs inside send, so a failed check has already set the failure text when send
    // returns. What the helper does after its start is not seen here.
    b->send(report12());
    auto text = b->failure();
    b->stop();
    return text;
}

bool waitReady(const std::shared_ptr<Bridge>& b) {
    // Stops waiting on either outcome, then tells them apart by ready. The bridge's own
    // five-second limit does not fire here, since only send looks at it.
    return Platform::MainActor::loop().runUntil([&] { return b->ready || b->failure(); }, Platform::seconds(10)) && b->ready;
}

} // namespace

TEST(DevelopmentGamepadBridge, AVerifiedHelperGetsTheReports) {
    Platform::ScopedVirtualClock clock;
    HelperInstall h;
    auto b = h.bridge();
    EXPECT_FALSE(b->send(report12())); // starts the helper, not delivered
    EXPECT_FALSE(b->failure());
    ASSERT_TRUE(b->process);
    ASSERT_TRUE(waitReady(b)) << b->failure().value_or("");
    RemoteGamepadState pressed;
    pressed.buttons = 1;
    const auto r = GamepadReportCodec::compactReport(pressed);
    EXPECT_TRUE(b->send(Platform::ByteView(r.data(), r.size())));
    EXPECT_TRUE(b->send(report12()));
    b->stop(); // the helper reads end of file and ends
    std::string got;
    // The helper writes its record in its own time, so this polls for up to 200 times 10 ms, about
    // 2 s. The 24 bytes are the two reports sent after readiness.
    for (int i = 0; i < 200 && got.size() < 24; ++i) {
        got = readText(h.record);
        ::usleep(10'000);
    }
    ASSERT_EQ(got.size(), 24u);
    // The launching report was neutral and the first one after readiness has a button pressed, so
    // finding the pressed one in front shows that the launching report was dropped.
    EXPECT_EQ(got.substr(0, 12), std::string(r.begin(), r.end()));
    // Its environment is exactly PATH and HOME, and it holds no descriptor of ours.
    EXPECT_EQ(readText(h.record.string() + ".env"),
              "PATH=/usr/bin:/bin\nHOME=" + h.places.home.string() + "\nopen-descriptors=0\n");
}

TEST(DevelopmentGamepadBridge, ReportsOfAnotherLengthChangeNothing) {
    HelperInstall h;
    auto b = h.bridge();
    // One buffer serves both lengths, one byte below and one above the accepted 12. The null
    // process afterwards shows that the length is tested before the launch.
    std::uint8_t bytes[13] = {};
    EXPECT_FALSE(b->send(Platform::ByteView(bytes, 11)));
    EXPECT_FALSE(b->send(Platform::ByteView(bytes, 13)));
    EXPECT_FALSE(b->process);
    EXPECT_FALSE(b->failure());
}

TEST(DevelopmentGamepadBridge, TheReadinessWaitIsFiveSeconds) {
    Platform::ScopedVirtualClock clock;
    HelperInstall h("silent");
    auto b = h.bridge();
    b->send(report12());
    ASSERT_TRUE(b->process);
    // The steps add up to 2 s, exactly 5 s and 5.001 s since the launch. send compares with a
    // strict greater-than, so only the last one is too late. Each advance is followed by a send
    // because the limit is tested there.
    Platform::MainActor::loop().advance(Platform::seconds(2));
    EXPECT_FALSE(b->send(report12()));
    EXPECT_FALSE(b->failure());
    Platform::MainActor::loop().advance(Platform::seconds(3));
    EXPECT_FALSE(b->send(report12())); // 5 s after launch: still waiting
    EXPECT_FALSE(b->failure());
    Platform::MainActor::loop().advance(Platform::seconds(0.001));
    EXPECT_FALSE(b->send(report12()));
    EXPECT_EQ(b->failure(), std::optional<std::string>(kUnavailable));
    EXPECT_FALSE(b->process);
    EXPECT_FALSE(b->send(report12())); // refused from now on
}

TEST(DevelopmentGamepadBridge, TheReadyLineRules) {
    Platform::ScopedVirtualClock clock;
    struct Case { const char* behaviour; bool ready; };
    // The outcomes follow from received and ended: pieces of a line are joined, a repeated ready
    // line is accepted, a carriage return spoils the match, and too much output or an early end
    // fails the bridge.
    for (auto c : {Case{"split", true}, Case{"twice", true}, Case{"crlf", false}, Case{"flood", false}, Case{"exit", false}}) {
        HelperInstall h(c.behaviour);
        auto b = h.bridge();
        b->send(report12());
        // Holds for the failing cases too: the child's callbacks are posted to the main loop,
        // which first runs in waitReady.
        ASSERT_TRUE(b->process) << c.behaviour;
        EXPECT_EQ(waitReady(b), c.ready) << c.behaviour;
        if (!c.ready) {
            EXPECT_EQ(b->failure(), std::optional<std::string>(kUnavailable)) << c.behaviour;
        }
        if (c.ready) {
            // The predicate is never true, so the loop runs for the whole 0.2 s and handles output
            // that arrives after the first ready line.
            Platform::MainActor::loop().runUntil([] { return false; }, Platform::seconds(0.2)); // a second line, if any
            EXPECT_FALSE(b->failure()) << c.behaviour;
            EXPECT_TRUE(b->send(report12())) << c.behaviour;
        }
        b->stop();
    }
}

TEST(DevelopmentGamepadBridge, OutputIsCutIntoLines) {
    // The main-actor half alone, with the bytes as they might be read.
    HelperInstall h("silent");
    auto b = h.bridge();
    b->send(report12());
    ASSERT_TRUE(b->process);
    auto bytes = [](const std::string& s) { return Platform::Bytes(s.begin(), s.end()); };
    // "rea" has no line feed and is kept. "dy\nre" completes "ready" and leaves "re", which
    // "ady\n" then completes as a second ready line, leaving the buffer empty.
    b->received(bytes("rea"));
    EXPECT_FALSE(b->ready);
    b->received(bytes("dy\nre"));
    EXPECT_TRUE(b->ready);
    b->received(bytes("ady\n"));
    EXPECT_TRUE(b->ready);
    EXPECT_FALSE(b->failure());
    // The buffer was empty, so 200 bytes stay under the limit of 256; the next 57 make 257.
    b->received(bytes(std::string(200, 'x')));
    EXPECT_FALSE(b->failure());
    b->received(bytes(std::string(57, 'x')));
    EXPECT_EQ(b->failure(), std::optional<std::string>(kUnavailable)); // 257 bytes without a line feed
    b->stop();

    auto c = h.bridge();
    c->send(report12());
    // 250 + 6 + 1 is 257. The size is tested before lines are cut, so the line feed inside this
    // read does not help.
    c->received(bytes(std::string(250, 'x') + "ready\n" + "x")); // 257 bytes in one read
    EXPECT_EQ(c->failure(), std::optional<std::string>(kUnavailable));
    EXPECT_FALSE(c->ready);

    auto d = h.bridge();
    d->send(report12());
    d->stop();
    d->received(bytes("ready\n")); // after stop: ignored
    EXPECT_FALSE(d->ready);
    EXPECT_FALSE(d->failure());
}

TEST(DevelopmentGamepadBridge, TheInstalledHelperIsCheckedBeforeItStarts) {
    struct Case { const char* name; std::function<void(HelperInstall&)> spoil; const char* text; };
    // Entries that sign again after their change get past the digests and reach a later check.
    // Those that do not sign again test the signature, the file list, the modes or the path
    // itself.
    const Case cases[] = {
        {"the update marker", [](HelperInstall& h) { writeText(h.places.folder / ".updating", ""); }, kOutdated},
        {"format 2", [](HelperInstall& h) { h.info(2); h.sign(); }, kOutdated},
        {"format 4", [](HelperInstall& h) { h.info(4); h.sign(); }, kOutdated},
        {"no format", [](HelperInstall& h) {
             // Without the key, find returns null, which takes the same LaunchError path as a
             // wrong number.
             writeText(h.bundle / GamepadHelper::infoPath, "{\"CFBundleExecutable\":\"ZorvikGamepadDevelopment\"}");
             h.sign();
         }, kOutdated},
        {"another executable name", [](HelperInstall& h) { h.info(3, "Other"); h.sign(); }, kUnavailable},
        {"no signature", [](HelperInstall& h) { fs::remove(h.bundle / GamepadHelper::signaturePath); }, kUnavailable},
        {"a foreign signature", [](HelperInstall& h) {
             // Only the signing key changes; trustedKey still holds the first one, so the new
             // signature does not match it.
             h.signer = Platform::Crypto::Ed25519PrivateKey::generate();
             h.sign();
         }, kUnavailable},
        {"another team", [](HelperInstall& h) { h.sign(true, "SOMEONEELS"); }, kUnavailable},
        {"no entitlement", [](HelperInstall& h) { h.sign(false); }, kUnavailable},
        {"a changed file", [](HelperInstall& h) { writeText(h.bundle / "Contents/Resources/behaviour", "exit\n"); }, kUnavailable},
        {"an extra file", [](HelperInstall& h) { writeText(h.bundle / "Contents/Resources/extra", "x"); }, kUnavailable},
        {"a changed mode", [](HelperInstall& h) { ::chmod((h.bundle / "Contents/Resources/behaviour").c_str(), 0600); }, kUnavailable},
        {"a group-writable bundle", [](HelperInstall& h) { ::chmod(h.bundle.c_str(), 0775); }, kUnavailable},
        {"no executable", [](HelperInstall& h) { fs::remove(h.bundle / GamepadHelper::executablePath); }, kUnavailable},
        {"not executable", [](HelperInstall& h) { ::chmod((h.bundle / GamepadHelper::executablePath).c_str(), 0644); h.sign(); }, kUnavailable},
        {"a bundle reached through a link", [](HelperInstall& h) {
             // The contents and signature stay valid and only the way to them changes, so the
             // refusal is due to the link.
             fs::rename(h.bundle, h.dir / "elsewhere.app");
             fs::create_directory_symlink(h.dir / "elsewhere.app", h.bundle);
         }, kUnavailable},
        {"an executable reached through a link", [](HelperInstall& h) {
             // The link's target is the real helper with its mode intact. launchHelper opens the
             // executable with O_NOFOLLOW before verify, so the link already fails that open.
             const auto exe = h.bundle / GamepadHelper::executablePath;
             fs::rename(exe, h.dir / "real-helper");
             fs::create_symlink(h.dir / "real-helper", exe);
         }, kUnavailable},
        {"a folder reached through a link", [](HelperInstall& h) {
             // Here the link stands at the helper folder itself, which openOwnedFolder meets
             // before anything in the bundle is looked at.
             fs::rename(h.places.folder, h.dir / "real-folder");
             fs::create_directory_symlink(h.dir / "real-folder", h.places.folder);
         }, kUnavailable},
        {"no helper folder", [](HelperInstall& h) { fs::remove_all(h.places.folder); }, kUnavailable},
    };
    // The control: an untouched install starts, so a failure below comes from that entry's spoil
    // step.
    EXPECT_EQ(launchOutcome(HelperInstall()), std::nullopt);
    for (const auto& c : cases) {
        // A fresh install for each case, so one entry's damage cannot hide or cause another's
        // result.
        HelperInstall h;
        c.spoil(h);
        EXPECT_EQ(launchOutcome(h), std::optional<std::string>(c.text)) << c.name;
    }
}

TEST(DevelopmentGamepadBridge, AnExecutableSwappedAfterTheChecksIsNotWhatRuns) {
    Platform::ScopedVirtualClock clock;
    HelperInstall h;
    const auto exe = h.bundle / GamepadHelper::executablePath;
    // The hook runs after the last check and before the child starts, inside b->send, while the
    // captured locals are still alive.
    auto b = h.bridge([&] {
        writeText(h.dir / "impostor", "#!/bin/sh\nexit 0\n", 0755);
        // The rename puts another file at the path, while the descriptor that verify returned is
        // unaffected.
        fs::rename(h.dir / "impostor", exe);
    });
    b->send(report12());
    EXPECT_TRUE(waitReady(b)) << b->failure().value_or(""); // the impostor would end at once
    b->stop();
}

// The same file rewritten in place: what runs is the copy whose digest was checked.
TEST(DevelopmentGamepadBridge, AnExecutableRewrittenInPlaceAfterTheChecksIsNotWhatRuns) {
    Platform::ScopedVirtualClock clock;
    HelperInstall h;
    const auto exe = h.bundle / GamepadHelper::executablePath;
    struct stat st{};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // Kept to prove below that the rewrite hit the same file; a new inode would only repeat the
    // swap test above.
    const ino_t before = st.st_ino;
    // A plain descriptor of the installed file would now show the new script, since writeText
    // changes the contents in place. Only a separate copy keeps the checked bytes.
    auto b = h.bridge([&] { writeText(exe, "#!/bin/sh\nexit 0\n", 0755); });
    b->send(report12());
    EXPECT_TRUE(waitReady(b)) << b->failure().value_or("");
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before) << "the test rewrote the same file";
    // Confirms that the hook did run; without it the test would pass with the executable never
    // touched.
    EXPECT_EQ(readText(exe), "#!/bin/sh\nexit 0\n");
    b->stop();
}

// With no options the signer is the one the application's property list names.
TEST(DevelopmentGamepadBridge, TheSignerIsTheApplicationsSetting) {
    Platform::ScopedVirtualClock clock;
    HelperInstall h;
    auto outcome = [&](const std::optional<std::string>& key, const std::optional<std::string>& team) {
        auto plist = Platform::Json::Value::object();
        if (key) plist.set("ZorvikGamepadHelperSigningKey", *key);
        if (team) plist.set("ZorvikGamepadHelperTeam", *team);
        // Has to come before LaunchOptions is constructed, because its default signer is read from
        // the configured setting at that moment. Only places is replaced below.
        Platform::InfoPlist::overrideMain(plist);
        Bridge::LaunchOptions o;
        o.places = h.places;
        auto b = Bridge::make([o] { return Bridge::launchHelper(o); });
        b->send(report12());
        auto text = b->failure();
        b->stop();
        return text;
    };
    const std::string trusted = Platform::base64Encode(h.signer.publicKey());
    // A well-formed key that did not sign the bundle, so this case fails on the signature and not
    // on the key's format.
    const std::string other = Platform::base64Encode(Platform::Crypto::Ed25519PrivateKey::generate().publicKey());
    EXPECT_EQ(outcome(trusted, std::string(kTeam)), std::nullopt) << "the test key in the setting";
    EXPECT_EQ(outcome(other, std::string(kTeam)), std::optional<std::string>(kUnavailable)) << "another key";
    EXPECT_EQ(outcome(trusted, std::string("SOMEONEELS")), std::optional<std::string>(kUnavailable)) << "another team";
    EXPECT_EQ(outcome(std::nullopt, std::string(kTeam)), std::optional<std::string>(kUnavailable)) << "no key";
    // Dropping four base64 characters removes three bytes, leaving 29 of the key's 32.
    EXPECT_EQ(outcome(trusted.substr(4), std::string(kTeam)), std::optional<std::string>(kUnavailable)) << "a short key";
    EXPECT_EQ(outcome(trusted, std::nullopt), std::optional<std::string>(kUnavailable)) << "no team";
    // Puts an empty property list in place, so that neither the key nor the team set here reaches
    // a later test.
    Platform::InfoPlist::overrideMain(Platform::Json::Value::object());
}

TEST(HelperChild, AWriteToAHelperThatEndedFailsWithoutASignal) {
    HelperInstall h("exit");
    // Works below the bridge: the bundle is verified and the child started directly, so the result
    // of write itself can be seen. The bridge would turn it into a failure text.
    auto folder = GamepadHelper::openOwnedFolder(h.places.folder);
    auto verified = GamepadHelper::verify(folder.get(), GamepadHelper::bundleName, {h.signer.publicKey(), kTeam});
    auto child = Platform::Process::HelperChild::start(verified.executable.get(), {(h.bundle / GamepadHelper::executablePath).string()}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(child);
    // Atomic because the child's watcher thread sets it while the test thread polls it.
    std::atomic<bool> ended{false};
    child->watch([](Platform::Bytes) {}, [&] { ended = true; });
    // Waits up to 500 times 10 ms, about 5 s. Writing before the helper has ended could still
    // succeed and would prove nothing.
    for (int i = 0; i < 500 && !ended; ++i) ::usleep(10'000);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(child->write(report12())); // EPIPE, not SIGPIPE: the test process lives on
    EXPECT_FALSE(child->write(report12()));
}

TEST(DevelopmentGamepadBridge, AStalledHelperNeverBlocksTheWriter) {
    Platform::ScopedVirtualClock clock;
    HelperInstall h("stall");
    auto b = h.bridge();
    b->send(report12());
    ASSERT_TRUE(b->process);
    // This helper never reads, so end of file does not end it: the test kills
    // it by its own pid, through a pidfd taken while it runs.
    struct EndsAtExit {
        // A pid can be reused once its process is gone; a pidfd keeps referring to the one it was
        // opened for.
        int pidfd;
        ~EndsAtExit() {
            // Opening the pidfd failed, so there is nothing to signal; the assertion after the
            // declaration reports it.
            if (pidfd < 0) return;
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            // A pidfd becomes readable when its process ends, so poll returning 1 within 10 s
            // confirms the kill.
            pollfd ended{pidfd, POLLIN, 0};
            EXPECT_EQ(::poll(&ended, 1, 10'000), 1) << "the stalled helper outlived its kill";
            ::close(pidfd);
        }
    } stalled{int(::syscall(SYS_pidfd_open, b->process->pid(), 0))};
    ASSERT_GE(stalled.pidfd, 0);
    ASSERT_TRUE(waitReady(b));
    // The bound of 100,000 reports, 1.2 MB in all, ends the loop if no write ever fails. Otherwise
    // the first false from send ends it.
    int sent = 0;
    while (sent < 100'000 && b->send(report12())) ++sent;
    EXPECT_LT(sent, 100'000); // the socket filled up and the write failed instead of waiting
    EXPECT_EQ(b->failure(), std::optional<std::string>(kUnavailable));
}

TEST(DevelopmentGamepadBridge, TheGamePadExecutorDeliversThroughTheHelper) {
    Platform::ScopedVirtualClock clock;
    HelperInstall h;
    RemoteGamepadExecutor::Services s;
    // The executor is told that it has no entitlement itself but that a helper is installed, and
    // in this test it then asks makeBridge for a bridge.
    s.virtualHIDEntitlement = [] { return false; };
    s.helperInstalled = [&] { return fs::exists(h.bundle); };
    std::shared_ptr<Bridge> bridge;
    // Keeps a second reference to the bridge the executor receives, so the test can wait for its
    // readiness.
    s.makeBridge = [&] { return bridge = h.bridge(); };
    auto pad = std::make_shared<RemoteGamepadExecutor>(s);
    std::vector<RemoteGamepadStatus> statuses;
    pad->onStatus = [&](const RemoteGamepadStatus& st) { statuses.push_back(st); };
    InputEvent e;
    e.kind = InputKind::gamepad;
    e.gamepad = RemoteGamepadPacket{};
    e.gamepad->state.buttons = 1;
    // This first event launches the helper and its report is dropped, so the status is still the
    // preparing one.
    pad->handle(e);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].message, "가상 게임패드 준비 중…");
    ASSERT_TRUE(bridge && waitReady(bridge));
    // The same event again, now that the helper is ready: this time the report is written and the
    // status turns to available.
    pad->handle(e);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].message, "가상 패드에 입력 전달 중 · 게임의 인식 여부는 게임 설정에서 확인하세요.");
    EXPECT_TRUE(statuses[1].available);
    pad->endSession(); // neutral report, then the bridge stops
    std::string got;
    // 24 bytes are the second pressed report and the neutral one from endSession. Had the
    // launching report been delivered as well, there would be 36.
    for (int i = 0; i < 200 && got.size() < 24; ++i) {
        got = readText(h.record);
        ::usleep(10'000);
    }
    ASSERT_EQ(got.size(), 24u);
    const auto pressed = GamepadReportCodec::compactReport(e.gamepad->state);
    EXPECT_EQ(got.substr(0, 12), std::string(pressed.begin(), pressed.end()));
    const auto neutral = GamepadReportCodec::compactReport(RemoteGamepadState{});
    EXPECT_EQ(got.substr(12), std::string(neutral.begin(), neutral.end()));
}
