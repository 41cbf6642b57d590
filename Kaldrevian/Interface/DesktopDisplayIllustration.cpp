/*
 * Lays out the display-mode picture from the outside in: the screen comes from the canvas size,
 * the picture from the screen and the mode, and the window, title bar and buttons from the
 * picture, so the order of the steps matters.
 */
#include "Kaldrevian/Interface/DesktopDisplayIllustration.h"

#include <algorithm>

namespace Kaldrevian::Interface {

DisplayIllustrationGeometry DisplayIllustrationGeometry::compute(DesktopDisplayMode mode, double W, double H) {
    DisplayIllustrationGeometry g;
    // A canvas below 4 wide or 18 high has no room for a screen: clamp at 0, not a negative size.
    const double w = std::max(0.0, W - 4);
    const double h = std::max(0.0, std::min(w / 2.2, H - 18));
    g.screen = {2, 7, w, h};
    if (g.screen.isEmpty()) return g;
    switch (mode) {
    case DesktopDisplayMode::normal: {
        // A 224 by 200 canvas gives a screen 220 wide and 100 high; the picture is then 160 wide
        // and starts at x 32, centred.
        const double c = std::min(h * 1.6, w);
        g.picture = {g.screen.x + (w - c) / 2, g.screen.y, c, h};
        break;
    }
    case DesktopDisplayMode::safeFill: g.picture = {g.screen.x + 10, g.screen.y, std::max(0.0, w - 20), h}; break;
    case DesktopDisplayMode::edgeFill: g.picture = g.screen; break;
    }
    const auto& C = g.picture;
    g.window = {C.x + 8, C.y + 9, std::max(0.0, C.width - 16), std::max(0.0, C.height - 18)};
    g.titleBar = {g.window.x, g.window.y, g.window.width, 5};
    for (int i = 0; i < 3; ++i) g.buttons[size_t(i)] = {g.window.x + 4 + 5.0 * i, g.window.y + 1.5, 2.5, 2.5};
    if (mode == DesktopDisplayMode::edgeFill)
        g.arrow = Arrow{{16, 18}, {40, 18}, {{{35, 13}, {40, 18}, {35, 23}}}, {{{16, 23}, {17, 36}, {21, 31}, {27, 30}}}};
    return g;
}

} // namespace Kaldrevian::Interface
