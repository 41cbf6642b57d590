// `zorvik viewer --windows-link FILE` as a user runs it, against the Windows
// host double as a program, in a private network namespace (the link's
// address rule takes private addresses only) with a private Xvfb inside it
// for the product window.
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Video/ThumbnailDecoder.h"

#include "Kaldrevian/Stream/tests/ZorvikStreamPictureCheck.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Image/PNGImage.h"
#include "Platform/XInput/VirtualGamepad.h"
#include "testing/ChildProcess.h"
#include "testing/PulseServer.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <atomic>
#include <regex>
#include <set>
#include <sstream>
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

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// What a run waits to see before it ends the session: `text` at least `times`
// times in a file (the viewer's output, the double's, or another), counted
// after the last `after` when that is given.
struct Awaited {
    enum Source { viewer, host, file } source;
    std::string text;
    std::size_t times = 1;
    std::string after = {};
    fs::path path = {};
};
Awaited viewerSays(std::string text, std::size_t times = 1, std::string after = {}) {
    return {Awaited::viewer, std::move(text), times, std::move(after)};
}
Awaited hostSays(std::string text, std::size_t times = 1, std::string after = {}) {
    return {Awaited::host, std::move(text), times, std::move(after)};
}
Awaited fileHolds(fs::path path, std::string text) { return {Awaited::file, std::move(text), 1, {}, std::move(path)}; }

// A run that waits for what it checks ends through the viewer's end file; its
// --seconds is then a ceiling that only a hang reaches.
const std::string kCeiling = "--seconds 150";

// Runs `script` in a user namespace with a network namespace of its own; the
// double's link (`name.link`) goes to the viewer as `name.viewer-link`, through
// `rewrite` when given, once the double has written it.
Run runScript(Testing::TempDir& dir, const std::string& name, const std::string& script,
              const std::function<std::string(const std::string&)>& rewrite = {}, const std::vector<Awaited>& until = {}) {
    const fs::path link = dir / (name + ".link"), given = dir / (name + ".viewer-link");
    Testing::Child child({"/usr/bin/unshare", "-rn", "/bin/sh", "-c", script}, dir / (name + ".out"));
    // The link goes to the viewer once the double has written it; a loaded machine starts the double slowly,
    // and one that ended writes none.
    std::string text;
    const auto linkBound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (text.empty() && std::chrono::steady_clock::now() < linkBound) {
        text = readText(link);
        if (text.empty() && child.wait(std::chrono::seconds(0))) break;
        if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Platform::Files::writeFileAtomically(given, Platform::view(rewrite ? rewrite(text) : text));
    const fs::path end = dir / (name + ".end");
    auto seen = [&] {
        for (const auto& a : until) {
            const std::string all = readText(a.source == Awaited::viewer ? dir / (name + ".viewer")
                                             : a.source == Awaited::host ? dir / (name + ".host")
                                                                         : a.path);
            const auto from = a.after.empty() ? std::string::npos : all.rfind(a.after);
            if (!a.after.empty() && from == std::string::npos) return false;
            if (count(a.after.empty() ? all : all.substr(from), a.text) < a.times) return false;
        }
        return true;
    };
    std::optional<int> status;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!(status = child.wait(std::chrono::seconds(0))) && std::chrono::steady_clock::now() < bound) {
        if (!until.empty() && !fs::exists(end) && seen()) Platform::Files::writeFileAtomically(end, Platform::view(std::string("seen\n")));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!status) child.kill();
    return {status, readText(dir / (name + ".viewer")), readText(dir / (name + ".host"))};
}

// The double writes its link to `name.link`; `rewrite`, when given, turns it
// into the link the viewer is handed (`name.viewer-link`) while the script waits.
// `beforeViewer` runs in the namespace with DISPLAY set to its Xvfb. With
// `until`, the viewer's session ends once all of it has been seen.
Run runInNamespace(Testing::TempDir& dir, const std::string& name,
                   const std::function<std::string(const std::string&)>& rewrite = {},
                   const std::string& viewerArgs = "--seconds 8", const std::string& hostArgs = "",
                   const std::string& beforeViewer = "", const std::vector<Awaited>& until = {}) {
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
        "i=0; while [ ! -s '" + given.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
        "DISPLAY=\":$(cat '" + d + ".display')\"; export DISPLAY\n" + beforeViewer + "\n"
        // The viewer's settings and sound runtime stay in the test's folder: a mode it keeps must
        // not reach other runs, and its sound client leaves no runtime folder in /tmp.
        "mkdir -p -m 700 '" + (dir / "run").string() + "'\n"
        "XDG_RUNTIME_DIR='" + (dir / "run").string() + "' XDG_CONFIG_HOME='" + (dir / "config").string() + "' LIBGL_ALWAYS_SOFTWARE=1 '" + zorvik + "' viewer --windows-link '" + given.string() + "' --state '" + d +
        ".state' --display \":$(cat '" + d + ".display')\" " + viewerArgs + (until.empty() ? "" : " --end-file '" + d + ".end'") +
        " --screenshot '" + shot.string() + "' > '" + d + ".viewer' 2>&1\n"
        // A reader started before the viewer (`r`) does not outlive the run.
        "rc=$?\n[ -n \"${r:-}\" ] && kill $r 2>/dev/null\nkill $h; wait $h; kill $x; wait $x\nexit $rc\n";
    return runScript(dir, name, script, rewrite, until);
}

bool namespacesHere() { return std::system("unshare -rn true >/dev/null 2>&1") == 0; }

