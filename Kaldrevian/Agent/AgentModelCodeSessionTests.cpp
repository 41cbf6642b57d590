// A whole code session through the services: the host model registers its
// code with the code service, the Mac viewer asks with that code through the
// rooms fixture, the host approves, and the viewer's peer decodes the host's
// Xvfb screen captured by the model. Real TLS, signed documents and WebRTC
// peers on loopback, in real time.
#include "Kaldrevian/Agent/tests/AgentCodeSessionTestSupport.h"
#include "testing/PulseServer.h"
#include "testing/Xvfb.h"

namespace Kaldrevian {
namespace {

using Platform::Json::Value;
using Platform::seconds;
using Platform::MainActor::loop;

constexpr const char* quietCodeSessionPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

class CodeSessionTest : public Testing::CodeSessionHarness {
protected:
    std::unique_ptr<::Testing::Xvfb> xvfb;
    // The host's sound server: the session's system audio runs beside its picture.
    ::Testing::PulseServer pulse;

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server for the code session: " << why);
        ZORVIK_REQUIRE_PULSE(pulse);
        ::Testing::XDrawing(xvfb->displayName()).fillRoot(0, 0, 640, 480, 0x2040C0);
        prepare(xvfb->displayName(), quietCodeSessionPreferences);
    }
    void makeHost() {
        CodeSessionHarness::makeHost();
        model->capture->audioServer = {pulse.address()};
    }
};

TEST_F(CodeSessionTest, AnApprovedCodeViewerReceivesTheHostsScreen) {
    makeHost();
    Platform::runBlocking(model->startCodeConnection(), seconds(20));
    ASSERT_TRUE(model->sharing.get());
    ASSERT_TRUE(waitFor([&] { return codes->openSocketCount() == 1; }));
    const std::string code = model->assistanceConnection->codeAccess()->code();
    ASSERT_FALSE(code.empty());

    makeViewer();
    viewer->connectWithCode(code);
    ASSERT_TRUE(waitFor([&] { return bool(model->assistanceConnection->pending.get()); }, 40)) << viewer->status.get();
    EXPECT_TRUE(model->assistanceConnection->assistanceApprovalAllowed());
    model->approveCodeRequest(false);
    ASSERT_TRUE(waitFor([&] { return model->session && model->assistanceActive.get(); }, 20)) << model->status.get();
    EXPECT_EQ(model->activeDeviceName, "Viewer Mac");
    ASSERT_TRUE(waitFor([&] { return model->captureActive.get(); }, 40)) << model->status.get();
    ASSERT_TRUE(waitFor([&] {
        auto p = viewer->currentPeer();
        return p && p->remoteVideoTrack() && p->remoteVideoTrack()->framesDecoded() > 0;
    }, 40)) << viewer->status.get() << " / " << model->status.get();
    EXPECT_EQ(model->status.get(), "● Viewer Mac 연결됨");
    ASSERT_TRUE(model->geometry);
    EXPECT_EQ(model->geometry->pixelWidth, 640);
    EXPECT_TRUE(model->manual.get() && model->manual.get()->established());
    // The failure log the host stores leaves the machine later: no address, credential or fingerprint in it.
    auto hostPeer = model->currentPeer();
    ASSERT_TRUE(hostPeer);
    const std::string line = hostPeer->connectionDiagnostics("session_failure");
    for (const std::string secret : {"127.0.0.1", "candidate:", "ufrag", "fingerprint", "a=ice-pwd"})
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    for (const auto& credential : hostPeer->mappingLocalCredentials())
        EXPECT_EQ(line.find(credential), std::string::npos) << line;

    // The owner switches code connections off: the code session ends, and with it the hosting that was only for it.
    model->stopCodeConnection();
    EXPECT_EQ(model->status.get(), "코드 연결을 종료했어요.");
    EXPECT_FALSE(model->session);
    EXPECT_FALSE(model->assistanceActive.get());
}

} // namespace
} // namespace Kaldrevian
