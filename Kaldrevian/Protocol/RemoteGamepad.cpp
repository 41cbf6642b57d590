#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include <cmath>

namespace Kaldrevian {

namespace {
bool stick(double v) { return std::isfinite(v) && std::fabs(v) <= 1.0; }
bool trigger(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; } // -0.0 >= 0.0 holds
} // namespace

bool RemoteGamepadState::isValid() const {
    return stick(lx) && stick(ly) && stick(rx) && stick(ry) && trigger(lt) && trigger(rt) && buttons < 0x4000;
}

bool RemoteGamepadState::isNeutral() const {
    return buttons == 0 && lx == 0 && ly == 0 && rx == 0 && ry == 0 && lt == 0 && rt == 0;
}

bool RemoteGamepadState::isPressed(PadButton button) const {
    auto bit = unsigned(button);
    return bit < 16 && (buttons >> bit & 1u) != 0;
}

std::vector<PadKey> PadMapping::defaultKeys() {
    using K = PadKey;
    return {K::space, K::e, K::mouseLeft, K::mouseRight, K::q, K::f, K::tab, K::escape,
            K::none, K::none, K::w, K::s, K::a, K::d, K::one, K::r};
}

bool RemoteGamepadPacket::isAcceptable() const {
    if (version != 1 || !state.isValid() || mapping.keys.size() != 16) return false;
    return !reset.value_or(false) || state.isNeutral();
}

} // namespace Kaldrevian
