#include "WindowsRemoteClient/Protocol/DisplayConfiguration.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace WindowsRemoteClient;
using Fixture::kNowMS;
using R = Kaldrevian::DisplayFitResult;

namespace {

const UUID kConfigurationRequest = Fixture::uuid("11111111-2222-4333-8444-555555555555");

// A display fit answered: the new ready is on a new epoch, the request's was kEpoch.
WindowsDisplayConfiguration answer() {
    WindowsDisplayConfiguration c;
    c.ready = Fixture::ready();
    c.ready.geometry.epoch = Fixture::kOtherEpoch;
    c.ready.windowsDisplayFitVersion = 1;
    c.offer = Fixture::offer();
    c.offer.id = Fixture::uuid("22222222-3333-4444-8555-666666666666");
    c.result = R::matched;
    c.requestEpoch = Fixture::kEpoch;
    c.requestID = kConfigurationRequest;
    return c;
}

WindowsConfigurationContext context() {
    WindowsConfigurationContext c;
    c.requestedMode = "sillWebRTC";
    c.heldOffer = Fixture::offer();
    c.viewerNowMS = kNowMS;
    return c;
}

} // namespace

TEST(WindowsDisplayConfiguration, CodingKeepsAbsentKeysAbsentAndRefusesUnknownResults) {
    auto c = answer();
    c.requestID.reset();
    auto bytes = c.encode();
    std::string json(bytes.begin(), bytes.end());
    EXPECT_EQ(json.find("applied"), std::string::npos);
    EXPECT_EQ(json.find("fixedVideo"), std::string::npos);
    EXPECT_LT(json.find("\"ready\""), json.find("\"offer\""));
    EXPECT_LT(json.find("\"offer\""), json.find("\"result\":\"matched\""));
    EXPECT_LT(json.find("\"result\""), json.find("\"requestEpoch\""));
    auto back = WindowsDisplayConfiguration::decode(json);
    EXPECT_EQ(back, c);
    EXPECT_FALSE(back.appliedLongEdge);
    json.replace(json.find("\"matched\""), 9, "\"Matched\"");
    EXPECT_THROW(WindowsDisplayConfiguration::decode(json), DecodingError);
    c.appliedFPS = 60;
    std::string text = encodeText(c);
    text.replace(text.find("\"appliedFPS\":60"), 15, "\"appliedFPS\":60.0");
    EXPECT_THROW(WindowsDisplayConfiguration::decode(text), DecodingError);
}

TEST(WindowsDisplayConfiguration, AcceptabilityChecks) {
    struct Row {
        const char* name;
        std::function<void(WindowsDisplayConfiguration&)> change;
        bool acceptable;
    };
    const std::vector<Row> rows = {
        {"as answered", [](auto&) {}, true},
        {"nested ready invalid", [](auto& c) { c.ready.displays.assign(33, c.ready.displays[0]); }, false},
        {"offer without a video mode", [](auto& c) { c.offer.presentation = "other"; }, false},
        {"track differs by case", [](auto& c) { c.offer.trackID = "Video-1"; }, false},
        {"the old epoch kept", [](auto& c) { c.ready.geometry.epoch = Fixture::kEpoch; }, false},
        {"fit version absent", [](auto& c) { c.ready.windowsDisplayFitVersion.reset(); }, false},
        {"fit version 2", [](auto& c) { c.ready.windowsDisplayFitVersion = 2; }, false},
        {"nested ready not usable", [](auto& c) { c.ready.screenLocked = true; }, false},
    };
    for (const auto& row : rows) {
        auto c = answer();
        row.change(c);
        EXPECT_EQ(c.isAcceptable(kNowMS), row.acceptable) << row.name;
    }
}

TEST(WindowsDisplayConfiguration, PairsWithThePendingRequest) {
    const auto record = answer();
    auto current = Fixture::ready();
    WindowsPendingDisplayFit fit{Fixture::kEpoch, {1920, 1080, true, std::nullopt}, 0, std::nullopt};
    WindowsPendingVideoConfiguration video{kConfigurationRequest, Fixture::kEpoch, {1920, 60, 10'000'000}, 0, std::nullopt};
    using A = WindowsConfigurationAnswer;
    // Configuration version 1: the fit's epoch is enough, and video configurations are never answered.
    current.windowsConfigurationVersion = 1;
    EXPECT_EQ(pairConfiguration(record, current, fit, std::nullopt), A::displayFit);
    EXPECT_EQ(pairConfiguration(record, current, std::nullopt, video), A::none);
    // Version 2: the fit needs the matching request id.
    current.windowsConfigurationVersion = 2;
    EXPECT_EQ(pairConfiguration(record, current, fit, std::nullopt), A::none);
    fit.requestID = kConfigurationRequest;
    EXPECT_EQ(pairConfiguration(record, current, fit, std::nullopt), A::displayFit);
    fit.requestID = Fixture::kOtherEpoch;
    EXPECT_EQ(pairConfiguration(record, current, fit, video), A::videoConfiguration);
    video.epoch = Fixture::kOtherEpoch;
    EXPECT_EQ(pairConfiguration(record, current, fit, video), A::none);
    fit.epoch = Fixture::kOtherEpoch;
    current.windowsConfigurationVersion = 1;
    EXPECT_EQ(pairConfiguration(record, current, fit, std::nullopt), A::none);
}

