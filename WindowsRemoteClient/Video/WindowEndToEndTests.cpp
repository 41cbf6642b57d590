// The whole Windows path in a window, as a user runs it: zorvik-windows-wire
// lan --show in a Qt window on a private Xvfb against zorvik-windows-host-double
// in each mode, over loopback. The window's grab is the PC's picture, the
// input and the screen switch reach the PC in order, and the session ends as
// a PC ends it.
#include "Platform/Core/Json.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include "testing/WindowsHostDoubleProcess.h"
#include "testing/WindowsPNGCheck.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

namespace {

struct WindowRun {
    std::string mode;
    bool noS2;
    bool switchesScreen; // the hellos agree on session modes
};

void PrintTo(const WindowRun& r, std::ostream* os) { *os << r.mode << (r.noS2 ? " --no-s2" : ""); }

struct Record {
    std::string label, caseKey, kind;
    std::int64_t sequence = -1;
};

std::vector<Record> readRecords(const std::filesystem::path& file) {
    std::vector<Record> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto j = Platform::Json::parse(line);
        Record r{j.find("label")->asString(), j.find("case")->asString(), "", -1};
        if (const auto* k = j.find("kind")) r.kind = k->asString();
        if (const auto* s = j.find("sequence")) r.sequence = s->asInt64();
        out.push_back(r);
    }
    return out;
}

// Where `line` (a whole line) is in the output; npos when it is not.
std::size_t lineAt(const std::string& out, const std::string& line) {
    const auto at = ("\n" + out).find("\n" + line + "\n");
    return at;
}

class WindowsWindowEndToEnd : public ::testing::TestWithParam<WindowRun> {};

} // namespace

TEST_P(WindowsWindowEndToEnd, ShowsThePictureSendsInputSwitchesTheScreenAndEnds) {
    const auto& run = GetParam();
    std::string why;
    auto xvfb = Testing::Xvfb::start(1920, 1200, &why);
    if (!xvfb) {
        ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
        return;
    }
    Testing::TempDir dir;
    std::vector<std::string> hostArgs{"--mode", run.mode, "--record", (dir / "record.jsonl").string(), "--seconds", "300"};
    if (run.noS2) hostArgs.push_back("--no-s2");
    Testing::WindowsHostDoubleProcess host(ZORVIK_WINDOWS_HOST_DOUBLE, dir.path(), hostArgs);
    ASSERT_FALSE(host.port.empty());
    const auto png = dir / "window.png";
    Testing::Child wire({"/bin/sh", "-c",
                         "DISPLAY=" + xvfb->displayName() + " LIBGL_ALWAYS_SOFTWARE=1 exec " + ZORVIK_WINDOWS_WIRE +
                             " lan --address 127.0.0.1 --port " + host.port + " --key-file " + host.keyFile.string() +
                             " --pc-key " + host.pcKey + " --mode " + run.mode + " --show --seconds 2 --png " + png.string()},
                        dir / "wire.txt");
    auto status = wire.wait(std::chrono::seconds(180));
    ASSERT_TRUE(status) << wire.output();
    const std::string out = wire.output();
    EXPECT_EQ(*status, 0) << out << "\n" << host.child->output();

    // The window's grab after the first frame is the PC's picture, strip and number.
    EXPECT_NE(lineAt(out, "frame 1280x720"), std::string::npos) << out;
    if (const char* keep = std::getenv("ZORVIK_GRAB_DIR"))
        std::filesystem::copy_file(png, std::filesystem::path(keep) / ("windows-lan-show-" + run.mode + (run.noS2 ? "-paced" : "") + ".png"),
                                   std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(Testing::windowsDesktopNumberInPNG(png)) << "the grab shows the PC's picture\n" << out;

    // The pointer move goes on "pointer-fast", the click on "control-reliable", one sequence apart.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\ninput sent mouseMove sequence=([0-9]+)\ninput sent leftClick sequence=([0-9]+)\n")))
        << out;
    const std::int64_t move = std::stoll(m[1]), click = std::stoll(m[2]);
    EXPECT_EQ(click, move + 1);
    const auto records = readRecords(dir / "record.jsonl");
    auto find = [&](const std::string& kind) -> const Record* {
        for (const auto& r : records)
            if (r.caseKey == "input" && r.kind == kind) return &r;
        return nullptr;
    };
    const Record* moved = find("mouseMove");
    const Record* clicked = find("leftClick");
    ASSERT_TRUE(moved && clicked) << host.child->output();
    EXPECT_EQ(moved->label, "pointer-fast");
    EXPECT_EQ(moved->sequence, move);
    EXPECT_EQ(clicked->label, "control-reliable");
    EXPECT_EQ(clicked->sequence, move + 1);

    // The screen switch: both requests, each after a releaseAll, and both answers in order.
    std::vector<std::size_t> sharing;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].caseKey == "screenSharing") sharing.push_back(i);
    if (run.switchesScreen) {
        const auto off = lineAt(out, "screen off"), on = lineAt(out, "screen on");
        ASSERT_NE(off, std::string::npos) << out;
        ASSERT_NE(on, std::string::npos) << out;
        EXPECT_LT(off, on);
        ASSERT_EQ(sharing.size(), 2u);
        // Order holds on one channel only: the pointer move on "pointer-fast" may arrive anywhere.
        for (std::size_t at : sharing) {
            EXPECT_EQ(records[at].label, "control-reliable");
            std::optional<std::size_t> previous;
            for (std::size_t i = at; i-- > 0 && !previous;)
                if (records[i].label == "control-reliable") previous = i;
            ASSERT_TRUE(previous);
            EXPECT_EQ(records[*previous].caseKey, "input");
            EXPECT_EQ(records[*previous].kind, "releaseAll");
        }
    } else {
        EXPECT_NE(lineAt(out, "screen switch not negotiated"), std::string::npos) << out;
        EXPECT_TRUE(sharing.empty());
    }

    // The user's end: the PC's sessionEnded, then its closing channel's text.
    const auto ended = lineAt(out, "session ended"), closed = lineAt(out, "원격 기기가 연결을 종료했습니다.");
    ASSERT_NE(ended, std::string::npos) << out;
    ASSERT_NE(closed, std::string::npos) << out;
    EXPECT_LT(ended, closed);
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const Record& r) { return r.caseKey == "endSession"; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowsWindowEndToEnd,
                         ::testing::Values(WindowRun{"standard", false, false}, WindowRun{"s2", false, true},
                                           WindowRun{"s2", true, true}, WindowRun{"testS", false, true}),
                         [](const auto& info) { return info.param.mode + (info.param.noS2 ? "NoS2" : ""); });
