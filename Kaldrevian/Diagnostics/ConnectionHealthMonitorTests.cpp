// The connection-health monitor on explicit times: the window's thinning,
// resets and trim, the rules and their order, the texts the viewer shows.
#include "Kaldrevian/Diagnostics/ConnectionHealthMonitor.h"
#include <cmath>
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Kind = ConnectionHealthDiagnosis::Kind;

// Sets just the path and the loss, so a finding from such samples rests on the loss figures.
ConnectionHealthSample loss(double percent, std::string path = "pair-1") {
    ConnectionHealthSample s;
    s.path = std::move(path);
    s.lossPercent = percent;
    return s;
}

// The flag decides which rule a slow round trip falls under: 700 ms on average gives `delivery`
// when it is set and counts towards `latency` when it is not.
ConnectionHealthSample rtt(double ms, bool application = false) {
    ConnectionHealthSample s;
    s.path = "pair-1";
    s.rttMS = ms;
    s.applicationRTT = application;
    return s;
}

const std::string lossTitle = "네트워크 패킷 손실이 반복돼요";

TEST(ConnectionHealthMonitorTest, ThinningGapResetAndPathChange) {
    ConnectionHealthMonitor m;
    m.record(loss(6), true, 10);
    m.record(loss(6), true, 10.5);
    EXPECT_EQ(m.points.size(), 1u) << "a sample 0.5 s after the last is not added";
    m.record(loss(6), true, 11);
    // The points kept are 10, 11 and 12: three of them over 2 s, just enough for a finding.
    m.record(loss(6), true, 12);
    ASSERT_TRUE(m.recentFinding(12, 5));

    // 6 s later: everything goes, the new sample starts a window of its own.
    EXPECT_FALSE(m.record(loss(0), true, 18));
    EXPECT_EQ(m.points.size(), 1u);
    // The finding made at 12 s would be only 6 s old here, well within the 15 s asked for, so an
    // empty answer shows that the gap dropped it along with the points.
    EXPECT_FALSE(m.recentFinding(18, 15));

    // Backwards in time resets as well.
    m.record(loss(6), true, 19);
    m.record(loss(6), true, 20);
    m.record(loss(6), true, 21);
    ASSERT_TRUE(m.recentFinding(21, 5));
    // One lossy point is too few for a finding, so nothing may come back here.
    EXPECT_FALSE(m.record(loss(6), true, 15));
    EXPECT_FALSE(m.recentFinding(15, 15));

    // A new path 0.2 s later empties the window and drops the finding at once.
    m = {};
    m.record(loss(6), true, 0);
    m.record(loss(6), true, 1);
    m.record(loss(6), true, 2);
    ASSERT_TRUE(m.recentFinding(2, 5));
    EXPECT_FALSE(m.record(loss(6, "pair-2"), true, 2.2));
    // The 0.2 s step is shorter than the spacing that thinned the sample at 10.5 s, yet this one
    // is stored: a path change has to be handled before the thinning.
    EXPECT_EQ(m.points.size(), 1u);
    EXPECT_EQ(m.path, "pair-2");
    EXPECT_FALSE(m.recentFinding(2.2, 15));

    // An empty path never changes the path.
    m.record(loss(6, ""), true, 3);
    EXPECT_EQ(m.path, "pair-2");
    // 3 s is 0.8 s after the last point, far enough apart to be added, so the sample without a
    // path joins the window of "pair-2".
    EXPECT_EQ(m.points.size(), 2u);
}