TEST(WindowsDisplayConfiguration, AnswersThePendingVideoConfiguration) {
    const WindowsPendingVideoConfiguration pending{kConfigurationRequest, Fixture::kEpoch, {1920, 60, 10'000'000, 1}, 0, std::nullopt};
    auto record = answer();
    EXPECT_TRUE(pending.matches(record, 2));
    struct Row {
        const char* name;
        std::optional<std::int64_t> version;
        std::optional<UUID> requestID;
        UUID requestEpoch;
        bool matches;
    };
    const Row rows[] = {
        {"the right requestID and epoch, version 1", 1, kConfigurationRequest, Fixture::kEpoch, false},
        {"version absent", std::nullopt, kConfigurationRequest, Fixture::kEpoch, false},
        {"version 3", 3, kConfigurationRequest, Fixture::kEpoch, false},
        {"no requestID although the epoch agrees", 2, std::nullopt, Fixture::kEpoch, false},
        {"another requestID", 2, Fixture::kOtherEpoch, Fixture::kEpoch, false},
        {"another request epoch", 2, kConfigurationRequest, Fixture::kOtherEpoch, false},
    };
    for (const auto& row : rows) {
        record.requestID = row.requestID;
        record.requestEpoch = row.requestEpoch;
        EXPECT_EQ(pending.matches(record, row.version), row.matches) << row.name;
    }
}

TEST(WindowsDisplayConfiguration, AConfigurationResultAnswersThePendingVideoConfiguration) {
    const UUID session = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
    const WindowsPendingVideoConfiguration pending{kConfigurationRequest, Fixture::kEpoch, {1920, 60, 10'000'000}, 0, std::nullopt};
    auto ready = Fixture::ready();
    ready.windowsConfigurationVersion = 2;
    WindowsConfigurationResult base;
    base.sessionID = session;
    base.requestID = kConfigurationRequest;
    base.requestEpoch = Fixture::kEpoch;
    base.epoch = Fixture::kEpoch;
    base.kind = "video";
    base.status = "unchanged";
    base.result = "matched";
    EXPECT_TRUE(pending.isAnsweredBy(base, session, ready));
    struct Row {
        const char* name;
        std::function<void(WindowsConfigurationResult&, SessionReady&)> change;
        bool answers;
    };
    const Row rows[] = {
        {"configuration version 1", [](auto&, auto& rd) { rd.windowsConfigurationVersion = 1; }, false},
        {"configuration version absent", [](auto&, auto& rd) { rd.windowsConfigurationVersion.reset(); }, false},
        {"a display-fit result", [](auto& r, auto&) { r.kind = "displayFit"; }, false},
        {"status \"applied\"", [](auto& r, auto&) { r.status = "applied"; }, false},
        {"\"unchanged\" with \"stale\"", [](auto& r, auto&) { r.result = "stale"; }, false},
        {"another session", [](auto& r, auto&) { r.sessionID = UUID::random(); }, false},
        {"another requestID", [](auto& r, auto&) { r.requestID = UUID::random(); }, false},
        {"another request epoch", [](auto& r, auto&) { r.requestEpoch = Fixture::kOtherEpoch; }, false},
        {"\"unchanged\" on another epoch", [](auto& r, auto&) { r.epoch = Fixture::kOtherEpoch; }, false},
        {"\"unchanged\" once the ready moved on", [](auto&, auto& rd) { rd.geometry.epoch = Fixture::kOtherEpoch; }, false},
        {"\"rejected\" on another epoch",
         [](auto& r, auto& rd) {
             r.status = "rejected";
             r.result = "busy";
             r.epoch = Fixture::kOtherEpoch;
             rd.geometry.epoch = Fixture::kOtherEpoch;
         },
         true},
        {"\"cancelled\" on another epoch",
         [](auto& r, auto&) {
             r.status = "cancelled";
             r.result = "superseded";
             r.epoch = Fixture::kOtherEpoch;
         },
         true},
        {"\"rejected\" of another session",
         [](auto& r, auto&) {
             r.status = "rejected";
             r.result = "busy";
             r.sessionID = UUID::random();
         },
         false},
    };
    for (const auto& row : rows) {
        auto r = base;
        auto rd = ready;
        row.change(r, rd);
        EXPECT_EQ(pending.isAnsweredBy(r, session, rd), row.answers) << row.name;
    }
}

