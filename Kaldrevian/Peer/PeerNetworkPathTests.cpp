#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/PeerNetworkPath.h"
#include "Platform/Core/RunLoop.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Platform::Net::NetworkPath;

TEST(PeerNetworkPath, SignatureNamesStatusAndInterfaceKinds) {
    NetworkPath p;
    p.status = NetworkPath::Status::satisfied;
    p.usesWiredEthernet = true;
    EXPECT_EQ(PeerNetworkPath::signature(p), "satisfied-false-false-true-false-false");
    p.status = NetworkPath::Status::requiresConnection;
    p.usesWiFi = p.isExpensive = true;
    EXPECT_EQ(PeerNetworkPath::signature(p), "requiresConnection-true-false-true-true-false");
}

TEST(PeerNetworkPath, RevisionCountsChangesAfterTheFirstSignature) {
    auto path = PeerNetworkPath::start();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return path->networkSignature.has_value(); }, Platform::seconds(5)));
    EXPECT_EQ(path->networkRevision, 0);
    int changes = 0;
    path->onChanged = [&] { ++changes; };
    auto first = *path->networkSignature;
    path->apply(first);
    EXPECT_EQ(changes, 0);
    path->apply("unsatisfied-false-false-false-false-false" == first ? "satisfied-false-false-true-false-false"
                                                                       : "unsatisfied-false-false-false-false-false");
    EXPECT_EQ(path->networkRevision, 1);
    EXPECT_EQ(changes, 1);
    path->stop();
}

TEST(PeerNetworkPath, APeerWatchesThePathFromConstruction) {
    // Built through the peer itself: its first path signature arrives on the main actor.
    auto peer = NativePeer::create(SessionPeerConfiguration{});
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return peer->networkSignature().has_value(); }, Platform::seconds(5)));
    EXPECT_EQ(peer->networkRevision(), 0);
    peer->close();
}
