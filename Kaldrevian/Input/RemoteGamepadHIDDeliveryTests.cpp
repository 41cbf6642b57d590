/*
 * Checks the paced queue with hand-written times, so no test waits for a real clock. Most cases
 * drive the queue with a recording sender that can be told to refuse; the last one replaces it
 * with the report codec and a virtual pad on a recorded channel. Together they cover merging,
 * spacing, overflow, staleness and refusal, and compare the whole queue with a fresh one after a
 * drop.
 */
#include "Kaldrevian/Input/GamepadReportCodec.h"
#include "Kaldrevian/Input/RemoteGamepadHIDDelivery.h"
#include "Platform/XInput/tests/RecordingDeviceChannel.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Outcome = RemoteGamepadHIDDelivery::Outcome;

namespace {

RemoteGamepadState withButtons(std::uint16_t b) {
    RemoteGamepadState s;
    s.buttons = b;
    return s;
}
const std::uint16_t a = 1u << unsigned(PadButton::a);

// Records each state offered, including refused ones, and answers with `accept`. The returned
// sender points back at this object, which must outlive it.
struct Sent {
    std::vector<RemoteGamepadState> states;
    bool accept = true;
    RemoteGamepadHIDDelivery::Sender sender() {
        return [this](const RemoteGamepadState& s) {
            states.push_back(s);
            return accept;
        };
    }
};

} // namespace

TEST(RemoteGamepadHIDDelivery, AnalogOnlyChangesMergeIntoOneEntry) {
    RemoteGamepadHIDDelivery d;
    RemoteGamepadState s;
    s.lx = 0.1;
    d.enqueue(s, 1.0);
    s.lx = 0.4;
    s.ry = -0.3;
    s.lt = 0.5; // still on the released side
    d.enqueue(s, 1.01);
    ASSERT_EQ(d.pending.size(), 1u);
    // The merged entry has the second state's values but the first one's arrival, 1.0 and not
    // 1.01.
    EXPECT_EQ(d.pending[0].created, 1.0);
    EXPECT_EQ(d.pending[0].state, s);
    s.lt = 0.51; // crosses: a new entry
    d.enqueue(s, 1.02);
    EXPECT_EQ(d.pending.size(), 2u);

    RemoteGamepadState halfPulled;
    halfPulled.lt = 0.5;
    halfPulled.rx = 1;
    EXPECT_TRUE(RemoteGamepadHIDDelivery::digitallyEqual({}, halfPulled));
    RemoteGamepadState pulled;
    pulled.rt = 0.9;
    EXPECT_FALSE(RemoteGamepadHIDDelivery::digitallyEqual({}, pulled));
    EXPECT_FALSE(RemoteGamepadHIDDelivery::digitallyEqual({}, withButtons(a)));
}

TEST(RemoteGamepadHIDDelivery, AShortPressIsHeldForASpacing) {
    RemoteGamepadHIDDelivery d;
    Sent sent;
    d.enqueue(withButtons(a), 10.000);
    d.enqueue(withButtons(0), 10.005);
    EXPECT_EQ(d.deliverNext(10.005, sent.sender()), Outcome::delivered);
    EXPECT_EQ(d.lastTransition, 10.005);
    EXPECT_EQ(d.applied, withButtons(a));
    // The press went out at 10.005, so the release may follow from about 10.0383. This try at
    // about 10.0217 is too early, and so is the next one, 1 ms before the bound.
    EXPECT_EQ(d.deliverNext(10.005 + 1.0 / 60, sent.sender()), Outcome::waiting);
    EXPECT_EQ(d.deliverNext(10.005 + 1.0 / 30 - 0.001, sent.sender()), Outcome::waiting);
    EXPECT_EQ(d.deliverNext(10.005 + 2.0 / 60, sent.sender()), Outcome::delivered);
    EXPECT_EQ(sent.states, (std::vector<RemoteGamepadState>{withButtons(a), withButtons(0)}));
    EXPECT_EQ(d.deliverNext(10.1, sent.sender()), Outcome::idle);

    // A state that differs only in analog values is never held back.
    RemoteGamepadState stick;
    // The buttons match the applied state, so this is no transition: it goes out about 0.022 s
    // after the release, inside the spacing, and leaves `lastTransition` as it was.
    stick.lx = 0.7;
    d.enqueue(stick, 10.06);
    EXPECT_EQ(d.deliverNext(10.06, sent.sender()), Outcome::delivered);
    EXPECT_EQ(d.lastTransition, 10.005 + 2.0 / 60);
}

