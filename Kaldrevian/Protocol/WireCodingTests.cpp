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

// Each width just inside and just outside both of its ends, written plainly,
// with a fraction and with an exponent: only a text whose exact value is an
// integer inside the width decodes.
template <class I> void expectWidth(const char* width, const std::vector<std::pair<std::string, std::optional<I>>>& cases) {
    for (const auto& [text, expected] : cases) {
        std::optional<I> got;
        try {
            got = Wire::decodeValue<I>(Platform::Json::parse(text));
        } catch (const Platform::Error&) {
        }
        EXPECT_EQ(got, expected) << width << " " << text;
    }
}

TEST(WireCoding, IntegerWidthsAtTheirEdgesInEveryNumberForm) {
    using I64 = std::optional<std::int64_t>;
    expectWidth<std::int64_t>("int64", {
        {"9223372036854775807", I64(INT64_MAX)}, {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", I64(INT64_MIN)}, {"-9223372036854775809", std::nullopt},
        {"9223372036854775807.0", I64(INT64_MAX)}, {"9223372036854775808.0", std::nullopt},
        {"-9223372036854775808.0", I64(INT64_MIN)}, {"-9223372036854775809.0", std::nullopt},
        {"9.223372036854775807e18", I64(INT64_MAX)}, {"9.223372036854775808e18", std::nullopt},
        {"-9.223372036854775808E+18", I64(INT64_MIN)}, {"-9.223372036854775809e18", std::nullopt},
        {"9223372036854775806.5", std::nullopt}, {"-9223372036854775808.5", std::nullopt},
        {"-92233720368547758090e-1", std::nullopt}, {"-92233720368547758080e-1", I64(INT64_MIN)},
        {"1e2", I64(100)}, {"0.5e1", I64(5)}, {"25e-1", std::nullopt}, {"1.5", std::nullopt},
        {"-0.0", I64(0)}, {"1e400", std::nullopt}, {"1e-400", std::nullopt}, {"1e19", std::nullopt},
        {"1.00000000000000000001", std::nullopt}, {"100000000000000000000e-20", I64(1)},
    });
    using U64 = std::optional<std::uint64_t>;
    expectWidth<std::uint64_t>("uint64", {
        {"18446744073709551615", U64(UINT64_MAX)}, {"18446744073709551616", std::nullopt},
        {"0", U64(0)}, {"-1", std::nullopt}, {"-0", U64(0)},
        {"18446744073709551615.0", U64(UINT64_MAX)}, {"18446744073709551616.0", std::nullopt},
        {"1.8446744073709551615e19", U64(UINT64_MAX)}, {"1.8446744073709551616e19", std::nullopt},
        {"-1.0", std::nullopt}, {"-1e0", std::nullopt}, {"18446744073709551614.5", std::nullopt},
    });
    using I32 = std::optional<std::int32_t>;
    expectWidth<std::int32_t>("int32", {
        {"2147483647", I32(INT32_MAX)}, {"2147483648", std::nullopt},
        {"-2147483648", I32(INT32_MIN)}, {"-2147483649", std::nullopt},
        {"2147483647.0", I32(INT32_MAX)}, {"2.147483648e9", std::nullopt},
        {"-2.147483648e9", I32(INT32_MIN)}, {"-2147483649.0", std::nullopt}, {"2147483646.5", std::nullopt},
    });
    using U32 = std::optional<std::uint32_t>;
    expectWidth<std::uint32_t>("uint32", {
        {"4294967295", U32(UINT32_MAX)}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
        {"4.294967295e9", U32(UINT32_MAX)}, {"4294967296.0", std::nullopt}, {"-1e0", std::nullopt},
    });
}

// The same through the records' own fields.
TEST(WireCoding, RecordIntegerFieldsOutsideTheirWidthFail) {
    const std::string hello = R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","nonce":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","supportsS2Version":)";
    for (const char* bad : {"-9223372036854775809", "9223372036854775808", "-9.223372036854775809e18", "-9223372036854775808.5"})
        EXPECT_FALSE(decodeError<SignalHello>(hello + bad + "}").empty()) << bad;
    EXPECT_EQ(Wire::decode<SignalHello>(hello + "-9223372036854775808}").supportsS2Version, INT64_MIN);
    EXPECT_EQ(Wire::decode<SignalHello>(hello + "1.0}").supportsS2Version, 1);
    const std::string body = R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","recipient":"r","nonce":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"ping","payload":"","sequence":)";
    for (const char* bad : {"18446744073709551616", "1.8446744073709551616e19", "-1", "-1e0"})
        EXPECT_FALSE(decodeError<SignalBody>(body + bad + "}").empty()) << bad;
    for (const char* bad : {"2147483648", "-2.147483649e9", "0.5"})
        EXPECT_FALSE(decodeError<ICEPayload>(std::string(R"({"sdp":"c","line":)") + bad + "}").empty()) << bad;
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

// A fractional or large number decodes to the nearest double of its text, so
// that what was decoded writes back as the same number (the parser's own
// reading of "11e32" was a unit in the last place off).
TEST(WireCoding, NumbersDecodeToTheNearestDouble) {
    for (const char* text : {"11e32", "1.1e33", "0.1", "2.2250738585072014e-308", "1.7976931348623157e308", "-4.35e-7",
                             "123456789012345678901234567890", "5e-324"}) {
        const double decoded = Platform::Json::parse(toBytes(text)).asDouble();
        EXPECT_EQ(decoded, std::strtod(text, nullptr)) << text;
        EXPECT_EQ(Platform::Json::parse(toBytes(Platform::Json::write(Platform::Json::Value(decoded)))).asDouble(), decoded) << text;
    }
}
