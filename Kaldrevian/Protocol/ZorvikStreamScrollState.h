#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace Kaldrevian {

// Gesture phase of a viewer's scroll input; travels in the input event.
enum class ZorvikStreamScrollPhase { began, changed, ended, momentumBegan, momentumChanged, momentumEnded };
constexpr auto wireRawValues(ZorvikStreamScrollPhase) {
    using P = ZorvikStreamScrollPhase;
    return std::array<std::pair<P, std::string_view>, 6>{{{P::began, "began"}, {P::changed, "changed"}, {P::ended, "ended"},
        {P::momentumBegan, "momentumBegan"}, {P::momentumChanged, "momentumChanged"}, {P::momentumEnded, "momentumEnded"}}};
}

// Turns phased, fractional scroll input into whole-pixel steps with the
// platform's scroll-phase (1 began, 2 changed, 4 ended) and momentum-phase
// (1 begin, 2 continue, 3 end) codes.
struct ZorvikStreamScrollState {
    struct Output {
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int64_t phase = 0;
        std::int64_t momentum = 0;
        bool operator==(const Output&) const = default;
    };

    std::optional<ZorvikStreamScrollPhase> active;
    bool sentDelta = false;
    double remainderX = 0;
    double remainderY = 0;
    double last = 0;

    std::vector<Output> apply(std::optional<ZorvikStreamScrollPhase> phase, double dx, double dy, double now);
    std::vector<Output> idle(double now);
    std::vector<Output> finish();
    bool operator==(const ZorvikStreamScrollState&) const = default;
};

} // namespace Kaldrevian