TEST(ConnectionHealthMonitorTest, PacketLossNeedsThreePointsOverTwoSeconds) {
    ConnectionHealthMonitor m;
    EXPECT_FALSE(m.record(loss(6), true, 0));
    EXPECT_FALSE(m.record(loss(7), true, 1));
    auto d = m.record(loss(8), true, 2);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, Kind::packetLoss);
    EXPECT_EQ(d->title, lossTitle);
    // The mean of 6, 7 and 8 is 7.0, and the three points span exactly 2 s, so the lower bound of
    // the span is inclusive.
    EXPECT_EQ(d->evidence, "최근 손실 평균 7.0% (3회)");

    ConnectionHealthMonitor tight;
    // Steps of 0.9 s are wide enough to escape the thinning. All three points are kept, and the
    // span of 1.8 s alone holds the finding back.
    tight.record(loss(6), true, 0);
    tight.record(loss(7), true, 0.9);
    EXPECT_FALSE(tight.record(loss(8), true, 1.8)) << "a span below 2 s";
}

TEST(ConnectionHealthMonitorTest, SanitisingWindowAndTrim) {
    ConnectionHealthMonitor m;
    // A value outside its range becomes absent instead of being clamped: 70000 ms, 150 %, -1 ms
    // and 1'000'001 checks all vanish, while 60000 ms stays. The sample itself is still stored.
    ConnectionHealthSample s = rtt(70000);
    s.lossPercent = 150;
    s.encodeMS = 60000; // the bound itself counts
    s.queueMS = -1;
    s.unansweredChecks = 1'000'001;
    m.record(s, true, 0);
    const auto& kept = m.points.back().value;
    EXPECT_FALSE(kept.rttMS);
    EXPECT_FALSE(kept.lossPercent);
    EXPECT_EQ(kept.encodeMS, 60000.0);
    EXPECT_FALSE(kept.queueMS);
    EXPECT_FALSE(kept.unansweredChecks);

    // rtt 70000 and loss 150 never make a diagnosis.
    ConnectionHealthMonitor absent;
    // Five samples over 4 s satisfy the count and the span, so only the removal of the values can
    // explain the silence.
    for (int i = 0; i < 5; ++i) {
        ConnectionHealthSample bad = rtt(70000);
        bad.lossPercent = 150;
        EXPECT_FALSE(absent.record(bad, true, i));
    }

    // Points more than 8 s old go (with samples at least 0.75 s apart that
    // leaves 11 at most, below the cap of 12).
    ConnectionHealthMonitor many;
    // The last sample is at 15 s, so points before 7 s go. The first multiple of 0.75 at or above
    // that is 7.5, index 10, and indexes 10 to 20 make 11 points.
    for (int i = 0; i <= 20; ++i) many.record(loss(0), true, i * 0.75);
    EXPECT_EQ(many.points.size(), 11u);
    EXPECT_DOUBLE_EQ(many.points.front().at, 10 * 0.75);
    ConnectionHealthMonitor sparse;
    // Samples come at 0, 4, 8, 12 and 16 s; at 16 s the points at 8, 12 and 16 remain. The 4 s
    // steps also have to stay below the gap that resets the window.
    for (int i = 0; i <= 4; ++i) sparse.record(loss(0), true, i * 4.0);
    ASSERT_EQ(sparse.points.size(), 3u) << "8 s old stays, older goes";
    EXPECT_DOUBLE_EQ(sparse.points.front().at, 8);
}

