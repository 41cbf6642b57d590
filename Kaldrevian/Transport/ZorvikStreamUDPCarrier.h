#pragma once
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Platform/TLS/DTLS.h"
#include <memory>
#include <string>

namespace Kaldrevian {

// The direct UDP path's DTLS 1.2 endpoints with the stream's security options:
// our identity presented, the peer's P-256 key pin the only check, "zorvik-sill/1"
// offered. Handlers run on the endpoint's own thread: the engine hops to its
// stream queue from there.
namespace ZorvikStreamUDPCarrier {

using Platform::TLS::DatagramFlow;
using Platform::TLS::DatagramLimits;
using Platform::TLS::DatagramListener;

inline constexpr std::chrono::milliseconds handshakeTimeout{10000};

// The host's listener on any port of `address`: only the viewer whose key pin
// is `clientPin` (and who negotiated our protocol) becomes a flow. Throws
// Platform::TLS::TLSError without a 32-byte client pin or when it cannot bind.
std::shared_ptr<DatagramListener> listen(const ZorvikStreamTLSIdentity& identity, ByteView clientPin, const std::string& address,
                                         DatagramListener::FlowHandler onFlow, DatagramLimits limits = {},
                                         std::chrono::milliseconds timeout = handshakeTimeout);
// The viewer's flow to the host, checked against the offer's server pin.
std::shared_ptr<DatagramFlow> connect(const ZorvikStreamTLSIdentity& identity, ByteView serverPin, const std::string& address,
                                      std::uint16_t port, DatagramLimits limits = {},
                                      std::chrono::milliseconds timeout = handshakeTimeout);

} // namespace ZorvikStreamUDPCarrier

} // namespace Kaldrevian
