/*
 * Turns the small settings choices into data and text: the video sliders' formats, divisors and
 * recommendations, the chroma menu, a mode's caption and the game-mode help. configure() joins
 * videoSliderSetup() and videoSliderRecommendation() into a model its caller owns. The functions
 * keep no state between calls, so they need no particular order.
 */
#include "Kaldrevian/Interface/SettingsControls.h"

#include "Kaldrevian/Interface/Texts.h"
#include "Kaldrevian/Protocol/QualityProfile.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian::Interface {

using Platform::localized;

VideoSliderSetup videoSliderSetup(VideoSlider slider) {
    switch (slider) {
    case VideoSlider::resolution:
        // The two formats differ on purpose of use: 2560 reads "2560 px" in the hint and "긴 쪽 최대
        // 2560 px" as the shown value.
        return {"resolution", 1, "quality.resolution", [](std::int64_t n) { return std::to_string(n) + " px"; },
                RecommendedValueSliderModel::Format(
                    [](std::int64_t n) { return formatLocalized("긴 쪽 최대 %@ px", {std::to_string(n)}); }),
                true};
    case VideoSlider::bitrate:
        // The integer division drops the fraction, so 2'500'000 reads "2 Mbps". The divisor beside
        // it scales the reported value, not the text.
        return {"bitrate", 1'000'000, "quality.bitrate",
                [](std::int64_t n) { return std::to_string(n / 1'000'000) + " Mbps"; }, std::nullopt, false};
    case VideoSlider::fps: break;
    }
    // fps breaks out of the switch to reach this return, so no path ends without a setup.
    return {"fps", 1, "quality.fps", [](std::int64_t n) { return std::to_string(n) + " FPS"; }, std::nullopt, true};
}

std::optional<std::int64_t> videoSliderRecommendation(VideoSlider slider, std::optional<std::int64_t> recommendedLongEdge,
                                                      std::optional<std::int64_t> recommendedBitrate) {
    switch (slider) {
    case VideoSlider::resolution: return recommendedLongEdge;
    case VideoSlider::bitrate: return recommendedBitrate;
    case VideoSlider::fps: break;
    }
    return 60;
}

void configure(RecommendedValueSliderModel& model, VideoSlider slider, std::optional<std::int64_t> recommendedLongEdge,
               std::optional<std::int64_t> recommendedBitrate) {
    auto setup = videoSliderSetup(slider);
    model.identifier = setup.identifier;
    model.format = setup.format;
    model.valueFormat = setup.valueFormat;
    model.showDefaultRecommendation = setup.showDefaultRecommendation;
    model.recommendedValue = videoSliderRecommendation(slider, recommendedLongEdge, recommendedBitrate);
}

std::vector<SettingsMenuOption<VideoChroma>> chromaOptions() {
    std::vector<SettingsMenuOption<VideoChroma>> options;
    for (const auto& [chroma, raw] : wireRawValues(VideoChroma{})) {
        (void)raw;
        // Every case but yuv444 takes the 4:2:0 title, so a further chroma needs a branch here.
        options.push_back({chroma, localized(chroma == VideoChroma::yuv444 ? "4:4:4 · 색상 선명도" : "4:2:0 · 기본"),
                           std::nullopt});
    }
    return options;
}

std::string qualitySummary(std::string_view mode) {
    const auto profile = QualityProfiles::fromRawValue(mode).value_or(QualityProfile::s2);
    return localized(QualityProfiles::summaryText(QualityProfiles::selectable(profile)));
}

std::string MacGameModeHelpState::note() const {
    return localized(overlayAvailable() ? "macOS 26 이상에서 게임을 전체 화면으로 연 뒤 사용하세요. 오버레이만 열며 게임 모드는 직접 꺼야 해요."
                                        : "버튼은 Mac 원격제어 연결 중에 사용할 수 있어요. 연결이 끊겼다면 Mac에서 위 순서로 설정해 주세요.");
}

std::optional<std::string> gameModeHelpURL(const std::optional<std::string>& configured) {
    if (!configured) return std::nullopt;
    const std::string& url = *configured;
    // Only a secure page on a named host, written as one token.
    if (url.rfind("https://", 0) != 0 || url.size() <= 8) return std::nullopt;
    // Read as unsigned, the bytes of a UTF-8 character stay above 0x7f; as negative signed values
    // they would fall under the 0x20 limit.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    return url;
}

} // namespace Kaldrevian::Interface
