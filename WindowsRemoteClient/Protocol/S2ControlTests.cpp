/*
 * Checks the S2 answers and feedback against a context that matches and ones that do not, down to
 * the exact JSON, and then the key sets of the keyboard contract. context and record carry the
 * same three ids, so a test breaks one thing at a time. ScriptedReceiver supplies the callback
 * that answer asks before it agrees to a fallback, and counts the switches, which shows whether a
 * refused or repeated request changed anything.
 */
#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Protocol/S2Control.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;

namespace {

const UUID kS2Session = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
const UUID kOffer = Fixture::uuid("5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");

WindowsS2Context context() { return {true, kS2Session, Fixture::kEpoch, kOffer}; }
WindowsS2Control record(const char* kind, std::uint64_t sequence) {
    return {kS2Session, Fixture::kEpoch, kOffer, kind, sequence, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// The receiver's fallback rule, as the stream receiver keeps it.
struct ScriptedReceiver {
    bool running = true;
    bool reliable = false;
    std::uint64_t fallbackSequence = 0, retired = 500, received = 0;
    int switches = 0;
    // Refuses sequence 0 and a retired count below the received one. The first agreed request
    // switches and stores its numbers; after that the same sequence is agreed again without a
    // second switch, and another sequence is refused.
    bool enter(std::uint64_t r, std::uint64_t rec, std::uint64_t seq) {
        if (!running || seq == 0 || r < rec) return false;
        // Must come before the assignments below, or a repeat would count as a new switch.
        if (reliable) return seq == fallbackSequence;
        if (r < retired) return false;
        reliable = true, fallbackSequence = seq, retired = r, received = rec, ++switches;
        return true;
    }
    WindowsS2FallbackEntry entry() {
        // Captures the receiver by pointer, so the returned function must not outlive it.
        return [this](std::uint64_t r, std::uint64_t rec, std::uint64_t s) { return enter(r, rec, s); };
    }
};

} // namespace

TEST(WindowsS2Control, PingGetsAPong) {
    // The empty callback is enough here: a ping is answered before the fallback branch is reached.
    auto pong = WindowsS2Rules::answer(context(), record("ping", 7), {});
    ASSERT_TRUE(pong);
    EXPECT_EQ(encodeText(ControlMessage{ControlMessage::S2Control{*pong}}),
              R"({"windowsS2Control":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("offerID":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","kind":"pong","sequence":7}}})");
    auto other = record("ping", 7);
    // Any different UUID would do; one wrong id is enough to silence the answer.
    other.offerID = Fixture::kOtherEpoch;
    EXPECT_FALSE(WindowsS2Rules::answer(context(), other, {}));
    // Takes away one condition at a time, so each of the four is shown to be necessary by itself.
    for (auto missing : std::vector<std::function<void(WindowsS2Context&)>>{
             [](auto& c) { c.s2Accepted = false; }, [](auto& c) { c.sessionID.reset(); }, [](auto& c) { c.readyEpoch.reset(); },
             [](auto& c) { c.offerID.reset(); }}) {
        auto c = context();
        missing(c);
        EXPECT_FALSE(WindowsS2Rules::answer(c, record("ping", 7), {}));
    }
    // Kinds are compared exactly, so "Ping" is unknown. The first three are kinds the viewer
    // itself sends, and it does not answer them.
    for (const char* kind : {"feedback", "pong", "fallbackReady", "Ping", "other"})
        EXPECT_FALSE(WindowsS2Rules::answer(context(), record(kind, 7), {})) << kind;
}

