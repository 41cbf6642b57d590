/*
 * Records hand-picked frame times and checks the histogram, the event list and the exact summary
 * text. The times sit at or near the bucket edges and the event limit, and the last test shows
 * what a clear keeps.
 */
#include "Kaldrevian/Encoding/ZorvikStreamCadenceWindow.h"
#include <gtest/gtest.h>
#include <limits>

using namespace Kaldrevian;
using Buckets = std::array<std::int64_t, 5>;

namespace {

TEST(ZorvikStreamCadenceWindow, GapsBucketsAndEvents) {
    ZorvikStreamCadenceWindow w;
    // Multiples of 1/64 s are exact in binary, so the gaps are exactly 15.625, 31.25 and 15.625
    // ms: two in the first bucket and one in the third, which is also the only event.
    for (double t : {0.0, 0.015625, 0.046875, 0.0625}) w.record(1000, false, t, 0);
    EXPECT_EQ(w.buckets, (Buckets{2, 0, 1, 0, 0}));
    ASSERT_EQ(w.events.size(), 1u);
    EXPECT_EQ(w.events[0].gap, 31.25);
    EXPECT_EQ(w.events[0].at, 0.046875);
    EXPECT_EQ(w.maximumGapMS, 31.25);
    EXPECT_EQ(w.count, 4);
    // 31.25 lies halfway between two one-decimal values and prints as 31.2, the even digit.
    EXPECT_EQ(w.summary(), "bins20,25,34,50,over=2,0,1,0,0 omitted=0 events_uptime/gap_ms/bytes/key/wire_stamp="
                           "0.047/31.2/1000/0/0.000000");

    // Bucket edges: 20, 25, 34 and 50 ms fall in the lower bucket; 25 ms is an event.
    struct Row {
        double gapMS;
        std::size_t bucket;
        bool event;
    };
    for (const auto& r : std::vector<Row>{{20, 0, false}, {20.5, 1, false}, {25, 1, true}, {34, 2, true},
                                          {34.5, 3, true}, {50, 3, true}, {50.5, 4, true}}) {
        ZorvikStreamCadenceWindow g;
        // Starting at 0 makes the gap equal to the second time, so no subtraction error can push
        // 20 or 25 ms over its edge.
        g.record(1, false, 0, 0);
        g.record(1, false, r.gapMS / 1000, 0);
        Buckets expected{};
        expected[r.bucket] = 1;
        EXPECT_EQ(g.buckets, expected) << r.gapMS;
        EXPECT_EQ(g.events.size(), r.event ? 1u : 0u) << r.gapMS;
    }
}

TEST(ZorvikStreamCadenceWindow, KeyframesTimesAndTheEventLimit) {
    ZorvikStreamCadenceWindow w;
    w.record(50'000, true, 1.0, 123.25);
    ASSERT_EQ(w.events.size(), 1u) << "the first frame fills no bucket but a keyframe is an event";
    EXPECT_EQ(w.buckets, (Buckets{}));
    w.record(900, true, 1.005, std::numeric_limits<double>::quiet_NaN());
    ASSERT_EQ(w.events.size(), 2u) << "a keyframe with a 5 ms gap";
    EXPECT_EQ(w.events[1].stamp, 0) << "a stamp that is not finite is kept as 0";
    // Not an event either: the gap is 0 and the frame is no keyframe.
    w.record(900, false, 0.5, 0);
    EXPECT_EQ(w.buckets, (Buckets{2, 0, 0, 0, 0})) << "a backwards step is a gap of 0";
    w.record(900, false, std::numeric_limits<double>::infinity(), 0);
    EXPECT_EQ(w.count, 3) << "a time that is not finite changes nothing";
    EXPECT_EQ(w.summary(), "bins20,25,34,50,over=2,0,0,0,0 omitted=0 events_uptime/gap_ms/bytes/key/wire_stamp="
                           "1.000/0.0/50000/1/123.250000;1.005/5.0/900/1/0.000000");

    ZorvikStreamCadenceWindow full;
    // Seventeen frames 100 ms apart have sixteen gaps, since the first has none. That fills the
    // event list exactly, and the frame at 1.7 is the first left out.
    for (int i = 0; i < 17; ++i) full.record(10, false, i * 0.1, 0);
    EXPECT_EQ(full.events.size(), 16u);
    EXPECT_EQ(full.omittedEvents, 0);
    full.record(10, false, 1.7, 0);
    EXPECT_EQ(full.events.size(), 16u);
    EXPECT_EQ(full.omittedEvents, 1) << "the 17th event is counted only";
    EXPECT_NEAR(full.maximumGapMS, 100, 1e-9);
}

TEST(ZorvikStreamCadenceWindow, EmptySummary) {
    EXPECT_EQ(ZorvikStreamCadenceWindow{}.summary(),
              "bins20,25,34,50,over=0,0,0,0,0 omitted=0 events_uptime/gap_ms/bytes/key/wire_stamp=");
}

} // namespace

namespace {

TEST(ZorvikStreamCadenceWindow, AClearStartsAnEmptyWindowWhoseNextGapSpansIt) {
    ZorvikStreamCadenceWindow w;
    // Frame 0 is an event as a keyframe and the others through their 100 ms gaps: 20 events, 16
    // kept and 4 omitted.
    for (int i = 0; i < 20; ++i) w.record(0, i % 3 == 0, 0.1 * i, 0);
    ASSERT_GT(w.omittedEvents, 0);
    w.clear();
    EXPECT_EQ(w.count, 0);
    EXPECT_EQ(w.maximumGapMS, 0);
    EXPECT_TRUE(w.events.empty());
    EXPECT_EQ(w.omittedEvents, 0);
    EXPECT_EQ(w.buckets, (Buckets{}));
    EXPECT_EQ(w.summary(), "bins20,25,34,50,over=0,0,0,0,0 omitted=0 events_uptime/gap_ms/bytes/key/wire_stamp=");
    // The previous time is kept: the first interval after the clear is measured from it.
    w.record(0, false, 1.96, 0);
    EXPECT_EQ(w.count, 1);
    // 1.96 - 1.9 is 60 ms, which belongs in the last bucket. Without the kept time this frame
    // would have no gap and fill no bucket.
    EXPECT_NEAR(w.maximumGapMS, 60, 1e-6);
    EXPECT_EQ(w.buckets, (Buckets{0, 0, 0, 0, 1}));
}

} // namespace
