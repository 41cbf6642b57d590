/*
 * Replays recorded messages through the wire tool's receive command and checks its printed lines
 * and exit status. One encoded stream is packed three ways, for the paced, realtime and S2 paths,
 * and each packing is written to a capture file and fed to a child process on standard input. The
 * three paths must yield the same frame counts and first frame; two of them also need a report
 * line. A last capture, which the paced path must reject, checks the failing exit.
 */
#include "WindowsRemoteClient/Video/tests/VideoTestStream.h"
#include "Platform/Core/Bytes.h"

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace WindowsTestStream;

namespace {
// Puts a 4-byte big-endian length before each message, since a file keeps no message bounds: 300
// bytes are led by 00 00 01 2C.
void writeReceiveCapture(const std::filesystem::path& path, const std::vector<Bytes>& messages) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& m : messages) {
        Bytes length;
        Platform::appendBE32(length, std::uint32_t(m.size()));
        out.write(reinterpret_cast<const char*>(length.data()), 4);
        out.write(reinterpret_cast<const char*>(m.data()), std::streamsize(m.size()));
    }
}
std::size_t receivedCount(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
// Serves as both the epoch in the messages and the --offer argument; the two must agree for the
// messages to be taken.
const char* kReceiveOffer = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
} // namespace

TEST(WindowsReceiveTool, ReplaysACaptureOnEachPath) {
    const auto& stream = encoded();
    Bytes epoch = Platform::toBytes(kReceiveOffer);
    Testing::TempDir dir;
    struct Row {
        std::string mode;
        std::vector<Bytes> messages;
        std::string reportLine;
    };
    std::vector<Row> rows(3);
    rows[0].mode = "paced";
    {
        Bytes all;
        for (const auto& f : stream) {
            Bytes m = framed(f);
            all.insert(all.end(), m.begin(), m.end());
        }
        // The cuts ignore frame bounds, as the paced path is a byte stream. With the 36-byte epoch
        // a full cut makes 16,384 bytes, the largest message that path admits.
        for (std::size_t at = 0; at < all.size(); at += 16348)
            rows[0].messages.push_back(withEpoch(epoch, Kaldrevian::ByteView(all).subspan(at, std::min<std::size_t>(16348, all.size() - at))));
    }
    rows[1].mode = "realtime";
    rows[1].reportLine = "report {\"version\":1,\"id\":\"6f9619ff-8b86-d011-b42d-00c04fc964ff\",\"serial\":1,";
    rows[2].mode = "s2";
    rows[2].reportLine = "s2 retired=";
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        Bytes m = framed(stream[i]);
        for (auto& p : realtimePieces(epoch, m, stream[i].key, i + 1)) rows[1].messages.push_back(std::move(p));
        // end is the stream position just after this frame, so it must grow before the frame's
        // messages are built.
        end += m.size();
        for (auto& p : s2Messages(epoch, m, i + 1, end, stream[i].key)) rows[2].messages.push_back(std::move(p));
    }
    for (const auto& row : rows) {
        writeReceiveCapture(dir / (row.mode + ".bin"), row.messages);
        Testing::Child tool({"/bin/sh", "-c",
                             std::string(ZORVIK_WINDOWS_WIRE) + " receive --mode " + row.mode + " --offer " + kReceiveOffer + " < " +
                                 (dir / (row.mode + ".bin")).string()},
                            dir / (row.mode + ".txt"));
        auto status = tool.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status) << row.mode;
        EXPECT_EQ(*status, 0) << row.mode << "\n" << tool.output();
        std::string out = tool.output();
        // The stream holds two key frames, so the remaining size() - 2 frames are expected as
        // plain ones.
        EXPECT_EQ(receivedCount(out, "frame key=true bytes="), 2u) << row.mode;
        EXPECT_EQ(receivedCount(out, "frame key=false bytes="), stream.size() - 2) << row.mode;
        // The first frame is the first key frame (reports may come before it).
        auto first = out.find("frame ");
        ASSERT_NE(first, std::string::npos) << row.mode;
        EXPECT_EQ(out.substr(first, out.find('\n', first) - first),
                  "frame key=true bytes=" + std::to_string(stream[0].unit.size()))
            << row.mode;
        if (!row.reportLine.empty()) {
            EXPECT_NE(out.find(row.reportLine), std::string::npos) << row.mode << "\n" << out;
        }
    }
    // A capture that breaks the paced stream ends with the failure.
    writeReceiveCapture(dir / "bad.bin", {withEpoch(epoch, Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
    Testing::Child tool({"/bin/sh", "-c",
                         std::string(ZORVIK_WINDOWS_WIRE) + " receive --mode paced --offer " + kReceiveOffer + " < " +
                             (dir / "bad.bin").string()},
                        dir / "bad.txt");
    auto status = tool.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // The whole output must be this one line, so no frame line may come before the failure.
    EXPECT_EQ(tool.output(), "failed\n");
}
