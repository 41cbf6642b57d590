// Access by code from end to end: a host and a viewer saved connection with
// the real code access, the code service, rooms and account fixtures on one
// origin over real TLS, real documents and real WebRTC peers on loopback.
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "testing/CodeServiceFixture.h"
#include "testing/RoomEnd.h"
#include "testing/ServiceOrigin.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
using Platform::seconds;
using Testing::RoomEnd;

class CodeEndToEndTest : public ::testing::Test {
protected:
    Testing::ServiceOrigin origin;
    Testing::CodeServiceFixture codes{origin};
    std::shared_ptr<Platform::Web::HTTPSClient> client = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());

    // One end whose stores are its own map and whose code access is the real one.
    std::shared_ptr<RoomEnd> end(bool host) {
        auto made = RoomEnd::make(host, origin.trust(), true);
        std::weak_ptr<RoomEnd> weak = made;
        made->saved->services.readStore = [weak](const std::string& account) -> std::optional<Bytes> {
            auto e = weak.lock();
            if (!e || !e->store.count(account)) return std::nullopt;
            return e->store.at(account);
        };
        made->saved->services.makeCodeAccess = [this](bool isHost, auto read, auto write, auto identity, auto network) {
            return std::shared_ptr<CodeAccessInterface>(
                CodeAccess::make(isHost, read, write, identity, network, CodeAccessTransport{client, origin.trust()}));
        };
        return made;
    }
    bool settle(const std::function<bool()>& pred, double realSeconds = 20) {
        return loop().runUntil(pred, seconds(realSeconds));
    }
    // The ends went with the test's body; their cancelled tasks (the request
    // socket's watchdog asleep) wake on the run loop and end before it is
    // discarded, instead of staying behind as frames nobody frees.
    void TearDown() override { settle([] { return false; }, 0.2); }
    std::vector<Testing::RoomsFixture::Recorded> roomRequests(const std::string& method, const std::string& suffix) {
        std::vector<Testing::RoomsFixture::Recorded> out;
        for (auto& r : origin.rooms().requests())
            if (r.method == method && r.path.ends_with(suffix)) out.push_back(r);
        return out;
    }
    // The host shares its code; its code access, null if it has none.
    std::shared_ptr<CodeAccess> shareCode(const std::shared_ptr<RoomEnd>& host, const std::string& server) {
        Platform::runBlocking(host->saved->prepareCodeAccess(server, "Studio Mac"));
        return std::dynamic_pointer_cast<CodeAccess>(host->saved->codeAccess());
    }
    // A code session with open channels; then one side stops and the other must end.
    void stopOneSide(bool hostEnds) {
        RoomEnd::useLoopbackOnly();
        const std::string server = origin.baseURL("/direct");
        auto host = end(true);
        auto viewer = end(false);
        auto hostAccess = shareCode(host, server);
        ASSERT_TRUE(hostAccess);
        ASSERT_TRUE(settle([&] { return codes.openSocketCount() == 1; }));
        Platform::runBlocking(viewer->saved->connectWithCode(server, hostAccess->code(), "iPhone", std::nullopt));
        ASSERT_TRUE(viewer->saved->codeSession);
        const std::string room = viewer->saved->codeSession->route.id;
        ASSERT_TRUE(settle([&] { return bool(host->saved->pending.get()); }, 40)) << host->saved->status.get();
        host->saved->approve(true);
        ASSERT_TRUE(settle([&] { return host->channelsOpen() && viewer->channelsOpen(); }, 40));

        // Both ends' documents (renewed once their addresses are gathered) are through the room, so
        // no send of theirs meets the ended room and fails first.
        ASSERT_TRUE(settle([&] {
            for (const auto& e : {host, viewer})
                if (!e->manual || !e->manual->gathered() || e->saved->sender.isValid() || e->saved->queuedPacket) return false;
            return true;
        }));
        auto& ender = hostEnds ? host : viewer;
        auto& other = hostEnds ? viewer : host;
        std::vector<std::string> ended;
        other->saved->onAssistanceEnded = [&](const std::string& text) { ended.push_back(text); };
        ender->stop();
        // Well inside the time the other side's peer would take to give up by itself.
        ASSERT_TRUE(settle([&] { return !ended.empty(); }, 5)) << other->saved->status.get();
        EXPECT_EQ(ended, std::vector<std::string>{"코드 연결이 종료됐어요. 같은 코드로 다시 요청해 주세요."});
        EXPECT_EQ(other->saved->status, "코드 연결이 종료됐어요. 같은 코드로 다시 요청해 주세요.");
        EXPECT_FALSE(other->saved->running);
        EXPECT_FALSE(origin.rooms().room(room));
        other->saved->onAssistanceEnded = nullptr;
        other->stop();
        settle([] { return false; }, 0.5);
    }
};

