/*
 * Checks the ready record's limits, decoding, byte-exact encoding and intake decisions, then the
 * number parsing beneath them. Most tests start from the record built by Fixture::ready(), change
 * a field or a few, and ask either a predicate of the record or the judge helper, which supplies a
 * standard-mode input at the fixture's time. Since that starting record is itself accepted, a
 * refusal comes from the change under test. A change to the fixture's defaults can therefore alter
 * the meaning of many rows at once.
 */
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "Platform/Core/Clock.h"

#include <gtest/gtest.h>

#include <functional>

using namespace WindowsRemoteClient;
using Fixture::kNowMS;

namespace {

// These are separate copies of the texts in WindowsReadyIntake, so a change of wording there fails
// these tests until the copy is changed too.
constexpr const char* kSharing = "컴퓨터 공유 상태를 확인하지 못했습니다.";
constexpr const char* kSettings = "컴퓨터의 영상 설정 규격이 일치하지 않습니다.";
constexpr const char* kVideoSession = "영상 세션 정보가 일치하지 않습니다.";

// Runs the intake with defaults that let the fixture's record through. The optional callback sets
// just the part of the input a case is about; an empty std::function tests false and is skipped.
WindowsReadyIntake::Decision judge(const SessionReady& r, std::function<void(WindowsReadyIntake::Input&)> adjust = {}) {
    // Only the reference member is initialized here. Everything else keeps its default: no current
    // record, no keyboard pair, no held offer, no retired tracks and nothing accepted.
    WindowsReadyIntake::Input in{r};
    in.requestedMode = "standard";
    in.viewerNowMS = kNowMS;
    // Runs after the defaults are set, so a case can replace the mode or the time as well.
    if (adjust) adjust(in);
    return WindowsReadyIntake::judge(in);
}
// Returns an empty string for Drop and Take. Comparing the result with one of the texts above
// therefore checks both that the decision is Fail and that it carries that reason.
std::string failText(const WindowsReadyIntake::Decision& d) {
    auto* f = std::get_if<WindowsReadyIntake::Fail>(&d);
    // The text is copied into the result, so it stays valid when the decision passed in is a
    // temporary.
    return f ? f->text : "";
}

// Builds strings whose byte count is the character's size times n: "가" takes 3 bytes in UTF-8, so
// 34 of them make 102. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

} // namespace

