/*
 * Turns the selector's settings into what a view shows and what a tap changes, without changing
 * the settings themselves. The queries are const and computed afresh from the fields, and a tap
 * returns the writes for the caller to apply. `showsPercentages` picks between two sets of texts,
 * and `available` with `fitEnabled` decides both the tiles' state and the caption.
 */
#include "Kaldrevian/Interface/DesktopScaleSelector.h"

#include "Kaldrevian/Interface/Texts.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian::Interface {

using Platform::localized;

namespace {

// Looks up the wire name, which ends the tile's identifier; a value missing from the table gives
// an empty name.
std::string caseName(DesktopUIScale s) {
    for (const auto& [scale, raw] : wireRawValues(DesktopUIScale{}))
        if (scale == s) return std::string(raw);
    return {};
}

const char* imageName(DesktopUIScale s) {
    switch (s) {
    case DesktopUIScale::recommended: return "ScaleDefault";
    case DesktopUIScale::compact: return "ScaleCompact";
    case DesktopUIScale::large: break;
    }
    return "ScaleLarge";
}

std::string presetTitle(DesktopUIScale s, bool percentages) {
    switch (s) {
    case DesktopUIScale::recommended: return localized(percentages ? "기본" : "기본 UI");
    case DesktopUIScale::compact: return localized(percentages ? "넓게 보기" : "작은 UI");
    case DesktopUIScale::large: break;
    }
    return localized(percentages ? "크게 보기" : "큰 UI");
}

std::string secondLine(DesktopUIScale s, bool percentages) {
    switch (s) {
    case DesktopUIScale::recommended: return percentages ? "100%" : " ";
    case DesktopUIScale::compact: return percentages ? "80%" : " ";
    case DesktopUIScale::large: break;
    }
    return percentages ? "125%" + localized(" · 추천") : localized("추천");
}

} // namespace

std::string ScaleSelectorState::title() const {
    return formatLocalized(showsPercentages ? "%@ 화면 배율" : "%@ UI 크기", {hostName});
}

std::optional<ScaleSelectorState::OriginalRow> ScaleSelectorState::originalRow() const {
    if (!originalSize) return std::nullopt;
    return OriginalRow{localized(showsPercentages ? "원래 화면 크기" : "원래 UI 크기"), *originalSize, available};
}

// An absent `originalSize` also differs from true, so without that row the preset alone decides; a
// checked original size leaves every tile unselected.
bool ScaleSelectorState::isSelected(DesktopUIScale preset) const {
    return showsPresetSelection && selection == preset && originalSize != true;
}

std::vector<ScaleSelectorState::Tile> ScaleSelectorState::tiles() const {
    std::vector<Tile> out;
    const bool on = available && fitEnabled;
    for (auto preset : choices) {
        Tile t;
        t.preset = preset;
        t.identifier = "session.desktopScale." + caseName(preset);
        t.image = imageName(preset);
        t.title = presetTitle(preset, showsPercentages);
        t.secondLine = secondLine(preset, showsPercentages);
        t.accessibilityLabel = showsPercentages ? formatLocalized("%@ 화면 배율 %@", {hostName, label(preset)})
                                                : formatLocalized("%@ UI 크기 %@", {hostName, t.title});
        t.selected = isSelected(preset);
        t.enabled = on;
        t.opacity = on ? 1.0 : 0.5;
        out.push_back(std::move(t));
    }
    return out;
}

// The two flags are tested in turn: a missing fit matters only when scaling is available at all,
// and an unavailable host falls back to the update text if it brought no message.
std::optional<std::string> ScaleSelectorState::caption() const {
    if (available && fitEnabled) return std::nullopt;
    if (available) return unavailableFitMessage;
    if (unavailableMessage) return *unavailableMessage;
    return formatLocalized("%@ 앱 업데이트 필요", {hostName});
}

ScaleSelectorState::Writes ScaleSelectorState::tapTile(DesktopUIScale preset) const {
    Writes w;
    // Written only when the row exists, so a tap never makes the original-size value appear; false
    // makes the tapped preset the one choice.
    if (originalSize) w.originalSize = false;
    w.selection = preset;
    return w;
}

ScaleSelectorState::Writes ScaleSelectorState::tapOriginal() const {
    Writes w;
    if (originalSize) w.originalSize = true;
    return w;
}

} // namespace Kaldrevian::Interface
