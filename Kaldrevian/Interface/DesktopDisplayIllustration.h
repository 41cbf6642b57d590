#pragma once
// The display-mode picture's geometry, Qt-free: the screen, the picture in
// it, the window with its title bar and buttons, and edgeFill's arrow and
// pointer. The painted item only draws these.
#include "Kaldrevian/Viewer/DesktopDisplayMode.h"

#include <array>
#include <optional>

namespace Kaldrevian::Interface {

struct IllustrationRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool operator==(const IllustrationRect&) const = default;
};
struct IllustrationPoint {
    double x = 0, y = 0;
    bool operator==(const IllustrationPoint&) const = default;
};

struct DisplayIllustrationGeometry {
    IllustrationRect screen;      // S, outlined by a rounded rectangle of radius `cornerRadius`
    double cornerRadius = 13;
    IllustrationRect picture;     // C
    IllustrationRect window;      // radius 3
    IllustrationRect titleBar;    // 5 high
    std::array<IllustrationRect, 3> buttons{}; // circles' bounding squares, 2.5 wide
    struct Arrow {
        IllustrationPoint shaftFrom, shaftTo;
        std::array<IllustrationPoint, 3> head;
        std::array<IllustrationPoint, 4> pointer;
    };
    std::optional<Arrow> arrow;   // edgeFill only, in canvas coordinates
    // Nothing is drawn on a canvas too small for a screen.
    bool drawsNothing() const { return screen.isEmpty(); }

    static DisplayIllustrationGeometry compute(DesktopDisplayMode mode, double width, double height);
};

} // namespace Kaldrevian::Interface
