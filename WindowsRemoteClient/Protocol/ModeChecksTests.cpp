// The realtime mode checks of offers and ready records, and the hello frame rate.
#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;

TEST(WindowsModeChecks, Offers) {
    struct Row {
        const char* name;
        const char* presentation; // "other" has no video mode
        std::optional<std::int64_t> hevc, deadline;
        const char* mode;
        bool hevcAccepted, deadlineAccepted, fits;
    };
    const Row rows[] = {
        {"no video mode", "other", std::nullopt, std::nullopt, "sillWebRTC", false, false, false},
        {"no video mode, asked as such", "other", std::nullopt, std::nullopt, "", false, false, false},
        {"paced", "pacedBacklog", std::nullopt, std::nullopt, "sillWebRTC", false, false, true},
        {"paced for another mode", "pacedBacklog", std::nullopt, std::nullopt, "realtimeHEVC", true, false, false},
        {"paced with HEVC settings", "pacedBacklog", 1, std::nullopt, "sillWebRTC", false, false, false},
        {"realtime", "realtimeV1", 1, std::nullopt, "realtimeHEVC", true, false, true},
        {"realtime, deadline agreed but absent", "realtimeV1", 1, std::nullopt, "realtimeHEVC", true, true, false},
        {"realtime, settings not agreed", "realtimeV1", 1, std::nullopt, "realtimeHEVC", false, false, false},
        {"realtime, settings version 2", "realtimeV1", 2, std::nullopt, "realtimeHEVC", true, false, false},
        {"realtime with deadline", "realtimeV1", 1, 1, "realtimeHEVC", true, true, true},
        {"realtime with deadline not agreed", "realtimeV1", 1, 1, "realtimeHEVC", true, false, false},
        {"deadline version 2", "realtimeV1", 1, 2, "realtimeHEVC", true, true, false},
        {"deadline on another mode", "pacedBacklog", std::nullopt, 1, "sillWebRTC", true, true, false},
    };
    for (const auto& r : rows) {
        auto o = Fixture::offer(r.presentation);
        o.windowsRealtimeHEVCSettingsVersion = r.hevc;
        o.windowsRealtimeKeyframeDeadlineVersion = r.deadline;
        EXPECT_EQ(o.fitsMode(r.mode, r.hevcAccepted, r.deadlineAccepted), r.fits) << r.name;
    }
}

TEST(WindowsModeChecks, ReadyRecords) {
    auto realtime = [] {
        auto r = Fixture::ready();
        r.windowsRealtimeHEVCSettingsVersion = 1;
        r.windowsConfigurationVersion = 2;
        r.windowsAutomaticVideoVersion = 1;
        r.windowsAutomaticVideoSettingsVersion = 2;
        r.windowsAutomaticVideoMaxLongEdge = 3840;
        r.windowsAutomaticVideoMaxBitrate = 100'000'000;
        r.windowsAutomaticVideoFeedbackVersion = 1;
        return r;
    };
    EXPECT_TRUE(realtime().fitsMode("realtimeHEVC", true, false));
    EXPECT_FALSE(realtime().fitsMode("realtimeHEVC", false, false));
    EXPECT_FALSE(realtime().fitsMode("sillWebRTC", true, false)) << "HEVC settings on another mode";
    struct Row { const char* name; void (*change)(SessionReady&); bool deadlineAccepted; bool fits; };
    const Row rows[] = {
        {"maximum bitrate 20,000,000", [](SessionReady& r) { r.windowsAutomaticVideoMaxBitrate = 20'000'000; }, false, false},
        {"no configuration version", [](SessionReady& r) { r.windowsConfigurationVersion.reset(); }, false, false},
        {"configuration version 1", [](SessionReady& r) { r.windowsConfigurationVersion = 1; }, false, false},
        {"HEVC settings version 2", [](SessionReady& r) { r.windowsRealtimeHEVCSettingsVersion = 2; }, false, false},
        {"automatic version 2", [](SessionReady& r) { r.windowsAutomaticVideoVersion = 2; }, false, false},
        {"settings version 1", [](SessionReady& r) { r.windowsAutomaticVideoSettingsVersion = 1; }, false, false},
        {"long edge 2560", [](SessionReady& r) { r.windowsAutomaticVideoMaxLongEdge = 2560; }, false, false},
        {"no feedback version", [](SessionReady& r) { r.windowsAutomaticVideoFeedbackVersion.reset(); }, false, false},
        {"fixed video 2", [](SessionReady& r) { r.windowsFixedVideoVersion = 2; }, false, false},
        {"fixed video 1", [](SessionReady& r) { r.windowsFixedVideoVersion = 1; }, false, true},
        {"fixed video absent", [](SessionReady&) {}, false, true},
        {"deadline 1 agreed", [](SessionReady& r) { r.windowsRealtimeKeyframeDeadlineVersion = 1; }, true, true},
        {"deadline 1 not agreed", [](SessionReady& r) { r.windowsRealtimeKeyframeDeadlineVersion = 1; }, false, false},
        {"deadline 2", [](SessionReady& r) { r.windowsRealtimeKeyframeDeadlineVersion = 2; }, true, false},
        {"deadline agreed, absent", [](SessionReady&) {}, true, false},
    };
    for (const auto& row : rows) {
        auto r = realtime();
        row.change(r);
        EXPECT_EQ(r.fitsMode("realtimeHEVC", true, row.deadlineAccepted), row.fits) << row.name;
    }
    // Another mode: no realtime key at all, and no deadline agreed.
    auto standard = Fixture::ready();
    EXPECT_TRUE(standard.fitsMode("standard", false, false));
    EXPECT_TRUE(standard.fitsMode("sillWebRTC", false, false));
    EXPECT_FALSE(standard.fitsMode("standard", false, true));
    standard.windowsRealtimeKeyframeDeadlineVersion = 2;
    EXPECT_FALSE(standard.fitsMode("standard", false, false));
    EXPECT_FALSE(standard.fitsMode("realtimeHEVC", true, true));
}

