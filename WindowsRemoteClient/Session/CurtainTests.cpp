// The PC's privacy curtain as the viewer sees it, in virtual time.
#include "WindowsRemoteClient/Session/Curtain.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace WindowsRemoteClient {
namespace {

// The receiver's session in each status call below; a test that needs a foreign session passes a
// different id in the record.
const UUID kCurtainSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
constexpr const char* kCurtainNoAnswer = "PC의 응답을 아직 받지 못했어요. 화면 가림 상태를 확인해 주세요.";

// Builds a ready record that offers the curtain. The argument may be nullopt, which leaves
// `curtainActive` out; applyReady then reads the curtain as down.
SessionReady offering(std::optional<bool> curtainActive) {
    auto r = Fixture::ready();
    r.windowsCurtainVersion = 1;
    r.supportsCurtain = true;
    r.curtainActive = curtainActive;
    return r;
}

struct WindowsCurtainModel : ::testing::Test {
    Platform::ScopedVirtualClock clock;
    // Held by pointer so that TearDown can destroy the curtain, and so cancel its time-out, while
    // the virtual clock still exists.
    std::unique_ptr<WindowsCurtain> curtain = std::make_unique<WindowsCurtain>();
    std::vector<ControlMessage> sent;
    bool channelTakes = true;
    WindowsCurtain::Send send = [this](const ControlMessage& m) {
        if (!channelTakes) return false;
        sent.push_back(m);
        return true;
    };

