// The display fit and UI scale in virtual time over a stand-in channel: the
// window's size taken, the pacing, the correction and the PC's answers.
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include <limits>

namespace WindowsRemoteClient {
namespace {

using Kaldrevian::DesktopUIScale;

// Builds on the shared attempt fixture: open() puts the viewer into a state where sendDisplayFit()
// passes its guards, requests() reads back what reached the channel, and answer() shapes a reply
// to the pending request.
struct WindowsDisplayFit : Testing::ViewerAttempt {
    // Configuration version 2 makes requests carry an ID, and fit version 1 is the one
    // sendDisplayFit() accepts. Without a scale version no UI scale is sent.
    static SessionReady fitReady(std::optional<std::int64_t> scaleVersion = std::nullopt) {
        auto r = ready();
        r.windowsConfigurationVersion = 2;
        r.windowsDisplayFitVersion = 1;
        r.windowsDesktopScaleVersion = scaleVersion;
        return r;
    }
    void open(SessionReady r = fitReady()) {
        begin(false, "sillWebRTC");
        v->ready = r;
        v->connected = true;
        v->firstFrame = true;
        // Drops what starting the attempt sent, so the counts in the tests begin at zero. A test
        // may call open() again for a second setup.
        channel->sent.clear();
    }
    std::vector<DisplayFitRequest> requests() const {
        std::vector<DisplayFitRequest> out;
        for (auto& [label, m] : channel->sent)
            if (auto* f = m.as<ControlMessage::DisplayFit>()) out.push_back(f->_0);
        return out;
    }
    WindowsConfigurationResult answer(const std::string& result) const {
        WindowsConfigurationResult a;
        a.sessionID = v->session->sessionID();
        // Both optionals are dereferenced, so a request must be pending and must have been sent
        // under configuration version 2.
        a.requestID = *v->pendingDisplayFit->requestID;
        a.requestEpoch = v->pendingDisplayFit->epoch;
        a.epoch = v->pendingDisplayFit->epoch;
        a.kind = "displayFit";
        // This status makes the handler look at the result name; a test for a refusal overwrites
        // it.
        a.status = "unchanged";
        a.result = result;
        return a;
    }
};

TEST_F(WindowsDisplayFit, TheWindowsSizeIsRoundedAndBounded) {
    open();
    v->setDisplayFit(true, std::nullopt, false, 1000.4, 600.5);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].width, 1000);
    EXPECT_EQ(requests()[0].height, 601);
    EXPECT_TRUE(requests()[0].enabled);
    EXPECT_TRUE(requests()[0].requestID);
    EXPECT_EQ(*v->displayFitNotice, std::optional<std::string>("화면 비율을 맞추고 있어요."));

    // The next three calls must return before the wish is stored: a width under 32, a NaN height,
    // and a pair that collapses to a square by rounding. The first request is still unanswered, so
    // the wish is checked here, not the channel.
    const auto before = v->desiredDisplayFit;
    v->setDisplayFit(true, std::nullopt, false, 31.9, 600);
    v->setDisplayFit(true, std::nullopt, false, 1000, std::numeric_limits<double>::quiet_NaN());
    v->setDisplayFit(true, std::nullopt, false, 1000.4, 1000.3); // equal once rounded
    EXPECT_EQ(v->desiredDisplayFit, before);
    // Square before rounding, unlike 1000.4 x 1000.3, so this is taken as a wish without a fit and
    // replaces the old one.
    v->setDisplayFit(true, std::nullopt, false, 800, 800);
    ASSERT_TRUE(v->desiredDisplayFit);
    EXPECT_FALSE(v->desiredDisplayFit->enabled) << "a square window asks for no fit";
}

TEST_F(WindowsDisplayFit, AChangeWhilePendingGoesByTheRetryAfterTheAnswer) {
    open();
    v->setDisplayFit(true, std::nullopt, false, 1600, 900);
    ASSERT_EQ(requests().size(), 1u);
    v->setDisplayFit(true, std::nullopt, false, 1280, 720);
    EXPECT_EQ(requests().size(), 1u) << "only the wish changes while one is pending";
    // The request went at 0 and the answer comes at 0.2, which starts a retry of 0.6 s due at 0.8.
    // At 0.55 nothing has gone; at 0.85 the new size has.
    advance(0.2);
    EXPECT_TRUE(v->handleDisplayFitResult(answer("matched")));
    EXPECT_EQ(requests().size(), 1u) << "not at once: requests go 0.6 s apart";
    advance(0.35);
    EXPECT_EQ(requests().size(), 1u);
    advance(0.3);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[1].width, 1280);
    EXPECT_EQ(requests()[1].height, 720);
}

