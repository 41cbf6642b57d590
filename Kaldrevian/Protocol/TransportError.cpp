#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

std::string TransportError::description(Kind kind) {
    switch (kind) {
    case Kind::invalidKey: return Platform::localized("Enter the 32-character connection key shown on your Mac.");
    case Kind::invalidPacket: return Platform::localized("The peer sent an invalid or unsupported video packet.");
    case Kind::closed: return Platform::localized("The connection ended.");
    }
    return {};
}

TransportError::TransportError(Kind k) : Error(description(k)), kind_(k) {}

std::string TransportError::localizedDescription() const { return description(kind_); }

} // namespace Kaldrevian