// Every row is checked twice, through the two predicates and through the intake, so the test also
// fails if judge stops applying one of them.
TEST(WindowsSessionReady, BoundariesOfValidityAndUsability) {
    struct Row {
        const char* name;
        std::function<void(SessionReady&)> change;
        bool accepted;
    };
    // Limits come in pairs, the last accepted value and the first refused one: 100 and 101 bytes,
    // 32 and 33 displays, 86,400,000 and 86,400,001 ms. The Hangul row would pass if characters
    // were counted, since 34 is below 100, but its 102 bytes are refused.
    const std::vector<Row> rows = {
        {"track of 100 bytes", [](SessionReady& r) { r.videoTrackID = std::string(100, 't'); }, true},
        {"track of 101 bytes", [](SessionReady& r) { r.videoTrackID = std::string(101, 't'); }, false},
        {"34 Hangul syllables are 102 bytes", [](SessionReady& r) { r.videoTrackID = repeat("가", 34); }, false},
        {"empty track", [](SessionReady& r) { r.videoTrackID.clear(); }, false},
        {"32 displays", [](SessionReady& r) { r.displays.assign(32, r.displays[0]); }, true},
        {"33 displays", [](SessionReady& r) { r.displays.assign(33, r.displays[0]); }, false},
        {"no displays", [](SessionReady& r) { r.displays.clear(); }, true},
        {"a day ahead", [](SessionReady& r) { r.hostTimestampMS = kNowMS + 86'400'000; }, true},
        {"a day behind", [](SessionReady& r) { r.hostTimestampMS = kNowMS - 86'400'000; }, true},
        {"a day and 1 ms ahead", [](SessionReady& r) { r.hostTimestampMS = kNowMS + 86'400'001; }, false},
        {"a day and 1 ms behind", [](SessionReady& r) { r.hostTimestampMS = kNowMS - 86'400'001; }, false},
        {"pixel width 1", [](SessionReady& r) { r.geometry.pixelWidth = 1; }, false},
        {"pixel width 16385", [](SessionReady& r) { r.geometry.pixelWidth = 16385; }, false},
        {"pixel width 16384", [](SessionReady& r) { r.geometry.pixelWidth = 16384; }, true},
        {"screenLocked missing", [](SessionReady& r) { r.screenLocked.reset(); }, false},
        {"screenLocked true", [](SessionReady& r) { r.screenLocked = true; }, false},
    };
    for (const auto& row : rows) {
        // A fresh record for each row, so no change carries over into the next one.
        SessionReady r = Fixture::ready();
        row.change(r);
        // Joined into one result, so a row does not tell which of the two refused; the lock rows
        // concern usability, the time rows validity.
        const bool ok = r.isValid(kNowMS) && r.isUsable();
        EXPECT_EQ(ok, row.accepted) << row.name;
        auto d = judge(r);
        // An accepted row must end in Take, not merely avoid Fail, so a Drop would be reported
        // too.
        if (row.accepted) EXPECT_TRUE(std::holds_alternative<WindowsReadyIntake::Take>(d)) << row.name;
        else EXPECT_EQ(failText(d), kSharing) << row.name;
    }
    // screenLocked written as null reads as missing.
    auto text = Fixture::ready().encode();
    // encode() returns a byte container, copied into a string here so that it can be searched and
    // edited.
    std::string json(text.begin(), text.end());
    // The replaced text is exactly 20 characters long: 14 for the quoted key, 1 for the colon and
    // 5 for false. If the fixture stopped writing it in this form, find would return npos and
    // replace would throw.
    json.replace(json.find("\"screenLocked\":false"), 20, "\"screenLocked\":null");
    EXPECT_FALSE(SessionReady::decode(json).isUsable());
}

TEST(WindowsSessionReady, ValidityReadsTheInstalledWallClock) {
    // Must be in place before the time is read below, so that the record's timestamp and the check
    // use the same controlled clock.
    Platform::ScopedVirtualClock clock;
    SessionReady r = Fixture::ready();
    // The clock gives seconds and the record holds milliseconds, hence the factor of 1000.
    r.hostTimestampMS = Platform::wallSecondsSince1970() * 1000;
    EXPECT_TRUE(r.isValid());
    // The record stays put while the clock moves on, leaving it 86,400,001 ms behind: one
    // millisecond past the allowed day.
    clock->stepWall(Platform::milliseconds(86'400'001));
    EXPECT_FALSE(r.isValid());
}

