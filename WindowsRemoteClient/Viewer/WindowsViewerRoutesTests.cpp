// The pairing-link route and the hello exchange against the scripted Windows
// PC over loopback TLS 1.2 PSK, with the real session, connection and peer.
// The link's address rule refuses loopback, so these tests hand the viewer a
// pairing read already (connectPairing); the link text itself is covered by
// the refusal rows and by the end-to-end run in a private network namespace.
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"
#include "Platform/Core/Bytes.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"

#include "testing/ChildProcess.h"
#include "testing/ScriptedWindowsHost.h"
#include "testing/TempDir.h"
#include "testing/WindowsRoomFixture.h"

#include "WindowsRemoteClient/Signalling/CodeRoute.h"
#include "WindowsRemoteClient/Signalling/CodeSession.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;
using ::Testing::ScriptedWindowsHost;

namespace {

const std::string kPairingRefusal = "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요.";
const std::string kSessionRefusal = "연결 정보가 현재 세션과 다릅니다.";
const std::string kModeUpdate = "이 컴퓨터에서는 기본 연결 방식을 사용할 수 없어요. 컴퓨터 앱을 업데이트해 주세요.";
const std::string kRealtimeUpdate = "이 PC는 저지연 HEVC를 지원하지 않아요. Windows 앱을 업데이트해 주세요.";
const std::string kS2Fallback = "이 PC는 일반 모드 업데이트가 필요해 최고화질 방식으로 연결해요.";
const std::string kBusy = "현재 연결이나 파일 작업을 마친 뒤 연결해 주세요.";

std::string lowerTag(const UUID& id) {
    std::string t = id.uuidString().substr(0, 8);
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// Edits the PC's hello JSON: removes keys and sets others.
std::function<std::string(const std::string&)> editHello(std::vector<std::string> remove,
                                                         std::vector<std::pair<std::string, boost::json::value>> set = {}) {
    return [remove, set](const std::string& json) {
        auto v = boost::json::parse(json).as_object();
        for (const auto& k : remove) v.erase(k);
        for (const auto& [k, value] : set) v[k] = value;
        return boost::json::serialize(v);
    };
}

struct WindowsViewerRoutes : ::testing::Test {
    ::Testing::TempDir dir{"windows-viewer-routes"};
    Platform::UserDefaults defaults{dir / "defaults.json"};
    std::vector<std::shared_ptr<WindowsViewer>> viewers;

    static void SetUpTestSuite() { NativePeer::setLocalAddresses({"127.0.0.1"}); }
    void TearDown() override {
        for (auto& v : viewers) v->stop("requested");
        viewers.clear();
        loop().runUntil([] { return false; }, Platform::milliseconds(100));
    }
    // `chosen`: the mode is the user's choice in this run; else the viewer starts as a new run does.
    std::shared_ptr<WindowsViewer> make(const std::string& mode = "s2", bool decodes444 = false, bool chosen = true) {
        auto e = WindowsViewer::Environment::standard(defaults);
        e.screenRefreshRate = [] { return std::optional<double>(60); };
        e.lowPowerMode = [] { return false; };
        e.decode444Probe = [decodes444] { return decodes444; };
        auto v = WindowsViewer::make(std::move(e));
        if (decodes444) {
            EXPECT_TRUE(pump([&] { return *v->canDecode444; }));
        }
        v->canConnect = [] { return true; };
        if (chosen) v->setVideoMode(mode);
        viewers.push_back(v);
        return v;
    }
    static WindowsPairing pairingFor(const ScriptedWindowsHost& host) {
        WindowsPairing p;
        p.version = 1;
        p.platform = "windows";
        p.address = "127.0.0.1";
        p.port = host.port();
        p.key = host.keyText();
        p.publicKey = host.publicKey();
        return p;
    }
    static bool pump(const std::function<bool()>& pred) { return loop().runUntil(pred, Platform::seconds(30)); }
    // Connected and the hello answered: a peer, or a failure.
    static bool settled(WindowsViewer& v) { return pump([&] { return v.hasPeer || v.failure.get().has_value(); }); }
    static boost::json::object viewerHello(const ScriptedWindowsHost& host) {
        return boost::json::parse(host.viewerHelloJSON()).as_object();
    }
};

TEST_F(WindowsViewerRoutes, TheViewersHelloAsThePCSeesIt) {
    {
        ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "s2"});
        auto v = make("s2");
        v->connectPairing(pairingFor(host));
        EXPECT_EQ(*v->status, "컴퓨터 연결 중…");
        ASSERT_TRUE(settled(*v));
        EXPECT_FALSE(*v->failure);
        EXPECT_EQ(*v->status, "컴퓨터에서 연결을 허용해 주세요");
        const auto h = viewerHello(host);
        EXPECT_EQ(h.at("name"), "Zorvik iPhone");
        EXPECT_EQ(h.at("windowsVideoMode"), "sillWebRTC");
        EXPECT_EQ(h.at("windowsS2Version"), 1);
        EXPECT_EQ(h.at("windowsKeyboardVersion"), 2);
        EXPECT_EQ(h.at("windowsKeyboardExtensionVersion"), 1);
        EXPECT_EQ(h.at("windowsAutomaticVideoSettingsVersion"), 2);
        EXPECT_EQ(h.at("windowsConfigurationVersion"), 1);
        EXPECT_EQ(h.at("windowsSessionModesVersion"), 1);
        EXPECT_EQ(h.at("supportsCurtain"), false);
        EXPECT_EQ(h.at("supportsLockedSession"), false);
        EXPECT_EQ(h.at("supportsEmbeddedCursor"), false);
        EXPECT_EQ(h.at("supportsFileSessions"), true);
        EXPECT_EQ(h.at("filesOnly"), false);
        EXPECT_EQ(h.at("windowsVideoFPS"), 60);
        EXPECT_FALSE(h.contains("windowsRealtimeHEVCSettingsVersion"));
        EXPECT_FALSE(h.contains("windowsChromaPreference"));
        EXPECT_TRUE(v->s2Accepted);
        EXPECT_TRUE(v->sessionModes->negotiated);
        EXPECT_TRUE(v->sessionModes->screenEnabled);
        EXPECT_TRUE(v->hasPeer);
        ASSERT_GE(v->supportSteps.size(), 2u);
        EXPECT_EQ(v->supportSteps[0], "+0ms start route=lan");
        EXPECT_TRUE(v->supportSteps.back().ends_with("ms peer_created"));
        // The support tag is the session's from here on.
        EXPECT_EQ(v->supportTag, v->session->tag());
        EXPECT_EQ(h.at("sessionID"), boost::json::value(v->session->sessionID().uuidString()));
    }
    {
        ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "testS"});
        auto v = make("testS", true);
        defaults.set("viewer.chroma", Platform::Json::Value("444"));
        v->connectPairing(pairingFor(host));
        ASSERT_TRUE(settled(*v));
        EXPECT_FALSE(*v->failure);
        const auto h = viewerHello(host);
        EXPECT_EQ(h.at("windowsVideoMode"), "realtimeHEVC");
        EXPECT_EQ(h.at("windowsRealtimeHEVCSettingsVersion"), 1);
        EXPECT_EQ(h.at("windowsRealtimeKeyframeDeadlineVersion"), 1);
        EXPECT_FALSE(h.contains("windowsS2Version"));
        EXPECT_FALSE(h.contains("windowsChromaPreference")); // never for "testS"
        EXPECT_TRUE(v->realtimeHEVCSettingsAccepted);
        EXPECT_TRUE(v->realtimeKeyframeDeadlineAccepted);
        EXPECT_EQ(*v->videoTransportNotice, std::optional<std::string>("저지연 HEVC · 디코딩 측정값과 연결 상태에 맞춰 화질을 조절해요."));
    }
    {
        // "444" for "s2" when the Mac decodes it and the user asked for it.
        ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "s2"});
        auto v = make("s2", true);
        v->connectPairing(pairingFor(host));
        ASSERT_TRUE(settled(*v));
        EXPECT_EQ(viewerHello(host).at("windowsChromaPreference"), "444");
    }
}

