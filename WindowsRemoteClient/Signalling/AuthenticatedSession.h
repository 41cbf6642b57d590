#pragma once
// One authenticated exchange with a Windows PC, whatever the route: the two
// hellos bind the session id, both public keys and both nonces; then every
// signalling body is signed and numbered going out, and verified, ordered and
// dispatched coming in. The session never touches the network: the
// controller wires `transmit` to the route and feeds it what arrives. Main
// actor only.
#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Signalling/DeviceIdentity.h"
#include "WindowsRemoteClient/Signalling/SessionPeer.h"

#include "Kaldrevian/Protocol/DisplayFit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace WindowsRemoteClient {

inline constexpr std::size_t kSignedBodyMaximum = 192'000;

// The PC cannot open a files-only session: domain "Kaldrevian.Files", code 1.
class WindowsFilesSessionError : public Platform::Error {
public:
    static constexpr const char* domain = "Kaldrevian.Files";
    static constexpr int code = 1;
    WindowsFilesSessionError() : Error("Kaldrevian.Files 1") {}
    std::string localizedDescription() const override;
};

class AuthenticatedSession : public std::enable_shared_from_this<AuthenticatedSession> {
    struct Private {};

public:
    static std::shared_ptr<AuthenticatedSession> make(DeviceIdentity identity, UUID sessionID,
                                                      WindowsSessionPeerFactory peerFactory);
    AuthenticatedSession(Private, DeviceIdentity identity, UUID sessionID, WindowsSessionPeerFactory peerFactory);
    // Closes a live peer: a dropped session leaves none behind.
    ~AuthenticatedSession();
    AuthenticatedSession(const AuthenticatedSession&) = delete;
    AuthenticatedSession& operator=(const AuthenticatedSession&) = delete;

    // Set by the controller before the hello is built.
    bool filesOnly = false;
    std::optional<Kaldrevian::DisplayFitSelection> localInitialDisplayFit;
    std::optional<std::int64_t> localInitialWindowsVideoEdge;
    std::function<void(const SignalMessage&)> transmit;
    std::function<void(const std::shared_ptr<WindowsSessionPeer>&)> onPeer;
    std::function<void(const std::string&)> onFailure;

    // The viewer's hello; never fails (an initial body that cannot be signed is left out).
    SignalHello makeHello(std::string_view clientName) const;
    // Accepts the PC's hello and creates the peer. The expected PC key is the
    // one the route knows (the link's, the account device's, the code
    // route's); a hello carrying the viewer's own key or nonce is refused.
    // Throws IdentityError, WindowsFilesSessionError or the factory's error;
    // a refusal changes nothing.
    void acceptHello(const SignalHello& pc, const Bytes& expectedKey, std::vector<WindowsICEServer> iceServers);
    // Signs and transmits one body; failures go to onFailure.
    void send(const std::string& kind, const Bytes& payload);
    // Verifies and dispatches one incoming body; throws IdentityError, the
    // decoding error or the peer's error.
    void receive(const SignedSignal& signal);
    void close();

    const UUID& sessionID() const { return sessionID_; }
    const UUID& nonce() const { return nonce_; }
    const DeviceIdentity& identity() const { return identity_; }
    const std::optional<SignalHello>& remote() const { return remote_; }
    const std::shared_ptr<WindowsSessionPeer>& peer() const { return peer_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t received() const { return received_; }
    bool isClosed() const { return closed_; }
    // The first 8 lower-case characters of the session id.
    std::string tag() const;

private:
    DeviceIdentity identity_;
    UUID sessionID_;
    UUID nonce_;
    WindowsSessionPeerFactory peerFactory_;
    std::optional<SignalHello> remote_;
    std::shared_ptr<WindowsSessionPeer> peer_;
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
    bool closed_ = false;
};

// The lower-case hexadecimal SHA-256 of a public key, by which bodies are addressed.
std::string recipientDigest(ByteView publicKey);

} // namespace WindowsRemoteClient
