// The viewer's stored video and display choices, its selections, and the
// display-fit arithmetic, against the user-defaults file in a scratch folder.
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"

#include "Platform/Core/Json.h"
#include <fstream>
#include <set>
#include <sstream>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;

// The tests assign to the viewer's fields or call its load, save and select methods, then read the
// result from the viewer or from the stored defaults. The two helpers here look at the store as a
// whole, which the typed getters cannot do: they show which keys exist, including those a test did
// not expect.
class ViewerSettingsTest : public ViewerHarness {
protected:
    // Reads the file behind the defaults instead of asking the defaults object, so a key counts
    // only once it has reached the disk. The result holds the top-level keys of the JSON object,
    // without their values.
    std::set<std::string> storedKeys() const {
        std::ifstream in(defaults.file());
        std::stringstream s;
        s << in.rdbuf();
        std::set<std::string> keys;
        // A missing file reads as empty text just like an empty one; both mean no keys and must
        // return before the parser, which needs a document.
        if (s.str().empty()) return keys;
        auto v = Platform::Json::parse(Platform::toBytes(s.str()));
        for (const auto& [k, value] : v.asObject()) keys.insert(k);
        return keys;
    }
    void clearDefaults() {
        // storedKeys returns its own set, so removing keys from the store does not disturb the
        // loop.
        for (const auto& k : storedKeys()) defaults.remove(k);
    }
};

// Each case starts from an empty store, writes its keys and loads host "abc". A single viewer
// serves all cases, so a load must also put back the default for whatever is not stored: "unknown
// texts" would otherwise still show compact from the case before it.
TEST_F(ViewerSettingsTest, StoredPreferencesLoadWithinTheirLists) {
    struct Case {
        const char* what;
        std::function<void()> store;
        // What the load should give, not what was stored; the stored values are inside the store
        // function.
        int longEdge, fps, bitrate;
        DesktopDisplayMode mode;
        DesktopUIScale scale;
    };
    const std::string P = "viewer.display.abc";
    // A bitrate is treated in two ways. Outside 3,000,000 to 20,000,000 it moves to the nearer
    // end, so 25,000,000 gives 20,000,000 and 1,000,000 gives 3,000,000. Inside that range but not
    // in the list, as 4,000,000, it falls back to the default of 10,000,000, not to the closest
    // choice.
    const Case cases[] = {
        {"nothing stored", [] {}, 2560, 60, 10'000'000, DesktopDisplayMode::edgeFill, DesktopUIScale::large},
        {"4000000 is not listed", [&] { defaults.set(P + ".bitrate", std::int64_t(4'000'000)); }, 2560, 60, 10'000'000,
         DesktopDisplayMode::edgeFill, DesktopUIScale::large},
        {"25000000 is clamped", [&] { defaults.set(P + ".bitrate", std::int64_t(25'000'000)); }, 2560, 60, 20'000'000,
         DesktopDisplayMode::edgeFill, DesktopUIScale::large},
        {"1000000 is clamped", [&] { defaults.set(P + ".bitrate", std::int64_t(1'000'000)); }, 2560, 60, 3'000'000,
         DesktopDisplayMode::edgeFill, DesktopUIScale::large},
        {"3840 and 50 are not listed", [&] {
             // Sizes and frame rates are not moved to an end of their list: 3840 gives the default
             // 2560 and 50 gives the default 60.
             defaults.set(P + ".pixels", std::int64_t(3840));
             defaults.set(P + ".fps", std::int64_t(50));
         }, 2560, 60, 10'000'000, DesktopDisplayMode::edgeFill, DesktopUIScale::large},
        {"listed values and known texts", [&] {
             defaults.set(P + ".pixels", std::int64_t(1920));
             defaults.set(P + ".fps", std::int64_t(120));
             defaults.set(P + ".macModeV2", "safeFill");
             defaults.set(P + ".scale", "compact");
         }, 1920, 120, 10'000'000, DesktopDisplayMode::safeFill, DesktopUIScale::compact},
        {"unknown texts", [&] {
             // Differs from the known text "safeFill" only in its first letter, so the match is
             // case-sensitive.
             defaults.set(P + ".macModeV2", "SafeFill");
             defaults.set(P + ".scale", "huge");
         }, 2560, 60, 10'000'000, DesktopDisplayMode::edgeFill, DesktopUIScale::large},
        {"the defaults for a host without its own", [&] {
             // These keys carry no host; they apply here because "abc" has no mode or scale of its
             // own.
             defaults.set("viewer.macDisplayModeV2", "normal");
             defaults.set("viewer.desktopScale.default", "recommended");
         }, 2560, 60, 10'000'000, DesktopDisplayMode::normal, DesktopUIScale::recommended},
    };
    makeViewer();
    for (const auto& c : cases) {
        // Must come before the case's own store step, or keys of an earlier case would take part
        // in this load.
        clearDefaults();
        c.store();
        viewer->loadVideoPreferences(std::string("abc"));
        EXPECT_EQ(viewer->customLongEdge.get(), c.longEdge) << c.what;
        EXPECT_EQ(viewer->customFPS.get(), c.fps) << c.what;
        EXPECT_EQ(viewer->customBitrate.get(), c.bitrate) << c.what;
        EXPECT_EQ(viewer->displayMode.get(), c.mode) << c.what;
        EXPECT_EQ(viewer->desktopScale.get(), c.scale) << c.what;
        // The host is remembered even when nothing was stored for it, since later saves and
        // selections take their key prefix from it.
        EXPECT_EQ(viewer->preferenceHostID, std::optional<std::string>("abc"));
    }
}