TEST_F(WindowsViewerRoutes, HelloChecksOnTheLink) {
    struct Row {
        std::string name;
        std::string viewerMode;
        ScriptedWindowsHost::Script script;
        bool filesOnly = false;
        std::optional<std::string> failure; // none: accepted
        unsigned site = 0;
    };
    std::vector<Row> rows;
    rows.push_back({"older PC without mode or session modes", "s2",
                    {.mode = "s2", .editHello = editHello({"windowsVideoMode", "windowsSessionModesVersion", "supportsFileSessions",
                                                           "supportsSessionModes", "windowsS2Version"})},
                    false, kModeUpdate, 1015});
    rows.push_back({"curtain offered", "s2", {.mode = "s2", .supportsCurtain = true}, false, kPairingRefusal, 1023});
    rows.push_back({"another name", "s2", {.mode = "s2", .name = "Zorvik Mac"}, false, kPairingRefusal, 1023});
    rows.push_back({"s2 product, PC without S2", "s2", {.mode = "s2", .noS2 = true}, false, std::nullopt, 0});
    // An S2 contract the viewer did not ask for (a PC still in an earlier session's mode) is a mode mismatch.
    rows.push_back({"S2 for another product mode", "sillWebRTC", {.mode = "s2"}, false, kModeUpdate, 1015});
    rows.push_back({"S2 version 2", "s2", {.mode = "s2", .editHello = editHello({}, {{"windowsS2Version", 2}})}, false,
                    kModeUpdate, 1015});
    rows.push_back({"realtime without the settings version", "testS",
                    {.mode = "testS", .editHello = editHello({"windowsRealtimeHEVCSettingsVersion", "windowsRealtimeKeyframeDeadlineVersion"})},
                    false, kRealtimeUpdate, 1023});
    rows.push_back({"realtime without the deadline version", "testS",
                    {.mode = "testS", .editHello = editHello({"windowsRealtimeKeyframeDeadlineVersion"})}, false, std::nullopt, 0});
    rows.push_back({"files only with session modes", "s2", {.mode = "s2"}, true, std::nullopt, 0});
    rows.push_back({"a wrong key", "s2", {.mode = "s2", .helloKey = Bytes(32, 3)}, false, kSessionRefusal, 1023});
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Platform::LogCapture log;
        ScriptedWindowsHost host("127.0.0.1", 0, row.script);
        auto v = make(row.viewerMode);
        v->initialFilesOnly = row.filesOnly;
        v->connectPairing(pairingFor(host));
        ASSERT_TRUE(settled(*v));
        if (row.failure) {
            EXPECT_EQ(*v->failure, row.failure);
            EXPECT_EQ(*v->status, "연결 종료");
            EXPECT_TRUE(log.contains("session_failure source_line=" + std::to_string(row.site) + " category=other detail=<private>"));
            EXPECT_FALSE(v->session);
            EXPECT_FALSE(v->hasPeer);
            EXPECT_EQ(v->supportSteps[0], "+0ms start route=lan");
            EXPECT_TRUE(v->supportSteps.back().ends_with("failed category=other"));
            continue;
        }
        EXPECT_FALSE(*v->failure);
        EXPECT_TRUE(v->hasPeer);
        if (row.name == "s2 product, PC without S2") {
            EXPECT_FALSE(v->s2Accepted);
            EXPECT_EQ(*v->videoTransportNotice, std::optional<std::string>(kS2Fallback));
        }
        if (row.name == "realtime without the deadline version") {
            EXPECT_TRUE(v->realtimeHEVCSettingsAccepted);
            EXPECT_FALSE(v->realtimeKeyframeDeadlineAccepted);
        }
        if (row.name == "files only with session modes") {
            EXPECT_TRUE(v->sessionModes->negotiated);
            EXPECT_FALSE(v->sessionModes->screenEnabled);
            EXPECT_FALSE(v->sessionModes->wantsScreen);
            EXPECT_EQ(viewerHello(host).at("filesOnly"), true);
        }
        v->stop("requested");
    }
}

