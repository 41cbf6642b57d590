#pragma once
#include "Kaldrevian/Protocol/Common.h"
#include "Platform/TLS/TLS.h"
#include <functional>
#include <optional>

namespace Kaldrevian {

// An ephemeral P-256 identity with a hand-built self-signed certificate;
// peers are checked by the SHA-256 pin of their public key, not by a CA.
struct ZorvikStreamTLSIdentity {
    Platform::TLS::Key privateKey;
    Platform::TLS::Certificate certificate;
    Bytes certificateDER;
    Bytes fingerprint; // 32 bytes
    Platform::TLS::Identity tls;

    static constexpr std::string_view applicationProtocol = "zorvik-sill/1";
    static constexpr std::string_view serverName = "zorvik-sill";

    static std::optional<ZorvikStreamTLSIdentity> generate();
    // The pin of a P-256 key (private or public); nothing for any other key.
    static std::optional<Bytes> fingerprintOf(const Platform::TLS::Key& key);
    // SHA-256 of the 91-byte SubjectPublicKeyInfo built around a 65-byte point.
    static std::optional<Bytes> fingerprintOfPoint(ByteView x963);
    static std::optional<Bytes> makeCertificate(const Platform::TLS::Key& privateKey);
    // As above with the 24 random bytes given: 8 for the common name, then 16 for the serial.
    static std::optional<Bytes> makeCertificate(const Platform::TLS::Key& privateKey, ByteView random24);

    // The peer check: the leaf's key pin must equal the 32-byte expected pin,
    // and with checkApplicationProtocol the negotiated protocol must be ours.
    static bool verifyPeer(const Platform::TLS::PeerInfo& peer, ByteView expectedPin, bool checkApplicationProtocol);
    static void verifyPeer(const Platform::TLS::PeerInfo& peer, const std::function<void(bool)>& completion, ByteView expectedPin,
                           bool checkApplicationProtocol);

    // Connection options as both ends use them: this identity presented, the
    // peer pinned, our protocol offered; the client also names the server.
    Platform::TLS::Options connectionOptions(Platform::TLS::Connection::Role role, Bytes peerPin, bool checkApplicationProtocol) const;
};

namespace Der {
Bytes length(size_t n);
Bytes element(std::uint8_t tag, std::initializer_list<ByteView> parts);
// INTEGER from unsigned big-endian bytes.
Bytes integer(ByteView unsignedBigEndian);
// The SubjectPublicKeyInfo of a P-256 point.
Bytes subjectPublicKeyInfo(ByteView x963);
} // namespace Der

} // namespace Kaldrevian