TEST(RemoteGamepadHIDDelivery, OverflowDropsEverythingToNeutral) {
    RemoteGamepadHIDDelivery d;
    // Press and release alternate, so no neighbours merge and 32 calls fill 32 slots. The last one
    // queued is a release, so the next press needs a 33rd slot.
    for (int i = 0; i < 32; ++i) d.enqueue(withButtons(i % 2 ? 0 : a), 5.0 + i * 0.001);
    EXPECT_EQ(d.pending.size(), 32u);
    EXPECT_FALSE(d.overflow);
    d.enqueue(withButtons(a), 5.04);
    EXPECT_TRUE(d.overflow);
    d.enqueue(withButtons(0), 5.041); // dropped while overflowing
    EXPECT_EQ(d.pending.size(), 32u);
    Sent sent;
    EXPECT_EQ(d.deliverNext(5.05, sent.sender()), Outcome::dropped);
    EXPECT_EQ(sent.states, std::vector<RemoteGamepadState>{RemoteGamepadState{}});
    // Equality covers all the fields, so this also shows that the overflow flag and the queue are
    // cleared.
    EXPECT_EQ(d, RemoteGamepadHIDDelivery{});
}

TEST(RemoteGamepadHIDDelivery, StaleInputIsDroppedAndARefusalKeepsTheHead) {
    // 0.2 is the bound itself, where 1.0 + 0.2 - 1.0 comes out just under 0.2 in doubles; 0.35 is
    // well past it. `applied` and `lastTransition` are set beforehand so that the reset shows.
    for (double age : {0.2, 0.35}) {
        RemoteGamepadHIDDelivery d;
        d.applied = withButtons(a);
        d.lastTransition = 0.5;
        d.enqueue(withButtons(0), 1.0);
        Sent sent;
        EXPECT_EQ(d.deliverNext(1.0 + age, sent.sender()), Outcome::dropped) << age;
        EXPECT_EQ(sent.states, std::vector<RemoteGamepadState>{RemoteGamepadState{}});
        EXPECT_EQ(d, RemoteGamepadHIDDelivery{});
    }
    RemoteGamepadHIDDelivery d;
    d.enqueue(withButtons(a), 1.0);
    Sent refusing;
    refusing.accept = false;
    EXPECT_EQ(d.deliverNext(1.1, refusing.sender()), Outcome::waiting);
    // A refused state stays at the head and counts neither as applied nor as a transition. It
    // keeps its arrival of 1.0, so the retry at 1.15 is still in time.
    EXPECT_EQ(d.pending.size(), 1u);
    EXPECT_EQ(d.applied, RemoteGamepadState{});
    EXPECT_FALSE(d.lastTransition);
    Sent accepting;
    EXPECT_EQ(d.deliverNext(1.15, accepting.sender()), Outcome::delivered);
    EXPECT_EQ(d.deliverNext(1.19, accepting.sender()), Outcome::idle);
}

// A state becomes the exact input report and reaches the device layer
// through the paced queue.
TEST(RemoteGamepadHIDDelivery, StatesReachTheVirtualDeviceAsInputReports) {
    auto shared = std::make_shared<Platform::XInput::Testing::RecordingDeviceChannel::Shared>();
    auto pad = Platform::XInput::VirtualGamepad::create(
        GamepadReportCodec::deviceProperties(),
        std::make_unique<Platform::XInput::Testing::RecordingDeviceChannel>(shared));
    ASSERT_TRUE(pad);
    auto sender = [&](const RemoteGamepadState& s) {
        // A state that yields no report counts as refused, just like a failed write.
        auto report = GamepadReportCodec::hidReport(GamepadReportCodec::compactReport(s));
        return report && pad->send(*report);
    };
    RemoteGamepadHIDDelivery d;
    RemoteGamepadState s = withButtons(a | 1u << unsigned(PadButton::up) | 1u << unsigned(PadButton::right));
    s.lt = 0.5;
    s.lx = -1;
    d.enqueue(s, 2.0);
    d.enqueue(withButtons(0), 2.001);
    EXPECT_EQ(d.deliverNext(2.001, sender), Outcome::delivered);
    EXPECT_EQ(d.deliverNext(2.001 + 1.0 / 30, sender), Outcome::delivered);
    // Destroying the pad writes the destroy record, so this comes before the records are read.
    pad.reset();

    auto w = shared->writes();
    ASSERT_EQ(w.size(), 4u); // create, two reports, destroy
    // The descriptor of the create record.
    EXPECT_EQ(Platform::Bytes(w[0].begin() + 280, w[0].begin() + 386), GamepadReportCodec::reportDescriptor());
    const Platform::Bytes first = {0x00, 0x14, 0x09, 0x10, 0x80, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Platform::Bytes neutral(20, 0);
    neutral[1] = 0x14;
    EXPECT_EQ(w[1][0], 12); // UHID_INPUT2
    // A UHID input record is a four-byte type, a two-byte size and then the data. The size is
    // therefore at offset 4, and the 20 report bytes run from 6 up to 26.
    EXPECT_EQ(w[1][4], 20);
    EXPECT_EQ(Platform::Bytes(w[1].begin() + 6, w[1].begin() + 26), first);
    EXPECT_EQ(Platform::Bytes(w[2].begin() + 6, w[2].begin() + 26), neutral);
    EXPECT_EQ(w[3][0], 1); // UHID_DESTROY
}
