/*
 * Checks the comparison state, the sender timing record with its statistics, and the timing
 * average. The refusal tests start from input that would be accepted and change one thing per row,
 * so a failing row points at one rule. Times are passed in as plain numbers, so the freshness
 * checks do not depend on a clock. The Korean strings are compared whole, so a change of wording
 * or row order in the code under test must be made here too.
 */
#include "WindowsRemoteClient/Protocol/ComparisonRecords.h"
#include "WindowsRemoteClient/Protocol/SenderVideoTiming.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace WindowsRemoteClient;

namespace {

// Three different values, so a check that compared the wrong pair of ids would refuse the matching
// results below.
const UUID kSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
const UUID kRun = Fixture::uuid("22222222-3333-4444-8555-666666666666");
const UUID kRequest = Fixture::uuid("11111111-2222-4333-8444-555555555555");

// Filled by position: session, epoch, request, run, action, persistent. The first four are all
// UUIDs, so reordering those members in the struct would still compile here and silently swap the
// ids.
WindowsComparisonRequest request(const char* action) { return {kSession, Fixture::kEpoch, kRequest, kRun, action, std::nullopt}; }
// Echoes the ids that request() uses and leaves version at its default of 1, so only the action
// and status decide whether a pending request accepts it.
WindowsComparisonResult result(const char* action, const char* status) {
    WindowsComparisonResult r;
    r.sessionID = kSession, r.requestID = kRequest, r.epoch = Fixture::kEpoch, r.runID = kRun, r.action = action, r.status = status;
    return r;
}

} // namespace

// Covers which statuses end a run, which mismatches are refused, and how a pending request is
// dropped.
TEST(WindowsComparison, Results) {
    const auto ready = Fixture::ready();
    const WindowsComparisonState::Context c{kSession, &ready, false};
    struct Row {
        const char* action;
        const char* status;
        bool accepted;
        bool runKept;
    };
    // "begin" with "busy" clears the run, because the PC refused to start it; "restore" with
    // "busy" keeps it, because the run still stands. "restored" ends the run only for "restore"
    // and "status". "done" is not a known status, so that row is refused and both the run and the
    // request stay.
    for (const Row& row : std::vector<Row>{{"begin", "busy", true, false}, {"begin", "applied", true, true},
                                           {"restore", "busy", true, true}, {"begin", "restored", true, true},
                                           {"restore", "restored", true, false}, {"status", "restored", true, false},
                                           {"begin", "stale", true, false}, {"begin", "restoreFailed", true, true},
                                           {"begin", "done", false, true}}) {
        WindowsComparisonState s;
        s.setPending(request("begin"));
        // Only a "begin" records an active run, so the request is issued as one and its action is
        // changed afterwards. Issuing "restore" directly would leave no run for the runKept column
        // to observe.
        s.comparisonPending->action = row.action;
        EXPECT_EQ(s.acceptResult(result(row.action, row.status), c), row.accepted) << row.action << " " << row.status;
        EXPECT_EQ(s.comparisonActiveRun.has_value(), row.runKept) << row.action << " " << row.status;
        // An accepted result uses up the request, and a refused one leaves it waiting.
        EXPECT_EQ(s.comparisonPending.has_value(), !row.accepted);
    }
    struct Refusal {
        const char* name;
        std::function<void(WindowsComparisonResult&, WindowsComparisonState::Context&, SessionReady&)> change;
    };
    // Each row breaks one condition of a result that would otherwise be accepted. kOtherEpoch
    // serves in the id rows simply as a UUID that matches nothing.
    for (const auto& r : std::vector<Refusal>{
             {"version 2", [](auto& x, auto&, auto&) { x.version = 2; }},
             {"another request", [](auto& x, auto&, auto&) { x.requestID = Fixture::kOtherEpoch; }},
             {"another run", [](auto& x, auto&, auto&) { x.runID = Fixture::kOtherEpoch; }},
             {"another action", [](auto& x, auto&, auto&) { x.action = "status"; }},
             {"no session", [](auto&, auto& k, auto&) { k.sessionID.reset(); }},
             {"the epoch changed since", [](auto&, auto&, auto& rd) { rd.geometry.epoch = Fixture::kOtherEpoch; }},
             {"pointer-fast", [](auto&, auto& k, auto&) { k.viaPointerFast = true; }}}) {
        // Built anew for each row because one row alters its epoch. The context holds a pointer to
        // it, so that change is seen by acceptResult.
        auto rd = Fixture::ready();
        WindowsComparisonState::Context k{kSession, &rd, false};
        auto x = result("begin", "applied");
        r.change(x, k, rd);
        WindowsComparisonState s;
        s.setPending(request("begin"));
        EXPECT_FALSE(s.acceptResult(x, k)) << r.name;
        EXPECT_TRUE(s.comparisonPending) << r.name << ": the request stays pending";
        EXPECT_FALSE(s.comparisonResult) << r.name;
    }
    WindowsComparisonState s;
    EXPECT_FALSE(s.acceptResult(result("begin", "applied"), c)) << "nothing pending";
    s.setPending(request("begin"));
    // An id that does not match the pending request must leave it in place.
    s.dropPending(Fixture::kOtherEpoch);
    EXPECT_TRUE(s.comparisonPending);
    s.dropPending(kRequest);
    EXPECT_FALSE(s.comparisonPending);
}

