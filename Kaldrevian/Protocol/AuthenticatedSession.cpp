#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Platform/Core/Settings.h"
#include <array>
#include <cstdio>

namespace Kaldrevian {

namespace {
// In-session signals may only carry these kinds.
constexpr std::array<std::string_view, 5> kInSessionKinds{SignalKind::offer, SignalKind::answer, SignalKind::ice,
                                                          SignalKind::zorvikStreamOffer, SignalKind::zorvikStreamQuality};

bool fitAllowed(const DisplayFitSelection& fit) {
    auto inRange = [](std::int64_t v) { return v >= 32 && v <= 8192; };
    return inRange(fit.width) && inRange(fit.height) && !(fit.enabled && fit.height >= fit.width);
}
} // namespace

AuthenticatedSession::AuthenticatedSession(DeviceIdentity identity_, UUID sessionID_, bool host_)
    : identity(std::move(identity_)), sessionID(sessionID_), nonce(UUID::random()), host(host_) {}

std::string AuthenticatedSession::fingerprint() const { return hexDigest(Platform::Crypto::sha256(identity.publicKey())); }

void AuthenticatedSession::send(const std::string& kind, const Bytes& payload) {
    if (closed_ || !remote_) return;
    sent_ += 1;
    SignalBody body;
    body.sessionID = sessionID;
    body.recipient = hexDigest(Platform::Crypto::sha256(remote_->publicKey));
    body.nonce = remote_->nonce;
    body.sequence = sent_;
    body.kind = kind;
    body.payload = payload;
    if (!transmit) return;
    SignedSignal signedSignal;
    try {
        signedSignal.body = body.encode();
        signedSignal.signature = identity.sign(signedSignal.body);
    } catch (const std::exception&) {
        if (onFailure) onFailure("Session signature failed");
        return;
    }
    transmit(SignalMessage::signedSignal(std::move(signedSignal)));
}

void AuthenticatedSession::receive(ByteView bodyBytes, ByteView signature) {
    if (closed_ || !remote_ || !peer_) throw IdentityError::wrongSession();
    if (bodyBytes.size() > maximumBodyLength) throw IdentityError::invalidSignature();
    // The remote key was checked to be 32 bytes at acceptance, so it parses.
    if (!Platform::Crypto::ed25519Verify(remote_->publicKey, bodyBytes, signature)) throw IdentityError::invalidSignature();
    const SignalBody body = SignalBody::decode(bodyBytes);
    if (body.sessionID != sessionID || body.recipient != fingerprint() || body.nonce != nonce)
        throw IdentityError::wrongSession();
    if (body.sequence <= received_) throw IdentityError::wrongSession();
    received_ = body.sequence;
    if (body.kind == SignalKind::ping) {
        send(std::string(SignalKind::pong), {});
    } else if (body.kind == SignalKind::pong) {
        // accepted and dropped
    } else {
        // Hold the peer across the call: its handler may close the session.
        auto peer = peer_;
        peer->handleSignal(body.kind, body.payload);
    }
}

void AuthenticatedSession::receiveSessionSignal(ByteView bodyBytes, ByteView signature) {
    const SignalBody body = SignalBody::decode(bodyBytes);
    bool admitted = false;
    for (auto kind : kInSessionKinds) admitted = admitted || body.kind == kind;
    if (!admitted) throw IdentityError::wrongSession();
    receive(bodyBytes, signature);
}

void AuthenticatedSession::setScreenSharing(bool enabled, const std::optional<DisplayFitSelection>& displayFit) {
    filesOnly = !enabled;
    if (host) {
        if (displayFit && fitAllowed(*displayFit)) initialDisplayFit = displayFit;
        else initialDisplayFit.reset();
    }
    if (peer_) peer_->setVideoEnabled(enabled);
}

void AuthenticatedSession::close() {
    closed_ = true;
    if (auto peer = std::move(peer_)) {
        peer_.reset();
        peer->close();
    }
}

bool AuthenticatedSession::remoteSupportsSessionModes() const { return remote_ && capability(remote_->supportsSessionModes); }

void AuthenticatedSession::installPeer(std::shared_ptr<SessionPeer> peer) {
    peer_ = peer;
    std::weak_ptr<AuthenticatedSession> weakSession = weak_from_this();
    std::weak_ptr<SessionPeer> weakPeer = peer;
    peer->onSignal = [weakSession](const std::string& kind, const Bytes& payload) {
        if (auto session = weakSession.lock()) session->send(kind, payload);
    };
    peer->onFailure = [weakSession, weakPeer](const std::string& message) {
        if (auto p = weakPeer.lock()) p->recordConnectionAttempt("session_failure");
        auto session = weakSession.lock();
        if (session && session->onFailure) session->onFailure(message);
    };
}

std::string hexDigest(const Platform::Crypto::Digest& digest) {
    std::string out;
    out.reserve(64);
    char two[3];
    for (auto b : digest) {
        std::snprintf(two, sizeof two, "%02x", unsigned(b));
        out += two;
    }
    return out;
}

namespace {
// Decodes one UTF-8 scalar at i; invalid bytes come back one at a time.
std::pair<char32_t, size_t> nextScalar(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 0x2) return {0xFFFD, 1};
        v = (v << 6) | (cc & 0x3F);
    }
    return {v, n};
}

// The Unicode White_Space property.
bool isUnicodeWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
} // namespace

std::string normalizedConnectionCode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto [scalar, length] = nextScalar(text, i);
        if (!isUnicodeWhitespace(scalar) && scalar != U'-') out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

bool isValidConnectionCode(std::string_view text) {
    const std::string code = normalizedConnectionCode(text);
    if (code.size() != 10) return false;
    for (char c : code)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::string> configuredRendezvousURL() {
    return Platform::InfoPlist::main().string("QuorrelixRendezvousURL");
}

} // namespace Kaldrevian
