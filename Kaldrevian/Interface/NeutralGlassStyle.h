#pragma once
// The neutral glass surface's style, Qt-free. This desktop has no system
// glass effect, so a surface is either the opaque fallback or the material
// (a translucent fill of the window colour), each with a thin inside border
// in the primary text colour.
namespace Kaldrevian::Interface {

struct NeutralGlassStyle {
    enum class Kind { opaqueFallback, material };
    Kind kind = Kind::material;
    // Fallback: an opaque grey of this white level. Material: the window colour at fillOpacity.
    double fillWhite = 0;
    double fillOpacity = 1;
    // The border's opacity of the primary text colour; its width is 1.
    double borderOpacity = 0.12;

    static NeutralGlassStyle choose(bool reduceTransparency, bool clear, bool increasedContrast, bool dark);
    // Dark appearance: the window colour's lightness (0…1) below one half.
    static bool isDark(double windowLightness) { return windowLightness < 0.5; }
    bool operator==(const NeutralGlassStyle&) const = default;
};

} // namespace Kaldrevian::Interface
