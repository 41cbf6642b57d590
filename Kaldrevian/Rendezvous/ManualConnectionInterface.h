#pragma once
// What the rooms client needs of a connection set up by signed documents.
// The connection itself lives with code access (a higher module), which
// implements this interface; the rooms client owns it so the module graph
// stays acyclic.
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/Rendezvous/CodeAccessInterface.h"
#include "Kaldrevian/Protocol/ManualPacket.h"
#include "Platform/Core/Error.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

class AuthenticatedSession;
class SessionPeer;

class ManualConnectionInterface {
public:
    using Body = ManualPacket::Body;
    using AccountProof = ManualPacket::AccountProof;
    virtual ~ManualConnectionInterface() = default;

    virtual bool closed() const = 0;
    virtual bool established() const = 0;
    virtual bool hasSession() const = 0;
    virtual bool sessionHasPeer() const = 0;
    // The session's peer exists and its control channel is open.
    virtual bool controlReady() const = 0;
    // The session's id, own nonce and the accepted remote hello.
    virtual std::optional<UUID> sessionID() const = 0;
    virtual std::optional<UUID> sessionNonce() const = 0;
    virtual std::optional<SignalHello> remoteHello() const = 0;
    // The body waiting for approval, and its hello key.
    virtual std::optional<Body> pendingBody() const = 0;
    std::optional<Bytes> pendingHelloKey() const {
        auto b = pendingBody();
        return b ? std::optional(b->hello.publicKey) : std::nullopt;
    }
    virtual std::string pendingName() const = 0;
    virtual std::optional<std::string> pendingFingerprint() const = 0;

    // The latest signed document to send, and its later values: the
    // subscription lasts while the returned token is held.
    virtual std::string output() const = 0;
    virtual std::shared_ptr<void> subscribeOutput(std::function<void(const std::string&)> observer) = 0;

    virtual void setAutomaticExchange(bool on) = 0;
    virtual void setCodeRequestID(std::optional<std::string> id) = 0;
    // What the host's approval tells the viewer to save (a code Mac), or nothing.
    virtual void setCodeRegistration(std::optional<CodeRegistration> registration) = 0;
    virtual std::optional<AccountProof> accountProof() const = 0;
    virtual void setAccountProof(std::optional<AccountProof> proof) = 0;
    // The host key a viewer expects when it uses the account exchange.
    virtual std::optional<Bytes> accountHostKey() const = 0;
    virtual void setAccountHostKey(std::optional<Bytes> key) = 0;
    // The key the other side must sign with (the route's pinned key); a body
    // whose hello carries another key is refused, and approval passes this key.
    virtual void setExpectedPeerKey(std::optional<Bytes> key) = 0;

    // Viewer: a new start document with that name; throws TransportError closed
    // for a host, a closed connection or one that already has a session.
    virtual void startViewer(const std::string& displayName) = 0;
    // Applies a verified body (proof, window, role, then pending or signals); throws when refused.
    virtual void handleBody(const ManualPacket::Verified& verified, const std::string& displayName) = 0;
    virtual void approvePending() = 0;
    virtual std::string rejectionDocument(const std::string& reason) = 0;
    // Viewer: binds the host's challenge proof as the connection's own.
    virtual void bindAccountChallenge(const AccountProof& proof) = 0;
    // Fails an expired, unestablished connection with its notices.
    virtual void checkBootstrapDeadline() = 0;
    virtual bool isPendingFrom(const Body& incoming) const = 0;
    virtual bool matchesPeerHello(const SignalHello& hello) const = 0;
    // 20 upper-case hex digits of the pair's fingerprint, nothing without a peer key.
    virtual std::optional<std::string> computeFingerprint() const = 0;
    // "count=<n> last=<kind> established=<flag>"
    virtual std::string outgoingSummary() const = 0;
    // Closes without calling onFailure.
    virtual void close() = 0;
    // The peer connected: established, its expiry and time-out checks end.
    virtual void markEstablished() = 0;
    // The kinds of signals sent and of verified signals received, for failure texts.
    virtual std::string candidateSummary() const = 0;

    std::function<void(const std::string&)> onFailure;
    // Called on approval before the peer is built (with the viewer's name), and when the session made its peer.
    std::function<void(const std::shared_ptr<AuthenticatedSession>&, const std::string& peerName)> onSession;
    std::function<void(const std::shared_ptr<SessionPeer>&)> onPeer;
};

} // namespace Kaldrevian
