#pragma once
// Keys, certificates and TLS 1.3 connections authenticated by key pins.
// Plain C++ over OpenSSL; no OpenSSL header leaks out of this folder.
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Error.h"
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::TLS {

class TLSError : public Error {
public:
    using Error::Error;
};

struct KeyHandle;
struct CertificateHandle;

// An elliptic-curve key, private (with its public half) or public only.
class Key {
public:
    // "P-256" or "P-384"; nothing when the library fails.
    static std::optional<Key> generateEC(std::string_view curve = "P-256");
    bool hasPrivateKey() const;
    Key publicKey() const;                           // the public half alone
    int bits() const;                                // 256 for P-256
    bool isP256() const;                             // EC key on prime256v1
    std::optional<Bytes> publicKeyX963() const;      // uncompressed point, 0x04 X Y
    std::optional<Bytes> subjectPublicKeyInfo() const; // the library's own DER form
    std::optional<Bytes> signSHA256(ByteView message) const; // ECDSA, X9.62 DER
    const std::shared_ptr<KeyHandle>& handle() const { return h_; }
    explicit Key(std::shared_ptr<KeyHandle> h) : h_(std::move(h)) {}

private:
    std::shared_ptr<KeyHandle> h_;
};

class Certificate {
public:
    static std::optional<Certificate> fromDER(ByteView der);
    Bytes der() const;
    std::optional<Key> publicKey() const;
    const std::shared_ptr<CertificateHandle>& handle() const { return h_; }
    explicit Certificate(std::shared_ptr<CertificateHandle> h) : h_(std::move(h)) {}

private:
    std::shared_ptr<CertificateHandle> h_;
};

// A certificate with its private key; make() refuses a pair that does not match.
struct Identity {
    Certificate certificate;
    Key privateKey;
    static std::optional<Identity> make(const Certificate& certificate, const Key& privateKey);
};

// What a peer-verification routine sees during the handshake.
struct PeerInfo {
    std::optional<Certificate> leaf; // the first certificate of the peer's chain
    std::optional<std::string> applicationProtocol;
};
using PeerVerifier = std::function<bool(const PeerInfo&)>;

struct Options {
    Identity identity;                              // always presented
    std::vector<std::string> applicationProtocols;  // offered (client) or accepted (server)
    std::optional<std::string> serverName;          // client only
    PeerVerifier verifyPeer;                        // required: no verifier, no handshake
    std::chrono::milliseconds timeout{10000};       // handshake and each blocking read or write
};

// TLS 1.3 only, peer certificate required, no tickets and no resumption,
// over a connected stream socket that the connection takes over.
class Connection {
public:
    enum class Role { client, server };
    Connection(Role role, int socketFD, Options options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Throws TLSError on failure, time-out or a refused peer.
    void handshake();
    std::optional<std::string> applicationProtocol() const;
    std::string protocolVersion() const;
    bool sessionReused() const;

    // An overall limit for every later read and write on top of the per-call
    // timeout (nothing: only the timeout). A call past it fails with TLSError.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

    void write(ByteView bytes);                // all of it, or TLSError
    size_t read(std::span<std::uint8_t> into); // 0 when the peer closed
    void readExactly(std::span<std::uint8_t> into);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A pre-shared key instead of certificates: TLS 1.2 only, the one suite
// ECDHE-PSK-CHACHA20-POLY1305, no certificate presented or asked for, no
// tickets, no resumption. The server accepts only this identity.
struct PSKOptions {
    std::string identity;
    Bytes key; // the engine moves it into its own buffer and wipes this one
};

// The same TLS 1.3 connection without a socket: the caller moves the network
// bytes (an event loop's reads and writes), so nothing here ever blocks.
// Not thread-safe: one caller at a time.
class Engine {
public:
    enum class Progress { pending, done, failed };
    // Throws TLSError when the options have no verifier or the identity is refused.
    Engine(Connection::Role role, Options options);
    // The key is wiped once the handshake is done or has failed; the engine
    // keeps no other copy, and no key byte reaches a reason text.
    Engine(Connection::Role role, PSKOptions psk);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Network bytes from the peer.
    void receive(ByteView networkBytes);
    // Network bytes to send to the peer, in order (empty when none).
    Bytes takeOutgoing();
    // Advances the handshake with what was received; on `failed` the reason
    // is set and any alert is waiting in takeOutgoing().
    Progress handshake(std::string& reason);
    bool isEstablished() const;
    std::optional<std::string> applicationProtocol() const;
    // Encrypts all of it into the outgoing bytes; TLSError when the session failed.
    void write(ByteView plaintext);
    // Decrypted bytes now available (0: none yet); `closed` turns true at the
    // peer's close_notify. TLSError on a broken record.
    std::size_t read(std::span<std::uint8_t> into, bool& closed);
    // Queues close_notify into the outgoing bytes.
    void shutdown();
    // "TLSv1.2", and the suite's name, once established.
    std::string protocolVersion() const;
    std::string cipherName() const;
    // Tests only: the engine's own key buffer as it is now (zeros once wiped).
    Bytes pskKeyBufferForTesting() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::TLS