TEST(WindowsS2Control, Fallback) {
    ScriptedReceiver receiver;
    auto fallback = [](std::optional<std::uint64_t> retired, std::optional<std::uint64_t> received, std::uint64_t seq) {
        auto r = record("fallback", seq);
        r.retired = retired, r.received = received;
        return r;
    };
    // Refused first: nothing changes.
    EXPECT_FALSE(WindowsS2Rules::answer(context(), fallback(800, 900, 3), receiver.entry()));
    // The counts are fine here; the receiver turns it down for its sequence of 0.
    EXPECT_FALSE(WindowsS2Rules::answer(context(), fallback(1000, 900, 0), receiver.entry()));
    EXPECT_FALSE(WindowsS2Rules::answer(context(), fallback(400, 300, 3), receiver.entry())) << "below the receiver's own";
    // With a count missing, answer gives up before it asks the receiver.
    EXPECT_FALSE(WindowsS2Rules::answer(context(), fallback(1000, std::nullopt, 3), receiver.entry()));
    EXPECT_FALSE(WindowsS2Rules::answer(context(), fallback(std::nullopt, 900, 3), receiver.entry()));
    EXPECT_EQ(receiver.switches, 0);
    // Sequence 3 was refused several times above and still works, because a refusal stores
    // nothing: retired is still 500, and 1000 passes.
    auto ready = WindowsS2Rules::answer(context(), fallback(1000, 900, 3), receiver.entry());
    ASSERT_TRUE(ready);
    EXPECT_EQ(encodeText(*ready),
              R"({"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("offerID":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","kind":"fallbackReady","sequence":3})");
    // A repeated request gets the same reply again, yet the receiver has switched only once.
    auto again = WindowsS2Rules::answer(context(), fallback(1000, 900, 3), receiver.entry());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sequence, 3u);
    EXPECT_EQ(receiver.switches, 1);
    // Once switched, the receiver agrees only to sequence 3, even with equal counts.
    EXPECT_FALSE(WindowsS2Rules::answer(context(), fallback(1000, 900, 4), receiver.entry()));
}

TEST(WindowsS2Control, Feedback) {
    // The values are retired, received, waiting and recovery, in that order. Flags that are false
    // are still written, unlike the empty fields that the pong leaves out.
    auto f = WindowsS2Rules::feedback(context(), {1234, 1000, false, false});
    ASSERT_TRUE(f);
    EXPECT_EQ(encodeText(*f),
              R"({"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("offerID":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","kind":"feedback","sequence":0,"retired":1234,"received":1000,)"
              R"("waiting":false,"recovery":false})");
    auto c = context();
    c.offerID.reset();
    EXPECT_FALSE(WindowsS2Rules::feedback(c, {}));
    c = context();
    c.s2Accepted = false;
    EXPECT_FALSE(WindowsS2Rules::feedback(c, {}));
    // The record has no sequence: the member's default of 0 does not make up for a field missing
    // on the wire.
    EXPECT_THROW(WindowsS2Control::decode(R"({"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","offerID":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","kind":"ping"})"),
                 DecodingError);
}

TEST(WindowsKeyboardContract, KeySets) {
    struct Row {
        std::int64_t version, extension;
        std::uint16_t code;
        bool supported;
    };
    // Many rows sit on either side of a range's end, such as 165 and 166 or 179 and 180 with the
    // extension. Code 65 is in every valid set, so its refusals come from the version pair alone.
    const std::vector<Row> rows = {
        {1, 0, 96, false}, {2, 0, 96, true}, {2, 1, 124, true}, {2, 0, 124, false}, {1, 1, 65, false}, {0, 0, 65, false},
        {1, 0, 65, true}, {1, 0, 123, true}, {1, 0, 12, false}, {2, 0, 12, true}, {2, 0, 226, true}, {2, 0, 160, false},
        {2, 1, 160, true}, {2, 1, 165, true}, {2, 1, 166, false}, {2, 1, 179, true}, {2, 1, 180, false}, {2, 1, 20, true},
        {2, 0, 20, false}, {2, 1, 96, true}, {3, 0, 65, false}, {2, 2, 65, false}, {1, 0, 91, true}, {1, 0, 92, false},
        {2, 0, 186, true}, {2, 0, 193, false}, {2, 0, 219, true}, {2, 0, 224, false}, {1, 0, 41, false}, {1, 0, 47, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ((WindowsKeyboardContract{r.version, r.extension}.supports(r.code)), r.supported)
            << r.version << "/" << r.extension << " " << r.code;
    EXPECT_TRUE((WindowsKeyboardContract{2, 1}.usable()));
    EXPECT_FALSE((WindowsKeyboardContract{1, 1}.usable()));
    EXPECT_FALSE((WindowsKeyboardContract{0, 0}.usable()));
    auto ready = Fixture::ready();
    // An absent version becomes 0, and the pair 0/0 is not usable.
    EXPECT_EQ(WindowsKeyboardContract::from(ready).version, 0);
    ready.windowsKeyboardVersion = 2, ready.windowsKeyboardExtensionVersion = 1;
    // Code 124 needs both fields, so this fails if from drops the extension.
    EXPECT_TRUE(WindowsKeyboardContract::from(ready).supports(124));
}
