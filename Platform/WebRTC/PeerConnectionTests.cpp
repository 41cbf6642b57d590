#include "Platform/WebRTC/PeerConnection.h"
#include "Platform/WebRTC/PeerConnectionTestSupport.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include "testing/SyntheticDesktop.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace Platform;
using namespace Platform::WebRTC;

namespace {

DataChannelInit unordered(std::optional<int> retransmits, std::optional<int> lifetime) {
    DataChannelInit init;
    init.ordered = false;
    init.maxRetransmits = retransmits;
    init.maxPacketLifeTimeMS = lifetime;
    return init;
}

// Two real webrtcbin peers in this process, gathering on loopback only; every
// event hops to the main actor as the product code does.
struct LoopbackPair : ::testing::Test {
    struct Side {
        std::shared_ptr<PeerConnection> pc;
        std::map<std::string, std::shared_ptr<DataChannel>> channels;
        std::vector<std::pair<std::string, Bytes>> received; // label, bytes
        std::vector<PeerConnectionState> states;
        bool gathered = false;
        std::vector<std::shared_ptr<RemoteVideoTrack>> tracks;
    };
    Side a, b;

    void SetUp() override {
        prepareCertificate();
        Configuration config;
        config.localAddresses = {"127.0.0.1"};
        a.pc = PeerConnection::create(config);
        b.pc = PeerConnection::create(config);
        ASSERT_TRUE(a.pc && b.pc);
        wire(a, b);
        wire(b, a);
    }
    void TearDown() override {
        for (auto* s : {&a, &b}) {
            for (auto& [label, ch] : s->channels) ch->setHandlers({});
            if (s->pc) s->pc->close();
        }
        MainActor::loop().drain();
    }

    void watch(Side& side, std::shared_ptr<DataChannel> ch) {
        DataChannel::Handlers h;
        h.message = [&side](DataChannel& c, Bytes data) {
            auto label = c.label();
            MainActor::post([&side, label, data = std::move(data)] { side.received.emplace_back(label, data); });
        };
        ch->setHandlers(h);
        side.channels[ch->label()] = ch;
    }

    void wire(Side& self, Side& other) {
        PeerConnection::Handlers h;
        h.iceCandidate = [&other](std::string cand, std::optional<std::string>, int line) {
            MainActor::post([&other, cand, line] { other.pc->addICECandidate(cand, line); });
        };
        h.connectionStateChanged = [&self](PeerConnectionState s) { MainActor::post([&self, s] { self.states.push_back(s); }); };
        h.gatheringStateChanged = [&self](GatheringState s) {
            if (s == GatheringState::complete) MainActor::post([&self] { self.gathered = true; });
        };
        h.dataChannel = [this, &self](std::shared_ptr<DataChannel> ch) { MainActor::post([this, &self, ch] { watch(self, ch); }); };
        h.videoTrack = [&self](std::shared_ptr<RemoteVideoTrack> track) { MainActor::post([&self, track] { self.tracks.push_back(track); }); };
        self.pc->setHandlers(h);
    }

    // a offers, b answers; returns when both see the description applied.
    void negotiate() {
        bool answered = false;
        a.pc->createOffer([&](std::optional<SessionDescription> offer, std::optional<std::string> err) {
            ASSERT_TRUE(offer) << err.value_or("");
            MainActor::post([&, offer] {
                a.pc->setLocalDescription(*offer, [](auto) {});
                b.pc->setRemoteDescription(*offer, [&](std::optional<std::string> e) {
                    ASSERT_FALSE(e) << *e;
                    b.pc->createAnswer([&](std::optional<SessionDescription> answer, std::optional<std::string>) {
                        ASSERT_TRUE(answer);
                        MainActor::post([&, answer] {
                            b.pc->setLocalDescription(*answer, [](auto) {});
                            a.pc->setRemoteDescription(*answer, [&](auto) { MainActor::post([&] { answered = true; }); });
                        });
                    });
                });
            });
        });
        ASSERT_TRUE(MainActor::loop().runUntil([&] { return answered; }, seconds(10)));
    }

    bool open(Side& s, const std::string& label) {
        auto it = s.channels.find(label);
        return it != s.channels.end() && it->second->state() == DataChannelState::open;
    }
};

TEST_F(LoopbackPair, ConnectsAndCarriesStringsAndBinaryBothWays) {
    watch(a, a.pc->createDataChannel("control-reliable", {}));
    watch(a, a.pc->createDataChannel("pointer-fast", unordered(0, std::nullopt)));
    watch(a, a.pc->createDataChannel("s2", unordered(std::nullopt, 150)));
    negotiate();
    ASSERT_TRUE(MainActor::loop().runUntil(
        [&] { return open(a, "control-reliable") && open(b, "control-reliable") && open(b, "pointer-fast") && open(b, "s2"); },
        seconds(15)));
    EXPECT_EQ(a.pc->connectionState(), PeerConnectionState::connected);
    EXPECT_EQ(a.pc->signalingState(), SignalingState::stable);

    // The remote side sees the options the offerer chose.
    EXPECT_TRUE(b.channels["control-reliable"]->ordered());
    EXPECT_FALSE(b.channels["pointer-fast"]->ordered());
    EXPECT_EQ(b.channels["pointer-fast"]->maxRetransmits(), 0);
    EXPECT_EQ(b.channels["s2"]->maxPacketLifeTimeMS(), 150);
    EXPECT_EQ(b.channels["control-reliable"]->maxRetransmits(), std::nullopt);

    Bytes binary{0, 1, 2, 255};
    ASSERT_TRUE(a.channels["control-reliable"]->sendBinary(binary));
    ASSERT_TRUE(b.channels["control-reliable"]->sendString("hello"));
    Bytes big(maximumMessageSize, 7);
    ASSERT_TRUE(a.channels["control-reliable"]->sendBinary(big));
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return b.received.size() == 2 && a.received.size() == 1; }, seconds(10)));
    EXPECT_EQ(b.received[0], (std::pair<std::string, Bytes>{"control-reliable", binary}));
    EXPECT_EQ(b.received[1].second.size(), maximumMessageSize);
    EXPECT_EQ(a.received[0], (std::pair<std::string, Bytes>{"control-reliable", Bytes{'h', 'e', 'l', 'l', 'o'}}));
    EXPECT_TRUE(std::find(a.states.begin(), a.states.end(), PeerConnectionState::connected) != a.states.end());
}