TEST(ConnectionHealthMonitorTest, RulesInOrderWithTheirTexts) {
    // Without a kind the case expects no finding, and its two texts are not looked at.
    struct Case {
        const char* name;
        std::vector<ConnectionHealthSample> samples; // at 0, 1, 2, 3
        std::optional<Kind> kind;
        std::string title, evidence;
    };
    // Takes the sample by value and returns the changed copy, so that each table row can be
    // written as one expression.
    auto with = [](ConnectionHealthSample s, auto change) {
        change(s);
        return s;
    };
    // The 700 ms round trip would be a latency finding by itself, which makes the first case a
    // real contest between two rules.
    auto checks = [&](std::int64_t n) { return with(rtt(700), [n](auto& s) { s.unansweredChecks = n; }); };
    // Several rows sit close to a limit. The latency row averages 3150 / 4 = 787.5 ms and also
    // swings by 400 ms, so two rules compete. The quiet swing row spans 420 - 200 = 220 ms. The
    // processing row puts its delays in three different fields and reports the largest, 260 ms.
    const std::vector<Case> cases{
        {"unresponsive wins over latency", {checks(3), checks(4), checks(5)}, Kind::unresponsive, "직접 연결 경로에서 응답이 끊겼어요",
         "응답 없는 확인 요청 5회"},
        {"latency wins over unstable", {rtt(600), rtt(900), rtt(650), rtt(1000)}, Kind::latency, "기기 간 네트워크 응답이 느려요",
         "왕복 지연 평균 788 ms (4회)"},
        {"the application's round trip", {rtt(600, true), rtt(700, true), rtt(800, true)}, Kind::delivery, "영상 전송 경로의 응답이 느려요",
         "앱 응답 왕복 평균 700 ms (3회)"},
        {"swings", {rtt(120), rtt(520), rtt(300), rtt(200)}, Kind::unstable, "네트워크 지연 변동이 커요", "최근 왕복 지연 120\u2013520 ms"},
        {"three swings are too few", {rtt(120), rtt(520), rtt(300)}, std::nullopt, "", ""},
        {"a swing below 250", {rtt(200), rtt(420), rtt(300), rtt(250)}, std::nullopt, "", ""},
        {"processing",
         {with(rtt(10), [](auto& s) { s.encodeMS = 90; }), with(rtt(10), [](auto& s) { s.queueMS = 260; }),
          with(rtt(10), [](auto& s) { s.decodeMS = 80; })},
         Kind::processing, "영상 처리·대기가 지연돼요", "처리·대기 최대 260 ms (3회)"},
        {"below every threshold", {with(rtt(599), [](auto& s) { s.lossPercent = 4.9; s.queueMS = 249; }), rtt(10), rtt(10)}, std::nullopt,
         "", ""},
    };
    for (const auto& c : cases) {
        ConnectionHealthMonitor m;
        std::optional<ConnectionHealthDiagnosis> d;
        // Samples are 1 s apart, so three of them reach the 2 s span. Each call overwrites `d`,
        // and only the answer to the last sample is judged.
        for (std::size_t i = 0; i < c.samples.size(); ++i) d = m.record(c.samples[i], true, double(i));
        if (!c.kind) {
            EXPECT_FALSE(d) << c.name << ": " << (d ? d->evidence : "");
            continue;
        }
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->kind, *c.kind) << c.name;
        EXPECT_EQ(d->title, c.title) << c.name;
        EXPECT_EQ(d->evidence, c.evidence) << c.name;
    }
}

TEST(ConnectionHealthMonitorTest, AFindingStaysFiveSecondsAndFifteenForTheEnd) {
    ConnectionHealthMonitor m;
    m.record(loss(6), true, 0);
    m.record(loss(6), true, 1);
    ASSERT_TRUE(m.record(loss(6), true, 2));
    // Healthy samples from now on (the lossy points are more than 2 s old):
    // the finding of 2 s stays visible until 7 s.
    EXPECT_TRUE(m.record(loss(0), true, 4.5));
    // 7 - 2 = 5 s: the limit is inclusive, so the finding still shows. At 7.8 s its age is 5.8 s
    // and `record` returns nothing.
    EXPECT_TRUE(m.record(loss(0), true, 7));
    EXPECT_FALSE(m.record(loss(0), true, 7.8));
    // The same finding answers a longer limit after `record` has stopped showing it: 17 - 2 = 15 s
    // is still accepted, 15.1 s is not.
    EXPECT_TRUE(m.recentFinding(17, 15));
    EXPECT_FALSE(m.recentFinding(17.1, 15));
    EXPECT_FALSE(m.recentFinding(1, 15)) << "a finding after the time asked about";
    // Comparisons with NaN are false, so a time that is not a number must not slip through the age
    // check as a fresh finding.
    EXPECT_FALSE(m.recentFinding(std::nan(""), 15));
}

