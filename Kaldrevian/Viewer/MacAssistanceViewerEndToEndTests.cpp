// The viewer reaches a scripted host by the account's route and by code:
// the account, rooms and code fixtures over real TLS, real signed documents
// and real WebRTC peers on loopback, in real time.
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"

#include "Platform/Core/Log.h"

#include <algorithm>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;

using EndToEndHarness = HostSessionHarness;

class ViewerEndToEndTest : public EndToEndHarness {
protected:
    ViewerEndToEndTest() : EndToEndHarness(false) {}
    // A scripted host shares its code; the viewer comes with it and its control channel opens.
    void reachByCode() {
        host = std::make_unique<Testing::ScriptedHost>(origin, true);
        const std::string server = origin.baseURL("/direct");
        Platform::runBlocking(host->end->saved->prepareCodeAccess(server, "Studio Mac"), seconds(20));
        auto hostAccess = std::dynamic_pointer_cast<CodeAccess>(host->end->saved->codeAccess());
        ASSERT_TRUE(hostAccess && hostAccess->listening());
        ASSERT_TRUE(settle([&] { return codes.openSocketCount() == 1; }));
        Platform::Json::Value plist = Platform::Json::Value::object();
        plist.set("QuorrelixRendezvousURL", server);
        Platform::InfoPlist::overrideMain(plist);
        plistOverridden = true;
        makeViewer();
        viewer->connectWithCode(hostAccess->code());
        EXPECT_EQ(viewer->status, "연결 코드 확인 중…");
        EXPECT_FALSE(viewer->accountOwner);
        EXPECT_FALSE(viewer->firstFrameDeadline.isValid());
        ASSERT_TRUE(settle([&] { return bool(host->end->saved->pending.get()); }, 40)) << viewer->status.get();
        host->end->saved->approve(false);
        ASSERT_TRUE(settle([&] { return viewer->session != nullptr; }, 40)) << viewer->status.get();
        EXPECT_EQ(viewer->name, "Studio Mac");
        ASSERT_TRUE(settle([&] { return viewer->currentPeer() && viewer->currentPeer()->isControlReady(); }, 40));
    }
    void TearDown() override {
        EndToEndHarness::TearDown();
        if (plistOverridden) Platform::InfoPlist::overrideMain(Platform::Json::Value::object());
    }
    bool plistOverridden = false;
};

// Timers in virtual time, the network in real time.
class ViewerEndToEndDeadlineTest : public EndToEndHarness {
protected:
    ViewerEndToEndDeadlineTest() : EndToEndHarness(true) {}
};

TEST_F(ViewerEndToEndDeadlineTest, AnUnavailableCaptureOffersTheRetryInstead) {
    reachByAccount();
    PreVideoSessionStatus status;
    status.sessionID = viewer->session->sessionID;
    status.epoch = UUID::random();
    status.capture = PreVideoCapture::unavailable;
    viewer->preVideoStatus = status;
    loop().advance(seconds(61));
    const std::string text = "화면을 받지 못했어요. 두 기기의 네트워크와 상대 Mac의 화면 기록 권한을 확인해 주세요.";
    EXPECT_TRUE(viewer->presented);
    EXPECT_TRUE(viewer->videoRetryAvailable);
    EXPECT_EQ(viewer->status, text);
    EXPECT_FALSE(viewer->currentPeer()->recordedAttempt());
}

TEST_F(ViewerEndToEndDeadlineTest, APreparingCaptureStillEndsAtTheDeadline) {
    reachByAccount();
    PreVideoSessionStatus status;
    status.sessionID = viewer->session->sessionID;
    status.epoch = UUID::random();
    status.capture = PreVideoCapture::preparing;
    viewer->preVideoStatus = status;
    auto peer = viewer->currentPeer();
    loop().advance(seconds(61));
    EXPECT_FALSE(viewer->presented);
    EXPECT_FALSE(viewer->videoRetryAvailable);
    EXPECT_EQ(peer->recordedAttempt(), std::optional<std::string>("frame_timeout"));
}