TEST_F(LoopbackPair, RefusesOversizedAndUnopenedSends) {
    auto ch = a.pc->createDataChannel("control-reliable", {});
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->state(), DataChannelState::connecting);
    EXPECT_FALSE(ch->sendBinary(Bytes{1})); // not open yet
    watch(a, ch);
    negotiate();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return open(a, "control-reliable"); }, seconds(15)));
    // Right after opening, the stack may still hold its own channel-open
    // message; a refused send adds nothing to what is buffered.
    const auto before = ch->bufferedAmount();
    EXPECT_FALSE(ch->sendBinary(Bytes(maximumMessageSize + 1, 1)));
    EXPECT_LE(ch->bufferedAmount(), before);
}

TEST_F(LoopbackPair, OffersCarryFingerprintAndLoopbackCandidatesOnly) {
    a.pc->createDataChannel("control-reliable", {});
    std::vector<std::string> candidates;
    PeerConnection::Handlers h;
    h.iceCandidate = [&](std::string c, std::optional<std::string>, int) { MainActor::post([&, c] { candidates.push_back(c); }); };
    h.gatheringStateChanged = [&](GatheringState s) {
        if (s == GatheringState::complete) MainActor::post([&] { a.gathered = true; });
    };
    a.pc->setHandlers(h);
    std::optional<SessionDescription> offer;
    a.pc->createOffer([&](std::optional<SessionDescription> o, std::optional<std::string>) { MainActor::post([&, o] { offer = o; }); });
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return offer.has_value(); }, seconds(10)));
    EXPECT_NE(offer->sdp.find("a=fingerprint:sha-256 "), std::string::npos);
    EXPECT_EQ(a.pc->signalingState(), SignalingState::stable);
    a.pc->setLocalDescription(*offer, [](auto) {});
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return a.gathered; }, seconds(10)));
    ASSERT_FALSE(candidates.empty());
    for (auto& c : candidates) {
        EXPECT_EQ(c.rfind("candidate:", 0), 0u) << c;
        EXPECT_NE(c.find("127.0.0.1"), std::string::npos) << c;
    }
    EXPECT_EQ(a.pc->signalingState(), SignalingState::haveLocalOffer);
}

// The screen track's offer promises what a lossy path needs: retransmission on
// NACK, and key frames on PLI and FIR, without which the viewer's RTP session
// never asks for a key frame.
TEST_F(LoopbackPair, AScreenTracksOfferPromisesNackPliAndFir) {
    ASSERT_TRUE(a.pc->addVideoTrack("screen-TEST", {"desktop"}));
    std::optional<SessionDescription> offer;
    a.pc->createOffer([&](std::optional<SessionDescription> o, std::optional<std::string>) { MainActor::post([&, o] { offer = o; }); });
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return offer.has_value(); }, seconds(10)));
    for (const char* line : {"a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli\r\n", "a=rtcp-fb:102 ccm fir\r\n"})
        EXPECT_NE(offer->sdp.find(line), std::string::npos) << line << offer->sdp;
}

TEST_F(LoopbackPair, RemoteDescriptionErrorsComeBack) {
    std::optional<std::string> error;
    bool done = false;
    b.pc->setRemoteDescription({SDPType::answer, "v=0\r\n"}, [&](std::optional<std::string> e) {
        MainActor::post([&, e] { error = e; done = true; });
    });
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return done; }, seconds(10)));
    EXPECT_TRUE(error.has_value());
}

// Prints a report as C++ initialisers, to record snapshots for other tests
// (ZORVIK_DUMP_STATISTICS=1).
void dump(const char* name, const StatisticsReport& r) {
    std::printf("// %s\n{%.0f, {\n", name, r.timestampUS);
    for (auto& e : r.entries) {
        std::printf("  {\"%s\", \"%s\", %.0f, {", e.id.c_str(), e.type.c_str(), e.timestampUS);
        for (auto& [k, v] : e.values) {
            if (auto* d = std::get_if<double>(&v)) std::printf("{\"%s\", %.17g}, ", k.c_str(), *d);
            else if (auto* t = std::get_if<std::string>(&v)) std::printf("{\"%s\", std::string(\"%s\")}, ", k.c_str(), t->c_str());
            else std::printf("{\"%s\", %s}, ", k.c_str(), std::get<bool>(v) ? "true" : "false");
        }
        std::printf("}},\n");
    }
    std::printf("}}\n");
}

StatisticsReport statistics(PeerConnection& pc) {
    std::optional<StatisticsReport> report;
    pc.getStatistics([&](StatisticsReport r) { MainActor::post([&report, r = std::move(r)] { report = r; }); });
    MainActor::loop().runUntil([&] { return report.has_value(); }, seconds(5));
    return report.value_or(StatisticsReport{});
}

// A connection with data channels alone: the stack reports no transport of
// its own, and the ICE agent's selected pair is named in its place.
TEST_F(LoopbackPair, DataChannelsAloneStillNameTheSelectedPair) {
    watch(a, a.pc->createDataChannel("control-reliable", {}));
    negotiate();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return open(a, "control-reliable") && open(b, "control-reliable"); }, seconds(15)));
    for (Side* side : {&a, &b}) {
        auto report = statistics(*side->pc);
        const StatisticsEntry* transport = nullptr;
        for (auto& e : report.entries)
            if (e.type == "transport" && e.text("selectedCandidatePairId")) transport = &e;
        ASSERT_TRUE(transport) << "a transport names its selected pair";
        auto pair = report.entry(*transport->text("selectedCandidatePairId"));
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->type, "candidate-pair");
        for (auto [key, type] : {std::pair{"localCandidateId", "local-candidate"}, std::pair{"remoteCandidateId", "remote-candidate"}}) {
            auto id = pair->text(key);
            ASSERT_TRUE(id) << key;
            auto candidate = report.entry(*id);
            ASSERT_TRUE(candidate) << *id;
            EXPECT_EQ(candidate->type, type);
            EXPECT_EQ(candidate->text("candidateType"), "host");
            EXPECT_EQ(candidate->text("address"), "127.0.0.1");
            EXPECT_EQ(candidate->text("protocol"), "udp");
            EXPECT_GT(candidate->number("port").value_or(0), 0);
        }
    }
}

