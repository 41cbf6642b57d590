#pragma once
// A host model and a Mac viewer in one process, meeting by the host's code
// through the code fixture: real TLS, signed documents and WebRTC peers on
// loopback, in real time. The host captures the X display it is given and,
// when asked, replays the viewer's input there through XTEST.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/X11/DisplayQueries.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/CodeServiceFixture.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian::Testing {

class CodeSessionHarness : public AgentHome {
protected:
    std::string hostDisplay;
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

    // The host shares `display` with these host preferences (JSON).
    void prepare(const std::string& display, const std::string& preferences) {
        hostDisplay = display;
        Platform::ScreenCapture::setServerName(display);
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        codes = std::make_unique<::Testing::CodeServiceFixture>(origin);
        markFirstSetupDone();
        DeviceIdentity::load(*keychain);
        seed("host-preferences", preferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        plistValues.set("QuorrelixRendezvousURL", Platform::Json::Value(origin.baseURL("/direct")));
        screenGranted = postingGranted = true;
        viewerKeychain = std::make_unique<Platform::Keychain::Store>(viewerHome / "kc");
        viewerStore = std::make_unique<KeychainSessionStore>(*viewerKeychain);
        viewerDefaults = std::make_unique<Platform::UserDefaults>(viewerHome / "defaults.json");
        viewerDiagnostics = std::make_unique<OperationalDiagnostics>(viewerDefaults.get());
    }
    void TearDown() override {
        if (viewer) viewer->finishSession("연결이 종료됐어요.");
        if (model) Platform::runBlocking(model->stopHosting("원격 접근 꺼짐", false, true), Platform::seconds(20));
        model.reset();
        viewer.reset();
        reportedAccounts.clear();
        // The ends release their rooms with requests nobody awaits (each of
        // at most 5 s), and each request holds the client until it is done:
        // they must end before the fixtures stop and the loop is discarded.
        // (The accounts the model reported hold it too.)
        Platform::MainActor::loop().runUntil([this] { return http.use_count() == 1; }, Platform::seconds(10));
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(300));
        codes.reset();
        Platform::InfoPlist::overrideMain(Platform::Json::Value::object());
        Platform::ScreenCapture::setServerName(std::nullopt);
        AgentHome::TearDown();
    }
    // With `replayInput` the viewer's input is posted on the display.
    void makeHost(bool replayInput = false) {
        auto env = environment();
        env.connectionClient = http;
        env.hostDisplayName = [] { return std::string("Studio"); };
        env.displaySnapshot = [name = hostDisplay] { return Platform::X11::queryDisplays(name); };
        env.makeCodeAccess = [this](bool host, auto read, auto write, auto identity, auto network) {
            return std::shared_ptr<CodeAccessInterface>(
                CodeAccess::make(host, read, write, identity, network, CodeAccessTransport{http, origin.trust()}));
        };
        if (replayInput)
            env.inputServices = [display = hostDisplay] {
                auto injector =
                    std::shared_ptr<Platform::XInput::XTestInjector>(Platform::XInput::XTestInjector::make(display));
                // No logind here: the lock state is not determined.
                auto lock = std::make_shared<Platform::Session::LockStateService>("unix:path=/nonexistent/zorvik-bus");
                return RemoteInputExecutor::defaultServices(injector, lock, display);
            };
        model = AgentModel::make(std::move(env));
        drain();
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
        Platform::Json::Value plist = Platform::Json::Value::object();
        plist.set("QuorrelixRendezvousURL", origin.baseURL("/direct"));
        Platform::InfoPlist::overrideMain(plist);
    }
    // The host offers its code, the viewer asks with it, the host approves
    // once, and the session's control channel opens; `beforeConnect` may set
    // the viewer up first.
    void connectByCode(const std::function<void()>& beforeConnect = {}) {
        Platform::runBlocking(model->startCodeConnection(), Platform::seconds(20));
        ASSERT_TRUE(model->sharing.get());
        ASSERT_TRUE(waitFor([&] { return codes->openSocketCount() == 1; }));
        const std::string code = model->assistanceConnection->codeAccess()->code();
        ASSERT_FALSE(code.empty());
        makeViewer();
        if (beforeConnect) beforeConnect();
        viewer->connectWithCode(code);
        ASSERT_TRUE(waitFor([&] { return bool(model->assistanceConnection->pending.get()); }, 40)) << viewer->status.get();
        model->approveCodeRequest(false);
        ASSERT_TRUE(waitFor([&] { return model->session && model->captureActive.get(); }, 40)) << model->status.get();
        ASSERT_TRUE(waitFor([&] {
            auto p = viewer->currentPeer();
            return p && p->isControlReady();
        }, 40)) << viewer->status.get() << " / " << model->status.get();
    }
    static bool waitFor(const std::function<bool()>& f, double s = 20) {
        return Platform::MainActor::loop().runUntil(f, Platform::seconds(s));
    }
};

} // namespace Kaldrevian::Testing