TEST_F(CodeEndToEndTest, AViewerReachesTheHostByItsCode) {
    RoomEnd::useLoopbackOnly();
    Platform::LogCapture logs;
    const std::string server = origin.baseURL("/direct");
    auto host = end(true);
    auto viewer = end(false);

    auto hostAccess = shareCode(host, server);
    ASSERT_TRUE(hostAccess);
    ASSERT_TRUE(hostAccess->listening());
    const std::string code = hostAccess->code();
    EXPECT_EQ(host->saved->invitation, code);
    const CodeAccess::Host record = *hostAccess->record();
    ASSERT_TRUE(host->store.count("code-access-host-v1"));
    ASSERT_TRUE(settle([&] { return codes.openSocketCount() == 1; }));

    // The viewer types the code with a space; the host's request socket hands over the same room.
    Platform::runBlocking(viewer->saved->connectWithCode(server, code.substr(0, 5) + " " + code.substr(5), "iPhone",
                                                         std::nullopt));
    ASSERT_TRUE(viewer->saved->codeSession);
    const SavedRoute viewerRoute = viewer->saved->codeSession->route;
    EXPECT_EQ(viewerRoute.peerKey, host->identity.publicKey());
    ASSERT_TRUE(settle([&] { return host->saved->codeSession.has_value(); }));
    const SavedRoute hostRoute = host->saved->codeSession->route;
    EXPECT_EQ(hostRoute.id, viewerRoute.id);
    EXPECT_EQ(hostRoute.peerKey, viewer->identity.publicKey());
    auto room = origin.rooms().room(viewerRoute.id);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->hostToken, hostRoute.token);
    EXPECT_EQ(room->viewerToken, viewerRoute.token);

    // Both take the room: each side's signal socket with its own token.
    ASSERT_TRUE(settle([&] { return roomRequests("GET", "/rooms/" + viewerRoute.id + "/signal").size() >= 2; }));
    std::set<std::string> tokens;
    for (const auto& r : roomRequests("GET", "/rooms/" + viewerRoute.id + "/signal"))
        tokens.insert(r.header("Authorization").value_or(""));
    EXPECT_TRUE(tokens.count("Bearer " + hostRoute.token));
    EXPECT_TRUE(tokens.count("Bearer " + viewerRoute.token));

    // The host registers the viewer as its owner's computer; the viewer saves the host.
    ASSERT_TRUE(settle([&] { return bool(host->saved->pending.get()); }, 40)) << host->saved->status.get();
    // Both devices compute the same pair fingerprint; the host shows it as its confirmation code.
    const std::string pair = ManualPacket::pairFingerprint(host->identity.publicKey(), viewer->identity.publicKey());
    ASSERT_TRUE(host->manual && viewer->manual);
    EXPECT_EQ(host->manual->computeFingerprint(), pair);
    EXPECT_EQ(host->saved->confirmationCode.get(), std::optional(pair));
    ASSERT_TRUE(settle([&] { return bool(viewer->manual->computeFingerprint()) || viewer->manual->remoteHello(); }));
    if (viewer->manual->pendingBody()) {
        EXPECT_EQ(viewer->manual->computeFingerprint(), pair);
    }
    host->saved->approve(true);
    EXPECT_TRUE(hostAccess->trusts(viewer->identity.publicKey()));
    // The viewer knows the host's key from the code service and takes the host's answer itself.
    ASSERT_TRUE(settle([&] { return viewer->saved->assistanceApproved.get(); }, 40)) << viewer->saved->status.get();
    EXPECT_EQ(viewer->saved->status, "내 컴퓨터로 등록됨 · 직접 연결 중…");
    ASSERT_TRUE(settle([&] { return host->channelsOpen() && viewer->channelsOpen(); }, 40));
    // Control messages both ways over the peers the documents set up.
    std::vector<ControlMessage> atHost, atViewer;
    host->peer->onControl = [&](const ControlMessage& m, bool) { atHost.push_back(m); };
    viewer->peer->onControl = [&](const ControlMessage& m, bool) { atViewer.push_back(m); };
    const ControlMessage toHost{ControlMessage::RetryCapture{UUID::random()}};
    const ControlMessage toViewer{ControlMessage::RetryCapture{UUID::random()}};
    EXPECT_TRUE(viewer->peer->sendControl(toHost, "control-reliable"));
    EXPECT_TRUE(host->peer->sendControl(toViewer, "control-reliable"));
    ASSERT_TRUE(settle([&] { return !atHost.empty() && !atViewer.empty(); }));
    EXPECT_EQ(atHost.front(), toHost);
    EXPECT_EQ(atViewer.front(), toViewer);
    // The owners mark the connections established: their expiry and negotiation time-out stop.
    for (const auto& e : {host, viewer}) {
        EXPECT_TRUE(e->manual->expiryRunning());
        EXPECT_TRUE(e->manual->connectionTimeoutRunning());
        e->manual->markEstablished();
        EXPECT_FALSE(e->manual->expiryRunning());
        EXPECT_FALSE(e->manual->connectionTimeoutRunning());
    }
    auto viewerAccess = std::dynamic_pointer_cast<CodeAccess>(viewer->saved->codeAccess());
    ASSERT_TRUE(viewerAccess);
    ASSERT_EQ(viewerAccess->macs->size(), 1u);
    EXPECT_EQ(viewerAccess->macs->at(0).hostID, record.id);
    EXPECT_EQ(viewerAccess->macs->at(0).code, code);
    EXPECT_EQ(viewerAccess->macs->at(0).key, host->identity.publicKey());
    EXPECT_TRUE(viewer->store.count("code-access-macs-v1"));

    host->stop();
    viewer->stop();
    settle([] { return false; }, 0.5);

    // No log line, and no logged value at all, carries a token; the code only as a private value.
    bool codeLogged = false;
    for (const auto& rec : logs.records())
        for (const auto& f : rec.fields)
            if (f.value == code && !f.isPublic) codeLogged = true;
    EXPECT_TRUE(codeLogged) << "the capture sees code access's records";
    for (const auto& rec : logs.records()) {
        for (const std::string& secret : {record.token, hostRoute.token, viewerRoute.token}) {
            EXPECT_EQ(rec.line.find(secret), std::string::npos) << rec.line;
            for (const auto& f : rec.fields) EXPECT_EQ(f.value.find(secret), std::string::npos) << rec.line;
        }
        EXPECT_EQ(rec.line.find(code), std::string::npos) << rec.line;
        for (const auto& f : rec.fields)
            if (f.isPublic) {
                EXPECT_EQ(f.value.find(code), std::string::npos) << rec.line;
            }
    }
}