TEST_F(ViewerEndToEndTest, TheAccountRouteJoinsTheRoomAndWiresThePeer) {
    reachByAccount();
    auto sent = routeRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/direct/hosts/" + hexDigest(Platform::Crypto::sha256(host->identity().publicKey())));
    EXPECT_TRUE(sent[0].header("Authorization").value_or("").starts_with("Bearer "));
    EXPECT_FALSE(sent[0].header("X-Device-Proof"));
    EXPECT_EQ(viewer->name, "Studio Mac");
    EXPECT_TRUE(viewer->presented);
    EXPECT_TRUE(viewer->heartbeat.isActive());
    EXPECT_TRUE(viewer->firstFrameDeadline.isValid());
    ASSERT_TRUE(viewer->localViewerFlow);
    EXPECT_EQ(viewer->localViewerFlow->phase, OperationalDiagnostics::Flow::Phase::negotiation);
    // The route was stored under the viewer's account-route item.
    auto stored = store.read("direct-mac-account-viewer-route-v1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(SavedRoute::decode(*stored).accountRoute, std::optional<bool>(true));
    EXPECT_EQ(SavedRoute::decode(*stored).peerKey, host->identity().publicKey());
    // The connection goes established once the peer reports connected.
    ASSERT_TRUE(settle([&] { return viewer->connection && viewer->connection->established(); }, 20));

    // Nothing the failure line keeps in the clear names an address, a credential or a token.
    const std::string line = viewer->currentPeer()->connectionDiagnostics("session_failure");
    const auto route = SavedRoute::decode(*stored);
    for (const std::string& secret : {std::string("127.0.0.1"), route.token, std::string("ufrag"), std::string("fingerprint"),
                                      std::string("candidate:")})
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    for (const auto& credential : viewer->currentPeer()->mappingLocalCredentials())
        EXPECT_EQ(line.find(credential), std::string::npos) << line;

    // A failure now carries the note of a peer that had connected.
    viewer->finishSession("실패");
    EXPECT_EQ(viewer->connectionNotice.get(),
              std::optional<std::string>("실패\n\n" + kUndetermined +
                                         "\n\n기기 간 연결 후 중단됐어요. 상대 앱 종료와 회선 단절은 이 상태만으로 구분할 수 없어요."));
    EXPECT_FALSE(viewer->accountTransport->running);
}

TEST_F(ViewerEndToEndTest, DisconnectSendsTheEndOnceAndEndsWithinTheGrace) {
    reachByAccount();
    Platform::LogCapture logs;
    const UUID id = viewer->session->sessionID;
    viewer->disconnect();
    EXPECT_EQ(viewer->status, "연결 종료 중…");
    EXPECT_TRUE(viewer->ending);
    EXPECT_FALSE(viewer->canControl);
    ASSERT_TRUE(settle([&] { return !host->received("endSession").empty(); }, 5));
    const auto first = host->received("endSession")[0];
    EXPECT_EQ(first.channel, "control-reliable");
    EXPECT_EQ(Platform::toString(first.message.encode()), "{\"endSession\":{\"_0\":\"" + id.uuidString() + "\"}}");
    // The host never answers: the grace ends the session.
    ASSERT_TRUE(settle([&] { return !viewer->presented; }, 3));
    EXPECT_EQ(viewer->status, kEnded);
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>(kEnded));
    settle([] { return false; }, 0.5);
    EXPECT_EQ(host->received("endSession").size(), 1u);
    EXPECT_FALSE(diagnostics.lastFailureLog.get());
}

TEST_F(ViewerEndToEndTest, TheHostsAnswerEndsTheSessionBeforeTheGrace) {
    reachByAccount();
    Platform::LogCapture logs;
    const UUID id = viewer->session->sessionID;
    viewer->disconnect();
    // The host answers the end it received.
    ASSERT_TRUE(settle([&] { return !host->received("endSession").empty(); }, 5));
    ASSERT_TRUE(host->send(ControlMessage{ControlMessage::SessionEnded{id}}));
    ASSERT_TRUE(settle([&] { return !viewer->presented; }, 5));
    EXPECT_EQ(viewer->status, kEnded);
    const UUID after = viewer->generation;
    settle([] { return false; }, 2.5); // past the grace
    EXPECT_EQ(viewer->generation, after);
    int ends = 0;
    for (const auto& r : logs.records()) ends += r.event == "mac_viewer_end";
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(host->received("endSession").size(), 1u);
}

TEST_F(ViewerEndToEndTest, APeerLostAfterTheUsersEndKeepsTheOrdinaryNotice) {
    reachByAccount();
    viewer->disconnect();
    viewer->handlePeerConnectionState(MacAssistanceViewer::PeerState::failed, viewer->currentPeer());
    EXPECT_FALSE(viewer->presented);
    EXPECT_EQ(viewer->status, kEnded);
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>(kEnded));
}

TEST_F(ViewerEndToEndTest, TheCodeRouteReachesTheHost) {
    ASSERT_NO_FATAL_FAILURE(reachByCode());
    EXPECT_TRUE(viewer->heartbeat.isActive());
    EXPECT_TRUE(viewer->firstFrameDeadline.isValid());
    // An account change never ends a code session.
    viewer->bindAccount(account);
    EXPECT_TRUE(viewer->presented);
}

// A host that ends a code session releases its room; the service then closes
// the viewer's signal socket with 4003. The viewer ends at once with the
// code-ended text even while its peer still looks alive, instead of trying to
// recover the connection. (The host's peer stays up here so that only the
// room's end can end the viewer.)
TEST_F(ViewerEndToEndTest, TheCodeRoomEndingEndsTheViewerAtOnce) {
    ASSERT_NO_FATAL_FAILURE(reachByCode());
    ASSERT_TRUE(host->end->saved->codeSession);
    const SavedRoute route = host->end->saved->codeSession->route;
    // Both ends' documents (renewed once their addresses are gathered) are through the room, so
    // no send of theirs meets the ended room and fails first.
    auto quiet = [](const std::shared_ptr<ManualConnection>& c, const std::shared_ptr<SavedConnection>& s) {
        return c && s && c->gathered() && !s->sender.isValid() && !s->queuedPacket;
    };
    ASSERT_TRUE(settle([&] { return quiet(viewer->connection, viewer->activeTransport) &&
                                    quiet(host->end->manual, host->end->saved); }, 20));
    std::vector<std::string> statuses;
    auto watching = viewer->changes.observe([&] { statuses.push_back(viewer->status.get()); });
    Platform::Web::HTTPSClient client(origin.trust());
    Platform::Web::Request release;
    release.method = "DELETE";
    release.url = *Platform::Web::URL::parse(origin.baseURL("/direct") + "/rooms/" + route.id);
    release.headers.emplace_back("Authorization", "Bearer " + route.token);
    release.timeout = seconds(20);
    EXPECT_EQ(Platform::runBlocking(client.fetch(std::move(release)), seconds(20)).status, 200);
    // Well inside the time a lost peer takes to be given up.
    ASSERT_TRUE(settle([&] { return !viewer->presented; }, 5)) << viewer->status.get();
    EXPECT_EQ(viewer->status, "코드 연결이 종료됐어요. 같은 코드로 다시 요청해 주세요.");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "연결 복구 중…"), 0);
}

} // namespace
} // namespace Kaldrevian