// The screenshot shows the PC's desktop: its strip of known colours fills the bottom rows.
void expectThePCsStrip(const fs::path& file) {
    auto png = Platform::Files::readFile(file, 16 << 20);
    ASSERT_TRUE(png) << file;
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

// In the viewer's own window and in the application's window, which shows
// the PC session's view in its desktop surface.
TEST(WindowsLinkCommand, ShowsThePCsPictureInTheWindow) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    for (const auto& [name, args] : {std::pair<std::string, std::string>{"s2", "--seconds 8"}, {"s2app", "--seconds 8 --app-window"}}) {
        SCOPED_TRACE(args);
        auto run = runInNamespace(dir, name, {}, args);
        ASSERT_TRUE(run.status) << run.viewer;
        if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
        ASSERT_NE(*run.status, 4) << "no Xvfb in the namespace";
        EXPECT_EQ(*run.status, 0) << run.viewer;
        const auto connecting = run.viewer.find("viewer: 컴퓨터 연결 중…\n");
        const auto connected = run.viewer.find("viewer: 연결됨\n");
        ASSERT_NE(connecting, std::string::npos) << run.viewer;
        ASSERT_NE(connected, std::string::npos) << run.viewer;
        EXPECT_LT(connecting, connected);
        EXPECT_NE(run.viewer.find("viewer: first frame "), std::string::npos) << run.viewer;
        EXPECT_NE(run.host.find("viewer hello session="), std::string::npos) << run.host;
        // The viewer's default mode "s2" asks the PC for "sillWebRTC" on the wire.
        EXPECT_NE(run.host.find(" mode=sillWebRTC\n"), std::string::npos) << run.host;
        EXPECT_NE(run.host.find("ended"), std::string::npos) << run.host;
        // The link carries the pre-shared key: the viewer never prints it.
        const auto link = readText(dir / (name + ".link"));
        ASSERT_GT(link.size(), 52u);
        EXPECT_EQ(run.viewer.find(link.substr(22, 30)), std::string::npos);
        // The window showed the PC's desktop.
        expectThePCsStrip(dir / (name + ".png"));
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
    // The PC's record: the letters of "hello from the viewer" as keys (the
    // window's input sends typed letters as keys, not as text), Return pressed
    // and released, and the numbers of the reliable events rising.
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
    // One counter numbers every event: the PC got each number from the first on.
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(std::size_t(*numbers.rbegin()), numbers.size()) << "a number the PC never got";
}

// The PC's video settings and display fit from the command line: the window's
// size asked for, the PC's answers shown, what it applied printed.
TEST(WindowsLinkCommand, ThePCsVideoSettingsAndFit) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "video", {}, kCeiling + " --window 1280x800 --pc-video 1280,30,5000000", "", "",
                              {hostSays("fit 1280x800\n"), viewerSays("viewer: 화면 비율을 맞추고 있어요.\n"),
                               viewerSays("viewer: PC 모니터가 맞는 해상도를 제공하지 않아 현재 비율을 유지해요.\n"),
                               hostSays("configure 1280 30 5000000 automatic\n"),
                               viewerSays("viewer: 연결 상태에 맞춰 비트레이트를 조절해요.\n"),
                               viewerSays("viewer: pc video 1280x30x5000000\n")});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.host.find("fit 1280x800\n"), std::string::npos) << run.host;
    EXPECT_NE(run.viewer.find("viewer: 화면 비율을 맞추고 있어요.\n"), std::string::npos) << run.viewer;
    // The double cannot change its monitor: the result's own notice.
    EXPECT_NE(run.viewer.find("viewer: PC 모니터가 맞는 해상도를 제공하지 않아 현재 비율을 유지해요.\n"), std::string::npos) << run.viewer;
    // Mode s2 runs automatic video: the asked values become its limits.
    EXPECT_NE(run.host.find("configure 1280 30 5000000 automatic\n"), std::string::npos) << run.host;
    EXPECT_NE(run.viewer.find("viewer: 연결 상태에 맞춰 비트레이트를 조절해요.\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: pc video 1280x30x5000000\n"), std::string::npos) << run.viewer;
}

// The line that starts at `at`.
std::string lineAt(const std::string& text, std::size_t at) { return text.substr(at, text.find('\n', at) - at); }

// Pinning the PC's settings and restoring them from the command line; the
// decode feedback the viewer sends under automatic video.
TEST(WindowsLinkCommand, PinningAndRestoringThePCsSettings) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "fixed", {}, kCeiling + " --pc-fixed 1280,30,10000000 --pc-restore-after 2", "", "",
                              {viewerSays("viewer: 원래 설정 복원 요청을 수락했어요.\n"), hostSays(" restore automatic\n"),
                               hostSays("feedback decode=", 3)});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    const auto checking = run.viewer.find("viewer: 고정 설정 확인 중\n");
    const auto pinned = run.viewer.find("viewer: 요청 수락 · 긴 변 1280px · 30 FPS · 10 Mbps 목표\n");
    const auto restored = run.viewer.find("viewer: 원래 설정 복원 요청을 수락했어요.\n");
    ASSERT_NE(checking, std::string::npos) << run.viewer;
    ASSERT_NE(pinned, std::string::npos) << run.viewer;
    ASSERT_NE(restored, std::string::npos) << run.viewer;
    EXPECT_LT(checking, pinned);
    EXPECT_LT(pinned, restored);
    EXPECT_NE(run.host.find("configure 1280 30 10000000 fixed\n"), std::string::npos) << run.host;
    EXPECT_NE(run.host.find(" restore automatic\n"), std::string::npos) << run.host;
    // About once a second after the first frame: the run ends soon after the third, never one per frame.
    EXPECT_GE(count(run.host, "feedback decode="), 3u) << run.host;
    EXPECT_LE(count(run.host, "feedback decode="), 9u) << run.host;
}