// Keys are public: a code request may list a trusted viewer's key while its
// documents are signed by another device. The host admits nothing of them.
TEST_F(CodeEndToEndTest, ATrustedViewersKeyDoesNotAdmitDocumentsSignedByAnother) {
    RoomEnd::useLoopbackOnly();
    const std::string server = origin.baseURL("/direct");
    auto host = end(true);
    auto intruder = end(false);
    const DeviceIdentity trusted = DeviceIdentity::load(true);
    // The intruder's code request lists the trusted key; its documents are signed with its own.
    intruder->saved->services.makeCodeAccess = [this, trusted](bool isHost, auto read, auto write, auto, auto network) {
        return std::shared_ptr<CodeAccessInterface>(CodeAccess::make(
            isHost, read, write, [trusted] { return trusted; }, network, CodeAccessTransport{client, origin.trust()}));
    };
    auto hostAccess = shareCode(host, server);
    ASSERT_TRUE(hostAccess);
    hostAccess->trustViewer(trusted.publicKey(), "iPhone");
    ASSERT_TRUE(settle([&] { return codes.openSocketCount() == 1; }));

    Platform::runBlocking(intruder->saved->connectWithCode(server, hostAccess->code(), "iPhone", std::nullopt));
    ASSERT_TRUE(intruder->saved->codeSession);
    const std::string room = intruder->saved->codeSession->route.id;
    ASSERT_TRUE(settle([&] { return host->saved->codeSession.has_value(); }));
    EXPECT_EQ(host->saved->codeSession->route.peerKey, trusted.publicKey());
    // The intruder's start document reaches the room and the host reads it.
    ASSERT_TRUE(settle([&] { return !roomRequests("POST", "/rooms/" + room + "/signal").empty(); }, 40));
    settle([] { return false; }, 2);
    EXPECT_FALSE(host->saved->pending.get());
    EXPECT_FALSE(host->peer);
    if (host->manual) {
        EXPECT_FALSE(host->manual->pendingBody());
        EXPECT_FALSE(host->manual->remoteHello());
    }
    EXPECT_FALSE(intruder->peer);
    host->stop();
    intruder->stop();
    settle([] { return false; }, 0.5);
}

