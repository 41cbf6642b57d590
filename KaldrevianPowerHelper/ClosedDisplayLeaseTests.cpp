/*
 * Drives a ClosedDisplayLease through its calls against an in-memory setting, then checks the
 * outcome, the marker and the sleep value they leave behind. The lease owns the fake setting, but
 * the fixture keeps its own pointer to the State inside it, so a test can switch on failures and
 * read back which commands ran. Time is a plain number handed to the calls, so deadlines are
 * reached without waiting.
 */
#include "KaldrevianPowerHelper/ClosedDisplayLease.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace KaldrevianPowerHelper {
namespace {

// The sleep tool and the marker in memory: the lease's decisions are what is
// tested here, not the system's setting.
struct FakeSetting : ClosedDisplaySleepSetting {
    struct State {
        bool marker = false;
        int sleepDisabled = 0;             // what "-g" reports
        std::optional<std::string> output; // replaces the "-g" output
        bool toolFails = false;
        bool switchIgnored = false;        // "-a" succeeds but changes nothing
        bool writeFails = false, removeFails = false;
        std::vector<std::string> runs;
    };
    explicit FakeSetting(std::shared_ptr<State> s) : state(std::move(s)) {}
    void writeMarker() override {
        // An existing marker is refused as well, so a begin that did not clear an old marker first
        // would fail here.
        if (state->writeFails || state->marker) throw std::runtime_error("storage");
        state->marker = true;
    }
    bool markerExists() override { return state->marker; }
    bool removeMarker() override {
        if (state->removeFails) return false;
        state->marker = false;
        return true;
    }
    std::string runTool(const std::vector<std::string>& arguments) override {
        std::string line;
        for (const auto& a : arguments) line += (line.empty() ? "" : " ") + a;
        // Recorded before the failure check, so a run that throws is in the list too.
        state->runs.push_back(line);
        if (state->toolFails) throw std::runtime_error("command");
        // Three words are the switch, as in "-a disablesleep 1"; anything else is answered as the
        // "-g" read.
        if (arguments.size() == 3) {
            if (!state->switchIgnored) state->sleepDisabled = arguments[2] == "1" ? 1 : 0;
            return "";
        }
        if (state->output) return *state->output;
        // The wanted line stands between two others and is split by two tabs, so
        // readSleepDisabled, which is not virtual and runs here for real, has to pick it out.
        return " Sleep On Power Button 1\nSleepDisabled\t\t" + std::to_string(state->sleepDisabled) + "\n hibernatemode 3\n";
    }
    std::shared_ptr<State> state;
};

class LeaseTest : public ::testing::Test {
protected:
    // Declared before the lease because members are initialized in this order and the lease's
    // initializer passes the pointer on to the fake.
    std::shared_ptr<FakeSetting::State> state = std::make_shared<FakeSetting::State>();
    ClosedDisplayLease lease{std::make_unique<FakeSetting>(state)};
    Platform::UUID a = Platform::UUID::random(), b = Platform::UUID::random();
};

TEST_F(LeaseTest, ABegunLeaseHoldsTenSecondsWithoutRenew) {
    EXPECT_EQ(lease.begin(a, true, 100), LeaseOutcome::active);
    EXPECT_TRUE(state->marker);
    EXPECT_EQ(state->sleepDisabled, 1);
    // 100 + leaseSeconds = 110; the two ticks below fall on either side of it.
    EXPECT_EQ(lease.deadline(), 110);
    EXPECT_EQ(lease.tick(true, 109.9), LeaseOutcome::active);
    EXPECT_EQ(lease.tick(true, 110), LeaseOutcome::expired) << "a tick at the deadline is past it";
    EXPECT_FALSE(lease.owner());
    EXPECT_FALSE(state->marker);
    EXPECT_EQ(state->sleepDisabled, 0);
    EXPECT_EQ(lease.renew(a, true, 111), LeaseOutcome::off) << "nothing held any more";
}

TEST_F(LeaseTest, RenewMovesTheDeadlineAndLosingPowerEndsIt) {
    ASSERT_EQ(lease.begin(a, true, 0), LeaseOutcome::active);
    EXPECT_EQ(lease.renew(a, true, 8), LeaseOutcome::active);
    // Counted from the time of the renew, 8 + 10, and not added to the old deadline of 10.
    EXPECT_EQ(lease.deadline(), 18);
    EXPECT_EQ(lease.begin(a, true, 9), LeaseOutcome::active) << "the owner's begin renews";
    EXPECT_EQ(lease.deadline(), 19);
    // Time 10 is well short of the deadline 19, so the loss of power alone ends the lease.
    EXPECT_EQ(lease.tick(false, 10), LeaseOutcome::powerRequired);
    EXPECT_EQ(state->sleepDisabled, 0);
    EXPECT_EQ(lease.begin(a, false, 11), LeaseOutcome::powerRequired);
    EXPECT_EQ(state->runs.back(), "-g") << "nothing switched without power";
}

TEST_F(LeaseTest, SomeoneElsesDisabledSleepIsLeftAlone) {
    state->sleepDisabled = 1;
    EXPECT_EQ(lease.begin(a, true, 0), LeaseOutcome::conflict);
    EXPECT_EQ(state->sleepDisabled, 1);
    EXPECT_FALSE(state->marker);
    // A switch in either direction would show up here as a run starting with "-a". Without a
    // marker the disabled sleep is not the lease's to undo.
    for (const auto& run : state->runs) EXPECT_EQ(run, "-g");
}

TEST_F(LeaseTest, ACrashMarkerIsRestoredBeforeANewLease) {
    state->marker = true;
    state->sleepDisabled = 1;
    EXPECT_EQ(lease.begin(a, true, 0), LeaseOutcome::active);
    // For the old marker: read 1, switch to 0, confirm 0. For the new lease: read 0, so there is
    // no conflict, switch to 1, confirm 1.
    EXPECT_EQ(state->runs, (std::vector<std::string>{"-g", "-a disablesleep 0", "-g", "-g", "-a disablesleep 1", "-g"}));
    EXPECT_TRUE(state->marker);
    EXPECT_EQ(state->sleepDisabled, 1);
}

TEST_F(LeaseTest, OnlyOneSleepDisabledLineOfTwoWordsCounts) {
    struct Row {
        const char* what;
        std::string output;
        bool readable;
        bool disabled;
    } rows[] = {
        {"tabs and spaces", " \tSleepDisabled \t 0 \n", true, false},
        {"one", "SleepDisabled 1\n", true, true},
        {"without a line feed", "SleepDisabled 0", true, false},
        {"two lines", "SleepDisabled 0\nSleepDisabled 0\n", false, false},
        {"value 2", "SleepDisabled 2\n", false, false},
        {"a third word", "SleepDisabled 0 x\n", false, false},
        {"no such line", "hibernatemode 3\n", false, false},
        {"mixed", "SleepDisabled mixed\n", false, false},
        {"another name first", "sleepdisabled 0\n", false, false},
    };
    for (const auto& row : rows) {
        state->output = row.output;
        const auto read = lease.setting().readSleepDisabled();
        EXPECT_EQ(read.has_value(), row.readable) << row.what;
        if (read) {
            EXPECT_EQ(*read, row.disabled) << row.what;
        }
    }
    // Unknown counts as neither value: begin takes no lease on it, and restore does not drop the
    // marker on it.
    for (const char* unreadable : {"SleepDisabled 0\nSleepDisabled 0\n", "SleepDisabled 2\n"}) {
        SCOPED_TRACE(unreadable);
        state->output = unreadable;
        // The previous pass ends with the marker set, which would give begin an old restore to
        // deal with first.
        state->marker = false;
        EXPECT_EQ(lease.begin(a, true, 0), LeaseOutcome::failed);
        EXPECT_FALSE(state->marker);
        state->marker = true;
        EXPECT_EQ(lease.restore(), LeaseOutcome::restorePending);
        EXPECT_TRUE(state->marker) << "kept until the restore is confirmed";
    }
}

TEST_F(LeaseTest, AFailingToolLeavesTheRestorePending) {
    state->marker = true;
    state->toolFails = true;
    EXPECT_EQ(lease.restore(), LeaseOutcome::restorePending);
    // No lease was ever held, yet the marker that outlived its restore decides what begin, tick
    // and end report.
    EXPECT_EQ(lease.begin(a, true, 0), LeaseOutcome::restorePending);
    EXPECT_EQ(lease.tick(true, 1), LeaseOutcome::restorePending);
    EXPECT_EQ(lease.end(a), LeaseOutcome::restorePending);
    EXPECT_TRUE(state->marker);
    state->toolFails = false;
    EXPECT_EQ(lease.tick(true, 2), LeaseOutcome::off) << "the next tick retries";
    EXPECT_FALSE(state->marker);
}

// The blocks share one lease and one State, so each clears its own failure switch and leaves
// nothing held for the next.
TEST_F(LeaseTest, ASetupThatFailsIsUndone) {
    {
        SCOPED_TRACE("the marker cannot be written");
        state->writeFails = true;
        EXPECT_EQ(lease.begin(a, true, 0), LeaseOutcome::failed);
        EXPECT_EQ(state->sleepDisabled, 0);
        state->writeFails = false;
    }
    {
        SCOPED_TRACE("the switch changes nothing");
        state->switchIgnored = true;
        // The tool reports success, but the read-back still says 0, so the lease is not granted.
        // The marker was written before the switch and has to go again.
        EXPECT_EQ(lease.begin(a, true, 0), LeaseOutcome::failed);
        EXPECT_FALSE(state->marker);
        EXPECT_FALSE(lease.owner());
        state->switchIgnored = false;
    }
    {
        SCOPED_TRACE("the marker cannot be removed");
        ASSERT_EQ(lease.begin(a, true, 0), LeaseOutcome::active);
        state->removeFails = true;
        EXPECT_EQ(lease.end(a), LeaseOutcome::restorePending);
        EXPECT_FALSE(lease.owner()) << "a restore always ends the lease";
        state->removeFails = false;
        // This end has no owner to release, but it finishes the restore that the first one left
        // pending.
        EXPECT_EQ(lease.end(a), LeaseOutcome::off);
    }
}

TEST_F(LeaseTest, AnotherSessionCannotRenewOrEndTheOwnersLease) {
    ASSERT_EQ(lease.begin(a, true, 0), LeaseOutcome::active);
    EXPECT_EQ(lease.begin(b, true, 1), LeaseOutcome::conflict);
    EXPECT_EQ(lease.renew(b, true, 2), LeaseOutcome::conflict);
    EXPECT_EQ(lease.end(b), LeaseOutcome::conflict);
    EXPECT_EQ(lease.owner(), a);
    EXPECT_EQ(lease.deadline(), 10) << "the other's renew moved nothing";
    EXPECT_EQ(state->sleepDisabled, 1);
    EXPECT_EQ(lease.end(a), LeaseOutcome::off);
    // The same call from b was a conflict while a held the lease.
    EXPECT_EQ(lease.end(b), LeaseOutcome::off) << "with nothing held";
}

} // namespace
} // namespace KaldrevianPowerHelper
