#include "Kaldrevian/Peer/HostFrameConversion.h"

namespace Kaldrevian {

NativePeer::HostFrameSample hostFrameSample(const Platform::ScreenCapture::SampleBuffer& sample) {
    NativePeer::HostFrameSample frame;
    if (!sample.imageBuffer) return frame;
    const auto& image = sample.imageBuffer;
    frame.width = image->width;
    frame.height = image->height;
    frame.presentationTime = sample.presentationTime;
    frame.bgra = image->format == Platform::ScreenCapture::PixelFormat::bgra;
    if (!image->planes.empty()) frame.stride = image->planes[0].stride;
    // The pixels stay in the capture pool's buffer: the frame holds the buffer, nothing is copied.
    if (!frame.bgra && image->planes.size() == 2) {
        const auto& y = image->planes[0];
        const auto& uv = image->planes[1];
        frame.nv12 = NativePeer::NV12Planes{y.data, y.stride, uv.data, uv.stride,
                                            image->format == Platform::ScreenCapture::PixelFormat::yuv420FullRange, image};
    } else if (image->bytes) {
        frame.pixels = std::shared_ptr<const std::vector<std::uint8_t>>(image, image->bytes.get());
    } else if (!image->planes.empty()) {
        // A frame in the capture's shared memory (BGRA at the source size): one copy.
        const auto& p = image->planes[0];
        frame.pixels = std::make_shared<const std::vector<std::uint8_t>>(p.data, p.data + size_t(p.stride) * p.height);
    }
    return frame;
}

} // namespace Kaldrevian
