// `zorvik viewer --windows-link FILE` as a user runs it, against the Windows
// host double as a program, in a private network namespace (the link's
// address rule takes private addresses only) with a private Xvfb inside it
// for the product window.
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "Kaldrevian/Stream/ZorvikStreamPictureCheck.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Image/PNGImage.h"
#include "testing/ChildProcess.h"
#include "testing/PulseServer.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct Run {
    std::optional<int> status;
    std::string viewer, host;
};

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The double writes its link to `name.link`; `rewrite`, when given, turns it
// into the link the viewer is handed (`name.viewer-link`) while the script waits.
// `beforeViewer` runs in the namespace with DISPLAY set to its Xvfb.
Run runInNamespace(Testing::TempDir& dir, const std::string& name,
                   const std::function<std::string(const std::string&)>& rewrite = {},
                   const std::string& viewerArgs = "--seconds 8", const std::string& hostArgs = "",
                   const std::string& beforeViewer = "") {
    const std::string zorvik = std::getenv("ZORVIK_EXECUTABLE");
    const std::string hostDouble = std::getenv("ZORVIK_WINDOWS_HOST_DOUBLE");
    const fs::path link = dir / (name + ".link"), given = dir / (name + ".viewer-link");
    const fs::path shot = dir / (name + ".png");
    const std::string d = dir.path().string() + "/" + name;
    const std::string script =
        "PATH=/usr/sbin:/sbin:/usr/bin:/bin\n"
        "ip link set lo up && ip addr add 10.77.0.1/24 dev lo || exit 3\n"
        "Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>'" + d + ".display' >'" + d + ".xvfb' 2>&1 &\n"
        "x=$!\n"
        "i=0; while [ ! -s '" + d + ".display' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
        "[ -s '" + d + ".display' ] || { kill $x; exit 4; }\n"
        "'" + hostDouble + "' --listen 10.77.0.1:0 --link-file '" + link.string() + "' --mode s2 " + hostArgs + " > '" + d + ".host' 2>&1 &\n"
        "h=$!\n"
        "i=0; while [ ! -s '" + given.string() + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
        "DISPLAY=\":$(cat '" + d + ".display')\"; export DISPLAY\n" + beforeViewer + "\n"
        "LIBGL_ALWAYS_SOFTWARE=1 '" + zorvik + "' viewer --windows-link '" + given.string() + "' --state '" + d +
        ".state' --display \":$(cat '" + d + ".display')\" " + viewerArgs + " --screenshot '" + shot.string() + "' > '" + d +
        ".viewer' 2>&1\n"
        "rc=$?\nkill $h; wait $h; kill $x; wait $x\nexit $rc\n";
    Testing::Child child({"/usr/bin/unshare", "-rn", "/bin/sh", "-c", script}, dir / (name + ".out"));
    // The link goes to the viewer once the double has written it.
    std::string text;
    for (int i = 0; i < 300 && text.empty(); ++i) {
        text = readText(link);
        if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Platform::Files::writeFileAtomically(given, Platform::view(rewrite ? rewrite(text) : text));
    auto status = child.wait(std::chrono::seconds(120));
    if (!status) child.kill();
    return {status, readText(dir / (name + ".viewer")), readText(dir / (name + ".host"))};
}

bool namespacesHere() { return std::system("unshare -rn true >/dev/null 2>&1") == 0; }

TEST(WindowsLinkCommand, ShowsThePCsPictureInTheWindow) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "s2");
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    ASSERT_NE(*run.status, 4) << "no Xvfb in the namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    const auto connecting = run.viewer.find("viewer: 컴퓨터 연결 중…\n");
    const auto connected = run.viewer.find("viewer: 연결됨\n");
    ASSERT_NE(connecting, std::string::npos) << run.viewer;
    ASSERT_NE(connected, std::string::npos) << run.viewer;
    EXPECT_LT(connecting, connected);
    EXPECT_NE(run.host.find("viewer hello session="), std::string::npos) << run.host;
    // The viewer's default mode "s2" asks the PC for "sillWebRTC" on the wire.
    EXPECT_NE(run.host.find(" mode=sillWebRTC\n"), std::string::npos) << run.host;
    EXPECT_NE(run.host.find("ended"), std::string::npos) << run.host;
    // The link carries the pre-shared key: the viewer never prints it.
    const auto link = readText(dir / "s2.link");
    ASSERT_GT(link.size(), 52u);
    EXPECT_EQ(run.viewer.find(link.substr(22, 30)), std::string::npos);
    // The window showed the PC's desktop: its strip of known colours fills the bottom rows.
    auto png = Platform::Files::readFile(dir / "s2.png", 16 << 20);
    ASSERT_TRUE(png);
    auto picture = Platform::Image::decodePNG(*png, {16 << 20, 8192, 8192});
    ASSERT_TRUE(picture);
    const int w = int(picture->width), h = int(picture->height);
    for (int c = 0; c < 3; ++c) {
        const int x = c * w / 3 + w / 6, y = h - 8;
        const std::uint8_t* px = picture->rgba.data() + (std::size_t(y) * w + x) * 4;
        const std::uint32_t want = Kaldrevian::StreamTests::kStrip[c];
        EXPECT_NEAR(int(px[0]), int((want >> 16) & 0xFF), 6) << "red of strip " << c;
        EXPECT_NEAR(int(px[1]), int((want >> 8) & 0xFF), 6) << "green of strip " << c;
        EXPECT_NEAR(int(px[2]), int(want & 0xFF), 6) << "blue of strip " << c;
    }
}