TEST_F(WindowsDisplayFit, AUIScaleWithoutAFitNeedsScaleVersion2) {
    // Under version 1 the scale is left out when there is no fit, so the first call sends nothing
    // and just records the selection in lastDisplayFit. The explicit mark is what gets the second
    // call past that shortcut.
    open(fitReady(1));
    // Nothing to undo and no scale under version 1: nothing goes...
    v->setDisplayFit(false, std::string("large"), false, 1600, 900);
    EXPECT_TRUE(requests().empty());
    // ...and asked for, the request carries no scale.
    v->setDisplayFit(false, std::string("large"), true, 1600, 900);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_FALSE(requests()[0].uiScale);
    EXPECT_FALSE(requests()[0].scaleWithoutFit);
    open(fitReady(2));
    v->setDisplayFit(false, std::string("large"), true, 1600, 900);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].uiScale, DesktopUIScale::large);
    // The flag goes out when version 2, no fit and a scale come together; if one is missing it
    // stays unset.
    EXPECT_EQ(requests()[0].scaleWithoutFit, true);
    EXPECT_EQ(*v->displayFitNotice, std::optional<std::string>("UI 크기를 바꾸고 있어요."));
    // "restored" for a scale without a fit: that preset, and a matching fit.
    EXPECT_TRUE(v->handleDisplayFitResult(answer("restored")));
    EXPECT_TRUE(v->lastFitMatched);
    EXPECT_EQ(*v->confirmedDesktopScale, (Kaldrevian::WindowsDesktopScaleChoice{std::string("large")}));
}

TEST_F(WindowsDisplayFit, RestoredWithoutAFitOrScaleIsTheOriginalSize) {
    open(fitReady(2));
    v->setDisplayFit(true, std::nullopt, false, 1600, 900);
    ASSERT_TRUE(v->handleDisplayFitResult(answer("matched")));
    // Moves past the 0.6 s pacing, so the next request goes at once.
    advance(1);
    v->setDisplayFit(false, std::nullopt, true, 1600, 900);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(*v->displayFitNotice, std::optional<std::string>("원래 화면 설정으로 돌아가고 있어요."));
    EXPECT_TRUE(v->handleDisplayFitResult(answer("restored")));
    EXPECT_TRUE(v->lastFitMatched);
    // A set value with no preset inside: the original size is confirmed, which differs from no
    // confirmation at all.
    EXPECT_EQ(*v->confirmedDesktopScale, (Kaldrevian::WindowsDesktopScaleChoice{std::nullopt}));
}

TEST_F(WindowsDisplayFit, OneCorrectionForAPCThatKeepsAnotherAspect) {
    auto r = fitReady();
    r.geometry.logicalWidth = 2560;
    r.geometry.logicalHeight = 1080;
    open(r);
    v->setDisplayFit(true, std::nullopt, false, 1920, 1080);
    // Handling this answer already finds the deviation and leaves a retry, since 0.6 s haven't
    // passed. The correction goes out from that retry during the next second, and the direct call
    // then finds it pending.
    ASSERT_TRUE(v->handleDisplayFitResult(answer("matched")));
    ASSERT_EQ(requests().size(), 1u);
    // The PC's geometry deviates by about 640: one correction.
    advance(1);
    v->sendDisplayFit();
    ASSERT_EQ(requests().size(), 2u);
    ASSERT_TRUE(v->handleDisplayFitResult(answer("matched")));
    // correctedAspect is now set for this wish, so further calls end in the notice instead of a
    // third request.
    advance(1);
    v->sendDisplayFit();
    EXPECT_EQ(requests().size(), 2u) << "one correction only";
    EXPECT_EQ(*v->displayFitNotice, std::optional<std::string>("컴퓨터 모니터가 맞는 해상도를 제공하지 않아 원래 비율로 표시해요."));

    // A deviation of 4 on 2560 is within the tolerance (5.12).
    r.geometry.logicalWidth = 2560;
    r.geometry.logicalHeight = 1438; // 2560 - 1438 * 16 / 9 ≈ 3.6
    open(r);
    v->setDisplayFit(true, std::nullopt, false, 1600, 900);
    ASSERT_TRUE(v->handleDisplayFitResult(answer("matched")));
    advance(1);
    v->sendDisplayFit();
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_FALSE(v->correctedAspect);
}

TEST_F(WindowsDisplayFit, AnOlderPCGetsNoRequestIDAndNothingToUndoSendsNothing) {
    auto r = fitReady();
    // Without an ID in the request, answer() can't be used in this test.
    r.windowsConfigurationVersion = 1;
    open(r);
    // A window that wants no fit, with nothing fitted before: nothing to undo.
    v->setDisplayFit(false, std::nullopt, false, 1600, 900);
    EXPECT_TRUE(requests().empty());
    ASSERT_TRUE(v->lastDisplayFit);
    EXPECT_FALSE(v->lastDisplayFit->enabled);
    EXPECT_EQ(v->lastDisplayFit->width, 1600);
    // No request has gone yet, so no pacing applies and the changed enabled flag is enough to
    // send.
    v->setDisplayFit(true, std::nullopt, false, 1600, 900);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_FALSE(requests()[0].requestID) << "configuration version 1";
    EXPECT_EQ(requests()[0].epoch, v->readyRecord()->geometry.epoch);
    EXPECT_FALSE(requests()[0].uiScale);
    EXPECT_FALSE(requests()[0].scaleWithoutFit);
}

