#include "Kaldrevian/Peer/PeerTimingRecords.h"
#include "Kaldrevian/Peer/StreamMetrics.h"
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace Kaldrevian;

TEST(MediaTimingAverage, MeasuresMillisecondsPerFrameBetweenSamples) {
    MediaTimingAverage a;
    EXPECT_FALSE(a.update("r1", 1.0, 60));
    auto v = a.update("r1", 1.5, 90);
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, 16.667, 0.001);
    // No new frames: none, and the next interval measures from this sample.
    EXPECT_FALSE(a.update("r1", 1.6, 90));
    EXPECT_NEAR(*a.update("r1", 1.7, 100), 10.0, 1e-9);
    // Another report id restarts the average.
    EXPECT_FALSE(a.update("r2", 5, 500));
    // An absent or bad counter clears the sample.
    EXPECT_FALSE(a.update("r2", std::nullopt, 510));
    EXPECT_FALSE(a.previous);
    EXPECT_FALSE(a.update("r2", 5.1, 520));
    EXPECT_FALSE(a.update("r2", std::numeric_limits<double>::quiet_NaN(), 530));
    EXPECT_FALSE(a.update("r2", 6, -1));
    EXPECT_FALSE(a.previous);
    // Counters that went back give none and restart from there.
    a.update("r3", 10, 100);
    EXPECT_FALSE(a.update("r3", 9, 110));
    EXPECT_NEAR(*a.update("r3", 9.5, 120), 50.0, 1e-9);
}

TEST(RemotePacketLossSample, UsesEachReportOnce) {
    RemotePacketLossSample s;
    EXPECT_EQ(s.update("ri", 10'000'000, 10'500'000, 0.02), 2.0);
    EXPECT_FALSE(s.update("ri", 10'000'000, 11'500'000, 0.02)); // seen already
    EXPECT_EQ(s.update("ri", 11'000'000, 11'500'000, 0.1), 10.0);
    EXPECT_FALSE(s.update("ri", 12'000'000, 15'500'000, 0.1)); // 3.5 s older than the statistics
    EXPECT_FALSE(s.update("ri", 16'000'000, 15'500'000, 0.1)); // newer than the statistics
    EXPECT_FALSE(s.update("ri", 15'000'000, 15'500'000, 1.5));
    EXPECT_FALSE(s.update("ri", 15'000'000, 15'500'000, std::nullopt));
    EXPECT_EQ(s.previous->timestamp, 11'000'000); // unusable reports leave it alone
}

TEST(ReceiveLatencyPolicy, RawValuesAreExact) {
    EXPECT_EQ(receiveLatencyPolicy("experimental"), ReceiveLatencyPolicy::experimental);
    EXPECT_EQ(receiveLatencyPolicy("standard"), ReceiveLatencyPolicy::standard);
    EXPECT_FALSE(receiveLatencyPolicy("Experimental"));
    EXPECT_EQ(rawValue(ReceiveLatencyPolicy::experimental), "experimental");
}

TEST(StreamMetrics, InitialOverlayIsThreeLines) {
    EXPECT_EQ(StreamMetrics::initial().overlayText(), "Negotiating · —\n— · — FPS · — Mbps\nRTT — ms · Loss —%");
    auto m = StreamMetrics::initial();
    EXPECT_EQ(m.connectionHealth, ConnectionHealthSample{});
    EXPECT_FALSE(m.powerEfficientEncoder);
}

TEST(StreamMetrics, OptionalPiecesInOrder) {
    auto m = StreamMetrics::initial();
    m.connectionType = "Direct";
    m.codec = "video/H265";
    m.resolution = "1920×1080";
    m.fps = 59.94;
    m.mbps = 12.345;
    m.rttMS = 3.4;
    m.lossPercent = 0;
    m.bitrateCeilingBps = 12'500'000;
    m.bufferMS = 8.25;
    m.captureFPS = 60;
    m.averageQP = 27.3;
    EXPECT_EQ(m.overlayText(),
              "Direct · video/H265\n1920×1080 · 59.9 FPS · 12.35 Mbps\nRTT 3 ms · Loss 0.00%"
              "\n앱 비트레이트 한도 12.50 Mbps"
              "\n영상 해독 — ms · 수신 대기 8.2 ms"
              "\n캡처 전달 60.0 FPS · 오래된 프레임 제외 —"
              " · 평균 QP 27.3");
    m.encoderImplementation = "x265";
    m.qualityLimitationReason = "bandwidth";
    auto text = m.overlayText();
    EXPECT_NE(text.find("\n인코더 x265 · 평균 QP 27.3 · 제한 bandwidth"), std::string::npos) << text;
}
