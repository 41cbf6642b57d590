#include "Kaldrevian/Protocol/ManualPacket.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Body = ManualPacket::Body;

const DeviceIdentity& identity() {
    static DeviceIdentity id = DeviceIdentity::load(true);
    return id;
}

Body viewerBody() {
    Body b;
    b.host = false;
    b.expiresAt = 1900;
    b.hello.sessionID = UUID::random();
    b.hello.nonce = UUID::random();
    b.hello.publicKey = identity().publicKey();
    b.hello.name = "Viewer";
    return b;
}

Body hostBody() {
    Body b = viewerBody();
    b.host = true;
    return b;
}

// A packet signed over exactly these body bytes, with the signature resized when asked.
std::string craft(const Bytes& bodyBytes, size_t signatureBytes = 64) {
    ManualPacket p;
    p.body = bodyBytes;
    p.signature = identity().sign(bodyBytes);
    p.signature.resize(signatureBytes, 0);
    return "ZSM1:" + Platform::base64Encode(p.encode());
}

// A viewer body whose JSON is exactly n bytes (a message body pads it, the name trims it).
Body bodyOfSize(size_t n) {
    for (size_t k = n * 3 / 4 - 400; k < n; ++k) {
        Body b = viewerBody();
        b.hello.name = "";
        b.messages = {SignedSignal{Bytes(k, 1), Bytes(64, 2)}};
        size_t size = b.encode().size();
        if (size <= n && n - size <= 80) {
            b.hello.name = std::string(n - size, 'a');
            return b;
        }
    }
    ADD_FAILURE() << "no body of " << n << " bytes";
    return {};
}

enum class Outcome { accepted, invalidPacket, decoding, signature };

Outcome outcomeOf(const std::string& text) {
    try {
        ManualPacket::read(text);
        return Outcome::accepted;
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::invalidPacket);
        return Outcome::invalidPacket;
    } catch (const Wire::DecodingError&) {
        return Outcome::decoding;
    } catch (const IdentityError& e) {
        EXPECT_EQ(e.kind(), IdentityError::Kind::invalidSignature);
        return Outcome::signature;
    }
}

TEST(ManualPacketTest, SealedDocumentsReadBack) {
    Body b = hostBody();
    b.accountProof = ManualPacket::AccountProof{ManualPacket::AccountProof::Phase::challenge, Bytes(32, 4), UUID::random(),
                                                UUID::random()};
    b.codeRequestID = "0123456789abcdef0123456789abcdef";
    std::string text = ManualPacket::seal(b, identity());
    EXPECT_EQ(text.substr(0, 5), "ZSM1:");
    EXPECT_EQ(ManualPacket::read(text).body(), b);
    // The wire form: keys of the packet and the proof in their order, phase as text.
    auto packet = Platform::base64Decode(text.substr(5));
    ASSERT_TRUE(packet);
    EXPECT_EQ(Platform::toString(*packet).find("{\"body\":\""), 0u);
    auto body = Platform::toString(ManualPacket::decode(*packet).body);
    EXPECT_EQ(body.find("{\"version\":1,\"host\":true,\"expiresAt\":1900,\"hello\":{"), 0u);
    EXPECT_NE(body.find("\"accountProof\":{\"phase\":\"challenge\",\"hostKey\":\""), std::string::npos);
    EXPECT_EQ(body.find("\"rejection\""), std::string::npos); // absent optionals are left out
}

