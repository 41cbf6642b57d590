#pragma once
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Platform/TLS/DTLS.h"
#include <memory>
#include <string>

namespace Kaldrevian {

// The direct UDP path's DTLS 1.2 client with the stream's security options
// (the host listens through Platform::Net's direct listener):
// our identity presented, the peer's P-256 key pin the only check, "zorvik-sill/1"
// offered. Handlers run on the endpoint's own thread: the engine hops to its
// stream queue from there.
namespace ZorvikStreamUDPCarrier {

using Platform::TLS::DatagramFlow;
using Platform::TLS::DatagramLimits;
using Platform::TLS::DatagramListener;

inline constexpr std::chrono::milliseconds handshakeTimeout{10000};

// The viewer's flow to the host, checked against the offer's server pin.
std::shared_ptr<DatagramFlow> connect(const ZorvikStreamTLSIdentity& identity, ByteView serverPin, const std::string& address,
                                      std::uint16_t port, DatagramLimits limits = {},
                                      std::chrono::milliseconds timeout = handshakeTimeout);

} // namespace ZorvikStreamUDPCarrier

} // namespace Kaldrevian
