/*
 * Describes the shown display and the focused text position as wire records. Viewer positions come
 * in as fractions from 0 to 1, and DisplayGeometry turns them into global points from its origin
 * and logical size.
 */
#pragma once
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include <cstdint>
#include <optional>

namespace Kaldrevian {

// The host display being shown: where it lies in global display space
// (points, y down), its size in points and the captured pixel size.
struct DisplayGeometry {
    UUID epoch;
    std::uint32_t displayID = 0;
    // May be negative, as for a display left of the main one.
    double originX = 0;
    double originY = 0;
    double logicalWidth = 0;
    double logicalHeight = 0;
    // Kept apart from the logical size: 1440 points may be captured as 2880 pixels.
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;

    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
    };

    bool isValid() const;
    std::optional<Point> globalPoint(double x, double y) const;
    // Empty both when the frame is unchanged and when it is unusable, so an empty result means
    // keeping the present geometry.
    std::optional<DisplayGeometry> withLogicalFrame(const Rect& frame) const;

    static auto wireFields() {
        using G = DisplayGeometry;
        using Wire::field;
        // The order here is the order of the encoded fields, which puts epoch first.
        return std::tuple{field("epoch", &G::epoch), field("displayID", &G::displayID), field("originX", &G::originX),
                          field("originY", &G::originY), field("logicalWidth", &G::logicalWidth),
                          field("logicalHeight", &G::logicalHeight), field("pixelWidth", &G::pixelWidth),
                          field("pixelHeight", &G::pixelHeight)};
    }
    ZORVIK_WIRE_RECORD(DisplayGeometry)
};

// Where the host's focused text input lies.
struct RemoteTextRegion {
    UUID epoch;
    std::uint32_t displayID = 0;
    NormalizedPoint anchor;
    bool hasCaretBounds = false;

    static auto wireFields() {
        using R = RemoteTextRegion;
        using Wire::field;
        return std::tuple{field("epoch", &R::epoch), field("displayID", &R::displayID), field("anchor", &R::anchor),
                          field("hasCaretBounds", &R::hasCaretBounds)};
    }
    ZORVIK_WIRE_RECORD(RemoteTextRegion)
};

} // namespace Kaldrevian
