#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Kaldrevian/Displays/DisplayBackend.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kaldrevian {
namespace {

constexpr double referenceHeight = 1800;
constexpr std::int64_t maxPixelWidth = 4096, maxPixelHeight = 3200;
constexpr double widthHeadroom = 0.8;
constexpr double aspectBand = 0.001, targetWidthBand = 0.0001;

std::int64_t evenUp(double x) { return 2 * std::int64_t(std::ceil(x / 2)); }
// std::round rounds halves away from zero.
std::int64_t evenRound(double x) { return 2 * std::int64_t(std::round(x / 2)); }

double scaleFactor(std::optional<DesktopUIScale> s) {
    if (!s) return 1.0;
    switch (*s) {
    case DesktopUIScale::recommended: return 1.0;
    case DesktopUIScale::compact: return 1.25;
    case DesktopUIScale::large: return 0.8;
    }
    return 1.0;
}

std::int64_t fallbackTargetWidth(std::optional<DesktopUIScale> s) {
    if (!s) return 2560;
    switch (*s) {
    case DesktopUIScale::recommended: return 2560;
    case DesktopUIScale::compact: return 3200;
    case DesktopUIScale::large: return 2048;
    }
    return 2560;
}

bool landscapeRequest(std::int64_t w, std::int64_t h) { return w <= 8192 && h < w && h >= 32; }

// |mode width − width × mode height / height| within the tolerance.
bool aspectWithin(const DesktopMode& m, std::int64_t w, std::int64_t h, double tolerance) {
    return std::abs(double(m.width) - double(w) * double(m.height) / double(h)) <= tolerance;
}

} // namespace

std::optional<VirtualDesktopSize> VirtualDesktopSize::fitting(std::int64_t w, std::int64_t h,
                                                              std::optional<DesktopUIScale> scale) {
    if (!landscapeRequest(w, h)) return std::nullopt;
    const std::int64_t e = evenUp(double(w) * referenceHeight / double(h));
    if (e > maxPixelWidth) return std::nullopt;
    const std::int64_t g = evenUp(double(e) / widthHeadroom);
    std::int64_t base;
    if (w <= 2559) base = g <= 2559 ? 2560 : std::min(g, maxPixelWidth);
    else base = std::min(std::max(g, std::min<std::int64_t>(w, 3200)), maxPixelWidth);
    const std::int64_t p = std::min(std::max(evenRound(double(base) * scaleFactor(scale)), e), maxPixelWidth);
    const std::int64_t q = std::llround(double(h) * double(p) / double(w));
    std::int64_t height;
    if (q < 1800) height = 1800;
    else if (q >= 3202) return std::nullopt;
    else height = q - q % 2;
    return VirtualDesktopSize{p, height};
}

std::optional<DesktopMode> DesktopMode::bestMatch(const std::vector<DesktopMode>& candidates, std::int64_t w,
                                                  std::int64_t h, std::optional<DesktopUIScale> scale, bool exactAspect) {
    if (!landscapeRequest(w, h)) return std::nullopt;
    const double r = double(w) / double(h);
    std::vector<DesktopMode> kept;
    for (const auto& m : candidates) {
        if (m.width < 960 || m.height < 600 || m.height >= m.width || m.pixelWidth > maxPixelWidth ||
            m.pixelHeight > maxPixelHeight)
            continue;
        const bool exact = exactAspect && m.pixelWidth >= m.width && m.pixelHeight >= m.height &&
                           std::abs(double(m.width) - r * double(m.height)) <= 1;
        if (m.isHiDPI() || exact) kept.push_back(m);
    }
    auto error = [r](const DesktopMode& m) { return std::abs(std::log((double(m.width) / double(m.height)) / r)); };
    double smallest = std::numeric_limits<double>::infinity();
    for (const auto& m : kept) smallest = std::min(smallest, error(m));
    std::vector<DesktopMode> close;
    for (const auto& m : kept)
        if (error(m) <= smallest + aspectBand) close.push_back(m);
    if (close.empty()) return std::nullopt;

    const auto v = VirtualDesktopSize::fitting(w, h, scale);
    const double target = double(v ? v->width : fallbackTargetWidth(scale)) / 2;
    auto distance = [target](const DesktopMode& m) { return std::abs(std::log(double(m.width) / target)); };
    DesktopMode best = close.front();
    for (std::size_t i = 1; i < close.size(); ++i) {
        const DesktopMode& c = close[i];
        if (c.isHiDPI() != best.isHiDPI()) {
            if (c.isHiDPI()) best = c;
            continue;
        }
        const double dc = distance(c), db = distance(best);
        if (std::abs(dc - db) > targetWidthBand) {
            if (dc < db) best = c;
        } else if (c.pixelWidth != best.pixelWidth) {
            if (c.pixelWidth > best.pixelWidth) best = c;
        } else if (c.id < best.id) {
            best = c;
        }
    }
    return best;
}

