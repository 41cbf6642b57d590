#pragma once
// A viewer in a running account session with a scripted host on loopback:
// real signed documents and real WebRTC peers; timers in virtual time unless
// a test group runs them in real time.
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"
#include "testing/SyntheticDesktop.h"

#include <atomic>
#include <thread>

namespace Kaldrevian::ViewerTesting {

class HostSessionHarness : public ViewerHarness {
protected:
    explicit HostSessionHarness(bool virtualTime) : ViewerHarness(virtualTime) {}
    std::unique_ptr<::Testing::ScriptedHost> host;

    // A running account session with the host's channels open.
    void reachByAccount(std::function<void(SignalHello&)> adjustHello = {}) {
        host = std::make_unique<::Testing::ScriptedHost>(origin, false, "Studio Mac", std::move(adjustHello));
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
    // The host's screen (width x height) sent on its screen track, about 30 frames a second, until TearDown.
    void feedHostScreen(int width, int height) {
        auto hostPeer = host->peer();
        hostPeer->setCaptureForwarding(true);
        std::weak_ptr<NativePeer> weak = hostPeer;
        feeder_ = std::thread([this, weak, width, height] {
            ::Testing::SyntheticDesktop screen(width, height);
            for (std::uint32_t n = 1; n < 3000 && !stopFeeding_; ++n) {
                auto p = weak.lock();
                if (!p) break;
                screen.render(n);
                p->submitHostFrame(NativePeer::HostFrameSample{std::make_shared<std::vector<std::uint8_t>>(screen.pixels()),
                                                               screen.width(), screen.height(), screen.stride(),
                                                               Platform::uptimeSeconds(), true});
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }
    // What the host received, decoded.
    std::vector<QualitySettings> qualitiesAtHost() const {
        std::vector<QualitySettings> out;
        for (const auto& r : host->received("qualitySettings")) out.push_back(r.message.get<ControlMessage::QualitySettings>()->_0);
        return out;
    }
    std::vector<DisplayFitRequest> fitsAtHost() const {
        std::vector<DisplayFitRequest> out;
        for (const auto& r : host->received("displayFit")) out.push_back(r.message.get<ControlMessage::DisplayFit>()->_0);
        return out;
    }
    static bool open(const std::shared_ptr<NativePeer>& peer, const std::string& label) {
        auto ch = peer ? peer->channel(label) : nullptr;
        return ch && ch->state() == Platform::WebRTC::DataChannelState::open;
    }
    // Stops what feedHostScreen started (TearDown does it too).
    void stopHostScreen() {
        stopFeeding_ = true;
        if (feeder_.joinable()) feeder_.join();
    }
    void TearDown() override {
        stopHostScreen();
        ViewerHarness::TearDown();
    }
    // The host's code access (its request listener and socket watchdog) ends
    // with it.
    void endOwners() override {
        if (host) host->stop();
        host.reset();
        settle([] { return false; }, 0.3);
    }

private:
    std::atomic<bool> stopFeeding_{false};
    std::thread feeder_;
};

} // namespace Kaldrevian::ViewerTesting