// Calls isUsable directly, without time or intake, so each result depends on the rights and
// version keys alone.
TEST(WindowsSessionReady, UsabilityChecks) {
    struct Row {
        const char* name;
        std::function<void(SessionReady&)> change;
        bool usable;
    };
    // Many rows come as a right without its version key, with an unsupported version, and with the
    // right one. Curtain shows the full set: absent fails, 2 fails, 1 passes, and supportsCurtain
    // false needs no version. So a higher number does not count as support for version 1.
    const std::vector<Row> rows = {
        {"keyboard 3", [](SessionReady& r) { r.windowsKeyboardVersion = 3; }, false},
        {"keyboard -1", [](SessionReady& r) { r.windowsKeyboardVersion = -1; }, false},
        {"extension 1 with keyboard 1", [](SessionReady& r) { r.windowsKeyboardVersion = 1, r.windowsKeyboardExtensionVersion = 1; }, false},
        {"extension 1 with keyboard 2", [](SessionReady& r) { r.windowsKeyboardVersion = 2, r.windowsKeyboardExtensionVersion = 1; }, true},
        {"extension 2 with keyboard 2", [](SessionReady& r) { r.windowsKeyboardVersion = 2, r.windowsKeyboardExtensionVersion = 2; }, false},
        {"extension 0 keyboard absent", [](SessionReady& r) { r.windowsKeyboardExtensionVersion = 0; }, true},
        {"extension 0 keyboard 0", [](SessionReady& r) { r.windowsKeyboardVersion = 0, r.windowsKeyboardExtensionVersion = 0; }, true},
        {"extension 0 keyboard 1", [](SessionReady& r) { r.windowsKeyboardVersion = 1, r.windowsKeyboardExtensionVersion = 0; }, true},
        {"extension 0 keyboard 2", [](SessionReady& r) { r.windowsKeyboardVersion = 2, r.windowsKeyboardExtensionVersion = 0; }, true},
        {"view false", [](SessionReady& r) { r.capabilities.view = false; }, false},
        {"fileRead, media 1 without the library", [](SessionReady& r) { r.capabilities.fileRead = true, r.windowsMediaVersion = 1; }, false},
        {"fileRead, media 1 and file transfer 1",
         [](SessionReady& r) { r.capabilities.fileRead = true, r.windowsMediaVersion = 1, r.windowsFileTransferVersion = 1; }, true},
        {"fileRead, media 1 with the library",
         [](SessionReady& r) { r.capabilities.fileRead = true, r.windowsMediaVersion = 1, r.supportsMediaLibrary = true; }, true},
        {"fileWrite without file transfer", [](SessionReady& r) { r.capabilities.fileWrite = true; }, false},
        {"fileWrite with file transfer 2", [](SessionReady& r) { r.capabilities.fileWrite = true, r.windowsFileTransferVersion = 2; }, false},
        {"fileWrite with file transfer 1", [](SessionReady& r) { r.capabilities.fileWrite = true, r.windowsFileTransferVersion = 1; }, true},
        {"clipboard without interaction", [](SessionReady& r) { r.capabilities.clipboard = true; }, false},
        {"clipboard with interaction 1", [](SessionReady& r) { r.capabilities.clipboard = true, r.windowsInteractionVersion = 1; }, true},
        {"curtain without its version", [](SessionReady& r) { r.supportsCurtain = true; }, false},
        {"curtain with version 2", [](SessionReady& r) { r.supportsCurtain = true, r.windowsCurtainVersion = 2; }, false},
        {"curtain with version 1", [](SessionReady& r) { r.supportsCurtain = true, r.windowsCurtainVersion = 1; }, true},
        {"curtain false needs no version", [](SessionReady& r) { r.supportsCurtain = false; }, true},
        {"control and audio need no version", [](SessionReady& r) { r.capabilities.control = r.capabilities.audio = true; }, true},
    };
    for (const auto& row : rows) {
        SessionReady r = Fixture::ready();
        row.change(r);
        EXPECT_EQ(r.isUsable(), row.usable) << row.name;
    }
}