    // The order matters: destroying cancels the wait, advancing lets the cancelled task end, and
    // only then is the loop emptied.
    void TearDown() override {
        curtain.reset();
        Platform::MainActor::loop().advance(Platform::seconds(1));
        Platform::MainActor::loop().discardAll();
    }
    void advance(double s) { Platform::MainActor::loop().advance(Platform::seconds(s)); }
    std::optional<bool> requested() const { return curtain->requested.get(); }
    std::optional<std::string> notice() const { return curtain->notice.get(); }
    // `session` goes into the record only, while the receiver's session stays fixed, so passing
    // another id creates a mismatch.
    void status(bool active, std::optional<std::string> n = std::nullopt, const UUID& session = kCurtainSession, bool offered = true) {
        curtain->applyStatus(CurtainStatus{session, active, std::move(n)}, kCurtainSession, offered);
    }
};

TEST_F(WindowsCurtainModel, ARequestAndItsStatuses) {
    curtain->notice = std::string("old");
    ASSERT_TRUE(curtain->begin(true, kCurtainSession, send));
    ASSERT_EQ(sent.size(), 1u);
    const auto* request = sent[0].as<ControlMessage::Curtain>();
    ASSERT_TRUE(request);
    // The message carries the session given to begin, and the same id is kept as the pending one.
    EXPECT_EQ(request->_0.sessionID, kCurtainSession);
    EXPECT_TRUE(request->_0.enabled);
    EXPECT_EQ(requested(), std::optional<bool>(true));
    EXPECT_EQ(curtain->pendingSession(), std::optional<UUID>(kCurtainSession));
    EXPECT_FALSE(notice());
    // Nothing more while one is pending, nor for the state already shown.
    EXPECT_FALSE(curtain->begin(false, kCurtainSession, send));
    // The refusal comes before anything is sent, so the count stays at one.
    EXPECT_EQ(sent.size(), 1u);

    // Still down, no notice: only `active` moves; then "up" ends it.
    curtain->active = true;
    // `active` was set to up by hand so that this status has something to correct; the request for
    // "up" must survive it.
    status(false);
    EXPECT_FALSE(curtain->active.get());
    EXPECT_EQ(requested(), std::optional<bool>(true));
    // Now the reported state equals the wanted one, which settles the request.
    status(true);
    EXPECT_TRUE(curtain->active.get());
    EXPECT_FALSE(requested());
    EXPECT_FALSE(curtain->pendingSession());
    EXPECT_FALSE(curtain->begin(true, kCurtainSession, send)) << "already up";

    // Down asked: a notice ends it at once and is shown as sent.
    ASSERT_TRUE(curtain->begin(false, kCurtainSession, send));
    // The curtain is still up although "down" was asked. Without the notice this status would
    // leave the request waiting.
    status(true, "PC에서 <b>거부</b>했어요");
    EXPECT_FALSE(requested());
    EXPECT_TRUE(curtain->active.get());
    EXPECT_EQ(notice(), std::optional<std::string>("PC에서 <b>거부</b>했어요"));
    // A later status without a notice clears it.
    status(true);
    EXPECT_FALSE(notice());
    // No time-out is left from the ended requests.
    advance(7);
    // Both requests were settled before their six seconds ran out, so no time-out text may appear.
    EXPECT_FALSE(notice());
}

TEST_F(WindowsCurtainModel, StatusesThatAreDropped) {
    curtain->applyReady(offering(false));
    struct Case {
        const char* what;
        std::optional<std::string> notice;
        UUID session;
        bool offered;
        bool applied;
    };
    // 512 bytes is the longest notice accepted here. One byte more drops the whole status, so
    // `active` does not move either.
    const Case cases[] = {
        {"a 512-byte notice", std::string(512, 'n'), kCurtainSession, true, true},
        {"a 513-byte notice", std::string(513, 'n'), kCurtainSession, true, false},
        {"another session", std::nullopt, Fixture::kOtherEpoch, true, false},
        {"not offered", std::nullopt, kCurtainSession, false, false},
    };
    for (const auto& c : cases) {
        // Reset for each row, because an applied row leaves the curtain up and a notice behind.
        curtain->active = false;
        curtain->notice = std::nullopt;
        status(true, c.notice, c.session, c.offered);
        EXPECT_EQ(curtain->active.get(), c.applied) << c.what;
        // A notice is expected only where the status was applied and carried one.
        EXPECT_EQ(notice().has_value(), c.applied && c.notice) << c.what;
    }
}

TEST_F(WindowsCurtainModel, ReadyRecords) {
    curtain->applyReady(offering(true));
    EXPECT_TRUE(curtain->active.get());
    // A pending "down" ends with a ready that offers the curtain without `curtainActive`.
    ASSERT_TRUE(curtain->begin(false, kCurtainSession, send));
    // Set after begin, which clears the notice, so that it can show that a confirming ready record
    // leaves it in place.
    curtain->notice = std::string("kept");
    curtain->applyReady(offering(std::nullopt));
    // The missing key reads as down, which is the wanted state, so the request ends as confirmed.
    EXPECT_FALSE(curtain->active.get());
    EXPECT_FALSE(requested());
    EXPECT_EQ(notice(), std::optional<std::string>("kept"));
    // A ready that does not show the wanted state leaves the request pending.
    ASSERT_TRUE(curtain->begin(true, kCurtainSession, send));
    curtain->applyReady(offering(false));
    // Wanted up, reported down: the two differ, so applyReady only updates `active` and the wait
    // goes on.
    EXPECT_EQ(requested(), std::optional<bool>(true));
    // A ready that stops offering it clears the request, the notice and `active`.
    curtain->active = true;
    auto withdrawn = offering(true);
    // The record still says the curtain is up, but that value is not read once the curtain is no
    // longer offered.
    withdrawn.supportsCurtain = false;
    curtain->applyReady(withdrawn);
    EXPECT_FALSE(curtain->active.get());
    EXPECT_FALSE(requested());
    EXPECT_FALSE(curtain->pendingSession());
    EXPECT_FALSE(notice());
    advance(7);
    EXPECT_FALSE(notice()) << "the cancelled request's time-out does nothing";
    auto version2 = offering(true);
    // A version other than 1 counts as not offered, even with the support flag set and the curtain
    // reported as up.
    version2.windowsCurtainVersion = 2;
    curtain->applyReady(version2);
    EXPECT_FALSE(curtain->active.get());
}

TEST_F(WindowsCurtainModel, NoAnswerAndRefusedSends) {
    ASSERT_TRUE(curtain->begin(true, kCurtainSession, send));
    // 5.9 s is still inside the wait; 0.2 s more makes 6.1 s and ends it.
    advance(5.9);
    EXPECT_EQ(requested(), std::optional<bool>(true));
    advance(0.2);
    EXPECT_FALSE(requested());
    EXPECT_EQ(notice(), std::optional<std::string>(kCurtainNoAnswer));

    // An earlier request's time-out does not end a newer one for another session or state.
    ASSERT_TRUE(curtain->begin(true, kCurtainSession, send));
    advance(3);
    // Clears the request without a notice and makes room for the next begin, which would be
    // refused while one is pending.
    curtain->cancelPending();
    const UUID other = UUID::random();
    // Asks for the same state as before, so only the session tells the two requests apart. It
    // starts at 3 s and runs out at 9 s.
    ASSERT_TRUE(curtain->begin(true, other, send));
    advance(4);
    EXPECT_EQ(requested(), std::optional<bool>(true)) << "7 s after the first, 4 s after this one";
    EXPECT_EQ(curtain->pendingSession(), std::optional<UUID>(other));
    // Reaches 9.5 s, past this request's own deadline.
    advance(2.5);
    EXPECT_FALSE(requested());

    channelTakes = false;
    EXPECT_FALSE(curtain->begin(true, kCurtainSession, send));
    EXPECT_FALSE(requested());
    // begin stores the session before sending, so its absence shows that the refused request was
    // taken back.
    EXPECT_FALSE(curtain->pendingSession());
    EXPECT_EQ(notice(), std::optional<std::string>("PC에 요청을 보내지 못했어요. 다시 시도해 주세요."));
    // A refused send starts no wait, so the send notice is not replaced by the one for a missing
    // answer.
    advance(7);
    EXPECT_EQ(notice(), std::optional<std::string>("PC에 요청을 보내지 못했어요. 다시 시도해 주세요."));
}

} // namespace
} // namespace WindowsRemoteClient