TEST(WindowsModeChecks, HelloFrameRate) {
    struct Row { std::int64_t mode, screen; bool lowPower; std::int64_t want; };
    const Row rows[] = {
        {120, 120, false, 120}, {120, 120, true, 60}, {60, 90, false, 60}, {120, 90, false, 60},
        {24, 120, false, 30},   {120, 24, false, 30}, {90, 144, false, 60}, {240, 240, false, 120},
        {60, 60, true, 60},     {0, 60, false, 30},
    };
    for (const auto& r : rows)
        EXPECT_EQ(windowsHelloFrameRate(r.mode, r.screen, r.lowPower), r.want) << r.mode << "/" << r.screen << "/" << r.lowPower;
}

TEST(WindowsModeChecks, AutomaticCeilingEdges) {
    using Ceiling = std::optional<std::pair<std::int64_t, std::int64_t>>;
    auto r = Fixture::ready();
    r.windowsAutomaticVideoVersion = 1;
    r.windowsAutomaticVideoSettingsVersion = 2;
    r.windowsAutomaticVideoMaxLongEdge = 3840;
    r.windowsAutomaticVideoMaxBitrate = 20'000'000;
    EXPECT_EQ(r.automaticVideoCeiling("sillWebRTC"), std::nullopt) << "20,000,000 without S2";
    r.windowsAutomaticVideoMaxBitrate = 30'000'000;
    EXPECT_EQ(r.automaticVideoCeiling("sillWebRTC"), Ceiling({3840, 30'000'000}));
    EXPECT_EQ(r.automaticVideoCeiling("realtimeHEVC"), std::nullopt);
    r.windowsS2Version = 1;
    EXPECT_EQ(r.automaticVideoCeiling("sillWebRTC"), Ceiling({3840, 30'000'000})) << "any S2 version";
    r.windowsAutomaticVideoMaxBitrate = 100'000'000;
    EXPECT_EQ(r.automaticVideoCeiling("realtimeHEVC"), std::nullopt) << "no HEVC settings version";
    r.windowsRealtimeHEVCSettingsVersion = 1;
    EXPECT_EQ(r.automaticVideoCeiling("realtimeHEVC"), Ceiling({3840, 100'000'000}));
    r.windowsRealtimeHEVCSettingsVersion = 2;
    EXPECT_EQ(r.automaticVideoCeiling("realtimeHEVC"), std::nullopt);
    r.windowsAutomaticVideoMaxLongEdge = 2560;
    r.windowsAutomaticVideoMaxBitrate = 20'000'000;
    for (const char* mode : {"sillWebRTC", "realtimeHEVC", "s2", "testS", "standard"})
        EXPECT_EQ(r.automaticVideoCeiling(mode), std::nullopt) << mode;
    r.windowsAutomaticVideoMaxLongEdge = 3840;
    r.windowsRealtimeHEVCSettingsVersion = 1;
    for (const char* mode : {"s2", "testS", "standard"})
        for (std::int64_t bits : {20'000'000, 30'000'000, 100'000'000}) {
            r.windowsAutomaticVideoMaxBitrate = bits;
            EXPECT_EQ(r.automaticVideoCeiling(mode), std::nullopt) << mode << " " << bits;
        }
}
