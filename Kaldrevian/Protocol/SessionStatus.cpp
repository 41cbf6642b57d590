#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Platform/Core/Bytes.h"
#include <cmath>

namespace Kaldrevian {

bool PreVideoSessionStatus::isValid() const {
    const bool locked = screenLocked.value_or(false);
    if (capture == Capture::locked && !locked) return false;
    if (unlockAllowed && !locked) return false;
    if (capture != Capture::locked && videoAvailable.value_or(false)) return false;
    if (unlockNotice && unlockNotice->size() > 512) return false;
    return true;
}

HostCursorAppearance HostCursorAppearance::builtInArrow() {
    return {"arrow", 20, 28, NormalizedPoint{0.1, 1.0 / 14.0}, std::nullopt};
}

bool HostCursorAppearance::isValid() const {
    if (kind != "arrow" && kind != "openHand" && kind != "closedHand" && kind != "system") return false;
    auto size = [](double v) { return std::isfinite(v) && v > 0 && v <= 96; };
    if (!size(width) || !size(height)) return false;
    if (!hotspot.isValid()) return false;
    if (!png) return *this == builtInArrow();
    const Bytes& p = *png;
    if (p.size() < 33 || p.size() > maxPNGBytes) return false;
    static constexpr std::uint8_t header[16] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                                0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52};
    for (int i = 0; i < 16; ++i)
        if (p[i] != header[i]) return false;
    const auto w = Platform::readBE32(p.data() + 16);
    const auto h = Platform::readBE32(p.data() + 20);
    return w >= 1 && w <= maxPixels && h >= 1 && h <= maxPixels;
}

std::optional<Platform::Image::PNGImage> HostCursorAppearance::picture() const {
    if (!png || !isValid()) return std::nullopt;
    Platform::Image::PNGLimits limits;
    limits.maxBytes = maxPNGBytes;
    limits.maxWidth = maxPixels;
    limits.maxHeight = maxPixels;
    auto image = Platform::Image::decodePNG(*png, limits);
    // The decoded size must be the one the header announced.
    if (!image || image->width != Platform::readBE32(png->data() + 16) || image->height != Platform::readBE32(png->data() + 20))
        return std::nullopt;
    return image;
}

bool HostPointerPosition::isValid() const {
    if (sequence == 0) return false;
    if (point && !point->isValid()) return false;
    if (cursor && !cursor->isValid()) return false;
    return true;
}

bool RemoteInputSourceStatus::isValid() const {
    if (sequence == 0) return false;
    if (notice && notice->size() > 512) return false;
    if (inputSourceID && inputSourceID->size() > 256) return false;
    if (inputSourceName && inputSourceName->size() > 256) return false;
    if (inputSourceLanguage && *inputSourceLanguage != "ko" && *inputSourceLanguage != "en" && *inputSourceLanguage != "other")
        return false;
    return true;
}

} // namespace Kaldrevian
