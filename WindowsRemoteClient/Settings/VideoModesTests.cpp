/*
 * Runs tables of cases through the mode titles, the validity rules, the JSON coding and the
 * options derived from a host's lists. The host lists are optional, so a row can tell a list that
 * was never sent from an empty one. Results are compared as whole lists, which makes their order
 * part of the expectation. The title test installs a localisation table and has to remove it again
 * for the tests that follow.
 */
#include "WindowsRemoteClient/Protocol/VideoSettings.h"
#include "WindowsRemoteClient/Settings/VideoModes.h"

#include "Platform/Core/Localization.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;
using List = std::vector<std::int64_t>;
using OptList = std::optional<List>;
constexpr std::int64_t Mb = 1'000'000;

TEST(WindowsVideoModes, StreamModesAndTitles) {
    struct Row { const char* mode; bool stream; const char* title; };
    // A title says nothing about validity: "standard" and "S2" are not stream modes but still get
    // the fallback title.
    const Row rows[] = {
        {"s2", true, "일반 모드"},          {"testS", true, "저지연 모드"},      {"realtimeHEVC", true, "저지연 모드"},
        {"sillWebRTC", true, "최고화질 모드"}, {"standard", false, "최고화질 모드"}, {"S2", false, "최고화질 모드"},
        {"", false, "최고화질 모드"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(isStreamVideoMode(r.mode), r.stream) << r.mode;
        EXPECT_EQ(videoModeTitle(r.mode), r.title) << r.mode;
    }
    // The title goes through the localisation table with the Korean text as key.
    Platform::setLocalizationTable([](std::string_view k) { return k == "일반 모드" ? std::string("Normal") : ""; });
    EXPECT_EQ(videoModeTitle("s2"), "Normal");
    // The table answers this key with an empty string, and the title then falls back to the key
    // itself.
    EXPECT_EQ(videoModeTitle("testS"), "저지연 모드");
    Platform::setLocalizationTable(nullptr);
}

TEST(WindowsVideoPresets, Validity) {
    struct Row { std::int64_t edge, fps, bitrate; bool manual, automatic; };
    // The two rule sets overlap without either containing the other: 3200 at 90 passes as manual
    // only, 1920 with 400 Mbps as automatic only, and 960 at 30 with 5 Mbps as both. Manual
    // bitrates are no plain range, since 4 Mbps fails while 3 and 10 pass.
    const Row rows[] = {
        {3200, 90, 3 * Mb, true, false},    {3200, 60, 20 * Mb, true, false},   {1920, 60, 400 * Mb, false, true},
        {3200, 60, 10 * Mb, true, false},   {1920, 25, 10 * Mb, false, false},  {4096, 120, 100 * Mb, true, false},
        {3840, 15, 150 * Mb, false, true},  {960, 30, 5 * Mb, true, true},      {1920, 60, 4 * Mb, false, false},
        {1000, 60, 10 * Mb, false, false},  {1920, 0, 10 * Mb, false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(WindowsVideoSettings::isValid(r.edge, r.fps, r.bitrate), r.manual) << r.edge << "/" << r.fps << "/" << r.bitrate;
        EXPECT_EQ(WindowsAutomaticVideoLimits::isValid(r.edge, r.fps, r.bitrate), r.automatic)
            << r.edge << "/" << r.fps << "/" << r.bitrate;
    }
}

TEST(WindowsVideoPresets, JsonCoding) {
    // The unknown key "extra" is ignored, and a missing displayID decodes as none.
    auto s = WindowsVideoSettings::decode(R"({"longEdge":1920,"fps":60,"bitrate":10000000,"extra":1})");
    EXPECT_EQ(s, (WindowsVideoSettings{1920, 60, 10'000'000, std::nullopt}));
    // The bytes are copied within this one statement, so the pointer from encode() need not
    // outlive it.
    auto text = std::string(reinterpret_cast<const char*>(s.encode().data()), s.encode().size());
    // A display that is not set leaves its key out of the JSON altogether; it is not written as
    // null.
    EXPECT_EQ(text.find("displayID"), std::string::npos) << text;

    // 4294967295 is the largest unsigned 32-bit value, so reading the display through a signed
    // 32-bit type would fail here.
    auto d = WindowsVideoSettings::decode(R"({"longEdge":3840,"fps":30,"bitrate":5000000,"displayID":4294967295})");
    EXPECT_EQ(d.displayID, std::optional<std::uint32_t>(4'294'967'295u));
    EXPECT_EQ(WindowsVideoSettings::decode(d.encode()), d);
    EXPECT_NE(d, (WindowsVideoSettings{3840, 30, 5'000'000, std::nullopt}));
    // The display takes part in equality, and the stored value must match neither none nor 0.
    EXPECT_NE(d, (WindowsVideoSettings{3840, 30, 5'000'000, 0u}));

    // Refused in turn: a missing fps, a number written as 60.0, a negative display and an array in
    // place of the object.
    for (const char* bad : {R"({"longEdge":1920,"bitrate":10000000})", R"({"longEdge":1920,"fps":60.0,"bitrate":1})",
                            R"({"longEdge":1920,"fps":60,"bitrate":1,"displayID":-1})", R"([1920,60,1])"})
        EXPECT_THROW(WindowsVideoSettings::decode(bad), DecodingError) << bad;

    // Neither the order of the keys nor the unknown "x" matters, but leaving out bitrate, as
    // below, throws.
    auto l = WindowsAutomaticVideoLimits::decode(R"({"bitrate":20000000,"fps":60,"longEdge":2560,"x":"y"})");
    EXPECT_EQ(l, (WindowsAutomaticVideoLimits{2560, 60, 20'000'000}));
    EXPECT_EQ(WindowsAutomaticVideoLimits::decode(l.encode()), l);
    EXPECT_THROW(WindowsAutomaticVideoLimits::decode(R"({"longEdge":2560,"fps":60})"), DecodingError);

    // The seam records the facade and the Mac viewer use.
    auto seam = d.toInterface();
    EXPECT_EQ(seam.longEdge, 3840);
    EXPECT_EQ(seam.displayID, std::optional<std::uint32_t>(4'294'967'295u));
    // Converting to the seam record and back must lose nothing, the display included.
    EXPECT_EQ(WindowsVideoSettings::from(seam), d);
    EXPECT_EQ(WindowsAutomaticVideoLimits::from(l.toInterface()), l);
}

TEST(WindowsVideoOptions, HostFrameRates) {
    struct Row { OptList host; List want; };
    // An absent list gives the three built-in rates, an empty one gives none. Five rates is the
    // longest list accepted, and it comes back sorted. The six-entry row fails on its length and
    // also on the unsupported 24.
    const Row rows[] = {
        {std::nullopt, {30, 60, 120}},
        {List{120, 30}, {30, 120}},
        {List{30, 30}, {}},
        {List{15, 30, 60, 90, 120, 24}, {}},
        {List{120, 90, 60, 30, 15}, {15, 30, 60, 90, 120}},
        {List{24}, {}},
        {List{60, 24}, {}},
        {List{}, {}},
    };
    for (const auto& r : rows) EXPECT_EQ(hostFrameRateOptions(r.host), r.want);
}

TEST(WindowsVideoOptions, RealtimeFrameRates) {
    struct Row { OptList host; std::int64_t screen; bool lowPower; List want; };
    // A screen of 100 drops 120 but keeps 90, and one of 240 adds nothing beyond 120. With no host
    // list, low power cuts the built-in 30, 60 and 120 to 30 and 60 even on a 144 screen. The
    // repeated 30 voids the list before the cap is applied.
    const Row rows[] = {
        {List{30, 60, 120}, 120, false, {30, 60, 120}}, {List{30, 60, 120}, 120, true, {30, 60}},
        {List{30, 60, 120}, 60, false, {30, 60}},       {List{30, 60, 120}, 100, false, {30, 60}},
        {List{30, 60, 120}, 240, false, {30, 60, 120}}, {List{30, 60, 90, 120}, 100, false, {30, 60, 90}},
        {std::nullopt, 144, true, {30, 60}},            {List{30, 30}, 120, false, {}},
    };
    for (const auto& r : rows) EXPECT_EQ(realtimeFrameRateOptions(r.host, r.screen, r.lowPower), r.want) << r.screen;
}

TEST(WindowsVideoOptions, Bitrates) {
    const List defaults{5 * Mb, 10 * Mb, 15 * Mb, 20 * Mb, 30 * Mb};
    struct Row { OptList host; const char* mode; std::int64_t ceiling; List want; };
    // Outside realtimeHEVC the ceiling is ignored, even at 1, and a host list counts only if it is
    // the one exact list in ascending order. In realtimeHEVC a list is sorted or refused whole:
    // 100 Mbps over a ceiling of 30 takes 5 Mbps down with it. 3 Mbps is not allowed in that mode,
    // and the last row is accepted with seven values.
    const Row rows[] = {
        {List{3 * Mb, 5 * Mb, 10 * Mb, 15 * Mb, 20 * Mb}, "sillWebRTC", 100 * Mb, {3 * Mb, 5 * Mb, 10 * Mb, 15 * Mb, 20 * Mb}},
        {List{20 * Mb, 15 * Mb, 10 * Mb, 5 * Mb, 3 * Mb}, "sillWebRTC", 100 * Mb, defaults},
        {std::nullopt, "sillWebRTC", 100 * Mb, defaults},
        {List{}, "s2", 100 * Mb, defaults},
        {List{3 * Mb, 5 * Mb, 10 * Mb, 15 * Mb, 20 * Mb}, "s2", 1, {3 * Mb, 5 * Mb, 10 * Mb, 15 * Mb, 20 * Mb}},
        {List{100 * Mb, 5 * Mb}, "realtimeHEVC", 100 * Mb, {5 * Mb, 100 * Mb}},
        {List{100 * Mb, 5 * Mb}, "realtimeHEVC", 30 * Mb, {}},
        {List{3 * Mb}, "realtimeHEVC", 100 * Mb, {}},
        {std::nullopt, "realtimeHEVC", 100 * Mb, {}},
        {List{}, "realtimeHEVC", 100 * Mb, {}},
        {List{5 * Mb, 5 * Mb}, "realtimeHEVC", 100 * Mb, {}},
        {List{100 * Mb, 60 * Mb, 30 * Mb, 20 * Mb, 15 * Mb, 10 * Mb, 5 * Mb}, "realtimeHEVC", 100 * Mb,
         {5 * Mb, 10 * Mb, 15 * Mb, 20 * Mb, 30 * Mb, 60 * Mb, 100 * Mb}},
    };
    for (const auto& r : rows) EXPECT_EQ(bitrateOptions(r.host, r.mode, r.ceiling), r.want) << r.mode;
}

// fitted brings limits down to what the host offers and to the largest usable edge. If one of the
// three parts has no match, the whole result is none.
TEST(WindowsVideoOptions, FittedLimits) {
    using L = WindowsAutomaticVideoLimits;
    struct Row { L limits; List rates, bitrates; std::int64_t maxEdge; std::optional<L> want; };
    const List hostBits{5 * Mb, 10 * Mb, 15 * Mb, 20 * Mb, 30 * Mb};
    // In the first row the edge drops from 3840 to 2560, 60 stays, and 100 Mbps drops to the
    // host's highest, 30. In the second, the host's lowest bitrate of 5 Mbps is already above the
    // limit of 3, so nothing fits. In the row offering 24 and 120, the rate 24 is not taken
    // although it lies under the limit of 60.
    const Row rows[] = {
        {{3840, 60, 100 * Mb}, {30, 60}, hostBits, 2560, L{2560, 60, 30 * Mb}},
        {{1920, 30, 3 * Mb}, {30, 60}, {5 * Mb, 10 * Mb}, 3840, std::nullopt},
        {{1920, 60, 20 * Mb}, {30, 60}, hostBits, 900, std::nullopt},
        // Host order and duplicates change nothing; nothing rises above the limits.
        {{1920, 60, 20 * Mb}, {60, 30, 60, 120}, {30 * Mb, 10 * Mb, 10 * Mb}, 3840, L{1920, 60, 10 * Mb}},
        {{2560, 90, 400 * Mb}, {120, 24, 90}, {400 * Mb, 7 * Mb}, 3000, L{2560, 90, 400 * Mb}},
        {{2560, 60, 20 * Mb}, {24, 120}, hostBits, 3840, std::nullopt},
        {{3200, 60, 20 * Mb}, {60}, hostBits, 3840, std::nullopt}, // not valid limits
        {{1920, 60, 20 * Mb}, {}, hostBits, 3840, std::nullopt},
        {{1920, 60, 20 * Mb}, {60}, {}, 3840, std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(r.limits.fitted(r.rates, r.bitrates, r.maxEdge), r.want) << r.limits.longEdge;
}
