#include "Platform/Core/Json.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/LogOnce.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

using namespace Platform;

TEST(Log, PrivateValuesAreRedacted) {
    LogCapture capture;
    Log log("com.telvorani.kaldrevian", "ConnectionStartup");
    log.info("signal_send_ok", {Log::pub("host", true), Log::pub("bytes", 120), Log::priv("address", "192.168.1.20")});
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].line, "signal_send_ok host=1 bytes=120 address=<private>");
    EXPECT_EQ(records[0].category, "ConnectionStartup");
    EXPECT_EQ(records[0].fields[2].value, "192.168.1.20"); // kept for in-process observers only
}

TEST(Log, EachKindOccursFirstOnce) {
    forgetOccurrencesForTesting();
    EXPECT_TRUE(firstOccurrence("RemoteAudio audio server unreachable"));
    EXPECT_FALSE(firstOccurrence("RemoteAudio audio server unreachable"));
    EXPECT_FALSE(firstOccurrence("RemoteAudio audio server unreachable"));
    // Another reason is news of its own.
    EXPECT_TRUE(firstOccurrence("RemoteAudio audio stream failed"));
    forgetOccurrencesForTesting();
    EXPECT_TRUE(firstOccurrence("RemoteAudio audio server unreachable"));
}

TEST(Log, AMultiLineValueStaysOnTheRecordsLine) {
    LogCapture capture;
    Log log("com.telvorani.kaldrevian", "DirectICE");
    log.notice("ice_probe", {Log::pub("detail", "후보쌍 1\r\nDTLS new=0\n수치")});
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].line, "ice_probe detail=후보쌍 1\\r\\nDTLS new=0\\n수치");
    EXPECT_EQ(records[0].fields[0].value, "후보쌍 1\r\nDTLS new=0\n수치"); // observers keep the text as it is
}

TEST(Localization, KoreanTextIsKeyAndFallback) {
    EXPECT_EQ(localized("연결 정보가 현재 세션과 다릅니다."), "연결 정보가 현재 세션과 다릅니다.");
    setLocalizationTable([](std::string_view k) { return k == "a" ? std::string("b") : std::string(); });
    EXPECT_EQ(localized("a"), "b");
    EXPECT_EQ(localized("c"), "c");
    setLocalizationTable(nullptr);
}

TEST(Json, WriterAndParserAgree) {
    auto v = Json::parse(R"({"b":1,"a":[true,null,-5,18446744073709551615,1.25,"x\"\n\u0001"]})");
    EXPECT_EQ(Json::write(v), R"({"b":1,"a":[true,null,-5,18446744073709551615,1.25,"x\"\n\u0001"]})");
    EXPECT_EQ(Json::write(v, {.sortedKeys = true}).rfind(R"({"a":)", 0), 0u);
    EXPECT_EQ(Json::parse(Json::write(v)), v);
    EXPECT_THROW(Json::parse("{"), Json::ParseError);
    EXPECT_THROW(Json::parse(std::string(200, '[') + std::string(200, ']')), Json::ParseError); // depth limit
    // Slashes stay as they are unless escaping is asked for; keys are escaped too.
    auto slashes = Json::parse(R"({"a/b":"x/y+z=","c":["/"]})");
    EXPECT_EQ(Json::write(slashes), R"({"a/b":"x/y+z=","c":["/"]})");
    EXPECT_EQ(Json::write(slashes, {.sortedKeys = true, .escapedSlashes = true}), R"({"a\/b":"x\/y+z=","c":["\/"]})");
    EXPECT_EQ(Json::parse(Json::write(slashes, {.escapedSlashes = true})), slashes);
}

// The two readings of numbers and repeated keys the parser offers.
TEST(Json, ParseOptionsChooseNumberAndKeyReading) {
    const Json::ParseOptions strict{.fractionsStayDoubles = true, .lastMemberOnly = true};
    struct Case {
        const char* text;
        Json::Value::Kind plain, strictKind;
        bool strictFraction;
    };
    using K = Json::Value::Kind;
    const Case cases[] = {
        {"1.0", K::int64, K::number, true},     {"25e3", K::int64, K::number, true},
        {"1.5", K::number, K::number, true},    {"7", K::int64, K::int64, false},
        {"-0.0", K::int64, K::number, true},    {"18446744073709551615", K::uint64, K::uint64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Json::parse(c.text).kind(), c.plain);
        const auto v = Json::parse(c.text, strict);
        EXPECT_EQ(v.kind(), c.strictKind);
        EXPECT_EQ(v.hasFraction(), c.strictFraction);
    }
    // Both readings take the nearest double of the whole text.
    EXPECT_EQ(Json::parse("4.52401e+30", strict).asDouble(), 4.52401e+30);
    EXPECT_EQ(Json::parse("4.52401e+30").asDouble(), 4.52401e+30);
    EXPECT_EQ(Json::parse("1.25", strict).asDouble(), 1.25);

    const char* repeated = R"({"a":1,"b":2,"a":3})";
    EXPECT_EQ(Json::parse(repeated).asObject().size(), 3u);
    const auto last = Json::parse(repeated, strict);
    ASSERT_EQ(last.asObject().size(), 2u);
    EXPECT_EQ(last.asObject()[0].first, "b");
    EXPECT_EQ(last.find("a")->asInt64(), 3);
    EXPECT_EQ(Json::parse(R"([{"k":1,"k":2}])", strict).asArray()[0].asObject().size(), 1u);

    try {
        (void)Json::parse("[1", strict);
        ADD_FAILURE() << "an open array was read";
    } catch (const Json::ParseError& e) {
        EXPECT_FALSE(e.reason().empty());
        EXPECT_EQ(std::string(e.what()), "The given data was not valid JSON: " + e.reason());
    }
}

TEST(UserDefaults, PersistsAcrossInstances) {
    Testing::TempDir tmp;
    {
        UserDefaults d(tmp / "cfg" / "defaults.json");
        d.set("agent.startSharingOnLaunch", true);
        d.set("desktop.input.v1.abc", Json::Value("x"));
        d.setData("blob", view("\x01\x02"));
        d.remove("desktop.input.v1.abc");
    }
    UserDefaults again(tmp / "cfg" / "defaults.json");
    EXPECT_EQ(again.boolean("agent.startSharingOnLaunch"), true);
    EXPECT_FALSE(again.string("desktop.input.v1.abc"));
    EXPECT_EQ(again.data("blob"), toBytes("\x01\x02"));
}

TEST(InfoPlist, ReadsKeysOfAJsonFile) {
    Testing::TempDir tmp;
    {
        FILE* f = std::fopen((tmp / "Info.json").c_str(), "w");
        std::fputs(R"({"QuorrelixRendezvousURL":"https://rooms.example","ZorvikRebootRecoveryEnabled":true})", f);
        std::fclose(f);
    }
    auto plist = InfoPlist::load(tmp / "Info.json");
    EXPECT_EQ(plist.string("QuorrelixRendezvousURL"), "https://rooms.example");
    EXPECT_EQ(plist.boolean("ZorvikRebootRecoveryEnabled"), true);
    EXPECT_FALSE(plist.string("missing"));
    EXPECT_FALSE(InfoPlist::load(tmp / "none.json").string("QuorrelixRendezvousURL"));
}
