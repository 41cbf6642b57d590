// The start's refusals over a scripted display server: neither Xvfb nor Xorg
// with the dummy driver has the DPMS extension, so "asleep at placement" and
// a refused step cannot be had from a real server here.
#include "KaldrevianDisplayHelper/DisplayHelper.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <unistd.h>

namespace {

using namespace KaldrevianDisplayHelper;

class ScriptedServer : public DisplayServer, public VirtualOutputs {
public:
    // The physical display 7 at 0,0 1920 × 1080; the virtual display 99.
    std::vector<OnlineDisplay> displays{{7, {0, 0, 1920, 1080}}};
    bool sleeping = false, refusePhysical = false, refuseShow = false;
    std::vector<PixelSize> published;
    std::vector<std::function<void()>> journal;
    bool inConfiguration = false;
    int removed = 0;

    VirtualOutputs& virtualOutputs() override { return *this; }
    std::optional<std::vector<OnlineDisplay>> onlineDisplays() override { return displays; }
    std::optional<PhysicalState> physicalState(std::uint32_t id) override {
        if (id != 7) return std::nullopt;
        PhysicalState s;
        s.id = 7, s.crtc = 1, s.mode = 5, s.bounds = displays[0].bounds;
        return s;
    }
    bool asleep() override { return sleeping; }
    bool setPhysicalSize(const PhysicalState& kept, PixelSize size) override {
        if (refusePhysical) return false;
        const Rect old = displays[0].bounds;
        displays[0].bounds = {kept.bounds.x, kept.bounds.y, size.width, size.height};
        if (inConfiguration) journal.push_back([this, old] { displays[0].bounds = old; });
        return true;
    }
    bool restorePhysical(const PhysicalState& kept) override {
        displays[0].bounds = kept.bounds;
        return true;
    }
    bool setMonitorRect(std::uint32_t, Rect) override { return false; }
    bool beginConfiguration() override {
        inConfiguration = true;
        journal.clear();
        return true;
    }
    void cancelConfiguration() override {
        for (auto it = journal.rbegin(); it != journal.rend(); ++it) (*it)();
        journal.clear();
        inConfiguration = false;
    }
    bool completeConfiguration() override {
        journal.clear();
        inConfiguration = false;
        return true;
    }

    const char* backendName() const override { return "scripted"; }
    std::uint32_t create(const VirtualIdentity&, const std::vector<PixelSize>& modes) override {
        published = modes;
        return 99;
    }
    std::vector<PixelSize> modes() override { return published; }
    bool publishModes(const std::vector<PixelSize>& modes) override {
        published = modes;
        return true;
    }
    std::optional<PixelSize> currentMode() override { return std::nullopt; }
    bool show(int x, int y, PixelSize mode) override {
        if (refuseShow) return false;
        displays.push_back({99, {x, y, mode.width, mode.height}});
        if (inConfiguration) journal.push_back([this] { displays.pop_back(); });
        return true;
    }
    bool setMode(PixelSize) override { return false; }
    void remove() override { ++removed; }
};

class DisplayHelperScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
        ASSERT_EQ(::pipe(input), 0);
        ::close(input[1]);
        output = ::tmpfile();
    }
    void TearDown() override {
        ::close(input[0]);
        std::fclose(output);
        ::unsetenv("XDG_CACHE_HOME");
    }
    std::string printed() {
        std::fflush(output);
        std::rewind(output);
        std::string text;
        for (int c; (c = std::fgetc(output)) != EOF;) text.push_back(char(c));
        return text;
    }
    Testing::TempDir home{"display-helper-scripted"};
    int input[2] = {-1, -1};
    std::FILE* output = nullptr;
};

TEST_F(DisplayHelperScriptedTest, ARefusalUndoesTheRecordedChangesBeforeItsErrorLine) {
    struct Row {
        const char* what;
        std::function<void(ScriptedServer&)> arrange;
        int code;
    } rows[] = {
        {"the physical display asleep at placement", [](ScriptedServer& s) { s.sleeping = true; }, 14},
        {"the physical display refuses the mode", [](ScriptedServer& s) { s.refusePhysical = true; }, 6},
        {"the virtual display cannot be placed", [](ScriptedServer& s) { s.refuseShow = true; }, 9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedServer server;
        row.arrange(server);
        const auto before = server.displays;
        const int status = runDisplayForm({"7", "1280", "720"}, server, {input[0], output});
        EXPECT_EQ(status, row.code);
        EXPECT_EQ(printed(), "ERR " + std::to_string(row.code) + "\n");
        ASSERT_EQ(server.displays.size(), before.size());
        EXPECT_EQ(server.displays[0].bounds, before[0].bounds);
        EXPECT_EQ(server.removed, 1) << "the virtual display went with the failed start";
        std::fclose(output);
        output = ::tmpfile();
    }
}

TEST_F(DisplayHelperScriptedTest, AConfirmedWorkspaceEndsCleanAtEndOfInput) {
    ScriptedServer server;
    EXPECT_EQ(runDisplayForm({"7", "1280", "720"}, server, {input[0], output}), 0);
    EXPECT_EQ(printed(), "99\n");
    EXPECT_EQ(server.displays[0].bounds, (Rect{0, 0, 1920, 1080}));
}

} // namespace
