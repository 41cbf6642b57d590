// zorvik-windows-wire show from outside: a capture of the host double's
// picture through the receiver into the stream display in a Qt window on a
// private Xvfb, in each path; the PNG it writes passes the strip check.
#include "WindowsRemoteClient/Video/tests/VideoTestStream.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/RunLoop.h"

#include "testing/ChildProcess.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include "testing/WindowsPCVideo.h"
#include "testing/WindowsPNGCheck.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace WindowsTestStream;

namespace {
// Writes each message behind its length as four big-endian bytes, so 300 bytes are preceded by 00
// 00 01 2C. The messages have no other separator, so a reader must take exactly that many bytes to
// find the next length.
void writeShowCapture(const std::filesystem::path& path, const std::vector<Bytes>& messages) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& m : messages) {
        Bytes length;
        Platform::appendBE32(length, std::uint32_t(m.size()));
        out.write(reinterpret_cast<const char*>(length.data()), 4);
        out.write(reinterpret_cast<const char*>(m.data()), std::streamsize(m.size()));
    }
}
// Used twice: its bytes are the epoch put on every captured message, and the text is the tool's
// --offer argument. The two have to agree.
const char* kShowOffer = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// The host double's own encoder: 1280 x 720, the strip along the bottom.
std::vector<Testing::WindowsPCVideo::Frame> pcFrames(int count) {
    std::vector<Testing::WindowsPCVideo::Frame> out;
    Testing::WindowsPCVideo video([&out](const Testing::WindowsPCVideo::Frame& f) { out.push_back(f); });
    for (int i = 0; i < count; ++i) video.encodeNext();
    // Frames arrive through the callback while the main loop runs. After 60 seconds whatever has
    // come is returned, which is why the caller checks the count.
    Platform::MainActor::loop().runUntil([&] { return int(out.size()) == count; }, std::chrono::seconds(60));
    return out;
}

} // namespace

TEST(WindowsShowTool, EachPathShowsThePCsPictureInAWindow) {
    std::string why;
    auto xvfb = Testing::Xvfb::start(1920, 1200, &why);
    if (!xvfb) {
        ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
        return;
    }
    const auto frames = pcFrames(30);
    ASSERT_EQ(frames.size(), 30u);
    const Bytes epoch = Platform::toBytes(kShowOffer);
    std::vector<Bytes> paced, realtime;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Frame f{frames[i].parameterSets, frames[i].unit, frames[i].key, frames[i].timestamp};
        paced.push_back(withEpoch(epoch, framed(f)));
        // The same frame goes into both captures: as one message behind the epoch for the paced
        // path, and cut into pieces for the realtime one, with frame numbers that start at 1.
        for (auto& p : realtimePieces(epoch, framed(f), f.key, i + 1)) realtime.push_back(std::move(p));
    }
    Testing::TempDir dir;
    writeShowCapture(dir / "paced.bin", paced);
    writeShowCapture(dir / "realtime.bin", realtime);
    // The plain mode reads the realtime capture too, so three modes need only two files. Only the
    // paced mode is expected to print the pacing status.
    struct Case {
        std::string mode, capture;
        bool pacingStatus;
    } cases[] = {{"paced", "paced.bin", true}, {"realtime", "realtime.bin", false}, {"plain", "realtime.bin", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto png = dir / (c.mode + ".png");
        // A shell runs the tool because the command sets environment variables and feeds the
        // capture to standard input. Error output is merged in, so the failure messages below show
        // it as well.
        Testing::Child tool({"/bin/sh", "-c",
                             "DISPLAY=" + xvfb->displayName() + " LIBGL_ALWAYS_SOFTWARE=1 " + ZORVIK_WINDOWS_WIRE +
                                 " show --mode " + c.mode + " --offer " + kShowOffer + " --seconds 2 --png " + png.string() +
                                 " < " + (dir / c.capture).string() + " 2>&1"},
                            dir / (c.mode + ".txt"));
        auto status = tool.wait(std::chrono::seconds(120));
        ASSERT_TRUE(status);
        const std::string out = tool.output();
        EXPECT_EQ(*status, 0) << out;
        EXPECT_NE(out.find("frame 1280x720 track=pc-screen\n"), std::string::npos) << out;
        // Compares presence with expectation, so the line must appear in the paced mode and must
        // be absent in the other two.
        EXPECT_EQ(out.find("pacing 화면 간격 맞춤 표시 준비 완료\n") != std::string::npos, c.pacingStatus) << out;
        EXPECT_NE(out.find("admitsInput=true\n"), std::string::npos) << out;
        // Copies the picture out of the temporary directory before it is checked, so a picture
        // that fails the check is kept too.
        if (const char* keep = std::getenv("ZORVIK_GRAB_DIR"))
            std::filesystem::copy_file(png, std::filesystem::path(keep) / ("windows-show-" + c.mode + ".png"),
                                       std::filesystem::copy_options::overwrite_existing);
        auto number = Testing::windowsDesktopNumberInPNG(png);
        // Any of the 30: on a loaded machine a path may refuse later frames until a keyframe.
        EXPECT_TRUE(number) << "the picture written is the PC's, strip and number\n" << out;
    }
}
