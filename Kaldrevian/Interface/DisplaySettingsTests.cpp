// The remote-display sheet's screen-mode titles and its sections.
#include "Kaldrevian/Interface/DisplaySettings.h"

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

} // namespace
} // namespace Kaldrevian::Interface
