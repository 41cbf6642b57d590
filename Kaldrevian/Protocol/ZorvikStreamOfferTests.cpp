#include "Kaldrevian/Protocol/ZorvikStreamOffer.h"
#include "Platform/Core/Localization.h"
#include <gtest/gtest.h>
#include <functional>
#include <unordered_set>

using namespace Kaldrevian;
using Kind = ZorvikStreamTCPCandidate::Kind;

namespace {

ZorvikStreamOffer validOffer() {
    ZorvikStreamOffer o;
    o.id = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    o.addresses = {"10.0.0.1", "172.31.255.255", "169.254.3.4"};
    o.port = 40000;
    o.serverFingerprint = Bytes(32, 0xAB);
    o.trackID = "screen";
    o.transport = ZorvikStreamTransport::tcp;
    o.deliveryFeedback = true;
    o.directOnly = true;
    o.tcpCandidates = std::vector<ZorvikStreamTCPCandidate>{{"192.168.1.20", 1024, Kind::local}, {"203.0.113.7", 40000, Kind::natMapping}};
    o.tcpCandidates->back().address = "8.8.4.4";
    o.natStatus = ZorvikStreamNATStatus::pending;
    o.frameTimingVersion = 1;
    return o;
}

} // namespace

TEST(ZorvikStreamOffer, Validity) {
    struct Case {
        const char* name;
        std::function<void(ZorvikStreamOffer&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"no directOnly", [](auto& o) { o.directOnly.reset(); }, false},
        {"directOnly false", [](auto& o) { o.directOnly = false; }, false},
        {"relayID", [](auto& o) { o.relayID = UUID::random(); }, false},
        {"16 candidates", [](auto& o) { o.tcpCandidates = std::vector<ZorvikStreamTCPCandidate>(16, {"10.0.0.2", 5000, Kind::local}); }, true},
        {"17 candidates", [](auto& o) { o.tcpCandidates = std::vector<ZorvikStreamTCPCandidate>(17, {"10.0.0.2", 5000, Kind::local}); }, false},
        {"local on 1023", [](auto& o) { o.tcpCandidates = {{{"192.168.1.20", 1023, Kind::local}}}; }, false},
        {"publicAddress private", [](auto& o) { o.tcpCandidates = {{{"192.168.1.20", 5000, Kind::publicAddress}}}; }, false},
        {"local public", [](auto& o) { o.tcpCandidates = {{{"8.8.8.8", 5000, Kind::local}}}; }, false},
        {"natMapping public", [](auto& o) { o.tcpCandidates = {{{"2606:4700::1", 5000, Kind::natMapping}}}; }, true},
        {"no candidates", [](auto& o) { o.tcpCandidates.reset(); }, true},
        {"port 0", [](auto& o) { o.port = 0; }, false},
        {"pin 31", [](auto& o) { o.serverFingerprint = Bytes(31, 1); }, false},
        {"pin 33", [](auto& o) { o.serverFingerprint = Bytes(33, 1); }, false},
        {"empty track", [](auto& o) { o.trackID = ""; }, false},
        {"track 100", [](auto& o) { o.trackID = std::string(100, 'a'); }, true},
        {"track 101", [](auto& o) { o.trackID = std::string(101, 'a'); }, false},
        {"track of 34 Korean letters (102 bytes)", [](auto& o) { o.trackID.clear(); for (int i = 0; i < 34; ++i) o.trackID += "화"; }, false},
        {"8 addresses", [](auto& o) { o.addresses = std::vector<std::string>(8, "10.1.1.1"); }, true},
        {"9 addresses", [](auto& o) { o.addresses = std::vector<std::string>(9, "10.1.1.1"); }, false},
        {"no addresses", [](auto& o) { o.addresses.clear(); }, true},
        {"loopback address", [](auto& o) { o.addresses = {"127.0.0.1"}; }, false},
        {"trailing dot", [](auto& o) { o.addresses = {"10.0.0.1."}; }, false},
    };
    for (const auto& c : cases) {
        auto o = validOffer();
        c.change(o);
        EXPECT_EQ(o.isValid(), c.valid) << c.name;
    }
}