// The main command's input script against the PC: its pointer comes back,
// the typed keys and Return reach it, in order and numbered.
TEST(WindowsLinkCommand, TheSessionCheckDrivesThePCsInput) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    const auto record = dir / "input.jsonl";
    auto run = runInNamespace(dir, "input", {}, "--session-check --seconds 15", "--record '" + record.string() + "'");
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: pointer seen 6 of 6\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: typed 21 characters\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: return sent\n"), std::string::npos) << run.viewer;
    // The PC's record: the letters of "hello from the viewer" as keys, Return
    // pressed and released, and the numbers of the reliable events rising.
    std::ifstream in(record);
    std::string line, letters;
    bool returnDown = false, returnUp = false;
    std::optional<long> last;
    std::set<long> numbers;
    while (std::getline(in, line)) {
        const auto at = line.find("\"sequence\":");
        if (at == std::string::npos) continue;
        const long sequence = std::stol(line.substr(at + 11));
        EXPECT_TRUE(numbers.insert(sequence).second) << "a number used twice: " << line;
        if (line.find("\"label\":\"control-reliable\"") != std::string::npos) {
            if (last) {
                EXPECT_GT(sequence, *last) << line;
            }
            last = sequence;
        }
        const auto key = line.find("\"windowsKeyCode\":");
        if (key == std::string::npos) continue;
        const int code = std::stoi(line.substr(key + 17));
        const bool down = line.find("\"kind\":\"keyDown\"") != std::string::npos;
        if (code == 13) (down ? returnDown : returnUp) = true;
        else if (down) letters += code == 32 ? ' ' : char(code - 'A' + 'a');
    }
    EXPECT_EQ(letters, "hello from the viewer");
    EXPECT_TRUE(returnDown);
    EXPECT_TRUE(returnUp);
}

// The PC's video settings and display fit from the command line: the window's
// size asked for, the PC's answers shown, what it applied printed.
TEST(WindowsLinkCommand, ThePCsVideoSettingsAndFit) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "video", {}, "--seconds 8 --window 1280x800 --pc-video 1280,30,5000000");
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.host.find("fit 1280x800\n"), std::string::npos) << run.host;
    EXPECT_NE(run.viewer.find("viewer: 화면 비율을 맞추고 있어요.\n"), std::string::npos) << run.viewer;
    // The double cannot change its monitor: the result's own notice.
    EXPECT_NE(run.viewer.find("viewer: PC 모니터가 맞는 해상도를 제공하지 않아 현재 비율을 유지해요.\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.host.find("configure 1280 30 5000000\n"), std::string::npos) << run.host;
    EXPECT_NE(run.viewer.find("viewer: 화질 설정을 적용했어요.\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: pc video 1280x30x5000000\n"), std::string::npos) << run.viewer;
}

TEST(WindowsLinkCommand, ALinkNamingAnotherKeyIsRefused) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "other", [](const std::string& text) {
        auto pairing = WindowsRemoteClient::WindowsPairing::parse(text);
        pairing.publicKey = Platform::Crypto::Ed25519PrivateKey::generate().publicKey();
        return WindowsRemoteClient::pairingLink(pairing);
    });
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 1) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: 연결 정보가 현재 세션과 다릅니다.\n"), std::string::npos) << run.viewer;
    EXPECT_EQ(run.viewer.find("viewer: 연결됨\n"), std::string::npos) << run.viewer;
}