// A PC that changes its monitor for a fit: a new ready record and stream
// with a new epoch. One that keeps another aspect is asked once more, then
// the viewer shows the picture in its own aspect; the picture goes on.
TEST(WindowsLinkCommand, AFitThatChangesThePCsMonitor) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "fitted", {}, kCeiling + " --window 1280x800", "--fit-geometry 1280x800", "",
                              {viewerSays("viewer: 컴퓨터가 지원하는 화면 비율을 적용했어요.\n")});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_EQ(count(run.host, "fit 1280x800\n"), 1u) << run.host;
    EXPECT_NE(run.viewer.find("viewer: 컴퓨터가 지원하는 화면 비율을 적용했어요.\n"), std::string::npos) << run.viewer;

    auto wrong = runInNamespace(dir, "aspect", {}, kCeiling + " --window 1280x800", "--fit-geometry 1280x720", "",
                                {hostSays("fit 1280x800\n", 2),
                                 viewerSays("viewer: 컴퓨터 모니터가 맞는 해상도를 제공하지 않아 원래 비율로 표시해요.\n"),
                                 hostSays("feedback decode=", 3, "fit 1280x800\n")});
    ASSERT_TRUE(wrong.status) << wrong.viewer;
    EXPECT_EQ(*wrong.status, 0) << wrong.viewer;
    EXPECT_EQ(count(wrong.host, "fit 1280x800\n"), 2u) << "one correction: " << wrong.host;
    const auto kept = wrong.viewer.find("viewer: 컴퓨터 모니터가 맞는 해상도를 제공하지 않아 원래 비율로 표시해요.\n");
    ASSERT_NE(kept, std::string::npos) << wrong.viewer;
    // The decode feedback needs a shown picture: it goes on under the new epochs.
    const auto second = wrong.host.rfind("fit 1280x800\n");
    EXPECT_GE(count(wrong.host.substr(second), "feedback decode="), 3u) << wrong.host;
}

// Automatic video that chooses the bitrate only, switched off: the PC is
// asked for the limits as fixed values.
TEST(WindowsLinkCommand, TheAutomaticBitrateSwitchedOff) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "bitrate", {}, kCeiling + " --pc-automatic-bitrate off", "", "",
                              {hostSays("configure 2560 60 10000000\n"), viewerSays("viewer: 화질 설정을 적용했어요.\n")});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    const auto automatic = run.host.find("configure 2560 60 10000000 automatic\n");
    const auto off = run.host.find("configure 2560 60 10000000\n");
    ASSERT_NE(automatic, std::string::npos) << run.host;
    ASSERT_NE(off, std::string::npos) << run.host;
    EXPECT_LT(automatic, off);
    EXPECT_NE(run.viewer.find("viewer: 화질 설정을 적용했어요.\n"), std::string::npos) << run.viewer;
}

// One encoder field from the command line, read back as asked and otherwise;
// the PC's automatic choice shown meanwhile.
TEST(WindowsLinkCommand, AnAdvancedSettingOfThePC) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "advanced", {}, kCeiling + " --pc-advanced quality=80", "", "",
                              {hostSays("configure advanced quality=80\n"), viewerSays("viewer: 고급 설정이 적용됐어요.\n"),
                               viewerSays("viewer: pc automatic 긴 변 2560px · 60 FPS · 9.0 Mbps\n")});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.host.find("configure advanced quality=80\n"), std::string::npos) << run.host;
    EXPECT_NE(run.viewer.find("viewer: 고급 설정을 적용하고 있어요.\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: 고급 설정이 적용됐어요.\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: pc automatic 긴 변 2560px · 60 FPS · 9.0 Mbps\n"), std::string::npos) << run.viewer;

    auto other = runInNamespace(dir, "readback", {}, kCeiling + " --pc-advanced quality=80", "--advanced-readback 70", "",
                                {viewerSays("viewer: 설정을 적용하지 못했어요. 기존 값을 확인해 주세요.\n")});
    ASSERT_TRUE(other.status) << other.viewer;
    EXPECT_EQ(*other.status, 0) << other.viewer;
    EXPECT_NE(other.viewer.find("viewer: 설정을 적용하지 못했어요. 기존 값을 확인해 주세요.\n"), std::string::npos) << other.viewer;
    EXPECT_EQ(other.viewer.find("연결 종료"), std::string::npos) << "the session goes on: " << other.viewer;
}

// Another monitor and the desktop's UI scale from the command line; a PC
// that refuses the video settings and fails the fit.
TEST(WindowsLinkCommand, TheMonitorTheScaleAndThePCsRefusals) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "scale", {}, kCeiling + " --pc-display 1 --desktop-scale compact",
                              "--desktop-scale-version 2 --fit-result matched", "",
                              {hostSays("fit 1280x720 compact\n"), viewerSays("viewer: 화면 비율과 UI 크기를 적용했어요.\n"),
                               hostSays("configure 2560 60 10000000 automatic display 1\n")});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    // The first fit carries the viewer's own scale (large); the chosen one follows.
    EXPECT_NE(run.host.find("fit 1280x720 compact\n"), std::string::npos) << run.host;
    EXPECT_NE(run.viewer.find("viewer: 화면 비율과 UI 크기를 적용했어요.\n"), std::string::npos) << run.viewer;
    // The monitor under automatic video: the limits with that display.
    EXPECT_NE(run.host.find("configure 2560 60 10000000 automatic display 1\n"), std::string::npos) << run.host;

    auto refused = runInNamespace(dir, "refused", {}, kCeiling + " --pc-video 1280,30,5000000", "--refuse-video --fit-result failed", "",
                                  {hostSays("configure 1280 30 5000000 automatic\n"),
                                   viewerSays("viewer: PC가 화면 설정을 적용하지 못했어요. 현재 화면을 유지해요.\n"),
                                   hostSays("fit 1280x720\n"),
                                   viewerSays("viewer: PC 화면 설정을 변경하지 못했어요. 현재 화면을 유지해요.\n")});
    ASSERT_TRUE(refused.status) << refused.viewer;
    EXPECT_EQ(*refused.status, 0) << refused.viewer;
    EXPECT_NE(refused.host.find("configure 1280 30 5000000 automatic\n"), std::string::npos) << refused.host;
    EXPECT_NE(refused.viewer.find("viewer: PC가 화면 설정을 적용하지 못했어요. 현재 화면을 유지해요.\n"), std::string::npos) << refused.viewer;
    EXPECT_EQ(refused.viewer.find("viewer: pc video "), std::string::npos) << "nothing applied: " << refused.viewer;
    EXPECT_NE(refused.host.find("fit 1280x720\n"), std::string::npos) << refused.host;
    EXPECT_NE(refused.viewer.find("viewer: PC 화면 설정을 변경하지 못했어요. 현재 화면을 유지해요.\n"), std::string::npos) << refused.viewer;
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

