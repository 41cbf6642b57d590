#pragma once
#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Platform/X11/CursorImage.h"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kaldrevian {

// Describes the host's current cursor for the viewer: a cropped PNG at twice
// the point size, its size in points, its hot spot and a kind. Samples at most
// every 0.1 s and encodes only a changed bitmap. Main actor only.
class HostCursorSampler {
public:
    struct Raster {
        Bytes pixels; // pixelWidth x pixelHeight, premultiplied R, G, B, A
        double width = 0, height = 0; // points
        double hotX = 0, hotY = 0;    // points, from the top left
        int pixelWidth = 0, pixelHeight = 0;
        bool operator==(const Raster&) const = default;
    };
    // Where cursors come from; the default reads the X server and its cursor theme.
    struct Source {
        std::function<std::optional<Platform::X11::CursorImage>()> current;
        std::function<std::optional<Platform::X11::CursorImage>(const std::string&)> named;
    };

    HostCursorSampler();
    explicit HostCursorSampler(Source source);

    HostCursorAppearance sample(double now);
    static std::optional<Raster> rasterize(const Platform::X11::CursorImage& cursor);
    static std::optional<HostCursorAppearance> encodeRaster(const Raster& raster, const std::string& kind);
    // The standard cursors' rasters, made on first use: "arrow", "openHand", "closedHand".
    const std::vector<std::pair<std::string, Raster>>& standard();

    double sampledAt = -std::numeric_limits<double>::infinity();
    std::optional<Raster> lastRaster;
    HostCursorAppearance lastAppearance = HostCursorAppearance::builtInArrow();
    int rasterized = 0; // drawings of the current cursor, for tests

private:
    Source source_;
    std::optional<std::vector<std::pair<std::string, Raster>>> standard_;
};

} // namespace Kaldrevian
