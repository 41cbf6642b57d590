#include "Kaldrevian/Transport/ZorvikStreamTCPListener.h"

namespace Kaldrevian::ZorvikStreamTCPListener {

std::shared_ptr<Platform::TLS::Listener> listen(const ZorvikStreamTLSIdentity& identity, ByteView clientPin, const std::string& address,
                                                Platform::TLS::Listener::ConnectionHandler onConnection, Platform::TLS::Listener::Limits limits,
                                                std::chrono::milliseconds timeout) {
    // A listener that can admit nobody must not open a port.
    if (clientPin.size() != 32) throw Platform::TLS::TLSError("tls_no_client_pin");
    auto options = identity.connectionOptions(Platform::TLS::Connection::Role::server, Bytes(clientPin.begin(), clientPin.end()), true);
    options.timeout = timeout;
    return Platform::TLS::Listener::listen(address, 0, std::move(options), std::move(onConnection), limits);
}

} // namespace Kaldrevian::ZorvikStreamTCPListener
