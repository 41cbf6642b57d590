#include "Kaldrevian/Protocol/CommandRecords.h"

namespace Kaldrevian {

std::string signedCommandText(ByteView body, const DeviceIdentity& identity, std::string_view tag) {
    UnlockCommand::Signed envelope{Bytes(body.begin(), body.end()), identity.sign(body)};
    return std::string(tag) + Platform::base64Encode(commandJSON(envelope));
}

} // namespace Kaldrevian