TEST(WindowsSessionReady, DecodingIsStrictAboutTypes) {
    // The lambda keeps the encoded bytes in one variable, because begin and end must come from the
    // same container; two separate encode() calls would give iterators of different objects.
    const std::string base = [] {
        auto b = Fixture::ready().encode();
        return std::string(b.begin(), b.end());
    }();
    // Cuts off the closing brace and appends a member, so {"a":1} with "b":2 becomes
    // {"a":1,"b":2}. If the key is already there, the appended one counts, because the last of
    // repeated keys is read.
    auto with = [&](const std::string& extra) { return base.substr(0, base.size() - 1) + "," + extra + "}"; };
    EXPECT_EQ(SessionReady::decode(with(R"("desktopInputVersion":1)")).desktopInputVersion, 1);
    // Whole numbers are judged by how they are written: 1.0 and 1e0 equal 1 but are refused for an
    // integer key. Numbers and strings do not turn into booleans, and one bad element or nested
    // object fails the whole record.
    for (const char* bad : {R"("desktopInputVersion":"1")", R"("desktopInputVersion":1.5)", R"("desktopInputVersion":1.0)",
                            R"("desktopInputVersion":1e0)", R"("supportsGamepad":1)", R"("supportsGamepad":"true")",
                            R"("windowsVideoFrameRates":[60,30.5])", R"("windowsAdvancedVideo":{"codec":"hevc","pixelFormat":"nv12","adapter":"a","fields":[],"configuration":{}})"})
        EXPECT_THROW(SessionReady::decode(with(bad)), DecodingError) << bad;
    // Unknown keys are skipped; hostTimestampMS takes any number.
    auto r = SessionReady::decode(with(R"("aKeyFromANewerPC":{"x":[1,2]},"hostTimestampMS":1800000000000.5)"));
    // The base already holds a timestamp, so this also shows the appended one winning. A double
    // represents the half exactly at this size, which makes the exact comparison sound.
    EXPECT_EQ(r.hostTimestampMS, 1800000000000.5);
    // The required keys are read first: a bad optional key is not the reason given.
    try {
        // Holds two faults at once: s1ReportVersion has the wrong type and hostTimestampMS is
        // missing. Reading in table order would have blamed the first.
        SessionReady::decode(R"({"s1ReportVersion":"x","videoTrackID":"v"})");
        // Reached only if decode returns without throwing, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_NE(std::string(e.what()).find("hostTimestampMS"), std::string::npos) << e.what();
    }
    for (const char* key : {"hostTimestampMS", "videoTrackID", "displays", "geometry", "capabilities"}) {
        // Parsed anew for each key, so each pass has exactly one of the required keys missing.
        auto j = parseJson(base);
        // Has to be a reference: erasing from a copy would leave j complete and nothing would be
        // thrown.
        auto& obj = j.asObject();
        std::erase_if(obj, [&](const auto& m) { return m.first == key; });
        // Decodes from the parsed tree rather than from text, so the edited object needs no
        // encoding first.
        EXPECT_THROW(Wire::decodeValue<SessionReady>(j), DecodingError) << key;
    }
}

