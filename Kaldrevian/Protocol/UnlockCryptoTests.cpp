// The unlock texts: byte-exact offer and status texts from fixed seeds, the
// composed key derivation and a box sealed with a fixed nonce (all made
// independently with Python's cryptography package and json), and the
// opening of boxes a requester got wrong.
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Protocol/UnlockCrypto.h"
#include "Platform/Core/KeyAgreement.h"
#include "testing/UnlockRequester.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

namespace UC = UnlockCommand;
using Platform::Crypto::AuthenticationError;
using Platform::Crypto::ParameterSizeError;
using Platform::Crypto::X25519PrivateKey;

DeviceIdentity seeded(std::uint8_t byte) { return DeviceIdentity{Platform::Crypto::Ed25519PrivateKey::fromRaw(Bytes(32, byte))}; }
Bytes hex(std::string_view h) { return *Platform::fromHex(h); }
const UUID kEpoch = *UUID::parse("6F9619FF-8B86-4011-B42D-00C04FC964FF");
const UUID kID = *UUID::parse("A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF");
const std::string kRoom = "0123456789abcdef0123456789abcdef";
// RFC 7748 §6.1: the receiver is Bob, the one-time key Alice's.
const Bytes kAlice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes kBob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");

TEST(UnlockTextsTest, OfferAndStatusAreByteExact) {
    const auto host = seeded(2), viewer = seeded(3);
    const auto receiver = X25519PrivateKey::fromRaw(kBob);
    const UC::Offer offer{1, host.publicKey(), receiver.publicKey(), kEpoch};
    EXPECT_EQ(Platform::toString(commandJSON(offer)),
              R"({"epoch":"6F9619FF-8B86-4011-B42D-00C04FC964FF","hostKey":"gTl3Dqh9F19Wo1Rmw0x+zMuNipG07jeiXfYPW4\/Js5Q=",)"
              R"("receiverKey":"3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=","version":1})");
    EXPECT_EQ(makeSignedText(offer, host, UC::offerTag),
              "ZUO1:eyJib2R5IjoiZXlKbGNHOWphQ0k2SWpaR09UWXhPVVpHTFRoQ09EWXROREF4TVMxQ05ESkVMVEF3UXpBMFJrTTVOalJHUmlJc0ltaHZjM1JMWlhraU9pSm5WR3d6UkhGb09VWXhPVmR2TVZKdGR6QjRLM3BOZFU1cGNFY3dOMnBsYVZobVdWQlhORnd2U25NMVVUMGlMQ0p5WldObGFYWmxja3RsZVNJNklqTndOMkptV0hRNWQySlVWRmN5U0VNM1QxRXhUbm9yUkZFNGFHSmxSMlJPY21aNEswWkhLMGxMTURnOUlpd2lkbVZ5YzJsdmJpSTZNWDA9Iiwic2lnbmF0dXJlIjoiRmwwdlNmWEljaEhBWnB6ZlErU3JleG15UmpVTndpV2lxT0llMEdzV1R1aGRrRDd3eE4xK1d4azg2d1dqeDRvM2hTTEtPTSs3U244STQ2TVZZU1VhQmc9PSJ9");
    const auto opened = Testing::UnlockRequester::openOffer(makeSignedText(offer, host, UC::offerTag), host.publicKey());
    EXPECT_EQ(opened.receiverKey, receiver.publicKey());
    EXPECT_EQ(opened.epoch, kEpoch);

    const UC::Status status{kID, host.publicKey(), viewer.publicKey(), UC::Result::unlocked};
    EXPECT_EQ(Platform::toString(commandJSON(status)),
              R"({"hostKey":"gTl3Dqh9F19Wo1Rmw0x+zMuNipG07jeiXfYPW4\/Js5Q=","id":"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF",)"
              R"("result":"unlocked","viewerKey":"7UkoxijRwsbq6QM4kFmVYSlZJzpcY\/k2NsFGFKyHN9E="})");
    EXPECT_EQ(makeSignedText(status, host, UC::statusTag),
              "ZUS1:eyJib2R5IjoiZXlKb2IzTjBTMlY1SWpvaVoxUnNNMFJ4YURsR01UbFhiekZTYlhjd2VDdDZUWFZPYVhCSE1EZHFaV2xZWmxsUVZ6UmNMMHB6TlZFOUlpd2lhV1FpT2lKQk1VSXlRek5FTkMxRk5VWTJMVFEzTVRFdE9EZzVPUzFCUVVKQ1EwTkVSRVZGUmtZaUxDSnlaWE4xYkhRaU9pSjFibXh2WTJ0bFpDSXNJblpwWlhkbGNrdGxlU0k2SWpkVmEyOTRhV3BTZDNOaWNUWlJUVFJyUm0xV1dWTnNXa3A2Y0dOWlhDOXJNazV6UmtkR1MzbElUamxGUFNKOSIsInNpZ25hdHVyZSI6IndoVDdlVmdYSldtOFlSYVVFTkdcL202K003cEM4c1lEUjNvejl1a0NGcjBXNkE2REkrNFE4WHFkdWJvVTBjMjBqbnJ0ejJhcWRtXC96MmZYWFlvRVVrQWc9PSJ9");
    // A status with a result outside the six does not decode.
    EXPECT_ANY_THROW(Wire::decode<UC::Status>(Platform::view(
        R"({"hostKey":"gTl3Dqh9F19Wo1Rmw0x+zMuNipG07jeiXfYPW4\/Js5Q=","id":"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF","result":"locked","viewerKey":"7UkoxijRwsbq6QM4kFmVYSlZJzpcY\/k2NsFGFKyHN9E="})")));
}

