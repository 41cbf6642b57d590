// The test tool's settings commands run as a user runs them.
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

namespace {

struct Run {
    int status;
    std::string output;
};

Run run(Testing::TempDir& dir, const std::string& args) {
    static int n = 0;
    Testing::Child child({"/bin/sh", "-c", std::string(ZORVIK_WINDOWS_WIRE) + " " + args + " </dev/null 2>/dev/null"},
                         dir / ("out" + std::to_string(++n)));
    auto status = child.wait(std::chrono::seconds(30));
    return {status.value_or(-1), child.output()};
}

} // namespace

TEST(WindowsSettingsTool, VideoOptions) {
    Testing::TempDir dir;
    struct Row { const char* args; const char* want; };
    const Row rows[] = {
        {"video-options", "frame rates 30,60,120\nbitrates 5000000,10000000,15000000,20000000,30000000\n"},
        {"video-options --mode realtimeHEVC --frame-rates 120,60,30 --screen 120 --low-power --bitrates 100000000,5000000",
         "frame rates 30,60\nbitrates 5000000,100000000\n"},
        {"video-options --mode realtimeHEVC --bitrates 100000000,5000000 --ceiling 30000000 --frame-rates 30,30",
         "frame rates none\nbitrates none\n"},
        {"video-options --mode sillWebRTC --bitrates 3000000,5000000,10000000,15000000,20000000",
         "frame rates 30,60,120\nbitrates 3000000,5000000,10000000,15000000,20000000\n"},
    };
    for (const auto& r : rows) {
        auto got = run(dir, r.args);
        EXPECT_EQ(got.status, 0) << r.args;
        EXPECT_EQ(got.output, r.want) << r.args;
    }
    EXPECT_EQ(run(dir, "video-options --frame-rates 30,x").status, 2);
    EXPECT_EQ(run(dir, "video-options --screen").status, 2);
    EXPECT_EQ(run(dir, "video-options --unknown").status, 2);
}