// The whole key set is compared, so a key that is added, dropped or renamed fails the test.
// Renaming one would leave choices already stored under the old name unread.
TEST_F(ViewerSettingsTest, SavingWritesExactlyThePreferenceKeys) {
    makeViewer();
    clearDefaults();
    viewer->loadVideoPreferences(std::string("abc"));
    viewer->saveVideoPreferences();
    const std::string P = "viewer.display.abc";
    // Saving for a host also writes the two keys without a host, which is how its display mode and
    // scale become the defaults for hosts that have none.
    EXPECT_EQ(storedKeys(), (std::set<std::string>{
                                P + ".quality", P + ".quality.policyVersion", P + ".quality.revision", P + ".macModeV2",
                                P + ".scale", P + ".qualityLimitsV2", P + ".fps", P + ".pixels", P + ".gameMode",
                                P + ".stutterTest", P + ".bitrate", "viewer.macDisplayModeV2", "viewer.desktopScale.default"}));
    EXPECT_EQ(defaults.string(P + ".quality"), std::optional<std::string>("s2"));
    EXPECT_EQ(defaults.integer(P + ".quality.policyVersion"), std::optional<std::int64_t>(2));
    EXPECT_EQ(defaults.integer(P + ".pixels"), std::optional<std::int64_t>(2560));
    EXPECT_EQ(defaults.boolean(P + ".gameMode"), std::optional<bool>(false));
    EXPECT_EQ(defaults.string(P + ".macModeV2"), std::optional<std::string>("edgeFill"));
    EXPECT_EQ(defaults.string(P + ".scale"), std::optional<std::string>("large"));

    // Empties the store again so that the second set holds only what a save without a host writes.
    clearDefaults();
    viewer->loadVideoPreferences(std::nullopt);
    viewer->saveVideoPreferences();
    // The names without a host are not the host names with the prefix cut off: the size is
    // "viewer.customLongEdge" here but ".pixels" under a host, and the quality keys gain
    // ".default".
    EXPECT_EQ(storedKeys(), (std::set<std::string>{"viewer.qualityLimitsV2", "viewer.quality.default",
                                                   "viewer.quality.default.policyVersion", "viewer.quality.default.revision",
                                                   "viewer.customLongEdge", "viewer.gameMode", "viewer.stutterTest",
                                                   "viewer.customFPS", "viewer.customBitrate", "viewer.macDisplayModeV2",
                                                   "viewer.desktopScale.default"}));
    EXPECT_EQ(defaults.integer("viewer.customBitrate"), std::optional<std::int64_t>(10'000'000));
}