// The PC's side features from the command line against the double: the
// curtain raised and its sound kept off its own speakers, the screen switched
// off with the session kept for files, and clipboard text both ways.
TEST(WindowsLinkCommand, TheCurtainAndThePCsOwnSpeakers) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "curtain", {}, "--seconds 5 --curtain on --pc-sound off", "--curtain --sound-output");
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.host.find("curtain on\n"), std::string::npos) << run.host;
    EXPECT_NE(run.viewer.find("viewer: curtain on\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.host.find("sound output isolated\n"), std::string::npos) << run.host;
    EXPECT_NE(run.viewer.find("viewer: pc sound off: the PC's speakers are silent\n"), std::string::npos) << run.viewer;
}

TEST(WindowsLinkCommand, ThePCsScreenOffKeepsTheSessionForFiles) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "screen", {}, "--seconds 6 --pc-screen off");
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    const auto off = run.viewer.find("viewer: 파일 연결됨\n");
    ASSERT_NE(off, std::string::npos) << run.viewer;
    // The session lasts its time and ends as asked, not with a failure.
    EXPECT_NE(run.viewer.find("viewer: ending the session: the session's time is up\n", off), std::string::npos) << run.viewer;
    EXPECT_EQ(run.viewer.find("session_failure"), std::string::npos) << run.viewer;
}

TEST(WindowsLinkCommand, ClipboardTextBothWays) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto from = runInNamespace(dir, "from", {}, "--seconds 4 --clipboard-from-pc", "--clipboard 'from the pc'");
    ASSERT_TRUE(from.status) << from.viewer;
    if (*from.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*from.status, 0) << from.viewer;
    EXPECT_NE(from.viewer.find("viewer: clipboard from the pc: from the pc\n"), std::string::npos) << from.viewer;
    // This computer's clipboard needs an owner: xclip serves one text.
    if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xclip here to own this computer's clipboard";
    auto to = runInNamespace(dir, "to", {}, "--seconds 4 --clipboard-to-pc", "--clipboard 'from the pc'",
                             "printf 'to the pc' | xclip -selection clipboard -loops 1 & sleep 0.5");
    ASSERT_TRUE(to.status) << to.viewer;
    EXPECT_EQ(*to.status, 0) << to.viewer;
    EXPECT_NE(to.host.find("clipboard received 9 bytes\n"), std::string::npos) << to.host;
    EXPECT_NE(to.viewer.find("viewer: PC에 클립보드를 보냈어요.\n"), std::string::npos) << to.viewer;
}

// The session check's clipboard rows against a PC that offers one: its text
// sent and the PC's fetched back.
TEST(WindowsLinkCommand, TheSessionCheckMovesClipboardText) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "check-clipboard", {}, "--session-check --seconds 15", "--clipboard 'from the pc'");
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: PC에 클립보드를 보냈어요.\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.host.find("clipboard received 25 bytes\n"), std::string::npos) << run.host;
    EXPECT_NE(run.viewer.find("viewer: clipboard to the pc: sent\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: clipboard from the pc: from the pc\n"), std::string::npos) << run.viewer;
}

// The user at the PC withdraws control and the clipboard mid-session: the
// viewer takes the update and shows the new grants.
TEST(WindowsLinkCommand, APermissionUpdateFromThePC) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "permissions", {}, "--seconds 6",
                              "--clipboard 'from the pc' --permissions-after 2 "
                                  "'{\"view\":true,\"control\":false,\"audio\":true,\"clipboard\":false,\"fileRead\":false,"
                                  "\"fileWrite\":false}'");
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.host.find("permissions sent sequence=1\n"), std::string::npos) << run.host;
    EXPECT_NE(run.viewer.find("viewer: pc permissions: view=on control=off audio=on clipboard=off fileRead=off fileWrite=off\n"),
              std::string::npos)
        << run.viewer;
}

// The PC's sound on this computer's output: the double's tone goes through
// its host-role audio device into its audio track, the viewer plays it to a
// private PulseAudio server whose null sink the session check listens to.
TEST(WindowsLinkCommand, TheSessionCheckHearsThePCsTone) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::PulseServer pulse;
    ZORVIK_REQUIRE_PULSE(pulse);
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "tone", {}, "--session-check --expect-tone 440 --seconds 15",
                              "--tone 440 --clipboard 'from the pc'",
                              "PULSE_SERVER='" + pulse.address() + "'; export PULSE_SERVER");
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.viewer.find("  sound, host to viewer      arrived (the desktop's 440 Hz tone in this computer's output for "),
              std::string::npos)
        << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: PC에 클립보드를 보냈어요.\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: clipboard from the pc: from the pc\n"), std::string::npos) << run.viewer;
}

// Muted from the start: the PC's tone never reaches this computer's output.
TEST(WindowsLinkCommand, MutedThePCsToneStaysSilent) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::PulseServer pulse;
    ZORVIK_REQUIRE_PULSE(pulse);
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "muted", {}, "--session-check --expect-tone 440 --seconds 12 --mute", "--tone 440",
                              "PULSE_SERVER='" + pulse.address() + "'; export PULSE_SERVER");
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.viewer.find("  sound, host to viewer      did not arrive (the desktop's 440 Hz tone in this computer's output for 0.0 of "),
              std::string::npos)
        << run.viewer;
}

} // namespace
