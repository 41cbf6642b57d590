#include "Kaldrevian/Protocol/CommandRecords.h"
#include "Platform/Core/Bytes.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

const UUID kID = *UUID::parse("a1b2c3d4-e5f6-4711-8899-aabbccddeeff");

TEST(CommandRecordsTest, StatusesAreSortedCompactWithEscapedSlashes) {
    const Bytes host(32, 0xff), viewer(32, 0x00);
    std::string hostText; // 42 "/", each escaped
    for (int i = 0; i < 42; ++i) hostText += "\\/";
    hostText += "8=";
    const std::string viewerText = std::string(43, 'A') + "=";
    CurtainCommand::Status curtain{kID, host, viewer, CurtainCommand::Result::failed, "screen_locked"};
    EXPECT_EQ(Platform::toString(commandJSON(curtain)),
              "{\"hostKey\":\"" + hostText + "\",\"id\":\"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF\",\"reason\":\"screen_locked\","
              "\"result\":\"failed\",\"viewerKey\":\"" + viewerText + "\"}");
    curtain.reason.reset();
    curtain.result = CurtainCommand::Result::covered;
    EXPECT_EQ(Platform::toString(commandJSON(curtain)).find("reason"), std::string::npos);
    UnlockCommand::Status unlock{kID, host, viewer, UnlockCommand::Result::alreadyUnlocked};
    EXPECT_EQ(Platform::toString(commandJSON(unlock)),
              "{\"hostKey\":\"" + hostText + "\",\"id\":\"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF\","
              "\"result\":\"alreadyUnlocked\",\"viewerKey\":\"" + viewerText + "\"}");
}

TEST(CommandRecordsTest, ResultTextsAndReading) {
    const std::pair<CurtainCommand::Result, const char*> curtain[] = {
        {CurtainCommand::Result::covered, "covered"}, {CurtainCommand::Result::uncovered, "uncovered"},
        {CurtainCommand::Result::denied, "denied"},   {CurtainCommand::Result::failed, "failed"},
        {CurtainCommand::Result::expired, "expired"}, {CurtainCommand::Result::locked, "locked"}};
    for (auto [value, text] : curtain) EXPECT_EQ(Wire::encodeValue(value).asString(), text);
    const std::pair<UnlockCommand::Result, const char*> unlock[] = {
        {UnlockCommand::Result::accepted, "accepted"}, {UnlockCommand::Result::unlocked, "unlocked"},
        {UnlockCommand::Result::alreadyUnlocked, "alreadyUnlocked"}, {UnlockCommand::Result::denied, "denied"},
        {UnlockCommand::Result::failed, "failed"}, {UnlockCommand::Result::expired, "expired"}};
    for (auto [value, text] : unlock) EXPECT_EQ(Wire::encodeValue(value).asString(), text);

    const std::string key = std::string(43, 'A') + "=";
    const std::string base = "{\"id\":\"a1b2c3d4-e5f6-4711-8899-aabbccddeeff\",\"hostKey\":\"" + key +
                             "\",\"viewerKey\":\"" + key + "\",";
    EXPECT_FALSE(CurtainCommand::Status::decode(Platform::view(base + "\"result\":\"covered\"}")).reason);
    EXPECT_FALSE(CurtainCommand::Status::decode(Platform::view(base + "\"result\":\"covered\",\"reason\":null}")).reason);
    EXPECT_THROW(CurtainCommand::Status::decode(Platform::view(base + "\"result\":\"paused\"}")), Wire::DecodingError);
    EXPECT_THROW(UnlockCommand::Status::decode(Platform::view(base + "\"result\":\"locked\"}")), Wire::DecodingError);
    // Escaped slashes read back as slashes.
    EXPECT_EQ(UnlockCommand::Status::decode(Platform::view(
                  "{\"id\":\"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF\",\"hostKey\":\"\\/w==\",\"viewerKey\":\"\",\"result\":\"denied\"}"))
                  .hostKey,
              Bytes{0xff});
}

TEST(CommandRecordsTest, SignedTextIsTheTagAndTheSignedEnvelope) {
    auto identity = DeviceIdentity::load(true);
    UnlockCommand::Status status{kID, identity.publicKey(), Bytes(32, 0xfe), UnlockCommand::Result::denied};
    const std::string text = makeSignedText(status, identity, "ZUS1:");
    ASSERT_EQ(text.substr(0, 5), "ZUS1:");
    auto envelope = UnlockCommand::Signed::decode(Platform::base64Decode(text.substr(5)).value());
    EXPECT_EQ(envelope.body, commandJSON(status));
    EXPECT_EQ(envelope.signature.size(), 64u);
    EXPECT_TRUE(Platform::Crypto::ed25519Verify(identity.publicKey(), envelope.body, envelope.signature));
    const std::string envelopeText = Platform::toString(Platform::base64Decode(text.substr(5)).value());
    EXPECT_EQ(envelopeText.rfind("{\"body\":\"", 0), 0u);
    EXPECT_NE(envelopeText.find("\",\"signature\":\""), std::string::npos);
    for (size_t i = 0; i < envelopeText.size(); ++i) {
        if (envelopeText[i] == '/') {
            EXPECT_EQ(envelopeText[i - 1], '\\') << envelopeText;
        }
    }
}

} // namespace
} // namespace Kaldrevian
