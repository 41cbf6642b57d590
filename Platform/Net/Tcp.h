#pragma once
// TCP over a shared background I/O thread. Every callback is delivered on
// the main actor; after cancel() no further callback runs.
#include "Platform/Core/ByteTypes.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Net {

class TcpConnection {
public:
    struct Handlers {
        std::function<void()> onReady;                          // connected (or accepted)
        std::function<void(Bytes chunk)> onData;                // bytes as they arrive; the next read waits for it
        std::function<void(const std::string& reason)> onClosed; // peer closed or transport failed
    };
    using Completion = std::function<void(const std::optional<std::string>& error)>;

    // An outgoing connection; nothing happens until start().
    static std::shared_ptr<TcpConnection> connect(std::string host, std::uint16_t port);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Connects (outgoing) and starts reading.
    void start(Handlers handlers);
    // Queues the bytes; the completion reports the outcome on the main actor.
    void send(Bytes data, Completion completion = {});
    // Closes the socket; idempotent.
    void cancel();
    bool isCancelled() const;
    // Bytes read but not yet handed to onData. Reading pauses while any are
    // queued, so this never exceeds one read's worth (64 KiB).
    std::size_t queuedBytes() const;
    static constexpr std::size_t readChunkSize = 65536;
    std::string remoteEndpoint() const;
    // Whether the socket sends small writes at once (TCP_NODELAY), as read
    // back from the socket; false before it is connected.
    bool noDelay() const;

    struct Impl;
    explicit TcpConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

class TcpListener {
public:
    using AcceptHandler = std::function<void(std::shared_ptr<TcpConnection>)>;
    // Listens on address ("127.0.0.1", "::1", "0.0.0.0"); port 0 picks one.
    // Throws Platform::Error when the address cannot be bound. Accepted
    // connections arrive on the main actor, not yet started. A failing accept
    // is retried with a growing pause (logged once), never in a tight loop.
    static std::shared_ptr<TcpListener> listen(const std::string& address, std::uint16_t port, AcceptHandler onAccept);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    std::uint16_t port() const;
    void close();

    struct Impl;
    explicit TcpListener(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace Platform::Net
