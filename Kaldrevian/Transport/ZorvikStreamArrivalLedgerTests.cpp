/*
 * Drives the ledger through normal use, invalid requests and lost timing, checking its fields
 * directly as well as the returned times. A lost time must not lose the byte count, since draining
 * to zero is what restores tracking.
 */
#include "Kaldrevian/Transport/ZorvikStreamArrivalLedger.h"
#include <gtest/gtest.h>
#include <cmath>

using namespace Kaldrevian;

TEST(ZorvikStreamArrivalLedger, ConsumesAcrossSpans) {
    ZorvikStreamArrivalLedger l;
    l.record(10, 1.0);
    l.record(10, 2.0);
    // The 14 bytes use up the first span and 4 bytes of the second, leaving 6 at 2.0; the result
    // is the first span's time.
    EXPECT_EQ(l.consume(14), 1.0);
    ASSERT_EQ(l.spans.size(), 1u);
    EXPECT_EQ(l.spans.front(), (ZorvikStreamArrivalLedger::Span{6, 2.0}));
    EXPECT_EQ(l.consume(6), 2.0);
    EXPECT_EQ(l.bytes, 0);
    EXPECT_TRUE(l.spans.empty());
}

TEST(ZorvikStreamArrivalLedger, BadConsumesReset) {
    ZorvikStreamArrivalLedger l;
    l.record(5, 1.0);
    // Asking for 6 of 5 bytes empties the ledger instead of taking what is there.
    EXPECT_FALSE(l.consume(6));
    EXPECT_EQ(l.bytes, 0);
    EXPECT_TRUE(l.spans.empty());
    l.record(5, 1.0);
    EXPECT_FALSE(l.consume(0));
    EXPECT_EQ(l.bytes, 0);
    l.record(0, 3.0);
    l.record(-2, 3.0);
    EXPECT_EQ(l.bytes, 0);
    EXPECT_TRUE(l.spans.empty());
}

TEST(ZorvikStreamArrivalLedger, OverflowStopsTrackingUntilDrained) {
    ZorvikStreamArrivalLedger l;
    for (int i = 0; i < 4096; ++i) l.record(1, double(i));
    EXPECT_FALSE(l.unknown);
    l.record(1, 5000.0); // the 4,097th
    EXPECT_TRUE(l.unknown);
    EXPECT_TRUE(l.spans.empty());
    EXPECT_EQ(l.bytes, 4097);
    l.record(3, 6000.0);
    EXPECT_EQ(l.bytes, 4100);
    // This leaves 4100 - 4000 = 100 bytes, so tracking stays off.
    EXPECT_FALSE(l.consume(4000));
    EXPECT_TRUE(l.unknown);
    EXPECT_FALSE(l.consume(100)); // back to 0: tracking resumes
    EXPECT_FALSE(l.unknown);
    l.record(4, 7.0);
    EXPECT_EQ(l.consume(4), 7.0);
}

TEST(ZorvikStreamArrivalLedger, NonFiniteTimesStopTracking) {
    for (double t : {INFINITY, -INFINITY, NAN}) {
        ZorvikStreamArrivalLedger l;
        l.record(2, 1.0);
        l.record(2, t);
        EXPECT_TRUE(l.unknown);
        EXPECT_EQ(l.bytes, 4);
        EXPECT_FALSE(l.consume(4));
        EXPECT_FALSE(l.unknown);
    }
}
