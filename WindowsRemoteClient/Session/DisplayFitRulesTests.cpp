// The display-fit answer rules and notices of a Windows session.
#include "WindowsRemoteClient/Session/DisplayFitRules.h"
#include "WindowsRemoteClient/Protocol/ControlMessage.h"

#include <functional>

#include <gtest/gtest.h>

namespace WindowsRemoteClient {
namespace {

using Kaldrevian::DesktopUIScale;
using Kaldrevian::DisplayFitResult;
using Kaldrevian::DisplayFitSelection;

TEST(WindowsDisplayFitRules, AcceptedOutcomes) {
    struct Case {
        const char *kind, *status, *result;
        bool valid;
    };
    const Case cases[] = {
        {"video", "unchanged", "matched", true},
        {"displayFit", "unchanged", "matched", true},
        {"displayFit", "unchanged", "restored", true},
        {"displayFit", "unchanged", "mirrored", true},
        {"displayFit", "unchanged", "failed", true},
        {"displayFit", "unchanged", "unavailable", true},
        {"displayFit", "rejected", "unavailable", true},
        {"displayFit", "rejected", "stale", true},
        {"video", "rejected", "invalid", true},
        {"video", "rejected", "busy", true},
        {"video", "rejected", "screenDisabled", true},
        {"displayFit", "cancelled", "superseded", true},
        {"displayFit", "cancelled", "cancelled", true},
        {"displayFit", "unchanged", "stale", false},
        {"displayFit", "cancelled", "stale", false},
        {"displayFit", "unchanged", "superseded", false},
        {"displayFit", "rejected", "superseded", false},
        {"displayFit", "rejected", "matched", false},
        {"displayFit", "applied", "matched", false},
        {"video", "applied", "matched", false},
        {"video", "whatever", "matched", false},
        {"video", "", "", false},
        {"display", "unchanged", "matched", false},
        {"DisplayFit", "unchanged", "matched", false},
        {"displayFit", "Unchanged", "matched", false},
        {"displayFit", "unchanged", "Matched", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidDisplayFitOutcome(c.kind, c.status, c.result), c.valid) << c.kind << " " << c.status << " " << c.result;
}

TEST(WindowsDisplayFitRules, AConfigurationResultAnswersThePendingFit) {
    const UUID session = UUID::random(), id = UUID::random(), epoch = UUID::random();
    SessionReady ready;
    ready.windowsConfigurationVersion = 2;
    ready.geometry.epoch = epoch;
    const WindowsPendingDisplayFit fit{epoch, DisplayFitSelection{1920, 1080, true, std::nullopt}, 0, id};
    WindowsConfigurationResult base;
    base.sessionID = session;
    base.requestID = id;
    base.requestEpoch = epoch;
    base.epoch = epoch;
    base.kind = "displayFit";
    base.status = "unchanged";
    base.result = "matched";
    struct Case {
        const char* what;
        std::function<void(WindowsConfigurationResult&, SessionReady&, WindowsPendingDisplayFit&)> change;
        bool answers;
    };
    const Case cases[] = {
        {"as asked", [](auto&, auto&, auto&) {}, true},
        {"configuration version 1", [](auto&, auto& ready, auto&) { ready.windowsConfigurationVersion = 1; }, false},
        {"no configuration version", [](auto&, auto& ready, auto&) { ready.windowsConfigurationVersion.reset(); }, false},
        {"an invalid outcome", [](auto& r, auto&, auto&) { r.result = "stale"; }, false},
        {"a video answer", [](auto& r, auto&, auto&) { r.kind = "video"; }, false},
        {"another session", [](auto& r, auto&, auto&) { r.sessionID = UUID::random(); }, false},
        {"a pending fit without requestID", [](auto&, auto&, auto& f) { f.requestID.reset(); }, false},
        {"another requestID", [](auto& r, auto&, auto&) { r.requestID = UUID::random(); }, false},
        {"another request epoch", [](auto& r, auto&, auto&) { r.requestEpoch = UUID::random(); }, false},
        {"unchanged, the ready's geometry moved on", [](auto&, auto& ready, auto&) { ready.geometry.epoch = UUID::random(); }, false},
        {"unchanged, the PC's epoch moved on", [](auto& r, auto&, auto&) { r.epoch = UUID::random(); }, false},
        {"rejected, whatever the epochs",
         [](auto& r, auto& ready, auto&) {
             r.status = "rejected";
             r.result = "busy";
             r.epoch = UUID::random();
             ready.geometry.epoch = UUID::random();
         },
         true},
        {"cancelled, whatever the epochs",
         [](auto& r, auto&, auto&) {
             r.status = "cancelled";
             r.result = "superseded";
             r.epoch = UUID::random();
         },
         true},
        {"applied", [](auto& r, auto&, auto&) { r.status = "applied"; }, false},
    };
    for (const auto& c : cases) {
        auto r = base;
        auto rd = ready;
        auto f = fit;
        c.change(r, rd, f);
        EXPECT_EQ(matchesPendingDisplayFit(r, session, rd, f), c.answers) << c.what;
    }
    EXPECT_EQ(notice(base), "PC가 지원하는 화면 비율을 사용하고 있어요.");
}

TEST(WindowsDisplayFitRules, TheConfigurationResultRecord) {
    const std::string json =
        R"({"windowsConfigurationResult":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","requestID":"11111111-2222-4333-8444-555555555555",)"
        R"("requestEpoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","epoch":"0B0C6E9A-4A3C-4D52-9D7B-3F1E2A5C8D10","kind":"displayFit","status":"rejected","result":"stale"}}})";
    const auto m = ControlMessage::decode(json);
    const auto* r = m.as<ControlMessage::ConfigurationResult>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->_0.kind, "displayFit");
    EXPECT_EQ(r->_0.status, "rejected");
    EXPECT_EQ(r->_0.result, "stale");
    EXPECT_FALSE(r->_0.fixedVideo);
    EXPECT_FALSE(r->_0.advancedVideo);
    EXPECT_EQ(encodeText(m), json) << "absent members are left out";
    // A required member missing, or of the wrong type, fails the message.
    for (const char* bad :
         {R"({"windowsConfigurationResult":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","requestID":"11111111-2222-4333-8444-555555555555","requestEpoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","epoch":"0B0C6E9A-4A3C-4D52-9D7B-3F1E2A5C8D10","kind":"displayFit","status":"rejected"}}})",
          R"({"windowsConfigurationResult":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","requestID":"11111111-2222-4333-8444-555555555555","requestEpoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","epoch":"0B0C6E9A-4A3C-4D52-9D7B-3F1E2A5C8D10","kind":"displayFit","status":"rejected","result":"stale","appliedFPS":"60"}}})"})
        EXPECT_ANY_THROW(ControlMessage::decode(bad)) << bad;
}

