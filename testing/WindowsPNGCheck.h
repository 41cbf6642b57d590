#pragma once
// The scripted PC's picture read back from a PNG a test tool wrote (a
// window's grab or the layer's picture): its frame number when the strip and
// the number are there, else none.
#include "Platform/Image/PNGImage.h"
#include "testing/WindowsPictureCheck.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

namespace Testing {

inline std::optional<std::uint32_t> windowsDesktopNumberInPNG(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const Platform::Bytes png{std::istreambuf_iterator<char>(in), {}};
    Platform::Image::PNGLimits limits;
    limits.maxBytes = 16 << 20;
    auto image = Platform::Image::decodePNG(Platform::ByteView(png.data(), png.size()), limits);
    if (!image) return std::nullopt;
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) std::swap(image->rgba[i], image->rgba[i + 2]);
    return windowsDesktopNumber(image->rgba.data(), int(image->width), int(image->height), int(image->width * 4));
}

} // namespace Testing
