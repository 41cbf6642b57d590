#pragma once
// Direct peer connections as the stream engine expects of the network
// framework: TLS 1.3 over TCP or DTLS 1.2 over UDP with a pinned peer, stream
// and datagram I/O, a state handler, cancellation. Every callback runs on the
// executor given to start(); no Asio or OpenSSL header leaks out of here.
#include "Platform/Core/ByteTypes.h"
#include "Platform/TLS/DTLS.h"
#include "Platform/TLS/TLS.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Net {

using Executor = std::function<void(std::function<void()>)>;

struct DirectParameters {
    enum class Protocol { tlsOverTCP, dtlsOverUDP };
    explicit DirectParameters(TLS::Options options) : security(std::move(options)) {}
    Protocol protocol = Protocol::tlsOverTCP;
    // Identity, protocol list, server name (client), peer check. The check may
    // run inside the handshake on the network thread: it must be a pure function.
    TLS::Options security;
    // TCP only.
    bool noDelay = true;
    bool keepAlive = true;
    int keepAliveIdleSeconds = 10;
    int keepAliveIntervalSeconds = 2;
    int keepAliveCount = 3;
    // Connecting and the whole handshake; an accepted connection that has not
    // finished its handshake by then is cancelled, so silent peers cannot
    // hold a listener's slots.
    std::chrono::milliseconds connectionTimeout{5000};
    // The interactive-video service class: DSCP AF41 in IP_TOS / IPV6_TCLASS.
    bool interactiveVideo = true;
    // UDP only.
    TLS::DatagramLimits datagram;

    static constexpr int interactiveVideoTrafficClass = 0x88; // AF41 << 2
};

struct DirectEndpoint {
    std::string host; // dotted IPv4 or lower-case IPv6
    std::uint16_t port = 0;
    bool operator==(const DirectEndpoint&) const = default;
};

class DirectConnection {
public:
    enum class State { preparing, ready, failed, cancelled };
    using StateHandler = std::function<void(State, const std::optional<std::string>& error)>;
    // Bytes (maybe none), end of stream, error.
    using ReceiveCompletion = std::function<void(std::optional<Bytes>, bool, std::optional<std::string>)>;
    using DatagramCompletion = std::function<void(std::optional<Bytes>, std::optional<std::string>)>;
    using SendCompletion = std::function<void(std::optional<std::string>)>;

    // An outgoing connection to a numeric host; nothing happens until start().
    static std::shared_ptr<DirectConnection> connect(const DirectEndpoint& endpoint, DirectParameters parameters);
    virtual ~DirectConnection() = default;

    // Replaces the state handler; empty removes it, so nothing more is reported.
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start(Executor executor) = 0;
    // Idempotent; reports `cancelled` to a handler still installed.
    virtual void cancel() = 0;
    virtual std::optional<std::string> applicationProtocol() const = 0;
    virtual std::optional<DirectEndpoint> remoteEndpoint() const = 0;
    // One complete message (TCP: its bytes in order; UDP: one datagram).
    virtual void send(std::shared_ptr<const Bytes> message, SendCompletion completion) = 0;
    // TCP: between minimum and maximum bytes, fewer only with end of stream or an error.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
    // UDP: the next whole datagram.
    virtual void receiveMessage(DatagramCompletion completion) = 0;
};

class DirectListener {
public:
    enum class State { ready, failed, cancelled };
    using StateHandler = std::function<void(State, const std::optional<std::string>& error)>;
    // Connections arrive not yet started.
    using ConnectionHandler = std::function<void(std::shared_ptr<DirectConnection>)>;

    // On any port of every local address (IPv6 and IPv4). Throws
    // Platform::Error when the port cannot be opened.
    static std::shared_ptr<DirectListener> make(DirectParameters parameters);
    virtual ~DirectListener() = default;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setNewConnectionHandler(ConnectionHandler handler) = 0;
    virtual void start(Executor executor) = 0;
    virtual void cancel() = 0;
    // No new connections; those handed out stay. UDP: no more cookies, the
    // socket stays open for the flows it carries.
    virtual void stopAdmitting() = 0;
    virtual std::optional<std::uint16_t> port() const = 0;
};

// "::ffff:a.b.c.d" as "a.b.c.d"; other texts unchanged.
std::string unmappedAddressText(std::string text);

} // namespace Platform::Net