// Two saved profiles compete when a host is loaded: its own and the default. The one saved last
// wins in both directions, so a host's own choice does not outrank a newer default.
TEST_F(ViewerSettingsTest, TheLaterSavedOfHostAndDefaultProfileWins) {
    makeViewer();
    viewer->loadVideoPreferences(std::nullopt);
    viewer->selectQuality(QualityProfile::s2); // an older default
    // Time on the loop has to pass between the two saves, or neither would be the later one.
    loop().advance(seconds(5));
    viewer->loadVideoPreferences(std::string("A"));
    viewer->selectQuality(QualityProfile::pacedBacklog);
    // Loads again so that the check reads the outcome of the comparison in the store and not the
    // value selectQuality has just left in memory.
    viewer->loadVideoPreferences(std::string("A"));
    EXPECT_EQ(viewer->quality.get(), QualityProfile::pacedBacklog);
    EXPECT_EQ(viewer->stutterTest.get(), ZorvikStreamStutterTest::pacedBacklog);
    loop().advance(seconds(5));
    viewer->loadVideoPreferences(std::nullopt);
    viewer->selectQuality(QualityProfile::s2); // a newer default
    // Host A still has pacedBacklog stored, but five seconds older than the default s2, so s2 is
    // loaded.
    viewer->loadVideoPreferences(std::string("A"));
    EXPECT_EQ(viewer->quality.get(), QualityProfile::s2);
    // A profile that cannot be chosen becomes s2.
    viewer->selectQuality(QualityProfile::experimentalLatency);
    EXPECT_EQ(viewer->quality.get(), QualityProfile::s2);
}

TEST_F(ViewerSettingsTest, ValuesOutsideTheListsAreIgnored) {
    makeViewer();
    viewer->loadVideoPreferences(std::string("abc"));
    // Done after the load, so that an empty store afterwards proves the three refused selections
    // wrote nothing.
    clearDefaults();
    viewer->selectFPS(45);
    viewer->selectLongEdge(3840);
    // A selection is stricter than a load: nothing is clamped or replaced by a default, the call
    // simply has no effect.
    viewer->selectBitrate(4'000'000);
    EXPECT_TRUE(storedKeys().empty());
    EXPECT_EQ(viewer->customFPS.get(), 60);
    viewer->selectFPS(90);
    // An accepted selection is stored at once, without a call to saveVideoPreferences.
    EXPECT_EQ(defaults.integer("viewer.display.abc.fps"), std::optional<std::int64_t>(90));
    // Loading without a host redirects the selections that follow to the keys without a host.
    viewer->loadVideoPreferences(std::nullopt);
    viewer->selectFPS(30);
    EXPECT_EQ(defaults.integer("viewer.customFPS"), std::optional<std::int64_t>(30));
    viewer->selectBitrate(3'000'000);
    EXPECT_EQ(defaults.integer("viewer.customBitrate"), std::optional<std::int64_t>(3'000'000));
    EXPECT_EQ(viewer->bitrateChoices(), (std::vector<std::int64_t>{3'000'000, 5'000'000, 10'000'000, 15'000'000, 20'000'000}));
}