// Decodes a record with every key of the table present, encodes it and compares the bytes. A key
// missing from the table would be skipped as unknown on reading and so be absent from the output,
// which makes this test catch a forgotten entry as well as a moved one.
TEST(WindowsSessionReady, EncodesEveryKeyInTableOrderAndRoundTripsBytes) {
    // The keys must stand in the order of wireFields, nested records included, without any spaces,
    // as the output is compared byte for byte. A new key has to be inserted here at its place in
    // the table.
    const std::string json = std::string(R"({"s1ReportVersion":1,"hostTimestampMS":1800000000000,"videoTrackID":"v",)") +
        R"("displays":[{"id":1,"name":"M","width":1920,"height":1080}],)" +
        R"("geometry":{"epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","displayID":1,"originX":-1920,"originY":0.5,"logicalWidth":1920,"logicalHeight":1080,"pixelWidth":3840,"pixelHeight":2160},)" +
        R"("capabilities":{"view":true,"control":true,"audio":false,"clipboard":true,"fileRead":true,"fileWrite":false},)" +
        R"("screenLocked":false,"supportsSessionEnd":true,"desktopInputVersion":1,"supportsGamepad":true,)" +
        R"("windowsKeyboardVersion":2,"windowsKeyboardExtensionVersion":1,"windowsSessionModesVersion":1,)" +
        R"("windowsViewerActivityVersion":1,"windowsConfigurationVersion":2,"windowsInteractionVersion":1,)" +
        R"("windowsCurtainVersion":1,"windowsAudioControlVersion":1,"windowsAudioOutputVersion":1,)" +
        R"("windowsAudioOutputAvailable":true,"windowsVideoStatisticsVersion":1,"windowsMediaVersion":1,)" +
        R"("windowsFileTransferVersion":1,"windowsFileTransferResumeVersion":1,"windowsTextFocusVersion":1,)" +
        R"("windowsVideoFrameRates":[30,60],"windowsVideoBitrates":[10000000],"windowsInputClockVersion":1,)" +
        R"("windowsFrameTimingVersion":1,"windowsAutomaticVideoVersion":1,"windowsAutomaticVideoSettingsVersion":2,)" +
        R"("windowsBitrateAutoOnlyVersion":1,"windowsAdvancedVideoVersion":1,"windowsAdvancedTransportVersion":1,)" +
        R"("windowsComparisonVersion":1,"windowsComparisonPersistentVersion":1,)" +
        R"("windowsAdvancedVideo":{"codec":"hevc","pixelFormat":"nv12","adapter":"GPU","encoderName":"E","fields":{"gopFrames":{"supported":true,"modifiable":true,"current":120,"defaultValue":120,"defaultState":"default","minimum":1,"maximum":600,"step":1,"values":[]},"rateControl":{"supported":true,"modifiable":true,"values":[0,1,4]},"qualityVsSpeed":{"values":[]},"quality":{"supported":false,"values":[]},"chunkBytes":{"supported":true,"modifiable":true,"minimum":1024,"maximum":16384,"step":4,"values":[]}},"configuration":{"displayID":1,"longEdge":1920,"fps":60,"bitrate":20000000,"automatic":true,"fixedVideo":false,"automaticMaxLongEdge":3840}},)" +
        R"("windowsFixedVideoVersion":1,"windowsAutomaticVideoMaxLongEdge":3840,"windowsAutomaticVideoMaxBitrate":20000000,)" +
        R"("windowsAutomaticVideoFeedbackVersion":1,"windowsS2Version":1,"windowsPenVersion":1,"windowsChromaVersion":1,)" +
        R"("windowsRealtimeHEVCSettingsVersion":1,"windowsRealtimeKeyframeDeadlineVersion":1,)" +
        R"("windowsNativeGamepadAvailable":false,"windowsKeyboardMouseGamepadAvailable":true,"windowsDisplayFitVersion":1,)" +
        R"("windowsDesktopScaleVersion":2,"supportsMiddleMouse":true,"supportsInputSourceToggle":true,)" +
        R"("supportsImmediateClicks":true,"supportsDisplayFit":true,"supportsDesktopScale":true,"supportsVideoTiming":true,)" +
        R"("supportsMediaLibrary":true,"supportsCurtain":true,"embeddedCursor":false,"curtainActive":false,"macFileRead":true,)" +
        R"("preparedDisplayFit":{"selection":{"width":1920,"height":1080,"enabled":true},"result":"matched"}})";
    const auto r = SessionReady::decode(json);
    const auto again = r.encode();
    // The comparison also fixes how numbers are written: hostTimestampMS is a double yet comes
    // back as 1800000000000 without a fraction, while originY keeps its 0.5.
    EXPECT_EQ(std::string(again.begin(), again.end()), json);
    // ASSERT and not EXPECT, because the next line dereferences the optional and must not run when
    // it is empty.
    ASSERT_TRUE(r.windowsAdvancedVideo);
    EXPECT_EQ(r.windowsAdvancedVideo->encoderName, "E");
    // Mixed-case UUIDs read; they are written upper case.
    std::string lower = json;
    // Lowers the first 18 characters of the UUID and leaves the rest in upper case, which gives
    // the mixed form. Equal output then shows that the case of the input does not survive
    // encoding.
    lower.replace(lower.find("E621E1F8-C36C-495A"), 18, "e621e1f8-c36c-495a");
    EXPECT_EQ(SessionReady::decode(lower).encode(), again);
}

