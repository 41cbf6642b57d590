#pragma once
// DTLS 1.2 over UDP, authenticated by key pins like the TLS 1.3 connection:
// whole datagrams in and out. Each endpoint (a client flow or a listener with
// its flows) runs on one thread of its own; every handler is called on that
// thread and must not block it for long.
#include "Platform/TLS/TLS.h"
#include <cstdint>
#include <memory>
#include <string>

namespace Platform::TLS {

struct DatagramLimits {
    // The largest datagram the caller sends; the link MTU is set so that one
    // such datagram stays one UDP datagram after DTLS.
    std::size_t maximumDatagram = 984;
    // Listener only: handshakes in progress at once; a verified ClientHello
    // beyond this ends the oldest unfinished handshake to make room.
    std::size_t maximumHandshakes = 8;
    // Listener only: handshakes in progress from one remote address; a verified
    // ClientHello beyond this is dropped without state.
    std::size_t maximumHandshakesPerAddress = 2;
    // Datagrams kept for a flow whose handlers are not installed yet.
    std::size_t maximumQueued = 256;
};

// One DTLS association. Options::timeout bounds its whole handshake.
class DatagramFlow {
public:
    struct Handlers {
        std::function<void()> onReady;                       // handshake done (client flows)
        std::function<void(Bytes datagram)> onDatagram;      // one decrypted datagram
        std::function<void(const std::string& reason)> onClosed; // failed, timed out or closed by the peer
    };

    // A client flow to address:port; nothing is sent until start().
    static std::shared_ptr<DatagramFlow> connect(const std::string& address, std::uint16_t port, Options options,
                                                 DatagramLimits limits = {});
    ~DatagramFlow();
    DatagramFlow(const DatagramFlow&) = delete;
    DatagramFlow& operator=(const DatagramFlow&) = delete;

    // Client: starts the handshake. Listener flow (ready when handed out):
    // installs the handlers and delivers what arrived before.
    void start(Handlers handlers);
    // Encrypts and sends one datagram from any thread; false when the flow is
    // not ready, closed, or the datagram is larger than the limit.
    bool send(ByteView datagram);
    // Sends close_notify once ready; no handler runs afterwards. Idempotent.
    void close();
    bool isReady() const;
    std::optional<std::string> applicationProtocol() const;
    std::string protocolVersion() const;
    std::string remoteEndpoint() const; // "address:port"
    std::uint16_t localPort() const;

    struct Impl;
    explicit DatagramFlow(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

// One UDP port serving many flows, each with its own DTLS state. A ClientHello
// without a valid cookie gets a HelloVerifyRequest and leaves no state; the
// cookie is keyed by a random secret of this listener.
class DatagramListener {
public:
    // Flows arrive on the listener's thread once their handshake (and the peer
    // check) succeeded; the receiver calls start() or close() on them.
    using FlowHandler = std::function<void(std::shared_ptr<DatagramFlow>)>;
    // Throws TLSError when the options have no verifier or the address cannot be bound.
    static std::shared_ptr<DatagramListener> listen(const std::string& address, std::uint16_t port, Options options,
                                                    FlowHandler onFlow, DatagramLimits limits = {});
    ~DatagramListener(); // closes every flow
    DatagramListener(const DatagramListener&) = delete;
    DatagramListener& operator=(const DatagramListener&) = delete;
    std::uint16_t port() const;
    std::size_t handshakesInProgress() const;
    std::size_t flowCount() const; // handshaking and ready flows not closed
    // No more cookies and no new flows: unfinished handshakes end, datagrams
    // from unknown addresses are ignored; the socket and the ready flows stay.
    void stopAdmitting();
    void close();

    struct Impl;
    explicit DatagramListener(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace Platform::TLS
