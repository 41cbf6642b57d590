#include "Kaldrevian/Protocol/SessionReady.h"
#include <gtest/gtest.h>
#include <functional>

using namespace Kaldrevian;

namespace {

constexpr double kNow = 1'700'000'000'000;

SessionReady minimal() {
    SessionReady r;
    r.hostTimestampMS = kNow;
    r.videoTrackID = "video0";
    r.geometry = {UUID::random(), 5, 0, 0, 1440, 900, 2880, 1800};
    return r;
}

} // namespace

TEST(SessionReady, RequiredKeysOnly) {
    auto r = minimal();
    auto json = Platform::Json::parse(r.encode());
    ASSERT_EQ(json.asObject().size(), 5u);
    const char* keys[] = {"hostTimestampMS", "videoTrackID", "displays", "geometry", "capabilities"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(json.asObject()[i].first, keys[i]);
    EXPECT_EQ(SessionReady::decode(r.encode()), r);

    auto text = Platform::toString(r.encode());
    for (const char* key : keys) {
        auto obj = Platform::Json::parse(r.encode());
        auto& members = obj.asObject();
        std::erase_if(members, [&](const auto& m) { return m.first == key; });
        EXPECT_THROW(SessionReady::decode(Platform::Json::writeBytes(obj)), Wire::DecodingError) << key;
    }
    auto noView = text;
    noView.replace(noView.find(R"("view":false,)"), 13, "");
    EXPECT_THROW(SessionReady::decode(Platform::view(noView)), Wire::DecodingError);
}

TEST(SessionReady, KeysAndRanges) {
    auto text = Platform::toString(minimal().encode());
    text.pop_back();
    auto with = [&](std::string extra) { return SessionReady::decode(Platform::view(text + "," + extra + "}")); };
    auto r = with(R"("supportsSillMode":true,"supportsSillTransports":false,"supportsZorvikStreamMode":false)");
    EXPECT_EQ(r.supportsZorvikStreamMode, true);
    EXPECT_EQ(r.supportsZorvikStreamTransports, false);
    EXPECT_FALSE(with(R"("supportsZorvikStreamMode":true)").supportsZorvikStreamMode);
    auto windows = with(R"("windowDisplayIDs":[])");
    ASSERT_TRUE(windows.windowDisplayIDs);
    EXPECT_TRUE(windows.windowDisplayIDs->empty());
    EXPECT_NE(windows, minimal());
    EXPECT_THROW(with(R"("currentDisplayID":4294967296)"), Wire::DecodingError);
    EXPECT_THROW(with(R"("currentDisplayID":-1)"), Wire::DecodingError);
    EXPECT_THROW(with(R"("desktopInputVersion":1.5)"), Wire::DecodingError);
    EXPECT_THROW(with(R"("preparedDisplayFit":{"selection":{"width":1,"height":1,"enabled":true},"result":"done"})"), Wire::DecodingError);
}

TEST(SessionReady, Validity) {
    struct Case { const char* name; std::function<void(SessionReady&)> change; bool valid; };
    const Case cases[] = {
        {"minimal", [](auto&) {}, true},
        {"empty track", [](auto& r) { r.videoTrackID = ""; }, false},
        {"track 100 bytes", [](auto& r) { r.videoTrackID = std::string(100, 'v'); }, true},
        {"track 101 bytes", [](auto& r) { r.videoTrackID = std::string(101, 'v'); }, false},
        {"32 displays", [](auto& r) { r.displays.assign(32, RemoteDisplay{5, "d", 1, 1}); }, true},
        {"33 displays", [](auto& r) { r.displays.assign(33, RemoteDisplay{5, "d", 1, 1}); }, false},
        {"current without displays", [](auto& r) { r.currentDisplayID = 5; }, false},
        {"current not listed", [](auto& r) { r.displays = {{6, "d", 1, 1}}; r.currentDisplayID = 5; }, false},
        {"current listed", [](auto& r) { r.displays = {{6, "d", 1, 1}, {5, "e", 1, 1}}; r.currentDisplayID = 5; }, true},
        {"one day ahead", [](auto& r) { r.hostTimestampMS = kNow + 86'400'000; }, true},
        {"one day behind", [](auto& r) { r.hostTimestampMS = kNow - 86'400'000; }, true},
        {"past one day", [](auto& r) { r.hostTimestampMS = kNow + 86'400'001; }, false},
        {"bad geometry", [](auto& r) { r.geometry.pixelHeight = 1; }, false},
    };
    for (const auto& c : cases) {
        auto r = minimal();
        c.change(r);
        EXPECT_EQ(r.isValid(kNow), c.valid) << c.name;
    }
}

TEST(SessionReady, ResolveDisplayID) {
    std::vector<RemoteDisplay> two = {{5, "a", 1, 1}, {7, "b", 1, 1}};
    EXPECT_EQ(resolveDisplayID(7, 5, two), 7u);
    EXPECT_EQ(resolveDisplayID(9, 5, two), 5u);
    EXPECT_EQ(resolveDisplayID(9, 8, two), std::nullopt);
    EXPECT_EQ(resolveDisplayID(std::nullopt, 7, two), 7u);
    EXPECT_EQ(resolveDisplayID(9, 8, {{5, "a", 1, 1}}), 5u);
    EXPECT_EQ(resolveDisplayID(5, 5, {}), std::nullopt);
}

TEST(SessionReady, ChooseCaptureDisplayID) {
    std::vector<std::uint32_t> ids = {9, 3, 5};
    EXPECT_EQ(chooseCaptureDisplayID(ids, 5, std::nullopt, 5), 5u);
    EXPECT_EQ(chooseCaptureDisplayID(ids, 8, 9, 3), 9u);
    EXPECT_EQ(chooseCaptureDisplayID(ids, std::nullopt, 3, 3), 5u);
    EXPECT_EQ(chooseCaptureDisplayID(ids, std::nullopt, std::nullopt, std::nullopt), 3u);
    EXPECT_EQ(chooseCaptureDisplayID({4}, std::nullopt, std::nullopt, 4), 4u);
    EXPECT_EQ(chooseCaptureDisplayID({}, 1, 1, std::nullopt), std::nullopt);
}

TEST(SessionReady, DisplaysCompareAndHashAllFields) {
    RemoteDisplay a{1, "a", 10, 20}, b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<RemoteDisplay>{}(a), std::hash<RemoteDisplay>{}(b));
    b.height = 21;
    EXPECT_NE(a, b);
    SessionCapabilities grants{true, false, true, false, true, false};
    std::map<std::string, SessionCapabilities> stored = {{"viewer", grants}};
    EXPECT_EQ(Wire::decode<decltype(stored)>(Wire::encode(stored)), stored);
}
