#pragma once
// A TCP listener that hands out TLS connections only once their handshake,
// and with it the peer check, succeeded. Made to face the internet: at most
// `maximumHandshakes` run at once (more connections are closed at once), each
// is bounded by Options::timeout as a whole, and a refused peer is closed.
#include "Platform/TLS/TLS.h"
#include <cstdint>
#include <memory>
#include <string>

namespace Platform::TLS {

class Listener {
public:
    struct Limits {
        std::size_t maximumHandshakes = 8;
    };
    // Runs on the handshake's own thread; the connection is ready to read and write.
    using ConnectionHandler = std::function<void(std::unique_ptr<Connection> connection, const std::string& remote)>;

    // Throws TLSError when the options have no verifier or the address cannot be bound.
    static std::shared_ptr<Listener> listen(const std::string& address, std::uint16_t port, Options options, ConnectionHandler onConnection,
                                            Limits limits);
    ~Listener(); // closes and waits for running handshakes (each bounded by its time-out)
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const;
    std::size_t handshakesInProgress() const;
    void close();

    struct Impl;
    explicit Listener(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace Platform::TLS
