#pragma once
// Streams for the display tests, encoded once per process by the project's
// libx265 session (no reordering) from the numbered synthetic desktop, and
// the check that a shown picture is one of them: its frame number read back.
#include "Kaldrevian/Viewer/StreamTestFrames.h"
#include "Kaldrevian/Viewer/ZorvikStreamSamples.h"
#include "Platform/Video/PixelBuffer.h"
#include "testing/SyntheticDesktop.h"
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace WindowsDisplayTesting {

using Frames = std::vector<Kaldrevian::ZorvikStreamVideoFrame>;

// count frames numbered 1, 2, ...; a keyframe first and every keyEvery.
inline const Frames& frames(int width, int height, int count, bool full = false, int keyEvery = 0) {
    static std::mutex m;
    static std::map<std::tuple<int, int, int, bool, int>, Frames> cache;
    std::lock_guard l(m);
    auto& out = cache[{width, height, count, full, keyEvery}];
    if (out.empty()) out = Kaldrevian::StreamTesting::encodeFrames(width, height, count, 1, full, keyEvery);
    return out;
}

inline Kaldrevian::HEVCFormat formatOf(const Kaldrevian::ZorvikStreamVideoFrame& keyframe) {
    return Kaldrevian::makeHEVCFormatDescription(keyframe.parameters->nalUnitHeaderLength, keyframe.parameters->sets);
}

// The frame number a decoded picture shows, or none.
inline std::optional<std::uint32_t> pictureNumber(const Platform::Video::PixelBuffer& picture) {
    using namespace Platform::Video;
    if (picture.format() == PixelFormat::bgra)
        return Testing::SyntheticDesktop::readNumber(picture.plane(0), picture.width(), picture.height(), picture.stride(0));
    auto bgra = PixelBuffer::create(PixelFormat::bgra, picture.width(), picture.height());
    if (!bgra || !convertPixels(picture, *bgra)) return std::nullopt;
    return Testing::SyntheticDesktop::readNumber(bgra->plane(0), bgra->width(), bgra->height(), bgra->stride(0));
}

} // namespace WindowsDisplayTesting
