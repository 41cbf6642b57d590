/*
 * Checks key generation, key encodings and certificate parsing without a connection, including
 * input that must yield nothing.
 */
#include "Platform/TLS/TLS.h"
#include <gtest/gtest.h>

using namespace Platform::TLS;

TEST(TLSKey, CurvesAndPoints) {
    auto p256 = Key::generateEC("P-256");
    ASSERT_TRUE(p256);
    EXPECT_TRUE(p256->hasPrivateKey());
    EXPECT_TRUE(p256->isP256());
    EXPECT_EQ(p256->bits(), 256);
    auto point = p256->publicKeyX963();
    ASSERT_TRUE(point);
    // One tag byte and two 32-byte coordinates: 1 + 32 + 32. P-384 has 48-byte ones, hence 97
    // below.
    EXPECT_EQ(point->size(), 65u);
    EXPECT_EQ((*point)[0], 0x04);
    auto pub = p256->publicKey();
    EXPECT_FALSE(pub.hasPrivateKey());
    EXPECT_EQ(pub.publicKeyX963(), point);
    // The same 65-byte point behind 26 bytes of DER naming algorithm and curve.
    EXPECT_EQ(pub.subjectPublicKeyInfo()->size(), 91u);
    EXPECT_FALSE(pub.signSHA256(Platform::view("x"))); // no private half

    auto p384 = Key::generateEC("P-384");
    ASSERT_TRUE(p384);
    EXPECT_FALSE(p384->isP256());
    EXPECT_EQ(p384->publicKeyX963()->size(), 97u);
    EXPECT_FALSE(Key::generateEC("P-999"));
}

TEST(TLSCertificate, RefusesMalformedDER) {
    EXPECT_FALSE(Certificate::fromDER({}));
    EXPECT_FALSE(Certificate::fromDER(Platform::view("not a certificate")));
}

