#include "WindowsRemoteClient/Protocol/PhysicalKey.h"

namespace WindowsRemoteClient {

const std::set<std::uint16_t>& WindowsPhysicalKey::modifierCodes() {
    static const std::set<std::uint16_t> codes{0x10, 0x11, 0x12, 0x5B};
    return codes;
}

std::optional<std::uint16_t> WindowsPhysicalKey::modifierFamily(std::uint16_t code) {
    switch (code) {
    case 0x10: case 0xA0: case 0xA1: return 0x10;
    case 0x11: case 0xA2: case 0xA3: return 0x11;
    case 0x12: case 0xA4: case 0xA5: return 0x12;
    case 0x5B: case 0x5C: return 0x5B;
    default: return std::nullopt;
    }
}

} // namespace WindowsRemoteClient