TEST(WindowsSessionReady, IntakeDecisions) {
    using T = WindowsReadyIntake::Take;
    // The starting record grants none of the special contracts and names the track "video-1"; the
    // cases below depend on both.
    const auto base = Fixture::ready();
    // Contract breaches, one per mode.
    {
        auto r = base;
        // S2 was accepted but the record does not carry windowsS2Version, so the two sides
        // disagree.
        EXPECT_EQ(failText(judge(r, [](auto& in) { in.accepted.s2Accepted = true, in.requestedMode = "sillWebRTC"; })), kSettings);
        r.windowsS2Version = 1;
        // The reverse case: the record now carries version 1 while the input has accepted nothing.
        EXPECT_EQ(failText(judge(r)), kSettings) << "S2 granted without being accepted";
        // Both sides agree, so the same record is taken; the refusals above came from the
        // disagreement alone.
        EXPECT_TRUE(std::holds_alternative<T>(judge(r, [](auto& in) { in.accepted.s2Accepted = true, in.requestedMode = "sillWebRTC"; })));
    }
    {
        auto r = base;
        // Shared by several cases. It leaves the deadline unaccepted, so a case that needs it adds
        // it on top.
        auto realtime = [](auto& in) { in.requestedMode = "realtimeHEVC", in.accepted.realtimeHEVCSettingsAccepted = true; };
        EXPECT_EQ(failText(judge(r, realtime)), kSettings);
        // Everything the real-time mode asks for at once. The long edge 3840 and the bitrate
        // 100,000,000 are the pair that automaticVideoCeiling recognizes for this mode.
        r.windowsRealtimeHEVCSettingsVersion = 1, r.windowsConfigurationVersion = 2, r.windowsAutomaticVideoVersion = 1,
        r.windowsAutomaticVideoSettingsVersion = 2, r.windowsAutomaticVideoMaxLongEdge = 3840,
        r.windowsAutomaticVideoMaxBitrate = 100'000'000, r.windowsAutomaticVideoFeedbackVersion = 1;
        EXPECT_TRUE(std::holds_alternative<T>(judge(r, realtime)));
        // The very record just taken fails once the default input asks for "standard" with nothing
        // accepted.
        EXPECT_EQ(failText(judge(r)), kSettings) << "real-time settings in the standard mode";
        // The key was absent in the accepted case above, so absent passes and 2 does not; it is
        // then set to 1 for the remaining cases, the last of which is taken.
        r.windowsFixedVideoVersion = 2;
        EXPECT_EQ(failText(judge(r, realtime)), kSettings);
        r.windowsFixedVideoVersion = 1;
        r.windowsRealtimeKeyframeDeadlineVersion = 1;
        EXPECT_EQ(failText(judge(r, realtime)), kSettings) << "deadline granted without being accepted";
        // Adds the deadline to the accepted contracts, which is the one difference from the
        // failing call before it.
        EXPECT_TRUE(std::holds_alternative<T>(judge(r, [&](auto& in) {
            realtime(in);
            in.accepted.realtimeKeyframeDeadlineAccepted = true;
        })));
    }
    // A retired track is dropped; so is what the negotiated modes do not admit.
    std::set<std::string> retired{"video-1"};
    // The input keeps just a pointer to the set, which lives until the end of the test and so
    // outlasts the call.
    EXPECT_TRUE(std::holds_alternative<WindowsReadyIntake::Drop>(judge(base, [&](auto& in) { in.retiredTracks = &retired; })));
    // Dropped because the starting record has no windowsSessionModesVersion; the next block sets
    // it to 1 and the same input is taken.
    EXPECT_TRUE(std::holds_alternative<WindowsReadyIntake::Drop>(judge(base, [](auto& in) { in.modes.negotiated = true; })));
    {
        auto r = base;
        r.windowsSessionModesVersion = 1;
        EXPECT_TRUE(std::holds_alternative<T>(judge(r, [](auto& in) { in.modes.negotiated = true; })));
        // The record itself is acceptable here, so it is the viewer's own state that drops it. The
        // result is Drop and not Fail: no error text arises for a record that comes at the wrong
        // moment.
        EXPECT_TRUE(std::holds_alternative<WindowsReadyIntake::Drop>(
            judge(r, [](auto& in) { in.modes.negotiated = true, in.modes.screenOnOrAsked = false; })));
        EXPECT_TRUE(std::holds_alternative<WindowsReadyIntake::Drop>(
            judge(r, [](auto& in) { in.modes.negotiated = true, in.modes.videoPausedAfterFailure = true; })));
    }
    // Another keyboard pair after the first record.
    EXPECT_EQ(failText(judge(base, [](auto& in) { in.keyboardPair = WindowsKeyboardPair{2, 1}; })), kSharing);
    {
        // The starting record declares no keyboard keys, so this passes because absent counts as
        // 0. Against {2, 1} the same record failed.
        auto d = judge(base, [](auto& in) { in.keyboardPair = WindowsKeyboardPair{0, 0}; });
        ASSERT_TRUE(std::holds_alternative<T>(d));
        // The extra parentheses keep the comma inside the braces from being read as a separator of
        // macro arguments.
        EXPECT_EQ(std::get<T>(d).keyboardPair, (WindowsKeyboardPair{0, 0}));
    }
    // The held offer names another track.
    EXPECT_EQ(failText(judge(base, [](auto& in) { in.heldOfferTrackID = "video-2"; })), kVideoSession);
    // The same track name as in the record, so the check passes; the failing case above differs
    // from it in the name alone.
    EXPECT_TRUE(std::holds_alternative<T>(judge(base, [](auto& in) { in.heldOfferTrackID = "video-1"; })));
}

