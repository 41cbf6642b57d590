// A session through the rooms fixture over real TLS: documents in the room,
// real identities and two real WebRTC peers on loopback.
#include "Kaldrevian/CodeAccess/ManualConnection.h"
#include "testing/RoomEnd.h"
#include "testing/RoomsFixture.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
using Platform::seconds;
using Testing::RoomEnd;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kHostToken(64, 'b');
const std::string kViewerToken(64, 'c');

TEST(ThroughTheRoomTest, RouteHostApprovesAfterTheCodesMatchAndPinsTheViewer) {
    RoomEnd::useLoopbackOnly();
    Testing::RoomsFixture rooms;
    auto host = RoomEnd::make(true, rooms.trust());
    auto viewer = RoomEnd::make(false, rooms.trust());
    const auto server = validatedServerURL(rooms.serverURL());
    host->saved->route = SavedRoute{server, kID, kHostToken, kViewerToken, std::nullopt, "Mac", std::nullopt};
    host->saved->startRoom("Mac", false, false);
    ASSERT_TRUE(loop().runUntil([&] { return rooms.openSocketCount() == 1; }, seconds(20)));
    viewer->saved->route = SavedRoute{server, kID, kViewerToken, std::nullopt, host->identity.publicKey(), "Mac", std::nullopt};
    viewer->saved->startRoom("iPhone", false, false);

    ASSERT_TRUE(loop().runUntil(
        [&] { return host->saved->pending && !viewer->saved->confirmationCode->empty(); }, seconds(20)));
    EXPECT_EQ(host->saved->status, "양쪽 기기의 확인 번호를 대조하고 승인하세요.");
    EXPECT_EQ(host->saved->confirmationCode->size(), 20u);
    EXPECT_EQ(host->saved->confirmationCode, viewer->saved->confirmationCode.get());
    EXPECT_EQ(viewer->saved->status, "승인됨 · 화면 연결 중…"); // the viewer knows the host's key

    host->saved->approve(false);
    EXPECT_EQ(host->saved->route->peerKey, viewer->identity.publicKey());
    ASSERT_TRUE(host->store.count("direct-host-route-v1"));
    EXPECT_EQ(SavedRoute::decode(host->store.at("direct-host-route-v1")).peerKey, viewer->identity.publicKey());

    ASSERT_TRUE(loop().runUntil([&] { return host->channelsOpen() && viewer->channelsOpen(); }, seconds(40)));

    // The room saw the host's registration, the two socket upgrades (the host's with presence) and documents.
    size_t upgrades = 0;
    for (const auto& r : rooms.requests()) {
        if (r.method == "PUT") {
            EXPECT_EQ(r.path, "/rooms/" + kID);
        } else if (r.method == "GET") {
            EXPECT_EQ(r.path, "/rooms/" + kID + "/signal");
            ++upgrades;
            if (r.header("Authorization") == "Bearer " + kHostToken) {
                EXPECT_TRUE(r.query.ends_with("&presence=1&presenceProbe=1"));
            }
        } else {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path, "/rooms/" + kID + "/signal");
            EXPECT_NE(r.body.find("{\"packet\":\"ZSM1:"), std::string::npos);
        }
    }
    EXPECT_EQ(upgrades, 2u);
    host->stop();
    viewer->stop();
    loop().runUntil([] { return false; }, seconds(0.5));
}

// The viewer asks an account room with a proof; the host challenges, the viewer
// binds, and the account check decides.
TEST(ThroughTheRoomTest, AccountRoomAdmitsOnlyWhatTheAccountCheckConfirms) {
    RoomEnd::useLoopbackOnly();
    for (bool sameAccount : {true, false}) {
        Testing::RoomsFixture rooms;
        auto host = RoomEnd::make(true, rooms.trust());
        auto viewer = RoomEnd::make(false, rooms.trust());
        std::vector<Bytes> asked;
        host->saved->accountCheck = [&asked, sameAccount](Bytes key) -> Platform::Task<bool> {
            asked.push_back(key);
            co_return sameAccount;
        };
        auto registration = Platform::runBlocking(host->saved->registerAccountRoom(rooms.serverURL(), "Mac"));
        ASSERT_TRUE(loop().runUntil([&] { return rooms.openSocketCount() == 1; }, seconds(20)));
        viewer->saved->connectAccountRoute(rooms.serverURL(), std::get<0>(registration), std::get<2>(registration),
                                           host->identity.publicKey(), "iPhone");
        if (sameAccount) {
            ASSERT_TRUE(loop().runUntil([&] { return host->channelsOpen() && viewer->channelsOpen(); }, seconds(40)));
            EXPECT_EQ(asked, std::vector<Bytes>{viewer->identity.publicKey()});
            ASSERT_TRUE(viewer->manual && viewer->manual->accountProof());
            EXPECT_EQ(viewer->manual->accountProof()->phase, ManualPacket::AccountProof::Phase::bound);
            EXPECT_EQ(host->saved->route->peerKey, viewer->identity.publicKey());
        } else {
            const std::string refused = "Mac에서 계정 인증을 확인하지 못했습니다. 다시 연결하세요.";
            ASSERT_TRUE(loop().runUntil([&] { return viewer->saved->status == refused; }, seconds(40)))
                << viewer->saved->status.get();
            EXPECT_EQ(host->saved->status, "계정 인증이 확인되지 않아 연결을 차단했습니다. 다시 연결할 수 있습니다.");
            EXPECT_FALSE(host->peer);
        }
        size_t upgrades = 0, puts = 0;
        for (const auto& r : rooms.requests()) {
            if (r.method == "GET") {
                ++upgrades;
            } else if (r.method == "PUT") {
                ++puts; // the room's registration
            } else {
                EXPECT_EQ(r.method, "POST");
                EXPECT_TRUE(r.path.ends_with("/signal"));
                EXPECT_EQ(r.body.find("{\"packet\":\"ZSM1:"), 0u);
            }
        }
        EXPECT_EQ(upgrades, 2u);
        EXPECT_EQ(puts, 1u);
        host->stop();
        viewer->stop();
        loop().runUntil([] { return false; }, seconds(0.5));
    }
}

} // namespace
} // namespace Kaldrevian
