/*
 * Checks the crypto wrappers and UUID text against fixed expectations. Ed25519 goes from a secret
 * to its public key, signature and verification, then repeats the verification with a changed
 * signature. Wrong lengths must make fromRaw throw but ed25519Verify return false.
 */
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/UUID.h"
#include <gtest/gtest.h>

using namespace Platform;
using namespace Platform::Crypto;

// RFC 8032 section 7.1, tests 1-3.
TEST(Ed25519, MatchesPublishedVectors) {
    // All fields are hex text: the message "af82" is signed as the two bytes 0xaf and 0x82, not as
    // four characters.
    struct Vector { const char *secret, *publicKey, *message, *signature; };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        auto key = Ed25519PrivateKey::fromRaw(*fromHex(v.secret));
        EXPECT_EQ(hexString(key.publicKey()), v.publicKey);
        auto message = *fromHex(v.message);
        auto sig = key.sign(message);
        // Ed25519 signatures are deterministic, so the result can be compared byte for byte.
        EXPECT_EQ(hexString(sig), v.signature);
        EXPECT_TRUE(ed25519Verify(key.publicKey(), message, sig));
        auto tampered = sig;
        // Flipping one bit keeps the length at 64, so the refusal must come from the signature
        // check and not from the length check.
        tampered[10] ^= 1;
        EXPECT_FALSE(ed25519Verify(key.publicKey(), message, tampered));
    }
}

TEST(Ed25519, RejectsWrongLengths) {
    // 31 and 33 sit on either side of the one accepted length, 32.
    EXPECT_THROW(Ed25519PrivateKey::fromRaw(Bytes(31, 1)), CryptoError);
    EXPECT_THROW(Ed25519PrivateKey::fromRaw(Bytes(33, 1)), CryptoError);
    auto key = Ed25519PrivateKey::generate();
    auto sig = key.sign(view("x"));
    // One argument is wrong at a time: a short key with a real signature, then a real key with a
    // short signature.
    EXPECT_FALSE(ed25519Verify(Bytes(31, 0), view("x"), sig));
    EXPECT_FALSE(ed25519Verify(key.publicKey(), view("x"), Bytes(63, 0)));
    EXPECT_NE(Ed25519PrivateKey::generate().rawRepresentation(), key.rawRepresentation());
}

TEST(Sha256, KnownDigest) {
    EXPECT_EQ(hexString(sha256(view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UUIDText, CanonicalUpperCaseAndVersion4) {
    auto u = UUID::random();
    auto s = u.uuidString();
    EXPECT_EQ(s.size(), 36u);
    // Index 14 follows 8 digits, a dash, 4 digits and a dash, which is where a UUID carries its
    // version.
    EXPECT_EQ(s[14], '4');
    for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << s;
    EXPECT_EQ(UUID::parse(s), u);
}
