#include "Kaldrevian/Account/CloudRecords.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Wire::KeyReading;

namespace {
const char* deviceBase = R"("id":"a","name":"n","platform":"p","publicKey":"k")";
std::string object(const std::string& members) { return "{" + members + "}"; }
template <class T> bool decodes(const std::string& json, KeyReading reading = KeyReading::exact) {
    try {
        Wire::decode<T>(Platform::view(json), reading);
        return true;
    } catch (const Wire::DecodingError&) {
        return false;
    }
}
} // namespace

TEST(CloudRecordsTest, DeviceFieldTypesAreStrict) {
    struct Case {
        std::string members;
        bool decodes;
    } cases[] = {
        {std::string(deviceBase) + R"(,"unattended":true)", false},
        {std::string(deviceBase) + R"(,"unattended":1)", true},
        {std::string(deviceBase) + R"(,"unattended":0,"connectionStatus":null)", true},
        {std::string(deviceBase) + R"(,"unattended":0,"lastSeenAt":true)", false},
        {R"("id":"a","platform":"p","publicKey":"k","unattended":0)", false},
        {R"("id":"a","name":null,"platform":"p","publicKey":"k","unattended":0)", false},
        {std::string(deviceBase) + R"(,"unattended":0,"extra":[1,2])", true},
    };
    for (const auto& c : cases) EXPECT_EQ(decodes<CloudDevice>(object(c.members)), c.decodes) << c.members;

    auto d = CloudDevice::decode(Platform::view(object(std::string(deviceBase) + R"(,"unattended":1)")));
    EXPECT_EQ(d.unattended, 1);
    EXPECT_FALSE(d.lastSeenAt);
    EXPECT_FALSE(d.connectionStatus);
    auto nullStatus =
        CloudDevice::decode(Platform::view(object(std::string(deviceBase) + R"(,"unattended":0,"connectionStatus":null)")));
    EXPECT_FALSE(nullStatus.connectionStatus);
}

TEST(CloudRecordsTest, DeviceEncodingLeavesOutAbsentFields) {
    CloudDevice d{"a", "n", "p", "k", std::nullopt, 0, std::nullopt};
    EXPECT_EQ(Platform::toString(d.encode()), R"({"id":"a","name":"n","platform":"p","publicKey":"k","unattended":0})");
    d.lastSeenAt = 5;
    d.connectionStatus = "online";
    EXPECT_EQ(Platform::toString(d.encode()),
              R"({"id":"a","name":"n","platform":"p","publicKey":"k","lastSeenAt":5,"unattended":0,"connectionStatus":"online"})");
}

