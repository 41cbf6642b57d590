// The helper as the application runs it, on Xvfb (the monitor backend).
#include "KaldrevianDisplayHelper/tests/XvfbHelperFixture.h"
#include "Platform/X11/DisplayQueries.h"

#include <sys/stat.h>

namespace {

using namespace KaldrevianDisplayHelperTesting;

TEST_F(DisplayHelperXvfbTest, StartErrorsPrintTheirCodeAndLeaveTheArrangementAsItWas) {
    addMonitor("ELSEWHERE", 1920, 0, 1024, 768);
    const std::string screen = screenID(), elsewhere = std::to_string(atomID("ELSEWHERE"));
    struct Row {
        const char* what;
        std::vector<std::string> args;
        int code;
    };
    std::vector<std::string> many(67, "1");
    const Row rows[] = {
        {"no arguments", {}, 2},
        {"two arguments", {"--standby", "3200"}, 2},
        {"67 arguments", many, 2},
        {"width 959", {"1", "959", "600"}, 4},
        {"width 4097", {"1", "4097", "600"}, 4},
        {"height 599", {"1", "960", "599"}, 4},
        {"height 3201", {"1", "960", "3201"}, 4},
        {"an odd width", {"--standby", "3201", "1800"}, 8},
        {"a mirror id in standby", {"--standby", "3200", "1800", "5"}, 3},
        {"mirror id 0", {screen, "1280", "720", "0"}, 3},
        {"a mirror id that does not mirror the physical display", {screen, "1280", "720", elsewhere}, 3},
        {"an unknown physical display", {"12345", "1280", "720"}, 3},
        {"an outputless physical display", {elsewhere, "1280", "720"}, 3},
    };
    const std::string before = arrangement();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto helper = run(row.args);
        EXPECT_EQ(helper->readLine(), "ERR " + std::to_string(row.code));
        EXPECT_EQ(helper->readLine(2s), std::nullopt) << "one line only";
        EXPECT_EQ(helper->wait(), row.code);
        EXPECT_EQ(arrangement(), before);
    }
    // A display mirroring the physical one that the request leaves out.
    addMonitor("COPY", 0, 0, 1920, 1080);
    const std::string withCopy = arrangement();
    auto helper = run({screen, "1280", "720"});
    EXPECT_EQ(helper->readLine(), "ERR 3");
    EXPECT_EQ(helper->wait(), 3);
    EXPECT_EQ(arrangement(), withCopy);
    // Nothing of the helper's is left on the screen either.
    for (const auto& name : modeNames()) EXPECT_EQ(name.rfind("Zorvik", 0), std::string::npos) << name;
}

TEST_F(DisplayHelperXvfbTest, StandbyDisplayStandsRightOfTheOthersUntilEndOfInput) {
    auto helper = run({"--standby", "3200", "1800"});
    const auto line = helper->readLine();
    ASSERT_TRUE(line);
    const std::uint32_t id = atomID("Zorvik Standby Display");
    EXPECT_EQ(*line, std::to_string(id));
    const auto m = monitor("Zorvik Standby Display");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x, 1920);
    EXPECT_EQ(m->y, 0);
    EXPECT_EQ(m->width, 3200);
    EXPECT_EQ(m->height, 1800);
    EXPECT_EQ(m->outputs, 0);
    EXPECT_TRUE(listsMode("Zorvik3200x1800"));
    EXPECT_TRUE(listsMode("Zorvik1600x900"));
    auto facts = Platform::X11::queryDisplays(xvfb->displayName());
    ASSERT_TRUE(facts.displays.count(id));
    EXPECT_EQ(facts.displays[id].vendor, 0x4B44);
    EXPECT_EQ(facts.displays[id].name, "Zorvik Standby Display");
    // Another monitor listed before it leaves its id alone.
    addMonitor("AAA FIRST", 0, 0, 640, 480);
    facts = Platform::X11::queryDisplays(xvfb->displayName());
    ASSERT_TRUE(facts.displays.count(id));
    EXPECT_EQ(facts.displays[id].vendor, 0x4B44);

    helper->closeInput();
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_FALSE(monitor("Zorvik Standby Display"));
    EXPECT_FALSE(listsMode("Zorvik3200x1800"));
    EXPECT_NE(helper->errorOutput().find("display_helper lifetime_end physical=0 virtual=" + std::to_string(id) +
                                         " pipe_errno=0"),
              std::string::npos)
        << helper->errorOutput();
}

