#include "Kaldrevian/Rendezvous/RendezvousRecords.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Rendezvous/CodeAccessInterface.h"
#include "Kaldrevian/Protocol/TransportError.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

const std::string kID(32, 'a');
const std::string kToken(64, 'b');

std::string routeJSON(const std::string& extra) {
    return "{\"server\":\"https://rooms.example/direct\",\"id\":\"" + kID + "\",\"token\":\"" + kToken + "\"" + extra + "}";
}

TEST(SavedRouteTest, DecodesTheMinimalRouteAndNeedsAName) {
    auto r = SavedRoute::decode(Platform::view(routeJSON(",\"name\":\"Mac\"")));
    EXPECT_EQ(r.server.absoluteString(), "https://rooms.example/direct");
    EXPECT_EQ(r.name, "Mac");
    EXPECT_FALSE(r.viewerToken);
    EXPECT_FALSE(r.peerKey);
    EXPECT_FALSE(r.accountRoute);
    EXPECT_THROW(SavedRoute::decode(Platform::view(routeJSON(""))), Wire::DecodingError);
}

TEST(SavedRouteTest, StoredFormHasSortedKeys) {
    SavedRoute r{*Platform::Web::URL::parse("https://rooms.example"), kID, kToken, std::string(64, 'c'),
                 Bytes(32, 7), "Mac", true};
    auto text = Platform::toString(r.storedJSON());
    std::vector<size_t> at;
    for (auto key : {"accountRoute", "id", "name", "peerKey", "server", "token", "viewerToken"})
        at.push_back(text.find(std::string("\"") + key + "\""));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    EXPECT_NE(text.find("\"server\":\"https://rooms.example\""), std::string::npos);
    EXPECT_NE(text.find("\"peerKey\":\"" + Platform::base64Encode(Bytes(32, 7)) + "\""), std::string::npos);
    EXPECT_EQ(SavedRoute::decode(r.storedJSON()), r);
}

TEST(SavedRouteTest, RefusesRoutesThatWouldChangeARequest) {
    const std::string name = ",\"name\":\"Mac\"";
    std::vector<std::string> bad = {
        "{\"server\":\"http://rooms.example\",\"id\":\"" + kID + "\",\"token\":\"" + kToken + "\"" + name + "}",
        "{\"server\":\"https://rooms.example/other\",\"id\":\"" + kID + "\",\"token\":\"" + kToken + "\"" + name + "}",
        "{\"server\":\"https://rooms.example\",\"id\":\"../x\",\"token\":\"" + kToken + "\"" + name + "}",
        "{\"server\":\"https://rooms.example\",\"id\":\"" + std::string(32, 'A') + "\",\"token\":\"" + kToken + "\"" + name + "}",
        "{\"server\":\"https://rooms.example\",\"id\":\"" + kID + "\",\"token\":\"" + kToken + "\\r\\nX: y\"" + name + "}",
        routeJSON(name + ",\"viewerToken\":\"short\""),
        routeJSON(name + ",\"peerKey\":\"" + Platform::base64Encode(Bytes(31, 1)) + "\""),
    };
    for (const auto& json : bad) EXPECT_THROW(SavedRoute::decode(Platform::view(json)), Wire::DecodingError) << json;
}

TEST(ServerURLTest, ValidatesAsATable) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {" https://rooms.example/direct\n", true}, {"https://rooms.example/", true}, {"https://rooms.example", true},
        {"https://rooms.example:8443/direct", true}, {"https://rooms.example/direct/", false},
        {"https://rooms.example/other", false}, {"http://rooms.example", false}, {"HTTPS://rooms.example", false},
        {"https://u:p@rooms.example", false}, {"https://u@rooms.example", false}, {"https://rooms.example/?a=1", false},
        {"https://rooms.example/#f", false}, {"https:///direct", false}, {"https:rooms", false}, {"", false},
    };
    for (const auto& c : cases) {
        if (c.ok) EXPECT_NO_THROW(validatedServerURL(c.text)) << c.text;
        else EXPECT_THROW(validatedServerURL(c.text), TransportError) << c.text;
    }
}

