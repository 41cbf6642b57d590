// The configuration answers and advanced requests through the test tool, run
// as a user runs it: a child process reading a file on stdin.
#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace WindowsRemoteClient {
namespace {

// status is -1 when the wait gave no exit status, which matches neither of the codes 1 and 2
// expected below.
struct Run {
    int status;
    std::string output;
};

// The counter gives this call its own input and output file, so several runs can share one
// directory. args is pasted unquoted into the shell line, so the shell splits it at spaces. stderr
// is discarded, which means that whatever the tests compare was written to stdout.
Run run(Testing::TempDir& dir, const std::string& args, const std::string& input) {
    static int n = 0;
    auto in = dir / ("in" + std::to_string(++n) + ".json");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in) << input;
    Testing::Child child({"/bin/sh", "-c", std::string(ZORVIK_WINDOWS_WIRE) + " " + args + " < '" + in.string() + "' 2>/dev/null"},
                         dir / ("out" + std::to_string(n)));
    auto status = child.wait(std::chrono::seconds(30));
    return {status.value_or(-1), child.output()};
}

WindowsAdvancedVideoField fieldRange(std::int64_t minimum, std::int64_t maximum) { return Fixture::tunableField(minimum, maximum); }

TEST(WindowsVideoConfigurationTool, ResultsAndAdvancedRequests) {
    Testing::TempDir dir;
    // head ends inside the record, after a comma. It leaves three objects open, and advancedVideo
    // opens a fourth, so the strings built from it close with four braces after the configuration.
    const std::string head =
        R"({"windowsConfigurationResult":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","requestID":"11111111-2222-4333-8444-555555555555",)"
        R"("requestEpoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"video","status":"unchanged","result":"matched",)";
    const std::string fields = R"({"gopFrames":{"values":[]},"rateControl":{"values":[]},"qualityVsSpeed":{"values":[]},"quality":{"values":[]}})";
    const std::string configuration = R"({"longEdge":1920,"fps":60,"bitrate":20000000,"automatic":false,"fixedVideo":false})";
    const std::string result = head + R"("advancedVideo":{"field":"quality","requestedValue":70,"readbackValue":70,"rollback":"notNeeded","status":"applied","fields":)" +
                               fields + R"(,"configuration":)" + configuration + "}}}}";
    EXPECT_EQ(run(dir, "control --label control-reliable", result).output, "case=windowsConfigurationResult dispatch=act\n");
    // Leaves out readbackValue as well as rollback. The expected outcome is that the whole payload
    // is refused, with one fixed line on stdout and exit status 1, not a result with gaps.
    const std::string withoutRollback = head + R"("advancedVideo":{"field":"quality","requestedValue":70,"status":"applied","fields":)" +
                                        fields + R"(,"configuration":)" + configuration + "}}}}";
    const auto broken = run(dir, "control --label control-reliable", withoutRollback);
    EXPECT_EQ(broken.output, "Invalid control payload\n");
    EXPECT_EQ(broken.status, 1);

    auto ready = Fixture::ready();
    ready.windowsAdvancedVideoVersion = 1;
    WindowsAdvancedVideoCapabilities c;
    c.codec = "hevc";
    c.pixelFormat = "nv12";
    c.adapter = "GPU 0";
    c.fields.gopFrames = fieldRange(1, 600);
    c.fields.rateControl = fieldRange(0, 4);
    c.fields.qualityVsSpeed = fieldRange(0, 100);
    c.fields.quality = fieldRange(0, 100);
    c.fields.chunkBytes = fieldRange(1'024, 20'000);
    // Filled by position, so the order of the values matters. The true and the 2560 come back
    // further down as automatic and automaticMaxLongEdge of the request.
    c.configuration = {std::nullopt, 1920, 60, 20'000'000, true, false, 2560};
    ready.windowsAdvancedVideo = c;
    const auto text = encodeText(ready);
    EXPECT_EQ(run(dir, "advanced-allows --field quality --value 70", text).output, "allows=true\n");
    // Field names are matched with their case, so Quality is not quality.
    EXPECT_EQ(run(dir, "advanced-allows --field Quality --value 70", text).output, "allows=false\n");
    // Being in range is not enough: 2 lies within 0 to 4 and 4096 within 1024 to 20000, yet both
    // fields are refused.
    EXPECT_EQ(run(dir, "advanced-allows --field rateControl --value 2", text).output, "allows=false\n");
    EXPECT_EQ(run(dir, "advanced-allows --field chunkBytes --value 4096", text).output, "allows=false\n");
    // A value that is no number is a usage error with status 2, kept apart from a readable request
    // that is answered with allows=false.
    EXPECT_EQ(run(dir, "advanced-allows --field quality --value x", text).status, 2);

    // The tool's stdout is fed straight back into the decoder, so it has to be a complete control
    // message and nothing else.
    const auto request = run(dir, "advanced-request --field quality --value 70", text);
    const auto message = ControlMessage::decode(request.output);
    const auto* configure = message.as<ControlMessage::Configure>();
    // Must be an ASSERT, because the pointer is dereferenced in the checks that follow.
    ASSERT_TRUE(configure) << request.output;
    EXPECT_EQ(configure->_0.epoch, Fixture::kEpoch);
    EXPECT_EQ(configure->_0.automatic, std::optional<bool>(true));
    EXPECT_EQ(configure->_0.automaticMaxLongEdge, std::optional<std::int64_t>(2560));
    EXPECT_FALSE(configure->_0.fixedVideo);
    EXPECT_EQ(configure->_0.advancedVideo, std::optional<WindowsAdvancedVideoRequest>(WindowsAdvancedVideoRequest{"quality", 70}));
    // 101 is one above the field's maximum of 100. The refusal takes the place of the message on
    // stdout.
    EXPECT_EQ(run(dir, "advanced-request --field quality --value 101", text).output, "refused=notAllowed\n");

    // A descriptor without its values fails the ready record.
    auto bad = text;
    // Cuts the 11 characters of the match and the one after it, at the first match alone. The text
    // has to contain the match, since replace throws std::out_of_range when find returns npos.
    bad.replace(bad.find(R"("values":[])"), 12, "");
    const auto failed = run(dir, "advanced-allows --field quality --value 70", bad);
    EXPECT_EQ(failed.status, 1);
    // rfind from position 0 tests for a prefix, which leaves the rest of the error text free to
    // change.
    EXPECT_EQ(failed.output.rfind("decode error: ", 0), 0u) << failed.output;
}

} // namespace
} // namespace WindowsRemoteClient
