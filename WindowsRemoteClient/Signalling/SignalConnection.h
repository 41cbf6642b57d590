#pragma once
// The local-network route to a Windows PC: one TCP connection protected by
// TLS 1.2 with the pairing's pre-shared key, carrying signalling messages as
// 4-byte big-endian lengths followed by JSON. Everything runs on the main actor.
#include "WindowsRemoteClient/Protocol/SignalHello.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Net {
class TcpConnection;
}

namespace WindowsRemoteClient {

class TransportError : public Platform::Error {
public:
    // unsupportedPath: a session description that offers no direct, SHA-256 fingerprinted path.
    enum class Kind { invalidKey, invalidPacket, closed, messageTooLarge, unsupportedPath };
    static TransportError invalidKey() { return TransportError(Kind::invalidKey); }
    static TransportError invalidPacket() { return TransportError(Kind::invalidPacket); }
    static TransportError closed() { return TransportError(Kind::closed); }
    static TransportError messageTooLarge() { return TransportError(Kind::messageTooLarge); }
    static TransportError unsupportedPath() { return TransportError(Kind::unsupportedPath); }
    Kind kind() const { return kind_; }
    std::string localizedDescription() const override;
    bool operator==(const TransportError& o) const { return kind_ == o.kind_; }

private:
    explicit TransportError(Kind k);
    Kind kind_;
};

inline constexpr std::string_view kLANPSKIdentity = "Quorrelix-LAN-v1";
inline constexpr std::uint32_t kSignalFrameMaximum = 262'144;
inline constexpr Platform::Duration kSignalConnectTimeout = Platform::seconds(15);

// The TLS parameters of the route: the 16 key bytes, wiped when dropped.
class LANSignalingParameters {
public:
    LANSignalingParameters(const LANSignalingParameters&) = delete;
    LANSignalingParameters& operator=(const LANSignalingParameters&) = delete;
    LANSignalingParameters(LANSignalingParameters&& o) noexcept;
    LANSignalingParameters& operator=(LANSignalingParameters&&) = delete;
    ~LANSignalingParameters();
    // Hands the key over (this object keeps nothing afterwards).
    Bytes takeKey();
    std::size_t keySize() const { return key_.size(); }
    const Bytes& keyForTesting() const { return key_; }
    bool noDelay = true;

private:
    friend LANSignalingParameters makeLANSignalingParameters(std::string_view keyText);
    explicit LANSignalingParameters(Bytes key) : key_(std::move(key)) {}
    Bytes key_;
};

// Throws TransportError::invalidKey unless the text passes the pairing key rule.
LANSignalingParameters makeLANSignalingParameters(std::string_view keyText);

// The network connection under the signalling: TCP and TLS, with the
// connection states the signalling reacts to. Events arrive on the main actor.
class SignalTransport {
public:
    struct Events {
        std::function<void()> onReady;                                        // handshake done
        std::function<void(const std::string& error)> onFailed;               // before ready
        std::function<void()> onCancelled;                                    // cancelled from outside
        std::function<void(Platform::Bytes plaintext)> onData;                // after ready
        std::function<void(const std::optional<std::string>& error)> onStreamEnd; // after ready
    };
    using Completion = std::function<void(const std::optional<std::string>& error)>;
    virtual ~SignalTransport() = default;
    virtual void start(Events events) = 0;
    // Plaintext; queued until the handshake is done.
    virtual void send(Bytes plaintext, Completion completion) = 0;
    // Idempotent; reports nothing.
    virtual void cancel() = 0;
    virtual bool noDelay() const = 0;
};

// TLS 1.2 PSK over a TCP connection to host:port (client role).
std::shared_ptr<SignalTransport> makeLANSignalTransport(const std::string& host, std::uint16_t port,
                                                        LANSignalingParameters parameters);
// The server role over an accepted, not yet started connection (the PC's side).
std::shared_ptr<SignalTransport> makeLANSignalServerTransport(std::shared_ptr<Platform::Net::TcpConnection> accepted,
                                                              Bytes key);

// Splits a byte stream into frames of 1 … 262,144 bytes.
class SignalFrameReader {
public:
    enum class Status { needMore, frame, invalidLength };
    void push(ByteView bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
    // The next whole frame into `body`, or why there is none.
    Status next(Bytes& body);
    // True while the next header is not complete (what a closed stream ends).
    bool awaitingHeader() const;

private:
    std::deque<std::uint8_t> buffer_;
};

// The 4-byte length and the body.
Bytes signalFrame(ByteView body);

class SignalConnection : public std::enable_shared_from_this<SignalConnection> {
public:
    static std::shared_ptr<SignalConnection> make(std::shared_ptr<SignalTransport> transport);
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection();

    std::function<void(const SignalMessage&)> onMessage;
    std::function<void()> onReady;
    std::function<void(const std::string& reason)> onEnd; // at most once

    // Starts the transport and arms the 15-second time-out.
    void start();
    // Encodes and frames one message; a failure ends the connection.
    void send(const SignalMessage& message);
    // Ends without a report unless onEnd is still set ("Disconnected").
    void stop();

    bool isEnded() const { return ended_; }
    bool isReady() const { return ready_; }
    bool noDelay() const;

private:
    struct Private {};

public:
    SignalConnection(Private, std::shared_ptr<SignalTransport> transport);

private:
    void handleData(Bytes plaintext);
    void end(const std::string& reason);
    std::shared_ptr<SignalTransport> transport_;
    SignalFrameReader reader_;
    Platform::ScopedTimer timeout_;
    bool ended_ = false;
    bool ready_ = false;
    bool started_ = false;
};

} // namespace WindowsRemoteClient
