#include "Platform/X11/CursorImage.h"
#include "Platform/X11/ScreenCapture.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>
#include <memory>
#include <mutex>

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

namespace {
// The sampler reads the cursor ten times a second for a whole session: one
// connection serves every read, instead of a new client per sample. Xlib is
// initialised for threads, and the mutex lets one caller use it at a time.
struct CursorConnection {
    std::mutex mutex;
    std::string name;
    std::unique_ptr<Connection> connection;
};

// Never destroyed: a sampler on another thread may still read at exit.
CursorConnection& cursorConnection() {
    static auto* shared = new CursorConnection;
    return *shared;
}

// The server the capture service names, else $DISPLAY.
std::string effectiveServerName() {
    if (auto name = ScreenCapture::serverName(); name && !name->empty()) return *name;
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

std::optional<CursorImage> readCursor(Connection& connection) {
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
} // namespace

std::optional<CursorImage> currentCursorImage() {
    auto& shared = cursorConnection();
    std::lock_guard lock(shared.mutex);
    const auto name = effectiveServerName();
    if (shared.connection && shared.name != name) shared.connection.reset();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = shared.connection && *shared.connection && !shared.connection->failed();
        if (!reused) {
            shared.connection.reset();
            shared.connection = std::make_unique<Connection>(name.empty() ? std::nullopt : std::optional(name));
            shared.name = name;
            if (!*shared.connection) return std::nullopt;
        }
        auto image = readCursor(*shared.connection);
        // A kept connection may find only now that its server went (or came
        // back under the same name): one more try on a new connection.
        if (image || !reused || !shared.connection->failed()) return image;
    }
    return std::nullopt;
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
