#include "Kaldrevian/Capture/CaptureForwarder.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Kaldrevian;

namespace {

template <class P> bool waitUntil(P predicate, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(HostStreamingActivity, BeginAndEndAreIdempotentAndEndOnRelease) {
    std::vector<std::string> calls;
    std::mutex m;
    HostStreamingActivity::Token next = 0;
    {
        HostStreamingActivity a(
            [&] {
                std::lock_guard l(m);
                calls.push_back("begin");
                return ++next;
            },
            [&](HostStreamingActivity::Token t) {
                std::lock_guard l(m);
                calls.push_back("end " + std::to_string(t));
            });
        a.end();
        a.begin();
        a.begin();
        EXPECT_TRUE(a.isActive());
        a.end();
        a.end();
        EXPECT_FALSE(a.isActive());
        a.begin();
        // From several threads at once: still one activity.
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([&] { a.begin(); });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"begin", "end 1", "begin", "end 2"}));

    // The default actions log the activity with its reason and hold nothing else.
    Platform::LogCapture logs;
    {
        HostStreamingActivity a;
        a.begin();
    }
    EXPECT_TRUE(logs.contains("streaming_activity_begin"));
    EXPECT_TRUE(logs.contains("reason=사용자가 연결한 실시간 원격 화면과 입력 전송"));
    EXPECT_TRUE(logs.contains("streaming_activity_end"));
}

struct Forwarder : ::testing::Test {
    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void TearDown() override {
        forwarder.reset();
        for (auto& p : peers)
            if (p) p->close();
        Platform::MainActor::loop().drain();
    }
    std::shared_ptr<NativePeer> host() {
        SessionPeerConfiguration c;
        c.host = true;
        auto p = NativePeer::create(c);
        peers.push_back(p);
        return p;
    }
    std::unique_ptr<CaptureForwarder> make() {
        auto activity = std::make_unique<HostStreamingActivity>(
            [this] {
                begins++;
                return HostStreamingActivity::Token(1);
            },
            [this](HostStreamingActivity::Token) { ends++; });
        return std::make_unique<CaptureForwarder>(std::move(activity), [this](CaptureForwarder::AudioBuffer) { audio++; });
    }
    static Platform::ScreenCapture::SampleBuffer frame(double pts, Platform::ScreenCapture::PixelFormat format =
                                                                       Platform::ScreenCapture::PixelFormat::bgra) {
        Platform::ScreenCapture::SampleBuffer s;
        s.imageBuffer = Platform::ScreenCapture::PixelBuffer::make(format, 64, 48);
        s.presentationTime = pts;
        return s;
    }
    static CaptureForwarder::AudioBuffer audioBuffer() {
        auto b = std::make_shared<Platform::Audio::SampleBuffer>();
        return b;
    }
    int delivered(NativePeer& p) {
        int n = 0;
        waitUntil([&] {
            n += p.captureDelivery()->takeStatistics().delivered;
            return n > 0;
        }, 2);
        return n;
    }

    std::vector<std::shared_ptr<NativePeer>> peers;
    std::atomic<int> begins{0}, ends{0}, audio{0};
    std::unique_ptr<CaptureForwarder> forwarder = make();
};

TEST_F(Forwarder, NoPeerWithoutKeepingAudioClearsOnlyTheAudioPeer) {
    auto p = host();
    forwarder->setPeer(p, false);
    forwarder->setPeer(nullptr, true);
    EXPECT_EQ(forwarder->audioPeer(), p);
    forwarder->setPeer(nullptr, false);
    EXPECT_FALSE(forwarder->audioPeer());
    EXPECT_FALSE(forwarder->peer());
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1) << "the second call changed nothing else";
}

TEST_F(Forwarder, TheCurrentPeerAgainChangesNothing) {
    auto p = host();
    auto other = host();
    forwarder->setPeer(p, false);
    forwarder->setPeer(other, true);
    forwarder->setPeer(other, true);
    EXPECT_EQ(forwarder->audioPeer(), p) << "not even the audio peer";
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 0);
}

TEST_F(Forwarder, FramesStopButAudioFollowsThePeersLife) {
    auto p = host();
    forwarder->setAudioEnabled(true);
    forwarder->setPeer(p, false);
    EXPECT_TRUE(forwarder->streamingActivity().isActive());
    forwarder->deliverFrame(frame(1.0));
    EXPECT_GE(delivered(*p), 1);
    forwarder->setPeer(nullptr, true);
    EXPECT_FALSE(p->captureForwarding());
    EXPECT_FALSE(p->captureDelivery()->isActive());
    EXPECT_EQ(ends, 1);
    forwarder->deliverFrame(frame(2.0));
    EXPECT_EQ(delivered(*p), 0) << "frames stop";
    forwarder->deliverAudio(audioBuffer());
    EXPECT_EQ(audio, 1) << "audio goes on while the peer lives";
    forwarder->setAudioEnabled(false);
    forwarder->deliverAudio(audioBuffer());
    EXPECT_EQ(audio, 1) << "audio switched off";
    forwarder->setAudioEnabled(true);
    p->close();
    peers.clear();
    p.reset();
    Platform::MainActor::loop().drain();
    EXPECT_TRUE(waitUntil([&] { return !forwarder->audioPeer(); }));
    forwarder->deliverAudio(audioBuffer());
    EXPECT_EQ(audio, 1) << "stopped by itself when the peer was freed";
}

TEST_F(Forwarder, ReplacingAPeerSwapsForwardingInOneStep) {
    auto a = host();
    auto b = host();
    forwarder->setPeer(a, false);
    EXPECT_TRUE(a->captureForwarding());
    const auto generation = a->captureDelivery()->currentGeneration();
    forwarder->setPeer(b, false);
    EXPECT_FALSE(a->captureForwarding());
    EXPECT_FALSE(a->captureDelivery()->isActive());
    EXPECT_GT(a->captureDelivery()->currentGeneration(), generation) << "its held frame is dropped";
    EXPECT_TRUE(b->captureForwarding());
    EXPECT_TRUE(b->captureDelivery()->isActive());
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 0) << "never ended in between";
    EXPECT_EQ(forwarder->audioPeer(), b);
    forwarder->deliverFrame(frame(1.0));
    EXPECT_GE(delivered(*b), 1);
    EXPECT_EQ(delivered(*a), 0);
}

TEST_F(Forwarder, NothingIsDeliveredWithoutAPeerOrAudio) {
    forwarder->deliverFrame(frame(1.0));
    forwarder->deliverAudio(audioBuffer());
    EXPECT_EQ(audio, 0);
    auto p = host();
    forwarder->setPeer(p, false);
    forwarder->deliverAudio(audioBuffer());
    EXPECT_EQ(audio, 0) << "audio not switched on";
    // A frame without pixels (an idle sample) is not handed on.
    Platform::ScreenCapture::SampleBuffer idle;
    forwarder->deliverFrame(idle);
    EXPECT_EQ(delivered(*p), 0);
}

} // namespace