TEST(CloudRecordsTest, ReplyDecoderReadsSnakeCaseKeys) {
    // Every field in snake case, written here by hand.
    struct Case {
        const char* record;
        std::string json;
        bool decodes;
    } cases[] = {
        {"device", R"({"id":"a","name":"n","platform":"p","public_key":"k","last_seen_at":3,"unattended":1,"connection_status":"online"})", true},
        {"pairing", R"({"id":"a","host_id":"h","viewer_id":"v","state":"s","public_key":"k","name":"n","expires_at":1})", true},
        {"session", R"({"id":"a","host_id":"h","viewer_id":"v","state":"s","expires_at":1})", true},
        {"credential", R"({"access_token":"t","device_id":"d","user_id":"u","expires_at":1,"refresh_token":"r","refresh_expires_at":2})", true},
        {"challenge", R"({"id":"a","nonce":"n","expires_at":1})", true},
        {"session start", R"({"id":"a","authorizationURL":"https://h/login/browser","expires_at":1,"verification_code":"C"})", true},
        {"session start snake URL", R"({"id":"a","authorization_url":"https://h/login/browser","expires_at":1,"verification_code":"C"})", false},
        {"capabilities", R"({"account_directory_events_version":1})", true},
    };
    for (const auto& c : cases) {
        bool ok = false;
        const std::string r = c.record;
        if (r == "device") ok = decodes<CloudDevice>(c.json, KeyReading::snakeCase);
        else if (r == "pairing") ok = decodes<CloudPairing>(c.json, KeyReading::snakeCase);
        else if (r == "session") ok = decodes<CloudSessionRecord>(c.json, KeyReading::snakeCase);
        else if (r == "credential") ok = decodes<CloudCredential>(c.json, KeyReading::snakeCase);
        else if (r == "challenge") ok = decodes<LoginChallenge>(c.json, KeyReading::snakeCase);
        else if (r.rfind("session start", 0) == 0) ok = decodes<BrowserLoginSession>(c.json, KeyReading::snakeCase);
        else ok = decodes<CloudAccountCapabilities>(c.json, KeyReading::snakeCase);
        EXPECT_EQ(ok, c.decodes) << c.record;
    }
    auto d = decodeReply<CloudDevice>(Platform::view(std::string(cases[0].json)));
    EXPECT_EQ(d.publicKey, "k");
    EXPECT_EQ(d.lastSeenAt, 3);
    EXPECT_EQ(d.connectionStatus, "online");
    auto caps = decodeReply<CloudAccountCapabilities>(Platform::view(std::string(cases[7].json)));
    EXPECT_EQ(caps.accountDirectoryEventsVersion, 1);
    // Keys already written as the field name match unchanged.
    EXPECT_EQ(decodeReply<CloudAccountCapabilities>(Platform::view(std::string(R"({"accountDirectoryEventsVersion":2})")))
                  .accountDirectoryEventsVersion,
              2);
}

TEST(CloudRecordsTest, SnakeCaseKeyConversion) {
    EXPECT_EQ(Wire::keyFromSnakeCase("public_key"), "publicKey");
    EXPECT_EQ(Wire::keyFromSnakeCase("account_directory_events_version"), "accountDirectoryEventsVersion");
    EXPECT_EQ(Wire::keyFromSnakeCase("authorization_url"), "authorizationUrl");
    EXPECT_EQ(Wire::keyFromSnakeCase("Expires_AT"), "expiresAt");
    EXPECT_EQ(Wire::keyFromSnakeCase("publicKey"), "publicKey");
    EXPECT_EQ(Wire::keyFromSnakeCase("ID"), "ID");
}

TEST(CloudRecordsTest, PlainReadingMatchesKeysExactly) {
    // The health reply: browser_login is an unlisted key.
    auto health = CloudAccountReadiness::decode(
        Platform::view(std::string(R"({"service":"Kaldrevian","configured":true,"browser_login":true})")));
    EXPECT_FALSE(health.browserLogin);
    EXPECT_TRUE(health.configured);
    // Copies the device keeps read only the keys as listed.
    EXPECT_FALSE(decodes<CloudCredential>(R"({"access_token":"t","device_id":"d","user_id":"u","expires_at":1})"));
    EXPECT_FALSE(decodes<CloudDevice>(R"({"id":"a","name":"n","platform":"p","public_key":"k","unattended":0})"));
}

TEST(CloudRecordsTest, SnapshotReplies) {
    const std::string device = object(std::string(deviceBase) + R"(,"unattended":0)");
    const std::string session = R"({"id":"s","hostId":"h","viewerId":"v","state":"x","expiresAt":1})";
    struct Case {
        std::string json;
        bool decodes;
        std::optional<bool> operatorRole;
    } cases[] = {
        {R"({"devices":[)" + device + R"(],"pairings":[],"sessions":[)" + session + R"(],"operator":true,"more":1})", true, true},
        {R"({"devices":[],"sessions":[]})", false, {}},
        {R"({"devices":[],"pairings":[],"sessions":[{"id":"s","hostId":"h","state":"x","expiresAt":1}]})", false, {}},
        {R"({"devices":[],"pairings":[],"sessions":[]})", true, std::nullopt},
        {R"({"devices":[],"pairings":[],"sessions":[],"operator":null})", true, std::nullopt},
        {R"({"devices":[],"pairings":[],"sessions":[],"operator":1})", false, {}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(decodes<CloudAccountSnapshot>(c.json, KeyReading::snakeCase), c.decodes) << c.json;
        if (c.decodes) {
            EXPECT_EQ(decodeReply<CloudAccountSnapshot>(Platform::view(c.json)).operatorRole, c.operatorRole) << c.json;
        }
    }
}

TEST(CloudRecordsTest, AuthorizationURLMustBeAURL) {
    auto ok = decodeReply<BrowserLoginSession>(Platform::view(std::string(
        R"({"id":"a","authorizationURL":"https://h:8443/login/browser?session=a","expiresAt":1,"verificationCode":"C"})")));
    EXPECT_EQ(ok.authorizationURL.text, "https://h:8443/login/browser?session=a");
    EXPECT_EQ(ok.authorizationURL.url.port, 8443);
    EXPECT_FALSE(decodes<BrowserLoginSession>(
        R"({"id":"a","authorizationURL":"not a url","expiresAt":1,"verificationCode":"C"})", KeyReading::snakeCase));
    EXPECT_FALSE(decodes<BrowserLoginSession>(
        R"({"id":"a","authorizationURL":"","expiresAt":1,"verificationCode":"C"})", KeyReading::snakeCase));
}
