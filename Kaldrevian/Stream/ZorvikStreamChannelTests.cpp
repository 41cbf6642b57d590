/*
 * Runs stream engines over two real peers paired in process on loopback, and checks what crosses
 * the data channels. The first fixture puts a host engine against bare viewer transports, so its
 * test can compare the raw bytes with the expected framing. The second puts a host engine against
 * a viewer engine and follows pings, controls, S2 frames and acknowledgements through both. In
 * each, callbacks and transports are attached before the host starts and the peer offer is made.
 * Engine state belongs to the stream's queue, so tests read it through a helper that runs there
 * and waits, while the main loop is polled for progress.
 */
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"
#include "Platform/Core/Clock.h"
#include <fmt/format.h>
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
    // The slices joined in arrival order, with no message boundaries kept; the test finds messages
    // again by their 14-byte headers. Guarded by mutex, like epochs, which gets one entry per
    // slice.
    Bytes received;
    std::vector<UUID> epochs;

    static void SetUpTestSuite() {
        // These settings are static, so they are made once, before the suite creates its first
        // peer. They keep the connection on loopback, with no outside STUN server needed.
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void TearDown() override {
        // The callback captures the fixture, so it is removed before the stream closes.
        stream->onOffer = nullptr;
        stream->close();
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        loop().drain();
        // The byte callback writes to the fixture's mutex and buffer. It is removed and the
        // transport's queue drained before those members are destroyed.
        viewerBytes->setOnBytes(nullptr);
        viewerBytes->close();
        viewerBytes->drainQueue();
        viewerS2->close();
        viewerS2->drainQueue();
    }
    // Runs work on the stream's queue and waits for it.
    template <class F> auto onQueue(F work) {
        using R = std::invoke_result_t<F, ZorvikStreamStream&>;
        // Shared between caller and queued closure, because std::promise cannot be copied and the
        // closure must be able to fulfil it whenever it runs. Call this from outside the stream's
        // queue: from inside, it would wait for work queued behind itself.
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
        pairInProcess(hostPeer, viewerPeer);
        // Set before the stream starts, so the first slice is not missed.
        viewerBytes->setOnBytes([this](Bytes b, UUID id) {
            std::lock_guard lock(mutex);
            epochs.push_back(id);
            received.insert(received.end(), b.begin(), b.end());
        });
        stream->onOffer = [this](const ZorvikStreamOffer& o) {
            offer = o;
            // Both viewer transports are started under the offer's id. The same id comes with each
            // received slice and is compared with the offer at the end of the test.
            viewerBytes->begin(o.id);
            viewerS2->begin(o.id);
        };
        // The peers must know their transports before createOffer, which sets the connection
        // going.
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
        // Both flags belong to the stream, so they are read on its queue, not from the test's
        // thread.
        auto channelsOpen = [this] {
            return onQueue([](ZorvikStreamStream& s) { return s.rtcReady && s.s2VideoReady; });
        };
        // The offer is tested first, so the queue round trip is skipped until there is one.
        return loop().runUntil([&] { return offer && channelsOpen(); }, seconds(15));
    }
    Bytes bytes() {
        // Returns a copy taken under the lock, so the caller can examine it while more bytes
        // arrive.
        std::lock_guard lock(mutex);
        return received;
    }
};

} // namespace

