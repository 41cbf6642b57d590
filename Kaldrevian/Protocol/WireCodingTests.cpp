#include "Kaldrevian/Protocol/SignalRecords.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Platform::toBytes;

namespace {

template <class T> std::string decodeError(std::string_view json) {
    try {
        (void)Wire::decode<T>(json);
    } catch (const Wire::DecodingError& e) {
        return e.what();
    }
    return "";
}

const char* kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

std::string hello(std::string extra = "") {
    return std::string(R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","publicKey":")") + kKey +
           R"(","nonce":"11111111-2222-3333-4444-555555555555","name":"Mac")" + extra + "}";
}

} // namespace

TEST(WireCoding, SignalMessageNeedsExactlyOneCaseKey) {
    struct Case { std::string json; bool ok; };
    const Case cases[] = {
        {"{}", false},
        {R"({"hello":{"_0":)" + hello() + R"(},"signed":{"_0":{"body":"","signature":""}}})", false},
        {R"({"hello":{"_0":)" + hello() + R"(},"other":1})", true},
        {R"({"hello":{}})", false},
    };
    for (const auto& c : cases) {
        auto err = decodeError<SignalMessage>(c.json);
        EXPECT_EQ(err.empty(), c.ok) << c.json << " -> " << err;
    }
    EXPECT_NE(decodeError<SignalMessage>("{}").find("Invalid number of keys found, expected one."), std::string::npos);
    EXPECT_NE(decodeError<SignalMessage>(R"({"hello":{}})").find("_0"), std::string::npos);
}

TEST(WireCoding, MinimalHelloHasNoCapabilities) {
    auto h = Wire::decode<SignalHello>(hello());
    EXPECT_EQ(h.name, "Mac");
    EXPECT_EQ(h.publicKey, Bytes(32, 0));
    EXPECT_FALSE(capability(h.supportsZorvikStreamTransports));
    EXPECT_FALSE(capability(h.supportsS2Version));
    auto h2 = Wire::decode<SignalHello>(hello(R"(,"supportsS2Version":2,"supportsSillTransports":false,"supportsZorvikStreamTransports":true,"supportsInputClockVersion":1)"));
    EXPECT_FALSE(capability(h2.supportsS2Version));
    EXPECT_FALSE(capability(h2.supportsZorvikStreamTransports));
    EXPECT_EQ(h2.supportsZorvikStreamTransports, false); // present false differs from absent
    EXPECT_TRUE(capability(h2.supportsInputClockVersion));
    EXPECT_FALSE(decodeError<SignalHello>(R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","publicKey":"","nonce":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})").empty());
}

TEST(WireCoding, HelloRoundTripUsesWireKeysAndUpperCaseUUIDs) {
    SignalHello h;
    h.sessionID = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    h.nonce = UUID::random();
    h.publicKey = Bytes(32, 7);
    h.name = "이름";
    h.supportsZorvikStreamTransports = true;
    h.initialZorvikStream = SignedSignal{toBytes("{}"), Bytes(64, 1)};
    auto bytes = h.encode();
    auto text = Platform::toString(bytes);
    EXPECT_NE(text.find(R"("supportsSillTransports":true)"), std::string::npos);
    EXPECT_NE(text.find("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), std::string::npos);
    EXPECT_NE(text.find(R"("initialSill":{)"), std::string::npos);
    EXPECT_EQ(text.find("supportsCurtain"), std::string::npos); // empty optionals are left out
    EXPECT_EQ(SignalHello::decode(bytes), h);
    auto msg = SignalMessage::hello(h);
    EXPECT_EQ(Platform::toString(msg.encode()).rfind(R"({"hello":{"_0":{)", 0), 0u);
    EXPECT_EQ(SignalMessage::decode(msg.encode()), msg);
}

TEST(WireCoding, IntegerWidthsAreExact) {
    struct Case { std::string sequence; bool ok; };
    const Case cases[] = {
        {"0", true}, {"18446744073709551615", true}, {"-1", false}, {"1.5", false},
        {"18446744073709551616", false}, {"\"1\"", false}, {"null", false}, {"2.0", true},
    };
    for (const auto& c : cases) {
        std::string json = R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","recipient":"r","nonce":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","sequence":)" +
                           c.sequence + R"(,"kind":"ping","payload":""})";
        EXPECT_EQ(decodeError<SignalBody>(json).empty(), c.ok) << c.sequence;
    }
    auto max = Wire::decode<SignalBody>(R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","recipient":"r","nonce":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","sequence":18446744073709551615,"kind":"ping","payload":""})");
    EXPECT_EQ(max.sequence, UINT64_MAX);

    struct Width { std::string value; bool ok; };
    const Width i32[] = {{"2147483647", true}, {"2147483648", false}, {"-2147483648", true}, {"-2147483649", false}};
    for (const auto& c : i32)
        EXPECT_EQ(decodeError<ICEPayload>(R"({"sdp":"c","line":)" + c.value + "}").empty(), c.ok) << c.value;
}

TEST(WireCoding, UUIDAndBase64Rules) {
    auto upper = Wire::decodeValue<UUID>(Wire::Json("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    auto lower = Wire::decodeValue<UUID>(Wire::Json("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    EXPECT_EQ(upper, lower);
    for (const char* bad : {"E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5}"})
        EXPECT_THROW(Wire::decodeValue<UUID>(Wire::Json(bad)), Wire::DecodingError) << bad;
    struct B64 { const char* text; bool ok; size_t len; };
    const B64 cases[] = {{"", true, 0}, {"AA==", true, 1}, {"AAA=", true, 2}, {"AAAA", true, 3}, {"AA=", false, 0},
                         {"A===", false, 0}, {"AA==AAAA", false, 0}, {"AA-_", false, 0}, {"AA AA", false, 0}};
    for (const auto& c : cases) {
        std::optional<Bytes> b;
        try { b = Wire::decodeValue<Bytes>(Wire::Json(c.text)); } catch (const Wire::DecodingError&) {}
        EXPECT_EQ(b.has_value(), c.ok) << c.text;
        if (b) { EXPECT_EQ(b->size(), c.len) << c.text; }
    }
}

TEST(WireCoding, OptionalNullAndUnknownKeys) {
    auto ice = Wire::decode<ICEPayload>(R"({"sdp":"candidate:1","mid":null,"line":0,"unknown":[1,2]})");
    EXPECT_FALSE(ice.mid.has_value());
    EXPECT_EQ(Platform::toString(ice.encode()), R"({"sdp":"candidate:1","line":0})");
    EXPECT_FALSE(decodeError<ICEPayload>(R"({"sdp":null,"line":0})").empty());
    EXPECT_FALSE(decodeError<ICEPayload>(R"({"sdp":"x","line":0)").empty()); // not JSON
}

TEST(WireCoding, NonFiniteNumbersCannotBeEncoded) {
    EXPECT_THROW(Wire::encodeValue(std::numeric_limits<double>::infinity()), Wire::EncodingError);
    EXPECT_EQ(Platform::Json::write(Wire::encodeValue(1.5)), "1.5");
    EXPECT_EQ(Platform::Json::write(Wire::encodeValue(100.0)), "100");
    EXPECT_EQ(Platform::Json::write(Wire::encodeValue(0.1)), "0.1");
}
