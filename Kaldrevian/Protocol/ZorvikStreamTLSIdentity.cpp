#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"

namespace Kaldrevian {

namespace Der {

Bytes length(size_t n) {
    if (n < 128) return {std::uint8_t(n)};
    Bytes be;
    for (size_t v = n; v; v >>= 8) be.insert(be.begin(), std::uint8_t(v & 0xff));
    Bytes out{std::uint8_t(0x80 + be.size())};
    out.insert(out.end(), be.begin(), be.end());
    return out;
}

Bytes element(std::uint8_t tag, std::initializer_list<ByteView> parts) {
    size_t n = 0;
    for (auto p : parts) n += p.size();
    Bytes out{tag};
    auto len = length(n);
    out.insert(out.end(), len.begin(), len.end());
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes integer(ByteView in) {
    size_t start = 0;
    while (start + 1 < in.size() && in[start] == 0 && !(in[start + 1] & 0x80)) ++start;
    ByteView rest = in.subspan(start);
    Bytes v;
    v.reserve(rest.size() + 1);
    if (rest.empty() || (rest[0] & 0x80)) v.push_back(0);
    v.insert(v.end(), rest.begin(), rest.end());
    return element(0x02, {v});
}

Bytes subjectPublicKeyInfo(ByteView x963) {
    static const Bytes ecPublicKey{0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    static const Bytes prime256v1{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    Bytes bits{0x00};
    bits.insert(bits.end(), x963.begin(), x963.end());
    return element(0x30, {element(0x30, {ecPublicKey, prime256v1}), element(0x03, {bits})});
}

} // namespace Der

namespace {
const Bytes kECDSAWithSHA256{0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};

Bytes commonNameName(ByteView hex16) {
    static const Bytes cnOID{0x06, 0x03, 0x55, 0x04, 0x03};
    return Der::element(0x30, {Der::element(0x31, {Der::element(0x30, {cnOID, Der::element(0x0C, {hex16})})})});
}
} // namespace

std::optional<Bytes> ZorvikStreamTLSIdentity::fingerprintOfPoint(ByteView x963) {
    if (x963.size() != 65 || x963[0] != 0x04) return std::nullopt;
    return Platform::Crypto::sha256Bytes(Der::subjectPublicKeyInfo(x963));
}

std::optional<Bytes> ZorvikStreamTLSIdentity::fingerprintOf(const Platform::TLS::Key& key) {
    Platform::TLS::Key pub = key.hasPrivateKey() ? key.publicKey() : key;
    if (!pub.isP256()) return std::nullopt;
    auto point = pub.publicKeyX963();
    if (!point) return std::nullopt;
    return fingerprintOfPoint(*point);
}

std::optional<Bytes> ZorvikStreamTLSIdentity::makeCertificate(const Platform::TLS::Key& privateKey) {
    Bytes random;
    try {
        random = Platform::Crypto::randomBytes(24);
    } catch (const Platform::Error&) {
        return std::nullopt;
    }
    return makeCertificate(privateKey, random);
}

std::optional<Bytes> ZorvikStreamTLSIdentity::makeCertificate(const Platform::TLS::Key& privateKey, ByteView random24) {
    if (random24.size() != 24 || !privateKey.hasPrivateKey()) return std::nullopt;
    auto point = privateKey.publicKey().publicKeyX963();
    if (!point || point->size() != 65 || (*point)[0] != 0x04) return std::nullopt;

    Bytes hex = Platform::toBytes(Platform::hexString(random24.first(8)));
    Bytes serial(random24.begin() + 8, random24.end());
    serial[0] = std::uint8_t((serial[0] & 0x7E) | 0x01);

    static const Bytes version{0xA0, 0x03, 0x02, 0x01, 0x02};
    const Bytes name = commonNameName(hex);
    const Bytes validity = Der::element(0x30, {Der::element(0x17, {Platform::view("260101000000Z")}),
                                               Der::element(0x18, {Platform::view("99991231235959Z")})});
    const Bytes tbs = Der::element(0x30, {version, Der::integer(serial), kECDSAWithSHA256, name, validity, name,
                                          Der::subjectPublicKeyInfo(*point)});
    auto signature = privateKey.signSHA256(tbs);
    if (!signature) return std::nullopt;
    Bytes bits{0x00};
    bits.insert(bits.end(), signature->begin(), signature->end());
    return Der::element(0x30, {tbs, kECDSAWithSHA256, Der::element(0x03, {bits})});
}

std::optional<ZorvikStreamTLSIdentity> ZorvikStreamTLSIdentity::generate() {
    auto key = Platform::TLS::Key::generateEC("P-256");
    if (!key) return std::nullopt;
    auto fp = fingerprintOf(*key);
    if (!fp) return std::nullopt;
    auto der = makeCertificate(*key);
    if (!der) return std::nullopt;
    auto cert = Platform::TLS::Certificate::fromDER(*der);
    if (!cert) return std::nullopt;
    auto certKey = cert->publicKey();
    if (!certKey || fingerprintOf(*certKey) != fp) return std::nullopt;
    auto tls = Platform::TLS::Identity::make(*cert, *key);
    if (!tls) return std::nullopt;
    return ZorvikStreamTLSIdentity{*key, *cert, std::move(*der), std::move(*fp), std::move(*tls)};
}

bool ZorvikStreamTLSIdentity::verifyPeer(const Platform::TLS::PeerInfo& peer, ByteView expectedPin, bool checkApplicationProtocol) {
    std::optional<Bytes> fp;
    if (peer.leaf)
        if (auto key = peer.leaf->publicKey()) fp = fingerprintOf(*key);
    if (expectedPin.size() != 32 || !fp || !std::equal(fp->begin(), fp->end(), expectedPin.begin(), expectedPin.end())) return false;
    if (!checkApplicationProtocol) return true;
    return peer.applicationProtocol && *peer.applicationProtocol == applicationProtocol;
}

void ZorvikStreamTLSIdentity::verifyPeer(const Platform::TLS::PeerInfo& peer, const std::function<void(bool)>& completion,
                                         ByteView expectedPin, bool checkApplicationProtocol) {
    completion(verifyPeer(peer, expectedPin, checkApplicationProtocol));
}

Platform::TLS::Options ZorvikStreamTLSIdentity::connectionOptions(Platform::TLS::Connection::Role role, Bytes peerPin,
                                                                  bool checkApplicationProtocol) const {
    Platform::TLS::Options o{tls, {std::string(applicationProtocol)}, std::nullopt, nullptr};
    if (role == Platform::TLS::Connection::Role::client) o.serverName = std::string(serverName);
    o.verifyPeer = [pin = std::move(peerPin), checkApplicationProtocol](const Platform::TLS::PeerInfo& peer) {
        return verifyPeer(peer, pin, checkApplicationProtocol);
    };
    return o;
}

} // namespace Kaldrevian
