/*
 * Runs the signed exchange with one PC. makeHello offers the viewer's key and nonce, and
 * acceptHello checks the PC's answer, stores it and builds the peer. From then on the peer's
 * signals leave through send, which numbers and signs them, and receive verifies incoming bodies
 * before handing them to the peer. The stored hello gates both directions: before it arrives, or
 * after close, send does nothing and receive throws.
 */
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "Platform/Core/Bytes.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"

#include <cctype>

namespace WindowsRemoteClient {

namespace {
constexpr std::string_view kInitialDisplayFitKind = "initial-display-fit";

// Accepts enabled landscape sizes with both sides from 32 to 8192: 1920x1080 passes, while
// 1080x1920 and a square 1000x1000 do not.
bool fitIsSent(const Kaldrevian::DisplayFitSelection& fit) {
    auto inRange = [](std::int64_t v) { return v >= 32 && v <= 8192; };
    return fit.enabled && inRange(fit.width) && inRange(fit.height) && fit.height < fit.width;
}
} // namespace

std::string WindowsFilesSessionError::localizedDescription() const {
    return Platform::localized("파일 전용 연결을 사용하려면 컴퓨터 앱을 업데이트해 주세요.");
}

std::string recipientDigest(ByteView publicKey) { return Platform::hexString(Platform::Crypto::sha256Bytes(publicKey)); }

// The session has to live in a shared_ptr, because acceptHello takes a weak pointer to it for the
// peer's callbacks.
std::shared_ptr<AuthenticatedSession> AuthenticatedSession::make(DeviceIdentity identity, UUID sessionID,
                                                                 WindowsSessionPeerFactory peerFactory) {
    return std::make_shared<AuthenticatedSession>(Private{}, std::move(identity), sessionID, std::move(peerFactory));
}

AuthenticatedSession::AuthenticatedSession(Private, DeviceIdentity identity, UUID sessionID,
                                           WindowsSessionPeerFactory peerFactory)
    : identity_(std::move(identity)), sessionID_(sessionID), nonce_(UUID::random()), peerFactory_(std::move(peerFactory)) {}

AuthenticatedSession::~AuthenticatedSession() {
    // Moving out leaves peer_ null, so after an earlier close() there is nothing left to do here.
    if (auto p = std::move(peer_)) {
        p->onSignal = nullptr;
        p->onFailure = nullptr;
        p->close();
    }
}

std::string AuthenticatedSession::tag() const {
    std::string t = sessionID_.uuidString().substr(0, 8);
    // The cast matters: std::tolower is undefined for a negative char.
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

SignalHello AuthenticatedSession::makeHello(std::string_view clientName) const {
    // The signer captures its own copy of the identity, so it does not depend on this session's
    // lifetime.
    const DeviceIdentity identity = identity_;
    HelloSigner signer = [identity](ByteView bytes) { return identity.sign(bytes); };
    // The common part signs the initial video edge; a files-only session sends neither initial body.
    SignalHello h = WindowsRemoteClient::makeHello(sessionID_, identity_.publicKey(), nonce_, clientName,
                                                   filesOnly ? std::nullopt : localInitialWindowsVideoEdge, signer);
    // Returning here means a display fit that was set is ignored in a files-only session.
    if (filesOnly) {
        h.filesOnly = true;
        return h;
    }
    if (localInitialDisplayFit && fitIsSent(*localInitialDisplayFit)) {
        try {
            Kaldrevian::DisplayFitSelection fit = *localInitialDisplayFit;
            fit.enabled = true;
            // This body goes out inside the hello, so it cannot rely on the PC's key or nonce. The
            // kind fills the recipient field, the nonce is the viewer's own, and the sequence is
            // 0, a number send never uses because it starts at 1.
            SignalBody body{sessionID_, std::string(kInitialDisplayFitKind), nonce_, 0, std::string(kInitialDisplayFitKind),
                            fit.encode()};
            Bytes bytes = Wire::encode(body);
            Bytes signature = signer(bytes);
            h.initialDisplayFit = SignedSignal{std::move(bytes), std::move(signature)};
        } catch (const std::exception&) {
            // Only a hint for the first picture: the PC keeps its own layout without it.
            h.initialDisplayFit.reset();
        }
    }
    return h;
}

void AuthenticatedSession::acceptHello(const SignalHello& pc, const Bytes& expectedKey,
                                       std::vector<WindowsICEServer> iceServers) {
    // A session takes one hello: a second one is refused because remote_ is already set. Both keys
    // must be exactly 32 bytes and equal.
    if (closed_ || remote_ || pc.sessionID != sessionID_ || pc.publicKey.size() != 32 || expectedKey.size() != 32 ||
        pc.publicKey != expectedKey)
        throw IdentityError::wrongSession();
    // A relay that echoes the viewer's own hello must not make the viewer's
    // own signed bodies pass as the PC's.
    if (pc.publicKey == identity_.publicKey() || pc.nonce == nonce_) throw IdentityError::wrongSession();
    // The field is optional, and an absent value counts as no support.
    if (filesOnly && pc.supportsFileSessions != true) throw WindowsFilesSessionError();
    remote_ = pc;
    WindowsPeerRequest request{std::move(iceServers), filesOnly, pc.supportsSessionModes.value_or(false)};
    auto created = peerFactory_ ? peerFactory_(request) : nullptr;
    if (!created) throw Platform::Error("windows_peer_unavailable");
    created->setTag(tag());
    peer_ = created;
    // The session owns the peer and the peer holds these callbacks. A strong pointer here would
    // form a cycle, and the destructor would never run.
    std::weak_ptr<AuthenticatedSession> weak = weak_from_this();
    peer_->onSignal = [weak](const std::string& kind, const Bytes& payload) {
        if (auto self = weak.lock()) self->send(kind, payload);
    };
    peer_->onFailure = [weak](const std::string& text) {
        if (auto self = weak.lock(); self && self->onFailure) self->onFailure(text);
    };
    // Called last, so the listener receives a peer whose tag and callbacks are already in place.
    if (onPeer) onPeer(peer_);
}

void AuthenticatedSession::send(const std::string& kind, const Bytes& payload) {
    if (closed_ || !remote_) return;
    // Gaps are harmless under a rule like the one in receive, which asks just for a larger number:
    // if signing 2 fails, the next body is 3.
    const std::uint64_t sequence = ++sent_; // used up even when the rest fails
    // Addressed with the PC's key digest and nonce, the mirror image of what receive demands of
    // incoming bodies.
    SignalBody body{sessionID_, recipientDigest(remote_->publicKey), remote_->nonce, sequence, kind, payload};
    if (!transmit) return;
    SignedSignal signedSignal;
    try {
        signedSignal.body = Wire::encode(body);
        signedSignal.signature = identity_.sign(signedSignal.body);
    } catch (const std::exception&) {
        if (onFailure) onFailure("Session signature failed");
        return;
    }
    // Calling a copy keeps the function alive even if the callback replaces or clears transmit
    // while it runs.
    auto out = transmit;
    out(SignalMessage::signedSignal(std::move(signedSignal)));
}

void AuthenticatedSession::receive(const SignedSignal& signal) {
    if (closed_ || !remote_ || !peer_) throw IdentityError::wrongSession();
    // Sized before any signature work.
    if (signal.body.size() > kSignedBodyMaximum) throw IdentityError::invalidSignature();
    // Over the bytes exactly as received, never a re-encoding.
    if (!Platform::Crypto::ed25519Verify(remote_->publicKey, signal.body, signal.signature))
        throw IdentityError::invalidSignature();
    // Decoding waits until the signature holds, so the parser sees nothing the PC's key did not
    // sign.
    SignalBody body = SignalBody::decode(ByteView(signal.body));
    // The nonce is drawn at random per session, so a body signed for an earlier one fails here
    // even with a valid signature.
    if (body.sessionID != sessionID_ || body.recipient != recipientDigest(identity_.publicKey()) || body.nonce != nonce_)
        throw IdentityError::wrongSession();
    // Numbers must strictly rise, starting above 0: after 3, a 5 is accepted, and then 4 or a
    // second 5 is refused.
    if (body.sequence <= received_) throw IdentityError::wrongSession();
    // Recorded before dispatch, so a body whose handling throws still cannot be delivered again.
    received_ = body.sequence;
    // Pings are answered here and never reach the peer; a pong gets no reply, so two ends cannot
    // keep answering each other.
    if (body.kind == "ping") return send("pong", {});
    if (body.kind == "pong") return;
    // The local copy keeps the peer alive should handling the signal lead to close(), which
    // empties peer_.
    auto peer = peer_;
    peer->receiveSignal(body.kind, body.payload);
}

void AuthenticatedSession::close() {
    // Set before the peer is touched and never reset, so anything that calls back in during the
    // shutdown finds the session closed.
    closed_ = true;
    if (auto p = std::move(peer_)) {
        // Callbacks are cleared before the peer closes, so closing it cannot report a signal or
        // failure through this session.
        p->onSignal = nullptr;
        p->onFailure = nullptr;
        p->close();
    }
}

} // namespace WindowsRemoteClient
