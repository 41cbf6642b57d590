#include "Kaldrevian/Protocol/InputGate.h"
#include "Platform/Core/Clock.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using V = InputGate::Verdict;
using K = InputKind;

namespace {

constexpr double kNow = 1'700'000'000'000;

class InputGateTest : public ::testing::Test {
protected:
    UUID session = UUID::random();
    UUID epoch = UUID::random();
    InputGate gate{session, epoch};

    InputEvent make(InputKind kind, std::uint64_t sequence, double ageMS = 0) const {
        InputEvent e;
        e.sessionID = session;
        e.epoch = epoch;
        e.sequence = sequence;
        e.kind = kind;
        e.createdAtMS = std::int64_t(kNow - ageMS);
        if (kind == K::keyDown || kind == K::keyUp) e.keyCode = 1;
        if (kind == K::gamepad) e.gamepad = RemoteGamepadPacket{};
        if (kind == K::mouseMove || kind == K::mouseDown || kind == K::mouseUp) e.point = NormalizedPoint{0.5, 0.5};
        return e;
    }
};

} // namespace

TEST_F(InputGateTest, TimeWindows) {
    struct Case { InputKind kind; double age; V verdict; };
    const Case cases[] = {
        {K::mouseMove, -250, V::accepted}, {K::mouseMove, -251, V::future}, {K::mouseMove, 2000, V::accepted},
        {K::mouseMove, 2001, V::stale},    {K::gamepad, 250, V::accepted},  {K::gamepad, 251, V::stale},
        {K::keyUp, 600'000, V::accepted},  {K::keyUp, -251, V::future},     {K::keyDown, 2001, V::stale},
    };
    for (const auto& c : cases) {
        bool pointer = c.kind == K::mouseMove;
        EXPECT_EQ(gate.verdict(make(c.kind, 1, c.age), pointer, kNow), c.verdict)
            << Wire::rawValueText(c.kind) << " age " << c.age << " -> " << verdictName(gate.verdict(make(c.kind, 1, c.age), pointer, kNow));
    }
}

TEST_F(InputGateTest, IdentityAndChannelChecks) {
    auto e = make(K::keyDown, 1);
    e.sequence = 0;
    EXPECT_EQ(gate.verdict(e, false, kNow), V::invalid);
    e = make(K::keyDown, 1);
    e.sessionID = UUID::random();
    EXPECT_EQ(gate.verdict(e, false, kNow), V::session);
    e = make(K::keyDown, 1);
    e.epoch = UUID::random();
    EXPECT_EQ(gate.verdict(e, false, kNow), V::epoch);
    EXPECT_EQ(gate.verdict(make(K::keyDown, 1), true, kNow), V::channel);
    EXPECT_EQ(gate.verdict(make(K::keyDown, 1), false, kNow), V::accepted);
}

TEST_F(InputGateTest, SequencesPerChannel) {
    // A move by the reliable channel raises both sequences.
    EXPECT_TRUE(gate.admit(make(K::mouseMove, 1), false, kNow));
    EXPECT_EQ(gate.reliableSequence, 1u);
    EXPECT_EQ(gate.pointerSequence, 1u);

    // After a pointer-bearing reliable event, older pointer-channel moves are stale in sequence.
    EXPECT_TRUE(gate.admit(make(K::mouseDown, 10), false, kNow));
    EXPECT_EQ(gate.verdict(make(K::mouseMove, 9), true, kNow), V::sequence);
    EXPECT_FALSE(gate.admit(make(K::mouseMove, 9), true, kNow));
    EXPECT_TRUE(gate.admit(make(K::mouseMove, 11), true, kNow));
    EXPECT_EQ(gate.pointerSequence, 11u);
    EXPECT_EQ(gate.reliableSequence, 10u);

    // A heartbeat (no point) raises only the reliable sequence.
    EXPECT_TRUE(gate.admit(make(K::heartbeat, 12), false, kNow));
    EXPECT_EQ(gate.reliableSequence, 12u);
    EXPECT_EQ(gate.pointerSequence, 11u);
    EXPECT_FALSE(gate.admit(make(K::heartbeat, 12), false, kNow));
}

TEST_F(InputGateTest, MouseDeltaMustBeNewerThanBothSequences) {
    gate.pointerSequence = 7;
    gate.reliableSequence = 3;
    EXPECT_EQ(gate.verdict(make(K::mouseDelta, 5), false, kNow), V::sequence);
    EXPECT_EQ(gate.verdict(make(K::mouseDelta, 5), true, kNow), V::sequence);
    EXPECT_TRUE(gate.admit(make(K::mouseDelta, 8), false, kNow));
    EXPECT_EQ(gate.pointerSequence, 8u);
    EXPECT_TRUE(gate.admit(make(K::mouseDelta, 9), true, kNow));
    EXPECT_EQ(gate.pointerSequence, 9u);
    EXPECT_EQ(gate.reliableSequence, 8u);
}

TEST_F(InputGateTest, AdmitReadsTheInstalledWallClock) {
    Platform::ScopedVirtualClock clock;
    auto nowMS = double(Platform::wallMilliseconds());
    auto e = make(K::keyDown, 1);
    e.createdAtMS = std::int64_t(nowMS);
    EXPECT_TRUE(gate.admit(e, false));
    clock->advance(Platform::seconds(3));
    auto late = make(K::keyDown, 2);
    late.createdAtMS = std::int64_t(nowMS);
    EXPECT_FALSE(gate.admit(late, false));
    EXPECT_EQ(gate.reliableSequence, 1u);
}