TEST(ConnectionHealthMonitorTest, AnInactiveSampleKeepsTheFindingForTheEnd) {
    ConnectionHealthMonitor m;
    m.record(loss(6), true, 0);
    m.record(loss(6), true, 1);
    ASSERT_TRUE(m.record(loss(6), true, 2));
    // Clears the points, the path and the last sample, but leaves the stored finding, which
    // `recentFinding` can still return 1 s later.
    EXPECT_FALSE(m.record(loss(6), false, 2.5)) << "an inactive sample shows nothing";
    EXPECT_TRUE(m.points.empty());
    EXPECT_FALSE(m.path);
    EXPECT_FALSE(m.lastSample);
    auto kept = m.recentFinding(3, 15);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->title, lossTitle);
}

TEST(ConnectionHealthDiagnosisTest, NotesAreThePlainTexts) {
    const ConnectionHealthDiagnosis d{Kind::delivery, "영상 전송 경로의 응답이 느려요", "앱 응답 왕복 평균 700 ms (3회)"};
    // The note joins title and evidence with a middle dot, then adds the explanation for the kind
    // and a closing caveat on a second line.
    EXPECT_EQ(ConnectionHealthDiagnosis::endOfSessionNote(d),
              "종료 직전 관찰: 영상 전송 경로의 응답이 느려요 · 앱 응답 왕복 평균 700 ms (3회)\n"
              "회선 혼잡과 기기·앱의 대기 지연을 아직 구분하지 못했어요. 다른 회선에서 같은 증상인지 비교해 주세요. "
              "종료 원인이 이것뿐인지는 확정할 수 없어요.");
    EXPECT_EQ(ConnectionHealthDiagnosis::unconfirmedNote(),
              "네트워크 원인 미확인: 최근 유효한 측정값이 부족하거나 뚜렷한 이상이 없어 인터넷 속도 문제로 단정할 수 없어요.");
    EXPECT_EQ(ConnectionHealthDiagnosis::explanation(Kind::unresponsive),
              "직접 경로의 확인 요청에 응답이 없어요. 회선 단절·차단과 상대 기기 중단은 아직 구분하지 못했어요.");
    EXPECT_EQ(ConnectionHealthDiagnosis::explanation(Kind::processing),
              "영상 처리 또는 대기 시간이 길어요. 이 값만으로 인터넷 속도 부족이라고 판단하지 않아요.");
    // These three kinds share one explanation, since each rests on values measured between the two
    // devices.
    for (Kind k : {Kind::packetLoss, Kind::latency, Kind::unstable})
        EXPECT_EQ(ConnectionHealthDiagnosis::explanation(k),
                  "두 기기 사이에서 측정한 값이며 어느 쪽 회선 문제인지는 아직 알 수 없어요. 다른 Wi-Fi나 모바일 회선으로 바꿔 비교해 주세요.");
    EXPECT_NE(d, (ConnectionHealthDiagnosis{Kind::latency, d.title, d.evidence})) << "equal needs the kind too";
}

TEST(ConnectionHealthDiagnosisTest, TheFormatterKnowsFourPlaceholdersOnly) {
    // Arguments are used up in order and `%%` takes none: 7.04 is rounded to 7.0, and 3 is printed
    // as a whole number.
    EXPECT_EQ(ConnectionHealthMonitor::format("%.1f%% (%d회)", {7.04, 3}), "7.0% (3회)");
    EXPECT_EQ(ConnectionHealthMonitor::format("%.0f ms", {787.5}), "788 ms");
    // Unknown placeholders and a lone percent sign at the end are copied unchanged, and the unused
    // argument is ignored.
    EXPECT_EQ(ConnectionHealthMonitor::format("%s %x %", {1}), "%s %x %");
}

} // namespace
} // namespace Kaldrevian
