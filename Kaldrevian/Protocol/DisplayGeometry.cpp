/*
 * Validates a display's geometry, maps normalised positions to global points and derives a copy
 * with a new logical frame. Both operations lean on isValid, so neither hands out a result based
 * on out-of-range sizes.
 */
#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

namespace {
bool within(double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; }
} // namespace

bool DisplayGeometry::isValid() const {
    if (!within(originX, 100000) || !within(originY, 100000)) return false;
    if (!within(logicalWidth, 100000) || !within(logicalHeight, 100000)) return false;
    if (logicalWidth < 1 || logicalHeight < 1) return false;
    return pixelWidth >= 2 && pixelWidth <= 16384 && pixelHeight >= 2 && pixelHeight <= 16384;
}

std::optional<DisplayGeometry::Point> DisplayGeometry::globalPoint(double x, double y) const {
    // The isfinite tests are needed because NaN would pass every comparison here: it is neither
    // below 0 nor above 1.
    if (!isValid() || !std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1) return std::nullopt;
    // A coordinate of 1 lands half a point inside the far edge.
    return Point{originX + std::min(x * logicalWidth, logicalWidth - 0.5),
                 originY + std::min(y * logicalHeight, logicalHeight - 0.5)};
}

std::optional<DisplayGeometry> DisplayGeometry::withLogicalFrame(const Rect& frame) const {
    // Null or infinite rectangles carry no frame.
    for (double v : {frame.x, frame.y, frame.width, frame.height})
        if (!std::isfinite(v)) return std::nullopt;
    if (frame.x == originX && frame.y == originY && frame.width == logicalWidth && frame.height == logicalHeight)
        return std::nullopt;
    // The copy keeps the epoch, display ID and pixel size; only the frame changes.
    DisplayGeometry copy = *this;
    copy.originX = frame.x;
    copy.originY = frame.y;
    // A negative extent counts by its magnitude, so a width of -1280 becomes 1280.
    copy.logicalWidth = std::fabs(frame.width);
    copy.logicalHeight = std::fabs(frame.height);
    if (!copy.isValid()) return std::nullopt;
    return copy;
}

} // namespace Kaldrevian
