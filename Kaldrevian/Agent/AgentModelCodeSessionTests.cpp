// A whole code session through the services: the host model registers its
// code with the code service, the Mac viewer asks with that code through the
// rooms fixture, the host approves, and the viewer's peer decodes the host's
// Xvfb screen captured by the model. Real TLS, signed documents and WebRTC
// peers on loopback, in real time.
#include "Kaldrevian/Agent/AgentModelTestSupport.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/X11/DisplayQueries.h"
#include "testing/CodeServiceFixture.h"
#include "testing/PulseServer.h"
#include "testing/ServiceOrigin.h"
#include "testing/Xvfb.h"

namespace Kaldrevian {
namespace {

using Platform::Json::Value;
using Platform::seconds;
using Platform::MainActor::loop;

constexpr const char* quietPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

class CodeSessionTest : public Testing::AgentHome {
protected:
    std::unique_ptr<::Testing::Xvfb> xvfb;
    // The host's sound server: the session's system audio runs beside its picture.
    ::Testing::PulseServer pulse;
    ::Testing::ServiceOrigin origin;
    std::unique_ptr<::Testing::CodeServiceFixture> codes;
    std::shared_ptr<AgentModel> model;
    // The viewer's own stores.
    ::Testing::TempDir viewerHome{"code-viewer"};
    std::unique_ptr<Platform::Keychain::Store> viewerKeychain;
    std::unique_ptr<KeychainSessionStore> viewerStore;
    std::unique_ptr<Platform::UserDefaults> viewerDefaults;
    std::unique_ptr<OperationalDiagnostics> viewerDiagnostics;
    DeviceIdentity viewerIdentity = DeviceIdentity::load(true);
    std::shared_ptr<MacAssistanceViewer> viewer;

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server for the code session: " << why);
        ZORVIK_REQUIRE_PULSE(pulse);
        Platform::ScreenCapture::setServerName(xvfb->displayName());
        ::Testing::XDrawing(xvfb->displayName()).fillRoot(0, 0, 640, 480, 0x2040C0);
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        codes = std::make_unique<::Testing::CodeServiceFixture>(origin);
        MacFirstSetupState done;
        done.completed = true;
        MacFirstSetupState::save(*defaults, done);
        DeviceIdentity::load(*keychain);
        seed("host-preferences", quietPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        plistValues.set("QuorrelixRendezvousURL", Value(origin.baseURL("/direct")));
        screenGranted = postingGranted = true;
        viewerKeychain = std::make_unique<Platform::Keychain::Store>(viewerHome / "kc");
        viewerStore = std::make_unique<KeychainSessionStore>(*viewerKeychain);
        viewerDefaults = std::make_unique<Platform::UserDefaults>(viewerHome / "defaults.json");
        viewerDiagnostics = std::make_unique<OperationalDiagnostics>(viewerDefaults.get());
    }
    void TearDown() override {
        if (viewer) viewer->finishSession("연결이 종료됐어요.");
        if (model) Platform::runBlocking(model->stopHosting("원격 접근 꺼짐", false, true), seconds(20));
        model.reset();
        viewer.reset();
        loop().runUntil([] { return false; }, Platform::milliseconds(300));
        codes.reset();
        Platform::InfoPlist::overrideMain(Value::object());
        Platform::ScreenCapture::setServerName(std::nullopt);
        AgentHome::TearDown();
    }
    void makeHost() {
        auto env = environment();
        env.connectionClient = http;
        env.hostDisplayName = [] { return std::string("Studio"); };
        env.displaySnapshot = [name = xvfb->displayName()] { return Platform::X11::queryDisplays(name); };
        env.makeCodeAccess = [this](bool host, auto read, auto write, auto identity, auto network) {
            return std::shared_ptr<CodeAccessInterface>(
                CodeAccess::make(host, read, write, identity, network, CodeAccessTransport{http, origin.trust()}));
        };
        model = AgentModel::make(std::move(env));
        drain();
        model->capture->audioServer = {pulse.address()};
        model->setScreenCaptureVerified(true);
    }
    void makeViewer() {
        MacAssistanceViewer::Services s;
        s.transport.readStore = [this](const std::string& a) { return viewerStore->read(a); };
        s.transport.writeStore = [this](const Bytes& d, const std::string& a) { viewerStore->write(d, a); };
        s.transport.removeStore = [this](const std::string& a) { viewerStore->remove(a); };
        s.transport.makeIdentity = [this] { return viewerIdentity; };
        s.transport.client = http;
        s.transport.makeCodeAccess = [this](bool host, auto read, auto write, auto identity, auto network) {
            return std::shared_ptr<CodeAccessInterface>(
                CodeAccess::make(host, read, write, identity, network, CodeAccessTransport{http, origin.trust()}));
        };
        s.defaults = viewerDefaults.get();
        s.diagnostics = viewerDiagnostics.get();
        s.cacheHome = viewerHome / "cache";
        s.localName = [] { return std::string("Viewer Mac"); };
        viewer = MacAssistanceViewer::make(s);
        Value plist = Value::object();
        plist.set("QuorrelixRendezvousURL", origin.baseURL("/direct"));
        Platform::InfoPlist::overrideMain(plist);
    }
    static bool waitFor(const std::function<bool()>& f, double s = 20) { return loop().runUntil(f, seconds(s)); }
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