TEST(ZorvikStreamOffer, JSONRoundTripAndOptionalKeys) {
    auto o = validOffer();
    auto text = Platform::toString(o.encode());
    EXPECT_EQ(text.rfind(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","addresses":["10.0.0.1")", 0), 0u) << text;
    EXPECT_NE(text.find(R"("transport":"tcp")"), std::string::npos);
    EXPECT_NE(text.find(R"("natStatus":"pending")"), std::string::npos);
    EXPECT_NE(text.find(R"({"address":"192.168.1.20","port":1024,"kind":"local"})"), std::string::npos);
    EXPECT_EQ(text.find("relayID"), std::string::npos);
    EXPECT_EQ(text.find("s2DeadlineVersion"), std::string::npos);
    EXPECT_EQ(ZorvikStreamOffer::decode(o.encode()), o);
    EXPECT_EQ(o.idText(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");

    const std::string minimal = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","addresses":[],"port":1,"serverFingerprint":"","trackID":"t","transport":"webRTC","extra":1})";
    auto m = Wire::decode<ZorvikStreamOffer>(minimal);
    EXPECT_EQ(m.transport, ZorvikStreamTransport::webRTC);
    EXPECT_FALSE(m.directOnly.has_value());
    EXPECT_FALSE(m.tcpCandidates.has_value());
    for (const char* required : {"\"id\"", "\"addresses\"", "\"port\"", "\"serverFingerprint\"", "\"trackID\"", "\"transport\""}) {
        std::string broken = minimal;
        broken.replace(broken.find(required), std::string(required).size(), "\"x\"");
        EXPECT_THROW(Wire::decode<ZorvikStreamOffer>(broken), Wire::DecodingError) << required;
    }
}

TEST(ZorvikStreamOffer, TransportRawValues) {
    const std::string base = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","addresses":[],"port":1,"serverFingerprint":"","trackID":"t","transport":")";
    for (const char* raw : {"tcp", "webRTC", "udp"}) EXPECT_NO_THROW(Wire::decode<ZorvikStreamOffer>(base + raw + "\"}")) << raw;
    for (const char* raw : {"TCP", "webrtc", "Udp", "dtls", ""})
        EXPECT_THROW(Wire::decode<ZorvikStreamOffer>(base + raw + "\"}"), Wire::DecodingError) << raw;
}

TEST(ZorvikStreamTCPCandidate, JSON) {
    auto c = Wire::decode<ZorvikStreamTCPCandidate>(R"({"address":"203.0.113.7","port":40000,"kind":"natMapping","x":true})");
    EXPECT_EQ(c, (ZorvikStreamTCPCandidate{"203.0.113.7", 40000, Kind::natMapping}));
    EXPECT_THROW(Wire::decode<ZorvikStreamTCPCandidate>(R"({"address":"203.0.113.7","port":40000,"kind":"relay"})"), Wire::DecodingError);
    EXPECT_THROW(Wire::decode<ZorvikStreamTCPCandidate>(R"({"address":"203.0.113.7","port":65536,"kind":"local"})"), Wire::DecodingError);
    EXPECT_THROW(Wire::decode<ZorvikStreamTCPCandidate>(R"({"address":"203.0.113.7","port":-1,"kind":"local"})"), Wire::DecodingError);
    EXPECT_THROW(Wire::decode<ZorvikStreamTCPCandidate>(R"({"address":"203.0.113.7","kind":"local"})"), Wire::DecodingError);
    ZorvikStreamTCPCandidate top{"::1", 65535, Kind::publicAddress};
    EXPECT_EQ(Platform::toString(top.encode()), R"({"address":"::1","port":65535,"kind":"publicAddress"})");
    EXPECT_EQ(ZorvikStreamTCPCandidate::decode(top.encode()), top);

    ZorvikStreamTCPCandidate a{"10.0.0.1", 5000, Kind::local}, b{"10.0.0.1", 5000, Kind::publicAddress};
    EXPECT_NE(a, b);
    std::unordered_set<ZorvikStreamTCPCandidate> set{a, a, b};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(std::hash<ZorvikStreamTCPCandidate>{}(a), std::hash<ZorvikStreamTCPCandidate>{}(ZorvikStreamTCPCandidate{a}));
}

TEST(ZorvikStreamNATStatus, RawValuesAndTexts) {
    EXPECT_EQ(Wire::decodeValue<ZorvikStreamNATStatus>(Wire::Json("doubleNAT")), ZorvikStreamNATStatus::doubleNAT);
    EXPECT_THROW(Wire::decodeValue<ZorvikStreamNATStatus>(Wire::Json("DoubleNAT")), Wire::DecodingError);
    struct Case {
        ZorvikStreamNATStatus status;
        const char* raw;
        const char* text;
    };
    const Case cases[] = {
        {ZorvikStreamNATStatus::pending, "pending", "공유기의 자동 TCP 매핑 응답이 없어요."},
        {ZorvikStreamNATStatus::mapped, "mapped", "공유기 TCP 매핑은 준비됐지만 상대 기기까지 연결되지 않았어요. 상위 NAT 또는 방화벽이 차단할 수 있어요."},
        {ZorvikStreamNATStatus::unavailable, "unavailable", "공유기의 자동 TCP 매핑을 사용할 수 없어요."},
        {ZorvikStreamNATStatus::doubleNAT, "doubleNAT", "공유기 위에 다른 NAT가 있어 직접 TCP 경로를 만들지 못했어요."},
        {ZorvikStreamNATStatus::noPublicAddress, "noPublicAddress", "외부에서 연결할 수 있는 공인 TCP 주소를 얻지 못했어요."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Wire::rawValueText(c.status), c.raw);
        EXPECT_EQ(message(c.status), c.text);
    }
    Platform::setLocalizationTable([](std::string_view k) { return k == "공유기의 자동 TCP 매핑 응답이 없어요." ? std::string("pending-text") : std::string(); });
    EXPECT_EQ(message(ZorvikStreamNATStatus::pending), "pending-text");
    Platform::setLocalizationTable(nullptr);
}