TEST_F(WindowsDisplayFit, KeysHeldOnThePCAreReleasedBeforeItsDisplayChanges) {
    auto r = fitReady();
    r.windowsKeyboardVersion = 2;
    r.windowsKeyboardExtensionVersion = 1;
    r.desktopInputVersion = 1;
    open(r);
    // Placed straight into the held keys, as if 65 had been pressed and not yet released.
    v->inputSender.mutableHeldKeys()[WindowsPhysicalKey{65, false}] = std::nullopt;
    v->setDisplayFit(true, std::nullopt, false, 1600, 900);
    std::vector<std::string> order;
    // Keeps the order of sending across both message kinds, which a count of each would miss.
    for (auto& [label, m] : channel->sent) {
        if (auto* i = m.as<ControlMessage::Input>(); i && i->_0.kind == InputKind::keyUp)
            order.push_back("up " + std::to_string(i->_0.windowsKeyCode.value_or(0)));
        if (m.as<ControlMessage::DisplayFit>()) order.push_back("fit");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"up 65", "fit"}));
    EXPECT_TRUE(v->physicalKeys().empty());
    EXPECT_FALSE(v->failure.get());
}

TEST_F(WindowsDisplayFit, ARetryOfAnEarlierConnectionDoesNothing) {
    open();
    v->setDisplayFit(true, std::nullopt, false, 1600, 900);
    ASSERT_EQ(requests().size(), 1u);
    ASSERT_TRUE(v->handleDisplayFitResult(answer("matched")));
    v->setDisplayFit(true, std::nullopt, false, 1280, 720);
    EXPECT_EQ(requests().size(), 1u) << "inside 0.6 s: left to the retry";
    // Every stop makes a new generation; the retry belongs to the old one.
    v->generation = UUID::random();
    advance(1);
    EXPECT_EQ(requests().size(), 1u);
    // The next call of this connection sends it.
    v->sendDisplayFit();
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[1].width, 1280);
}

TEST_F(WindowsDisplayFit, TheAnswersUIScaleNoticeAndTheConfirmedScale) {
    struct Row {
        const char* result;
        const char* notice;
        std::optional<Kaldrevian::WindowsDesktopScaleChoice> confirmed;
    };
    // A preset other than the requested one, so a row that must keep the old value can't pass by
    // accident.
    const std::optional<Kaldrevian::WindowsDesktopScaleChoice> unchanged = Kaldrevian::WindowsDesktopScaleChoice{std::string("compact")};
    // Each row has a fit with large requested: matched confirms large, restored falls back to the
    // original size because a fit was on, and the other three leave compact in place.
    for (const auto& row : std::vector<Row>{
             {"matched", "화면 비율과 UI 크기를 적용했어요.", Kaldrevian::WindowsDesktopScaleChoice{std::string("large")}},
             {"restored", "PC의 원래 화면 설정을 사용하고 있어요.", Kaldrevian::WindowsDesktopScaleChoice{std::nullopt}},
             {"unavailable", "이 PC 화면에서는 요청한 UI 크기를 적용할 수 없어요.", unchanged},
             {"mirrored", "복제 중인 모니터의 화면 설정은 유지해요.", unchanged},
             {"failed", "PC의 UI 크기를 변경하지 못했어요.", unchanged},
         }) {
        open(fitReady(1));
        v->confirmedDesktopScale = unchanged;
        v->setDisplayFit(true, std::string("large"), false, 1600, 900);
        ASSERT_EQ(requests().size(), 1u) << row.result;
        EXPECT_EQ(requests()[0].uiScale, DesktopUIScale::large) << "version 1 sends a scale with a fit";
        ASSERT_TRUE(v->handleDisplayFitResult(answer(row.result))) << row.result;
        EXPECT_EQ(*v->displayFitNotice, std::optional<std::string>(row.notice)) << row.result;
        EXPECT_EQ(*v->confirmedDesktopScale, row.confirmed) << row.result;
        EXPECT_EQ(v->lastFitMatched, std::string(row.result) == "matched") << row.result;
        EXPECT_FALSE(v->pendingDisplayFit);
    }
    // A refused fit: the result's own notice, nothing confirmed or matched.
    open(fitReady(1));
    v->setDisplayFit(true, std::string("large"), false, 1600, 900);
    auto refused = answer("busy");
    // With this status the result name is used neither for the scale nor for the match, so the
    // text from notice() stands.
    refused.status = "rejected";
    ASSERT_TRUE(v->handleDisplayFitResult(refused));
    EXPECT_EQ(*v->displayFitNotice, std::optional<std::string>("PC가 화면 설정을 적용하지 못했어요. 현재 화면을 유지해요."));
    EXPECT_FALSE(v->lastFitMatched);
    EXPECT_FALSE(v->confirmedDesktopScale.get());
}

} // namespace
} // namespace WindowsRemoteClient