TEST_F(LoopbackPair, VideoTrackCarriesFramesAndNamesToTheOtherSide) {
    a.pc->createDataChannel("control-reliable", {});
    auto sender = a.pc->addVideoTrack("screen-TEST", {"desktop"});
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->encoderName(), "x264enc") << "the rate control that holds its ceiling";
    negotiate();
    std::atomic<bool> stop{false};
    Testing::SyntheticDesktop desktop(640, 360);
    std::thread feeder([&] {
        for (std::uint32_t n = 1; n < 600 && !stop; ++n) {
            VideoFrameView f{desktop.render(n), desktop.width(), desktop.height(), desktop.stride(),
                             std::int64_t(n) * 33'333'333};
            sender->pushFrame(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return !b.tracks.empty(); }, seconds(15)));
    auto track = b.tracks[0];
    EXPECT_EQ(track->trackID(), "screen-TEST");
    EXPECT_EQ(track->streamIDs(), std::vector<std::string>{"desktop"});
    // The handler keeps what it writes to: the pipeline's streaming thread
    // may still deliver a picture after this body has returned.
    struct Numbers {
        std::mutex m;
        std::vector<std::uint32_t> seen;
    };
    auto numbersBox = std::make_shared<Numbers>();
    track->setFrameHandler([numbersBox](const VideoFrameView& f) {
        auto n = Testing::SyntheticDesktop::readNumber(f.data, f.width, f.height, f.stride);
        std::lock_guard l(numbersBox->m);
        if (n) numbersBox->seen.push_back(*n);
    });
    auto& m = numbersBox->m;
    auto& numbers = numbersBox->seen;
    bool enough = MainActor::loop().runUntil([&] { std::lock_guard l(m); return numbers.size() >= 10; }, seconds(15));
    if (std::getenv("ZORVIK_DUMP_STATISTICS")) {
        MainActor::loop().runUntil([] { return false; }, seconds(3));
        dump("host", statistics(*a.pc));
        dump("viewer", statistics(*b.pc));
        MainActor::loop().runUntil([] { return false; }, seconds(1));
        dump("host, 1 s later", statistics(*a.pc));
        dump("viewer, 1 s later", statistics(*b.pc));
    }
    stop = true;
    feeder.join();
    ASSERT_TRUE(enough);
    std::lock_guard l(m);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_GT(numbers.back(), numbers.front());
}

// A screen that does not change gives one frame and never another. A viewer
// that missed it (sent before its transport was up, or decoded before it
// looked: here the handler is set late) still gets it, sent again while the
// screen stays idle.
TEST_F(LoopbackPair, AStillScreensOnlyFrameReachesTheViewer) {
    a.pc->createDataChannel("control-reliable", {});
    auto sender = a.pc->addVideoTrack("screen-TEST", {"desktop"});
    ASSERT_TRUE(sender);
    negotiate();
    Testing::SyntheticDesktop desktop(640, 360);
    ASSERT_TRUE(sender->pushFrame({desktop.render(7), desktop.width(), desktop.height(), desktop.stride(), 33'333'333}));
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return !b.tracks.empty(); }, seconds(15)));
    // Set only now: a picture decoded before this is not counted.
    auto seen = std::make_shared<std::atomic<int>>(0);
    b.tracks[0]->setFrameHandler([seen](const VideoFrameView& f) {
        if (Testing::SyntheticDesktop::readNumber(f.data, f.width, f.height, f.stride) == std::optional<std::uint32_t>(7)) ++*seen;
    });
    EXPECT_TRUE(MainActor::loop().runUntil([&] { return *seen >= 2; }, seconds(15))) << "pictures seen: " << *seen;
    // A disabled track repeats nothing.
    sender->setTrackEnabled(false);
    MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(800));
    const int before = *seen;
    MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_EQ(*seen, before);
}

// A still screen's capture restarted while its track is off gives its one
// picture to the disabled track. Enabled again, the track still sends it.
TEST_F(LoopbackPair, APictureTakenWhileTheTrackIsOffIsSentOnceItIsOn) {
    a.pc->createDataChannel("control-reliable", {});
    auto sender = a.pc->addVideoTrack("screen-TEST", {"desktop"});
    ASSERT_TRUE(sender);
    negotiate();
    Testing::SyntheticDesktop desktop(640, 360);
    ASSERT_TRUE(sender->pushFrame({desktop.render(3), desktop.width(), desktop.height(), desktop.stride(), 33'333'333}));
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return !b.tracks.empty(); }, seconds(15)));
    auto seen = std::make_shared<std::atomic<int>>(0);
    b.tracks[0]->setFrameHandler([seen](const VideoFrameView& f) {
        if (Testing::SyntheticDesktop::readNumber(f.data, f.width, f.height, f.stride) == std::optional<std::uint32_t>(9)) ++*seen;
    });
    sender->setTrackEnabled(false);
    EXPECT_FALSE(sender->pushFrame({desktop.render(9), desktop.width(), desktop.height(), desktop.stride(), 66'666'666}));
    MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(*seen, 0) << "a disabled track sent its picture";
    sender->setTrackEnabled(true);
    EXPECT_TRUE(MainActor::loop().runUntil([&] { return *seen >= 1; }, seconds(15))) << "the picture taken while off never came";
}

