/*
 * Defines what viewer and host exchange about fitting the Mac's display: a request, a smaller
 * selection that can ride in the hello, and the outcome. Each enum lists its wire names through
 * wireRawValues and each record lists its members through wireFields, which the wire coding works
 * from. Both size-bearing records share isValidDisplayFitSize, so their limits can't drift apart.
 */
#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The records of display fitting that travel in control messages and the hello.
namespace Kaldrevian {

enum class DisplayFitResult { matched, restored, unavailable, mirrored, failed };
constexpr auto wireRawValues(DisplayFitResult) {
    using R = DisplayFitResult;
    // A new enumerator needs a pair here and a larger count. A count above the number of pairs
    // would leave value-initialised entries with an empty name.
    return std::array<std::pair<R, std::string_view>, 5>{{{R::matched, "matched"}, {R::restored, "restored"},
        {R::unavailable, "unavailable"}, {R::mirrored, "mirrored"}, {R::failed, "failed"}}};
}
// The viewer's localised notice for a result.
std::string notice(DisplayFitResult result);

enum class DesktopUIScale { recommended, compact, large };
constexpr auto wireRawValues(DesktopUIScale) {
    using S = DesktopUIScale;
    // These strings are the wire form, apart from the translated text of label, so changing one
    // changes what peers have to understand.
    return std::array<std::pair<S, std::string_view>, 3>{{{S::recommended, "recommended"}, {S::compact, "compact"}, {S::large, "large"}}};
}
// The localised label of a scale in the desktop-scale chooser.
std::string label(DesktopUIScale scale);

// Width and height within 32...8192 and, when enabled, landscape.
bool isValidDisplayFitSize(std::int64_t width, std::int64_t height, bool enabled);

// The optional members can tell "not stated" from an explicit false or a chosen scale, which plain
// members such as enabled can't.
struct DisplayFitRequest {
    std::optional<UUID> requestID;
    std::optional<bool> fitExistingMirrorGroup;
    std::optional<bool> preserveExistingDesktop;
    std::optional<bool> prefersExactPhysicalAspect;
    std::optional<bool> preserveWindowsForCustomMode;
    UUID epoch;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool enabled = false;
    std::optional<DesktopUIScale> uiScale;

    // Checks only the size against enabled; the epoch and the optional flags have to be judged by
    // the caller. A default-built request fails, since its width of 0 is below 32.
    bool isValid() const { return isValidDisplayFitSize(width, height, enabled); }

    static auto wireFields() {
        using R = DisplayFitRequest;
        using Wire::field;
        return std::tuple{field("requestID", &R::requestID), field("fitExistingMirrorGroup", &R::fitExistingMirrorGroup),
                          field("preserveExistingDesktop", &R::preserveExistingDesktop),
                          field("prefersExactPhysicalAspect", &R::prefersExactPhysicalAspect),
                          field("preserveWindowsForCustomMode", &R::preserveWindowsForCustomMode),
                          field("epoch", &R::epoch), field("width", &R::width), field("height", &R::height),
                          field("enabled", &R::enabled), field("uiScale", &R::uiScale)};
    }
    ZORVIK_WIRE_RECORD(DisplayFitRequest)
};

struct DisplayFitSelection {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool enabled = false;
    std::optional<DesktopUIScale> uiScale;

    bool isValid() const { return isValidDisplayFitSize(width, height, enabled); }

    static auto wireFields() {
        using S = DisplayFitSelection;
        using Wire::field;
        return std::tuple{field("width", &S::width), field("height", &S::height), field("enabled", &S::enabled),
                          field("uiScale", &S::uiScale)};
    }
    ZORVIK_WIRE_RECORD(DisplayFitSelection)
};

struct InitialDisplayFitResult {
    DisplayFitSelection selection;
    // Starts as unavailable, so a record nobody filled in doesn't claim that the display was
    // changed.
    DisplayFitResult result = DisplayFitResult::unavailable;

    static auto wireFields() {
        return std::tuple{Wire::field("selection", &InitialDisplayFitResult::selection),
                          Wire::field("result", &InitialDisplayFitResult::result)};
    }
    ZORVIK_WIRE_RECORD(InitialDisplayFitResult)
};

} // namespace Kaldrevian
