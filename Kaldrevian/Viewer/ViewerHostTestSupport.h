#pragma once
// A viewer in a running account session with a scripted host on loopback:
// real signed documents and real WebRTC peers; timers in virtual time unless
// a test group runs them in real time.
#include "Kaldrevian/Viewer/ViewerTestSupport.h"

namespace Kaldrevian::ViewerTesting {

class HostSessionHarness : public ViewerHarness {
protected:
    explicit HostSessionHarness(bool virtualTime) : ViewerHarness(virtualTime) {}
    std::unique_ptr<Testing::ScriptedHost> host;

    // A running account session with the host's channels open.
    void reachByAccount(std::function<void(SignalHello&)> adjustHello = {}) {
        host = std::make_unique<Testing::ScriptedHost>(origin, false, "Studio Mac", std::move(adjustHello));
        host->publishAccountRoute("user-1");
        ASSERT_TRUE(settle([&] { return origin.rooms().openSocketCount() == 1; }));
        signIn("user-1");
        makeViewer();
        viewer->connect(device(host->identity().publicKey()), account);
        EXPECT_EQ(viewer->status, "Mac에 연결 요청 중…");
        ASSERT_TRUE(settle([&] { return viewer->session != nullptr; }, 40)) << viewer->status.get();
        EXPECT_EQ(viewer->status, "승인됨 · 화면 연결 중…");
        ASSERT_TRUE(settle([&] { return viewer->currentPeer() && viewer->currentPeer()->isControlReady() && host->channelsOpen(); }, 40))
            << viewer->status.get();
        // The pointer channel opens on its own.
        ASSERT_TRUE(settle([&] { return open(viewer->currentPeer(), "pointer-fast") && open(host->peer(), "pointer-fast"); }, 20));
    }
    static bool open(const std::shared_ptr<NativePeer>& peer, const std::string& label) {
        auto ch = peer ? peer->channel(label) : nullptr;
        return ch && ch->state() == Platform::WebRTC::DataChannelState::open;
    }
    void TearDown() override {
        ViewerHarness::TearDown();
        if (host) host->stop();
        settle([] { return false; }, 0.3);
    }
};

} // namespace Kaldrevian::ViewerTesting