// A screen's frames come when its picture changes. After a pause the next
// picture is shown as it comes: a receiver that took the pause for a lost
// packet dropped the picture when it came and waited for a key frame.
TEST_F(LoopbackPair, APictureAfterAPauseIsShownAsItComes) {
    a.pc->createDataChannel("control-reliable", {});
    auto sender = a.pc->addVideoTrack("screen-TEST", {"desktop"});
    ASSERT_TRUE(sender);
    negotiate();
    struct Numbers {
        std::mutex m;
        std::set<std::uint32_t> seen;
    };
    auto box = std::make_shared<Numbers>();
    auto saw = [box](std::uint32_t n) {
        std::lock_guard l(box->m);
        return box->seen.count(n) > 0;
    };
    Testing::SyntheticDesktop desktop(640, 360);
    std::uint32_t n = 0;
    auto push = [&] {
        ++n;
        sender->pushFrame({desktop.render(n), desktop.width(), desktop.height(), desktop.stride(), std::int64_t(n) * 33'333'333});
    };
    auto steady = [&] {
        push();
        MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(33));
    };
    for (int i = 0; i < 450 && b.tracks.empty(); ++i) steady();
    ASSERT_FALSE(b.tracks.empty());
    b.tracks[0]->setFrameHandler([box](const VideoFrameView& f) {
        auto number = Testing::SyntheticDesktop::readNumber(f.data, f.width, f.height, f.stride);
        std::lock_guard l(box->m);
        if (number) box->seen.insert(*number);
    });
    // A steady run, so that the receiver knows the packets' spacing.
    for (int i = 0; i < 30; ++i) steady();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return saw(n); }, seconds(10))) << "the steady run's last picture";
    // The pause: shorter than the sender's repeat of an idle picture (1 s).
    MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(600));
    push();
    const std::uint32_t afterPause = n;
    MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(33));
    push();
    EXPECT_TRUE(MainActor::loop().runUntil([&] { return saw(afterPause); }, seconds(10)))
        << "the first picture after the pause was not shown";
}

