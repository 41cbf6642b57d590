// The viewer's commands of the wire tool, run as a user runs them: a child process.
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include "Platform/Core/Bytes.h"

#include <gtest/gtest.h>

namespace {

// The status is -1 when the child had to be killed after the time limit.
struct Run {
    int status;
    std::string output;
};

Run run(Testing::TempDir& dir, const std::vector<std::string>& args) {
    // Numbers the output files, so several runs in one directory do not overwrite each other's
    // text.
    static int n = 0;
    std::vector<std::string> all{ZORVIK_WINDOWS_WIRE};
    all.insert(all.end(), args.begin(), args.end());
    Testing::Child child(all, dir / ("out" + std::to_string(++n)));
    auto status = child.wait(std::chrono::seconds(60));
    // A child that hangs is killed after 60 s; what it had written is still returned.
    if (!status) child.kill();
    // Log lines share the output; the answer is the rest.
    std::string out, text = child.output();
    // Walks the text line by line and drops lines that begin with '['. "[a] b\nvideoMode=s2\n"
    // becomes "videoMode=s2\n". A last line without a newline is kept too.
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text[at] != '[') out += text.substr(at, end - at);
        at = end;
    }
    return {status.value_or(-1), out};
}

} // namespace

TEST(WindowsViewerWireTool, FailureText) {
    Testing::TempDir dir;
    auto r = run(dir, {"failure-text", "Session signature failed"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "category=signal_signing_failed\ntext=Session signature failed\n");
    // A text the tool does not recognise falls into "other" and is replaced by a general message,
    // whereas the recognised ones around it are shown unchanged.
    r = run(dir, {"failure-text", "bad WebRTC offer"});
    EXPECT_EQ(r.output, "category=other\ntext=컴퓨터와 연결을 유지하지 못했어요. 앱을 업데이트한 뒤 다시 연결해 주세요.\n");
    r = run(dir, {"failure-text", "화면 연결 복구 시간 초과 · ICE"});
    EXPECT_EQ(r.output, "category=transport_recovery_timeout\ntext=화면 연결 복구 시간 초과 · ICE\n");
}

TEST(WindowsViewerWireTool, VideoMode) {
    Testing::TempDir dir;
    // The runs below share this file, and each is a new process, so a choice reaches the next run
    // only through it. Their order matters.
    const std::string defaults = (dir / "defaults.json").string();
    const std::string key = Platform::base64Encode(Platform::Bytes(32, 9));
    EXPECT_EQ(run(dir, {"video-mode", "--defaults", defaults}).output, "videoMode=s2 product=s2 requested=sillWebRTC\n");
    // A choice in this run wins at its restore; "testS" asks for "realtimeHEVC".
    EXPECT_EQ(run(dir, {"video-mode", "--defaults", defaults, "--key", key, "--choose", "testS"}).output,
              "videoMode=testS product=testS requested=realtimeHEVC\n");
    // A new run: the low-latency mode came back as "sillWebRTC".
    EXPECT_EQ(run(dir, {"video-mode", "--defaults", defaults, "--key", key}).output,
              "videoMode=sillWebRTC product=sillWebRTC requested=sillWebRTC\n");
    // For this owner "standard" answers as "sillWebRTC", while "s2" in the next run keeps its name
    // and still requests "sillWebRTC".
    EXPECT_EQ(run(dir, {"video-mode", "--defaults", defaults, "--owner", "owner-1", "--key", key, "--choose", "standard"}).output,
              "videoMode=sillWebRTC product=sillWebRTC requested=sillWebRTC\n");
    EXPECT_EQ(run(dir, {"video-mode", "--defaults", defaults, "--owner", "owner-1", "--key", key, "--choose", "s2"}).output,
              "videoMode=s2 product=s2 requested=sillWebRTC\n");
    // Leaving out the defaults file is an error, not a fall back to some standard place.
    EXPECT_NE(run(dir, {"video-mode"}).status, 0);
}