TEST_F(EngineOverPeers, PublishesItsOfferAndSendsFramedMessages) {
    ASSERT_TRUE(connect());
    EXPECT_EQ(offer->s2DeadlineVersion, 1);
    // The offer carries the 32 bytes that connect() passed as clientPin.
    EXPECT_EQ(offer->serverFingerprint, Bytes(32, 3));
    // No viewer engine answers here, so the test marks the host ready by hand.
    onQueue([](ZorvikStreamStream& s) { s.markReady(); });

    InputEvent key;
    key.sessionID = UUID::random();
    key.epoch = UUID::random();
    key.sequence = 1;
    key.kind = InputKind::keyDown;
    key.createdAtMS = 1;
    ControlMessage control{ControlMessage::Input{key}};
    // sendControl returns false while it cannot send, so it is tried again on each turn of the
    // loop. The first success ends the loop, which means the message goes out once.
    ASSERT_TRUE(loop().runUntil([&] { return stream->sendControl(control); }, seconds(5)));
    auto json = control.encode();
    ASSERT_TRUE(loop().runUntil([&] { return bytes().size() >= 14 + json.size(); }, seconds(10)));
    {
        auto got = bytes();
        auto header = ZorvikStreamMessage::parse(ByteView(got).first(14));
        ASSERT_TRUE(header);
        EXPECT_EQ(header->kind, 250);
        // The length counts the payload alone, so the message takes 14 bytes more than the JSON.
        EXPECT_EQ(header->length, json.size());
        EXPECT_EQ(Bytes(got.begin() + 14, got.end()), json);
    }

    // A video frame larger than one channel message arrives whole and stamped.
    Bytes picture(50'000);
    // The pattern wraps at 256, for example index 20 gives 260 and is stored as 4. Neighbouring
    // bytes differ, so a lost or shifted slice is likely to show in the final comparison.
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = std::uint8_t(i * 13);
    auto video = *ZorvikStreamMessage::video(picture, true);
    std::atomic<bool> delivered{false};
    // Read before sending, as a lower bound: the timestamp in the arriving header may not be
    // earlier than this.
    double sentAt = Platform::uptimeSeconds();
    // The delivery callback refers to a local variable and may run after onQueue returns, so the
    // test waits for delivered before going on.
    onQueue([&](ZorvikStreamStream& s) { s.sendMessage(video, true, true, nullptr, [&] { delivered = true; }); });
    // video already includes its own header, so the sum is 14 + JSON + 14 + 50,000 bytes. The
    // exact size check below also proves that nothing else was sent on this channel.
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
    // Once the frame is delivered, the stream's accounting must be back to zero: nothing in flight
    // and no video waiting.
    auto counts = onQueue([](ZorvikStreamStream& s) { return std::pair(s.inflight, s.videoBacklog.entries.size()); });
    EXPECT_EQ(counts.first, 0);
    EXPECT_EQ(counts.second, 0u);
}

namespace {

// Takes the stream as an argument because the next fixture has two of them. The queued closure
// holds a strong reference, so the stream lives until the work has run.
template <class F> auto onQueueOf(const std::shared_ptr<ZorvikStreamStream>& stream, F work) {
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

// A host and a viewer engine with S2 deadline video over two peers on
// loopback; what the engines hand to their owners for the control channel
// (S2 feedback) the test carries across as the peers would.
struct EnginesOverPeers : ::testing::Test {
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::shared_ptr<ZorvikStreamStream> host = ZorvikStreamStream::create(true);
    std::shared_ptr<ZorvikStreamStream> viewer = ZorvikStreamStream::create(false);
    std::optional<ZorvikStreamOffer> offer;
    // Counters rather than flags: connect() waits for exactly one ready call on each side, so a
    // repeated one would not pass as success.
    int hostReady = 0, viewerReady = 0;
    std::vector<ControlMessage> controls;
    std::mutex mutex;
    std::vector<ZorvikStreamVideoFrame> frames; // onVideo runs on the viewer's queue

    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void TearDown() override {
        for (auto& s : {host, viewer}) {
            // The callbacks that link the two engines are cut before either is closed, so closing
            // one does not call into the other.
            s->onOffer = nullptr;
            s->onS2Feedback = nullptr;
            s->close();
        }
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        loop().drain();
    }
    bool connect() {
        SessionPeerConfiguration h, v;
        h.host = true;
        h.s2Deadline = true;
        hostPeer = NativePeer::create(h);
        viewerPeer = NativePeer::create(v);
        pairInProcess(hostPeer, viewerPeer);
        // The viewer gets its client identity before any offer can reach it; if that fails,
        // connecting is pointless and the test stops at its first assertion.
        if (!viewer->installClientIdentity(std::nullopt)) return false;
        for (auto& s : {host, viewer}) {
            s->setS2DeadlineSupported(true);
            s->setS2RecoverySupported(true);
        }
        viewer->setS2Test(true);
        // Each engine's callback refers to the other. Strong references would form a ring, host to
        // viewer and back, and neither would ever be destroyed.
        std::weak_ptr<ZorvikStreamStream> weakHost = host, weakViewer = viewer;
        // Hands the offer straight to the viewer, in place of the control channel that would carry
        // it between real peers.
        host->onOffer = [this, weakViewer](const ZorvikStreamOffer& o) {
            offer = o;
            if (auto v = weakViewer.lock()) v->acceptOffer(o);
        };
        host->onS2Feedback = [weakViewer](const S2Feedback& f) {
            if (auto v = weakViewer.lock()) v->handleS2Feedback(f);
        };
        viewer->onS2Feedback = [weakHost](const S2Feedback& f) {
            if (auto h = weakHost.lock()) h->handleS2Feedback(f);
        };
        host->onReady = [this] { ++hostReady; };
        viewer->onReady = [this] { ++viewerReady; };
        viewer->onControl = [this](const ControlMessage& m, bool) { controls.push_back(m); };
        viewer->onVideo = [this](const ZorvikStreamVideoFrame& f, const std::string&) {
            // Frames come in on the viewer's queue while the test counts them from its own thread.
            std::lock_guard lock(mutex);
            frames.push_back(f);
        };
        hostPeer->setStreamTransport(host->rtc);
        hostPeer->setS2Sender(host->s2Video);
        viewerPeer->setStreamTransport(viewer->rtc);
        viewerPeer->setS2Sender(viewer->s2Video);
        ZorvikStreamStream::Settings s;
        s.enabled = true;
        s.clientPin = Bytes(32, 3);
        s.track = "screen-0";
        s.fps = 60;
        s.bitrate = 8'000'000;
        s.transport = ZorvikStreamTransport::webRTC;
        s.stutterTest = ZorvikStreamStutterTest::s2;
        host->start(s);
        hostPeer->createOffer(false);
        return loop().runUntil([&] { return hostReady == 1 && viewerReady == 1; }, seconds(15));
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

} // namespace

TEST_F(EnginesOverPeers, BecomeReadyAndExchangePingsControlsAcknowledgementsAndS2Frames) {
    ASSERT_TRUE(connect());
    EXPECT_TRUE(onQueueOf(viewer, [](ZorvikStreamStream& s) { return s.s2DeadlineActive(); }));
    EXPECT_EQ(onQueueOf(host, [](ZorvikStreamStream& s) { return s.route; }), "WebRTC 데이터 채널 · 경로 확인 중");

    // A ping and its reply travel as S2 feedback both ways.
    onQueueOf(viewer, [](ZorvikStreamStream& s) {
        // The message carries the current uptime as its timestamp. rttMS stays empty until a reply
        // is back, so a value there proves the trip in both directions.
        s.sendMessage(ZorvikStreamMessage::encode(10, Platform::uptimeSeconds(), false, {}), false, false, nullptr, nullptr);
    });
    ASSERT_TRUE(loop().runUntil([&] { return onQueueOf(viewer, [](ZorvikStreamStream& s) { return s.rttMS.has_value(); }); },
                                seconds(10)));

    // A control message on the reliable channel.
    ControlMessage retry{ControlMessage::RetryCapture{UUID::random()}};
    // Goes from host to viewer, where onControl stores it for comparison.
    ASSERT_TRUE(host->sendControl(retry));
    ASSERT_TRUE(loop().runUntil([&] { return controls.size() == 1; }, seconds(10)));
    EXPECT_EQ(controls[0], retry);

    // S2 frames cut into fragments and sent on the deadline channel.
    std::uint64_t end = 0;
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        // Three small parameter sets travel in front of the picture in the same payload; the
        // viewer must hand them back with the frame.
        auto sets = ZorvikStreamParameterSets::message(4, {Bytes{0x40, 1}, Bytes{0x42, 2}, Bytes{0x44, 3}});
        Bytes picture(20'000, std::uint8_t(sequence));
        auto video = ZorvikStreamMessage::encode(1, double(sequence), sequence == 1, picture);
        auto payload = *ZorvikStreamUDPFraming::videoPayload(sets, video);
        // end is the running total of payload bytes and must include this frame before fragment()
        // gets it. Three payloads with 20,000-byte pictures bring it above 60,000, and the viewer
        // must later report that same total as retired.
        end += payload.size();
        bool key = sequence == 1;
        double lifetime = key ? 2.0 : 0.25; // a delta lives at most 250 ms
        auto packets = ZorvikStreamS2Video::fragment(payload, sequence, end, key, lifetime);
        ASSERT_TRUE(packets);
        std::promise<bool> sent;
        // The callback refers to a promise local to this pass, so the pass waits for the result
        // before the promise goes out of scope. Waiting also sends the frames strictly one after
        // another.
        host->s2Video->submit(std::move(*packets), key, lifetime, [&](bool ok) { sent.set_value(ok); });
        auto result = sent.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_TRUE(result.get());
    }
    // The text after the assertion is evaluated on failure alone, so the extra trip to the
    // viewer's queue costs nothing in a passing run.
    ASSERT_TRUE(loop().runUntil([&] { return frameCount() == 3; }, seconds(10)))
        << onQueueOf(viewer, [](ZorvikStreamStream& s) {
               return fmt::format("received {} retired {} pending {} lost {} ready {} active {} frames {} s2ready {}", s.s2Received,
                                  s.s2Retired, s.s2Reassembly.frames.size(), s.s2Reassembly.lost, s.ready, s.s2DeadlineActive(),
                                  s.receivedFrames, s.s2VideoReady);
           });
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(frames[0].keyframe);
        // The third picture was filled with its sequence number, so 20,000 bytes of 3 show that it
        // arrived whole and in its place.
        EXPECT_EQ(frames[2].bytes, Bytes(20'000, 3));
        ASSERT_TRUE(frames[2].parameters);
        EXPECT_EQ(frames[2].parameters->sets.size(), 3u);
    }
    EXPECT_EQ(onQueueOf(viewer, [](ZorvikStreamStream& s) { return s.s2Retired; }), end);

    // The viewer's S2 acknowledgement moves the host's delivery window.
    onQueueOf(host, [&](ZorvikStreamStream& s) { s.delivery.recordSent(end, Platform::uptimeSeconds()); });
    onQueueOf(viewer, [&](ZorvikStreamStream& s) {
        s.sendMessage(ZorvikStreamMessage::encode(244, 1, false, ZorvikStreamPayload::s2Acknowledgement({end, end})), false, false,
                      nullptr, nullptr);
    });
    // The acknowledgement travels back as S2 feedback and is handled on the host's queue, so the
    // test polls until the acknowledged position reaches end.
    ASSERT_TRUE(loop().runUntil([&] { return onQueueOf(host, [](ZorvikStreamStream& s) { return s.delivery.acknowledged; }) == end; },
                                seconds(10)));
    EXPECT_EQ(onQueueOf(host, [](ZorvikStreamStream& s) { return s.s2RemoteReceived; }), end);
}