TEST_F(DisplayHelperXvfbTest, ASocketInputShutForWritingEndsItLikeEndOfFile) {
    auto helper = run({"--standby", "3200", "1800"}, /*socketInput=*/true);
    ASSERT_EQ(helper->readLine(), std::to_string(atomID("Zorvik Standby Display")));
    // Offers come over the socket as over a pipe.
    helper->write("offer 2560 1440 3200 1800 3200 1800 3200 1800\n");
    EXPECT_EQ(helper->readLine(), "offered");
    helper->shutdownInput();
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_FALSE(monitor("Zorvik Standby Display"));
}

TEST_F(DisplayHelperXvfbTest, OffersPublishModesWithoutSwitchingAndRefuseEveryOtherLine) {
    auto helper = run({"--standby", "3200", "1800"});
    ASSERT_TRUE(helper->readLine());
    helper->write("offer 2560 1440 3200 1800 3200 1800 3200 1800\n");
    EXPECT_EQ(helper->readLine(), "offered");
    const auto m = monitor("Zorvik Standby Display");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->width, 3200) << "the current mode stays";
    EXPECT_EQ(m->height, 1800);
    EXPECT_TRUE(listsMode("Zorvik2560x1440"));
    EXPECT_TRUE(listsMode("Zorvik1280x720"));
    EXPECT_TRUE(listsMode("Zorvik3200x1800"));

    const char* refused[] = {
        "offer 2560 1440 3200 1800 3200 1800 3200 1800 9\n",  // a ninth word
        " offer 2560 1440 3200 1800 3200 1800 3200 1800\n",   // white space before the word
        "offer 2560 1440 3200 1800 3200 1800 3200\n",         // seven numbers
        "\n",                                                 // empty
        "offer 2561 1440 3200 1800 3200 1800 3200 1800\n",    // odd width
        "offer 4098 1440 3200 1800 3200 1800 3200 1800\n",    // width over 4096
        "offer 2560 1440 3200 1800 3200 1800 3200 1800 x\n",  // a ninth non-number
    };
    for (const char* line : refused) {
        SCOPED_TRACE(line);
        helper->write(line);
        EXPECT_EQ(helper->readLine(), "failed");
    }
    // Lines are read 95 characters at a time: 150 characters are two lines, 200 three.
    helper->write(std::string(150, 'a') + "\n");
    EXPECT_EQ(helper->readLine(), "failed");
    EXPECT_EQ(helper->readLine(), "failed");
    helper->write(std::string(200, 'b') + "\n");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(helper->readLine(), "failed");
    // A valid offer after them is still served: nothing was left over.
    helper->write("offer 1920 1200 3200 1800 3200 1800 3200 1800\n");
    EXPECT_EQ(helper->readLine(), "offered");
    EXPECT_EQ(helper->readLine(300ms), std::nullopt);
    helper->closeInput();
    EXPECT_EQ(helper->wait(), 0);
    for (const auto& name : modeNames()) EXPECT_EQ(name.rfind("Zorvik", 0), std::string::npos) << name;
}

TEST_F(DisplayHelperXvfbTest, TheIdentityLockAllowsOneDisplayOfEachKind) {
    auto standby = run({"--standby", "3200", "1800"});
    ASSERT_TRUE(standby->readLine());
    // The lock lives under ~/.cache when XDG_CACHE_HOME is unset.
    const auto folder = home->path() / ".cache/zorvik/DisplayIdentity";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "standby.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = run({"--standby", "3200", "1800"});
    EXPECT_EQ(second->readLine(), "ERR 4");
    EXPECT_EQ(second->wait(), 4);
    auto workspace = run({screenID(), "1280", "720"});
    const auto id = workspace->readLine();
    EXPECT_EQ(id, std::to_string(atomID("Zorvik Remote Workspace")));
    workspace->closeInput();
    EXPECT_EQ(workspace->wait(), 0);
    standby->closeInput();
    EXPECT_EQ(standby->wait(), 0);

    // A lock file that is a symbolic link, or a file of another owner.
    const auto lock = folder / "workspace.lock";
    std::filesystem::remove(lock);
    std::filesystem::create_symlink(home->path() / "elsewhere", lock);
    auto linked = run({screenID(), "1280", "720"});
    EXPECT_EQ(linked->readLine(), "ERR 4");
    EXPECT_EQ(linked->wait(), 4);
    std::filesystem::remove(lock);
    { std::ofstream(lock.string()) << ""; }
    ::chmod(lock.c_str(), 0644);
    ASSERT_EQ(::chown(lock.c_str(), 4321, 4321), 0) << "the test runs as root";
    auto foreign = run({screenID(), "1280", "720"});
    EXPECT_EQ(foreign->readLine(), "ERR 4");
    EXPECT_EQ(foreign->wait(), 4);

    // XDG_CACHE_HOME, when set, holds it instead.
    const auto cache = home->path() / "xdg-cache";
    auto elsewhere = run({"--standby", "3200", "1800"}, false, {{"XDG_CACHE_HOME", cache.string()}});
    ASSERT_TRUE(elsewhere->readLine());
    EXPECT_TRUE(std::filesystem::is_regular_file(cache / "zorvik/DisplayIdentity/standby.lock"));
    elsewhere->closeInput();
    EXPECT_EQ(elsewhere->wait(), 0);
}

