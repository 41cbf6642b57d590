/*
 * Checks a code registration's form: host id, code and a 32-byte viewer key.
 */
#include "Kaldrevian/Rendezvous/CodeAccessInterface.h"

#include "Kaldrevian/Protocol/AuthenticatedSession.h"

namespace Kaldrevian {

bool CodeRegistration::isValid() const {
    return isRoomID(hostID) && isValidConnectionCode(code) && viewerKey.size() == 32;
}

} // namespace Kaldrevian