// webrtcbin reports no picture figures for a received stream: its decoded
// pictures give them, under the W3C names.
TEST_F(LoopbackPair, TheReceiversReportCarriesThePictureItDecoded) {
    a.pc->createDataChannel("control-reliable", {});
    auto sender = a.pc->addVideoTrack("screen-TEST", {"desktop"});
    ASSERT_TRUE(sender);
    negotiate();
    std::atomic<bool> stop{false};
    Testing::SyntheticDesktop desktop(704, 396);
    std::thread feeder([&] {
        for (std::uint32_t n = 1; n < 900 && !stop; ++n) {
            sender->pushFrame({desktop.render(n), desktop.width(), desktop.height(), desktop.stride(), std::int64_t(n) * 33'333'333});
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    auto inboundVideo = [](const StatisticsReport& r) -> std::optional<StatisticsEntry> {
        for (const auto& e : r.entries)
            if (e.type == "inbound-rtp" && e.text("kind") == "video" && e.number("framesPerSecond").value_or(0) > 0) return e;
        return std::nullopt;
    };
    std::optional<StatisticsEntry> video;
    for (int i = 0; i < 80 && !video; ++i) {
        MainActor::loop().runUntil([] { return false; }, milliseconds(250));
        video = inboundVideo(statistics(*b.pc));
    }
    stop = true;
    feeder.join();
    ASSERT_TRUE(video) << "a received video stream with a frame rate";
    EXPECT_EQ(video->number("frameWidth"), 704);
    EXPECT_EQ(video->number("frameHeight"), 396);
    EXPECT_EQ(video->text("trackIdentifier"), "screen-TEST");
    EXPECT_GE(video->number("framesDecoded").value_or(0), video->number("framesPerSecond").value_or(0));
    // Frames go out 30 a second; a burst after a stall may bring more.
    EXPECT_LE(*video->number("framesPerSecond"), 90);
    // The sender's own stream is not one it receives.
    for (const auto& e : statistics(*a.pc).entries)
        if (e.type == "inbound-rtp") {
            EXPECT_FALSE(e.number("framesPerSecond")) << e.id;
        }
}

// webrtcbin has no send-queue time: the sent stream's entry carries how long
// its pictures waited in the branch's queue and how many left it, running
// totals that count each picture the encoder took once.
TEST_F(LoopbackPair, TheSendersReportCarriesItsQueuesWait) {
    a.pc->createDataChannel("control-reliable", {});
    auto sender = a.pc->addVideoTrack("screen-TEST", {"desktop"});
    ASSERT_TRUE(sender);
    negotiate();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> taken{0};
    Testing::SyntheticDesktop desktop(640, 360);
    std::thread feeder([&] {
        for (std::uint32_t n = 1; n < 900 && !stop; ++n) {
            if (sender->pushFrame({desktop.render(n), desktop.width(), desktop.height(), desktop.stride(), std::int64_t(n) * 33'333'333}))
                ++taken;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    auto outboundVideo = [](const StatisticsReport& r) -> std::optional<StatisticsEntry> {
        for (const auto& e : r.entries)
            if (e.type == "outbound-rtp" && e.text("kind") == "video" && e.number("sendQueueFrames").value_or(0) > 0) return e;
        return std::nullopt;
    };
    std::optional<StatisticsEntry> first;
    for (int i = 0; i < 60 && !first; ++i) {
        MainActor::loop().runUntil([] { return false; }, milliseconds(250));
        first = outboundVideo(statistics(*a.pc));
    }
    ASSERT_TRUE(first) << "a sent video stream with its queue's figures";
    const auto takenBefore = taken.load();
    MainActor::loop().runUntil([] { return false; }, seconds(1));
    auto second = outboundVideo(statistics(*a.pc));
    const auto takenAfter = taken.load();
    stop = true;
    feeder.join();
    ASSERT_TRUE(second);
    const double frames = *second->number("sendQueueFrames") - *first->number("sendQueueFrames");
    const double waited = *second->number("totalSendQueueTime") - *first->number("totalSendQueueTime");
    EXPECT_GT(frames, 0) << "pictures left the queue within the second";
    // Each picture counts once: no more left than were taken (two were already waiting).
    EXPECT_LE(frames, double(takenAfter - takenBefore) + 2);
    ASSERT_TRUE(std::isfinite(waited));
    EXPECT_GE(waited, 0);
    // Two pictures at most wait ahead of one; a second's average is far below a second.
    EXPECT_LT(waited / frames, 1.0);
    // The received stream has no send queue.
    for (const auto& e : statistics(*b.pc).entries)
        if (e.type == "outbound-rtp") {
            EXPECT_FALSE(e.number("sendQueueFrames")) << e.id;
        }
}

// A detailed 1080p picture that stays still, redrawn 30 times a second: after
// 2 s the video costs under 1 Mbit/s (the rate control would otherwise spend
// its whole bit rate refining the same picture).
TEST_F(LoopbackPair, AStillDetailedPictureStopsCosting) {
    a.pc->createDataChannel("control-reliable", {});
    auto sender = a.pc->addVideoTrack("screen-TEST", {"desktop"});
    ASSERT_TRUE(sender);
    negotiate();
    constexpr int w = 1920, h = 1080;
    std::vector<std::uint8_t> picture(std::size_t(w) * h * 4);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= picture.size(); i += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        std::memcpy(&picture[i], &state, 8);
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (std::uint32_t n = 1; n < 300 && !stop; ++n) {
            sender->pushFrame({picture.data(), w, h, w * 4, std::int64_t(n) * 33'333'333});
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    auto receivedBytes = [&]() -> std::optional<double> {
        for (const auto& e : statistics(*b.pc).entries)
            if (e.type == "inbound-rtp" && e.text("kind") == "video") return e.number("bytesReceived");
        return std::nullopt;
    };
    // From the first bytes of the picture, 2 s of stillness, then 2 s measured.
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return receivedBytes().value_or(0) > 0; }, seconds(15)));
    MainActor::loop().runUntil([] { return false; }, seconds(2));
    const auto from = receivedBytes();
    const auto start = std::chrono::steady_clock::now();
    MainActor::loop().runUntil([] { return false; }, seconds(2));
    const auto to = receivedBytes();
    const double spanSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    feeder.join();
    ASSERT_TRUE(from && to);
    const double mbps = (*to - *from) * 8 / spanSeconds / 1e6;
    EXPECT_LT(mbps, 1.0) << "Mbit/s after 2 s of a still picture";
}

// The sender's frame-rate limit keeps to the rate's grid: frames that jitter
// around the rate all go through, faster input is cut to the rate.
TEST_F(LoopbackPair, TheFrameRateLimitKeepsToItsGrid) {
    struct Case {
        const char* name;
        double limit, inputFPS, jitterMS;
        int frames, taken;
    };
    const Case cases[] = {
        {"60 fps, 3 ms early and late in turn", 60, 60, 3, 120, 120},
        {"60 fps input at a 30 fps limit", 30, 60, 0, 120, 60},
        {"120 fps input at a 60 fps limit, jittered", 60, 120, 1, 240, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = a.pc->addVideoTrack(std::string("screen-") + c.name, {"desktop"});
        ASSERT_TRUE(sender);
        VideoSender::Parameters p;
        p.maxFramerate = c.limit;
        sender->setParameters(p);
        std::vector<std::uint8_t> pixels(64 * 64 * 4);
        int taken = 0;
        for (int n = 0; n < c.frames; ++n) {
            pixels[0] = std::uint8_t(n); // a new picture each time
            const double ms = 1000.0 * n / c.inputFPS + (n % 2 ? c.jitterMS : -c.jitterMS) + 100;
            if (sender->pushFrame({pixels.data(), 64, 64, 64 * 4, std::int64_t(ms * 1e6)})) ++taken;
        }
        EXPECT_EQ(taken, c.taken);
    }
}

// An NV12 picture with an owner is encoded where the capture left it: the
// sender keeps the capture's own planes (no picture-sized copy of each frame),
// and once the pictures stop only a bounded few are still held however many
// were sent.
TEST_F(LoopbackPair, NV12PicturesStayInTheCapturesMemoryAndAreLetGo) {
    a.pc->createDataChannel("control-reliable", {});
    auto sender = a.pc->addVideoTrack("screen-TEST", {"desktop"});
    ASSERT_TRUE(sender);
    negotiate();
    constexpr int w = 320, h = 180, frames = 60;
    std::vector<std::weak_ptr<std::vector<std::uint8_t>>> sent;
    for (int n = 0; n < frames; ++n) {
        auto planes = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 3 / 2, std::uint8_t(n * 3));
        VideoFrameView f;
        f.format = FrameFormat::nv12;
        f.data = planes->data();
        f.stride = w;
        f.chroma = planes->data() + std::size_t(w) * h;
        f.chromaStride = w;
        f.width = w;
        f.height = h;
        f.timestampNS = std::int64_t(n) * 33'333'333;
        f.owner = planes;
        ASSERT_TRUE(sender->pushFrame(f)) << "frame " << n;
        // Compared with the picture before it, this one is still held by the sender: its planes, not a copy.
        if (n > 0) {
            EXPECT_GT(planes.use_count(), 1) << "frame " << n;
        }
        sent.push_back(planes);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto held = [&] { return std::count_if(sent.begin(), sent.end(), [](const auto& p) { return !p.expired(); }); };
    // The queue before the encoder keeps 2, the encoder one in work, the sender the last for its idle repeat.
    EXPECT_TRUE(MainActor::loop().runUntil([&] { return held() <= 4; }, seconds(15))) << "pictures still held: " << held();
    EXPECT_FALSE(sent.back().expired()) << "the last picture is kept for the idle repeat";
}

// Video beside sound, as a session sends them: webrtcbin puts the last pad's
// kind on every stream of the bundle, so the receiver's video entry must
// still say "video" (its byte counter gives the viewer's bit rate).
TEST_F(LoopbackPair, VideoBesideAudioIsReportedAsVideo) {
    a.pc->createDataChannel("control-reliable", {});
    auto video = a.pc->addVideoTrack("screen-TEST", {"desktop"});
    auto audio = a.pc->addAudioTrack("audio-TEST", {"desktop"});
    ASSERT_TRUE(video && audio);
    negotiate();
    std::atomic<bool> stop{false};
    Testing::SyntheticDesktop desktop(320, 180);
    std::thread feeder([&] {
        std::vector<std::int16_t> silence(480 * AudioSender::channels);
        for (std::uint32_t n = 1; n < 300 && !stop; ++n) {
            video->pushFrame({desktop.render(n), desktop.width(), desktop.height(), desktop.stride(), std::int64_t(n) * 33'333'333});
            audio->pushBlock(silence.data(), 480);
            audio->pushBlock(silence.data(), 480);
            audio->pushBlock(silence.data(), 480);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    auto inboundVideo = [&](const StatisticsReport& r) {
        std::vector<const StatisticsEntry*> out;
        for (const auto& e : r.entries)
            if (e.type == "inbound-rtp" && e.text("kind") == "video" && e.number("bytesReceived").value_or(0) > 0) out.push_back(&e);
        return out;
    };
    StatisticsReport report;
    for (int i = 0; i < 15 && inboundVideo(report).empty(); ++i) {
        MainActor::loop().runUntil([] { return false; }, seconds(1));
        report = statistics(*b.pc);
    }
    stop = true;
    feeder.join();
    auto found = inboundVideo(report);
    ASSERT_EQ(found.size(), 1u) << "one inbound video stream with bytes";
    int audioEntries = 0;
    for (const auto& e : report.entries)
        if (e.type == "inbound-rtp" && e.text("kind") == "audio") ++audioEntries;
    EXPECT_EQ(audioEntries, 1);

    // webrtcbin leaves the receiver's codec entries empty; each stream still
    // names its own codec, not the bundle's other one.
    auto codecOf = [&](const StatisticsEntry& rtp) -> const StatisticsEntry* {
        auto id = rtp.text("codecId");
        const StatisticsEntry* codec = id ? report.entry(*id) : nullptr;
        return codec && codec->type == "codec" ? codec : nullptr;
    };
    const StatisticsEntry* videoCodec = codecOf(*found[0]);
    ASSERT_TRUE(videoCodec);
    EXPECT_EQ(videoCodec->text("mimeType"), "video/H264");
    EXPECT_EQ(videoCodec->number("clockRate"), 90000);
    for (const auto& e : report.entries) {
        if (e.type != "inbound-rtp" || e.text("kind") != "audio") continue;
        const StatisticsEntry* audioCodec = codecOf(e);
        ASSERT_TRUE(audioCodec);
        EXPECT_EQ(audioCodec->text("mimeType"), "audio/OPUS");
        EXPECT_EQ(audioCodec->number("clockRate"), 48000);
        EXPECT_EQ(audioCodec->number("channels"), 2);
    }
}

// The codec a description gives a stream, as the statistics use it.
TEST(DescribedCodec, ComesFromTheRtpmapOfTheSectionThatHoldsTheSSRC) {
    const std::string session = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1\r\n";
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\n"
                              "a=mid:video0\r\n"
                              "a=rtpmap:102 H264/90000\r\n"
                              "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"
                              "a=rtpmap:96 VP8/90000\r\n"
                              "a=ssrc:1111 cname:host\r\n";
    const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                              "a=rtpmap:111 OPUS/48000/2\r\n"
                              "a=ssrc:2222 cname:host\r\n";
    const std::string rtxFirst = "m=video 9 UDP/TLS/RTP/SAVPF 97 102\r\n"
                                 "a=rtpmap:97 rtx/90000\r\n"
                                 "a=fmtp:97 apt=102\r\n"
                                 "a=rtpmap:102 H264/90000\r\n"
                                 "a=ssrc:3333 cname:host\r\n";
    const std::string noRtpmap = "m=audio 9 RTP/AVP 0\r\na=ssrc:4444 cname:host\r\n";
    struct Case {
        const char* name;
        std::string sdp;
        double ssrc;
        std::optional<int> payloadType;
        std::optional<std::string> mimeType;
        int expectedPT = 0;
        double clockRate = 0;
        std::optional<double> channels = std::nullopt;
        std::optional<std::string> fmtp = std::nullopt;
    };
    const Case cases[] = {
        {"first format of two", session + video + audio, 1111, std::nullopt, "video/H264", 102, 90000, std::nullopt,
         "packetization-mode=1;profile-level-id=42e01f"},
        {"the stream's own payload type", session + video + audio, 1111, 96, "video/VP8", 96, 90000},
        {"a payload type the section does not map", session + video + audio, 1111, 100, std::nullopt},
        {"the second section's stream", session + video + audio, 2222, std::nullopt, "audio/OPUS", 111, 48000, 2.0},
        {"no m-section holds the ssrc", session + video + audio, 9999, std::nullopt, std::nullopt},
        {"no m-section at all", session + "a=ssrc:1111 cname:host\r\n", 1111, std::nullopt, std::nullopt},
        {"no rtpmap", session + noRtpmap, 4444, std::nullopt, std::nullopt},
        {"a repair format first", session + rtxFirst, 3333, std::nullopt, "video/H264", 102, 90000},
        {"bare newlines", "v=0\nm=video 9 RTP/AVP 102\na=rtpmap:102 H264/90000\na=ssrc:1111 cname:x\n", 1111, std::nullopt, "video/H264", 102,
         90000},
        {"empty", "", 1111, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto codec = describedCodec(c.sdp, c.ssrc, c.payloadType);
        ASSERT_EQ(codec.has_value(), c.mimeType.has_value());
        if (!codec) continue;
        EXPECT_EQ(codec->mimeType, *c.mimeType);
        EXPECT_EQ(codec->payloadType, c.expectedPT);
        EXPECT_EQ(codec->clockRate, c.clockRate);
        EXPECT_EQ(codec->channels, c.channels);
        EXPECT_EQ(codec->formatParameters, c.fmtp);
    }
}

// A second track offered before the first one's pictures start, as a host
// with a second monitor does: webrtcbin's re-offer names the first m-line by
// its transceiver, yet the first track keeps the name it was offered with.
TEST_F(LoopbackPair, ATrackWhosePicturesStartAfterAReOfferKeepsItsOfferedName) {
    a.pc->createDataChannel("control-reliable", {});
    auto screen = a.pc->addVideoTrack("screen-TEST", {"desktop"});
    ASSERT_TRUE(screen);
    negotiate();
    auto monitor = a.pc->addVideoTrack("zorvik-monitor-2", {"zorvik-monitor-2"});
    ASSERT_TRUE(monitor);
    negotiate();
    Testing::SyntheticDesktop desktop(320, 180);
    std::uint32_t n = 0;
    auto tracked = [&](const std::string& id) {
        return std::any_of(b.tracks.begin(), b.tracks.end(), [&](const auto& t) { return t->trackID() == id; });
    };
    for (int i = 0; i < 300 && !(tracked("screen-TEST") && tracked("zorvik-monitor-2")); ++i) {
        ++n;
        for (auto* s : {screen.get(), monitor.get()})
            s->pushFrame(VideoFrameView{desktop.render(n), desktop.width(), desktop.height(), desktop.stride(),
                                        std::int64_t(n) * 33'333'333});
        MainActor::loop().runUntil([] { return false; }, milliseconds(33));
    }
    std::vector<std::string> names;
    for (const auto& t : b.tracks) names.push_back(t->trackID());
    ASSERT_EQ(b.tracks.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_TRUE(tracked("screen-TEST")) << ::testing::PrintToString(names);
    EXPECT_TRUE(tracked("zorvik-monitor-2")) << ::testing::PrintToString(names);
    for (const auto& t : b.tracks)
        EXPECT_EQ(t->streamIDs(), std::vector<std::string>{t->trackID() == "screen-TEST" ? "desktop" : "zorvik-monitor-2"});
}

// A track replaced by a new one, as a monitor switch does: the retired
// branch ends inside itself, so the bundle's shared send path goes on
// carrying the new track and the data channel. Several rounds, since the
// retired branch's end of stream races its removal.
TEST_F(LoopbackPair, ARemovedTrackLeavesTheNewTrackAndTheDataChannelRunning) {
    watch(a, a.pc->createDataChannel("control-reliable", {}));
    auto sender = a.pc->addVideoTrack("screen-0", {"desktop"});
    ASSERT_TRUE(sender);
    negotiate();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return open(a, "control-reliable") && open(b, "control-reliable"); }, seconds(15)));
    Testing::SyntheticDesktop desktop(320, 180);
    std::uint32_t n = 0;
    // Frames for the current sender until the viewer's newest track has decoded some.
    auto shows = [&](size_t tracks) {
        for (int i = 0; i < 300; ++i) {
            ++n;
            sender->pushFrame(VideoFrameView{desktop.render(n), desktop.width(), desktop.height(), desktop.stride(),
                                             std::int64_t(n) * 33'333'333});
            if (MainActor::loop().runUntil([&] { return b.tracks.size() >= tracks && b.tracks.back()->framesDecoded() >= 3; },
                                           milliseconds(33)))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(shows(1));
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto fresh = a.pc->addVideoTrack("screen-" + std::to_string(round), {"desktop"});
        ASSERT_TRUE(fresh);
        a.pc->removeVideoSender(sender);
        sender = fresh;
        negotiate();
        ASSERT_TRUE(shows(size_t(round) + 1)) << "the new track brings pictures";
        EXPECT_EQ(b.tracks.back()->trackID(), "screen-" + std::to_string(round));
        const size_t before = b.received.size();
        ASSERT_TRUE(a.channels["control-reliable"]->sendString("still here"));
        ASSERT_TRUE(MainActor::loop().runUntil([&] { return b.received.size() > before; }, seconds(10))) << "the data channel carries on";
    }
    EXPECT_EQ(a.pc->videoBranchCount(), 1u);
}

// The rate is the pictures delivered within the last second of uptime; the
// size is the newest picture's.
TEST(RemoteVideoTrackDecoded, CountsTheLastSecondAndKeepsTheNewestSize) {
    ScopedVirtualClock clock;
    RemoteVideoTrack track("video", {"stream"});
    EXPECT_EQ(track.decoded().frames, 0u);
    EXPECT_EQ(track.decoded().width, 0);
    std::uint8_t pixel[4] = {};
    auto deliver = [&](int width, int height) {
        VideoFrameView f;
        f.data = pixel;
        f.width = width;
        f.height = height;
        f.stride = width * 4;
        track.deliver(f);
    };
    for (int i = 0; i < 20; ++i) {
        deliver(640, 360);
        clock->advance(milliseconds(50));
    }
    auto d = track.decoded();
    EXPECT_EQ(d.frames, 20u);
    EXPECT_EQ(d.framesInLastSecond, 19u) << "the first picture is a whole second old";
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 360);
    deliver(1280, 720);
    d = track.decoded();
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(d.height, 720);
    EXPECT_EQ(d.framesInLastSecond, 20u);
    clock->advance(milliseconds(999));
    EXPECT_EQ(track.decoded().framesInLastSecond, 1u);
    clock->advance(milliseconds(1));
    d = track.decoded();
    EXPECT_EQ(d.framesInLastSecond, 0u) << "a picture that stopped reads 0, not its last rate";
    EXPECT_EQ(d.frames, 21u);
    EXPECT_EQ(d.width, 1280) << "the size stays the last picture's";
}

TEST(RemoteVideoTrackTap, ReadsEveryFrameAfterTheHandlerAndLeavesItAlone) {
    RemoteVideoTrack track("video", {"stream"});
    std::vector<std::string> calls;
    track.setFrameTap([&](const VideoFrameView& f) { calls.push_back("tap " + std::to_string(f.width)); });
    std::uint8_t pixel[4] = {};
    VideoFrameView frame;
    frame.data = pixel;
    frame.width = frame.height = 1;
    frame.stride = 4;
    track.deliver(frame);
    track.setFrameHandler([&](const VideoFrameView& f) { calls.push_back("handler " + std::to_string(f.width)); });
    track.deliver(frame);
    // A new handler does not remove the tap; clearing the tap leaves the handler.
    track.setFrameHandler([&](const VideoFrameView&) { calls.push_back("renderer"); });
    track.setFrameTap(nullptr);
    track.deliver(frame);
    EXPECT_EQ(calls, (std::vector<std::string>{"tap 1", "handler 1", "tap 1", "renderer"}));
    EXPECT_EQ(track.framesDecoded(), 3u);
}

} // namespace

namespace {
std::vector<std::string> iceThreads() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator(); ++it) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.find(":ice") != std::string::npos) out.push_back(name);
    }
    return out;
}
std::size_t openDescriptors() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}
} // namespace

// Session after session in one process: a finished peer leaves nothing
// behind (its pipeline's last reference is its owner's, its ICE thread and
// sockets go with it).
TEST_F(LoopbackPair, AFinishedPeerReleasesItsPipelineThreadsAndSockets) {
    std::optional<std::size_t> descriptorsAfterFirst;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 1) {
            Configuration config;
            config.localAddresses = {"127.0.0.1"};
            a = Side{};
            b = Side{};
            a.pc = PeerConnection::create(config);
            b.pc = PeerConnection::create(config);
            ASSERT_TRUE(a.pc && b.pc);
            wire(a, b);
            wire(b, a);
        }
        watch(a, a.pc->createDataChannel("control-reliable", {}));
        auto video = a.pc->addVideoTrack("screen-TEST", {"desktop"});
        auto audio = a.pc->addAudioTrack("audio-TEST", {"desktop"});
        ASSERT_TRUE(video && audio);
        negotiate();
        Testing::SyntheticDesktop desktop(320, 180);
        std::vector<std::int16_t> silence(480 * AudioSender::channels);
        bool decoded = false;
        for (std::uint32_t n = 1; n < 300 && !decoded; ++n) {
            video->pushFrame({desktop.render(n), desktop.width(), desktop.height(), desktop.stride(), std::int64_t(n) * 33'333'333});
            audio->pushBlock(silence.data(), 480);
            decoded = MainActor::loop().runUntil([&] { return !b.tracks.empty() && b.tracks[0]->framesDecoded() >= 2 && open(b, "control-reliable"); },
                                                 milliseconds(33));
        }
        ASSERT_TRUE(decoded) << "the session carried pictures";
        ASSERT_TRUE(b.channels["control-reliable"]->sendString("bye"));
        for (auto* s : {&a, &b}) {
            for (auto& [label, ch] : s->channels) ch->setHandlers({});
            s->channels.clear();
            s->tracks.clear();
            s->pc->close();
        }
        video.reset();
        audio.reset();
        MainActor::loop().drain();
        for (auto* s : {&a, &b}) {
            s->pc.reset();
            EXPECT_EQ(pipelineReferencesAtLastRelease(), 1) << "nothing else holds the pipeline at its release";
        }
        MainActor::loop().drain();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!iceThreads().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(iceThreads(), std::vector<std::string>{}) << "no ICE thread outlives its peer";
        const auto descriptors = openDescriptors();
        if (!descriptorsAfterFirst) descriptorsAfterFirst = descriptors;
        else EXPECT_LE(descriptors, *descriptorsAfterFirst + 2) << "no socket outlives its peer";
    }
}