TEST(WindowsSessionReady, IntakeReleasesHeldInputOnANewEpochOnly) {
    // Inputs and expected result for preserveGamepad. The gamepad value is optional so that
    // "absent" can be tested apart from false.
    struct Row {
        bool control;
        std::optional<bool> gamepad;
        bool preserve;
    };
    // Both conditions must hold: control with gamepad true preserves it, while gamepad false,
    // gamepad absent or no control does not.
    for (const Row& row : std::vector<Row>{{true, true, true}, {true, false, false}, {true, std::nullopt, false}, {false, true, false}}) {
        auto r = Fixture::ready();
        r.capabilities.control = row.control;
        r.supportsGamepad = row.gamepad;
        r.windowsFileTransferResumeVersion = 1;
        // std::get throws if the decision is not a Take, so a refused record ends the test here
        // rather than giving misleading results below. No current record is passed, which makes
        // this the first one of the session.
        auto first = std::get<WindowsReadyIntake::Take>(judge(r));
        EXPECT_TRUE(first.releaseAll);
        EXPECT_TRUE(first.forgetInputSourceStatus);
        EXPECT_EQ(first.preserveGamepad, row.preserve) << row.control;
        // The rights must be those of this record, including the resume version set above.
        EXPECT_EQ(first.rights.capabilities, r.capabilities);
        EXPECT_EQ(first.rights.windowsFileTransferResumeVersion, 1);
    }
    const auto current = Fixture::ready();
    // Shares its epoch with the current record and differs in one right. The expectations separate
    // the two effects: held input stays, yet the rights follow the newer record.
    auto same = Fixture::ready();
    same.capabilities.audio = false;
    auto sameTake = std::get<WindowsReadyIntake::Take>(judge(same, [&](auto& in) { in.current = &current; }));
    EXPECT_FALSE(sameTake.releaseAll);
    EXPECT_FALSE(sameTake.forgetInputSourceStatus);
    EXPECT_FALSE(sameTake.rights.capabilities.audio);
    auto moved = Fixture::ready();
    // The epoch alone changes, which is enough to ask for releaseAll even though a current record
    // exists.
    moved.geometry.epoch = Fixture::kOtherEpoch;
    EXPECT_TRUE(std::get<WindowsReadyIntake::Take>(judge(moved, [&](auto& in) { in.current = &current; })).releaseAll);
    // A refused record carries no rights at all.
    auto refused = Fixture::ready();
    refused.capabilities.fileWrite = true; // without file transfer: not usable
    EXPECT_FALSE(std::holds_alternative<WindowsReadyIntake::Take>(judge(refused)));
}

