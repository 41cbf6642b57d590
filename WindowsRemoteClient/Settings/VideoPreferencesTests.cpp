#include "WindowsRemoteClient/Settings/VideoPreferences.h"

#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;
using Platform::Json::Value;

namespace {

const Platform::Bytes kZeroKey(32, 0);

struct Store {
    Testing::TempDir dir;
    Platform::UserDefaults defaults{dir / "defaults.json"};
    WindowsVideoPreferences prefs{defaults, [] { return 1'700'000'000.5; }};
    std::string P = *WindowsVideoPreferences::hostKey("owner", kZeroKey);

    void json(const std::string& key, std::string_view text) { defaults.setData(key, Platform::view(text)); }
    // A second instance over the same file: what a later run of the viewer reads.
    std::optional<Value> reread(const std::string& key) {
        Platform::UserDefaults again(dir / "defaults.json");
        return again.value(key);
    }
};

std::string settingsJson(std::int64_t edge, std::int64_t fps, std::int64_t bitrate) {
    return R"({"longEdge":)" + std::to_string(edge) + R"(,"fps":)" + std::to_string(fps) + R"(,"bitrate":)" +
           std::to_string(bitrate) + "}";
}

} // namespace

TEST(WindowsVideoPreferences, HostKeys) {
    EXPECT_EQ(WindowsVideoPreferences::hostKey("owner", kZeroKey),
              "viewer.windows.quality.fd89ee53c4e44d70ccc564e071c62ee8d6dd9de9ce50be4abd0433f2fa701eff");
    EXPECT_EQ(WindowsVideoPreferences::hostKey("owner", kZeroKey)->size(), 87u);
    EXPECT_EQ(WindowsVideoPreferences::hostKey("", kZeroKey), std::nullopt);
    EXPECT_EQ(WindowsVideoPreferences::hostKey("owner", Platform::Bytes(31, 0)), std::nullopt);
    EXPECT_EQ(WindowsVideoPreferences::hostKey("owner", Platform::Bytes(33, 0)), std::nullopt);
    EXPECT_EQ(WindowsVideoPreferences::anonymousHostKey(kZeroKey),
              "viewer.windows.quality.anonymous.66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
    EXPECT_EQ(WindowsVideoPreferences::anonymousHostKey(Platform::Bytes(31, 0)), std::nullopt);

    struct Row { const char* mode; const char* quality; const char* display; const char* limits; };
    const Row rows[] = {
        {"s2", "P.s2.quality", "P.s2.automatic.display", "P.s2.automatic.limits.v1"},
        {"realtimeHEVC", "P.realtimeHEVC.quality", "P.realtimeHEVC.automatic.display", "P.realtimeHEVC.automatic.limits.v1"},
        {"testS", "P.testS.quality", "P.testS.automatic.display", "P.testS.automatic.limits.v2"},
        {"sillWebRTC", "P", "P.sillWebRTC.automatic.display", "P.sillWebRTC.automatic.limits.v2"},
        {"standard", "P", "P.sillWebRTC.automatic.display", "P.sillWebRTC.automatic.limits.v2"},
        {"", "P", "P.sillWebRTC.automatic.display", "P.sillWebRTC.automatic.limits.v2"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(WindowsVideoPreferences::qualityKey("P", r.mode), r.quality) << r.mode;
        EXPECT_EQ(WindowsVideoPreferences::displayKey("P", r.mode), r.display) << r.mode;
        EXPECT_EQ(WindowsVideoPreferences::limitsKey("P", r.mode), r.limits) << r.mode;
    }
}

TEST(WindowsVideoPreferences, Modes) {
    {
        Store s;
        EXPECT_EQ(s.prefs.defaultMode(), "s2");
        EXPECT_EQ(s.prefs.mode(std::nullopt), "s2");
        s.prefs.saveMode("realtimeHEVC", s.P);
        EXPECT_EQ(s.reread(s.P + ".testS.mode"), Value("testS"));
        EXPECT_EQ(s.reread(s.P + ".testS.mode.revision"), Value(1'700'000'000.5));
        EXPECT_EQ(s.prefs.mode(s.P), "sillWebRTC");
        // A later global revision wins over the PC's own choice.
        s.defaults.set(".testS.mode.next.revision", Value(1'700'000'001.0));
        EXPECT_EQ(s.prefs.mode(s.P), "s2");
        s.defaults.set(".testS.mode.next.revision", Value(1'700'000'000.5));
        EXPECT_EQ(s.prefs.mode(s.P), "sillWebRTC");
    }
    {
        Store s;
        s.prefs.saveMode("realtimeV1", s.P);
        EXPECT_EQ(s.reread(s.P + ".testS.mode"), std::nullopt);
        EXPECT_EQ(s.reread(s.P + ".testS.mode.revision"), std::nullopt);
        s.defaults.set(s.P + ".testS.mode", Value("s2"));
        s.defaults.set(s.P + ".testS.mode.revision", Value(0.0));
        EXPECT_EQ(s.prefs.mode(s.P), "s2");
        s.defaults.set("viewer.testS.windows.mode", Value("realtimeV1"));
        EXPECT_EQ(s.prefs.defaultMode(), "s2");
        EXPECT_EQ(s.prefs.mode("other"), "s2");
    }
    struct Row { const char* chosen; const char* stored; const char* readBack; };
    const Row rows[] = {{"s2", "s2", "s2"},       {"testS", "testS", "sillWebRTC"},
                        {"realtimeHEVC", "testS", "sillWebRTC"}, {"standard", "sillWebRTC", "sillWebRTC"},
                        {"sillWebRTC", "sillWebRTC", "sillWebRTC"}};
    for (const auto& r : rows) {
        Store s;
        s.prefs.storeDefaultMode(r.chosen);
        EXPECT_EQ(s.reread("viewer.testS.windows.mode"), Value(r.stored)) << r.chosen;
        EXPECT_EQ(s.prefs.defaultMode(), r.readBack) << r.chosen;
    }
    Store s;
    s.prefs.storeDefaultMode("realtimeV1");
    EXPECT_EQ(s.reread("viewer.testS.windows.mode"), std::nullopt);
    s.defaults.set("viewer.testS.windows.mode", Value("standard"));
    EXPECT_EQ(s.prefs.defaultMode(), "sillWebRTC");
    s.defaults.set("viewer.testS.windows.mode", Value(3));
    EXPECT_EQ(s.prefs.defaultMode(), "s2");
}

TEST(WindowsVideoPreferences, VideoSettings) {
    struct Row { std::string stored; const char* mode; std::optional<WindowsVideoSettings> want; };
    auto padded = [](std::size_t total) {
        std::string j = settingsJson(1920, 60, 10'000'000);
        j.insert(j.size() - 1, ",\"pad\":\"" + std::string(total - j.size() - 9, 'x') + "\"");
        return j;
    };
    const std::string big = padded(1025), fits = padded(1024);
    ASSERT_EQ(big.size(), 1025u);
    ASSERT_EQ(fits.size(), 1024u);
    const Row rows[] = {
        {settingsJson(1920, 60, 60'000'000), "s2", WindowsVideoSettings{1920, 60, 20'000'000, std::nullopt}},
        {settingsJson(1920, 24, 10'000'000), "s2", std::nullopt},
        {big, "s2", std::nullopt},
        {fits, "s2", WindowsVideoSettings{1920, 60, 10'000'000, std::nullopt}},
        {settingsJson(1920, 60, 10'000'000), "testS", std::nullopt},
        {R"({"longEdge":3840,"fps":30,"bitrate":5000000,"displayID":3})", "s2", WindowsVideoSettings{3840, 30, 5'000'000, 3u}},
        {"not json", "s2", std::nullopt},
    };
    for (const auto& r : rows) {
        Store s;
        s.json(WindowsVideoPreferences::qualityKey(s.P, r.mode), r.stored);
        EXPECT_EQ(s.prefs.videoSettings(s.P, r.mode), r.want) << r.stored.substr(0, 60);
    }
    Store s;
    s.defaults.set(s.P + ".s2.quality", Value(7)); // not a data object
    EXPECT_EQ(s.prefs.videoSettings(s.P, "s2"), std::nullopt);
    s.prefs.saveVideoSettings({2560, 60, 15'000'000, 2u}, s.P, "s2");
    Platform::UserDefaults again(s.dir / "defaults.json");
    EXPECT_EQ(WindowsVideoPreferences(again).videoSettings(s.P, "s2"), (WindowsVideoSettings{2560, 60, 15'000'000, 2u}));
    s.prefs.saveVideoSettings({2560, 25, 15'000'000, std::nullopt}, s.P, "sillWebRTC");
    EXPECT_EQ(s.reread(s.P), std::nullopt);
}

TEST(WindowsVideoPreferences, AutomaticLimits) {
    using L = WindowsAutomaticVideoLimits;
    struct Row { const char* key; std::string stored; const char* mode; L want; };
    const Row rows[] = {
        {".testS.automatic.limits.v1", settingsJson(1920, 60, 100'000'000), "testS", {2560, 60, 10'000'000}},
        {".testS.automatic.limits.v1", settingsJson(1280, 30, 60'000'000), "testS", {1280, 30, 20'000'000}},
        {".testS.automatic.limits.v1", settingsJson(1920, 60, 100'000'000), "s2", {2560, 60, 10'000'000}},
        {"", settingsJson(3200, 90, 30'000'000), "sillWebRTC", {2560, 90, 20'000'000}},
        {"", settingsJson(2560, 60, 15'000'000), "sillWebRTC", {2560, 60, 10'000'000}},
        {"", settingsJson(1920, 60, 3'000'000), "sillWebRTC", {2560, 60, 10'000'000}},
        {"", settingsJson(4096, 30, 10'000'000), "sillWebRTC", {3840, 30, 10'000'000}},
        {"", settingsJson(3200, 90, 30'000'000), "realtimeHEVC", {2560, 60, 10'000'000}},
        {".s2.automatic.limits.v1", settingsJson(3840, 120, 400'000'000), "s2", {3840, 120, 20'000'000}},
        {".s2.automatic.limits.v1", settingsJson(3200, 60, 10'000'000), "s2", {2560, 60, 10'000'000}},
        {".testS.automatic.limits.v2", settingsJson(960, 15, 3'000'000), "testS", {960, 15, 3'000'000}},
    };
    for (const auto& r : rows) {
        Store s;
        s.json(s.P + r.key, r.stored);
        EXPECT_EQ(s.prefs.automaticLimits(s.P, r.mode), r.want) << r.key << " " << r.stored << " " << r.mode;
    }
}

TEST(WindowsVideoPreferences, MigrationAndExplicitLimits) {
    Store s;
    const auto key = s.P + ".sillWebRTC.automatic.limits.v2";
    s.json(s.P, settingsJson(3200, 90, 30'000'000));
    s.prefs.migrateAutomaticLimits(s.P, "sillWebRTC");
    EXPECT_EQ(s.reread(key + ".migration"), Value("legacy-or-default-v2"));
    EXPECT_EQ(s.prefs.storedLimits(key), (WindowsAutomaticVideoLimits{2560, 90, 20'000'000}));
    // A second run finds something stored and leaves it, even after the old settings change.
    s.json(s.P, settingsJson(1920, 30, 10'000'000));
    s.defaults.remove(key + ".migration");
    s.prefs.migrateAutomaticLimits(s.P, "sillWebRTC");
    EXPECT_EQ(s.reread(key + ".migration"), std::nullopt);
    EXPECT_EQ(s.prefs.storedLimits(key), (WindowsAutomaticVideoLimits{2560, 90, 20'000'000}));

    s.prefs.saveAutomaticLimits({1920, 30, 5'000'000}, s.P, "sillWebRTC");
    EXPECT_EQ(s.reread(key + ".migration"), Value("explicit-v2"));
    EXPECT_EQ(s.prefs.automaticLimits(s.P, "sillWebRTC"), (WindowsAutomaticVideoLimits{1920, 30, 5'000'000}));
    s.prefs.saveAutomaticLimits({3200, 30, 5'000'000}, s.P, "sillWebRTC"); // not valid: skipped
    EXPECT_EQ(s.prefs.automaticLimits(s.P, "sillWebRTC"), (WindowsAutomaticVideoLimits{1920, 30, 5'000'000}));

    // Unusable data under the key still counts as something stored.
    Store t;
    t.defaults.set(t.P + ".s2.automatic.limits.v1", Value("junk"));
    t.prefs.migrateAutomaticLimits(t.P, "s2");
    EXPECT_EQ(t.reread(t.P + ".s2.automatic.limits.v1"), Value("junk"));
    EXPECT_EQ(t.reread(t.P + ".s2.automatic.limits.v1.migration"), std::nullopt);
}

TEST(WindowsVideoPreferences, DisplayAndAutomaticBitrate) {
    {
        Store s;
        s.json(s.P, R"({"longEdge":1920,"fps":60,"bitrate":10000000,"displayID":5})");
        EXPECT_EQ(s.prefs.displayID(s.P, "sillWebRTC"), 5u);
        EXPECT_EQ(s.prefs.displayID(s.P, "realtimeHEVC"), std::nullopt);
        s.defaults.set(s.P + ".sillWebRTC.automatic.display", Value(-1));
        EXPECT_EQ(s.prefs.displayID(s.P, "sillWebRTC"), std::nullopt);
        s.defaults.set(s.P + ".sillWebRTC.automatic.display", Value(7));
        EXPECT_EQ(s.prefs.displayID(s.P, "sillWebRTC"), 7u);
        s.defaults.set(s.P + ".sillWebRTC.automatic.display", Value(std::int64_t(4'294'967'295)));
        EXPECT_EQ(s.prefs.displayID(s.P, "standard"), 4'294'967'295u);
        s.defaults.set(s.P + ".sillWebRTC.automatic.display", Value(std::int64_t(4'294'967'296)));
        EXPECT_EQ(s.prefs.displayID(s.P, "sillWebRTC"), std::nullopt);
        s.defaults.set(s.P + ".sillWebRTC.automatic.display", Value("7"));
        EXPECT_EQ(s.prefs.displayID(s.P, "sillWebRTC"), std::nullopt);
        // "testS" looks at its own quality key first, then at P.
        EXPECT_EQ(s.prefs.displayID(s.P, "testS"), 5u);
        s.json(s.P + ".testS.quality", R"({"longEdge":1,"fps":1,"bitrate":1,"displayID":9})");
        EXPECT_EQ(s.prefs.displayID(s.P, "testS"), 9u);
    }
    Store s;
    EXPECT_TRUE(s.prefs.automaticBitrateEnabled(s.P, "s2"));
    s.defaults.set(s.P + ".sillWebRTC.automaticBitrate", Value(false));
    EXPECT_TRUE(s.prefs.automaticBitrateEnabled(s.P, "s2"));
    EXPECT_FALSE(s.prefs.automaticBitrateEnabled(s.P, "realtimeHEVC"));
    EXPECT_FALSE(s.prefs.automaticBitrateEnabled(s.P, "sillWebRTC"));
    s.defaults.set(s.P + ".s2.automaticBitrate", Value(false));
    EXPECT_FALSE(s.prefs.automaticBitrateEnabled(s.P, "s2"));
}
