#include "testing/LoopbackSockets.h"
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Platform/Core/Crypto.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

using namespace Kaldrevian;
using Platform::TLS::Connection;
using Role = Platform::TLS::Connection::Role;

namespace {

const ZorvikStreamTLSIdentity& hostIdentity() {
    static auto id = ZorvikStreamTLSIdentity::generate();
    return *id;
}
const ZorvikStreamTLSIdentity& viewerIdentity() {
    static auto id = ZorvikStreamTLSIdentity::generate();
    return *id;
}

using Testing::loopbackPair;

struct HandshakeResult {
    bool clientOK = false, serverOK = false;
    std::optional<std::string> clientALPN, serverALPN;
    std::string version;
    bool reused = true;
    Bytes echoed;
};

// Runs a real handshake; the client then writes "ping" and reads the server's echo.
HandshakeResult handshake(Platform::TLS::Options clientOptions, Platform::TLS::Options serverOptions) {
    clientOptions.timeout = serverOptions.timeout = std::chrono::milliseconds(5000);
    auto [cfd, sfd] = loopbackPair();
    HandshakeResult r;
    auto server = std::async(std::launch::async, [&, fd = sfd] {
        Connection s(Role::server, fd, std::move(serverOptions));
        try {
            s.handshake();
            r.serverALPN = s.applicationProtocol();
            std::uint8_t buf[4];
            s.readExactly(buf);
            s.write(ByteView(buf, 4));
            r.serverOK = true;
        } catch (const Platform::TLS::TLSError&) {
        }
        s.close();
    });
    Connection c(Role::client, cfd, std::move(clientOptions));
    try {
        c.handshake();
        r.clientALPN = c.applicationProtocol();
        r.version = c.protocolVersion();
        r.reused = c.sessionReused();
        c.write(Platform::view("ping"));
        // A refused client certificate shows only here, at the first read.
        Bytes buf(4);
        c.readExactly(buf);
        r.echoed = buf;
        r.clientOK = true;
    } catch (const Platform::TLS::TLSError&) {
    }
    c.close();
    server.get();
    return r;
}

} // namespace

TEST(ZorvikStreamTLSIdentity, CertificateLayout) {
    const auto& id = hostIdentity();
    const auto& der = id.certificateDER;
    // Fixed parts: the 4-byte outer header, the 221-byte TBSCertificate, the
    // 12-byte ecdsa-with-SHA256 identifier and the bit string's 3-byte header.
    // The ECDSA signature's length varies with r and s: a SEQUENCE of two
    // INTEGERs of 1 to 33 bytes each, so 8 to 72 bytes.
    ASSERT_GE(der.size(), 240u + 8u);
    ASSERT_LE(der.size(), 240u + 72u);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[1], 0x82);
    EXPECT_EQ(size_t(der[2] << 8 | der[3]), der.size() - 4);
    EXPECT_EQ(Bytes(der.begin() + 225, der.begin() + 237),
              (Bytes{0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));
    const size_t sigLength = der.size() - 240;
    EXPECT_EQ(der[237], 0x03);
    EXPECT_EQ(der[238], sigLength + 1);
    EXPECT_EQ(der[239], 0x00); // no unused bits
    const Bytes sig(der.begin() + 240, der.end());
    ASSERT_EQ(sig[0], 0x30);
    ASSERT_EQ(sig[1], sigLength - 2);
    size_t at = 2;
    for (int i = 0; i < 2; ++i) {
        ASSERT_LT(at + 2, sig.size());
        EXPECT_EQ(sig[at], 0x02);
        const size_t n = sig[at + 1];
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, 33u);
        ASSERT_LE(at + 2 + n, sig.size());
        // Minimal DER: a leading zero only before a byte with its top bit set.
        if (n > 1 && sig[at + 2] == 0x00) {
            EXPECT_NE(sig[at + 3] & 0x80, 0);
        }
        EXPECT_EQ(sig[at + 2] & 0x80, 0); // r and s are positive
        at += 2 + n;
    }
    EXPECT_EQ(at, sig.size());
    EXPECT_EQ(der[4], 0x30);
    EXPECT_EQ(der[5], 0x81);
    EXPECT_EQ(der[6], 0xDA);
    // version, serial tag, signature algorithm
    EXPECT_EQ(Bytes(der.begin() + 7, der.begin() + 12), (Bytes{0xA0, 0x03, 0x02, 0x01, 0x02}));
    EXPECT_EQ(Bytes(der.begin() + 12, der.begin() + 14), (Bytes{0x02, 0x10}));
    EXPECT_EQ(der[14] & 0x81, 0x01); // top bit clear, lowest bit set
    // SPKI sits at the end of the 218-byte TBSCertificate (offset 7 + 218 - 91).
    Bytes spki(der.begin() + 7 + 218 - 91, der.begin() + 7 + 218);
    EXPECT_EQ(Platform::Crypto::sha256Bytes(spki), id.fingerprint);
    EXPECT_EQ(spki, *id.privateKey.publicKey().subjectPublicKeyInfo()); // the library writes the same SPKI
    auto certKey = id.certificate.publicKey();
    ASSERT_TRUE(certKey);
    EXPECT_EQ(ZorvikStreamTLSIdentity::fingerprintOf(*certKey), id.fingerprint);
    EXPECT_EQ(ZorvikStreamTLSIdentity::fingerprintOf(id.privateKey), id.fingerprint);
    EXPECT_EQ(id.fingerprint.size(), 32u);
    EXPECT_NE(hostIdentity().fingerprint, viewerIdentity().fingerprint);
}