TEST_F(WindowsViewerRoutes, RouteStartsAndRefusals) {
    ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "s2"});
    auto v = make("s2");
    std::vector<std::string> reports;
    v->localFailure = [&](const std::string& r) { reports.push_back(r); };

    // Not allowed to connect: refused before anything is made.
    v->canConnect = [] { return false; };
    v->connectPairing(pairingFor(host));
    EXPECT_EQ(*v->failure, std::optional<std::string>(kBusy));
    EXPECT_FALSE(v->session);
    EXPECT_EQ(v->supportSteps[0], "+0ms start route=lan");
    EXPECT_EQ(v->supportTag, lowerTag(v->generation)); // no session yet
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].substr(0, reports[0].find('\n')), "session=" + v->supportTag + " role=viewer target=Windows");
    // Each attempt clears the failure first, so each refusal reports once.
    v->connectPairingLink("zorvik-windows://pair/whatever");
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(*v->failure, std::optional<std::string>(kBusy));

    // Two attempts with the same pairing show the PC two different keys.
    v->canConnect = [] { return true; };
    v->connectPairing(pairingFor(host));
    EXPECT_FALSE(*v->failure); // cleared at the start
    ASSERT_TRUE(settled(*v));
    const auto firstKey = viewerHello(host).at("publicKey");
    Platform::LogCapture log;
    const UUID firstGeneration = v->generation;
    v->connectPairing(pairingFor(host));
    EXPECT_NE(v->generation, firstGeneration);
    EXPECT_TRUE(log.contains("session_stop reason=requested connected=false first_frame=false"));
    ASSERT_TRUE(pump([&] { return v->hasPeer && host.viewerHelloJSON().find(firstKey.as_string().c_str()) == std::string::npos; }));
    EXPECT_NE(viewerHello(host).at("publicKey"), firstKey);

    // A link that does not read still stops the running attempt first.
    Platform::LogCapture log2;
    v->connectPairingLink("zorvik-windows://pair/not-a-pairing");
    EXPECT_TRUE(log2.contains("session_stop reason=requested connected=false first_frame=false"));
    EXPECT_FALSE(v->session);
    ASSERT_EQ(v->supportSteps.size(), 2u);
    EXPECT_EQ(v->supportSteps[0], "+0ms start route=lan");
    EXPECT_TRUE(v->supportSteps[1].ends_with("failed category=other"));
    EXPECT_EQ(*v->failure, std::optional<std::string>(kPairingRefusal));
    EXPECT_EQ(*v->status, "연결할 수 없습니다");
    // Nothing of the link reaches the report or the log.
    for (const auto& r : reports) EXPECT_EQ(r.find("not-a-pairing"), std::string::npos);
    for (const auto& line : log2.lines()) EXPECT_EQ(line.find("not-a-pairing"), std::string::npos);

    // A pairing whose key does not pass: the same refusal path.
    auto bad = pairingFor(host);
    bad.key = "zz";
    v->connectPairing(bad);
    EXPECT_EQ(*v->status, "연결할 수 없습니다");
    EXPECT_TRUE(*v->failure);
    EXPECT_EQ(v->failure.get()->find("zz"), std::string::npos);
    EXPECT_FALSE(v->session);
}

