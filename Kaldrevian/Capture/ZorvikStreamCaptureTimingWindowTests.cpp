#include "Kaldrevian/Capture/ZorvikStreamCaptureTimingWindow.h"
#include <cmath>
#include <gtest/gtest.h>

using Kaldrevian::ZorvikStreamCaptureTimingWindow;

TEST(CaptureTimingWindow, NewWindowSummary) {
    ZorvikStreamCaptureTimingWindow w;
    EXPECT_EQ(w.summary(), "status_complete_idle_blank_suspended_started_stopped_unknown=0,0,0,0,0,0,0 invalid_pts=0 "
                           "discontinuities=0 future_pts=0 arrival_max_ms=0.0 pts_gap_max_ms=0.0 pts_to_host_max_ms=0.0 "
                           "omitted=0 events_host/pts/arrival_gap_ms/pts_gap_ms/pts_to_host_ms=");
}

TEST(CaptureTimingWindow, OtherStatusesOnlyCount) {
    ZorvikStreamCaptureTimingWindow w;
    w.record(0, 10.0, 9.999);
    w.record(1, 10.5, 10.4);
    w.record(9, 10.6, NAN);
    w.record(-1, 10.7, NAN);
    EXPECT_EQ(w.statuses[0], 1);
    EXPECT_EQ(w.statuses[1], 1);
    EXPECT_EQ(w.statuses[6], 2);
    EXPECT_EQ(w.previousArrival, 10.0);
    EXPECT_EQ(w.arrivalMaximumMS, 0);
    EXPECT_EQ(w.invalidPTS, 0);
}

TEST(CaptureTimingWindow, GapsDiscontinuitiesAndEvents) {
    ZorvikStreamCaptureTimingWindow w;
    w.record(0, 10.000, 9.995);          // first: no gaps, 5 ms behind
    w.record(0, 10.016, 9.995);          // pts did not advance: discontinuity, not notable
    EXPECT_EQ(w.discontinuities, 1);
    EXPECT_TRUE(w.events.empty());
    w.record(0, 10.050, 10.025);         // pts 30 ms ahead: event
    ASSERT_EQ(w.events.size(), 1u);
    EXPECT_NEAR(w.events[0].ptsGapMS, 30, 1e-6);
    w.record(0, 10.060, 10.100);         // pts after arrival by 40 ms: future, event
    EXPECT_EQ(w.futurePTS, 1);
    EXPECT_EQ(w.events.size(), 2u);
    w.record(0, 10.070, NAN);            // invalid pts: event with pts -1
    EXPECT_EQ(w.invalidPTS, 1);
    EXPECT_EQ(w.events.back().pts, -1);
    EXPECT_FALSE(w.previousPTS);
    w.record(0, 10.065, 10.060);         // arrival went backwards
    EXPECT_EQ(w.discontinuities, 2);
    EXPECT_NEAR(w.arrivalMaximumMS, 34, 1e-6);
    EXPECT_NE(w.summary().find("future_pts=1"), std::string::npos);
}

TEST(CaptureTimingWindow, EventsCappedAndWindowDue) {
    ZorvikStreamCaptureTimingWindow w;
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(w.record(0, 100.0 + i * 0.1, 100.0 + i * 0.1));
    EXPECT_EQ(w.events.size(), 16u);
    EXPECT_EQ(w.omitted, 3); // the first sample has no gap
    EXPECT_TRUE(w.record(2, 105.0, NAN)); // due on any status at 5 s
    EXPECT_FALSE(w.record(0, NAN, 1.0));  // arrival not finite: ignored
    w.reset(105.0);
    EXPECT_EQ(w.statuses[0], 0);
    EXPECT_TRUE(w.events.empty());
    EXPECT_DOUBLE_EQ(*w.previousArrival, 100.0 + 19 * 0.1);
    EXPECT_FALSE(w.record(0, 106.0, 106.0));
    EXPECT_NEAR(w.arrivalMaximumMS, 4100, 1e-6);
    EXPECT_EQ(w.events.size(), 1u);
}
