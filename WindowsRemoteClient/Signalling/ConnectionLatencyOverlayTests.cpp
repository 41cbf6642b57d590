#include "WindowsRemoteClient/Signalling/ConnectionLatencyOverlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using WindowsRemoteClient::ConnectionLatencyOverlay;
using Kaldrevian::ConnectionHealthSample;

namespace {
ConnectionHealthSample sample(std::string path, std::optional<double> rtt, bool app = false) {
    ConnectionHealthSample s;
    s.path = std::move(path);
    s.rttMS = rtt;
    s.applicationRTT = app;
    return s;
}
std::string row(const ConnectionLatencyOverlay& o, double now) {
    auto [label, value] = o.roundTripRow(now);
    return label + " " + ConnectionLatencyOverlay::millisecondsText(value);
}
} // namespace

TEST(WindowsLatencyOverlay, KeepsTheLastValueForFiveSeconds) {
    ConnectionLatencyOverlay o;
    EXPECT_EQ(row(o, 0), "연결 왕복 RTT 미측정");
    o.update(sample("P1", 12.34), 100);
    EXPECT_EQ(row(o, 100), "연결 왕복 RTT 12.3 ms");
    o.update(sample("P1", std::nullopt), 101); // same path, no round trip: kept
    EXPECT_EQ(row(o, 105), "연결 왕복 RTT 12.3 ms") << "exactly 5 s is still shown";
    EXPECT_EQ(row(o, 105.001), "연결 왕복 RTT 미측정");
    EXPECT_EQ(row(o, 99), "연결 왕복 RTT 미측정") << "stored later than now";
    EXPECT_EQ(row(o, std::numeric_limits<double>::quiet_NaN()), "연결 왕복 RTT 미측정");
}

TEST(WindowsLatencyOverlay, PathKindAndBounds) {
    ConnectionLatencyOverlay o;
    o.update(sample("P1", 10), 1);
    o.update(sample("P2", std::nullopt), 2);
    EXPECT_FALSE(o.roundTrip) << "a new path clears the old value without a value of its own";
    EXPECT_EQ(o.path, "P2");
    o.update(sample("P2", 20), 3);
    o.update(sample("P2", std::nullopt, true), 3.5);
    EXPECT_FALSE(o.roundTrip) << "another kind of measurement clears it";
    o.update(sample("P2", 30, true), 4);
    EXPECT_EQ(row(o, 4), "앱 응답 왕복 30.0 ms");

    o.update(sample("P2", 60000, true), 5);
    EXPECT_EQ(row(o, 5), "앱 응답 왕복 60000.0 ms");
    o.update(sample("P2", 60000.1, true), 6);
    EXPECT_FALSE(o.roundTrip);
    o.update(sample("P2", -1, true), 6);
    EXPECT_FALSE(o.roundTrip);
    o.update(sample("P2", std::numeric_limits<double>::infinity(), true), 6);
    EXPECT_FALSE(o.roundTrip);
    o.update(sample("", 5), 7);
    EXPECT_FALSE(o.roundTrip) << "an empty path never sets a value";
    o.update(sample("P3", 5), std::numeric_limits<double>::infinity());
    EXPECT_EQ(o.path, "") << "an infinite now changes nothing";

    EXPECT_EQ(ConnectionLatencyOverlay::millisecondsText(std::nullopt), "미측정");
    EXPECT_EQ(ConnectionLatencyOverlay::millisecondsText(0.05), "0.1 ms");
    EXPECT_EQ(ConnectionLatencyOverlay::millisecondsText(60000.01), "미측정");
}