namespace {
WindowsAccountAccess accountAccess(bool valid) {
    return WindowsAccountAccess(
        Bytes(32, 4), [](Platform::ByteView) { return Bytes(64, 0); },
        [](std::string, std::string, std::optional<Bytes>) -> Platform::Task<Bytes> { co_return Bytes{}; },
        [](UUID) -> Platform::Task<Platform::Web::Request> { co_return Platform::Web::Request{}; }, [valid] { return valid; },
        [](UUID) -> Platform::Task<void> { co_return; }, [](UUID) {}, [](WindowsConnectionDiagnostic) {});
}
WindowsAccountDevice accountDevice() {
    const Bytes key(32, 6);
    return WindowsAccountDevice(Platform::hexString(Platform::Crypto::sha256Bytes(key)), "책상 PC", key, "online", 0);
}
} // namespace

TEST_F(WindowsViewerRoutes, AccountRouteChecksThenSaysItIsNotHere) {
    const std::string accountText = "컴퓨터의 공유 상태와 현재 계정 연결을 확인해 주세요.";
    ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "s2"});
    auto v = make("s2");
    // A running pairing-link attempt is stopped with "account_connect".
    v->connectPairing(pairingFor(host));
    ASSERT_TRUE(settled(*v));
    Platform::LogCapture log;
    v->connectAccount(accountAccess(false), accountDevice());
    EXPECT_TRUE(log.contains("session_stop reason=account_connect connected=false first_frame=false"));
    EXPECT_EQ(v->supportSteps[0], "+0ms start route=account");
    EXPECT_EQ(*v->failure, std::optional<std::string>(accountText)); // access not valid
    v->canConnect = [] { return false; };
    v->connectAccount(accountAccess(true), accountDevice());
    EXPECT_EQ(*v->failure, std::optional<std::string>(accountText));
    v->canConnect = [] { return true; };
    v->connectAccount(accountAccess(true), WindowsAccountDevice{});
    EXPECT_EQ(*v->failure, std::optional<std::string>(accountText)); // not a valid device
    // Everything checked: the account session starts, and names the attempt.
    v->connectAccount(accountAccess(true), accountDevice());
    EXPECT_FALSE(*v->failure);
    EXPECT_EQ(*v->connectionName, "책상 PC");
    ASSERT_TRUE(v->session);
    EXPECT_TRUE(v->cloud);
    EXPECT_EQ(*v->status, "계정으로 컴퓨터 연결 중…");
    EXPECT_EQ(v->supportTag, v->session->tag());
    ASSERT_TRUE(*v->accountDevice);
    EXPECT_EQ((*v->accountDevice)->name, "책상 PC");
    // The same device again with a valid access leaves the running session alone.
    auto running = v->session;
    v->connectAccount(accountAccess(true), accountDevice());
    EXPECT_EQ(v->session, running);
    Platform::LogCapture stopLog;
    v->stop("requested");
    EXPECT_TRUE(stopLog.contains("session_stop reason=requested"));
    EXPECT_FALSE(v->cloud);
}