// A link that cannot work says what to do: one of an earlier pairing (the PC
// answers, but not with the link's key), and one whose PC takes no connections.
TEST(WindowsLinkCommand, AStaleLinkAndAPCNotListeningSayWhatToDo) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    struct Row {
        const char* name;
        std::function<void(WindowsRemoteClient::WindowsPairing&)> change;
        const char* text;
    };
    const std::vector<Row> rows = {
        {"stale", [](auto& p) { p.key = "0123456789abcdef0123456789abcdef"; },
         "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요."},
        // Nothing listens on the discard port in the namespace.
        {"closed", [](auto& p) { p.port = 9; },
         "컴퓨터가 연결을 받고 있지 않아요. 컴퓨터에서 조르빅이 실행 중인지 확인하고 새 연결 정보를 받아 주세요."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto run = runInNamespace(dir, row.name, [&](const std::string& text) {
            auto pairing = WindowsRemoteClient::WindowsPairing::parse(text);
            row.change(pairing);
            return WindowsRemoteClient::pairingLink(pairing);
        });
        ASSERT_TRUE(run.status) << run.viewer;
        if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
        EXPECT_EQ(*run.status, 1) << run.viewer;
        EXPECT_NE(run.viewer.find(std::string("viewer: ending the session: the connection failed: ") + row.text), std::string::npos)
            << run.viewer;
        // The library's words stay in the log, out of what the person reads.
        std::istringstream lines(run.viewer);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("viewer: ")) continue;
            EXPECT_EQ(line.find("tls_handshake_failed"), std::string::npos) << line;
            EXPECT_EQ(line.find("Connection refused"), std::string::npos) << line;
        }
    }
}

// Without a window the PC's own stream is decoded and counted in each mode,
// and --seconds ends the run.
TEST(WindowsLinkCommand, HeadlessShowsThePCsStreamInEachMode) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    struct Row {
        const char* name;
        const char* viewerArgs;
        const char* hostArgs;
        const char* lastMode; // the mode of the last hello
    };
    const std::vector<Row> rows = {
        {"headless-s2", "--headless --seconds 4", "--mode s2", " mode=sillWebRTC"},
        {"headless-realtime", "--headless --seconds 6 --pc-mode realtime", "--mode follow", " mode=realtimeHEVC"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto run = runInNamespace(dir, row.name, {}, row.viewerArgs, row.hostArgs);
        ASSERT_TRUE(run.status) << run.viewer;
        if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
        EXPECT_EQ(*run.status, 0) << run.viewer;
        EXPECT_NE(run.viewer.find("viewer: first frame "), std::string::npos) << run.viewer;
        EXPECT_NE(run.viewer.find("viewer: ending the session: the session's time is up\n"), std::string::npos) << run.viewer;
        const auto shown = run.viewer.find("  frames shown ");
        ASSERT_NE(shown, std::string::npos) << run.viewer;
        const auto open = run.viewer.find(" (", shown);
        ASSERT_NE(open, std::string::npos);
        EXPECT_GE(std::stol(run.viewer.substr(open + 2)), 30) << lineAt(run.viewer, shown);
        const auto hello = run.host.rfind("viewer hello session=");
        ASSERT_NE(hello, std::string::npos) << run.host;
        EXPECT_TRUE(lineAt(run.host, hello).ends_with(row.lastMode)) << run.host;
        // The keyframe nudge stays a nudge once pictures come: not one request every 2-3 s.
        EXPECT_LE(count(run.host, "signed kind=windows-sill-keyframe"), 4u) << run.host;
    }
}

// --type: the text reaches the PC as its text input, once, on the reliable channel.
TEST(WindowsLinkCommand, TypedTextReachesThePC) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    const auto record = dir / "typed.jsonl";
    auto run = runInNamespace(dir, "typed", {}, kCeiling + " --type 'héllo PC'", "--record '" + record.string() + "'", "",
                              {viewerSays("viewer: typed 9 bytes to the pc\n"), fileHolds(record, "\"kind\":\"textInput\"")});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: typed 9 bytes to the pc\n"), std::string::npos) << run.viewer;
    std::ifstream in(record);
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"kind\":\"textInput\"") == std::string::npos) continue;
        EXPECT_NE(line.find("\"label\":\"control-reliable\""), std::string::npos) << line;
        texts.push_back(line);
    }
    // Once, the text as typed.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("\"text\":\"héllo PC\",\"textBytes\":9}"), std::string::npos) << texts[0];
}

// --s1-entries with a PC: each entry goes as the PC controller's report and
// the PC's answer is printed, one after another, as for a Mac host.
TEST(WindowsLinkCommand, ReportEntriesReachThePC) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    const auto entries = dir / "entries.jsonl";
    {
        std::ofstream out(entries);
        out << R"({"reportID":"0C0FFEE0-1111-4222-8333-444455556666","sequence":1,"payload":{"note":"one"}})" << "\n"
            << R"({"reportID":"0C0FFEE0-1111-4222-8333-444455556666","sequence":2,"payload":"two"})" << "\n";
    }
    auto run = runInNamespace(dir, "reports", {}, kCeiling + " --s1-entries '" + entries.string() + "'", "", "",
                              {viewerSays("viewer: s1_ack report=0C0FFEE0-1111-4222-8333-444455556666 sequence=2 saved=true\n")});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    const auto first = run.viewer.find("viewer: s1_ack report=0C0FFEE0-1111-4222-8333-444455556666 sequence=1 saved=true\n");
    const auto second = run.viewer.find("viewer: s1_ack report=0C0FFEE0-1111-4222-8333-444455556666 sequence=2 saved=true\n");
    ASSERT_NE(first, std::string::npos) << run.viewer;
    ASSERT_NE(second, std::string::npos) << run.viewer;
    EXPECT_LT(first, second);
}

