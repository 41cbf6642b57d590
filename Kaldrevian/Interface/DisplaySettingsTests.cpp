// The remote-display sheet's screen-mode titles, its sections, and what
// its controls read of a real viewer.
#include <algorithm>
#include "Kaldrevian/Interface/DisplaySettings.h"
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"
#include "testing/ScriptedWindowsSession.h"

#include <gtest/gtest.h>

namespace Kaldrevian::Interface {
namespace {

// Each raw value is looked up as a profile, and the profile is then turned into the title the
// sheet shows. Titles are not unique: "auto", "text" and "smooth" share one and the three values
// starting with "sill" share another, so a title cannot be mapped back to a single profile.
TEST(DisplaySettings, ScreenModeTitlesOfEveryProfile) {
    const std::vector<std::pair<const char*, const char*>> table{
        {"s2", "일반 모드"}, {"auto", "대안 모드"}, {"text", "대안 모드"}, {"smooth", "대안 모드"},
        {"economy", "데이터 절약"}, {"custom", "직접 설정"}, {"lowLatency", "저지연"},
        {"experimentalLatency", "초저지연 · 실험"}, {"experimentalPerformance", "초저지연 · 성능"},
        {"balancedLatency", "초저지연 · 균형"}, {"sill", "즉시 표시"}, {"sillTCP", "즉시 표시"},
        {"sillWebRTC", "즉시 표시"}, {"displayPacing", "화면 간격 맞춤"}, {"pacedBacklog", "최고화질 모드"},
        {"voidLink", "UDP 전송"}, {"testS", "저지연 목표"}};
    // The count is that of the rows above, so adding or dropping a row means changing 17 with it.
    ASSERT_EQ(table.size(), 17u) << "every profile";
    for (const auto& [raw, title] : table) {
        auto profile = QualityProfiles::fromRawValue(raw);
        // ASSERT rather than EXPECT, because the next line dereferences the optional, which is
        // empty for a raw value that is not recognised.
        ASSERT_TRUE(profile) << raw;
        EXPECT_EQ(screenModeTitle(*profile), title) << raw;
    }
}

TEST(DisplaySettings, TheSectionsOfAMacAndOfAWindowsPC) {
    using S = DisplaySettingsSection;
    // The flag passed to make is true for a Windows PC. Comparing whole vectors checks the order
    // as well as the members. Both layouts have six sections: the PC has its own screen-mode
    // section and a curtain, and goes without the game help.
    EXPECT_EQ(DisplaySettingsLayout::make(false).sections,
              (std::vector<S>{S::screenMode, S::quality, S::labs, S::controls, S::gameHelp, S::workScreen}));
    EXPECT_EQ(DisplaySettingsLayout::make(true).sections,
              (std::vector<S>{S::windowsScreenMode, S::curtain, S::quality, S::labs, S::controls, S::workScreen}));
}

TEST(DisplaySettings, OnlyAStored444Is444) {
    // Nothing stored and unknown text both fall back to 4:2:0. The match is on the exact text
    // "444": even "yuv444", the enumerator's own name, is read as 4:2:0, so whatever stores the
    // choice has to write "444".
    EXPECT_EQ(storedChroma(std::nullopt), VideoChroma::yuv420);
    EXPECT_EQ(storedChroma("420"), VideoChroma::yuv420);
    EXPECT_EQ(storedChroma("yuv444"), VideoChroma::yuv420);
    EXPECT_EQ(storedChroma("444"), VideoChroma::yuv444);
}

class DisplaySettingsFormTest : public ViewerTesting::ViewerHarness {
protected:
    // Every test starts with a viewer that has no Windows controller, which makes it the Mac form.
    // The tests write the viewer's properties directly and then build a new form from it.
    void SetUp() override {
        ViewerHarness::SetUp();
        makeViewer();
    }
};

TEST_F(DisplaySettingsFormTest, WhatTheControlsReadOfTheViewer) {
    // The first six values after the text are put into the viewer, the last three are expected of
    // the form. The rows fit these rules: the scale is available without a presented session or
    // with a host that supports it, the fit is enabled in every mode but normal, and the overlay
    // needs control and a picture on an unlocked screen.
    struct Row {
        const char* what;
        bool presented, supportsScale, control, locked, video;
        DesktopDisplayMode mode;
        bool scaleAvailable, fitEnabled, overlay;
    };
    using M = DesktopDisplayMode;
    const Row rows[] = {
        {"no session: the scale is stored for the next", false, false, false, false, false, M::safeFill, true, true, false},
        {"a session whose host has no scale", true, false, true, false, true, M::safeFill, false, true, true},
        {"a host with a scale, normal mode", true, true, true, false, true, M::normal, true, false, true},
        {"edge fill", true, true, true, false, true, M::edgeFill, true, true, true},
        {"locked, with control and picture", true, true, true, true, true, M::safeFill, true, true, false},
        {"no control", true, true, false, false, true, M::safeFill, true, true, false},
        {"no picture", true, true, true, false, false, M::safeFill, true, true, false},
    };
    for (const auto& r : rows) {
        // All rows share one viewer, so each pass sets all six inputs; one left out would keep its
        // value from the row before.
        viewer->presented = r.presented;
        viewer->supportsDesktopScale = r.supportsScale;
        viewer->canControl = r.control;
        viewer->screenLocked = r.locked;
        viewer->hasVideo = r.video;
        viewer->displayMode = r.mode;
        const auto f = DisplaySettingsForm::make(*viewer);
        EXPECT_EQ(f.scaleAvailable, r.scaleAvailable) << r.what;
        EXPECT_EQ(f.scaleFitEnabled, r.fitEnabled) << r.what;
        EXPECT_EQ(f.canOpenOverlay, r.overlay) << r.what;
        // The Mac layout keeps its six sections whatever the session's state; a control that is
        // unavailable does not remove its section.
        EXPECT_EQ(f.layout.sections.size(), 6u) << r.what;
    }
}

TEST_F(DisplaySettingsFormTest, TheSummaryOnlyForTheNormalMode) {
    // Both profiles are regular choices of the picker, yet just s2, titled "일반 모드", comes with the
    // summary.
    viewer->quality = QualityProfile::s2;
    EXPECT_TRUE(DisplaySettingsForm::make(*viewer).showsQualitySummary);
    viewer->quality = QualityProfile::pacedBacklog;
    EXPECT_FALSE(DisplaySettingsForm::make(*viewer).showsQualitySummary);
}

// The picker offers the normal and the best-quality mode, and always shows the
// effective one: a pinned WebRTC or own-stream profile is listed after them.
TEST_F(DisplaySettingsFormTest, ThePickerAlwaysHoldsTheEffectiveMode) {
    using P = QualityProfile;
    struct Row {
        P effective;
        std::vector<std::string> titles;
    };
    // The first two rows have an effective mode that is already one of the fixed pair, so it is
    // not listed twice. The other three gain a third entry at the end.
    const Row rows[] = {
        {P::s2, {"일반 모드", "최고화질 모드"}},
        {P::pacedBacklog, {"일반 모드", "최고화질 모드"}},
        {P::automatic, {"일반 모드", "최고화질 모드", "대안 모드"}},
        {P::zorvikStreamWebRTC, {"일반 모드", "최고화질 모드", "즉시 표시"}},
        {P::directUDP, {"일반 모드", "최고화질 모드", "UDP 전송"}},
    };
    for (const auto& r : rows) {
        viewer->quality = r.effective;
        const auto f = DisplaySettingsForm::make(*viewer);
        std::vector<std::string> titles;
        for (auto p : f.screenModes) titles.push_back(screenModeTitle(p));
        EXPECT_EQ(titles, r.titles) << QualityProfiles::rawValue(r.effective);
        // Equal titles do not prove that the right profile is listed, since several profiles share
        // a title. This looks for the effective profile itself.
        EXPECT_NE(std::find(f.screenModes.begin(), f.screenModes.end(), r.effective), f.screenModes.end());
    }
}

TEST_F(DisplaySettingsFormTest, TheHostsNoticesAreShownAsTheyCome) {
    EXPECT_FALSE(DisplaySettingsForm::make(*viewer).fitNotice);
    EXPECT_FALSE(DisplaySettingsForm::make(*viewer).qualityNotice) << "no peer, no notice";
    // A translation key, printf conversions and a pattern with a bare percent sign: each must come
    // out unchanged, so a notice may be neither translated nor used as a format string.
    for (const char* notice : {"display.fit.unknownKey", "%s%n", "%@ 100%"}) {
        viewer->displayFitNotice = std::optional<std::string>(notice);
        EXPECT_EQ(DisplaySettingsForm::make(*viewer).fitNotice, std::optional<std::string>(notice));
    }
}

TEST_F(DisplaySettingsFormTest, TheFilePasteSwitchIsStoredAndPublished) {
    EXPECT_FALSE(DisplaySettingsForm::make(*viewer).filePaste) << "off on a fresh installation";
    // The key is absent, not stored as false, so the false read by the form above is its default.
    EXPECT_FALSE(defaults.value("viewer.labs.filePaste"));
    int published = 0;
    // Declared after the counter it captures, so it is destroyed before the counter is.
    auto observation = viewer->changes.observe([&] { ++published; });
    viewer->setFilePasteSetting(true);
    EXPECT_EQ(defaults.boolean("viewer.labs.filePaste"), std::optional<bool>(true));
    // At least one, because the number of notifications for a single change is not fixed here.
    EXPECT_GE(published, 1) << "the screen's menu follows at once";
    EXPECT_TRUE(DisplaySettingsForm::make(*viewer).filePaste);
    EXPECT_TRUE(viewer->filePasteOn());
    // The run's own choice leaves the stored switch as the user set it.
    viewer->filePasteOverride = false;
    EXPECT_TRUE(DisplaySettingsForm::make(*viewer).filePaste);
    // Switching off stores an explicit false and does not remove the key, so the defaults now
    // differ from those of a fresh installation.
    viewer->setFilePasteSetting(false);
    EXPECT_EQ(defaults.boolean("viewer.labs.filePaste"), std::optional<bool>(false));
}

// Giving the viewer a scripted controller turns the same form into that of a Windows PC. Tests
// change what the PC reports through pc().state and build the form again to see the effect.
class WindowsPCFormTest : public DisplaySettingsFormTest {
protected:
    void SetUp() override {
        DisplaySettingsFormTest::SetUp();
        controller = std::make_shared<::Testing::ScriptedWindowsController>(nullptr);
        viewer->windowsController = controller;
    }
    // The viewer lets go of the controller before the base class takes the viewer down. The
    // fixture's own pointer keeps the controller alive until the fixture itself is destroyed.
    void TearDown() override {
        viewer->windowsController.reset();
        DisplaySettingsFormTest::TearDown();
    }
    ::Testing::ScriptedWindowsSession& pc() { return controller->session(); }
    std::shared_ptr<::Testing::ScriptedWindowsController> controller;
};

TEST_F(WindowsPCFormTest, TheQualityGroupOfThePC) {
    pc().state.frameRateChoices = {24, 30, 50};
    pc().state.automaticResolutionChoices = {1280, 1600};
    auto f = DisplaySettingsForm::make(*viewer);
    // The PC's automatic choices, 1280 and 1600, are set above but do not count while it does not
    // support automatic video.
    EXPECT_EQ(f.resolutions, (std::vector<std::int64_t>{1280, 1920, 2560, 3200, 4096})) << "no automatic video: the fixed five";
    EXPECT_EQ(f.frameRates, (std::vector<std::int64_t>{24, 30, 50}));
    EXPECT_EQ(f.adaptationHelp, "이 PC가 지원하는 프레임 중에서 선택해요. 실제 화질과 프레임은 PC 성능과 연결 상태에 따라 달라져요.");
    EXPECT_FALSE(f.showsQualitySummary);
    EXPECT_FALSE(f.qualityNotice);
    // Enabled by the test that fits the PC's kind of video.
    struct Row {
        bool automatic, configure, configureAutomatic, enabled;
    };
    // With automatic video the group follows canConfigureAutomaticVideo, without it
    // canConfigureVideo. The first and third rows set just the flag that does not apply, and the
    // group must stay disabled.
    for (const auto& r : {Row{false, false, true, false}, Row{false, true, false, true}, Row{true, true, false, false},
                          Row{true, false, true, true}}) {
        pc().state.supportsAutomaticVideo = r.automatic;
        pc().state.canConfigureVideo = r.configure;
        pc().state.canConfigureAutomaticVideo = r.configureAutomatic;
        f = DisplaySettingsForm::make(*viewer);
        // The three flags are printed as digits, so a failure in the first row reads 001.
        EXPECT_EQ(f.qualityEnabled, r.enabled) << r.automatic << r.configure << r.configureAutomatic;
        if (r.automatic) {
            EXPECT_EQ(f.resolutions, (std::vector<std::int64_t>{1280, 1600}));
        }
    }
    // The chroma only while the PC offers it, read from "viewer.chroma".
    EXPECT_FALSE(f.chroma);
    // Offering the choice is enough to give the form a value: with nothing stored it is 4:2:0, not
    // empty.
    pc().state.canChangeChroma = true;
    EXPECT_EQ(DisplaySettingsForm::make(*viewer).chroma, std::optional(VideoChroma::yuv420));
    defaults.set("viewer.chroma", Platform::Json::Value("444"));
    EXPECT_EQ(DisplaySettingsForm::make(*viewer).chroma, std::optional(VideoChroma::yuv444));
}

TEST_F(WindowsPCFormTest, TheScaleSelectorOfThePC) {
    using M = DesktopDisplayMode;
    using C = WindowsDesktopScaleChoice;
    // Two levels of optional: an empty outer one means that the PC has confirmed nothing, while a
    // choice without a name inside means that it has confirmed its original size.
    const std::optional<C> original = C{std::nullopt};
    struct Row {
        const char* what;
        bool scaleWithoutFit;
        M mode;
        double width, height;
        std::optional<C> confirmed;
        bool fitEnabled;
        std::optional<bool> originalSize;
        bool marked;
        DesktopUIScale selection;
    };
    // With version 2 the fit is enabled in every row, and an original row exists in normal mode or
    // when the window is higher than wide. With version 1 the fit needs a fill mode and a
    // landscape window, and there is no original row. A confirmed "tiny" is no preset of ours, so
    // nothing is marked and the selection reads large.
    const Row rows[] = {
        {"version 2, normal", true, M::normal, 1280, 720, C{"compact"}, true, false, true, DesktopUIScale::compact},
        {"version 2, normal, original", true, M::normal, 1280, 720, original, true, true, false, DesktopUIScale::large},
        {"version 2, fill, landscape: no original row", true, M::safeFill, 1280, 720, C{"recommended"}, true, std::nullopt, true,
         DesktopUIScale::recommended},
        {"version 2, fill, portrait", true, M::safeFill, 720, 1280, C{"large"}, true, false, true, DesktopUIScale::large},
        {"version 1, fill, portrait", false, M::safeFill, 720, 1280, C{"large"}, false, std::nullopt, true, DesktopUIScale::large},
        {"version 1, fill, landscape", false, M::edgeFill, 1280, 720, std::nullopt, true, std::nullopt, false, DesktopUIScale::large},
        {"version 1, normal", false, M::normal, 1280, 720, C{"tiny"}, false, std::nullopt, false, DesktopUIScale::large},
    };
    for (const auto& r : rows) {
        pc().state.supportsDesktopScale = true;
        pc().state.supportsScaleWithoutFit = r.scaleWithoutFit;
        pc().state.confirmedDesktopScale = r.confirmed;
        viewer->displayMode = r.mode;
        viewer->windowsWorkspace = {r.width, r.height};
        const auto s = DisplaySettingsForm::make(*viewer).scale;
        EXPECT_EQ(s.hostName, "Windows") << r.what;
        EXPECT_TRUE(s.available) << r.what;
        EXPECT_EQ(s.fitEnabled, r.fitEnabled) << r.what;
        EXPECT_EQ(s.originalSize, r.originalSize) << r.what;
        // The selection alone is ambiguous: large is also what it reads when no preset is
        // confirmed. This flag tells the two apart.
        EXPECT_EQ(s.showsPresetSelection, r.marked) << r.what;
        EXPECT_EQ(s.selection, r.selection) << r.what;
        EXPECT_FALSE(s.showsPercentages) << r.what;
        EXPECT_EQ(s.unavailableFitMessage, "모든 화면 모드에서 크기를 바꾸려면 PC 앱을 업데이트해 주세요.") << r.what;
        EXPECT_EQ(s.unavailableMessage, std::optional<std::string>("이 PC의 현재 화면에서는 크기 변경을 지원하지 않아요.")) << r.what;
        EXPECT_EQ(s.choices, (std::vector{DesktopUIScale::large, DesktopUIScale::recommended, DesktopUIScale::compact})) << r.what;
        // No tile is marked unless the PC confirmed a preset of its own name.
        int marked = 0;
        for (const auto& tile : s.tiles()) marked += tile.selected;
        // An absent original row compares unequal to true, so it counts as not chosen. The first
        // row expects one marked tile; the second, with the original size confirmed, expects none.
        EXPECT_EQ(marked, r.marked && r.originalSize != true ? 1 : 0) << r.what;
    }
    pc().state.supportsDesktopScale = false;
    EXPECT_FALSE(DisplaySettingsForm::make(*viewer).scale.available);
    EXPECT_EQ(DisplaySettingsForm::make(*viewer).scale.caption(),
              std::optional<std::string>("이 PC의 현재 화면에서는 크기 변경을 지원하지 않아요."));
    // Fitting the display and scaling the desktop are separate abilities: the message goes once
    // the PC supports fitting, although the scale is still unavailable.
    EXPECT_TRUE(DisplaySettingsForm::make(*viewer).displayFitUnsupported);
    pc().state.supportsDisplayFit = true;
    EXPECT_FALSE(DisplaySettingsForm::make(*viewer).displayFitUnsupported);
}

} // namespace
} // namespace Kaldrevian::Interface
