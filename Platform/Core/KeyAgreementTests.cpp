// Known answers of RFC 7748 §6.1 and RFC 5869 test case 1, and the AES-GCM
// box's size and authentication errors.
#include "Platform/Core/KeyAgreement.h"
#include "Platform/Core/Bytes.h"

#include <gtest/gtest.h>

namespace Platform::Crypto {
namespace {

Bytes hex(std::string_view h) { return *fromHex(h); }

TEST(KeyAgreementTest, X25519AgreesAsRFC7748Says) {
    const auto alice = X25519PrivateKey::fromRaw(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = X25519PrivateKey::fromRaw(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(hexString(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexString(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(hexString(alice.agree(bob.publicKey())), shared);
    EXPECT_EQ(hexString(bob.agree(alice.publicKey())), shared);
}

TEST(KeyAgreementTest, ALowOrderPointOrAWrongSizeIsRefused) {
    const auto key = X25519PrivateKey::generate();
    EXPECT_THROW(key.agree(Bytes(32, 0)), CryptoError);      // the all-zero result of a low-order point
    EXPECT_THROW(key.agree(hex("0100000000000000000000000000000000000000000000000000000000000000")), CryptoError);
    EXPECT_THROW(key.agree(Bytes(31, 9)), ParameterSizeError);
    EXPECT_THROW(X25519PrivateKey::fromRaw(Bytes(33, 1)), ParameterSizeError);
    EXPECT_NE(X25519PrivateKey::generate().publicKey(), key.publicKey());
}

TEST(KeyAgreementTest, HKDFSHA256AsRFC5869TestCaseOne) {
    const auto okm = hkdfSHA256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                                hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(hexString(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(KeyAgreementTest, TheGCMBoxOpensOnlyWithItsKeyAndData) {
    const Bytes key(32, 7), nonce(12, 1);
    const Bytes box = aes256GCMSeal(toBytes("pass"), key, nonce, view("header"));
    ASSERT_EQ(box.size(), 12 + 4 + 16u);
    EXPECT_EQ(Bytes(box.begin(), box.begin() + 12), nonce);
    EXPECT_EQ(toString(aes256GCMOpen(box, key, view("header"))), "pass");
    EXPECT_THROW(aes256GCMOpen(box, Bytes(32, 8), view("header")), AuthenticationError);
    EXPECT_THROW(aes256GCMOpen(box, key, view("Header")), AuthenticationError);
    Bytes changed = box;
    changed[14] ^= 1;
    EXPECT_THROW(aes256GCMOpen(changed, key, view("header")), AuthenticationError);
    // 28 bytes is an empty box; 27 is too short.
    const Bytes empty = aes256GCMSeal({}, key, nonce, view("h"));
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_TRUE(aes256GCMOpen(empty, key, view("h")).empty());
    EXPECT_THROW(aes256GCMOpen(ByteView(empty).first(27), key, view("h")), ParameterSizeError);
    EXPECT_THROW(aes256GCMOpen(box, Bytes(31, 7), view("header")), ParameterSizeError);
}

TEST(KeyAgreementTest, CleanseOverwritesBeforeEmptying) {
    std::vector<Bytes> seen;
    cleanseObserverForTests() = [&](ByteView b) { seen.emplace_back(b.begin(), b.end()); };
    Bytes secret = toBytes("secret bytes");
    cleanse(secret);
    cleanseObserverForTests() = nullptr;
    EXPECT_TRUE(secret.empty());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], Bytes(12, 0));
}

} // namespace
} // namespace Platform::Crypto