TEST_F(WindowsViewerRoutes, CodeRouteStartsAndReleasesTheRoomOnRefusal) {
    ::Testing::WindowsRoomFixture relay;
    const std::string room = "0123456789abcdef0123456789abcdef";
    const std::string token = std::string(32, 'a') + std::string(32, '7');
    relay.addRoom(room, token);
    auto viewerKey = Platform::Crypto::Ed25519PrivateKey::generate();
    const Bytes hostKey(32, 9);
    auto route = [&] {
        return WindowsCodeRoute(relay.baseURL(), room, token, hostKey, viewerKey.publicKey(), Platform::wallSecondsSince1970() + 60,
                                [viewerKey](Platform::ByteView b) { return viewerKey.sign(b); }, relay.trust());
    };
    ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "s2"});
    auto v = make("s2");
    // A running pairing-link attempt is stopped with "code_connect".
    v->connectPairing(pairingFor(host));
    ASSERT_TRUE(settled(*v));
    Platform::LogCapture log;
    v->connectCode(route());
    EXPECT_TRUE(log.contains("session_stop reason=code_connect connected=false first_frame=false"));
    EXPECT_FALSE(*v->failure);
    EXPECT_EQ(v->supportSteps[0], "+0ms start route=code");
    EXPECT_EQ(*v->status, "컴퓨터에서 연결을 허용해 주세요");
    ASSERT_TRUE(v->session);
    EXPECT_TRUE(v->codeCloud);
    EXPECT_EQ(v->supportTag, v->session->tag());
    EXPECT_EQ(v->anonymousPublicKey, std::optional<Bytes>(hostKey));
    v->stop("requested");
    EXPECT_FALSE(v->codeCloud);
    // Not allowed to connect: refused, and the relay sees the room deleted.
    v->canConnect = [] { return false; };
    v->connectCode(route());
    EXPECT_EQ(*v->failure, std::optional<std::string>(kBusy));
    EXPECT_FALSE(v->session);
    EXPECT_TRUE(pump([&] { return !relay.roomExists(room); }));
}

// A PC that answers in the mode the hello asks accepts each product mode,
// offering S2 only to the hello that carries it ("standard" is asked as
// "sillWebRTC" once canonicalised at connect).
TEST_F(WindowsViewerRoutes, APCFollowingTheHelloAcceptsEveryProductMode) {
    struct Row {
        std::string product, wire;
        bool s2;
    };
    for (const auto& row : std::vector<Row>{{"s2", "sillWebRTC", true}, {"sillWebRTC", "sillWebRTC", false}, {"testS", "realtimeHEVC", false},
                                            {"standard", "sillWebRTC", false}}) {
        SCOPED_TRACE(row.product);
        ScriptedWindowsHost host("127.0.0.1", 0, {.modeFromHello = true});
        auto v = make(row.product);
        v->connectPairing(pairingFor(host));
        ASSERT_TRUE(settled(*v));
        EXPECT_EQ(*v->failure, std::nullopt);
        const auto h = viewerHello(host);
        EXPECT_EQ(h.at("windowsVideoMode"), boost::json::value(row.wire));
        EXPECT_EQ(h.contains("windowsS2Version"), row.s2);
        EXPECT_EQ(v->s2Accepted, row.s2);
        v->stop("requested");
    }
}

