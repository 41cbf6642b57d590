#include "Kaldrevian/Viewer/ViewerCursor.h"

namespace Kaldrevian {

ViewerCursor ViewerCursor::from(const HostCursorAppearance& appearance) {
    auto image = appearance.picture();
    if (!image) return arrow();
    auto p = std::make_shared<Picture>();
    p->image = std::move(*image);
    p->width = appearance.width;
    p->height = appearance.height;
    p->hotX = appearance.width * appearance.hotspot.x;
    p->hotY = appearance.height * appearance.hotspot.y;
    ViewerCursor c;
    c.picture = std::move(p);
    return c;
}

} // namespace Kaldrevian
