// The status lines and feature predicates over the model's state; the
// connected-peer rows run over loopback peers in the ready-record tests.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Files/FileTypes.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"

#include <functional>

namespace Kaldrevian {
namespace {

class AgentModelStatusTest : public Testing::AgentHome {
protected:
    std::shared_ptr<AgentModel> model;
    void SetUp() override {
        AgentHome::SetUp();
        model = makeModel();
        drain();
    }
    void TearDown() override {
        model.reset();
        AgentHome::TearDown();
    }
    void withSession(bool filesOnly = false) {
        model->session = AuthenticatedSession::make(DeviceIdentity::load(true), UUID::random(), true);
        model->session->filesOnly = filesOnly;
    }
};

TEST_F(AgentModelStatusTest, ConnectionStatusInOrder) {
    EXPECT_EQ(model->connectionStatusText(), "공유 꺼짐");
    model->sharing = true;
    EXPECT_EQ(model->connectionStatusText(), "접속 대기 중");
    withSession();
    EXPECT_EQ(model->connectionStatusText(), "연결 준비 중") << "no peer yet";
    model->endingSessionID = UUID::random();
    EXPECT_EQ(model->connectionStatusText(), "연결 종료 중");
    model->endingSessionID.reset();

    model->sharing = false;
    EXPECT_EQ(model->connectionStatusText(), "공유 꺼짐");
}

TEST_F(AgentModelStatusTest, HomeStatusInOrder) {
    struct Row {
        const char* expected;
        std::function<void(AgentModel&)> set;
    };
    auto sleepingWish = [](AgentModel& m) {
        auto r = m.hostRecovery.get();
        r.sleeping = true;
        r.requested = true;
        m.hostRecovery = r;
    };
    const std::vector<Row> rows = {
        {"실제 화면 캡처 확인 중",
         [](AgentModel& m) {
             m.checkingScreenPermission = true;
             m.screenCaptureVerified = false;
         }},
        {"홈에서 화면 캡처 확인 필요",
         [&](AgentModel& m) {
             m.screenCaptureVerified = false;
             sleepingWish(m);
         }},
        {"Mac 잠자기 · 접속 복구 대기", sleepingWish},
        {"화면 캡처 꺼짐", [](AgentModel&) {}},
        {"원격 접속 준비 완료 · 연결 대기 중", [](AgentModel& m) { m.sharing = true; }},
        {"접속 대기 · 화면 캡처 중",
         [](AgentModel& m) {
             m.sharing = true;
             m.captureActive = true;
         }},
        {"화면 전송 중",
         [](AgentModel& m) {
             m.sharing = true;
             m.captureActive = true;
             m.session = AuthenticatedSession::make(DeviceIdentity::load(true), UUID::random(), true);
         }},
    };
    for (const auto& row : rows) {
        model->checkingScreenPermission = false;
        model->screenCaptureVerified = true;
        model->sharing = false;
        model->captureActive = false;
        model->session.reset();
        model->hostRecovery = MacHostRecoveryIntent{};
        row.set(*model);
        EXPECT_EQ(model->homeStatusText(), row.expected);
    }
    // Asleep with the wish to host but sharing again: not waiting for the wake.
    model->session.reset();
    sleepingWish(*model);
    model->sharing = true;
    EXPECT_FALSE(model->awaitingWakeRecovery());
    model->sharing = false;
    EXPECT_TRUE(model->awaitingWakeRecovery());
    auto r = model->hostRecovery.get();
    r.requested = false;
    model->hostRecovery = r;
    EXPECT_FALSE(model->awaitingWakeRecovery());
}

TEST_F(AgentModelStatusTest, CaptureResolution) {
    model->sharing = true;
    model->capture->width = 2560;
    model->capture->height = 1440;
    EXPECT_EQ(model->captureResolutionText(), "캡처 중단");
    model->captureActive = true;
    EXPECT_EQ(model->captureResolutionText(), "2560×1440");
}

TEST_F(AgentModelStatusTest, FeatureSummaryFollowsSwitchesAndGrant) {
    EXPECT_EQ(model->sessionFeatureSummary(), "접속하면 허용된 기능을 여기에 표시합니다.");
    model->setAllowClipboard(true);
    model->setAllowMacFileRead(true);
    model->setAllowFileRead(true);
    model->setAllowFileWrite(true);
    model->fileEngine = std::make_shared<FileTransferEngine>(nullptr, false);
    withSession();
    model->input->enabled = true;
    model->audioActive = true;
    EXPECT_EQ(model->sessionFeatureSummary(),
              "화면 보기 · 원격 제어 · 시스템 소리 · 클립보드 · Mac 파일 보기 · 지정 폴더에서 가져오기 · 파일 보내기");

    // An account viewer: its grant decides; without clipboard it is never shown.
    model->activeCloudKey = std::string("viewer-key");
    SessionCapabilities grant;
    grant.view = grant.control = grant.audio = grant.fileRead = grant.fileWrite = true;
    model->cloudGrants["viewer-key"] = grant;
    EXPECT_EQ(model->sessionFeatureSummary(),
              "화면 보기 · 원격 제어 · 시스템 소리 · Mac 파일 보기 · 지정 폴더에서 가져오기 · 파일 보내기");
    // Viewing without reading files: the whole Mac is not browsable either.
    grant.fileRead = false;
    model->cloudGrants["viewer-key"] = grant;
    EXPECT_FALSE(model->macFileReadAllowed());
    EXPECT_FALSE(model->fileReadAllowed());
    EXPECT_TRUE(model->fileWriteAllowed());
    // A key without a grant: every predicate false.
    model->cloudGrants.clear();
    EXPECT_FALSE(model->clipboardAllowed());
    EXPECT_FALSE(model->macFileReadAllowed());
    EXPECT_FALSE(model->fileReadAllowed());
    EXPECT_FALSE(model->fileWriteAllowed());
    EXPECT_EQ(model->sessionFeatureSummary(), "화면 보기 · 원격 제어 · 시스템 소리");

    // A code connection: screen, control and sound only.
    model->activeCloudKey.reset();
    model->assistanceActive = true;
    EXPECT_EQ(model->sessionFeatureSummary(), "화면 보기 · 원격 제어 · 시스템 소리");
    model->assistanceActive = false;
    // No file engine: neither folder item. Control and sound off: only their items go.
    model->fileEngine.reset();
    model->input->enabled = false;
    model->audioActive = false;
    EXPECT_EQ(model->sessionFeatureSummary(), "화면 보기 · 클립보드 · Mac 파일 보기");

    // A files-only session.
    withSession(true);
    EXPECT_EQ(model->sessionFeatureSummary(), "Mac 파일 보기 · 화면과 소리 전송 안 함");
    model->setAllowMacFileRead(false);
    EXPECT_EQ(model->sessionFeatureSummary(), "파일 접근 꺼짐");
}

} // namespace
} // namespace Kaldrevian