// The low-latency choice stored for a PC in one run: the next run of the same
// PC asks "sillWebRTC" without S2 and connects.
TEST_F(WindowsViewerRoutes, TheNextRunOfAPCStartsFromItsStoredMode) {
    const Bytes pcKey = Platform::Crypto::Ed25519PrivateKey::generate().rawRepresentation();
    {
        ScriptedWindowsHost host("127.0.0.1", 0, {.modeFromHello = true}, pcKey);
        auto v = make("testS");
        v->connectPairing(pairingFor(host));
        ASSERT_TRUE(settled(*v));
        EXPECT_EQ(*v->failure, std::nullopt);
        EXPECT_EQ(viewerHello(host).at("windowsVideoMode"), "realtimeHEVC");
        v->stop("requested");
    }
    ScriptedWindowsHost host("127.0.0.1", 0, {.modeFromHello = true}, pcKey);
    auto v = make("s2", false, false);
    v->connectPairing(pairingFor(host));
    EXPECT_EQ(v->requestedProductMode, "sillWebRTC");
    ASSERT_TRUE(settled(*v));
    EXPECT_EQ(*v->failure, std::nullopt);
    EXPECT_TRUE(v->hasPeer);
    const auto h = viewerHello(host);
    EXPECT_EQ(h.at("windowsVideoMode"), "sillWebRTC");
    EXPECT_FALSE(h.contains("windowsS2Version"));
    EXPECT_FALSE(v->s2Accepted);
}

TEST_F(WindowsViewerRoutes, FilesOnlyNeedsAnOwnStreamMode) {
    auto v = make("s2");
    v->initialFilesOnly = true;
    v->videoMode = std::string("standard");
    EXPECT_FALSE(v->checkFilesOnlyMode());
    EXPECT_EQ(*v->failure, std::optional<std::string>("파일만 연결하려면 최고화질 목표 모드를 선택해 주세요."));
    v->videoMode = std::string("sillWebRTC");
    EXPECT_TRUE(v->checkFilesOnlyMode());
    v->initialFilesOnly = false;
    v->videoMode = std::string("standard");
    EXPECT_TRUE(v->checkFilesOnlyMode());
}

TEST_F(WindowsViewerRoutes, APeerOfAnOlderAttemptGetsNoCallbacks) {
    auto v = make("s2");
    auto peer = NativePeer::factory()(WindowsPeerRequest{});
    auto native = std::dynamic_pointer_cast<NativePeer>(peer);
    ASSERT_TRUE(native);
    const UUID old = v->generation;
    v->stop("requested");
    v->attachPeer(peer, old);
    EXPECT_TRUE(v->hasPeer);
    ASSERT_FALSE(v->supportSteps.empty());
    EXPECT_TRUE(v->supportSteps.back().ends_with("ms peer_created"));
    EXPECT_FALSE(native->onFile);
    EXPECT_FALSE(native->onFilesReady);
    EXPECT_FALSE(native->onMedia);
    // The current attempt's peer is wired.
    v->attachPeer(peer, v->generation);
    EXPECT_TRUE(native->onFile);
    EXPECT_TRUE(native->onMediaReady);
    // And a window that may no longer connect ends the attempt.
    auto other = NativePeer::factory()(WindowsPeerRequest{});
    Platform::LogCapture log;
    v->canConnect = [] { return false; };
    v->attachPeer(other, v->generation);
    EXPECT_EQ(*v->failure, std::optional<std::string>("기존 연결을 보호하기 위해 컴퓨터 연결을 종료했습니다."));
    EXPECT_TRUE(log.contains("session_failure source_line=1977 category=other"));
    EXPECT_FALSE(std::dynamic_pointer_cast<NativePeer>(other)->onFile);
    peer->close();
    other->close();
}

TEST_F(WindowsViewerRoutes, SignallingThatEndsFailsTheAttempt) {
    ScriptedWindowsHost host("127.0.0.1", 0, {.mode = "s2"});
    auto v = make("s2");
    v->connectPairing(pairingFor(host));
    ASSERT_TRUE(settled(*v));
    Platform::LogCapture log;
    host.closeViewer();
    ASSERT_TRUE(pump([&] { return v->failure.get().has_value(); }));
    EXPECT_TRUE(log.contains("session_failure source_line=1025"));
    EXPECT_EQ(*v->status, "연결 종료");
    EXPECT_FALSE(v->session);
}

