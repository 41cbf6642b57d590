// The latency summary, the latency table and the metrics handler, over the
// real handler in virtual time; the PC's timing report is placed as the
// dispatcher keeps it.
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include <map>

using namespace WindowsRemoteClient;
using WindowsRemoteClient::Testing::ViewerAttempt;

namespace {

const std::string kEmpty = "연결 왕복 RTT 미측정\n인코딩 미측정 · 전송 대기 미측정\n디코딩 미측정 · 표시 요청 대기 미측정\n"
                           "전체 화면 지연 미측정";

struct WindowsViewerStatistics : ViewerAttempt {
    void running(const std::string& mode = "sillWebRTC") {
        begin(false, mode);
        v->connected = true;
        v->ready = ready();
        v->zorvikStreamTrackID = std::optional<std::string>("video-1");
    }
    static Kaldrevian::StreamMetrics sample() {
        auto m = Kaldrevian::StreamMetrics::initial();
        m.encodeMS = 11;
        m.sendQueueMS = 12;
        m.decodeMS = 13;
        m.presentationQueueMS = 14;
        m.connectionHealth.path = "host";
        m.connectionHealth.rttMS = 30;
        return m;
    }
    void timing(const std::string& track, std::optional<UUID> epoch, double age) {
        SenderVideoTiming t;
        t.trackID = track;
        t.encodeMS = 21;
        t.sendQueueMS = 22;
        t.windowsEpoch = epoch;
        v->videoStatistics.latest = WindowsVideoStatistics::Latest{t, Platform::uptimeSeconds() - age};
    }
};

TEST_F(WindowsViewerStatistics, SummaryAndTable) {
    using Table = std::map<std::string, double>;
    struct Row {
        const char* name;
        std::function<void(WindowsViewerStatistics&, Kaldrevian::StreamMetrics&)> setup;
        std::string summary;
        Table table;
    };
    const std::string head = "연결 왕복 RTT 30.0 ms\n";
    const std::string metricsLine = "인코딩 11.0 ms · 전송 대기 12.0 ms\n";
    const std::string decodeNone = "디코딩 미측정 · 표시 요청 대기 14.0 ms\n전체 화면 지연 미측정";
    const Table metricsTable{{"연결 왕복 RTT", 30}, {"인코딩", 11}, {"전송 대기", 12}, {"표시 요청 대기", 14}};
    const std::vector<Row> rows = {
        {"no timing", [](auto&, auto&) {}, head + metricsLine + decodeNone, metricsTable},
        {"a timing of another track", [](auto& t, auto&) { t.timing("video-2", Fixture::kEpoch, 0); }, head + metricsLine + decodeNone,
         metricsTable},
        {"a timing of an older epoch", [](auto& t, auto&) { t.timing("video-1", UUID::random(), 0); }, head + metricsLine + decodeNone,
         metricsTable},
        {"a timing without an epoch", [](auto& t, auto&) { t.timing("video-1", std::nullopt, 0); }, head + metricsLine + decodeNone,
         metricsTable},
        {"a timing 3 s old", [](auto& t, auto&) { t.timing("video-1", Fixture::kEpoch, 3); }, head + metricsLine + decodeNone,
         metricsTable},
        {"a fresh timing", [](auto& t, auto&) { t.timing("video-1", Fixture::kEpoch, 2.9); },
         head + "인코딩 21.0 ms · 전송 대기 22.0 ms\n" + decodeNone,
         {{"연결 왕복 RTT", 30}, {"인코딩", 21}, {"전송 대기", 22}, {"표시 요청 대기", 14}}},
        {"60,000.1 ms and 0 ms",
         [](auto&, auto& m) {
             m.encodeMS = 60'000.1;
             m.sendQueueMS = 0;
         },
         head + "인코딩 미측정 · 전송 대기 0.0 ms\n" + decodeNone, {{"연결 왕복 RTT", 30}, {"전송 대기", 0}, {"표시 요청 대기", 14}}},
        {"60,000 ms is measured", [](auto&, auto& m) { m.encodeMS = 60'000; }, head + "인코딩 60000.0 ms · 전송 대기 12.0 ms\n" + decodeNone,
         {{"연결 왕복 RTT", 30}, {"인코딩", 60'000}, {"전송 대기", 12}, {"표시 요청 대기", 14}}},
        {"the own stream's decode time",
         [](auto& t, auto&) { t.v->latencyDecode = WindowsViewer::LatencyDecode{7.5, Platform::uptimeSeconds(), "video-1"}; },
         head + metricsLine + "디코딩 7.5 ms · 표시 요청 대기 14.0 ms\n전체 화면 지연 미측정",
         {{"연결 왕복 RTT", 30}, {"인코딩", 11}, {"전송 대기", 12}, {"디코딩", 7.5}, {"표시 요청 대기", 14}}},
        {"another track's decode time",
         [](auto& t, auto&) { t.v->latencyDecode = WindowsViewer::LatencyDecode{7.5, Platform::uptimeSeconds(), "video-2"}; },
         head + metricsLine + decodeNone, metricsTable},
        {"an application round trip", [](auto&, auto& m) { m.connectionHealth.applicationRTT = true; },
         "앱 응답 왕복 30.0 ms\n" + metricsLine + decodeNone,
         {{"앱 응답 왕복", 30}, {"인코딩", 11}, {"전송 대기", 12}, {"표시 요청 대기", 14}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        running();
        auto m = sample();
        row.setup(*this, m);
        v->receiveMetrics(m, v->generation);
        EXPECT_EQ(*v->latencySummary, row.summary);
        const auto [summary, table] = v->latencySnapshot();
        EXPECT_EQ(summary, row.summary);
        EXPECT_EQ(table, row.table);
        v->stop("requested");
    }
}

TEST_F(WindowsViewerStatistics, StaleInputsAndTheClearedPath) {
    running();
    v->receiveMetrics(sample(), v->generation);
    // Metrics 3 s old and a round trip over 5 s old count as not measured.
    advance(3);
    auto [summary, table] = v->latencySnapshot();
    EXPECT_EQ(summary, "연결 왕복 RTT 30.0 ms\n인코딩 미측정 · 전송 대기 미측정\n디코딩 미측정 · 표시 요청 대기 미측정\n전체 화면 지연 미측정");
    EXPECT_EQ(table, (std::map<std::string, double>{{"연결 왕복 RTT", 30}}));
    advance(2.5);
    EXPECT_TRUE(v->latencySnapshot().second.empty());
    // A metrics callback of an earlier attempt changes nothing.
    v->receiveMetrics(sample(), UUID::random());
    EXPECT_FALSE(v->latencyReceiver && v->latencyReceiver->second == Platform::uptimeSeconds());
    // Disconnected: the four lines unmeasured, an empty table, the inputs cleared.
    v->receiveMetrics(sample(), v->generation);
    v->latencyDecode = WindowsViewer::LatencyDecode{7.5, Platform::uptimeSeconds(), "video-1"};
    v->connected = false;
    std::tie(summary, table) = v->latencySnapshot();
    EXPECT_EQ(summary, kEmpty);
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(v->latencyReceiver);
    EXPECT_FALSE(v->latencyDecode);
    EXPECT_FALSE(v->latencyOverlay.roundTrip);
    EXPECT_EQ(v->latencyOverlay.path, "");
    // Backgrounded counts the same.
    v->connected = true;
    v->receiveMetrics(sample(), v->generation);
    v->backgrounded = true;
    EXPECT_EQ(v->latencySnapshot().first, kEmpty);
}

TEST_F(WindowsViewerStatistics, TheInputClocksRoundTripWhereTheConnectionGivesNone) {
    struct Row {
        const char* name;
        std::optional<double> connectionRTT;
        std::optional<double> anchorAge; // seconds; none: no anchor
        std::string firstLine;
    };
    const std::vector<Row> rows = {
        {"the connection's own round trip wins", 30, 0, "연결 왕복 RTT 30.0 ms"},
        {"a fresh anchor", std::nullopt, 0, "앱 응답 왕복 18.0 ms"},
        {"an anchor two probes old", std::nullopt, 10, "앱 응답 왕복 18.0 ms"},
        {"an anchor older than two probes", std::nullopt, 10.5, "연결 왕복 RTT 미측정"},
        {"no anchor", std::nullopt, std::nullopt, "연결 왕복 RTT 미측정"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        running();
        auto m = sample();
        m.connectionHealth.rttMS = row.connectionRTT;
        // webrtcbin without a selected pair names no path either.
        if (!row.connectionRTT) m.connectionHealth.path = "";
        if (row.anchorAge) v->inputClock.anchor = WindowsInputClock::Anchor{1'000'000, Platform::uptimeSeconds() - *row.anchorAge, 18, 20};
        v->receiveMetrics(m, v->generation);
        const auto summary = v->latencySnapshot().first;
        EXPECT_EQ(summary.substr(0, summary.find('\n')), row.firstLine);
        v->stop("requested");
        v->inputClock = WindowsInputClock{};
    }
}

TEST_F(WindowsViewerStatistics, NoRewriteWithoutAChange) {
    running();
    v->receiveMetrics(sample(), v->generation);
    int writes = 0;
    std::string last = *v->latencySummary;
    auto token = v->changes.observe([&] {
        if (*v->latencySummary != last) last = *v->latencySummary;
        ++writes;
    });
    v->refreshLatencySummary();
    v->refreshLatencySummary();
    EXPECT_EQ(writes, 0);
    // Only the summary is written while the loop stands still.
    advance(3.5);
    writes = 0;
    v->refreshLatencySummary();
    EXPECT_EQ(writes, 1);
    EXPECT_NE(last.find("인코딩 미측정"), std::string::npos) << last;
}

TEST_F(WindowsViewerStatistics, CompatibleModeLine) {
    struct Row {
        std::optional<double> fps, mbps;
        std::string text;
    };
    for (const auto& row : std::vector<Row>{{std::nullopt, 4.3, "호환 영상 · 1920 × 1080\n— FPS · 4.3 Mbps"},
                                            {59.6, std::nullopt, "호환 영상 · 1920 × 1080\n60 FPS · — Mbps"},
                                            {30, 12.04, "호환 영상 · 1920 × 1080\n30 FPS · 12.0 Mbps"}}) {
        running("standard");
        auto m = sample();
        m.resolution = "1920 × 1080";
        m.fps = row.fps;
        m.mbps = row.mbps;
        v->receiveMetrics(m, v->generation);
        EXPECT_EQ(*v->metrics, row.text);
        EXPECT_EQ(*v->receivedResolution, "1920 × 1080");
        // Mode "standard" decodes in the peer: its decode time is the metrics'.
        EXPECT_NE(v->latencySummary->find("디코딩 13.0 ms"), std::string::npos) << *v->latencySummary;
        v->stop("requested");
    }
    // An own-stream mode leaves both alone.
    running();
    v->receiveMetrics(sample(), v->generation);
    EXPECT_EQ(*v->metrics, "");
    EXPECT_EQ(*v->receivedResolution, "—");
}

TEST_F(WindowsViewerStatistics, DiagnosisAndComparisonNetwork) {
    running();
    v->firstFrame = true;
    auto m = sample();
    m.connectionType = "host";
    m.rttMS = -1;
    m.connectionHealth.unansweredChecks = 5;
    for (int i = 0; i < 10 && !*v->connectionDiagnosis; ++i) {
        v->receiveMetrics(m, v->generation);
        advance(1);
    }
    ASSERT_TRUE(*v->connectionDiagnosis);
    EXPECT_EQ(**v->connectionDiagnosis, "직접 연결 경로에서 응답이 끊겼어요 · 응답 없는 확인 요청 5회");
    EXPECT_TRUE(*v->networkSlow);
    ASSERT_TRUE(v->comparisonNetwork);
    EXPECT_EQ(v->comparisonNetwork->route, "host");
    EXPECT_FALSE(v->comparisonNetwork->roundTripMS) << "a negative round trip is left out";
    // The picture is not expected while the PC is locked: the next callback has no diagnosis.
    v->hostLocked = true;
    m.rttMS = 42;
    v->receiveMetrics(m, v->generation);
    EXPECT_FALSE(*v->connectionDiagnosis);
    EXPECT_FALSE(*v->networkSlow);
    EXPECT_EQ(v->comparisonNetwork->roundTripMS, std::optional<double>(42));
    EXPECT_DOUBLE_EQ(v->comparisonNetwork->at, Platform::uptimeSeconds());
}

} // namespace
