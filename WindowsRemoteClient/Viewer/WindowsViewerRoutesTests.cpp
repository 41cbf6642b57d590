// The pairing-link route and the hello exchange against the scripted Windows
// PC over loopback TLS 1.2 PSK, with the real session, connection and peer.
// The link's address rule refuses loopback, so these tests hand the viewer a
// pairing read already (connectPairing); the link text itself is covered by
// the refusal rows and by the end-to-end run in a private network namespace.
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"

#include "testing/ChildProcess.h"
#include "testing/ScriptedWindowsHost.h"
#include "testing/TempDir.h"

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
using Testing::ScriptedWindowsHost;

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
    Testing::TempDir dir{"windows-viewer-routes"};
    Platform::UserDefaults defaults{dir / "defaults.json"};
    std::vector<std::shared_ptr<WindowsViewer>> viewers;

    static void SetUpTestSuite() { NativePeer::setLocalAddresses({"127.0.0.1"}); }
    void TearDown() override {
        for (auto& v : viewers) v->stop("requested");
        viewers.clear();
        loop().runUntil([] { return false; }, Platform::milliseconds(100));
    }
    std::shared_ptr<WindowsViewer> make(const std::string& mode = "s2", bool decodes444 = false) {
        auto e = WindowsViewer::Environment::standard(defaults);
        e.screenRefreshRate = [] { return std::optional<double>(60); };
        e.lowPowerMode = [] { return false; };
        e.decode444Probe = [decodes444] { return decodes444; };
        auto v = WindowsViewer::make(std::move(e));
        if (decodes444) {
            EXPECT_TRUE(pump([&] { return *v->canDecode444; }));
        }
        v->canConnect = [] { return true; };
        v->setVideoMode(mode);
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
    rows.push_back({"S2 for another product mode", "sillWebRTC", {.mode = "s2"}, false, kPairingRefusal, 1023});
    rows.push_back({"S2 version 2", "s2", {.mode = "s2", .editHello = editHello({}, {{"windowsS2Version", 2}})}, false,
                    kPairingRefusal, 1023});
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
TEST(WindowsViewerWireToolLink, ConnectsOverAPairingLink) {
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no user and network namespaces here (unshare -rn), so no private address for the link";
    Testing::TempDir dir("windows-viewer-link");
    const std::string script = "ip link set lo up && ip addr add 10.77.0.1/24 dev lo || exit 3\n"
                               "'" ZORVIK_WINDOWS_HOST_DOUBLE "' --listen 10.77.0.1:0 --link-file '" + (dir / "link").string() +
                               "' --mode s2 > '" + (dir / "host.out").string() + "' 2>&1 &\n"
                               "host=$!\n"
                               "i=0; while [ ! -s '" + (dir / "link").string() + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                               "'" ZORVIK_WINDOWS_WIRE "' viewer --windows-link '" + (dir / "link").string() + "' --mode s2\n"
                               "rc=$?\nkill $host\nwait $host\nexit $rc\n";
    Testing::Child child({"/usr/bin/unshare", "-rn", "/bin/sh", "-c", "PATH=/usr/sbin:/sbin:/usr/bin:/bin\n" + script}, dir / "out");
    auto status = child.wait(std::chrono::seconds(90));
    if (!status) child.kill();
    ASSERT_TRUE(status);
    if (*status == 3) GTEST_SKIP() << "no address can be added in the network namespace";
    EXPECT_EQ(*status, 0) << child.output();
    const std::string out = child.output();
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
    std::ifstream linkFile(dir / "link");
    std::string link((std::istreambuf_iterator<char>(linkFile)), std::istreambuf_iterator<char>());
    ASSERT_GT(link.size(), 30u);
    EXPECT_EQ(out.find(link.substr(22, 30)), std::string::npos);
}

} // namespace
