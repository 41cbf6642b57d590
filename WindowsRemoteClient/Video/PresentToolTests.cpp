// zorvik-windows-wire present from outside: a capture of the PC's messages
// through the receiver into the paced display and the realtime decoder, in
// the tool's virtual time.
#include "WindowsRemoteClient/Video/tests/VideoTestStream.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Video/HEVCDecoder.h"

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace WindowsTestStream;

namespace {
void writeCapture(const std::filesystem::path& path, const std::vector<Bytes>& messages) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& m : messages) {
        Bytes length;
        Platform::appendBE32(length, std::uint32_t(m.size()));
        out.write(reinterpret_cast<const char*>(length.data()), 4);
        out.write(reinterpret_cast<const char*>(m.data()), std::streamsize(m.size()));
    }
}
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
const char* kOffer = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

struct Result {
    int status = -1;
    std::uint64_t ticks = 0, shown = 0;
    std::string output;
};
Result present(const Testing::TempDir& dir, const std::string& capture, const std::string& arguments) {
    Testing::Child tool({"/bin/sh", "-c",
                         std::string(ZORVIK_WINDOWS_WIRE) + " present --offer " + kOffer + " " + arguments + " < " +
                             (dir / capture).string() + " 2>&1"},
                        dir / (capture + ".txt"));
    Result r;
    auto status = tool.wait(std::chrono::seconds(120));
    if (!status) return r;
    r.status = *status;
    r.output = tool.output();
    std::smatch m;
    if (std::regex_search(r.output, m, std::regex("ticks=(\\d+) shown=(\\d+)"))) {
        r.ticks = std::stoull(m[1]);
        r.shown = std::stoull(m[2]);
    }
    return r;
}
} // namespace

TEST(WindowsPresentTool, SixtyFramesASecondOnEverySecondTickOfA120HzLink) {
    const auto& stream = encoded(120, 60);
    const Bytes epoch = Platform::toBytes(kOffer);
    Testing::TempDir dir;
    std::vector<Bytes> paced, realtime;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        paced.push_back(withEpoch(epoch, framed(stream[i])));
        for (auto& p : realtimePieces(epoch, framed(stream[i]), stream[i].key, i + 1)) realtime.push_back(std::move(p));
    }
    writeCapture(dir / "paced.bin", paced);
    writeCapture(dir / "realtime.bin", realtime);
    const std::string hardware =
        Platform::Video::HEVCDecoderSession::hardwareAvailable() ? "decoder hardware=true" : "decoder hardware=false";

    // 2 s of stream, then 4 s more of ticks: the report of the first tick (none
    // came before) and the one 5 s later.
    auto r = present(dir, "paced.bin", "--mode paced --fps 60 --refresh 120 --seconds 6");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(hardware), std::string::npos) << r.output;
    EXPECT_GE(r.ticks, 718u) << r.output;
    EXPECT_LE(r.ticks, 724u) << r.output;
    // Every picture but the first one or two (the run starts with a second) is shown once.
    EXPECT_GE(r.shown, 117u) << r.output;
    EXPECT_LE(r.shown, 120u) << r.output;
    EXPECT_EQ(count(r.output, "stutter_pacing decoded="), 2u) << r.output;
    EXPECT_NE(r.output.find("stutter_intervals stage=display_tick "), std::string::npos);
    EXPECT_NE(r.output.find("stutter_pacing decoder_created actual_hardware="), std::string::npos);

    r = present(dir, "paced.bin", "--mode paced --fps 60 --refresh 120 --seconds 11");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(r.output, "stutter_pacing decoded="), 3u) << "every 5 s\n" << r.output;

    r = present(dir, "realtime.bin", "--mode realtime --fps 60 --refresh 120");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.shown, 120u) << r.output;
    EXPECT_NE(r.output.find(hardware), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("decoder_created actual_hardware="), std::string::npos);
}