// Either side that ends a code session releases its room; the service closes
// the other side's signal socket with 4003, and that side ends at once with the
// code-ended text rather than waiting for its peer to time out.
TEST_F(CodeEndToEndTest, TheHostEndingEndsTheViewerWithTheCodeEndedText) { stopOneSide(true); }
TEST_F(CodeEndToEndTest, TheViewerEndingEndsTheHostWithTheCodeEndedText) { stopOneSide(false); }

TEST_F(CodeEndToEndTest, ARefusedReplyReleasesItsRoom) {
    const std::string server = origin.baseURL("/direct");
    auto viewer = end(false);
    const std::string id = "ab" + std::string(30, '3');
    const std::string hostToken(64, 'd'), viewerToken(64, 'e');
    origin.rooms().addRoom(id, Testing::RoomsFixture::Room{hostToken, viewerToken, {}, {}});
    const std::int64_t now = CodeAccess::nowSeconds();
    codes.script("POST", "/direct/codes/connect",
                 {200, R"({"purpose":"code-session","id":")" + id + R"(","token":")" + viewerToken +
                           R"(","hostID":"ab0123456789abcdef0123456789abcd","hostKey":")" +
                           Platform::base64Encode(Bytes(32, 4)) + R"(","expiresAt":)" + std::to_string(now + 170) +
                           R"(,"platform":"Windows"})"});
    Platform::runBlocking(viewer->saved->connectWithCode(server, "1234567890", "iPhone", std::nullopt));
    EXPECT_EQ(viewer->saved->status, "Mac에 연결하지 못했어요. 코드와 Mac의 코드 연결 상태를 확인해 주세요.");
    EXPECT_FALSE(viewer->saved->running);
    ASSERT_EQ(roomRequests("DELETE", "/rooms/" + id).size(), 1u);
    EXPECT_EQ(roomRequests("DELETE", "/rooms/" + id)[0].header("Authorization"), "Bearer " + viewerToken);
    EXPECT_FALSE(origin.rooms().room(id));
}

} // namespace
} // namespace Kaldrevian
