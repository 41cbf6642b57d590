#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Kaldrevian/Transport/ZorvikStreamRTCTransport.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cctype>
#include <mutex>

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;
using Failure = ZorvikStreamRTCTransport::Failure;

namespace {

// Both ends of one own stream over a real "sill-hevc" channel on loopback.
struct StreamPair : ::testing::Test {
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::shared_ptr<ZorvikStreamRTCTransport> hostStream = ZorvikStreamRTCTransport::create();
    std::shared_ptr<ZorvikStreamRTCTransport> viewerStream = ZorvikStreamRTCTransport::create();
    UUID offer = UUID::random();
    std::mutex mutex;
    Bytes received;
    std::vector<size_t> payloads;
    std::vector<Failure> viewerFailures;
    std::atomic<int> ready{0};

    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void TearDown() override {
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        loop().drain();
        // Callbacks point into this fixture: clear them and let the queues pass them.
        for (auto& t : {hostStream, viewerStream}) {
            t->setOnBytes(nullptr);
            t->setOnReady(nullptr);
            t->setOnFailure(nullptr);
            t->close();
            t->drainQueue();
        }
    }
    static SessionPeerConfiguration config(bool host) {
        SessionPeerConfiguration c;
        c.host = host;
        return c;
    }
    void link(const std::shared_ptr<NativePeer>& from, const std::shared_ptr<NativePeer>& to) {
        std::weak_ptr<NativePeer> weakTo = to;
        from->onSignal = [weakTo](const std::string& kind, const Bytes& payload) {
            Platform::MainActor::post([weakTo, kind, payload] {
                if (auto p = weakTo.lock()) p->handleSignal(kind, payload);
            });
        };
    }
    bool connect() {
        hostPeer = NativePeer::create(config(true));
        viewerPeer = NativePeer::create(config(false));
        auto session = UUID::random();
        hostPeer->bindSession(session);
        viewerPeer->bindSession(session);
        link(hostPeer, viewerPeer);
        link(viewerPeer, hostPeer);
        for (auto& t : {hostStream, viewerStream}) t->setOnReady([this] { ++ready; });
        viewerStream->setOnBytes([this](Bytes b, UUID id) {
            std::lock_guard lock(mutex);
            if (id != offer) return;
            payloads.push_back(b.size());
            received.insert(received.end(), b.begin(), b.end());
        });
        viewerStream->setOnFailure([this](Failure f) {
            std::lock_guard lock(mutex);
            viewerFailures.push_back(f);
        });
        hostPeer->setStreamTransport(hostStream);
        viewerPeer->setStreamTransport(viewerStream);
        hostStream->begin(offer);
        viewerStream->begin(offer);
        hostPeer->createOffer(false);
        return loop().runUntil([&] { return ready.load() == 2; }, seconds(15));
    }
    size_t receivedSize() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

Bytes pattern(size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = std::uint8_t(seed + i * 7);
    return b;
}

} // namespace

TEST_F(StreamPair, CarriesTheByteStreamInSlices) {
    ASSERT_TRUE(connect());
    std::atomic<int> completed{0};
    hostStream->send(pattern(20000, 1), [&](auto e) {
        if (!e) ++completed;
    });
    ASSERT_TRUE(loop().runUntil([&] { return receivedSize() == 20000 && completed == 1; }, seconds(10)));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(payloads, (std::vector<size_t>{16348, 3652})) << "channel messages of 16,384 and 3,688 bytes";
        EXPECT_EQ(received, pattern(20000, 1));
        received.clear();
    }
    Bytes sent;
    for (size_t size : {1u, 100u, 16348u, 16349u, 0u, 70000u, 300000u, 5u}) {
        auto b = pattern(size, std::uint8_t(size));
        sent.insert(sent.end(), b.begin(), b.end());
        hostStream->send(std::move(b), [&](auto e) {
            if (!e) ++completed;
        });
    }
    ASSERT_TRUE(loop().runUntil([&] { return receivedSize() == sent.size() && completed == 9; }, seconds(20)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, sent);
}

TEST_F(StreamPair, DropsForeignEpochsAndFailsOnOversizedMessages) {
    ASSERT_TRUE(connect());
    auto raw = hostPeer->channel("sill-hevc");
    ASSERT_TRUE(raw);
    auto epoch = [](const UUID& id) {
        auto s = id.uuidString();
        for (auto& c : s) c = char(std::tolower(c));
        return Bytes(s.begin(), s.end());
    };
    auto earlier = epoch(UUID::random());
    earlier.push_back(9);
    ASSERT_TRUE(raw->sendBinary(earlier));
    ASSERT_TRUE(raw->sendBinary(epoch(offer))); // 36 bytes
    hostStream->send(Bytes{1, 2, 3}, nullptr);
    ASSERT_TRUE(loop().runUntil([&] { return receivedSize() == 3; }, seconds(10)));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, (Bytes{1, 2, 3}));
        EXPECT_TRUE(viewerFailures.empty());
    }
    auto oversized = epoch(offer);
    oversized.resize(16385, 0);
    ASSERT_TRUE(raw->sendBinary(oversized));
    ASSERT_TRUE(loop().runUntil([&] {
        std::lock_guard lock(mutex);
        return !viewerFailures.empty();
    }, seconds(10)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(viewerFailures, (std::vector<Failure>{Failure::oversizedMessage}));
}

TEST_F(StreamPair, S2FeedbackTravelsOnTheControlChannel) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(loop().runUntil([&] { return hostPeer->isControlReady() && viewerPeer->isControlReady(); }, seconds(10)));
    std::vector<S2Feedback> got;
    viewerPeer->onS2Feedback = [&](const S2Feedback& r) { got.push_back(r); };
    S2Feedback record{offer, ZorvikStreamMessage::encode(ZorvikStreamKind::s2Acknowledgement, 3.5, false, Bytes(16, 4))};
    ASSERT_TRUE(hostPeer->sendS2Feedback(record));
    ASSERT_TRUE(loop().runUntil([&] { return !got.empty(); }, seconds(10)));
    EXPECT_EQ(got[0].offerID, offer);
    EXPECT_EQ(got[0].packet, record.packet);
}
