#pragma once
// The rules of the small settings controls, Qt-free: the menu picker's
// option, the three video sliders' formats and recommendations, the chroma
// options, the screen-mode summary and the game-mode help.
#include "Kaldrevian/Interface/RecommendedValueSlider.h"
#include "Kaldrevian/Protocol/QualitySettings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian::Interface {

// One entry of a menu picker; the picker shows `title` only.
template <class Value> struct SettingsMenuOption {
    Value value;
    std::string title;
    std::optional<std::string> symbol;
    bool operator==(const SettingsMenuOption&) const = default;
};

// The three sliders of the remote video controls.
enum class VideoSlider { resolution, bitrate, fps };

struct VideoSliderSetup {
    std::string key;        // reported to onUserChange
    std::int64_t divisor;   // the reported value is the value divided by this
    std::string identifier; // accessibility identifier
    RecommendedValueSliderModel::Format format;
    std::optional<RecommendedValueSliderModel::Format> valueFormat;
    bool showDefaultRecommendation;
};
VideoSliderSetup videoSliderSetup(VideoSlider slider);
// The slider's recommendation: the long edge and the frame rate (60) always
// name one, the bit rate only its recommended value.
std::optional<std::int64_t> videoSliderRecommendation(VideoSlider slider, std::optional<std::int64_t> recommendedLongEdge,
                                                      std::optional<std::int64_t> recommendedBitrate);
// Sets title-independent fields of a slider model from the setup.
void configure(RecommendedValueSliderModel& model, VideoSlider slider, std::optional<std::int64_t> recommendedLongEdge,
               std::optional<std::int64_t> recommendedBitrate);

// "4:2:0 · 기본", then "4:4:4 · 색상 선명도", in the order of the cases.
std::vector<SettingsMenuOption<VideoChroma>> chromaOptions();

// The caption of a screen mode given its raw value: unknown gives s2, then narrowed to the selectable ones.
std::string qualitySummary(std::string_view mode);

// The game-mode help's button and note.
struct MacGameModeHelpState {
    bool canOpenOverlay = false;
    bool hasAction = false;
    bool overlayAvailable() const { return canOpenOverlay && hasAction; }
    std::string note() const;
};
// The help page's address from the property list: shown only for an https address.
std::optional<std::string> gameModeHelpURL(const std::optional<std::string>& configured);

} // namespace Kaldrevian::Interface
