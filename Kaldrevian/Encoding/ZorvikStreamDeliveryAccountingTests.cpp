/*
 * Checks the three delivery records with small, hand-computed numbers. Rows of a table either run
 * in order on one object, where each builds on the state left by the one before, or get a fresh
 * object each. Limits are tested at the exact value and beyond it, because some include the limit
 * and others do not.
 */
#include "Kaldrevian/Encoding/ZorvikStreamDeliveryAccounting.h"
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using namespace Kaldrevian;
using Entry = ZorvikStreamDeliveryWindow::Entry;

namespace {

TEST(ZorvikStreamDeliveryWindow, SentAndAcknowledged) {
    ZorvikStreamDeliveryWindow w;
    EXPECT_EQ(w.oldestUnacknowledgedAge(5), 0);
    w.recordSent(1000, 1.0);
    w.recordSent(2000, 2.0);
    EXPECT_EQ(w.sent, 3000u);
    // An entry holds the running position after the send, not its size: 1000 + 2000 = 3000.
    EXPECT_EQ(w.entries, (std::deque<Entry>{{1000, 1.0}, {3000, 2.0}}));
    EXPECT_EQ(w.unacknowledgedBytes(), 3000u);
    EXPECT_EQ(w.oldestUnacknowledgedAge(2.5), 1.5);
    EXPECT_EQ(w.oldestUnacknowledgedAge(0.5), 0) << "never negative";

    // The rows share one window, so their order matters. The acknowledged position and entries are
    // those expected after the call, including after a refused one.
    struct Row {
        std::uint64_t position;
        bool accepted;
        std::uint64_t acknowledged;
        std::deque<Entry> entries;
    };
    // 1500 is past the first entry's end of 1000 but inside the second, which stays whole with its
    // send time. The second 1500 shows that a repeat is accepted while going back to 1400 is not.
    for (const auto& r : std::vector<Row>{{1500, true, 1500, {{3000, 2.0}}},
                                          {1400, false, 1500, {{3000, 2.0}}},
                                          {3001, false, 1500, {{3000, 2.0}}},
                                          {1500, true, 1500, {{3000, 2.0}}},
                                          {3000, true, 3000, {}}}) {
        EXPECT_EQ(w.acknowledge(r.position), r.accepted) << r.position;
        EXPECT_EQ(w.acknowledged, r.acknowledged) << r.position;
        EXPECT_EQ(w.entries, r.entries) << r.position;
    }
    EXPECT_EQ(w.unacknowledgedBytes(), 0u);
    EXPECT_EQ(w.oldestUnacknowledgedAge(9), 0);
}

TEST(ZorvikStreamDeliveryWindow, TheOldestTwoMergeAtTheBound) {
    ZorvikStreamDeliveryWindow w;
    // Ten bytes each, so entry i ends at 10 * i and was sent at time i.
    for (int i = 1; i <= 1024; ++i) w.recordSent(10, double(i));
    ASSERT_EQ(w.entries.size(), 1024u);
    w.recordSent(10, 1025.0);
    ASSERT_EQ(w.entries.size(), 1024u);
    EXPECT_EQ(w.entries[0], (Entry{20, 1.0})) << "the older time with the second's end";
    // Still the third send: only one pair merges for each send over the bound.
    EXPECT_EQ(w.entries[1], (Entry{30, 3.0}));
    EXPECT_EQ(w.entries.back(), (Entry{10250, 1025.0}));
    EXPECT_EQ(w.sent, 10250u);
}

TEST(ZorvikStreamDeliveredRate, Measurements) {
    // baseline and bps are the state expected after the step; an empty bps means that no rate is
    // held, even if an earlier step had one.
    struct Step {
        std::uint64_t bytes;
        double at;
        std::optional<ZorvikStreamDeliveredRate::Baseline> baseline;
        std::optional<double> bps;
    };
    struct Row {
        const char* what;
        std::vector<Step> steps;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Row> rows{
        {"one megabyte over a second",
         {{0, 10.0, {{0, 10.0}}, {}}, {500'000, 10.5, {{0, 10.0}}, {}}, {1'000'000, 11.0, {{1'000'000, 11.0}}, 8'000'000}}},
        {"below 65,536 bytes clears",
         {{0, 10.0, {{0, 10.0}}, {}}, {1'000'000, 11.0, {{1'000'000, 11.0}}, 8'000'000},
          {1'060'000, 13.0, {{1'060'000, 13.0}}, {}}}},
        {"exactly 65,536 bytes over 5 s counts",
         {{0, 10.0, {{0, 10.0}}, {}}, {65'536, 15.0, {{65'536, 15.0}}, 65'536 * 8 / 5.0}}},
        {"a gap of more than 5 s clears",
         {{0, 10.0, {{0, 10.0}}, {}}, {1'000'000, 11.0, {{1'000'000, 11.0}}, 8'000'000},
          {9'000'000, 16.5, {{9'000'000, 16.5}}, {}}}},
        {"a smaller count restarts",
         {{0, 10.0, {{0, 10.0}}, {}}, {1'000'000, 11.0, {{1'000'000, 11.0}}, 8'000'000}, {10, 12.0, {{10, 12.0}}, {}}}},
        {"a baseline in the future restarts",
         {{0, 10.0, {{0, 10.0}}, {}}, {1'000'000, 9.0, {{1'000'000, 9.0}}, {}}}},
        {"a time that is not finite changes nothing",
         {{0, 10.0, {{0, 10.0}}, {}}, {1'000'000, nan, {{0, 10.0}}, {}}}},
    };
    for (const auto& r : rows) {
        ZorvikStreamDeliveredRate rate;
        int n = 0;
        // The steps of a row share one object, so a row can first establish a rate and then show
        // it being cleared.
        for (const auto& s : r.steps) {
            rate.update(s.bytes, s.at);
            EXPECT_EQ(rate.baseline, s.baseline) << r.what << ", step " << n;
            if (s.bps) {
                // Stops the test here, since the next line reads through the optional.
                ASSERT_TRUE(rate.latest) << r.what << ", step " << n;
                // 65,536 * 8 / 5 is 104,857.6, which has no exact binary form, so a few units of
                // rounding are allowed.
                EXPECT_DOUBLE_EQ(rate.latest->bps, *s.bps) << r.what << ", step " << n;
            } else {
                EXPECT_FALSE(rate.latest) << r.what << ", step " << n;
            }
            ++n;
        }
    }
}

TEST(ZorvikStreamDeliveredRate, FreshForThreeSeconds) {
    ZorvikStreamDeliveredRate rate;
    EXPECT_FALSE(rate.current(10));
    rate.update(0, 10.0);
    rate.update(1'000'000, 11.0);
    // The rate is measured at 11.0 and holds up to and including 14.0. At 10.9 it would come from
    // the future and is withheld.
    for (auto [at, fresh] : std::vector<std::pair<double, bool>>{{10.9, false}, {11.0, true}, {14.0, true}, {14.1, false}}) {
        EXPECT_EQ(rate.current(at).has_value(), fresh) << at;
        if (fresh) {
            EXPECT_EQ(*rate.current(at), 8'000'000) << at;
        }
    }
}

TEST(ZorvikStreamVideoBacklog, EntriesAndKeyframeBytes) {
    ZorvikStreamVideoBacklog b;
    EXPECT_EQ(b.append(100, false, 1.0), 1);
    EXPECT_EQ(b.append(5000, true, 1.5), 2);
    EXPECT_EQ(b.append(200, false, 2.0), 3);
    EXPECT_EQ(b.bytes, 5300);
    EXPECT_EQ(b.keyframeBytes, 5000);
    EXPECT_EQ(b.oldestFrameAge(3.0), 2.0);
    // Removes from the middle, as frames need not finish in order. Both totals fall by its 5,000
    // bytes.
    b.remove(2);
    EXPECT_EQ(b.bytes, 300);
    EXPECT_EQ(b.keyframeBytes, 0);
    // Without the lookup failing quietly, the same bytes would be taken off twice.
    b.remove(2);
    EXPECT_EQ(b.bytes, 300) << "a second removal changes nothing";
    b.remove(99);
    EXPECT_EQ(b.entries.size(), 2u);
    b.remove(1);
    EXPECT_EQ(b.entries.front().id, 3);
    // Frame 3 was sent at 2.0, so its raw age at 1.0 would be -1.
    EXPECT_EQ(b.oldestFrameAge(1.0), 0) << "never negative";
    b.remove(3);
    EXPECT_EQ(b.oldestFrameAge(50), 0);
    EXPECT_EQ(b.append(1, false, 3.0), 4) << "ids are not reused";
}

// A stall needs both an old front frame and a long enough connection, each strictly over its
// limit: 4 s and 8 s locally, 15 s for both on a remote route.
TEST(ZorvikStreamVideoBacklog, StallLimits) {
    struct Row {
        bool remote;
        double frameSentAt, now, connectedAt;
        bool stalled;
    };
    // The times are whole or half seconds, exact in binary, so the rows that sit on a limit really
    // do.
    const std::vector<Row> rows{
        {false, 100.0, 104.5, 96.0, true},   // 4.5 s outstanding, connected 8.5 s
        {false, 100.0, 104.5, 96.5, false},  // connected exactly 8 s
        {false, 100.0, 104.0, 90.0, false},  // exactly 4 s outstanding
        {true, 100.0, 104.5, 80.0, false},   // the remote limit is 15 s
        {true, 100.0, 115.5, 100.0, true},
        {true, 100.0, 115.0, 90.0, false},   // exactly 15 s outstanding
        {true, 100.0, 116.0, 101.0, false},  // connected exactly 15 s
    };
    for (const auto& r : rows) {
        ZorvikStreamVideoBacklog b;
        b.append(10, false, r.frameSentAt);
        EXPECT_EQ(b.isStalled(r.remote, r.now, r.connectedAt), r.stalled)
            << r.remote << " " << r.now << " " << r.connectedAt;
    }
    // A long connection alone is no stall.
    EXPECT_FALSE(ZorvikStreamVideoBacklog{}.isStalled(false, 1000, 0)) << "nothing outstanding";
}

} // namespace