TEST(ManualPacketTest, LimitsAndRefusals) {
    auto sealed = [](Body b) { return ManualPacket::seal(b, identity()); };
    auto withBody = [](auto change) {
        Body b = viewerBody();
        change(b);
        return b;
    };
    const std::string valid = sealed(viewerBody());
    // Woman, zero-width joiner, woman, zero-width joiner, girl: one character of five scalars.
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    auto repeated = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string korean80 = [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "가";
        return s;
    }();
    Bytes signedBody = viewerBody().encode();
    Bytes tampered = signedBody;
    {
        // One letter of the name: still a valid body, no longer the signed one.
        std::string t = Platform::toString(tampered);
        t[t.find("\"Viewer\"") + 1] = 'v';
        tampered = Platform::toBytes(t);
    }
    // The same JSON with two keys swapped.
    std::string swappedText = Platform::toString(signedBody);
    const std::string ordered = "\"version\":1,\"host\":false";
    swappedText.replace(swappedText.find(ordered), ordered.size(), "\"host\":false,\"version\":1");
    Bytes noMessages;
    {
        std::string t = Platform::toString(signedBody);
        t.replace(t.find(",\"messages\":[]"), 14, "");
        noMessages = Platform::toBytes(t);
    }
    CodeRegistration registration{"0123456789abcdef0123456789abcdef", "1234567890", Bytes(32, 3)};

    struct Case {
        const char* name;
        std::string text;
        Outcome outcome;
    } cases[] = {
        {"valid", valid, Outcome::accepted},
        {"text of 600,001 bytes", "ZSM1:" + std::string(600'001 - 5, 'A'), Outcome::invalidPacket},
        {"lower-case prefix", "zsm1:" + valid.substr(5), Outcome::invalidPacket},
        {"leading space", " " + valid, Outcome::invalidPacket},
        {"line break in Base64", valid.substr(0, 20) + "\n" + valid.substr(20), Outcome::invalidPacket},
        {"not Base64", "ZSM1:%%%%", Outcome::invalidPacket},
        {"packet over 440,000 bytes", "ZSM1:" + Platform::base64Encode(Bytes(440'001, '{')), Outcome::invalidPacket},
        {"packet without signature", "ZSM1:" + Platform::base64Encode(Platform::toBytes("{\"body\":\"e30=\"}")),
         Outcome::decoding},
        {"body of 320,000 bytes", craft(bodyOfSize(320'000).encode()), Outcome::accepted},
        {"body of 320,001 bytes", craft(bodyOfSize(320'001).encode()), Outcome::invalidPacket},
        {"signature of 63 bytes", craft(signedBody, 63), Outcome::invalidPacket},
        {"signature of 65 bytes", craft(signedBody, 65), Outcome::invalidPacket},
        {"key of 31 bytes", sealed(withBody([](Body& b) { b.hello.publicKey.resize(31); })), Outcome::invalidPacket},
        {"key of 33 bytes", sealed(withBody([](Body& b) { b.hello.publicKey.push_back(0); })), Outcome::invalidPacket},
        {"version 2", sealed(withBody([](Body& b) { b.version = 2; })), Outcome::invalidPacket},
        {"256 messages", sealed(withBody([](Body& b) { b.messages.assign(256, SignedSignal{Bytes(1, 1), Bytes(64, 2)}); })),
         Outcome::accepted},
        {"257 messages", sealed(withBody([](Body& b) { b.messages.assign(257, SignedSignal{Bytes(1, 1), Bytes(64, 2)}); })),
         Outcome::invalidPacket},
        {"80 Korean syllables", sealed(withBody([&](Body& b) { b.hello.name = korean80; })), Outcome::accepted},
        {"81 characters", sealed(withBody([&](Body& b) { b.hello.name = korean80 + "a"; })), Outcome::invalidPacket},
        {"80 joined emoji", sealed(withBody([&](Body& b) { b.hello.name = repeated(family, 80); })), Outcome::accepted},
        {"81 joined emoji", sealed(withBody([&](Body& b) { b.hello.name = repeated(family, 81); })),
         Outcome::invalidPacket},
        {"host rejection without messages", sealed(withBody([](Body& b) {
             b.host = true;
             b.rejection = "assistance_declined";
         })),
         Outcome::accepted},
        {"account_auth_failed", sealed(withBody([](Body& b) {
             b.host = true;
             b.rejection = "account_auth_failed";
         })),
         Outcome::accepted},
        {"rejection in a viewer document", sealed(withBody([](Body& b) { b.rejection = "assistance_declined"; })),
         Outcome::invalidPacket},
        {"rejection with a message", sealed(withBody([](Body& b) {
             b.host = true;
             b.rejection = "assistance_declined";
             b.messages = {SignedSignal{Bytes(1, 1), Bytes(64, 2)}};
         })),
         Outcome::invalidPacket},
        {"busy host", sealed(withBody([](Body& b) {
             b.host = true;
             b.rejection = "host_busy";
         })),
         Outcome::accepted},
        {"session still ending, ask again in 60 s", sealed(withBody([](Body& b) {
             b.host = true;
             b.rejection = "session_ending";
             b.retryAfter = 60;
         })),
         Outcome::accepted},
        {"ask again in 3601 s", sealed(withBody([](Body& b) {
             b.host = true;
             b.rejection = "session_ending";
             b.retryAfter = 3601;
         })),
         Outcome::invalidPacket},
        {"ask again in 0 s", sealed(withBody([](Body& b) {
             b.host = true;
             b.rejection = "host_busy";
             b.retryAfter = 0;
         })),
         Outcome::invalidPacket},
        {"a time to ask again without a rejection", sealed(withBody([](Body& b) { b.retryAfter = 5; })),
         Outcome::invalidPacket},
        {"busy in a viewer document", sealed(withBody([](Body& b) { b.rejection = "host_busy"; })),
         Outcome::invalidPacket},
        {"another rejection reason", sealed(withBody([](Body& b) {
             b.host = true;
             b.rejection = "busy";
         })),
         Outcome::invalidPacket},
        {"request id", sealed(withBody([](Body& b) { b.codeRequestID = "0123456789abcdef0123456789abcdef"; })),
         Outcome::accepted},
        {"request id in upper case", sealed(withBody([](Body& b) { b.codeRequestID = "0123456789ABCDEF0123456789ABCDEF"; })),
         Outcome::invalidPacket},
        {"request id of 31 characters", sealed(withBody([](Body& b) { b.codeRequestID = "0123456789abcdef0123456789abcde"; })),
         Outcome::invalidPacket},
        {"registration in a host document", sealed(withBody([&](Body& b) {
             b.host = true;
             b.codeRegistration = registration;
         })),
         Outcome::accepted},
        {"registration in a viewer document", sealed(withBody([&](Body& b) { b.codeRegistration = registration; })),
         Outcome::invalidPacket},
        {"invalid registration", sealed(withBody([&](Body& b) {
             b.host = true;
             b.codeRegistration = registration;
             b.codeRegistration->viewerKey.resize(31);
         })),
         Outcome::invalidPacket},
        {"body changed after signing", [&] {
             ManualPacket p{tampered, identity().sign(signedBody)};
             return "ZSM1:" + Platform::base64Encode(p.encode());
         }(),
         Outcome::signature},
        {"two keys swapped after signing", [&] {
             ManualPacket p{Platform::toBytes(swappedText), identity().sign(signedBody)};
             return "ZSM1:" + Platform::base64Encode(p.encode());
         }(),
         Outcome::signature},
        {"body without messages", craft(noMessages), Outcome::decoding},
    };
    for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.text), c.outcome) << c.name;
}

TEST(ManualPacketTest, ReadersTakeTheBodyBytesAsSigned) {
    // Keys in another order, spacing and a key no reader knows: verified as written, never re-encoded.
    Body b = viewerBody();
    std::string json = Platform::toString(b.encode());
    const std::string ordered = "\"version\":1,\"host\":false";
    json.replace(json.find(ordered), ordered.size(), "\"host\" : false, \"future\":[1,{}],\"version\":1");
    const Bytes bytes = Platform::toBytes(json);
    EXPECT_EQ(ManualPacket::read(craft(bytes)).body(), b);
    // A packet with its keys swapped and an unknown key is read too.
    ManualPacket p{bytes, identity().sign(bytes)};
    const std::string packet = "{\"signature\":\"" + Platform::base64Encode(p.signature) + "\",\"x\":0,\"body\":\"" +
                               Platform::base64Encode(bytes) + "\"}";
    EXPECT_EQ(ManualPacket::read("ZSM1:" + Platform::base64Encode(Platform::toBytes(packet))).body(), b);
}

TEST(ManualPacketTest, Fingerprints) {
    const Bytes ones(32, 0x01), twos(32, 0x02);
    EXPECT_EQ(ManualPacket::pairFingerprint(ones, twos), "F818AFD37A6DC3BC92FB");
    EXPECT_EQ(ManualPacket::pairFingerprint(twos, ones), "F818AFD37A6DC3BC92FB");
    // A proper prefix sorts first.
    const Bytes shorter(31, 0x02);
    EXPECT_EQ(ManualPacket::pairFingerprint(twos, shorter), ManualPacket::pairFingerprint(shorter, twos));
    EXPECT_EQ(ManualPacket::keyFingerprint(ones), "72cd6e8422c407fb6d098690f1130b7ded7ec2f7f5e1d30bd9d521f015363793");
}

TEST(ManualPacketTest, SealRefusesAnOversizeBody) {
    EXPECT_NO_THROW(ManualPacket::seal(bodyOfSize(320'000), identity()));
    try {
        ManualPacket::seal(bodyOfSize(320'001), identity());
        ADD_FAILURE() << "sealed";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::invalidPacket);
    }
}

TEST(ManualPacketTest, ValidityWindow) {
    using K = ManualPacketTimeFailure::Kind;
    auto failure = [](std::int64_t expiresAt) -> std::optional<K> {
        try {
            ManualPacket::checkWindow(expiresAt, 1000);
            return std::nullopt;
        } catch (const ManualPacketTimeFailure& e) {
            return e.kind();
        }
    };
    EXPECT_EQ(failure(1000), K::expired);
    EXPECT_EQ(failure(999), K::expired);
    EXPECT_EQ(failure(1001), std::nullopt);
    EXPECT_EQ(failure(1930), std::nullopt);
    EXPECT_EQ(failure(1931), K::tooFarInFuture);
    EXPECT_EQ(ManualPacketTimeFailure(K::expired).localizedDescription(), "연결 정보 검증에 실패했습니다. 다시 연결하세요.");
    EXPECT_EQ(ManualPacketTimeFailure(K::tooFarInFuture).localizedDescription(),
              "연결 정보 검증에 실패했습니다. 다시 연결하세요.");
}

} // namespace
} // namespace Kaldrevian