TEST(WindowsDisplayFitRules, SelectionsMatch) {
    const DisplayFitSelection disabledLarge{1920, 1080, false, DesktopUIScale::large};
    const DisplayFitSelection disabledLargeOtherSize{800, 600, false, DesktopUIScale::large};
    const DisplayFitSelection enabled{1920, 1080, true, DesktopUIScale::compact};
    const DisplayFitSelection enabledNoScale{1920, 1080, true, std::nullopt};
    struct Case {
        const char* what;
        DisplayFitSelection a;
        std::optional<DisplayFitSelection> b;
        bool match;
    };
    const Case cases[] = {
        {"disabled, other sizes, same scale", disabledLarge, disabledLargeOtherSize, true},
        {"enabled, same size, one without a scale", enabled, enabledNoScale, false},
        {"enabled, same", enabled, enabled, true},
        {"enabled, other size", enabled, DisplayFitSelection{1920, 1200, true, DesktopUIScale::compact}, false},
        {"enabled against disabled", enabled, DisplayFitSelection{1920, 1080, false, DesktopUIScale::compact}, false},
        {"disabled, other scale", disabledLarge, DisplayFitSelection{1920, 1080, false, DesktopUIScale::compact}, false},
        {"no other", enabled, std::nullopt, false},
        {"both without a scale", enabledNoScale, enabledNoScale, true},
    };
    for (const auto& c : cases) EXPECT_EQ(matches(c.a, c.b), c.match) << c.what;
}

TEST(WindowsDisplayFitRules, AnswerNotices) {
    struct Case {
        const char *status, *result, *notice;
    };
    const Case cases[] = {
        {"cancelled", "superseded", "화면 설정 변경이 취소됐어요."},
        {"cancelled", "matched", "화면 설정 변경이 취소됐어요."},
        {"rejected", "stale", "PC가 화면 설정을 적용하지 못했어요. 현재 화면을 유지해요."},
        {"rejected", "matched", "PC가 화면 설정을 적용하지 못했어요. 현재 화면을 유지해요."},
        {"unchanged", "matched", "PC가 지원하는 화면 비율을 사용하고 있어요."},
        {"unchanged", "restored", "PC의 원래 화면 설정을 사용하고 있어요."},
        {"unchanged", "unavailable", "PC 모니터가 맞는 해상도를 제공하지 않아 현재 비율을 유지해요."},
        {"unchanged", "mirrored", "복제 중인 모니터의 화면 설정은 유지해요."},
        {"unchanged", "failed", "PC 화면 설정을 변경하지 못했어요. 현재 화면을 유지해요."},
        {"unchanged", "somethingNew", "PC 화면 설정을 변경하지 못했어요. 현재 화면을 유지해요."},
        {"unchanged", "Matched", "PC 화면 설정을 변경하지 못했어요. 현재 화면을 유지해요."},
    };
    for (const auto& c : cases) EXPECT_EQ(configurationResultNotice(c.status, c.result), c.notice) << c.status << " " << c.result;
}

