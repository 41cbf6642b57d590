#include "Kaldrevian/Interface/NeutralGlassStyle.h"

namespace Kaldrevian::Interface {

NeutralGlassStyle NeutralGlassStyle::choose(bool reduceTransparency, bool clear, bool increasedContrast, bool dark) {
    NeutralGlassStyle style;
    if (reduceTransparency || (clear && increasedContrast)) {
        style.kind = Kind::opaqueFallback;
        style.fillWhite = dark ? 0.12 : 0.98;
        style.fillOpacity = 1;
        style.borderOpacity = increasedContrast ? 0.45 : 0.18;
        return style;
    }
    style.kind = Kind::material;
    // The clear variant lets more of what lies behind through.
    style.fillOpacity = clear ? 0.45 : 0.78;
    style.borderOpacity = increasedContrast ? 0.45 : 0.12;
    return style;
}

} // namespace Kaldrevian::Interface
