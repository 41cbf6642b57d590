// The test tool's settings commands run as a user runs them.
#include "WindowsRemoteClient/Settings/VideoPreferences.h"

#include "Platform/Core/Settings.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

namespace {

struct Run {
    int status;
    std::string output;
};

// The counter gives this call its own output file in the shared directory. stdin is /dev/null, so
// a command that reads it meets end of file at once and cannot hang the test.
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
    // In the second row low power caps the rates at 60, so 120 goes although the screen allows it.
    // In the third, the repeated 30 voids the rates, and 100000000 above the 30000000 ceiling
    // voids the bitrates, 5000000 included. Nothing to offer prints as none and still exits with
    // 0.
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
    // A malformed number, an option without its value and an unknown option are usage errors with
    // status 2.
    EXPECT_EQ(run(dir, "video-options --frame-rates 30,x").status, 2);
    EXPECT_EQ(run(dir, "video-options --screen").status, 2);
    EXPECT_EQ(run(dir, "video-options --unknown").status, 2);
}

TEST(WindowsSettingsTool, Preferences) {
    Testing::TempDir dir;
    const auto file = (dir / "defaults.json").string();
    const std::string zeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // The prefix the tool is expected to derive from the owner and key passed below. The test
    // stores its values under it, so a changed derivation breaks the lookups as well as the prefix
    // line.
    const std::string P = "viewer.windows.quality.fd89ee53c4e44d70ccc564e071c62ee8d6dd9de9ce50be4abd0433f2fa701eff";
    {
        // The enclosing block ends this object's life before the tool opens the same file.
        Platform::UserDefaults d(file);
        d.set(P + ".testS.mode", Platform::Json::Value("sillWebRTC"));
        const std::string settings = R"({"longEdge":3200,"fps":90,"bitrate":30000000,"displayID":2})";
        d.setData(P, Platform::view(settings));
        d.set(P + ".sillWebRTC.automaticBitrate", Platform::Json::Value(false));
    }
    // The stored bitrate of 30000000 comes back as 20000000, while edge, rate and display are
    // kept. The limits show 2560 where the settings have 3200, which is not a valid edge for
    // automatic video.
    EXPECT_EQ(run(dir, "preferences --defaults " + file + " --owner owner --key " + zeroKey).output,
              "prefix " + P + "\nmode sillWebRTC\nsettings 3200/90/20000000 display 2\nlimits 2560/90/20000000\n"
              "automatic bitrate off\n");
    // With --mode s2 the mode line still shows the stored mode, but the stored settings and the
    // automaticBitrate switch no longer apply, so the defaults appear.
    EXPECT_EQ(run(dir, "preferences --defaults " + file + " --owner owner --key " + zeroKey + " --mode s2").output,
              "prefix " + P + "\nmode sillWebRTC\nsettings none\nlimits 2560/60/10000000\nautomatic bitrate on\n");
    // The anonymous prefix is separate from the owner's, so nothing stored above is found.
    EXPECT_EQ(run(dir, "preferences --defaults " + file + " --anonymous-key " + zeroKey).output,
              "prefix viewer.windows.quality.anonymous.66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925\n"
              "mode s2\nsettings none\nlimits 2560/60/10000000\nautomatic bitrate on\n");
    EXPECT_EQ(run(dir, "preferences --defaults " + file + " --owner '' --key " + zeroKey).output,
              "prefix none\nmode s2\nsettings none\nlimits 2560/60/10000000\nautomatic bitrate on\n");
    // Leaving out --defaults, or --key beside --owner, is a usage error.
    EXPECT_EQ(run(dir, "preferences --owner owner --key " + zeroKey).status, 2);
    EXPECT_EQ(run(dir, "preferences --defaults " + file + " --owner owner").status, 2);
}
