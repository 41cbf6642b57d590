#include "Platform/X11/CursorImage.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace Platform::X11 {

namespace {
// 0xAARRGGBB, premultiplied, to R, G, B, A bytes.
template <class Pixel> CursorImage convert(int width, int height, int hotX, int hotY, const Pixel* pixels) {
    CursorImage image{width, height, hotX, hotY, {}};
    image.rgba.resize(std::size_t(width) * std::size_t(height) * 4);
    for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height); ++i) {
        const auto p = std::uint32_t(pixels[i]);
        image.rgba[4 * i + 0] = std::uint8_t(p >> 16);
        image.rgba[4 * i + 1] = std::uint8_t(p >> 8);
        image.rgba[4 * i + 2] = std::uint8_t(p);
        image.rgba[4 * i + 3] = std::uint8_t(p >> 24);
    }
    return image;
}
} // namespace

std::optional<CursorImage> currentCursorImage() {
    Connection connection;
    if (!connection) return std::nullopt;
    int event = 0, error = 0;
    if (!XFixesQueryExtension(connection.get(), &event, &error)) return std::nullopt;
    XFixesCursorImage* cursor = XFixesGetCursorImage(connection.get());
    if (!cursor) return std::nullopt;
    std::optional<CursorImage> image;
    if (cursor->width > 0 && cursor->height > 0 && cursor->pixels)
        image = convert(cursor->width, cursor->height, cursor->xhot, cursor->yhot, cursor->pixels);
    XFree(cursor);
    return image;
}

std::optional<CursorImage> themeCursorImage(const std::string& name) {
    Connection connection;
    if (!connection) return std::nullopt;
    const char* theme = XcursorGetTheme(connection.get());
    const int size = XcursorGetDefaultSize(connection.get());
    XcursorImage* cursor = XcursorLibraryLoadImage(name.c_str(), theme, size);
    if (!cursor) return std::nullopt;
    auto image = convert(int(cursor->width), int(cursor->height), int(cursor->xhot), int(cursor->yhot), cursor->pixels);
    XcursorImageDestroy(cursor);
    return image;
}

} // namespace Platform::X11