// --thumbnail: the session's thumbnail of the PC's screen is saved as a PNG
// that reads back at the size the viewer names.
TEST(WindowsLinkCommand, TheThumbnailOfThePCsScreen) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    const auto file = dir / "thumbnail.png";
    auto run = runInNamespace(dir, "thumbnail", {}, "--seconds 5 --thumbnail '" + file.string() + "'");
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    const auto said = run.viewer.find("viewer: thumbnail ");
    ASSERT_NE(said, std::string::npos) << run.viewer;
    const std::string line = lineAt(run.viewer, said);
    EXPECT_TRUE(line.ends_with(" saved to " + file.string())) << line;
    std::ifstream in(file, std::ios::binary);
    const Platform::Bytes png{std::istreambuf_iterator<char>(in), {}};
    Platform::Image::PNGLimits limits;
    limits.maxBytes = 16 << 20;
    const auto image = Platform::Image::decodePNG(Platform::ByteView(png.data(), png.size()), limits);
    ASSERT_TRUE(image) << "not a PNG: " << png.size() << " bytes";
    EXPECT_GT(image->width, 0u);
    EXPECT_NE(line.find(" " + std::to_string(image->width) + "x" + std::to_string(image->height) + " "), std::string::npos) << line;
}

// Minimised for longer than the background grace, the session stops; shown
// again, the window reconnects to the same PC (a second hello) and its picture
// comes back, and the run ends as asked, not as a failure. A bare Xvfb has no
// window manager: the window's WM_STATE is set as one would set it.
TEST(WindowsLinkCommand, AMinimisedWindowReconnectsWhenShownAgain) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    const char* tool = std::getenv("ZORVIK_WINDOW_STATE_TOOL");
    if (!tool || !*tool) GTEST_SKIP() << "ZORVIK_WINDOW_STATE_TOOL names no window-state tool";
    Testing::TempDir dir("windows-link-command");
    const std::string out = (dir / "minimised.viewer").string(), states = (dir / "states").string();
    // After the first frame: minimised for 62 s (the grace is 60 s), then shown again. Bounded waits.
    const std::string script = "(i=0; while ! grep -q 'first frame' '" + out + "' 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; "
                               "sleep 1; python3 '" + tool + "' iconic; sleep 62; python3 '" + tool + "' normal) > '" + states + "' 2>&1 &";
    // The second connection's status after the expiry and the second hello end the run (the ceiling: 240 s).
    auto run = runInNamespace(dir, "minimised", {}, "--seconds 240", "", script,
                              {viewerSays("viewer: 연결됨\n", 1, "session_stop reason=background_expired"),
                               hostSays("viewer hello session=", 2)});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    const std::string changed = readText(states);
    ASSERT_NE(changed.find(" iconic\n"), std::string::npos) << changed;
    ASSERT_NE(changed.find(" normal\n"), std::string::npos) << changed;
    EXPECT_EQ(*run.status, 0) << run.viewer;
    const auto expired = run.viewer.find("session_stop reason=background_expired connected=true first_frame=true");
    ASSERT_NE(expired, std::string::npos) << run.viewer;
    EXPECT_EQ(run.viewer.find("ending the session: the connection failed"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: 연결됨\n", expired), std::string::npos) << "the picture after the reconnect: " << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: ending the session: its end file is there\n", expired), std::string::npos) << run.viewer;
    const auto first = run.host.find("viewer hello session=");
    ASSERT_NE(first, std::string::npos) << run.host;
    EXPECT_NE(run.host.find("viewer hello session=", first + 1), std::string::npos) << "a second hello: " << run.host;
}

// The PC's side features from the command line against the double: the
// curtain raised and its sound kept off its own speakers, the screen switched
// off with the session kept for files, and clipboard text both ways.
TEST(WindowsLinkCommand, TheCurtainAndThePCsOwnSpeakers) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "curtain", {}, kCeiling + " --curtain on --pc-sound off", "--curtain --sound-output", "",
                              {hostSays("curtain on\n"), viewerSays("viewer: curtain on\n"), hostSays("sound output isolated\n"),
                               viewerSays("viewer: pc sound off: the PC's speakers are silent\n")});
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
    auto run = runInNamespace(dir, "screen", {}, kCeiling + " --pc-screen off", "", "", {viewerSays("viewer: 파일 연결됨\n")});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    const auto off = run.viewer.find("viewer: 파일 연결됨\n");
    ASSERT_NE(off, std::string::npos) << run.viewer;
    // The session goes on after it and ends as asked, not with a failure.
    EXPECT_NE(run.viewer.find("viewer: ending the session: its end file is there\n", off), std::string::npos) << run.viewer;
    EXPECT_EQ(run.viewer.find("session_failure"), std::string::npos) << run.viewer;
}

TEST(WindowsLinkCommand, ClipboardTextBothWays) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    // xclip reads this computer's clipboard while the viewer owns it, and owns it for the other way.
    const bool xclip = std::system("command -v xclip >/dev/null 2>&1") == 0;
    const fs::path pasted = dir / "from.pasted";
    // Reads until the text is there or the viewer (which owns the clipboard) ends its session, with one read
    // after that; 120 s of reads 0.1 s apart at most.
    const std::string ended = (dir / "from.viewer").string();
    const std::string reader = "(i=0; while [ $i -lt 1200 ]; do grep -q 'ending the session' '" + ended + "' 2>/dev/null && i=1200; "
                               "t=$(timeout 5 xclip -o -selection clipboard 2>/dev/null); "
                               "if [ \"$t\" = 'from the pc' ]; then printf '%s' \"$t\" > '" + pasted.string() + "'; break; fi; "
                               "sleep 0.1; i=$((i+1)); done) & r=$!";
    std::vector<Awaited> fromSeen{viewerSays("viewer: clipboard from the pc: from the pc\n")};
    if (xclip) fromSeen.push_back(fileHolds(pasted, "from the pc"));
    auto from = runInNamespace(dir, "from", {}, kCeiling + " --clipboard-from-pc", "--clipboard 'from the pc'", xclip ? reader : "",
                               fromSeen);
    ASSERT_TRUE(from.status) << from.viewer;
    if (*from.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*from.status, 0) << from.viewer;
    EXPECT_NE(from.viewer.find("viewer: clipboard from the pc: from the pc\n"), std::string::npos) << from.viewer;
    if (!xclip) GTEST_SKIP() << "no xclip here to read and own this computer's clipboard";
    EXPECT_EQ(readText(pasted), "from the pc") << "the PC's text is on this computer's clipboard";
    // xclip owns the clipboard until the script ends it; the viewer starts once it answers with the text.
    auto to = runInNamespace(dir, "to", {}, kCeiling + " --clipboard-to-pc", "--clipboard 'from the pc'",
                             "printf 'to the pc' | xclip -quiet -selection clipboard > /dev/null 2>&1 & r=$!; i=0; "
                             "until [ \"$(timeout 5 xclip -o -selection clipboard 2>/dev/null)\" = 'to the pc' ] || [ $i -ge 600 ]; "
                             "do sleep 0.1; i=$((i+1)); done",
                             {hostSays("clipboard received 9 bytes\n"), viewerSays("viewer: PC에 클립보드를 보냈어요.\n")});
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


