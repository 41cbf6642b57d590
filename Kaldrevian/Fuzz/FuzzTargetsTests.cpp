// Every fuzz target's seeds and a few thousand deterministic mutations of
// them, so CI runs what scripts/fuzz.sh runs for longer.
#include "Kaldrevian/Fuzz/FuzzTargets.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Clock.h"
#include "testing/FuzzMutation.h"
#include <gtest/gtest.h>
#include <set>

using namespace Kaldrevian;

namespace Kaldrevian::Fuzz {
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
} // namespace Kaldrevian::Fuzz

namespace {

constexpr int mutationsPerTarget = 3000;

class FuzzTarget : public ::testing::TestWithParam<Fuzz::Target> {};

TEST_P(FuzzTarget, SeedsAndMutationsKeepInvariants) {
    const auto& t = GetParam();
    auto seeds = t.seeds();
    ASSERT_FALSE(seeds.empty());
    for (const auto& s : seeds) ASSERT_TRUE(t.run(s.data(), s.size())) << "seed " << Platform::hexString(s);
    std::mt19937 rng(20261217);
    Platform::Bytes input;
    for (int i = 0; i < mutationsPerTarget; ++i) {
        // Mostly stacked mutations of one seed, restarted from the next seed now and then.
        if (i % 50 == 0 || input.empty()) input = seeds[(i / 50) % seeds.size()];
        input = Testing::mutate(input, rng);
        ASSERT_TRUE(t.run(input.data(), input.size())) << Platform::hexString(input);
    }
    ASSERT_TRUE(t.run(nullptr, 0));
}

INSTANTIATE_TEST_SUITE_P(Parsers, FuzzTarget, ::testing::ValuesIn(Fuzz::targets()),
                         [](const auto& info) { return std::string(info.param.name); });

// The parsers of peer and server input, each with its own target.
TEST(FuzzTargets, OnePerParser) {
    std::set<std::string_view> names;
    for (const auto& t : Fuzz::targets()) names.insert(t.name);
    for (auto name : {"controlMessage", "streamHeader", "streamCutter", "signalFrames", "signedBody", "sdpPayload", "icePayload", "sdpScanner", "candidateScanner",
                      "streamAcknowledgement", "firstExchange", "tlsIdentity", "roomsReply", "errorReply", "savedRoute",
                      "url", "signalSocketFrame", "mediaRequest", "mediaReply",
                      "udpDatagrams", "s2Fragments", "udpFeedback", "receivedMessage", "manualPacket", "codeReply", "accountReply", "cursorAppearance", "fileMessage", "s1ClockReply",
                      "updateFeed", "updateArchive", "offerLine", "powerWords", "rebootRequest", "submitLogin", "loginReply",
                      "windowsControl", "windowsSessionReady", "windowsFraming", "windowsReceiver", "windowsSignalText",
                      "windowsPairingLink", "windowsAccountBridge", "windowsCheckpoint", "commandText", "httpReply",
                      "webSocketFrames"})
        EXPECT_TRUE(names.count(name)) << name;
}

// The handler target runs each input on a virtual clock of its own and leaves
// the process on the system clock between inputs.
TEST(FuzzTargets, TheHandlerStreamsClockIsTheirsForAnInputOnly) {
    const auto* t = Fuzz::target("receivedMessage");
    ASSERT_TRUE(t);
    const auto seeds = t->seeds();
    for (int round = 0; round < 3; ++round)
        for (const auto& s : seeds) {
            ASSERT_TRUE(t->run(s.data(), s.size()));
            EXPECT_FALSE(Platform::Clock::current().isVirtual());
        }
}

} // namespace
