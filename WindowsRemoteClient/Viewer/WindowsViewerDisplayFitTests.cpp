// The display fit and UI scale in virtual time over a stand-in channel: the
// window's size taken, the pacing, the correction and the PC's answers.
#include "WindowsRemoteClient/Viewer/WindowsViewerAttemptFixture.h"

#include <limits>

namespace WindowsRemoteClient {
namespace {

using Kaldrevian::DesktopUIScale;

struct WindowsDisplayFit : Testing::ViewerAttempt {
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
        a.requestID = *v->pendingDisplayFit->requestID;
        a.requestEpoch = v->pendingDisplayFit->epoch;
        a.epoch = v->pendingDisplayFit->epoch;
        a.kind = "displayFit";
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

    const auto before = v->desiredDisplayFit;
    v->setDisplayFit(true, std::nullopt, false, 31.9, 600);
    v->setDisplayFit(true, std::nullopt, false, 1000, std::numeric_limits<double>::quiet_NaN());
    v->setDisplayFit(true, std::nullopt, false, 1000.4, 1000.3); // equal once rounded
    EXPECT_EQ(v->desiredDisplayFit, before);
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
    advance(1);
    v->setDisplayFit(false, std::nullopt, true, 1600, 900);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(*v->displayFitNotice, std::optional<std::string>("원래 화면 설정으로 돌아가고 있어요."));
    EXPECT_TRUE(v->handleDisplayFitResult(answer("restored")));
    EXPECT_TRUE(v->lastFitMatched);
    EXPECT_EQ(*v->confirmedDesktopScale, (Kaldrevian::WindowsDesktopScaleChoice{std::nullopt}));
}

TEST_F(WindowsDisplayFit, OneCorrectionForAPCThatKeepsAnotherAspect) {
    auto r = fitReady();
    r.geometry.logicalWidth = 2560;
    r.geometry.logicalHeight = 1080;
    open(r);
    v->setDisplayFit(true, std::nullopt, false, 1920, 1080);
    ASSERT_TRUE(v->handleDisplayFitResult(answer("matched")));
    ASSERT_EQ(requests().size(), 1u);
    // The PC's geometry deviates by about 640: one correction.
    advance(1);
    v->sendDisplayFit();
    ASSERT_EQ(requests().size(), 2u);
    ASSERT_TRUE(v->handleDisplayFitResult(answer("matched")));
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

} // namespace
} // namespace WindowsRemoteClient
