#include "Kaldrevian/Displays/DesktopDisplayFit.h"

namespace Kaldrevian {

std::string DesktopDisplayFit::stateDescription() const {
    std::optional<std::uint32_t> standby = ownedStandbyDisplayID ? ownedStandbyDisplayID() : std::nullopt;
    std::string text = "standby=" + (standby ? std::to_string(*standby) : std::string("none"));
    if (auto m = mirror.description(); !m.empty()) text += " " + m;
    return text;
}

} // namespace Kaldrevian
