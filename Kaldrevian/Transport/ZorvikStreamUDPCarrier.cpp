#include "Kaldrevian/Transport/ZorvikStreamUDPCarrier.h"

namespace Kaldrevian::ZorvikStreamUDPCarrier {

using Role = Platform::TLS::Connection::Role;

std::shared_ptr<DatagramFlow> connect(const ZorvikStreamTLSIdentity& identity, ByteView serverPin, const std::string& address,
                                      std::uint16_t port, DatagramLimits limits, std::chrono::milliseconds timeout) {
    auto options = identity.connectionOptions(Role::client, Bytes(serverPin.begin(), serverPin.end()), false);
    options.timeout = timeout;
    return DatagramFlow::connect(address, port, std::move(options), limits);
}

} // namespace Kaldrevian::ZorvikStreamUDPCarrier