std::optional<DesktopMode> DesktopDisplayFit::chooseMode(const std::vector<DesktopMode>& modes,
                                                         const std::optional<DesktopMode>& current,
                                                         const DisplayFitRequest& request, bool exactOnly) {
    const auto w = request.width, h = request.height;
    if (w < 32 || w > 8192 || h < 32 || h > 8192 || (request.enabled && h >= w)) return std::nullopt;
    if (const auto v = VirtualDesktopSize::fitting(request)) {
        const ModeSize exact{v->width / 2, v->height / 2, v->width, v->height};
        if (current && ModeSize::of(*current) == exact) return current;
        for (const auto& m : modes)
            if (ModeSize::of(m) == exact) return m;
    }
    if (exactOnly) return std::nullopt;
    std::vector<DesktopMode> candidates;
    for (const auto& m : modes)
        if (request.preserveWindowsForCustomMode != true || aspectWithin(m, w, h, 1)) candidates.push_back(m);
    const bool exactAspect = request.preserveExistingDesktop == true && request.prefersExactPhysicalAspect == true;
    const auto m = DesktopMode::bestMatch(candidates, w, h, request.uiScale, exactAspect);
    if (m && aspectWithin(*m, w, h, std::max(1.0, 0.002 * double(m->width)))) return m;
    return std::nullopt;
}

std::optional<DesktopMode> DesktopDisplayFit::preferredMode(const DisplayBackend& backend,
                                                            const DisplayFitRequest& request, std::uint32_t display,
                                                            bool exactOnly) {
    const auto state = backend.display(display);
    if (!state) return std::nullopt;
    const auto chosen = chooseMode(state->modes, state->currentMode, request, exactOnly);
    if (!chosen) return std::nullopt;
    if (state->currentMode && state->currentMode->id == chosen->id) return state->currentMode;
    for (const auto& m : state->modes)
        if (m.id == chosen->id) return m;
    return std::nullopt;
}

std::optional<DesktopMode> DesktopDisplayFit::findMode(const DisplayBackend& backend, const ModeSize& size,
                                                       std::uint32_t display) {
    const auto state = backend.display(display);
    if (!state) return std::nullopt;
    for (const auto& m : state->modes)
        if (ModeSize::of(m) == size) return m;
    return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> MirrorMember::followers(std::uint32_t display,
                                                                   const std::vector<MirrorMember>& members,
                                                                   bool fitGroup) {
    const auto self = std::find_if(members.begin(), members.end(), [&](const MirrorMember& m) { return m.id == display; });
    if (self == members.end() || self->source != 0) return std::nullopt;
    std::vector<std::uint32_t> ids;
    bool helperMade = false;
    for (const auto& m : members)
        if (m.source == display) {
            ids.push_back(m.id);
            helperMade = helperMade || m.vendor == helperDisplayVendor;
        }
    if (!self->mirrored && ids.empty()) return ids;
    if (fitGroup && !ids.empty() && !helperMade) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    return std::nullopt;
}

} // namespace Kaldrevian
