#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace WindowsRemoteClient;

TEST(WindowsQuality, ProfileAndSettingsValues) {
    const std::string smooth = R"({"quality":{"_0":"smooth"}})";
    auto m = ControlMessage::decode(smooth);
    ASSERT_TRUE(m.as<ControlMessage::Quality>());
    EXPECT_EQ(m.as<ControlMessage::Quality>()->_0, QualityProfile::smooth);
    EXPECT_EQ(encodeText(m), smooth);
    for (const char* bad : {R"({"quality":{"_0":"Auto"}})", R"({"quality":{"_0":"s2"}})", R"({"quality":{"_0":1}})"})
        EXPECT_THROW(ControlMessage::decode(bad), DecodingError) << bad;
    const std::vector<std::pair<QualityProfile, const char*>> raw = {{QualityProfile::autoProfile, "auto"}, {QualityProfile::economy, "economy"},
        {QualityProfile::text, "text"}, {QualityProfile::smooth, "smooth"}, {QualityProfile::custom, "custom"}};
    for (const auto& [p, text] : raw) EXPECT_EQ(Wire::rawValueText(p), text);
    EXPECT_EQ(allQualityProfiles, (std::array{QualityProfile::autoProfile, QualityProfile::economy, QualityProfile::custom}));

    EXPECT_THROW(ControlMessage::decode(R"({"qualitySettings":{"_0":{"longEdge":1920,"fps":60}}})"), DecodingError);
    EXPECT_THROW(ControlMessage::decode(R"({"qualitySettings":{"_0":{"longEdge":1920,"fps":60.0,"bitrate":1}}})"), DecodingError);
    auto s = ControlMessage::decode(R"({"qualitySettings":{"_0":{"prioritizesLatency":true,"bitrate":-5,"fps":0,"longEdge":1920}}})");
    EXPECT_EQ(encodeText(s), R"({"qualitySettings":{"_0":{"longEdge":1920,"fps":0,"bitrate":-5}}})");
}

TEST(WindowsControlMessage, OneKeyEnumeration) {
    EXPECT_EQ(ControlMessage::decode(R"({"unknownKey":1,"quality":{"_0":"text"}})").caseKey(), "quality");
    for (const char* bad : {R"({})", R"({"unknownKey":1})", R"({"quality":{"_0":"text"},"qualitySettings":{"_0":{"longEdge":1,"fps":1,"bitrate":1}}})"}) {
        try {
            ControlMessage::decode(bad);
            ADD_FAILURE() << bad;
        } catch (const DecodingError& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid number of keys found, expected one."), std::string::npos) << e.what();
        }
    }
    ControlMessage ready{ControlMessage::Ready{Fixture::ready()}};
    auto text = encodeText(ready);
    EXPECT_EQ(text.rfind(R"({"ready":{"_0":{"hostTimestampMS":)", 0), 0u) << text;
    EXPECT_EQ(ControlMessage::decode(text), ready);
}

TEST(WindowsStreamOffer, ValidityAndVideoMode) {
    struct Row {
        const char* name;
        std::function<void(WindowsZorvikStreamOffer&)> change;
        bool valid;
        std::optional<std::string> mode;
    };
    const std::optional<std::string> paced = "sillWebRTC", realtime = "realtimeHEVC", none;
    const std::vector<Row> rows = {
        {"paced", [](auto&) {}, true, paced},
        {"s2 with version 1", [](auto& o) { o.presentation = "s2", o.windowsS2Version = 1; }, true, paced},
        {"s2 without version", [](auto& o) { o.presentation = "s2"; }, false, none},
        {"s2 with version 2", [](auto& o) { o.presentation = "s2", o.windowsS2Version = 2; }, false, none},
        {"version with paced", [](auto& o) { o.windowsS2Version = 1; }, false, none},
        {"realtime", [](auto& o) { o.presentation = "realtimeV1"; }, true, realtime},
        {"no presentation", [](auto& o) { o.presentation.reset(); }, true, none},
        {"unknown presentation", [](auto& o) { o.presentation = "fancy"; }, true, none},
        {"fps 24", [](auto& o) { o.fps = 24; }, false, none},
        {"fps 0", [](auto& o) { o.fps = 0; }, false, none},
        {"fps 90", [](auto& o) { o.fps = 90; }, true, paced},
        {"fps 15", [](auto& o) { o.fps = 15; }, true, paced},
        {"fps 120", [](auto& o) { o.fps = 120; }, true, paced},
        {"track of 100 bytes", [](auto& o) { o.trackID = std::string(100, 'a'); }, true, paced},
        {"track of 101 bytes", [](auto& o) { o.trackID = std::string(101, 'a'); }, false, none},
        {"34 two-byte characters", [](auto& o) { o.trackID.clear(); for (int i = 0; i < 34; ++i) o.trackID += "é"; }, true, paced},
        {"empty track", [](auto& o) { o.trackID.clear(); }, false, none},
        {"codec HEVC", [](auto& o) { o.codec = "HEVC"; }, false, none},
        {"transport tcp", [](auto& o) { o.transport = "tcp"; }, false, none},
        {"version 2", [](auto& o) { o.version = 2; }, false, none},
    };
    for (const auto& row : rows) {
        auto o = Fixture::offer();
        row.change(o);
        EXPECT_EQ(o.isValid(), row.valid) << row.name;
        EXPECT_EQ(o.videoMode(), row.mode) << row.name;
    }
}

TEST(WindowsStreamOffer, ReplacementAndEpoch) {
    auto paced = Fixture::offer();
    auto s2 = Fixture::offer("s2");
    s2.windowsS2Version = 1;
    s2.id = Fixture::kOtherEpoch;
    EXPECT_FALSE(s2.isReplacement(std::nullopt, "sillWebRTC"));
    auto same = paced;
    same.presentation = "s2", same.windowsS2Version = 1;
    EXPECT_FALSE(same.isReplacement(paced, "sillWebRTC"));
    EXPECT_TRUE(s2.isReplacement(paced, "sillWebRTC"));
    EXPECT_FALSE(s2.isReplacement(paced, "realtimeHEVC"));
    EXPECT_EQ(paced.streamEpoch(), "5a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");
    EXPECT_EQ(paced.streamEpoch().size(), 36u);

    const std::string json = R"({"version":1,"id":"5a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9","trackID":"v","fps":60,"codec":"hevc","transport":"webRTC","extra":true})";
    auto o = WindowsZorvikStreamOffer::decode(json);
    EXPECT_FALSE(o.presentation);
    EXPECT_EQ(encodeText(o), R"({"version":1,"id":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","trackID":"v","fps":60,"codec":"hevc","transport":"webRTC"})");
    EXPECT_THROW(WindowsZorvikStreamOffer::decode(R"({"version":1,"id":"5a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9","trackID":"v","fps":60,"codec":"hevc"})"), DecodingError);
}
