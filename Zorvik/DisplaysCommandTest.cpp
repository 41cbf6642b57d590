// zorvik displays from outside, on an Xvfb whose desktop is HiDPI (Xft.dpi 192)
// and whose output has an added 2880x1800 mode.
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <regex>

namespace {

struct Run {
    int status;
    std::string output;
};

// Runs the program to its end and gives its status and output. No status within 30 s becomes -1,
// which matches none of the expected codes.
Run zorvik(const std::vector<std::string>& args, const std::filesystem::path& out) {
    std::vector<std::string> argv{std::getenv("ZORVIK_EXECUTABLE")};
    argv.insert(argv.end(), args.begin(), args.end());
    Testing::Child child(argv, out);
    auto status = child.wait(std::chrono::seconds(30));
    return {status.value_or(-1), child.output()};
}

TEST(DisplaysCommand, PrintsDisplaysModesAndTheFitChoice) {
    // Has to come before the first run, because the helper builds a string straight from this
    // variable.
    ASSERT_TRUE(std::getenv("ZORVIK_EXECUTABLE"));
    std::string why;
    auto server = Testing::Xvfb::start(3200, 1800, &why);
    if (!server) ZORVIK_SERVER_UNAVAILABLE("Xvfb: " << why);
    Testing::XDrawing drawing(server->displayName());
    Testing::TempDir dir;
    const auto name = server->displayName();

    auto plain = zorvik({"displays", "--display", name, "--fit", "1920x1080"}, dir / "plain.txt");
    EXPECT_EQ(plain.status, 0) << plain.output;
    // The virtual size keeps the viewer's shape: 1920x1080 and 4000x2250 are both 16:9.
    EXPECT_NE(plain.output.find("virtual size 4000x2250\n"), std::string::npos) << plain.output;
    EXPECT_TRUE(std::regex_search(plain.output, std::regex(R"(display \d+ screen online active vendor 0x0000 scale 1\n)")))
        << plain.output;
    EXPECT_TRUE(std::regex_search(plain.output, std::regex(R"(mode \d+ 3200x1800 points 3200x1800 pixels \*\n)")))
        << plain.output;
    // The 2880x1800 mode is not there yet, and at scale 1 no mode is chosen for this viewer.
    EXPECT_NE(plain.output.find("chosen mode none\n"), std::string::npos) << plain.output;

    // The same server is changed between the runs, so the scale 1 checks have to come first. 192 /
    // 96 gives scale 2, and the unchanged 3200x1800 pixels then read as 1600x900 points.
    drawing.setResources("Xft.dpi:\t192\n");
    const auto added = drawing.addOutputMode(2880, 1800);
    auto hidpi = zorvik({"displays", "--display", name, "--fit", "1280x800:recommended"}, dir / "hidpi.txt");
    EXPECT_EQ(hidpi.status, 0) << hidpi.output;
    EXPECT_NE(hidpi.output.find("virtual size 3600x2250\n"), std::string::npos) << hidpi.output;
    EXPECT_NE(hidpi.output.find("scale 2\n"), std::string::npos) << hidpi.output;
    EXPECT_TRUE(std::regex_search(hidpi.output, std::regex(R"(mode \d+ 1600x900 points 3200x1800 pixels \*\n)")))
        << hidpi.output;
    // The added mode has the viewer's 16:10 shape, 2880x1800 pixels being 1440x900 points at scale
    // 2. Its id is the one the server gave when it was added.
    EXPECT_NE(hidpi.output.find("chosen mode " + std::to_string(added) + " 1440x900 points 2880x1800 pixels\n"),
              std::string::npos)
        << hidpi.output;

    // At about 2.37:1 this desktop gets no virtual size, yet the command still succeeds.
    auto wide = zorvik({"displays", "--display", name, "--fit", "2560x1080"}, dir / "wide.txt");
    EXPECT_EQ(wide.status, 0);
    EXPECT_NE(wide.output.find("virtual size none\n"), std::string::npos) << wide.output;

    // In order: a portrait size, text that is no size, an unknown scale word, a missing value and
    // an unknown option. The bad part goes last, so that the lone "--fit" really has nothing after
    // it.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--fit", "1080x1920"}, {"--fit", "wide"},
                                                {"--fit", "1920x1080:huge"}, {"--fit"}, {"--bogus"}}) {
        std::vector<std::string> args{"displays", "--display", name};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(zorvik(args, dir / "bad.txt").status, 2) << bad.front();
    }
    // The arguments are in order here but the display cannot be read, which is status 1 and not 2.
    EXPECT_EQ(zorvik({"displays", "--display", ":65123"}, dir / "none.txt").status, 1);
}

} // namespace