TEST(UnlockTextsTest, TheHeaderAndRequestKeyOrders) {
    const auto host = seeded(2), viewer = seeded(3);
    const UC::Header h{1, kID, kRoom, host.publicKey(), viewer.publicKey(), kEpoch, 1'800'000'030,
                       X25519PrivateKey::fromRaw(kAlice).publicKey()};
    EXPECT_EQ(Platform::toString(commandJSON(h)),
              R"({"ephemeralKey":"hSDwCYkwp1R0i33ctD73Wg2\/Og0mOBr066SpjqqbTmo=","epoch":"6F9619FF-8B86-4011-B42D-00C04FC964FF",)"
              R"("expiresAt":1800000030,"hostKey":"gTl3Dqh9F19Wo1Rmw0x+zMuNipG07jeiXfYPW4\/Js5Q=",)"
              R"("id":"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF","room":"0123456789abcdef0123456789abcdef","version":1,)"
              R"("viewerKey":"7UkoxijRwsbq6QM4kFmVYSlZJzpcY\/k2NsFGFKyHN9E="})");
    const UC::Request r{h, Bytes{1, 2, 3}};
    const std::string json = Platform::toString(commandJSON(r));
    EXPECT_EQ(json.rfind(R"({"ciphertext":"AQID","header":{"ephemeralKey":)", 0), 0u) << json;
}