// The command a user runs, against the host double as a program, in a
// private network namespace: the link's address rule takes private addresses only.
struct NamespaceRun {
    std::optional<int> status;
    std::string output;
};

NamespaceRun runInNamespace(::Testing::TempDir& dir, const std::string& name, const std::string& doubleArgs,
                            const std::string& viewerArgs) {
    const std::string link = (dir / (name + ".link")).string();
    const std::string script = "PATH=/usr/sbin:/sbin:/usr/bin:/bin\n"
                               "ip link set lo up && ip addr add 10.77.0.1/24 dev lo || exit 3\n"
                               "'" ZORVIK_WINDOWS_HOST_DOUBLE "' --listen 10.77.0.1:0 --link-file '" + link + "' " + doubleArgs +
                               " > '" + (dir / (name + ".host")).string() + "' 2>&1 &\n"
                               "host=$!\n"
                               "i=0; while [ ! -s '" + link + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                               "'" ZORVIK_WINDOWS_WIRE "' viewer --windows-link '" + link + "' " + viewerArgs + "\n"
                               "rc=$?\nkill $host\nwait $host\nexit $rc\n";
    ::Testing::Child child({"/usr/bin/unshare", "-rn", "/bin/sh", "-c", script}, dir / (name + ".out"));
    auto status = child.wait(std::chrono::seconds(90));
    if (!status) child.kill();
    return {status, child.output()};
}

TEST(WindowsViewerWireToolLink, ConnectsOverAPairingLink) {
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    ::Testing::TempDir dir("windows-viewer-link");
    auto run = runInNamespace(dir, "s2", "--mode s2", "--mode s2");
    ASSERT_TRUE(run.status);
    if (*run.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*run.status, 0) << run.output;
    const std::string& out = run.output;
    const auto connecting = out.find("status 컴퓨터 연결 중…\n");
    const auto allow = out.find("status 컴퓨터에서 연결을 허용해 주세요\n");
    const auto peer = out.find("ms peer_created\n");
    ASSERT_NE(connecting, std::string::npos) << out;
    ASSERT_NE(allow, std::string::npos) << out;
    ASSERT_NE(peer, std::string::npos) << out;
    EXPECT_LT(connecting, allow);
    EXPECT_LT(allow, peer);
    EXPECT_EQ(out.find("failure "), std::string::npos);
    EXPECT_NE(out.find("step +0ms start route=lan"), std::string::npos);
    // The link carries the pre-shared key: the viewer never prints it.
    std::ifstream linkFile(dir / "s2.link");
    std::string link((std::istreambuf_iterator<char>(linkFile)), std::istreambuf_iterator<char>());
    ASSERT_GT(link.size(), 30u);
    EXPECT_EQ(out.find(link.substr(22, 30)), std::string::npos);
}

TEST(WindowsViewerWireToolLink, ReadyLockAndEnd) {
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    ::Testing::TempDir dir("windows-viewer-link");
    // A PC that sends its own stream: its ready is taken, then it locks.
    auto locked = runInNamespace(dir, "lock", "--mode s2 --then lock", "--mode s2 --seconds 20");
    ASSERT_TRUE(locked.status);
    if (*locked.status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*locked.status, 1) << locked.output;
    const auto ready = locked.output.find("ready epoch=");
    const auto lock = locked.output.find("\nlock\n");
    const auto failure = locked.output.find("failure 컴퓨터가 잠겨 공유를 종료했습니다. site=1488\n");
    ASSERT_NE(ready, std::string::npos) << locked.output;
    EXPECT_NE(locked.output.find(" track=pc-screen displays=1\n"), std::string::npos) << locked.output;
    ASSERT_NE(lock, std::string::npos) << locked.output;
    ASSERT_NE(failure, std::string::npos) << locked.output;
    EXPECT_LT(ready, lock);
    EXPECT_LT(lock, failure);
    // The PC ends the session.
    auto ended = runInNamespace(dir, "end", "--mode s2 --then end", "--mode s2 --seconds 20");
    ASSERT_TRUE(ended.status);
    EXPECT_EQ(*ended.status, 0) << ended.output;
    EXPECT_NE(ended.output.find("\nended requested\n"), std::string::npos) << ended.output;
    EXPECT_EQ(ended.output.find("failure "), std::string::npos) << ended.output;
}

} // namespace