namespace {
// A user's last word (an end-of-session message) is sent just before the
// channel and the peer close; the other side must still receive it.
TEST_F(LoopbackPair, TheLastMessageBeforeCloseArrives) {
    watch(a, a.pc->createDataChannel("control-reliable", {}));
    negotiate();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return open(a, "control-reliable") && open(b, "control-reliable"); },
                                           seconds(15)));
    Bytes last(2000, 'e');
    ASSERT_TRUE(a.channels["control-reliable"]->sendBinary(last));
    a.channels["control-reliable"]->close();
    a.pc->close();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return !b.received.empty(); }, seconds(10)));
    EXPECT_EQ(b.received[0].second, last);
}
} // namespace

namespace {
// A close asked for before the channel opens is kept: once the channel opens
// it closes at once, and no handler is told it opened. (Whether the far side
// then closes too is up to webrtcbin: it drops a reset that comes before it
// counts the channel open.)
TEST_F(LoopbackPair, AChannelClosedBeforeItOpensClosesWhenItOpens) {
    watch(a, a.pc->createDataChannel("control-reliable", {}));
    auto early = a.pc->createDataChannel("sill-hevc", {});
    ASSERT_TRUE(early);
    auto seenOpen = std::make_shared<std::atomic<int>>(0);
    auto seenClosing = std::make_shared<std::atomic<int>>(0);
    DataChannel::Handlers h;
    h.stateChanged = [seenOpen, seenClosing](DataChannel& c) {
        const auto s = c.state();
        if (s == DataChannelState::open) ++*seenOpen;
        if (s == DataChannelState::closing || s == DataChannelState::closed) ++*seenClosing;
    };
    early->setHandlers(h);
    ASSERT_EQ(early->state(), DataChannelState::connecting);
    early->close();
    EXPECT_FALSE(early->sendBinary(Bytes{1}));
    negotiate();
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return open(a, "control-reliable") && open(b, "control-reliable"); },
                                           seconds(15)));
    ASSERT_TRUE(MainActor::loop().runUntil([&] { return seenClosing->load() > 0; }, seconds(15))) << "state " << int(early->state());
    EXPECT_NE(early->state(), DataChannelState::open);
    EXPECT_EQ(seenOpen->load(), 0);
    EXPECT_FALSE(early->sendBinary(Bytes{1}));
    early->setHandlers({});
}
} // namespace