// The screen mode from the command line: the PC that follows the hello's mode
// is reconnected into the one chosen.
TEST(WindowsLinkCommand, APCModeReconnectsIntoIt) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "mode", {}, kCeiling + " --pc-mode realtime", "--mode follow", "",
                              {viewerSays("viewer: 선택한 화면 모드를 준비하고 있어요.\n"),
                               viewerSays("viewer: 선택한 화면 모드로 다시 연결하고 있어요.\n"), hostSays(" mode=realtimeHEVC\n")});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: 선택한 화면 모드를 준비하고 있어요.\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: 선택한 화면 모드로 다시 연결하고 있어요.\n"), std::string::npos) << run.viewer;
    const auto first = run.host.find("viewer hello session=");
    ASSERT_NE(first, std::string::npos) << run.host;
    EXPECT_TRUE(lineAt(run.host, first).ends_with(" mode=sillWebRTC")) << run.host;
    const auto second = run.host.find("viewer hello session=", first + 1);
    ASSERT_NE(second, std::string::npos) << run.host;
    // Realtime goes on the wire as "realtimeHEVC", which the double plays as its testS.
    EXPECT_TRUE(lineAt(run.host, second).ends_with(" mode=realtimeHEVC")) << run.host;
    EXPECT_EQ(run.viewer.find("영상 설정 규격"), std::string::npos) << run.viewer;
}

// The chroma from the command line against a PC that offers the choice: 4:4:4
// is stored and reaches the PC in the hello of the reconnect it causes.
TEST(WindowsLinkCommand, AChromaChoiceReconnectsWithIt) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    auto decodes = std::make_shared<std::promise<bool>>();
    auto answer = decodes->get_future();
    WindowsRemoteClient::VideoChromaCapability::check([decodes](bool ok) { decodes->set_value(ok); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !answer.get())
        GTEST_SKIP() << "this computer decodes no 4:4:4 HEVC stream, so the viewer offers no chroma choice";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "chroma", {}, kCeiling + " --chroma 444", "--mode follow --chroma", "",
                              {viewerSays("viewer: chroma 4:4:4\n"), hostSays("viewer hello chroma=444\n")});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    EXPECT_NE(run.viewer.find("viewer: chroma 4:4:4\n"), std::string::npos) << run.viewer;
    const auto first = run.host.find("viewer hello session=");
    ASSERT_NE(first, std::string::npos) << run.host;
    const auto second = run.host.find("viewer hello session=", first + 1);
    ASSERT_NE(second, std::string::npos) << "one reconnect: " << run.host;
    EXPECT_EQ(run.host.find("viewer hello chroma="), run.host.find("viewer hello chroma=", second)) << run.host;
    EXPECT_NE(run.host.find("viewer hello chroma=444\n", second), std::string::npos) << run.host;
    EXPECT_EQ(run.host.find("viewer hello session=", second + 1), std::string::npos) << "no third hello: " << run.host;
}

// The screen mode chosen for a PC in one run is what the next run of the same
// PC (its key kept in a file, the same settings folder) starts from: the
// low-latency choice reads back as "sillWebRTC", which the PC then runs.
TEST(WindowsLinkCommand, TheNextRunStartsFromTheStoredMode) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    std::ofstream(dir / "pc.key") << Platform::base64Encode(Platform::Crypto::Ed25519PrivateKey::generate().rawRepresentation()) << "\n";
    const std::string host = "--mode follow --key-file '" + (dir / "pc.key").string() + "'";
    auto first = runInNamespace(dir, "chosen", {}, kCeiling + " --pc-mode realtime", host, "",
                                {viewerSays("viewer: 선택한 화면 모드로 다시 연결하고 있어요.\n"), hostSays(" mode=realtimeHEVC\n")});
    ASSERT_TRUE(first.status) << first.viewer;
    if (*first.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    ASSERT_EQ(*first.status, 0) << first.viewer;
    ASSERT_NE(first.viewer.find("viewer: 선택한 화면 모드로 다시 연결하고 있어요.\n"), std::string::npos) << first.viewer;

    auto next = runInNamespace(dir, "stored", {}, "--seconds 4", host);
    ASSERT_TRUE(next.status) << next.viewer;
    EXPECT_EQ(*next.status, 0) << next.viewer << next.host;
    EXPECT_EQ(next.viewer.find("컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요."), std::string::npos) << next.viewer;
    EXPECT_NE(next.viewer.find("viewer: 연결됨\n"), std::string::npos) << next.viewer;
    const auto hello = next.host.find("viewer hello session=");
    ASSERT_NE(hello, std::string::npos) << next.host;
    EXPECT_TRUE(lineAt(next.host, hello).ends_with(" mode=sillWebRTC")) << next.host;
    EXPECT_EQ(next.host.find("viewer hello session=", hello + 1), std::string::npos) << "no mode reconnect: " << next.host;
}