TEST(UnlockTextsTest, TheKeyAndAFixedBoxAsComputedIndependently) {
    const auto host = seeded(2), viewer = seeded(3);
    const auto receiver = X25519PrivateKey::fromRaw(kBob), oneTime = X25519PrivateKey::fromRaw(kAlice);
    const Bytes shared = receiver.agree(oneTime.publicKey());
    const Bytes key = deriveUnlockKey(shared, host.publicKey(), receiver.publicKey());
    EXPECT_EQ(Platform::hexString(key), "de8a5c3a5e76d36a03245980e0eb6b96e638bfb1d94c883ed1c236d0193341b1");
    const UC::Header h{1, kID, kRoom, host.publicKey(), viewer.publicKey(), kEpoch, 1'800'000'030, oneTime.publicKey()};
    const Bytes box = *Platform::base64Decode("AAECAwQFBgcICQoLldJf0RSh+8mIXQUE54CwdjFKPZJ14eC2J/WWMtyd/w==");
    EXPECT_EQ(openUnlockCiphertext(box, key, h), "correct horse 7");
}

// Boxes of a requester, opened as the receiver does: its own encoding of the
// header it decoded from the signed request.
class UnlockOpeningTest : public ::testing::Test {
protected:
    DeviceIdentity host = seeded(2);
    Testing::UnlockRequester requester{seeded(3)};
    X25519PrivateKey receiver = X25519PrivateKey::generate();
    UC::Offer offer{1, host.publicKey(), receiver.publicKey(), UUID::random()};

    std::string open(const std::string& password, const Testing::UnlockRequester::Options& options = {},
                     UC::Header* headerOut = nullptr) {
        auto h = requester.header(offer, kRoom, UUID::random(), 1'800'000'030);
        const std::string text = requester.request(offer, h, password, options);
        const auto request = openSignedText<UC::Request>(text, UC::requestTag, requester.identity().publicKey());
        if (headerOut) *headerOut = request.header;
        Bytes shared = receiver.agree(request.header.ephemeralKey);
        const Bytes key = deriveUnlockKey(shared, host.publicKey(), receiver.publicKey());
        return openUnlockCiphertext(request.ciphertext, key, request.header);
    }
    template <class F> static std::string kindOf(F&& f) {
        try {
            f();
            return "opened";
        } catch (const ParameterSizeError&) {
            return "parameterSize";
        } catch (const AuthenticationError&) {
            return "authentication";
        } catch (const Platform::Crypto::CryptoError&) {
            return "agreement";
        } catch (const TransportError&) {
            return "invalidPacket";
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }
};

TEST_F(UnlockOpeningTest, WhatOpensAndWhatDoesNot) {
    EXPECT_EQ(open("correct horse 7"), "correct horse 7");
    EXPECT_EQ(open(std::string(254, 'x') + "é"), std::string(254, 'x') + "é");
    // Find a room whose header base64 holds a "/": the host key's does.
    ASSERT_NE(Platform::base64Encode(host.publicKey()).find('/'), std::string::npos);
    struct Case {
        const char* name;
        std::string password;
        Testing::UnlockRequester::Options options;
        std::string kind;
    };
    Testing::UnlockRequester::Options unsorted, slash, lower, changed, shortBox, emptyBox, badUTF8, otherKey, lowOrder;
    unsorted.unsortedHeader = true;
    slash.unescapedSlash = true;
    lower.lowerCaseUUIDs = true;
    changed.afterSealing = [](UC::Header& h) { h.expiresAt += 1; };
    shortBox.ciphertext = Bytes(27, 0);
    emptyBox.plaintext = Bytes{};
    badUTF8.plaintext = Bytes{'a', 0xC3, 0x28};
    otherKey.receiverKey = X25519PrivateKey::generate().publicKey();
    lowOrder.ephemeralPublicKey = Bytes(32, 0);
    const std::vector<Case> cases{
        {"header in declaration order", "pw", unsorted, "authentication"},
        {"slash without its backslash", "pw", slash, "authentication"},
        {"lower-case UUIDs", "pw", lower, "authentication"},
        {"a field changed after sealing, re-signed", "pw", changed, "authentication"},
        {"sealed to another receiver key", "pw", otherKey, "authentication"},
        {"27-byte box", "pw", shortBox, "parameterSize"},
        {"28-byte box", "pw", emptyBox, "invalidPacket"},
        {"257 bytes", std::string(257, 'x'), {}, "invalidPacket"},
        {"line feed", "a\nb", {}, "invalidPacket"},
        {"carriage return", "a\rb", {}, "invalidPacket"},
        {"NUL", std::string("a\0b", 3), {}, "invalidPacket"},
        {"not UTF-8", "pw", badUTF8, "invalidPacket"},
    };
    for (const auto& c : cases) EXPECT_EQ(kindOf([&] { open(c.password, c.options); }), c.kind) << c.name;
    // A low-order one-time key: the requester cannot seal to it either, so
    // the receiver's agreement is tried on a text written with it.
    auto h = requester.header(offer, kRoom, UUID::random(), 1'800'000'030);
    h.ephemeralKey = Bytes(32, 0);
    EXPECT_EQ(kindOf([&] { receiver.agree(h.ephemeralKey); }), "agreement");
}

TEST_F(UnlockOpeningTest, NoPlaintextBufferKeepsThePassword) {
    std::vector<Bytes> cleansed;
    Platform::Crypto::cleanseObserverForTests() = [&](ByteView b) { cleansed.emplace_back(b.begin(), b.end()); };
    std::string opened = open("correct horse 7");
    EXPECT_ANY_THROW(open("a\nb"));
    Platform::Crypto::cleanseObserverForTests() = nullptr;
    EXPECT_EQ(opened, "correct horse 7");
    bool sawPlaintext = false, sawRefused = false;
    for (const auto& b : cleansed) {
        EXPECT_EQ(b, Bytes(b.size(), 0));
        sawPlaintext = sawPlaintext || b.size() == 15;
        sawRefused = sawRefused || b.size() == 3;
    }
    EXPECT_TRUE(sawPlaintext && sawRefused) << "the plaintext of both boxes was cleansed";
}

} // namespace
} // namespace Kaldrevian