// The raw texts are the ones stored under the mode keys and must convert back to the same mode. A
// changed text would make stored choices unknown, and those load as edgeFill.
TEST_F(ViewerSettingsTest, DisplayModesTheirTextsAndLabels) {
    struct Case {
        DesktopDisplayMode mode;
        const char* raw;
        const char* label;
    };
    const Case cases[] = {
        {DesktopDisplayMode::normal, "normal", "일반 모드"},
        {DesktopDisplayMode::safeFill, "safeFill", "화면 꽉 채우기 (안전 여백 있음)"},
        {DesktopDisplayMode::edgeFill, "edgeFill", "화면 꽉 채우기 (안전 여백 없음)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.mode), c.raw);
        EXPECT_EQ(desktopDisplayMode(c.raw), std::optional<DesktopDisplayMode>(c.mode));
        EXPECT_EQ(label(c.mode), c.label);
    }
    EXPECT_FALSE(desktopDisplayMode("Normal"));
    EXPECT_FALSE(desktopDisplayMode(""));
}

TEST_F(ViewerSettingsTest, TheScreensFrameRateCeiling) {
    struct Case {
        const char* what;
        bool lowPower;
        std::optional<double> refresh;
        int limit;
    };
    // The ceiling is a whole number: 59.94 gives 60. Low-power mode holds a 120 Hz screen to 60,
    // and without a screen 60 is assumed.
    const Case cases[] = {
        {"a 120 Hz screen", false, 120.0, 120},
        {"a 59.94 Hz screen", false, 59.94, 60},
        {"low-power mode", true, 120.0, 60},
        {"no screen", false, std::nullopt, 60},
    };
    for (const auto& c : cases) {
        auto s = services();
        s.lowPowerMode = [&] { return c.lowPower; };
        s.mainScreenRefresh = [&] { return c.refresh; };
        auto v = MacAssistanceViewer::make(s);
        EXPECT_EQ(v->screenFrameRateLimit(), c.limit) << c.what;
    }
}

TEST_F(ViewerSettingsTest, TheWorkspaceIsRecordedOnceAndWithinLimits) {
    struct Case {
        double w, h;
        bool recorded;
        double rw, rh;
    };
    // Too large a size is scaled as a whole: 10000 by 5000 times 0.8192 gives 8192 by 4096. Others
    // round to the nearest integer, 1000.4 by 600.6 giving 1000 by 601. Square and upright sizes
    // are refused, as is a height of 31, and a refusal leaves zeros.
    const Case cases[] = {
        {1920, 1080, true, 1920, 1080}, {10000, 5000, true, 8192, 4096}, {800, 1200, false, 0, 0},
        {1000, 1000, false, 0, 0},      {100, 31, false, 0, 0},          {1000.4, 600.6, true, 1000, 601},
    };
    for (const auto& c : cases) {
        // A fresh object for each case, because one that has accepted a size refuses the next.
        MacRemoteWorkspaceSize s;
        EXPECT_EQ(s.record(c.w, c.h), c.recorded) << c.w << "x" << c.h;
        EXPECT_EQ(s.width, c.rw);
        EXPECT_EQ(s.height, c.rh);
    }
    MacRemoteWorkspaceSize once;
    ASSERT_TRUE(once.record(1920, 1080));
    EXPECT_FALSE(once.record(2560, 1440));
    EXPECT_EQ(once.width, 1920);
    // Comparisons with NaN are false, so a test of the form "refuse when too small" would let it
    // through; it has to be refused as well.
    EXPECT_FALSE(MacRemoteWorkspaceSize{}.record(std::nan(""), 100));
}

TEST_F(ViewerSettingsTest, TheDesiredFitFollowsModeWorkspaceAndScale) {
    makeViewer();
    viewer->workspaceSize = {1920, 1080};
    viewer->desktopScale = DesktopUIScale::compact;
    using S = DisplayFitSelection;
    viewer->displayMode = DesktopDisplayMode::safeFill;
    // The safe margin takes 48 from the width, 1920 to 1872, and leaves the height at 1080.
    EXPECT_EQ(viewer->desiredDisplayFit(), std::optional<S>(S{1872, 1080, true, DesktopUIScale::compact}));
    viewer->displayMode = DesktopDisplayMode::edgeFill;
    EXPECT_EQ(viewer->desiredDisplayFit(), std::optional<S>(S{1920, 1080, true, DesktopUIScale::compact}));
    // The pinned mode outranks displayMode, which is still edgeFill here. In normal mode no fit is
    // wanted as long as none was requested.
    viewer->connectionDisplayMode = DesktopDisplayMode::normal; // pinned for the connection
    EXPECT_FALSE(viewer->desiredDisplayFit());
    viewer->displayFitWasRequested = true;
    // After an earlier request, normal mode gives an explicit selection instead of nothing: 32 by
    // 32, its flag false and no scale.
    EXPECT_EQ(viewer->desiredDisplayFit(), std::optional<S>(S{32, 32, false, std::nullopt}));
    viewer->connectionDisplayMode.reset();
    viewer->workspaceSize = {};
    // A fill mode without a recorded workspace has no size to work from, so there is no fit even
    // though one was requested before.
    EXPECT_FALSE(viewer->desiredDisplayFit());
    // A pinned receive-policy fit, with the current scale.
    viewer->receivePolicyWorkspace = ReceivePolicyWorkspace{S{1600, 900, true, DesktopUIScale::large}};
    EXPECT_EQ(viewer->desiredDisplayFit(), std::optional<S>(S{1600, 900, true, DesktopUIScale::compact}));
    viewer->receivePolicyWorkspace = ReceivePolicyWorkspace{S{32, 32, false, std::nullopt}};
    // A pinned selection whose flag is false passes through unchanged; the current scale is not
    // added to it.
    EXPECT_EQ(viewer->desiredDisplayFit(), std::optional<S>(S{32, 32, false, std::nullopt}));
    viewer->receivePolicyWorkspace = ReceivePolicyWorkspace{};
    EXPECT_FALSE(viewer->desiredDisplayFit());
}

// The states are switched on one after another and none is switched off, so each step also shows
// precedence: a locked screen over video, video over fitting, fitting over connecting.
TEST_F(ViewerSettingsTest, StatusTextAspectRatioAndEpoch) {
    makeViewer();
    EXPECT_EQ(viewer->displayStatusText(), "연결 중");
    EXPECT_DOUBLE_EQ(viewer->videoAspectRatio(), 16.0 / 9.0);
    EXPECT_FALSE(viewer->geometryEpoch());
    viewer->fittingDisplay = true;
    EXPECT_EQ(viewer->displayStatusText(), "화면 조정 중");
    viewer->hasVideo = true;
    EXPECT_EQ(viewer->displayStatusText(), "연결됨");
    viewer->screenLocked = true;
    EXPECT_EQ(viewer->displayStatusText(), "잠금 화면");
    auto r = readyRecord(UUID::random());
    r.geometry.pixelWidth = 2880;
    r.geometry.pixelHeight = 1800;
    viewer->geometry = r.geometry;
    // 2880 / 1800 = 1.6; the 16 to 9 above is what holds until a geometry is known.
    EXPECT_DOUBLE_EQ(viewer->videoAspectRatio(), 1.6);
    EXPECT_EQ(viewer->geometryEpoch(), std::optional<UUID>(r.geometry.epoch));
}

TEST_F(ViewerSettingsTest, ANewConnectionCarriesTheChoicesIntoItsHello) {
    auto s = services();
    s.mainScreenRefresh = [] { return std::optional<double>(144.0); };
    s.lowPowerMode = [] { return false; };
    viewer = MacAssistanceViewer::make(s);
    // Has to match the transport passed to prepareManualConnection below; a connection from any
    // other one is closed.
    viewer->activeTransport = viewer->accountTransport;
    viewer->quality = QualityProfile::pacedBacklog;
    viewer->stutterTest = ZorvikStreamStutterTest::pacedBacklog;
    viewer->customLongEdge = 1920;
    viewer->customFPS = 90;
    viewer->customBitrate = 15'000'000;
    viewer->displayMode = DesktopDisplayMode::safeFill;
    viewer->workspaceSize = {1920, 1080};
    auto c = ManualConnection::make(false, viewerIdentity, {});
    viewer->prepareManualConnection(c, viewer->accountTransport);
    EXPECT_EQ(viewer->connection, c);
    EXPECT_EQ(viewer->connectionDisplayMode, std::optional<DesktopDisplayMode>(DesktopDisplayMode::safeFill));
    // Comes from safeFill: 1920 less 48 gives 1872. The scale is large because nothing was loaded
    // or chosen.
    EXPECT_EQ(c->initialDisplayFit, std::optional<DisplayFitSelection>(DisplayFitSelection{1872, 1080, true, DesktopUIScale::large}));
    EXPECT_TRUE(viewer->displayFitWasRequested);
    EXPECT_EQ(c->initialZorvikStreamTransport, QualityProfiles::streamTransport(QualityProfile::pacedBacklog));
    ASSERT_TRUE(c->initialVideoTuning);
    EXPECT_EQ(c->initialVideoTuning->longEdge, 1920);
    EXPECT_EQ(c->initialVideoTuning->fps, 90);
    EXPECT_EQ(c->initialVideoTuning->bitrate, 15'000'000);
    EXPECT_FALSE(c->initialVideoTuning->gameMode);
    // Taken from the 144 Hz screen, while the chosen 90 goes into the tuning; the two rates are
    // separate.
    EXPECT_EQ(c->initialZorvikStreamFPS, 144);
    EXPECT_TRUE(c->onSession && c->onPeer && c->onFailure);
    // The pinned mode stays for the connection; another transport's connection is closed.
    viewer->displayMode = DesktopDisplayMode::edgeFill;
    auto again = ManualConnection::make(false, viewerIdentity, {});
    viewer->prepareManualConnection(again, viewer->accountTransport);
    // With the new edgeFill this would be 1920; 1872 shows that safeFill is still pinned.
    EXPECT_EQ(again->initialDisplayFit->width, 1872);
    auto foreign = ManualConnection::make(false, viewerIdentity, {});
    viewer->prepareManualConnection(foreign, viewer->transport);
    EXPECT_TRUE(foreign->closed());
    // Closing the foreign connection must not displace the one already in place.
    EXPECT_EQ(viewer->connection, again);
}

} // namespace
} // namespace Kaldrevian
