// The remote-display sheet's screen-mode titles, its sections, and what
// its controls read of a real viewer.
#include "Kaldrevian/Interface/DisplaySettings.h"
#include "Kaldrevian/Viewer/ViewerTestSupport.h"

#include <gtest/gtest.h>

namespace Kaldrevian::Interface {
namespace {

TEST(DisplaySettings, ScreenModeTitlesOfEveryProfile) {
    const std::vector<std::pair<const char*, const char*>> table{
        {"s2", "일반 모드"}, {"auto", "대안 모드"}, {"text", "대안 모드"}, {"smooth", "대안 모드"},
        {"economy", "데이터 절약"}, {"custom", "직접 설정"}, {"lowLatency", "저지연"},
        {"experimentalLatency", "초저지연 · 실험"}, {"experimentalPerformance", "초저지연 · 성능"},
        {"balancedLatency", "초저지연 · 균형"}, {"sill", "즉시 표시"}, {"sillTCP", "즉시 표시"},
        {"sillWebRTC", "즉시 표시"}, {"displayPacing", "화면 간격 맞춤"}, {"pacedBacklog", "최고화질 모드"},
        {"voidLink", "UDP 전송"}, {"testS", "저지연 목표"}};
    ASSERT_EQ(table.size(), 17u) << "every profile";
    for (const auto& [raw, title] : table) {
        auto profile = QualityProfiles::fromRawValue(raw);
        ASSERT_TRUE(profile) << raw;
        EXPECT_EQ(screenModeTitle(*profile), title) << raw;
    }
}

TEST(DisplaySettings, AMacHasSixSectionsAWindowsPCNoneYet) {
    using S = DisplaySettingsSection;
    EXPECT_EQ(DisplaySettingsLayout::make(false).sections,
              (std::vector<S>{S::screenMode, S::quality, S::labs, S::controls, S::gameHelp, S::workScreen}));
    EXPECT_TRUE(DisplaySettingsLayout::make(true).sections.empty());
}

class DisplaySettingsFormTest : public ViewerTesting::ViewerHarness {
protected:
    void SetUp() override {
        ViewerHarness::SetUp();
        makeViewer();
    }
};

TEST_F(DisplaySettingsFormTest, WhatTheControlsReadOfTheViewer) {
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
        EXPECT_EQ(f.layout.sections.size(), 6u) << r.what;
    }
}

TEST_F(DisplaySettingsFormTest, TheSummaryOnlyForTheNormalMode) {
    viewer->quality = QualityProfile::s2;
    EXPECT_TRUE(DisplaySettingsForm::make(*viewer).showsQualitySummary);
    viewer->quality = QualityProfile::pacedBacklog;
    EXPECT_FALSE(DisplaySettingsForm::make(*viewer).showsQualitySummary);
}

TEST_F(DisplaySettingsFormTest, TheHostsNoticesAreShownAsTheyCome) {
    EXPECT_FALSE(DisplaySettingsForm::make(*viewer).fitNotice);
    EXPECT_FALSE(DisplaySettingsForm::make(*viewer).qualityNotice) << "no peer, no notice";
    for (const char* notice : {"display.fit.unknownKey", "%s%n", "%@ 100%"}) {
        viewer->displayFitNotice = std::optional<std::string>(notice);
        EXPECT_EQ(DisplaySettingsForm::make(*viewer).fitNotice, std::optional<std::string>(notice));
    }
}

TEST_F(DisplaySettingsFormTest, TheFilePasteSwitchIsStoredAndPublished) {
    EXPECT_FALSE(DisplaySettingsForm::make(*viewer).filePaste) << "off on a fresh installation";
    EXPECT_FALSE(defaults.value("viewer.labs.filePaste"));
    int published = 0;
    auto observation = viewer->changes.observe([&] { ++published; });
    viewer->setFilePasteSetting(true);
    EXPECT_EQ(defaults.boolean("viewer.labs.filePaste"), std::optional<bool>(true));
    EXPECT_GE(published, 1) << "the screen's menu follows at once";
    EXPECT_TRUE(DisplaySettingsForm::make(*viewer).filePaste);
    EXPECT_TRUE(viewer->filePasteOn());
    // The run's own choice leaves the stored switch as the user set it.
    viewer->filePasteOverride = false;
    EXPECT_TRUE(DisplaySettingsForm::make(*viewer).filePaste);
    viewer->setFilePasteSetting(false);
    EXPECT_EQ(defaults.boolean("viewer.labs.filePaste"), std::optional<bool>(false));
}

} // namespace
} // namespace Kaldrevian::Interface
