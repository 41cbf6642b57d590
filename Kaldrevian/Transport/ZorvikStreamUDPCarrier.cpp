#include "Kaldrevian/Transport/ZorvikStreamUDPCarrier.h"

namespace Kaldrevian::ZorvikStreamUDPCarrier {

using Role = Platform::TLS::Connection::Role;

std::shared_ptr<DatagramListener> listen(const ZorvikStreamTLSIdentity& identity, ByteView clientPin, const std::string& address,
                                         DatagramListener::FlowHandler onFlow, DatagramLimits limits, std::chrono::milliseconds timeout) {
    // Without a pin every viewer would be refused anyway; a listener that can
    // admit nobody must not open a port to the internet.
    if (clientPin.size() != 32) throw Platform::TLS::TLSError("dtls_no_client_pin");
    auto options = identity.connectionOptions(Role::server, Bytes(clientPin.begin(), clientPin.end()), true);
    options.timeout = timeout;
    return DatagramListener::listen(address, 0, std::move(options), std::move(onFlow), limits);
}

std::shared_ptr<DatagramFlow> connect(const ZorvikStreamTLSIdentity& identity, ByteView serverPin, const std::string& address,
                                      std::uint16_t port, DatagramLimits limits, std::chrono::milliseconds timeout) {
    auto options = identity.connectionOptions(Role::client, Bytes(serverPin.begin(), serverPin.end()), false);
    options.timeout = timeout;
    return DatagramFlow::connect(address, port, std::move(options), limits);
}

} // namespace Kaldrevian::ZorvikStreamUDPCarrier
