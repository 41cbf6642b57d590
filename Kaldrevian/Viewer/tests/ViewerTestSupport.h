#pragma once
// Set-up of the viewer's tests: the account, rooms and code fixtures on one
// loopback origin over real TLS, the file-backed keychain and the user
// defaults in a scratch folder, the virtual clock, and a signed-in account.
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/SecretStore.h"
#include "Platform/Core/Settings.h"
#include "testing/CodeServiceFixture.h"
#include "testing/ScriptedHost.h"
#include "testing/SecretService.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

namespace Kaldrevian::ViewerTesting {

using Platform::MainActor::loop;
using Platform::seconds;

inline const std::string kEnded = "연결을 종료했어요.";
inline const std::string kUndetermined =
    "네트워크 원인 미확인: 최근 유효한 측정값이 부족하거나 뚜렷한 이상이 없어 인터넷 속도 문제로 단정할 수 없어요.";

// A ready record a host would send for one display of 1920 x 1080 points.
inline SessionReady readyRecord(const UUID& epoch, const std::string& track = "screen-0") {
    SessionReady r;
    r.hostTimestampMS = SessionReady::currentWallMS();
    r.videoTrackID = track;
    r.geometry.epoch = epoch;
    r.geometry.displayID = 1;
    r.geometry.logicalWidth = 1920;
    r.geometry.logicalHeight = 1080;
    r.geometry.pixelWidth = 3840;
    r.geometry.pixelHeight = 2160;
    r.displays = {RemoteDisplay{1, "Built-in", 1920, 1080}};
    r.capabilities = SessionCapabilities{true, true, true, true, false, false};
    return r;
}
inline PreVideoSessionStatus preVideo(const UUID& session, PreVideoCapture capture, bool locked = false) {
    PreVideoSessionStatus s;
    s.sessionID = session;
    s.epoch = UUID::random();
    s.capture = capture;
    if (locked) s.screenLocked = true;
    return s;
}

class ViewerHarness : public ::testing::Test {
protected:
    // Virtual time unless a test group runs its peers in real time.
    explicit ViewerHarness(bool virtualTime = true) {
        if (virtualTime) clock.emplace();
    }
    std::optional<Platform::ScopedVirtualClock> clock;
    ::Testing::TempDir tmp;
    Platform::Keychain::Store keychain{tmp / "kc"};
    KeychainSessionStore store{keychain};
    // Quick-unlock passwords: a bus address nothing listens on, so no Secret
    // Service, unless a test starts one before it makes its viewer.
    std::unique_ptr<::Testing::SecretService> secretService;
    std::unique_ptr<Platform::Secrets::Store> secrets =
        std::make_unique<Platform::Secrets::Store>("unix:path=" + (tmp / "no-bus").string());
    std::string secretServiceMissing;
    bool useSecretService() {
        secretService = ::Testing::SecretService::start(&secretServiceMissing);
        if (!secretService) return false;
        secrets = std::make_unique<Platform::Secrets::Store>(secretService->address());
        return true;
    }
    Platform::UserDefaults defaults{tmp / "defaults.json"};
    OperationalDiagnostics diagnostics{&defaults};
    ::Testing::ServiceOrigin origin;
    ::Testing::CodeServiceFixture codes{origin};
    std::shared_ptr<Platform::Web::HTTPSClient> client = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    DeviceIdentity viewerIdentity = DeviceIdentity::load(true);
    Platform::InfoPlist info{Platform::Json::Value::object()};
    std::shared_ptr<CloudAccount> account;
    std::shared_ptr<MacAssistanceViewer> viewer;