TEST_F(DisplayHelperXvfbTest, WorkspaceDisplayIsMirroredByThePhysicalDisplayUntilEndOfInput) {
    const std::string before = crtcState();
    auto helper = run({screenID(), "1280", "720"});
    const auto line = helper->readLine();
    const std::uint32_t id = atomID("Zorvik Remote Workspace");
    ASSERT_EQ(line, std::to_string(id));
    EXPECT_EQ(crtcState().substr(0, crtcState().find(" mode")), "0,0 1280x720");
    const auto m = monitor("Zorvik Remote Workspace");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x, 0);
    EXPECT_EQ(m->y, 0);
    EXPECT_EQ(m->width, 1280);
    EXPECT_EQ(m->height, 720);
    const auto facts = Platform::X11::queryDisplays(xvfb->displayName());
    ASSERT_TRUE(facts.displays.count(id));
    const auto screen = std::uint32_t(screenOutput);
    EXPECT_TRUE(facts.displays.at(id).mirrors == screen || facts.displays.at(screen).mirrors == id);
    EXPECT_EQ(facts.displays.at(id).vendor, 0x4B44);

    helper->closeInput();
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_EQ(crtcState(), before);
    EXPECT_FALSE(monitor("Zorvik Remote Workspace"));
    EXPECT_NE(helper->errorOutput().find("display_helper lifetime_end physical=" + screenID() + " virtual=" +
                                         std::to_string(id) + " pipe_errno=0"),
              std::string::npos);
    for (const auto& name : modeNames()) EXPECT_EQ(name.rfind("Zorvik", 0), std::string::npos) << name;
}

TEST_F(DisplayHelperXvfbTest, ListedFollowersStayWithThePhysicalDisplayAndComeBack) {
    addMonitor("COPY", 0, 0, 1920, 1080);
    const std::string before = arrangement();
    auto helper = run({screenID(), "1280", "720", std::to_string(atomID("COPY"))});
    ASSERT_EQ(helper->readLine(), std::to_string(atomID("Zorvik Remote Workspace")));
    const auto copy = monitor("COPY");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->width, 1280);
    EXPECT_EQ(copy->height, 720);
    helper->closeInput();
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_EQ(arrangement(), before);
}

} // namespace

#include "Kaldrevian/Displays/VirtualDesktopProcess.h"

namespace {

// The host's client of the helper starts it as the application does (its
// input a Unix stream socket, the short environment) and stops it.
TEST_F(DisplayHelperXvfbTest, TheHostsClientGetsTheStandbyDisplayAndEndsIt) {
    ::setenv("DISPLAY", xvfb->displayName().c_str(), 1);
    ::setenv("HOME", home->path().c_str(), 1);
    auto process = Kaldrevian::VirtualDesktopProcess::standby(ZORVIK_DISPLAY_HELPER, nullptr);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->displayID, atomID("Zorvik Standby Display"));
    EXPECT_TRUE(monitor("Zorvik Standby Display"));
    process->stopBlocking();
    EXPECT_EQ(process->helperState(), "helper_alive=false exit_status=0 reason=1");
    EXPECT_FALSE(monitor("Zorvik Standby Display"));
}

} // namespace