// --stats in a PC's session: the four lines of the latency summary each second.
TEST(WindowsLinkCommand, StatisticsEverySecond) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "stats", {}, kCeiling + " --stats", "", "", {viewerSays("stats: 전체 화면 지연 미측정\n", 5)});
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    std::istringstream lines(run.viewer);
    std::vector<std::string> stats;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("stats: ")) stats.push_back(line);
    int groups = 0;
    for (std::size_t i = 0; i + 3 < stats.size(); ++i) {
        if (!stats[i].starts_with("stats: 연결 왕복 RTT ") && !stats[i].starts_with("stats: 앱 응답 왕복 ")) continue;
        EXPECT_TRUE(stats[i + 1].starts_with("stats: 인코딩 ")) << stats[i + 1];
        EXPECT_NE(stats[i + 1].find(" · 전송 대기 "), std::string::npos) << stats[i + 1];
        EXPECT_TRUE(stats[i + 2].starts_with("stats: 디코딩 ")) << stats[i + 2];
        EXPECT_NE(stats[i + 2].find(" · 표시 요청 대기 "), std::string::npos) << stats[i + 2];
        EXPECT_EQ(stats[i + 3], "stats: 전체 화면 지연 미측정");
        ++groups;
    }
    // One group a second from the connection on, the run ends after the fifth (the connection's own seconds on
    // a loaded machine add some, never one per loop turn).
    EXPECT_GE(groups, 5) << run.viewer;
    EXPECT_LE(groups, 40) << run.viewer;
}

