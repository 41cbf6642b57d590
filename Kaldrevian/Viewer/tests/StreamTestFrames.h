#pragma once
// Own-stream frames for display tests, made as the host makes them: the test
// desktop encoded by libx265 (length-prefixed access units, the parameter
// sets on keyframes), numbered so the picture shown can be read back.
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Video/CompressionSession.h"
#include "testing/SyntheticDesktop.h"
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace Kaldrevian::StreamTesting {

// count frames numbered first, first + 1, ...; the first a keyframe, and
// another every keyEvery frames (0: none).
inline std::vector<ZorvikStreamVideoFrame> encodeFrames(int width, int height, int count, std::uint32_t first = 1,
                                                        bool full = false, int keyEvery = 0) {
    using namespace Platform::Video;
    auto [status, session] = CompressionSession::create(width, height, std::nullopt);
    if (status != 0 || !session) return {};
    if (full) session->setProperty(PropertyKey::profileLevel, PropertyValue(ProfileLevel::hevcMain444AutoLevel));
    session->setProperty(PropertyKey::realTime, PropertyValue(true));
    session->setProperty(PropertyKey::allowFrameReordering, PropertyValue(false));
    if (session->prepareToEncodeFrames() != 0) return {};
    std::mutex m;
    std::vector<ZorvikStreamVideoFrame> out;
    ::Testing::SyntheticDesktop desktop(width, height);
    for (int i = 0; i < count; ++i) {
        desktop.render(first + std::uint32_t(i));
        auto picture = PixelBuffer::create(PixelFormat::bgra, width, height);
        for (int y = 0; y < height; ++y)
            std::memcpy(picture->plane(0) + std::size_t(y) * picture->stride(0), desktop.pixels().data() + std::size_t(y) * desktop.stride(),
                        std::size_t(width) * 4);
        const bool key = i == 0 || (keyEvery > 0 && i % keyEvery == 0);
        session->encodeFrame(picture, MediaTime::make(i, 30), MediaTime::make(1, 30), key,
                             [&](std::int32_t, std::uint32_t, std::shared_ptr<const EncodedSample> s) {
                                 if (!s) return;
                                 ZorvikStreamVideoFrame f;
                                 f.bytes = s->data;
                                 f.keyframe = !s->notSync;
                                 if (f.keyframe && s->format)
                                     f.parameters = ZorvikStreamParameterSets{s->format->nalUnitHeaderLength, s->format->parameterSets};
                                 f.width = width, f.height = height;
                                 std::lock_guard l(m);
                                 out.push_back(std::move(f));
                             });
    }
    session->completeFrames();
    session->invalidate();
    std::lock_guard l(m);
    return out;
}

} // namespace Kaldrevian::StreamTesting