// An interruption needs an active run but no pending request, so the test first gets a "begin"
// applied and then interrupts that run twice.
TEST(WindowsComparison, Interruptions) {
    const auto ready = Fixture::ready();
    const WindowsComparisonState::Context c{kSession, &ready, false};
    WindowsComparisonState s;
    WindowsComparisonInterrupted i{kSession, Fixture::kEpoch, kRun, "timeout", "restoreFailed"};
    // Everything in the record is valid; only the missing run causes the refusal.
    EXPECT_FALSE(s.acceptInterruption(i, c)) << "no active run";
    s.setPending(request("begin"));
    // "applied" uses up the request but keeps the run, which the interruptions below must match.
    ASSERT_TRUE(s.acceptResult(result("begin", "applied"), c));
    auto otherRun = i;
    otherRun.runID = Fixture::kOtherEpoch;
    EXPECT_FALSE(s.acceptInterruption(otherRun, c));
    auto otherReason = i;
    // The reason must be one of the four known words, even when the run and status fit.
    otherReason.reason = "crashed";
    EXPECT_FALSE(s.acceptInterruption(otherReason, c));
    EXPECT_FALSE(s.acceptInterruption(i, {kSession, &ready, true})) << "pointer-fast";
    ASSERT_TRUE(s.acceptInterruption(i, c));
    // After "restoreFailed" the run stays active. That is what lets the later "restored" for the
    // same run be accepted and clear the warning flag.
    EXPECT_TRUE(s.comparisonActiveRun);
    EXPECT_TRUE(s.comparisonRestoreUnconfirmed);
    EXPECT_EQ(s.comparisonInterrupted, "컴퓨터의 원래 설정 복원을 확인하지 못했어요.");
    i.status = "restored";
    ASSERT_TRUE(s.acceptInterruption(i, c));
    EXPECT_FALSE(s.comparisonActiveRun);
    EXPECT_FALSE(s.comparisonRestoreUnconfirmed);
    EXPECT_EQ(s.comparisonInterrupted, "컴퓨터가 비교를 중단하고 원래 설정을 복원했어요.");
    // Coding: optional keys absent, an empty difference list kept.
    auto r = WindowsComparisonResult::decode(
        R"({"version":1,"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","requestID":"11111111-2222-4333-8444-555555555555","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","runID":"22222222-3333-4444-8555-666666666666","action":"begin","status":"applied","differences":[]})");
    // An empty list means the key was present, which must stay distinct from a missing key.
    ASSERT_TRUE(r.differences);
    EXPECT_TRUE(r.differences->empty());
    EXPECT_FALSE(r.targetBitrateBps);
    // An unset optional is left out of the text altogether.
    EXPECT_EQ(encodeText(r).find("targetBitrateBps"), std::string::npos);
}