    MacAssistanceViewer::Services services() {
        MacAssistanceViewer::Services s;
        s.transport.readStore = [this](const std::string& a) { return store.read(a); };
        s.transport.writeStore = [this](const Bytes& d, const std::string& a) { store.write(d, a); };
        s.transport.removeStore = [this](const std::string& a) { store.remove(a); };
        s.transport.makeIdentity = [this] { return viewerIdentity; };
        s.transport.client = client;
        s.transport.makeCodeAccess = [this](bool host, auto read, auto write, auto identity, auto network) {
            return std::shared_ptr<CodeAccessInterface>(
                CodeAccess::make(host, read, write, identity, network, CodeAccessTransport{client, origin.trust()}));
        };
        s.defaults = &defaults;
        s.diagnostics = &diagnostics;
        s.cacheHome = tmp / "cache";
        s.localName = [] { return std::string("Viewer Mac"); };
        s.quickUnlockSecrets = secrets.get();
        s.quickUnlockFileKeychain = &keychain;
        s.lowPowerMode = [] { return false; };
        s.mainScreenRefresh = [] { return std::optional<double>(60); };
        return s;
    }
    void SetUp() override {
        ::Testing::RoomEnd::useLoopbackOnly();
        if (clock) origin.account().setClock(clock->shared());
        Platform::Json::Value v = Platform::Json::Value::object();
        v.set("QuorrelixAPIURL", origin.baseURL());
        info = Platform::InfoPlist(v);
        CloudAccount::Services s;
        s.keychain = &store;
        s.defaults = &defaults;
        s.infoPlist = &info;
        s.http = client;
        s.loadIdentity = [this] { return viewerIdentity; };
        account = std::make_shared<CloudAccount>(false, s);
    }
    void TearDown() override {
        if (viewer) viewer->finishSession(kEnded);
        settle([] { return false; }, 0.2);
        // The owners go before the loop is discarded: the tasks they cancel
        // wake through posted work (some of it from I/O threads), which must
        // run, or their frames are never freed.
        viewer.reset();
        if (diagnostics.worker) diagnostics.worker->cancel();
        endOwners();
        settle([] { return false; }, 0.1);
        loop().drain();
        loop().discardAll();
    }
    // What a test group adds to the viewer: it ends before the loop is discarded.
    virtual void endOwners() {}
    void makeViewer() { viewer = MacAssistanceViewer::make(services()); }
    ::Testing::AccountFixture::Credential signIn(const std::string& userId = "user-1") {
        auto c = origin.account().issueCredential(viewerIdentity.publicKey(), userId);
        account->adoptCredential(CloudCredential::decode(Platform::view(c.json)));
        return c;
    }
    // A device of the account as the directory lists it.
    static CloudDevice device(const Bytes& key, const std::string& name = "Studio Mac", const std::string& platform = "macOS") {
        CloudDevice d;
        d.id = hexDigest(Platform::Crypto::sha256(key));
        d.name = name;
        d.platform = platform;
        d.publicKey = Platform::base64Encode(key);
        return d;
    }
    struct Loose {
        std::shared_ptr<AuthenticatedSession> session;
        std::shared_ptr<ManualConnection> connection;
        std::shared_ptr<NativePeer> peer;
    };
    // A session whose peer exists and never connects, adopted and wired as a connection would.
    // adjustHello: the host's hello as another version would send it;
    // adjustPeer: the configuration the session's peer is made with.
    Loose adoptLoose(const std::string& hostName = "Studio Mac", std::function<void(SignalHello&)> adjustHello = {},
                     std::function<void(SessionPeerConfiguration&)> adjustPeer = {}) {
        const UUID id = UUID::random();
        auto hostSession = AuthenticatedSession::make(DeviceIdentity::load(true), id, true);
        auto hello = hostSession->localHello(hostName);
        if (adjustHello) adjustHello(hello);
        Loose l;
        l.session = AuthenticatedSession::make(viewerIdentity, id, false);
        l.session->peerFactory = NativePeer::factory();
        if (adjustPeer)
            l.session->peerFactory = [adjustPeer, made = NativePeer::factory()](SessionPeerConfiguration c) {
                adjustPeer(c);
                return made(c);
            };
        l.connection = ManualConnection::make(false, viewerIdentity, {});
        viewer->connection = l.connection;
        viewer->presented = true;
        viewer->adoptSession(l.session, hostName, l.connection);
        l.session->acceptRemoteHello(hello, hello.publicKey, {}, true);
        l.peer = std::dynamic_pointer_cast<NativePeer>(l.session->peer());
        viewer->adoptPeer(l.session->peer(), l.connection);
        return l;
    }
    bool settle(const std::function<bool()>& pred, double realSeconds = 20) {
        return loop().runUntil(pred, seconds(realSeconds));
    }
    std::vector<::Testing::AccountFixture::Recorded> routeRequests() {
        std::vector<::Testing::AccountFixture::Recorded> out;
        for (auto& r : origin.account().requests())
            if (r.path.starts_with("/v1/direct/hosts/") && r.path != "/v1/direct/hosts/self" && r.method == "GET")
                out.push_back(r);
        return out;
    }
};

} // namespace Kaldrevian::ViewerTesting
