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

} // namespace
} // namespace Kaldrevian
