#pragma once
// What the viewer's end checks of the scripted PC's picture: the known strip
// along the bottom within a small tolerance for lossy coding, and a readable
// frame number along the top. Used by tests and by zorvik-windows-wire.
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Video/HEVCDecoder.h"
#include "Platform/Video/PixelBuffer.h"
#include "testing/SyntheticDesktop.h"
#include "testing/WindowsPCVideo.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace Testing {

// The frame number when the BGRA picture is the PC's desktop, else none.
inline std::optional<std::uint32_t> windowsDesktopNumber(const std::uint8_t* bgra, int width, int height, int stride) {
    if (width != WindowsPCVideo::width || height != WindowsPCVideo::height) return std::nullopt;
    constexpr int tolerance = 8;
    for (int c = 0; c < 3; ++c) {
        const int x = c * width / 3 + width / 6, y = (WindowsPCVideo::desktopHeight + height) / 2;
        const std::uint8_t* px = bgra + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
        const std::uint32_t want = WindowsPCVideo::strip[c];
        if (std::abs(int(px[2]) - int((want >> 16) & 0xFF)) > tolerance || std::abs(int(px[1]) - int((want >> 8) & 0xFF)) > tolerance ||
            std::abs(int(px[0]) - int(want & 0xFF)) > tolerance)
            return std::nullopt;
    }
    return SyntheticDesktop::readNumber(bgra, width, WindowsPCVideo::desktopHeight, stride);
}

// Decodes the own stream's frames in order and counts the pictures that pass.
class WindowsFrameCheck {
public:
    std::size_t decoded = 0, passed = 0;
    std::optional<std::uint32_t> lastNumber;

    void add(const Kaldrevian::ZorvikStreamVideoFrame& frame) {
        if (frame.parameters) sets_ = frame.parameters;
        if (!sets_) return;
        auto picture = decoder_.decode(sets_->sets, frame.bytes);
        if (!picture || !picture->picture) return;
        ++decoded;
        const auto& p = *picture->picture;
        if (!bgra_ || bgra_->width() != p.width() || bgra_->height() != p.height())
            bgra_ = Platform::Video::PixelBuffer::create(Platform::Video::PixelFormat::bgra, p.width(), p.height());
        if (!bgra_ || !Platform::Video::convertPixels(p, *bgra_)) return;
        if (auto n = windowsDesktopNumber(bgra_->plane(0), bgra_->width(), bgra_->height(), bgra_->stride(0))) {
            ++passed;
            lastNumber = n;
        }
    }

private:
    Platform::Video::HEVCDecoder decoder_;
    std::optional<Kaldrevian::ZorvikStreamParameterSets> sets_;
    std::shared_ptr<Platform::Video::PixelBuffer> bgra_;
};

} // namespace Testing
