#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Reassembly.h"
#include "Kaldrevian/Transport/ZorvikStreamS2RTC.h"
#include "Platform/Core/Clock.h"
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <mutex>

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;
using Profile = ZorvikStreamS2Video::Profile;

namespace {

// Host and viewer peers with the S2 channel of one profile; the viewer's
// packets go through reassembly, optionally losing chosen fragments first.
struct S2Pair {
    std::shared_ptr<NativePeer> host, viewer;
    std::shared_ptr<ZorvikStreamS2RTC> sender = ZorvikStreamS2RTC::create();
    std::shared_ptr<ZorvikStreamS2RTC> receiver = ZorvikStreamS2RTC::create();
    std::atomic<int> ready{0};
    std::mutex mutex;
    ZorvikStreamS2Reassembly reassembly;
    std::vector<ZorvikStreamS2Reassembly::Output> outputs;
    std::function<bool(const ZorvikStreamS2Video::Fragment&)> lose = [](auto&) { return false; };

    bool open(Profile profile) {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        SessionPeerConfiguration h, v;
        h.host = true;
        h.s2Deadline = true;
        h.s2WideArea = v.s2WideArea = profile == Profile::wideArea;
        host = NativePeer::create(h);
        viewer = NativePeer::create(v);
        pairInProcess(host, viewer);
        auto offer = UUID::random();
        for (auto& s : {sender, receiver}) {
            s->setOnReady([this] { ++ready; });
            s->begin(offer);
        }
        receiver->setOnPacket([this](Bytes packet, UUID) {
            std::lock_guard lock(mutex);
            auto f = ZorvikStreamS2Video::parse(packet);
            if (f && lose(*f)) return;
            auto out = reassembly.insert(packet, Platform::uptimeSeconds());
            outputs.insert(outputs.end(), out.begin(), out.end());
        });
        host->setS2Sender(sender);
        viewer->setS2Sender(receiver);
        host->createOffer(false);
        return loop().runUntil([&] { return ready.load() == 2; }, seconds(15));
    }
    // Sends frames one after another, each after the previous one's completion.
    bool send(const std::vector<Bytes>& frames) {
        std::uint64_t end = 0, sequence = 0;
        for (auto& f : frames) {
            end += f.size();
            bool key = sequence == 0 || f.size() > 16384; // the stream opens with a key frame
            auto packets = ZorvikStreamS2Video::fragment(f, ++sequence, end, key, key ? 2.0 : 0.25);
            if (!packets) return false;
            std::promise<bool> done;
            sender->submit(std::move(*packets), key, key ? 2.0 : 0.25, [&](bool ok) { done.set_value(ok); });
            auto result = done.get_future();
            if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !result.get()) return false;
        }
        return true;
    }
    size_t delivered() {
        std::lock_guard lock(mutex);
        return outputs.size();
    }
    ~S2Pair() {
        for (auto& p : {host, viewer})
            if (p) p->close();
        loop().drain();
        for (auto& s : {sender, receiver}) {
            s->setOnPacket(nullptr);
            s->setOnReady(nullptr);
            s->close();
            s->drainQueue();
        }
    }
};

std::vector<Bytes> frames() {
    std::vector<Bytes> out;
    std::uint8_t seed = 1;
    for (size_t size : {1024u, 5000u, 65536u, 1000u, 1048576u, 20000u, 3u})
        out.push_back([&] {
            Bytes b(size);
            for (size_t i = 0; i < size; ++i) b[i] = std::uint8_t(seed + i * 3);
            ++seed;
            return b;
        }());
    return out;
}

} // namespace

TEST(NativePeerS2, FramesArriveWholeAndInOrderOnEachProfile) {
    for (auto profile : {Profile::wideArea, Profile::legacy}) {
        S2Pair pair;
        ASSERT_TRUE(pair.open(profile)) << ZorvikStreamS2Video::label(profile);
        EXPECT_EQ(pair.host->channel(ZorvikStreamS2Video::label(profile))->maxPacketLifeTimeMS(),
                  ZorvikStreamS2Video::packetLifetimeMS(profile));
        auto sent = frames();
        ASSERT_TRUE(pair.send(sent));
        ASSERT_TRUE(loop().runUntil([&] { return pair.delivered() == sent.size(); }, seconds(10)));
        std::lock_guard lock(pair.mutex);
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(pair.outputs[i].sequence, i + 1);
            EXPECT_EQ(pair.outputs[i].data, sent[i]) << "frame " << i + 1;
        }
        EXPECT_EQ(pair.reassembly.lost, 0);
    }
}

TEST(NativePeerS2, OneLossPerGroupIsRepaired) {
    S2Pair pair;
    // One data fragment of every group, the sixth or the group's last.
    pair.lose = [](const ZorvikStreamS2Video::Fragment& f) {
        auto g = f.index / 8 * 8;
        return !f.parity && f.index - g == std::min<std::int64_t>(5, std::min<std::int64_t>(8, f.count - g) - 1);
    };
    ASSERT_TRUE(pair.open(Profile::wideArea));
    auto sent = frames();
    ASSERT_TRUE(pair.send(sent));
    ASSERT_TRUE(loop().runUntil([&] { return pair.delivered() == sent.size(); }, seconds(10)));
    std::lock_guard lock(pair.mutex);
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(pair.outputs[i].data, sent[i]) << "frame " << i + 1;
    EXPECT_EQ(pair.reassembly.recovered, 1 + 1 + 8 + 1 + 128 + 3 + 1) << "one per group";
    EXPECT_EQ(pair.reassembly.lost, 0);
}