TEST(RoomsReplyTest, DecodesOptionalKeysAndFailsOnBadDeliveries) {
    auto empty = RoomsReply::decode(Platform::view("{}"));
    EXPECT_EQ(empty, RoomsReply{});
    auto r = RoomsReply::decode(Platform::view("{\"cursor\":5,\"packet\":null,\"other\":1}"));
    EXPECT_EQ(r.cursor, 5);
    EXPECT_FALSE(r.packet);
    const std::string id = "\"id\":\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"";
    auto d = RoomsReply::decode(Platform::view("{\"unlockRequest\":{" + id + ",\"expiresAt\":9,\"packet\":\"p\"}}"));
    EXPECT_EQ(d.unlockRequest->expiresAt, 9);
    for (std::string bad : std::vector<std::string>{"{\"cursor\":\"5\"}", "{\"unlockRequest\":{" + id + ",\"expiresAt\":9}}",
                            "{\"curtainRequest\":{\"id\":\"nope\",\"expiresAt\":9,\"packet\":\"p\"}}", "[]"})
        EXPECT_THROW(RoomsReply::decode(Platform::view(bad)), Wire::DecodingError) << bad;
}

TEST(HostPresenceProbeTest, AnswersOnlyUUIDNonces) {
    auto text = HostPresenceProbe::reply("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"type\":\"presence-reply\",\"nonce\":\"e621e1f8-c36c-495a-93fc-0c247a3e6e5f\"}");
    for (auto bad : {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",
                     "zzzzzzzz-c36c-495a-93fc-0c247a3e6e5f", ""})
        EXPECT_FALSE(HostPresenceProbe::reply(bad)) << bad;
}

TEST(RequestFailureTest, ChecksTheErrorCode) {
    struct Case {
        std::string body;
        std::string code;
    } cases[] = {
        {"{\"error\":\"host_unavailable\"}", "host_unavailable"}, {"{\"error\":\"Host\"}", "request_failed"},
        {"{\"error\":\"a1\"}", "request_failed"}, {"{\"error\":\"a-b\"}", "request_failed"},
        {"{\"error\":\"" + std::string(64, 'a') + "\"}", std::string(64, 'a')},
        {"{\"error\":\"" + std::string(65, 'a') + "\"}", "request_failed"}, {"{\"error\":1}", "request_failed"},
        {"[\"error\"]", "request_failed"}, {"not json", "request_failed"}, {"", "request_failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(RequestFailure::fromResponse(404, Platform::view(c.body)).code(), c.code) << c.body;
    EXPECT_EQ(RequestFailure(404, "host_unavailable").localizedDescription(), "HTTP 404 \xC2\xB7 host_unavailable");
}

TEST(ChallengeTableTest, PrunesCapsAndReuses) {
    using Platform::seconds;
    ChallengeTable table;
    Bytes viewer(32, 1);
    ChallengeKey a{UUID::random(), viewer, UUID::random()}, b{a.session, viewer, UUID::random()};
    auto first = issueChallenge(table, a, seconds(10));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->deadline, seconds(70));
    EXPECT_EQ(issueChallenge(table, a, seconds(20)), first); // never extended
    ASSERT_TRUE(issueChallenge(table, b, seconds(10)));
    EXPECT_EQ(table.size(), 2u);
    removeViewerChallenges(table, viewer);
    EXPECT_TRUE(table.empty());

    for (int i = 0; i < 32; ++i) issueChallenge(table, ChallengeKey{UUID::random(), Bytes(32, 2), UUID::random()}, seconds(0));
    auto kept = table.begin()->first;
    EXPECT_FALSE(issueChallenge(table, a, seconds(0)));
    EXPECT_TRUE(issueChallenge(table, kept, seconds(0)));
    pruneExpiredChallenges(table, seconds(60)); // a deadline equal to now is dropped
    EXPECT_TRUE(table.empty());
}

} // namespace
} // namespace Kaldrevian

namespace Kaldrevian {
namespace {

TEST(CodeRegistrationTest, Validity) {
    struct Case {
        CodeRegistration registration;
        bool valid;
    } cases[] = {
        {{std::string(32, 'a'), "1234567890", Bytes(32, 1)}, true},
        {{std::string(32, 'A'), "1234567890", Bytes(32, 1)}, false},
        {{std::string(31, 'a'), "1234567890", Bytes(32, 1)}, false},
        {{std::string(32, 'a'), "12345", Bytes(32, 1)}, false},
        {{std::string(32, 'a'), "1234567890", Bytes(31, 1)}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.registration.isValid(), c.valid) << c.registration.hostID << " " << c.registration.code;
}

} // namespace
} // namespace Kaldrevian
