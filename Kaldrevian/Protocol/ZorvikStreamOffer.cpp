#include "Kaldrevian/Protocol/ZorvikStreamOffer.h"

namespace Kaldrevian {

bool ZorvikStreamOffer::isValid() const {
    if (!directOnly.value_or(false)) return false;
    if (relayID) return false;
    if (tcpCandidates) {
        if (tcpCandidates->size() > 16) return false;
        for (const auto& c : *tcpCandidates) {
            if (c.port < 1024) return false;
            bool ok = c.kind == ZorvikStreamTCPCandidate::Kind::local ? isDirectPrivateAddress(c.address) : isPublicAddress(c.address);
            if (!ok) return false;
        }
    }
    if (port == 0) return false;
    if (serverFingerprint.size() != 32) return false;
    if (trackID.empty() || trackID.size() > 100) return false;
    if (addresses.size() > 8) return false;
    for (const auto& a : addresses)
        if (!isDirectPrivateAddress(a)) return false;
    return true;
}

std::string ZorvikStreamOffer::idText() const {
    std::string s = id.uuidString();
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

} // namespace Kaldrevian