TEST(WindowsDisplayFitRules, UIScaleNotices) {
    using R = DisplayFitResult;
    struct Case {
        R result;
        bool enabled;
        const char* notice;
    };
    const Case cases[] = {
        {R::matched, true, "화면 비율과 UI 크기를 적용했어요."},
        {R::matched, false, "선택한 UI 크기를 적용했어요."},
        {R::restored, true, "PC의 원래 화면 설정을 사용하고 있어요."},
        {R::restored, false, "선택한 UI 크기를 적용했어요."},
        {R::unavailable, true, "이 PC 화면에서는 요청한 UI 크기를 적용할 수 없어요."},
        {R::unavailable, false, "이 PC 화면에서는 요청한 UI 크기를 적용할 수 없어요."},
        {R::mirrored, true, "복제 중인 모니터의 화면 설정은 유지해요."},
        {R::mirrored, false, "복제 중인 모니터의 화면 설정은 유지해요."},
        {R::failed, true, "PC의 UI 크기를 변경하지 못했어요."},
        {R::failed, false, "PC의 UI 크기를 변경하지 못했어요."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uiScaleNotice(c.result, c.enabled, DesktopUIScale::compact), std::optional<std::string>(c.notice))
            << int(c.result) << " " << c.enabled;
        // Without a UI scale asked there is no notice, whatever the result.
        EXPECT_EQ(uiScaleNotice(c.result, c.enabled, std::nullopt), std::nullopt) << int(c.result);
    }
}

TEST(WindowsDisplayFitRules, ADisplayConfigurationAnswersThePendingFit) {
    const UUID epoch = UUID::random(), id = UUID::random();
    WindowsDisplayConfiguration record;
    record.requestEpoch = epoch;
    WindowsPendingDisplayFit withoutID{epoch, DisplayFitSelection{1920, 1080, true, std::nullopt}, 0, std::nullopt};
    WindowsPendingDisplayFit withID = withoutID;
    withID.requestID = id;
    struct Case {
        const char* what;
        std::optional<UUID> recordID;
        std::optional<std::int64_t> version;
        const WindowsPendingDisplayFit* fit;
        bool answers;
    };
    const Case cases[] = {
        {"no requestID, version absent", std::nullopt, std::nullopt, &withoutID, true},
        {"no requestID, version 1", std::nullopt, 1, &withoutID, true},
        {"no requestID, version 3", std::nullopt, 3, &withoutID, true},
        {"no requestID, version 2", std::nullopt, 2, &withoutID, false},
        {"version 2, the pending fit's id only", std::nullopt, 2, &withID, false},
        {"version 2, the record's id only", id, 2, &withoutID, false},
        {"version 2, both ids agree", id, 2, &withID, true},
        {"version 2, other ids", UUID::random(), 2, &withID, false},
    };
    for (const auto& c : cases) {
        record.requestID = c.recordID;
        EXPECT_EQ(matchesPendingDisplayFit(record, c.version, *c.fit), c.answers) << c.what;
    }
    // The request epoch comes first.
    record.requestID = id;
    record.requestEpoch = UUID::random();
    EXPECT_FALSE(matchesPendingDisplayFit(record, 2, withID));
    EXPECT_FALSE(matchesPendingDisplayFit(record, std::nullopt, withoutID));
}

TEST(WindowsDisplayFitRules, RawValuesAreExact) {
    auto initial = [](const std::string& result, const std::string& scale) {
        return Kaldrevian::InitialDisplayFitResult::decode(Platform::toBytes(
            R"({"selection":{"width":1920,"height":1080,"enabled":true,"uiScale":")" + scale + R"("},"result":")" + result + R"("})"));
    };
    EXPECT_EQ(initial("mirrored", "large").result, DisplayFitResult::mirrored);
    EXPECT_EQ(initial("mirrored", "large").selection.uiScale, std::optional<DesktopUIScale>(DesktopUIScale::large));
    for (const char* text : {"Matched", "MATCHED", "applied"}) EXPECT_ANY_THROW(initial(text, "large")) << text;
    for (const char* text : {"LARGE", "Large", "medium"}) EXPECT_ANY_THROW(initial("matched", text)) << text;
}

} // namespace
} // namespace WindowsRemoteClient
