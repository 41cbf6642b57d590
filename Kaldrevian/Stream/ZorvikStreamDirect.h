#pragma once
#include "Kaldrevian/Protocol/Common.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

// What the engine needs of its direct carriers, which the TCP/TLS and
// UDP/DTLS paths implement: the engine itself only sends, cancels and forgets.

// A network write error of a direct connection (logged as "tcpWrite").
struct ZorvikStreamWriteError {
    std::string description;
    bool operator==(const ZorvikStreamWriteError&) const = default;
};

class ZorvikStreamDirectConnection {
public:
    enum class State { preparing, ready, failed, cancelled };
    struct Endpoint {
        std::string host; // dotted IPv4 or lower-case IPv6
        std::uint16_t port = 0;
        bool operator==(const Endpoint&) const = default;
    };
    // Bytes (maybe none), end of stream, error.
    using ReceiveCompletion = std::function<void(std::optional<Bytes>, bool, std::optional<std::string>)>;
    using DatagramCompletion = std::function<void(std::optional<Bytes>, std::optional<std::string>)>;

    virtual ~ZorvikStreamDirectConnection() = default;
    // The handler runs on the stream queue; the carriers below implement the rest.
    virtual void setStateHandler(std::function<void(State)> handler) { (void)handler; }
    // Starts on the stream queue the carrier was made for.
    virtual void start() {}
    virtual std::optional<std::string> applicationProtocol() const { return std::nullopt; }
    virtual std::optional<Endpoint> remoteEndpoint() const { return std::nullopt; }
    // Byte stream: between minimum and maximum bytes; completion on the stream queue.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
        (void)minimum, (void)maximum;
        completion(std::nullopt, false, std::string("unsupported"));
    }
    // Datagrams: the next whole one; completion on the stream queue.
    virtual void receiveMessage(DatagramCompletion completion) { completion(std::nullopt, std::string("unsupported")); }
    // One complete message; the completion runs once, on any thread, when the
    // content was processed or the write failed.
    virtual void send(std::shared_ptr<const Bytes> message,
                      std::function<void(std::optional<ZorvikStreamWriteError>)> completion) = 0;
    // Drops the state handler, so a cancelled connection reports nothing more.
    virtual void clearStateHandler() = 0;
    virtual void cancel() = 0;
};

class ZorvikStreamDirectListener {
public:
    enum class State { ready, failed, cancelled };
    virtual ~ZorvikStreamDirectListener() = default;
    virtual void cancel() = 0;
    // No new connections from now on; those already handed out stay (the
    // adopted UDP flow shares the listener's socket).
    virtual void stopAdmitting() = 0;
    virtual void setStateHandler(std::function<void(State)> handler) { (void)handler; }
    // Connections arrive on the stream queue, not yet started.
    virtual void setNewConnectionHandler(std::function<void(std::shared_ptr<ZorvikStreamDirectConnection>)> handler) {
        (void)handler;
    }
    virtual void start() {}
    virtual std::optional<std::uint16_t> port() const { return std::nullopt; }
};

// A router port mapping held for the direct listener.
class ZorvikStreamPortMapping {
public:
    virtual ~ZorvikStreamPortMapping() = default;
    virtual void cancel() = 0;
};

} // namespace Kaldrevian
