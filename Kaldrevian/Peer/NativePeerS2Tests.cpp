#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Reassembly.h"
#include "Kaldrevian/Transport/ZorvikStreamS2RTC.h"
#include "Platform/Core/Clock.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;
using Profile = ZorvikStreamS2Video::Profile;

namespace {

// Host and viewer peers with the S2 channel of one profile; the viewer's
// packets go through reassembly, optionally losing chosen fragments first.
// When each frame's fragments came is kept beside, to judge a loss marker.
struct S2Pair {
    struct Arrival {
        double first = -1; // the frame's first fragment
        double whole = -1; // its last data fragment
        double last = -1;  // the latest fragment of it that came
        std::set<std::int64_t> data;
    };
    std::shared_ptr<NativePeer> host, viewer;
    std::shared_ptr<ZorvikStreamS2RTC> sender = ZorvikStreamS2RTC::create();
    std::shared_ptr<ZorvikStreamS2RTC> receiver = ZorvikStreamS2RTC::create();
    std::atomic<int> ready{0};
    std::mutex mutex;
    ZorvikStreamS2Reassembly reassembly;
    std::vector<ZorvikStreamS2Reassembly::Output> outputs;
    std::vector<double> outputAt; // beside outputs: when each was given
    std::map<std::uint64_t, Arrival> arrivals;
    std::map<std::uint64_t, double> lifetimes; // seconds, as sent
    std::uint64_t sequence = 0, end = 0;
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
            const double now = Platform::uptimeSeconds();
            if (f) {
                auto& a = arrivals[f->sequence];
                if (a.first < 0) a.first = now;
                a.last = now;
                if (!f->parity && a.data.insert(f->index).second && std::int64_t(a.data.size()) == f->count) a.whole = now;
            }
            keep(reassembly.insert(packet, now), now);
        });
        host->setS2Sender(sender);
        viewer->setS2Sender(receiver);
        host->createOffer(false);
        return loop().runUntil([&] { return ready.load() == 2; }, seconds(15));
    }
    void keep(const std::vector<ZorvikStreamS2Reassembly::Output>& out, double now) {
        outputs.insert(outputs.end(), out.begin(), out.end());
        outputAt.insert(outputAt.end(), out.size(), now);
    }
    // The stream engine's periodic drain (here at most every 50 ms): a frame
    // that never completes still ends as a loss marker once its lifetime is over.
    double lastTick = 0;
    void tick() {
        std::lock_guard lock(mutex);
        const double now = Platform::uptimeSeconds();
        if (now - lastTick < 0.05) return;
        lastTick = now;
        keep(reassembly.drain(now), now);
    }
    bool cameWhole(std::uint64_t sequence) const {
        auto a = arrivals.find(sequence);
        return a != arrivals.end() && a->second.whole >= 0;
    }
    // Frames 1...count are accounted for by the outputs (a marker stands for
    // every frame after the previous output up to its sequence), and every
    // one given as a loss has since come whole.
    bool settled(std::uint64_t count) const {
        std::uint64_t covered = 0;
        for (const auto& o : outputs) {
            if (!o.data)
                for (auto q = covered + 1; q <= o.sequence && q <= count; ++q)
                    if (!cameWhole(q)) return false;
            covered = std::max(covered, o.sequence);
        }
        return covered >= count;
    }
    // A loss the rules make: the frame came whole, but only after the marker
    // (given at markedAt) or not within its lifetime from its first fragment.
    bool lostLate(std::uint64_t sequence, double markedAt) const {
        if (!cameWhole(sequence)) return false;
        const auto& a = arrivals.at(sequence);
        return a.first > markedAt || a.whole - a.first >= lifetimes.at(sequence);
    }
    // Sends frames one after another, each after the previous one's
    // completion, continuing the stream of earlier calls.
    bool send(const std::vector<Bytes>& frames) {
        for (auto& f : frames) {
            end += f.size();
            bool key = sequence == 0 || f.size() > 16384; // the stream opens with a key frame
            const double lifetime = key ? 2.0 : 0.25;
            auto packets = ZorvikStreamS2Video::fragment(f, ++sequence, end, key, lifetime);
            if (!packets) return false;
            {
                std::lock_guard lock(mutex);
                lifetimes[sequence] = lifetime;
            }
            std::promise<bool> done;
            sender->submit(std::move(*packets), key, lifetime, [&](bool ok) { done.set_value(ok); });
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

// A loaded machine can hold a frame's fragments back past its lifetime (the
// frame right after the 1 MiB one has been seen lost so): a frame that comes
// whole but late is a loss by the rules and tolerated; any other loss fails.
TEST(NativePeerS2, FramesArriveWholeAndInOrderOnEachProfile) {
    for (auto profile : {Profile::wideArea, Profile::legacy}) {
        SCOPED_TRACE(ZorvikStreamS2Video::label(profile));
        S2Pair pair;
        ASSERT_TRUE(pair.open(profile));
        EXPECT_EQ(pair.host->channel(ZorvikStreamS2Video::label(profile))->maxPacketLifeTimeMS(), profile == Profile::wideArea ? 1000 : 150);
        auto sent = frames();
        ASSERT_TRUE(pair.send(sent));
        // The stream goes on: only a later frame lets the receiver give up on a last frame that is late.
        ASSERT_TRUE(pair.send({Bytes(3, 0x5a)}));
        ASSERT_TRUE(loop().runUntil(
            [&] {
                pair.tick();
                std::lock_guard lock(pair.mutex);
                return pair.settled(sent.size());
            },
            seconds(10)));
        std::lock_guard lock(pair.mutex);
        std::uint64_t next = 1; // the first frame no output has accounted for yet
        std::int64_t marked = 0;
        for (size_t i = 0; i < pair.outputs.size(); ++i) {
            const auto& o = pair.outputs[i];
            if (o.data) {
                EXPECT_EQ(o.sequence, next);
                if (o.sequence <= sent.size()) {
                    EXPECT_EQ(*o.data, sent[o.sequence - 1]) << "frame " << o.sequence;
                }
            }
            for (; !o.data && next <= o.sequence; ++next) {
                ++marked;
                if (next > sent.size()) continue;
                if (!pair.lostLate(next, pair.outputAt[i])) {
                    ADD_FAILURE() << "frame " << next << " lost, yet it came whole in time";
                    continue;
                }
                const auto& a = pair.arrivals.at(next);
                std::fprintf(stderr, "frame %llu lost late: whole %.0f ms after its first fragment, %.0f ms after the marker\n",
                             (unsigned long long)next, (a.whole - a.first) * 1000, (a.first - pair.outputAt[i]) * 1000);
            }
            next = std::max(next, o.sequence + 1);
        }
        EXPECT_GT(next, sent.size());
        EXPECT_EQ(pair.reassembly.lost, marked);
    }
}

// A round in which the load held a frame back past its lifetime (its
// fragments still coming after the loss marker or for longer than the
// lifetime) is tried again with a new pair; any other loss fails.
TEST(NativePeerS2, OneLossPerGroupIsRepaired) {
    for (int round = 1;; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        S2Pair pair;
        // One data fragment of every group, the sixth or the group's last.
        pair.lose = [](const ZorvikStreamS2Video::Fragment& f) {
            auto g = f.index / 8 * 8;
            return !f.parity && f.index - g == std::min<std::int64_t>(5, std::min<std::int64_t>(8, f.count - g) - 1);
        };
        ASSERT_TRUE(pair.open(Profile::wideArea));
        auto sent = frames();
        ASSERT_TRUE(pair.send(sent));
        // Until the outputs account for the last frame (a loss marker stands
        // for every frame after the previous output up to its sequence).
        auto covered = [&] {
            std::lock_guard lock(pair.mutex);
            std::uint64_t c = 0;
            for (const auto& o : pair.outputs) c = std::max(c, o.sequence);
            return c;
        };
        ASSERT_TRUE(loop().runUntil([&] { return covered() >= sent.size(); }, seconds(10)));
        // The frames given as lost, and whether each was held back: its
        // fragments still coming after the marker, or for longer than its
        // lifetime. A held-back frame's fragments may still be on their way,
        // so they are given up to 3 s.
        auto marked = [&](bool onlyInTime) {
            std::lock_guard lock(pair.mutex);
            std::vector<std::uint64_t> out;
            std::uint64_t previous = 0;
            for (size_t i = 0; i < pair.outputs.size(); ++i) {
                const auto& o = pair.outputs[i];
                for (auto q = previous + 1; !o.data && q <= o.sequence; ++q) {
                    const auto a = pair.arrivals.find(q);
                    const bool heldBack = a != pair.arrivals.end() &&
                                          (a->second.last > pair.outputAt[i] ||
                                           a->second.last - a->second.first >= pair.lifetimes.at(q));
                    if (!onlyInTime || !heldBack) out.push_back(q);
                }
                previous = std::max(previous, o.sequence);
            }
            return out;
        };
        const auto lost = marked(false);
        if (!lost.empty() && round < 5 && loop().runUntil([&] { return marked(true).empty(); }, seconds(3))) {
            for (auto q : lost) std::fprintf(stderr, "round %d: frame %llu held back, tried again\n", round, (unsigned long long)q);
            continue;
        }
        std::lock_guard lock(pair.mutex);
        ASSERT_EQ(pair.outputs.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(pair.outputs[i].data, sent[i]) << "frame " << i + 1;
        EXPECT_EQ(pair.reassembly.recovered, 1 + 1 + 8 + 1 + 128 + 3 + 1) << "one per group";
        EXPECT_EQ(pair.reassembly.lost, 0);
        return;
    }
}