TEST(ZorvikStreamTLSIdentity, OutsideParserReadsTheCertificate) {
    Testing::TempDir dir;
    auto path = dir.path() / "cert.der";
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(hostIdentity().certificateDER.data()), std::streamsize(hostIdentity().certificateDER.size()));
    }
    std::string cmd = "openssl x509 -inform DER -noout -text -in '" + path.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) GTEST_SKIP() << "cannot run openssl";
    std::string out;
    char buf[512];
    while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "openssl command not installed";
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("Version: 3 (0x2)"), std::string::npos) << out;
    EXPECT_NE(out.find("ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(out.find("prime256v1"), std::string::npos);
    EXPECT_NE(out.find("Not Before: Jan  1 00:00:00 2026 GMT"), std::string::npos) << out;
    EXPECT_NE(out.find("Not After : Dec 31 23:59:59 9999 GMT"), std::string::npos);
    EXPECT_EQ(out.find("X509v3 extensions"), std::string::npos);
    auto issuer = out.substr(out.find("Issuer:"), out.find('\n', out.find("Issuer:")) - out.find("Issuer:"));
    auto subject = out.substr(out.find("Subject:"), out.find('\n', out.find("Subject:")) - out.find("Subject:"));
    EXPECT_EQ(issuer.substr(7), subject.substr(8));
    EXPECT_EQ(issuer.size(), std::string("Issuer: CN = ").size() + 16) << issuer;
}

TEST(ZorvikStreamTLSIdentity, SerialAndDERIntegerRules) {
    auto key = Platform::TLS::Key::generateEC("P-256");
    ASSERT_TRUE(key);
    struct Case {
        std::uint8_t first;
        std::uint8_t written;
    };
    for (auto c : {Case{0xFF, 0x7F}, Case{0x00, 0x01}, Case{0x80, 0x01}, Case{0x7E, 0x7F}}) {
        Bytes random(24, 0x5A);
        random[8] = c.first;
        auto der = ZorvikStreamTLSIdentity::makeCertificate(*key, random);
        ASSERT_TRUE(der);
        EXPECT_EQ((*der)[14], c.written);
        // issuer at 7 + 5 + 18 + 12; its 16 hex digits follow 13 bytes of structure
        EXPECT_EQ(Bytes(der->begin() + 55, der->begin() + 71), Platform::toBytes("5a5a5a5a5a5a5a5a"));
        EXPECT_TRUE(Platform::TLS::Certificate::fromDER(*der));
    }
    EXPECT_FALSE(ZorvikStreamTLSIdentity::makeCertificate(*key, Bytes(23, 1)));
    EXPECT_FALSE(ZorvikStreamTLSIdentity::makeCertificate(key->publicKey(), Bytes(24, 1))); // no private key

    EXPECT_EQ(Der::integer({}), (Bytes{0x02, 0x01, 0x00}));
    EXPECT_EQ(Der::integer(Bytes{0x00, 0x00, 0x7F}), (Bytes{0x02, 0x01, 0x7F}));
    EXPECT_EQ(Der::integer(Bytes{0x00, 0x80}), (Bytes{0x02, 0x02, 0x00, 0x80}));
    EXPECT_EQ(Der::integer(Bytes{0xFF}), (Bytes{0x02, 0x02, 0x00, 0xFF}));
    EXPECT_EQ(Der::integer(Bytes{0x00}), (Bytes{0x02, 0x01, 0x00}));
    EXPECT_EQ(Der::length(127), (Bytes{0x7F}));
    EXPECT_EQ(Der::length(128), (Bytes{0x81, 0x80}));
    EXPECT_EQ(Der::length(310), (Bytes{0x82, 0x01, 0x36}));
}

TEST(ZorvikStreamTLSIdentity, VerifyPeerRules) {
    const auto& id = hostIdentity();
    Platform::TLS::PeerInfo peer{id.certificate, std::string("zorvik-sill/1")};
    EXPECT_TRUE(ZorvikStreamTLSIdentity::verifyPeer(peer, id.fingerprint, true));
    Bytes wrong = id.fingerprint;
    wrong[5] ^= 1;
    EXPECT_FALSE(ZorvikStreamTLSIdentity::verifyPeer(peer, wrong, false));
    EXPECT_FALSE(ZorvikStreamTLSIdentity::verifyPeer(peer, ByteView(id.fingerprint).first(31), false));
    EXPECT_FALSE(ZorvikStreamTLSIdentity::verifyPeer({std::nullopt, std::string("zorvik-sill/1")}, id.fingerprint, false));

    Platform::TLS::PeerInfo noALPN{id.certificate, std::nullopt};
    EXPECT_FALSE(ZorvikStreamTLSIdentity::verifyPeer(noALPN, id.fingerprint, true));
    EXPECT_TRUE(ZorvikStreamTLSIdentity::verifyPeer(noALPN, id.fingerprint, false));
    EXPECT_FALSE(ZorvikStreamTLSIdentity::verifyPeer({id.certificate, std::string("h2")}, id.fingerprint, true));

    int calls = 0;
    bool result = true;
    ZorvikStreamTLSIdentity::verifyPeer(noALPN, [&](bool ok) { ++calls; result = ok; }, id.fingerprint, true);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(result);

    // A P-384 key has no pin, whatever is expected.
    auto p384 = Platform::TLS::Key::generateEC("P-384");
    ASSERT_TRUE(p384);
    EXPECT_FALSE(ZorvikStreamTLSIdentity::fingerprintOf(*p384));
    EXPECT_FALSE(ZorvikStreamTLSIdentity::fingerprintOf(p384->publicKey()));
    EXPECT_FALSE(ZorvikStreamTLSIdentity::fingerprintOfPoint(Bytes(65, 0x02)));
}

TEST(ZorvikStreamTLSIdentity, PinnedHandshakeOnLoopback) {
    const auto& host = hostIdentity();
    const auto& viewer = viewerIdentity();
    // The host checks the viewer's pin and the protocol; the viewer checks the host's pin.
    auto ok = handshake(viewer.connectionOptions(Role::client, host.fingerprint, false),
                        host.connectionOptions(Role::server, viewer.fingerprint, true));
    EXPECT_TRUE(ok.clientOK);
    EXPECT_TRUE(ok.serverOK);
    EXPECT_EQ(ok.clientALPN, "zorvik-sill/1");
    EXPECT_EQ(ok.serverALPN, "zorvik-sill/1");
    EXPECT_EQ(ok.version, "TLSv1.3");
    EXPECT_FALSE(ok.reused);
    EXPECT_EQ(ok.echoed, Platform::toBytes("ping"));

    Bytes wrong = host.fingerprint;
    wrong[0] ^= 0xFF;
    auto badHostPin = handshake(viewer.connectionOptions(Role::client, wrong, false),
                                host.connectionOptions(Role::server, viewer.fingerprint, true));
    EXPECT_FALSE(badHostPin.clientOK);
    EXPECT_FALSE(badHostPin.serverOK);

    auto badViewerPin = handshake(viewer.connectionOptions(Role::client, host.fingerprint, false),
                                  host.connectionOptions(Role::server, wrong, true));
    EXPECT_FALSE(badViewerPin.clientOK);
    EXPECT_FALSE(badViewerPin.serverOK);

    auto noALPN = viewer.connectionOptions(Role::client, host.fingerprint, false);
    noALPN.applicationProtocols.clear();
    auto withoutALPN = handshake(noALPN, host.connectionOptions(Role::server, viewer.fingerprint, true));
    EXPECT_FALSE(withoutALPN.serverOK);
    EXPECT_FALSE(withoutALPN.clientOK);

    // A host without a client pin refuses every viewer.
    auto noPin = handshake(viewer.connectionOptions(Role::client, host.fingerprint, false),
                           host.connectionOptions(Role::server, {}, true));
    EXPECT_FALSE(noPin.serverOK);
}

TEST(ZorvikStreamTLSIdentity, ConnectionNeedsAVerifier) {
    auto options = hostIdentity().connectionOptions(Role::client, hostIdentity().fingerprint, false);
    options.verifyPeer = nullptr;
    auto [a, b] = loopbackPair();
    EXPECT_THROW(Connection(Role::client, a, std::move(options)), Platform::TLS::TLSError); // closes a
    ::close(b);
}

TEST(ZorvikStreamTLSIdentity, MismatchedPairsAndSilentPeers) {
    EXPECT_FALSE(Platform::TLS::Identity::make(hostIdentity().certificate, viewerIdentity().privateKey));
    EXPECT_FALSE(Platform::TLS::Identity::make(hostIdentity().certificate, hostIdentity().privateKey.publicKey()));

    // A peer that connects and never speaks ends the handshake at the time-out.
    auto [cfd, silent] = loopbackPair();
    auto options = hostIdentity().connectionOptions(Role::server, viewerIdentity().fingerprint, true);
    options.timeout = std::chrono::milliseconds(200);
    Connection server(Role::server, cfd, std::move(options));
    EXPECT_THROW(server.handshake(), Platform::TLS::TLSError);
    ::close(silent);
}
