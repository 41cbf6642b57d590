#pragma once
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Platform/TLS/Listener.h"
#include <chrono>
#include <memory>
#include <string>

namespace Kaldrevian {

// The host's direct TCP listener with TLS 1.3: only the viewer whose key pin
// is the client pin (with our protocol negotiated) gets a connection; the
// handshakes in progress are capped and each is bounded, so the port can be
// mapped to the internet.
namespace ZorvikStreamTCPListener {

inline constexpr std::chrono::milliseconds handshakeTimeout{10000};

// Throws Platform::TLS::TLSError without a 32-byte client pin or when it cannot bind.
std::shared_ptr<Platform::TLS::Listener> listen(const ZorvikStreamTLSIdentity& identity, ByteView clientPin, const std::string& address,
                                                Platform::TLS::Listener::ConnectionHandler onConnection,
                                                Platform::TLS::Listener::Limits limits = {},
                                                std::chrono::milliseconds timeout = handshakeTimeout);

} // namespace ZorvikStreamTCPListener

} // namespace Kaldrevian