TEST(WindowsSessionReady, AutomaticVideoCeiling) {
    using Ceiling = std::optional<std::pair<std::int64_t, std::int64_t>>;
    // Sets the three fields common to all ceilings and leaves the bitrate unset, since that is
    // what tells the variants apart.
    auto base = [] {
        auto r = Fixture::ready();
        r.windowsAutomaticVideoVersion = 1;
        r.windowsAutomaticVideoSettingsVersion = 2;
        r.windowsAutomaticVideoMaxLongEdge = 3840;
        return r;
    };
    auto s2 = base();
    // 20,000,000 goes together with windowsS2Version 1; further down the same record without that
    // version gives nothing.
    s2.windowsS2Version = 1, s2.windowsAutomaticVideoMaxBitrate = 20'000'000;
    EXPECT_EQ(s2.automaticVideoCeiling("sillWebRTC"), Ceiling({3840, 20'000'000}));
    auto paced = base();
    // No S2 version here: in the same mode the ceiling without S2 is 30,000,000.
    paced.windowsAutomaticVideoMaxBitrate = 30'000'000;
    EXPECT_EQ(paced.automaticVideoCeiling("sillWebRTC"), Ceiling({3840, 30'000'000}));
    auto realtime = base();
    realtime.windowsRealtimeHEVCSettingsVersion = 1, realtime.windowsAutomaticVideoMaxBitrate = 100'000'000;
    EXPECT_EQ(realtime.automaticVideoCeiling("realtimeHEVC"), Ceiling({3840, 100'000'000}));
    // The bitrate belongs to the mode: 100,000,000 is a ceiling for "realtimeHEVC" but not for
    // "sillWebRTC", so the result is empty and not lowered to a smaller value.
    EXPECT_EQ(realtime.automaticVideoCeiling("sillWebRTC"), std::nullopt);
    // One field off in each gives none.
    for (auto* r : {&s2, &paced, &realtime}) {
        // Each variant is asked in the mode where it had a ceiling, so a missing result can be put
        // down to the changed field.
        const char* mode = r == &realtime ? "realtimeHEVC" : "sillWebRTC";
        for (int field = 0; field < 4; ++field) {
            // A copy per pass, so exactly one field is wrong each time and the original stays
            // intact for the checks after the loop.
            auto off = *r;
            if (field == 0) off.windowsAutomaticVideoVersion = 2;
            if (field == 1) off.windowsAutomaticVideoSettingsVersion = 1;
            if (field == 2) off.windowsAutomaticVideoMaxLongEdge = 2560;
            // Lies between the accepted 20,000,000 and 30,000,000, which shows that the bitrate
            // must match exactly rather than fall within a range.
            if (field == 3) off.windowsAutomaticVideoMaxBitrate = 25'000'000;
            EXPECT_EQ(off.automaticVideoCeiling(mode), std::nullopt) << mode << " field " << field;
        }
    }
    s2.windowsS2Version.reset();
    EXPECT_EQ(s2.automaticVideoCeiling("sillWebRTC"), std::nullopt) << "20 Mbit/s needs S2";
    // The version is required even though the mode, the long edge and the bitrate still fit.
    realtime.windowsRealtimeHEVCSettingsVersion.reset();
    EXPECT_EQ(realtime.automaticVideoCeiling("realtimeHEVC"), std::nullopt);
}

// A double key gets the double nearest its text, however long the text, and
// the shortest text of that double reads back to it.
TEST(WindowsCoding, ReadsEveryNumberTextToItsNearestDouble) {
    // The short and long texts form pairs. The 31 digits beginning 4524010 and "4.52401e+30" are
    // different texts with their own nearest doubles, and a parser that rounds more than once
    // while reading long digits can land on a neighbour.
    const struct {
        const char* text;
        double nearest;
    } cases[] = {
        {"4.52401e+30", 4.52401e30},
        {"4524010000000000000001359654422", 4524010000000000000001359654422.0},
        {"1.800000000044e+68", 1.800000000044e68},
        {"180000000004400000000000000000000000000000000000003106482942968448751", 1.800000000044e68},
        {"0.1", 0.1},
    };
    for (const auto& c : cases) {
        const auto v = parseJson(std::string_view(c.text));
        ASSERT_TRUE(v.isNumber()) << c.text;
        // Exact equality on purpose: a tolerance would hide a result that is off by the last bit.
        EXPECT_EQ(v.asDouble(), c.nearest) << c.text;
        // Holds even for the texts without a decimal point. With 31 and 69 digits they are far
        // beyond the 19 digits of a 64-bit integer, so they count as doubles.
        EXPECT_TRUE(v.hasFraction()) << c.text; // no integer key takes it
    }
    // Repeated keys: the last one is read.
    EXPECT_EQ(parseJson(std::string_view(R"({"a":1,"b":2,"a":3})")).find("a")->asInt64(), 3);
    // A complete value followed by more text is an error, not a value with the rest ignored; the
    // line after it covers text that ends too early.
    EXPECT_THROW((void)parseJson(std::string_view("[1] 2")), DecodingError);
    EXPECT_THROW((void)parseJson(std::string_view("[1")), DecodingError);
}
