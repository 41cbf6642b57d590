#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <mutex>

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;

namespace {

// A host engine on its own queue, bound to real "sill-hevc" and S2 channels of
// two peers on loopback; the viewer's transports read what arrives.
struct EngineOverPeers : ::testing::Test {
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::shared_ptr<ZorvikStreamStream> stream = ZorvikStreamStream::create(true);
    std::shared_ptr<ZorvikStreamRTCTransport> viewerBytes = ZorvikStreamRTCTransport::create();
    std::shared_ptr<ZorvikStreamS2RTC> viewerS2 = ZorvikStreamS2RTC::create();
    std::optional<ZorvikStreamOffer> offer;
    std::mutex mutex;
    Bytes received;
    std::vector<UUID> epochs;

    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void TearDown() override {
        stream->onOffer = nullptr;
        stream->close();
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        loop().drain();
        viewerBytes->setOnBytes(nullptr);
        viewerBytes->close();
        viewerBytes->drainQueue();
        viewerS2->close();
        viewerS2->drainQueue();
    }
    // Runs work on the stream's queue and waits for it.
    template <class F> auto onQueue(F work) {
        using R = std::invoke_result_t<F, ZorvikStreamStream&>;
        auto done = std::make_shared<std::promise<R>>();
        auto future = done->get_future();
        stream->queue->async([s = stream, work, done]() mutable {
            if constexpr (std::is_void_v<R>) {
                work(*s);
                done->set_value();
            } else {
                done->set_value(work(*s));
            }
        });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }
    bool connect() {
        SessionPeerConfiguration h, v;
        h.host = true;
        h.s2Deadline = true;
        hostPeer = NativePeer::create(h);
        viewerPeer = NativePeer::create(v);
        auto session = UUID::random();
        hostPeer->bindSession(session);
        viewerPeer->bindSession(session);
        for (auto [from, to] : {std::pair{hostPeer, viewerPeer}, std::pair{viewerPeer, hostPeer}}) {
            std::weak_ptr<NativePeer> weak = to;
            from->onSignal = [weak](const std::string& kind, const Bytes& payload) {
                Platform::MainActor::post([weak, kind, payload] {
                    if (auto p = weak.lock()) p->handleSignal(kind, payload);
                });
            };
        }
        viewerBytes->setOnBytes([this](Bytes b, UUID id) {
            std::lock_guard lock(mutex);
            epochs.push_back(id);
            received.insert(received.end(), b.begin(), b.end());
        });
        stream->onOffer = [this](const ZorvikStreamOffer& o) {
            offer = o;
            viewerBytes->begin(o.id);
            viewerS2->begin(o.id);
        };
        hostPeer->setStreamTransport(stream->rtc);
        hostPeer->setS2Sender(stream->s2Video);
        viewerPeer->setStreamTransport(viewerBytes);
        viewerPeer->setS2Sender(viewerS2);
        stream->setS2DeadlineSupported(true);
        ZorvikStreamStream::Settings s;
        s.enabled = true;
        s.clientPin = Bytes(32, 3);
        s.track = "screen-0";
        s.fps = 60;
        s.bitrate = 8'000'000;
        s.transport = ZorvikStreamTransport::webRTC;
        s.stutterTest = ZorvikStreamStutterTest::s2;
        stream->start(s);
        hostPeer->createOffer(false);
        auto channelsOpen = [this] {
            return onQueue([](ZorvikStreamStream& s) { return s.rtcReady && s.s2VideoReady; });
        };
        return loop().runUntil([&] { return offer && channelsOpen(); }, seconds(15));
    }
    Bytes bytes() {
        std::lock_guard lock(mutex);
        return received;
    }
};

} // namespace

TEST_F(EngineOverPeers, PublishesItsOfferAndSendsFramedMessages) {
    ASSERT_TRUE(connect());
    EXPECT_EQ(offer->s2DeadlineVersion, 1);
    EXPECT_EQ(offer->serverFingerprint, Bytes(32, 3));
    onQueue([](ZorvikStreamStream& s) { s.markReady(); });

    InputEvent key;
    key.sessionID = UUID::random();
    key.epoch = UUID::random();
    key.sequence = 1;
    key.kind = InputKind::keyDown;
    key.createdAtMS = 1;
    ControlMessage control{ControlMessage::Input{key}};
    ASSERT_TRUE(loop().runUntil([&] { return stream->sendControl(control); }, seconds(5)));
    auto json = control.encode();
    ASSERT_TRUE(loop().runUntil([&] { return bytes().size() >= 14 + json.size(); }, seconds(10)));
    {
        auto got = bytes();
        auto header = ZorvikStreamMessage::parse(ByteView(got).first(14));
        ASSERT_TRUE(header);
        EXPECT_EQ(header->kind, 250);
        EXPECT_EQ(header->length, json.size());
        EXPECT_EQ(Bytes(got.begin() + 14, got.end()), json);
    }

    // A video frame larger than one channel message arrives whole and stamped.
    Bytes picture(50'000);
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = std::uint8_t(i * 13);
    auto video = *ZorvikStreamMessage::video(picture, true);
    std::atomic<bool> delivered{false};
    double sentAt = Platform::uptimeSeconds();
    onQueue([&](ZorvikStreamStream& s) { s.sendMessage(video, true, true, nullptr, [&] { delivered = true; }); });
    auto total = 14 + json.size() + video.size();
    ASSERT_TRUE(loop().runUntil([&] { return bytes().size() >= total && delivered; }, seconds(10)));
    auto got = bytes();
    ASSERT_EQ(got.size(), total);
    Bytes frame(got.begin() + 14 + json.size(), got.end());
    auto header = ZorvikStreamMessage::parse(ByteView(frame).first(14));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->kind, 1);
    EXPECT_TRUE(header->keyframe);
    EXPECT_EQ(header->length, picture.size());
    EXPECT_GE(header->timestamp, sentAt);
    EXPECT_EQ(Bytes(frame.begin() + 14, frame.end()), picture);
    {
        std::lock_guard lock(mutex);
        for (auto& id : epochs) EXPECT_EQ(id, offer->id) << "every slice behind the offer's epoch";
    }
    auto counts = onQueue([](ZorvikStreamStream& s) { return std::pair(s.inflight, s.videoBacklog.entries.size()); });
    EXPECT_EQ(counts.first, 0);
    EXPECT_EQ(counts.second, 0u);
}
