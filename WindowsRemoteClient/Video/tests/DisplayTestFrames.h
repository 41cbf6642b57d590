#pragma once
// Streams for the display tests, encoded once per process by the project's
// libx265 session (no reordering) from the numbered synthetic desktop, and
// the check that a shown picture is one of them: its frame number read back.
#include "Kaldrevian/Viewer/tests/StreamTestFrames.h"
#include "Kaldrevian/Viewer/ZorvikStreamSamples.h"
#include "Platform/Video/PixelBuffer.h"
#include "testing/SyntheticDesktop.h"
#include <chrono>
#include <condition_variable>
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

// A stream encoded with three B-frames (libx265 bframes=3): pictures reordered. The
// encoder's delay keeps the first frames' answers empty: ask for 30 or more.
inline const Frames& reorderedFrames(int width, int height, int count) {
    static std::mutex m;
    static std::map<std::pair<int, int>, Frames> cache;
    std::lock_guard l(m);
    auto& out = cache[{width, height}];
    if (!out.empty()) return out;
    using namespace Platform::Video;
    auto [status, session] = CompressionSession::create(width, height, std::nullopt);
    if (status != 0 || !session) return out;
    session->setProperty(PropertyKey::allowFrameReordering, PropertyValue(true));
    session->setProperty(PropertyKey::realTime, PropertyValue(false)); // the session refuses B-frames in real time
    if (session->prepareToEncodeFrames() != 0) return out;
    std::mutex om;
    std::condition_variable done;
    int answered = 0;
    Frames got;
    Testing::SyntheticDesktop desktop(width, height);
    for (int i = 0; i < count; ++i) {
        desktop.render(std::uint32_t(i + 1));
        auto picture = PixelBuffer::create(PixelFormat::bgra, width, height);
        for (int y = 0; y < height; ++y)
            std::memcpy(picture->plane(0) + std::size_t(y) * picture->stride(0),
                        desktop.pixels().data() + std::size_t(y) * desktop.stride(), std::size_t(width) * 4);
        session->encodeFrame(picture, MediaTime::make(i, 30), MediaTime::make(1, 30), i == 0,
                             [&](std::int32_t, std::uint32_t, std::shared_ptr<const EncodedSample> s) {
                                 std::lock_guard g(om);
                                 ++answered;
                                 done.notify_all();
                                 if (!s) return;
                                 Kaldrevian::ZorvikStreamVideoFrame f;
                                 f.bytes = s->data;
                                 f.keyframe = !s->notSync;
                                 if (f.keyframe && s->format)
                                     f.parameters = Kaldrevian::ZorvikStreamParameterSets{s->format->nalUnitHeaderLength,
                                                                                          s->format->parameterSets};
                                 f.width = width, f.height = height;
                                 got.push_back(std::move(f));
                             });
    }
    session->completeFrames();
    {
        // The reordering encoder may answer after completeFrames returns.
        std::unique_lock g(om);
        done.wait_for(g, std::chrono::seconds(60), [&] { return answered >= count; });
    }
    session->invalidate();
    std::lock_guard g(om);
    out = got;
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