// Checks the limits on a report's values first, then which reports replace the latest one, then
// how long an accepted report counts as fresh.
TEST(WindowsSenderTiming, ValidityAndAcceptance) {
    // The smallest report the rows start from. The epoch and sample seconds are set because the
    // rows below show a report without either is refused.
    auto report = [] {
        SenderVideoTiming t;
        t.trackID = "video-1";
        t.windowsEpoch = Fixture::kEpoch;
        t.windowsSampleSeconds = 1;
        return t;
    };
    struct Row {
        const char* name;
        std::function<void(SenderVideoTiming&)> change;
        bool accepted;
    };
    // Several limits are tested from both sides: 120 configured FPS passes and 121 does not, 60
    // sample seconds pass and 60.5 do not, 1e9 delivered passes and 1e9 + 1 does not. Probe
    // packets must be a whole number, so 12 passes and 12.5 does not.
    const std::vector<Row> rows = {
        {"plain", [](auto&) {}, true},
        {"track of 101 bytes", [](auto& t) { t.trackID = std::string(101, 't'); }, false},
        {"empty track", [](auto& t) { t.trackID.clear(); }, false},
        {"configuredFPS 0.5", [](auto& t) { t.configuredFPS = 0.5; }, false},
        {"configuredFPS 121", [](auto& t) { t.configuredFPS = 121; }, false},
        {"configuredFPS 120", [](auto& t) { t.configuredFPS = 120; }, true},
        {"encodeMS 60,001", [](auto& t) { t.encodeMS = 60'001; }, false},
        {"empty encoder name", [](auto& t) { t.encoderImplementation = ""; }, true},
        {"no epoch", [](auto& t) { t.windowsEpoch.reset(); }, false},
        {"another epoch", [](auto& t) { t.windowsEpoch = Fixture::kOtherEpoch; }, false},
        {"sample seconds 0", [](auto& t) { t.windowsSampleSeconds = 0; }, false},
        {"sample seconds 60", [](auto& t) { t.windowsSampleSeconds = 60; }, true},
        {"sample seconds 60.5", [](auto& t) { t.windowsSampleSeconds = 60.5; }, false},
        {"no sample seconds", [](auto& t) { t.windowsSampleSeconds.reset(); }, false},
        {"probe packets 12.5", [](auto& t) { t.windowsReceivedProbePackets = 12.5; }, false},
        {"probe packets 12", [](auto& t) { t.windowsReceivedProbePackets = 12; }, true},
        {"send fps 1001", [](auto& t) { t.windowsSendFPS = 1001; }, false},
        {"delivered 1e9", [](auto& t) { t.windowsDeliveredBitrateBps = 1e9; }, true},
        {"delivered over 1e9", [](auto& t) { t.windowsDeliveredBitrateBps = 1e9 + 1; }, false},
    };
    for (const auto& row : rows) {
        auto t = report();
        row.change(t);
        // A new object for each row, so that latest can only come from that row's report.
        WindowsVideoStatistics s;
        s.accept(t, 1, std::string("video-1"), Fixture::kEpoch, 10);
        EXPECT_EQ(s.latest.has_value(), row.accepted) << row.name;
    }
    WindowsVideoStatistics s;
    s.accept(report(), 1, std::string("video-1"), Fixture::kEpoch, 10);
    // The first report was accepted with 1 as the second argument; neither 2 nor no value may
    // replace it. encodeMS is set only on the later report, so its absence in latest proves which
    // one was kept.
    for (std::optional<std::int64_t> v : {std::optional<std::int64_t>(2), std::optional<std::int64_t>()}) {
        auto later = report();
        later.encodeMS = 9;
        s.accept(later, v, std::string("video-1"), Fixture::kEpoch, 11);
        EXPECT_FALSE(s.latest->report.encodeMS) << "a dropped report keeps latest";
    }
    // The report names "video-1" while "video-2" is expected. acceptedAt staying at 10 rather than
    // 11 shows it was dropped.
    s.accept(report(), 1, std::string("video-2"), Fixture::kEpoch, 11);
    EXPECT_EQ(s.latest->acceptedAt, 10);
    // Freshness.
    const std::string closing = "PC 전송 수치는 PC 내부 측정값이에요. Mac 표시 프레임이나 전체 반응 지연을 뜻하지 않아요.";
    // The report was accepted at 10, so at 12.9 it is 2.9 old and still shown, and at 13 it is 3
    // old and replaced by the waiting text. It has no measured rows, which is why only the closing
    // sentence appears.
    EXPECT_EQ(s.text(1, std::string("video-1"), Fixture::kEpoch, 12.9), closing);
    EXPECT_EQ(s.text(1, std::string("video-1"), Fixture::kEpoch, 13), "최신 컴퓨터 측정값을 기다리고 있어요.");
    EXPECT_EQ(s.text(1, std::string("video-1"), Fixture::kEpoch, 9), "최신 컴퓨터 측정값을 기다리고 있어요.") << "not in the future";
    // With no value in the first argument there is no text at all, not even the waiting one given
    // for the same time above.
    EXPECT_EQ(s.text(std::nullopt, std::string("video-1"), Fixture::kEpoch, 13), std::nullopt);
}

// The host's keys first, in their order, then the PC's own.
TEST(WindowsSenderTiming, KeyOrderAndReading) {
    SenderVideoTiming t;
    t.trackID = "v";
    t.encodeMS = 4.5;
    t.encoderTargetBitrateBps = 2e7;
    t.windowsEpoch = Fixture::kEpoch;
    t.windowsDeliveredBitrateBps = 1e6;
    const std::string text = R"({"trackID":"v","encodeMS":4.5,"encoderTargetBitrateBps":20000000,)"
                             R"("windowsEpoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","windowsDeliveredBitrateBps":1000000})";
    // 2e7 must be written as 20000000, without exponent or fraction, while 4.5 keeps its fraction.
    // Unset fields do not appear.
    EXPECT_EQ(Platform::toString(t.encode()), text);
    EXPECT_EQ(SenderVideoTiming::decode(std::string_view(text)), t);
    // Exponent notation is accepted when reading: 3e1 becomes 30.
    EXPECT_EQ(SenderVideoTiming::decode(std::string_view(R"({"trackID":"v","windowsSendFPS":3e1})")).windowsSendFPS, 30.0);
    // trackID is required, so a report without it throws instead of decoding to an empty track.
    EXPECT_THROW((void)SenderVideoTiming::decode(std::string_view(R"({"encodeMS":1})")), DecodingError);
}

// Checks the text rows, which appear only for values that are set, and then the average derived
// from running totals.
TEST(WindowsSenderTiming, RowsAndAverage) {
    const std::string closing = "PC 전송 수치는 PC 내부 측정값이에요. Mac 표시 프레임이나 전체 반응 지연을 뜻하지 않아요.";
    SenderVideoTiming t;
    t.trackID = "v";
    t.windowsTargetFPS = 60;
    t.encodeMS = 4.26;
    // Values are shown with one decimal: 4.26 becomes 4.3 and 60 becomes 60.0.
    EXPECT_EQ(t.statisticsText(), "목표 프레임 60.0 FPS\n인코딩 처리 4.3 ms\n" + closing);
    // Every field gets a different number, so two swapped rows or labels would show. Bit rates are
    // divided by a million: 2,500,000 reads as 2.5 Mbps.
    SenderVideoTiming all;
    all.trackID = "v";
    all.windowsTargetFPS = 1, all.windowsTargetBitrateBps = 2'500'000, all.captureFPS = 3, all.windowsEncodedFPS = 4,
    all.windowsSendFPS = 5, all.windowsVideoBitrateBps = 6e6, all.windowsReceivedVideoBitrateBps = 7e6,
    all.windowsReceivedProbeBitrateBps = 8e6, all.windowsReceivedProbePackets = 9, all.windowsDeliveredBitrateBps = 10e6,
    all.encodeMS = 11, all.captureAgeMS = 12, all.sendQueueMS = 13;
    EXPECT_EQ(all.statisticsText(), "목표 프레임 1.0 FPS\n목표 비트레이트 2.5 Mbps\nPC 캡처 3.0 FPS\nPC 인코딩 4.0 FPS\nPC 전송 5.0 FPS\n"
                                    "PC 전송량 6.0 Mbps\n수신 영상 7.0 Mbps\n수신 탐색 (최근 구간) 8.0 Mbps\n"
                                    "수신 탐색 조각 (최근 구간) 9.0 개\n관측 전달량 (최근 구간) 10.0 Mbps\n인코딩 처리 11.0 ms\n"
                                    "캡처→인코딩 완료 12.0 ms\n전송 대기 13.0 ms\n" + closing);
    SenderVideoTiming bare;
    bare.trackID = "v";
    EXPECT_EQ(bare.statisticsText(), closing);

    MediaTimingAverage a;
    EXPECT_FALSE(a.update("x", 1.0, 50));
    // The average is the growth in seconds over the growth in frames, in milliseconds: (2.0 - 1.0)
    // / (100 - 50) is 0.02 s, or 20 ms. The first call returned nothing because it had no earlier
    // sample to subtract.
    EXPECT_EQ(a.update("x", 2.0, 100), 20.0);
    EXPECT_FALSE(a.update("x", 2.5, 100)) << "equal frames";
    EXPECT_FALSE(a.update("y", 3.0, 150)) << "a new id gives none once";
    // Measured from the first "y" sample, not from "x": 0.5 s over 25 frames is 20 ms.
    EXPECT_EQ(a.update("y", 3.5, 175), 20.0);
    // A missing total also clears the stored sample, so the next call has nothing to subtract and
    // gives no average across the gap.
    EXPECT_FALSE(a.update("y", std::nullopt, 200));
    EXPECT_FALSE(a.previous);
    EXPECT_FALSE(a.update("y", 4.0, 200)) << "a gap restarts";
}
