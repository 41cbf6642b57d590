/*
 * Turns the current X cursor into a small PNG with a hot spot, falling back to a built-in arrow
 * whenever a step refuses. sample() fetches the image and rasterize() checks and doubles it. A
 * raster that differs from the last one is matched against the standard set for its kind, then
 * encodeRaster() crops and encodes it. lastRaster and lastAppearance hold the state between calls
 * and must change together, because an equal raster is answered with the kept appearance.
 */
#include "Kaldrevian/Capture/HostCursorSampler.h"

#include "Platform/Image/PNGImage.h"

#include <algorithm>
#include <cmath>

namespace Kaldrevian {

HostCursorSampler::HostCursorSampler()
    : HostCursorSampler(Source{[] { return Platform::X11::currentCursorImage(); },
                               [](const std::string& name) { return Platform::X11::themeCursorImage(name); }}) {}

HostCursorSampler::HostCursorSampler(Source source) : source_(std::move(source)) {}

std::optional<HostCursorSampler::Raster> HostCursorSampler::rasterize(const Platform::X11::CursorImage& c) {
    // Pixels are points on X11.
    const double w = c.width, h = c.height, hx = c.hotX, hy = c.hotY;
    // The limit keeps a raster within 192 x 192 pixels, as each side doubles below.
    if (!(w > 0 && w <= 96 && h > 0 && h <= 96)) return std::nullopt;
    if (!(hx >= 0 && hx <= w && hy >= 0 && hy <= h)) return std::nullopt;
    // The copy loop trusts this size; a shorter buffer would be read past its end.
    if (c.rgba.size() != std::size_t(c.width) * std::size_t(c.height) * 4) return std::nullopt;
    Raster r;
    r.width = w;
    r.height = h;
    r.hotX = hx;
    r.hotY = hy;
    r.pixelWidth = int(std::ceil(2 * w));
    r.pixelHeight = int(std::ceil(2 * h));
    r.pixels.resize(std::size_t(r.pixelWidth) * std::size_t(r.pixelHeight) * 4);
    // Always at scale 2: every source pixel becomes a 2 x 2 block.
    for (int y = 0; y < r.pixelHeight; ++y)
        for (int x = 0; x < r.pixelWidth; ++x) {
            const auto* from = c.rgba.data() + (std::size_t(y / 2) * std::size_t(c.width) + std::size_t(x / 2)) * 4;
            std::copy(from, from + 4, r.pixels.data() + (std::size_t(y) * std::size_t(r.pixelWidth) + std::size_t(x)) * 4);
        }
    return r;
}

std::optional<HostCursorAppearance> HostCursorSampler::encodeRaster(const Raster& r, const std::string& kind) {
    // The bounds start inverted, so the first visible pixel sets all four, and maxX stays -1 if
    // none is found. Alpha 0 and 1 count as invisible.
    int minX = r.pixelWidth, maxX = -1, minY = r.pixelHeight, maxY = -1;
    for (int y = 0; y < r.pixelHeight; ++y)
        for (int x = 0; x < r.pixelWidth; ++x)
            if (r.pixels[(std::size_t(y) * std::size_t(r.pixelWidth) + std::size_t(x)) * 4 + 3] >= 2) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
    if (maxX < 0) return std::nullopt;
    const double sx = r.pixelWidth / r.width, sy = r.pixelHeight / r.height;
    const double hpx = sx * r.hotX, hpy = sy * r.hotY;
    const int left = std::min(minX, int(std::floor(hpx)));
    const int top = std::min(minY, int(std::floor(hpy)));
    // A hot spot may lie on the far edge: hotX 16 of width 16 gives pixel 32, which is clamped to
    // 31, the last column.
    const int right = std::min(std::max(int(std::ceil(hpx)), maxX), r.pixelWidth - 1);
    const int bottom = std::min(std::max(int(std::ceil(hpy)), maxY), r.pixelHeight - 1);
    if (left < 0 || top < 0 || right < left || bottom < top) return std::nullopt;
    Platform::Image::PNGImage crop;
    crop.width = std::uint32_t(right - left + 1);
    crop.height = std::uint32_t(bottom - top + 1);
    crop.rgba.reserve(std::size_t(crop.width) * crop.height * 4);
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            const auto* p = r.pixels.data() + (std::size_t(y) * std::size_t(r.pixelWidth) + std::size_t(x)) * 4;
            const unsigned a = p[3];
            // PNG keeps straight alpha.
            for (int i = 0; i < 3; ++i)
                crop.rgba.push_back(a == 0 ? 0 : std::uint8_t(std::min(255u, (unsigned(p[i]) * 255 + a / 2) / a)));
            crop.rgba.push_back(std::uint8_t(a));
        }
    auto png = Platform::Image::encodePNG(crop);
    if (!png) return std::nullopt;
    HostCursorAppearance appearance;
    appearance.kind = kind;
    appearance.width = crop.width / sx;
    appearance.height = crop.height / sy;
    // The hot spot is a fraction of the crop, not of the whole cursor.
    appearance.hotspot = NormalizedPoint{(hpx - left) / crop.width, (hpy - top) / crop.height};
    appearance.png = std::move(*png);
    if (!appearance.isValid()) return std::nullopt;
    return appearance;
}

const std::vector<std::pair<std::string, HostCursorSampler::Raster>>& HostCursorSampler::standard() {
    if (standard_) return *standard_;
    // Filled in before the loop, so even an empty result is kept and the theme is asked only once.
    standard_.emplace();
    // The theme's names, with the older alternatives of the two hands.
    const std::vector<std::pair<std::string, std::vector<std::string>>> names{
        {"arrow", {"left_ptr"}}, {"openHand", {"openhand", "grab"}}, {"closedHand", {"closedhand", "grabbing"}}};
    for (const auto& [kind, candidates] : names)
        for (const auto& name : candidates) {
            auto image = source_.named ? source_.named(name) : std::nullopt;
            if (!image) continue;
            if (auto raster = rasterize(*image)) {
                standard_->emplace_back(kind, std::move(*raster));
                // The first name that yields a usable raster wins; a kind with none is left out.
                break;
            }
        }
    return *standard_;
}

HostCursorAppearance HostCursorSampler::sample(double now) {
    if (now - sampledAt < 0.1) return lastAppearance;
    sampledAt = now;
    auto cursor = source_.current ? source_.current() : std::nullopt;
    std::optional<Raster> raster;
    if (cursor) {
        raster = rasterize(*cursor);
        rasterized += 1;
    }
    if (!raster) {
        // Forgetting the raster makes the same cursor encode again if it returns, instead of
        // matching and getting the arrow.
        lastRaster.reset();
        lastAppearance = HostCursorAppearance::builtInArrow();
        return lastAppearance;
    }
    if (lastRaster && *lastRaster == *raster) return lastAppearance;
    lastRaster = raster;
    std::string kind = "system";
    // Only an exact match of pixels, sizes and hot spot earns a standard kind.
    for (const auto& [name, known] : standard())
        if (known == *raster) {
            kind = name;
            break;
        }
    auto appearance = encodeRaster(*raster, kind);
    // lastRaster stays set when encoding fails, so an unchanged bitmap gets the arrow without
    // another try.
    lastAppearance = appearance ? *appearance : HostCursorAppearance::builtInArrow();
    return lastAppearance;
}

} // namespace Kaldrevian