TEST(WindowsDisplayConfiguration, ChecksBeforeApplying) {
    struct Row {
        const char* name;
        std::function<void(WindowsDisplayConfiguration&, WindowsConfigurationContext&)> change;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"as answered", [](auto&, auto&) {}, true},
        {"the current offer's id repeated", [](auto& r, auto& c) { r.offer.id = c.heldOffer->id; }, false},
        {"no held offer", [](auto&, auto& c) { c.heldOffer.reset(); }, false},
        {"held offer of another mode", [](auto&, auto& c) { c.heldOffer->presentation = "realtimeV1"; }, false},
        {"not acceptable", [](auto& r, auto&) { r.ready.windowsDisplayFitVersion.reset(); }, false},
        {"S2 accepted, neither carries S2", [](auto&, auto& c) { c.accepted.s2Accepted = true; }, false},
        {"S2 accepted, both carry S2",
         [](auto& r, auto& c) {
             c.accepted.s2Accepted = true;
             r.ready.windowsS2Version = 1, r.offer.presentation = "s2", r.offer.windowsS2Version = 1;
         },
         true},
        {"S2 accepted, the offer lacks it",
         [](auto& r, auto& c) { c.accepted.s2Accepted = true, r.ready.windowsS2Version = 1; }, false},
        {"S2 not accepted, the ready carries it", [](auto& r, auto&) { r.ready.windowsS2Version = 1; }, false},
        {"real-time settings outside the real-time mode", [](auto& r, auto&) { r.offer.windowsRealtimeHEVCSettingsVersion = 1; }, false},
        {"another keyboard pair", [](auto&, auto& c) { c.keyboardPair = WindowsKeyboardPair{2, 1}; }, false},
        {"the same keyboard pair", [](auto&, auto& c) { c.keyboardPair = WindowsKeyboardPair{0, 0}; }, true},
    };
    for (const auto& row : rows) {
        auto r = answer();
        auto c = context();
        row.change(r, c);
        auto failure = checkConfiguration(r, c);
        if (row.ok) EXPECT_FALSE(failure) << row.name << ": " << failure.value_or("");
        else EXPECT_EQ(failure, std::optional<std::string>("화면 변경 정보를 확인하지 못했습니다.")) << row.name;
    }
}

TEST(WindowsDisplayConfiguration, NoticesByResult) {
    const std::vector<std::pair<R, const char*>> fit = {
        {R::matched, "컴퓨터가 지원하는 화면 비율을 적용했어요."},
        {R::restored, "컴퓨터의 원래 화면 설정을 사용하고 있어요."},
        {R::unavailable, "컴퓨터 모니터가 맞는 해상도를 제공하지 않아 원래 비율로 표시해요."},
        {R::mirrored, "복제 중인 모니터의 화면 설정은 유지해요."},
        {R::failed, "컴퓨터 화면 설정을 변경하지 못했어요."},
    };
    for (const auto& [result, text] : fit) EXPECT_EQ(displayFitNotice(result), text);

    const WindowsPendingVideoConfiguration asked{kConfigurationRequest, Fixture::kEpoch, {2560, 60, 20'000'000}, 0, std::nullopt};
    const std::optional<std::string> chosen = "선택한 화질과 모니터를 적용했어요.", automatic = "자동 비트레이트 설정을 적용했어요.",
                                     restoredText = "컴퓨터가 설정을 적용하지 못해 이전 영상 설정을 복구했어요.";
    struct Row {
        R result;
        std::optional<std::int64_t> longEdge;
        bool automaticBitrate;
        std::optional<std::string> notice;
    };
    const std::vector<Row> rows = {
        {R::failed, 2560, false, restoredText},
        {R::matched, 1920, false, chosen}, // the PC says it matched
        {R::matched, 2560, true, automatic},
        {R::unavailable, 2560, false, chosen}, // applied as asked
        {R::unavailable, 1920, false, std::nullopt},
        {R::restored, 1280, true, std::nullopt},
        {R::mirrored, 1920, false, std::nullopt},
        {R::mirrored, std::nullopt, false, chosen},
    };
    for (const auto& row : rows) {
        auto c = answer();
        c.result = row.result;
        c.appliedLongEdge = row.longEdge;
        c.appliedFPS = 60;
        EXPECT_EQ(videoConfigurationNotice(c, asked, row.automaticBitrate), row.notice)
            << Wire::rawValueText(row.result) << " " << row.longEdge.value_or(0);
    }
    auto c = answer();
    c.result = R::restored;
    c.appliedBitrate = 10'000'000;
    EXPECT_EQ(videoConfigurationNotice(c, asked, false), std::nullopt);
}