// This computer's game pad reaches the PC: a uinput pad stands in for it.
TEST(WindowsLinkCommand, TheLocalGamePadReachesThePC) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    std::string why;
    Platform::XInput::GamepadNodes nodes;
    nodes.uhid = "/nonexistent/uhid"; // the uinput backend: an evdev node the viewer finds
    auto pad = Platform::XInput::VirtualGamepad::create(
        Platform::XInput::GamepadDeviceProperties{{0x05}, "Zorvik Test Pad", "Zorvik", 0x5a4b, 9, 1, 1, 5, "Virtual"}, &why, nodes);
    if (!pad) GTEST_SKIP() << "/dev/uinput does not open here: " << why;
    Testing::TempDir dir("windows-link-command");
    const auto record = dir / "rec.jsonl";
    // A after the first frame, held a second, then let go.
    std::atomic<bool> done{false};
    std::thread presser([&] {
        std::vector<std::uint8_t> report(20, 0);
        report[1] = 0x14;
        for (int i = 0; i < 600 && !done; ++i) {
            if (readText(dir / "pad.viewer").find("first frame") != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                report[3] = 0x10;
                pad->send(report);
                std::this_thread::sleep_for(std::chrono::seconds(1));
                report[3] = 0;
                pad->send(report);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto run = runInNamespace(dir, "pad", {}, kCeiling + " --gamepad auto", "--mode follow --record '" + record.string() + "'", "",
                              {viewerSays("viewer: virtual Xbox controller connected\n"),
                               Awaited{Awaited::file, "gamepad output=native buttons=0x0000\n", 1,
                                       "gamepad output=native buttons=0x0001\n", record}});
    done = true;
    presser.join();
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer;
    const auto rec = readText(record);
    const auto pressed = rec.find("gamepad output=native buttons=0x0001\n");
    ASSERT_NE(pressed, std::string::npos) << rec;
    EXPECT_NE(rec.find("gamepad output=native buttons=0x0000\n", pressed), std::string::npos) << rec;
    EXPECT_NE(run.viewer.find("viewer: virtual Xbox controller connected\n"), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("gamepad_delivery "), std::string::npos) << run.viewer;
    EXPECT_NE(run.viewer.find("native_active_sent="), std::string::npos) << run.viewer;
}

// The user at the PC withdraws control and the clipboard mid-session: the
// viewer takes the update and shows the new grants.
TEST(WindowsLinkCommand, APermissionUpdateFromThePC) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-link-command");
    auto run = runInNamespace(dir, "permissions", {}, kCeiling,
                              "--clipboard 'from the pc' --permissions-after 2 "
                                  "'{\"view\":true,\"control\":false,\"audio\":true,\"clipboard\":false,\"fileRead\":false,"
                                  "\"fileWrite\":false}'",
                              "",
                              {viewerSays("viewer: pc permissions: view=on control=off audio=on clipboard=off fileRead=off fileWrite=off\n")});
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
    // The checks end the session once the tone has been heard; the 60 s are for a hang.
    auto run = runInNamespace(dir, "tone", {}, "--session-check --expect-tone 440 --seconds 60",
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

// A PC beyond the viewer's network: the viewer's namespace is a private
// network behind an nftables masquerade, the public one between runs the
// local services' STUN responder on port 3478 (the port the client's STUN
// setting names), and the PC's namespace has no route back to the private
// network. Only the viewer's server-reflexive candidate, the NAT's outside
// address, can reach the PC.
TEST(WindowsLinkCommand, APCBeyondANATIsReachedThroughTheServerReflexiveCandidate) {
    if (!namespacesHere()) GTEST_SKIP() << "no user and network namespaces here (unshare -rn)";
    for (const char* tool : {"nft", "nsenter"})
        if (std::system((std::string("PATH=/usr/sbin:/sbin:/usr/bin:/bin command -v ") + tool + " >/dev/null").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed";
    const char* services = std::getenv("ZORVIK_LOCAL_SERVICES");
    ASSERT_TRUE(services) << "ZORVIK_LOCAL_SERVICES names the local services";
    Testing::TempDir dir("windows-link-nat");
    const std::string zorvik = std::getenv("ZORVIK_EXECUTABLE");
    const std::string hostDouble = std::getenv("ZORVIK_WINDOWS_HOST_DOUBLE");
    // The program's own property list with the STUN responder as its only STUN server.
    const fs::path info = fs::path(zorvik).parent_path() / "Info.json";
    auto plist = Platform::Json::parse(readText(info));
    plist.set("WindowsSTUNHost3478", std::string("10.99.0.1"));
    plist.set("WindowsSTUNHost19302", std::string());
    const fs::path ownInfo = dir / "Info.json";
    Platform::Files::writeFileAtomically(ownInfo, Platform::view(Platform::Json::write(plist)));
    const std::string d = dir.path().string() + "/nat";
    const std::string script =
        "PATH=/usr/sbin:/sbin:/usr/bin:/bin\n"
        "ip link set lo up || exit 3\n"
        "unshare -n sleep 300 & v=$!\n"
        "unshare -n sleep 300 & p=$!\n"
        "trap 'kill $v $p 2>/dev/null' EXIT\n"
        "me=$(readlink /proc/$$/ns/net); i=0\n"
        "while { [ \"$(readlink /proc/$v/ns/net)\" = \"$me\" ] || [ \"$(readlink /proc/$p/ns/net)\" = \"$me\" ]; } && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done\n"
        // The viewer's private network 192.168.77.0/24 and the public one 10.99.0.0/24 with the PC.
        "{ ip link add zn-private type veth peer name eth0 netns $v && ip link add zn-public type veth peer name eth0 netns $p &&\n"
        "  ip addr add 192.168.77.1/24 dev zn-private && ip link set zn-private up &&\n"
        "  ip addr add 10.99.0.1/24 dev zn-public && ip link set zn-public up &&\n"
        "  nsenter -t $v -n sh -c 'ip link set lo up && ip addr add 192.168.77.2/24 dev eth0 && ip link set eth0 up && ip route add default via 192.168.77.1' &&\n"
        "  nsenter -t $p -n sh -c 'ip link set lo up && ip addr add 10.99.0.2/24 dev eth0 && ip link set eth0 up' &&\n"
        "  echo 1 > /proc/sys/net/ipv4/ip_forward; } > '" + d + ".net' 2>&1 || exit 3\n"
        // A link is running only once the kernel's link watch has seen its carrier, which
        // may take up to a second; an ICE agent made before then leaves the link out.
        "running() { \"$@\" ip -o link show \"$dev\" | grep -q 'state UP'; }\n"
        "i=0; while [ $i -lt 100 ] && ! { dev=zn-private running && dev=zn-public running && dev=eth0 running nsenter -t $v -n &&\n"
        "  dev=eth0 running nsenter -t $p -n; }; do sleep 0.1; i=$((i+1)); done\n"
        // Forwarded traffic takes the NAT's outside address, and so does what the
        // private side sends to this namespace's own STUN responder.
        "nft -f - >> '" + d + ".net' 2>&1 <<'RULES' || exit 5\n"
        "table ip zorvik_nat {\n"
        "  chain outward { type nat hook postrouting priority 100; ip saddr 192.168.77.0/24 oifname \"zn-public\" counter masquerade; }\n"
        "  chain inward { type nat hook input priority 100; ip saddr 192.168.77.0/24 counter snat to 10.99.0.1; }\n"
        "}\n"
        "RULES\n"
        "'" + services + "' --port 0 --state '" + d + ".services' --stun-port 3478 --stun-address 10.99.0.1 > '" + d + ".stun' 2>&1 &\n"
        "s=$!\n"
        "i=0; while ! grep -q '^serving until' '" + d + ".stun' && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
        "grep -q '^stun 10.99.0.1:3478$' '" + d + ".stun' || { kill $s; exit 6; }\n"
        "nsenter -t $v -n Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>'" + d + ".display' >'" + d + ".xvfb' 2>&1 &\n"
        "x=$!\n"
        "i=0; while [ ! -s '" + d + ".display' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
        "[ -s '" + d + ".display' ] || { kill $x $s; exit 4; }\n"
        "nsenter -t $p -n '" + hostDouble + "' --listen 10.99.0.2:0 --link-file '" + d + ".link' --mode s2 > '" + d + ".host' 2>&1 &\n"
        "h=$!\n"
        "i=0; while [ ! -s '" + d + ".viewer-link' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
        "mkdir -p -m 700 '" + (dir / "run").string() + "'\n"
        "nsenter -t $v -n env ZORVIK_INFO_PLIST='" + ownInfo.string() + "' XDG_RUNTIME_DIR='" + (dir / "run").string() + "' XDG_CONFIG_HOME='" + (dir / "config").string() +
        "' LIBGL_ALWAYS_SOFTWARE=1 '" + zorvik + "' viewer --windows-link '" + d + ".viewer-link' --state '" + d +
        ".state' --display \":$(cat '" + d + ".display')\" --seconds 10 --screenshot '" + d + ".png' > '" + d + ".viewer' 2>&1\n"
        "rc=$?\n"
        "nft list table ip zorvik_nat > '" + d + ".nft' 2>&1\n"
        "kill $h; wait $h; kill $x; wait $x; kill $s; wait $s\n"
        "exit $rc\n";
    auto run = runScript(dir, "nat", script);
    ASSERT_TRUE(run.status) << run.viewer;
    if (*run.status == 3) GTEST_SKIP() << "the namespaces' links cannot be made here: " << readText(dir / "nat.net");
    ASSERT_NE(*run.status, 5) << "nftables refused the NAT: " << readText(dir / "nat.net");
    ASSERT_NE(*run.status, 6) << "no STUN responder on 10.99.0.1:3478: " << readText(dir / "nat.stun");
    ASSERT_NE(*run.status, 4) << "no Xvfb in the viewer's namespace";
    EXPECT_EQ(*run.status, 0) << run.viewer << run.host;
    EXPECT_NE(run.viewer.find("viewer: first frame "), std::string::npos) << run.viewer;
    // The PC's agent chose the viewer's candidate of the NAT's outside address, which only STUN could tell.
    const auto pair = run.host.rfind("ice pair ");
    ASSERT_NE(pair, std::string::npos) << run.host;
    const std::string path = lineAt(run.host, pair);
    EXPECT_NE(path.find(" remote=srflx 10.99.0.1:"), std::string::npos) << run.host;
    EXPECT_NE(path.find("local=host 10.99.0.2:"), std::string::npos) << run.host;
    // The masquerade carried the session.
    const std::string nft = readText(dir / "nat.nft");
    static const std::regex masqueraded("counter packets ([0-9]+) bytes [0-9]+ masquerade");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(nft, m, masqueraded)) << nft;
    EXPECT_GT(std::stol(m[1]), 0) << nft;
    expectThePCsStrip(dir / "nat.png");
}

} // namespace
