#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform::X11 {

// A cursor picture. Size and hot spot in pixels, which are points on X11;
// pixels premultiplied R, G, B, A, rows from the top without padding.
struct CursorImage {
    int width = 0, height = 0;
    int hotX = 0, hotY = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const CursorImage&) const = default;
};

// The server's current cursor (XFixes), on the server the capture service uses;
// none without a server, the extension or a cursor.
std::optional<CursorImage> currentCursorImage();
// A cursor of the theme (XCURSOR_THEME, else the server's resources) at the
// theme's default size (libXcursor); none when the theme has no such cursor.
std::optional<CursorImage> themeCursorImage(const std::string& name);

} // namespace Platform::X11
