#include "Kaldrevian/Protocol/CodeRegistration.h"

#include "Kaldrevian/Protocol/AuthenticatedSession.h"

#include <algorithm>

namespace Kaldrevian {

bool CodeRegistration::isValid() const {
    const bool hexID = hostID.size() == 32 && std::all_of(hostID.begin(), hostID.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    return hexID && isValidConnectionCode(code) && viewerKey.size() == 32;
}

} // namespace Kaldrevian
