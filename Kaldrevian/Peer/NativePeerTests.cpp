#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "testing/FakeNATGateway.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;

namespace {

SessionPeerConfiguration config(bool host) {
    SessionPeerConfiguration c;
    c.host = host;
    return c;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Stages read "+<ms>ms <word>".
bool hasStage(const std::vector<std::string>& stages, const std::string& word) {
    return std::any_of(stages.begin(), stages.end(), [&](const std::string& s) {
        return s.size() >= word.size() + 4 && s.compare(s.size() - word.size() - 3, std::string::npos, "ms " + word) == 0 && s[0] == '+';
    });
}

// A host and a viewer peer on loopback inside this process; signals travel
// through the main actor as the session would carry them.
struct PeerPair : ::testing::Test {
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::vector<std::string> failures;
    std::vector<std::pair<ControlMessage, bool>> hostControl, viewerControl;
    UUID sessionID = UUID::random();
    bool forwardICE = true;
    std::vector<std::string> hostSignals;

    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void TearDown() override {
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        loop().drain();
    }

    void make(SessionPeerConfiguration h = config(true), SessionPeerConfiguration v = config(false)) {
        hostPeer = NativePeer::create(h);
        viewerPeer = NativePeer::create(v);
        hostPeer->bindSession(sessionID);
        viewerPeer->bindSession(sessionID);
        link(hostPeer, viewerPeer, "host");
        link(viewerPeer, hostPeer, "viewer");
        hostPeer->onControl = [this](const ControlMessage& m, bool fast) { hostControl.emplace_back(m, fast); };
        viewerPeer->onControl = [this](const ControlMessage& m, bool fast) { viewerControl.emplace_back(m, fast); };
    }
    void link(std::shared_ptr<NativePeer> from, std::shared_ptr<NativePeer> to, std::string who) {
        std::weak_ptr<NativePeer> weakTo = to;
        from->onSignal = [this, weakTo, who](const std::string& kind, const Bytes& payload) {
            if (who == "host") hostSignals.push_back(kind);
            if (kind == "ice" && !forwardICE) return;
            Platform::MainActor::post([weakTo, kind, payload] {
                if (auto p = weakTo.lock()) p->handleSignal(kind, payload);
            });
        };
        from->onFailure = [this, who](const std::string& text) { failures.push_back(who + ": " + text); };
    }
    bool connect() {
        hostPeer->createOffer(false);
        return loop().runUntil([&] { return hostPeer->isControlReady() && viewerPeer->isControlReady(); }, seconds(15));
    }
};

TEST(NativePeerConfiguration, ICEServersKeepSTUNOnlyAndAppendTheBuiltIns) {
    auto builtIn = NativePeer::builtInSTUNURLs();
    ASSERT_EQ(builtIn.size(), 2u);
    EXPECT_EQ(NativePeer::makeICEServers({}), builtIn);
    auto upper = "STUN:" + builtIn[1].substr(5);
    auto urls = NativePeer::makeICEServers({"turn:relay.example:3478", "TURNS:relay.example:5349", "STUN:Stun.Example:3478",
                                            "stuns:secure.example:5349", upper, "http://nope"});
    std::vector<std::string> expected{"STUN:Stun.Example:3478", "stuns:secure.example:5349", upper, builtIn[0]};
    EXPECT_EQ(urls, expected);
}

TEST(NativePeerConfiguration, CandidateTypes) {
    struct Case { const char* line; const char* type; };
    for (auto c : std::vector<Case>{{"candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host", "host"},
                                    {"candidate:1 1 UDP 1 1.2.3.4 5000  typ   SRFLX raddr 0.0.0.0", "srflx"},
                                    {"candidate:1 1 UDP 1 1.2.3.4 5000 typ relay", "relay"},
                                    {"candidate:1 1 UDP 1 1.2.3.4 5000 typ weird", "unknown"},
                                    {"candidate:1 1 UDP 1 1.2.3.4 5000 typ", "unknown"}})
        EXPECT_EQ(NativePeer::candidateType(c.line), c.type) << c.line;
}

TEST(NativePeerConfiguration, QueueLimitsPerKind) {
    using K = NativePeer::ControlKind;
    EXPECT_EQ(NativePeer::queueLimit(K::hostPointerOrVideoTiming, "pointer-fast"), 1u);
    EXPECT_EQ(NativePeer::queueLimit(K::gamepadInput, "pointer-fast"), 4096u);
    EXPECT_EQ(NativePeer::queueLimit(K::other, "pointer-fast"), 2048u);
    EXPECT_EQ(NativePeer::queueLimit(K::other, "control-reliable"), 65536u);
}

TEST_F(PeerPair, HostCreatesTheChannelsInOrderAndTheViewerAdoptsThem) {
    auto h = config(true);
    h.s2Deadline = true;
    h.s2WideArea = true;
    auto v = config(false);
    v.s2WideArea = true;
    make(h, v);
    const std::vector<std::string> expected{"control-reliable", "pointer-fast", "clipboard", "file-transfer",
                                            "media-library",    "sill-hevc",    "sill-hevc-s2-v2"};
    EXPECT_EQ(hostPeer->channelLabels(), expected);
    EXPECT_TRUE(viewerPeer->channelLabels().empty());
    ASSERT_TRUE(connect()) << (failures.empty() ? "" : failures[0]);
    ASSERT_TRUE(loop().runUntil([&] { return viewerPeer->channelLabels().size() == expected.size(); }, seconds(10)));
    for (auto* p : {hostPeer.get(), viewerPeer.get()}) {
        EXPECT_FALSE(p->channel("pointer-fast")->ordered());
        EXPECT_EQ(p->channel("pointer-fast")->maxRetransmits(), 0);
        EXPECT_EQ(p->channel("sill-hevc-s2-v2")->maxPacketLifeTimeMS(), 1000);
        EXPECT_TRUE(p->channel("file-transfer")->ordered());
        EXPECT_EQ(p->channel("clipboard")->maxRetransmits(), std::nullopt);
    }
    EXPECT_TRUE(failures.empty());
    auto& stages = viewerPeer->localStages();
    EXPECT_TRUE(hasStage(stages, "remote_offer"));
    EXPECT_TRUE(hasStage(stages, "local_answer"));
    EXPECT_FALSE(hostPeer->mappingLocalCredentials().empty());
}

TEST_F(PeerPair, LegacyProfileUsesTheShortLifetimeAndAViewerRefusesTheOtherS2Label) {
    auto h = config(true);
    h.s2Deadline = true;
    make(h);
    EXPECT_EQ(hostPeer->channelLabels().back(), "sill-hevc-s2-v1");
    ASSERT_TRUE(connect());
    ASSERT_TRUE(loop().runUntil([&] { return viewerPeer->channelLabels().size() == 7; }, seconds(10)));
    EXPECT_EQ(hostPeer->channel("sill-hevc-s2-v1")->maxPacketLifeTimeMS(), 150);
}

TEST_F(PeerPair, AViewerOfTheLegacyProfileClosesTheWideAreaS2Channel) {
    auto h = config(true);
    h.s2Deadline = true;
    h.s2WideArea = true;
    make(h, config(false));
    ASSERT_EQ(hostPeer->channelLabels().back(), "sill-hevc-s2-v2");
    ASSERT_TRUE(connect());
    auto s2 = hostPeer->channel("sill-hevc-s2-v2");
    ASSERT_TRUE(loop().runUntil([&] { return s2->state() == Platform::WebRTC::DataChannelState::closed; }, seconds(10)))
        << "the viewer refused it";
    // The refusal may come before the viewer has adopted the other channels.
    ASSERT_TRUE(loop().runUntil([&] { return viewerPeer->channelLabels().size() >= 6; }, seconds(10)));
    auto labels = viewerPeer->channelLabels();
    EXPECT_EQ(labels.size(), 6u);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "sill-hevc-s2-v2"), 0);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "sill-hevc-s2-v1"), 0);
}

// A clipboard text whose JSON is exactly `size` bytes.
ControlMessage clipboardOfSize(const UUID& id, std::size_t size) {
    auto base = ControlMessage{ControlMessage::ClipboardText{id, ""}}.encode().size();
    return ControlMessage{ControlMessage::ClipboardText{id, std::string(size - base, 'a')}};
}

TEST_F(PeerPair, AControlMessageOf32768BytesIsSentAndOneOf32769Refused) {
    make();
    ASSERT_TRUE(connect());
    auto at = clipboardOfSize(sessionID, 32768);
    auto over = clipboardOfSize(sessionID, 32769);
    ASSERT_EQ(at.encode().size(), 32768u);
    ASSERT_EQ(over.encode().size(), 32769u);
    // The clipboard channel may open after the control channel: the first
    // send that is taken is the one that fits, and only then is the larger
    // one's refusal about its size.
    ASSERT_TRUE(loop().runUntil([&] { return hostPeer->sendControl(at, "clipboard"); }, seconds(10)));
    EXPECT_FALSE(hostPeer->sendControl(over, "clipboard"));
    ASSERT_TRUE(loop().runUntil([&] { return !viewerControl.empty(); }, seconds(10)));
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
    ASSERT_EQ(viewerControl.size(), 1u) << "only the one that fits";
    auto* text = viewerControl[0].first.get<ControlMessage::ClipboardText>();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->_1.size(), at.get<ControlMessage::ClipboardText>()->_1.size());
}

// The ceilings per kind against what the channel really holds: a burst
// queued on "pointer-fast" refuses all three kinds, the drained channel takes them.
TEST_F(PeerPair, PerKindCeilingsApplyToTheChannelsRealBufferedAmount) {
    make();
    ASSERT_TRUE(connect());
    auto ch = hostPeer->channel("pointer-fast");
    ASSERT_TRUE(loop().runUntil([&] { return ch->state() == Platform::WebRTC::DataChannelState::open; }, seconds(10)));
    InputEvent move, pad;
    move.kind = InputKind::mouseMove;
    pad.kind = InputKind::gamepad;
    const ControlMessage mouse{ControlMessage::Input{move}}, gamepad{ControlMessage::Input{pad}},
        pointer{ControlMessage::HostPointer{}};
    // Loopback drains one burst within a millisecond, so each refusal gets
    // a fresh burst of a megabyte that cannot empty before the send.
    auto burst = [&] {
        for (int i = 0; i < 64 && ch->bufferedAmount() < 1000000; ++i) ch->sendBinary(Bytes(60000, 0));
        return ch->bufferedAmount();
    };
    ASSERT_GT(burst(), 4096u);
    EXPECT_FALSE(hostPeer->sendControl(mouse, "pointer-fast")) << "2048";
    ASSERT_GT(burst(), 4096u);
    EXPECT_FALSE(hostPeer->sendControl(gamepad, "pointer-fast")) << "4096";
    ASSERT_GT(burst(), 4096u);
    EXPECT_FALSE(hostPeer->sendControl(pointer, "pointer-fast")) << "an empty channel only";
    ASSERT_TRUE(loop().runUntil([&] { return ch->bufferedAmount() == 0; }, seconds(30)));
    EXPECT_TRUE(hostPeer->sendControl(pointer, "pointer-fast"));
    ASSERT_TRUE(loop().runUntil([&] { return ch->bufferedAmount() == 0; }, seconds(30)));
    EXPECT_TRUE(hostPeer->sendControl(gamepad, "pointer-fast"));
    EXPECT_TRUE(hostPeer->sendControl(mouse, "pointer-fast"));
}

TEST_F(PeerPair, MessagesTravelBothWaysAndAreRoutedByLabel) {
    make();
    std::vector<Bytes> files, media;
    viewerPeer->onFile = [&](const Bytes& b) { files.push_back(b); };
    viewerPeer->onMedia = [&](const Bytes& b) { media.push_back(b); };
    ASSERT_TRUE(connect());
    auto open = [](const std::shared_ptr<NativePeer>& p, const char* label) {
        auto ch = p->channel(label);
        return ch && ch->state() == Platform::WebRTC::DataChannelState::open;
    };
    ASSERT_TRUE(loop().runUntil([&] { return open(viewerPeer, "media-library") && open(viewerPeer, "pointer-fast") && open(viewerPeer, "clipboard") &&
                                             open(viewerPeer, "file-transfer") && open(hostPeer, "pointer-fast"); }, seconds(10)));

    ControlMessage ready{ControlMessage::EndSession{UUID::random()}};
    EXPECT_TRUE(viewerPeer->sendControl(ready, "pointer-fast"));
    EXPECT_TRUE(hostPeer->sendControl(ControlMessage{ControlMessage::SessionEnded{UUID::random()}}, "control-reliable"));
    EXPECT_FALSE(hostPeer->sendControl(ready, "no-such-label"));
    EXPECT_TRUE(hostPeer->sendControlPayload(Bytes(32768, 'x'), "clipboard"));
    EXPECT_FALSE(hostPeer->sendControlPayload(Bytes(32769, 'x'), "clipboard"));
    EXPECT_TRUE(hostPeer->sendFileData(Bytes(16384, 1)));
    EXPECT_FALSE(hostPeer->sendFileData(Bytes(16385, 1)));
    EXPECT_TRUE(hostPeer->sendMediaData(Bytes(100, 2)));
    EXPECT_FALSE(hostPeer->sendMediaData(Bytes(32769, 2)));

    ASSERT_TRUE(loop().runUntil([&] { return hostControl.size() == 1 && viewerControl.size() == 1 && files.size() == 1 && media.size() == 1 && !failures.empty(); },
                                seconds(10)));
    EXPECT_EQ(hostControl[0], (std::pair<ControlMessage, bool>{ready, true}));
    EXPECT_TRUE(viewerControl[0].first.get<ControlMessage::SessionEnded>());
    EXPECT_FALSE(viewerControl[0].second);
    EXPECT_FALSE(viewerPeer->expectedSessionEnd()); // another session's end
    // 32768 bytes of "x" on "clipboard" are not a control message; the peer stays up.
    EXPECT_EQ(failures, std::vector<std::string>{"viewer: Invalid control payload"});
    EXPECT_FALSE(viewerPeer->closed());
    EXPECT_EQ(files[0].size(), 16384u);
    failures.clear();

    // Oversized received messages are dropped without a report.
    viewerPeer->receiveChannelMessage(Bytes(32769, 'x'), "clipboard");
    EXPECT_EQ(viewerControl.size(), 1u);
    EXPECT_TRUE(failures.empty());
}

TEST_F(PeerPair, SignalRefusals) {
    make();
    auto sdpWith = [](std::string type, std::string sdp) { return SDPPayload{type, sdp}.encode(); };
    const std::string fp = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n";
    auto expectTransport = [](auto fn) {
        try {
            fn();
            ADD_FAILURE() << "no error";
        } catch (const TransportError& e) {
            EXPECT_EQ(e.kind(), TransportError::Kind::invalidPacket);
        }
    };
    auto expectIdentity = [](auto fn) { EXPECT_THROW(fn(), IdentityError); };

    expectIdentity([&] { viewerPeer->handleSignal("answer", sdpWith("offer", fp)); });
    expectIdentity([&] { viewerPeer->handleSignal("offer", sdpWith("offer", "v=0\r\na=fingerprint:sha-1 AA\r\n")); });
    expectTransport([&] { hostPeer->handleSignal("offer", sdpWith("offer", fp)); });   // the host never answers
    expectTransport([&] { viewerPeer->handleSignal("answer", sdpWith("answer", fp)); }); // the viewer never offers
    expectTransport([&] { viewerPeer->handleSignal("restart", {}); });
    expectTransport([&] { hostPeer->handleSignal("bogus", {}); });
    expectTransport([&] { viewerPeer->handleSignal("sill-quality", bytes(R"({"quality":{"_0":"sill"}})")); });
    EXPECT_ANY_THROW(hostPeer->handleSignal("ice", bytes("not json")));
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(hostPeer->closed());
}

TEST_F(PeerPair, CandidatesQueueUpToTheLimitBeforeTheDescription) {
    make();
    for (int i = 0; i < 256; ++i)
        viewerPeer->handleSignal("ice", ICEPayload{fmt::format("candidate:{} 1 UDP 1 127.0.0.1 {} typ host", i, 5000 + i), std::nullopt, 0}.encode());
    EXPECT_EQ(viewerPeer->pendingCandidateCount(), 256u);
    try {
        viewerPeer->handleSignal("ice", ICEPayload{"candidate:x 1 UDP 1 127.0.0.1 6000 typ host", std::nullopt, 0}.encode());
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::invalidPacket);
    }
    EXPECT_EQ(viewerPeer->pendingCandidateCount(), 256u);
    EXPECT_EQ(viewerPeer->counters().receivedCandidates, 257);
    EXPECT_EQ(viewerPeer->diagnosticRemoteCandidates().at("host"), 257);
}

TEST_F(PeerPair, ARelayCandidateClosesThePeerWithTheDirectOnlyText) {
    make();
    viewerPeer->handleSignal("ice", ICEPayload{"candidate:1 1 UDP 1 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0", std::nullopt, 0}.encode());
    EXPECT_TRUE(viewerPeer->closed());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "viewer: " + NativePeer::directOnlyText());
    // The cause is kept although the close came first for everything else.
    EXPECT_EQ(viewerPeer->recordedAttempt(), "session_failure");
    viewerPeer->handleSignal("bogus", {}); // a closed peer ignores every signal
}

TEST_F(PeerPair, CloseIsIdempotentAndEndsChannelTraffic) {
    make();
    ASSERT_TRUE(connect());
    hostPeer->close();
    hostPeer->close();
    EXPECT_TRUE(hostPeer->closed());
    EXPECT_FALSE(hostPeer->isControlReady());
    EXPECT_FALSE(hostPeer->sendControlPayload(bytes("{}"), "control-reliable"));
    EXPECT_TRUE(hostPeer->channelLabels().size() > 0); // the order stays for diagnostics
    EXPECT_EQ(hostPeer->channel("control-reliable"), nullptr);
}

TEST_F(PeerPair, ControlChannelLossIsReportedAsTransportLoss) {
    make();
    std::vector<PeerTransportLoss> losses;
    viewerPeer->onTransportFailure = [&](const std::string& text, PeerTransportLoss l) {
        EXPECT_EQ(text, "원격 기기가 연결을 종료했습니다.");
        losses.push_back(l);
    };
    ASSERT_TRUE(connect());
    // A vanished peer is not noticed by the stack; a closed channel is.
    hostPeer->channel("control-reliable")->close();
    ASSERT_TRUE(loop().runUntil([&] { return !losses.empty(); }, seconds(15)));
    EXPECT_EQ(losses[0], PeerTransportLoss::controlChannel);
    EXPECT_EQ(viewerPeer->recordedAttempt(), "control_channel_closed");
}

// Timer logic in virtual time; the two webrtcbin peers still run in real time.
struct PeerTimers : PeerPair {
    Platform::ScopedVirtualClock clock;
};

// webrtcbin 1.22 keeps its ICE credentials, so the watchdog's restarts at
// 12, 24 and 36 s cannot be made: none is offered or counted, and the peer
// still expires at 120 s with the diagnosis.
TEST_F(PeerTimers, HostClaimsNoRestartItCannotMakeAndExpiresAt120) {
    Platform::LogCapture logs;
    forwardICE = false; // descriptions pass, candidates do not: never connected
    make();
    hostPeer->createOffer(false);
    ASSERT_TRUE(loop().runUntil([&] { return hostPeer->remoteSet() && !hostPeer->creatingOffer(); }, seconds(10)));
    auto offers = [&] { return std::count(hostSignals.begin(), hostSignals.end(), "offer"); };
    EXPECT_EQ(offers(), 1);
    for (double at : {12.5, 36.5, 72.5}) {
        loop().advance(seconds(at - (at == 12.5 ? 0 : at == 36.5 ? 12.5 : 36.5)));
        loop().runUntil([] { return false; }, Platform::milliseconds(50));
        EXPECT_EQ(hostPeer->initialRestartCount(), 0) << at;
        EXPECT_EQ(offers(), 1) << at;
    }
    hostPeer->createOffer(true); // asked directly, as "restart" would
    EXPECT_FALSE(hostPeer->creatingOffer());
    EXPECT_TRUE(logs.contains("ice_restart_unavailable"));
    EXPECT_FALSE(hasStage(hostPeer->localStages(), "ice_restart"));
    loop().advance(seconds(120));
    EXPECT_TRUE(hostPeer->initialConnectionExpired());
    EXPECT_TRUE(viewerPeer->initialConnectionExpired());
    ASSERT_EQ(failures.size(), 2u);
    for (auto& f : failures) EXPECT_NE(f.find("상대 연결 정보 적용 후에도 120초 안에 직접 연결이 성립하지 않았어요."), std::string::npos) << f;
    EXPECT_FALSE(hostPeer->closed());
}

TEST_F(PeerTimers, NoRemoteDescriptionExpiresWithTheFirstText) {
    make();
    loop().advance(seconds(121));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].find("host: 120초 동안 상대 기기의 연결 정보를 받지 못했어요."), 0u) << failures[0];
    EXPECT_EQ(hostPeer->initialRestartCount(), 0); // no answer was applied
}

TEST_F(PeerTimers, HandCarriedPeersHaveNoWatchdog) {
    auto h = config(true);
    h.automaticICERecovery = false;
    auto v = config(false);
    v.automaticICERecovery = false;
    make(h, v);
    loop().advance(seconds(200));
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(hostPeer->initialConnectionExpired());
}

TEST_F(PeerTimers, RecoveryClaimsNoRestartAndTimesOutAfterEight) {
    make();
    ASSERT_TRUE(connect());
    std::vector<NativePeer::State> seen;
    std::vector<std::pair<std::string, PeerTransportLoss>> losses;
    hostPeer->onConnection = [&](NativePeer::State s) { seen.push_back(s); };
    hostPeer->onTransportFailure = [&](const std::string& t, PeerTransportLoss l) { losses.emplace_back(t, l); };
    // The stack's events, fed as it would report a dropped path.
    hostPeer->connectionStateChanged(NativePeer::State::disconnected);
    hostPeer->connectionStateChanged(NativePeer::State::disconnected);
    EXPECT_TRUE(hostPeer->recoveringConnection());
    EXPECT_TRUE(hostPeer->hasRecoveryTimer());
    loop().advance(seconds(1.0));
    auto& stages = hostPeer->localStages();
    EXPECT_FALSE(hasStage(stages, "ice_restart")) << "no restart the stack cannot make";
    loop().advance(seconds(6.9));
    EXPECT_TRUE(losses.empty());
    loop().advance(seconds(0.2));
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].second, PeerTransportLoss::recoveryTimeout);
    EXPECT_EQ(losses[0].first.find("화면 연결 복구 시간 초과 · "), 0u);
    EXPECT_FALSE(hostPeer->recoveringConnection());
    EXPECT_EQ(hostPeer->recordedAttempt(), "recovery_timeout");
    EXPECT_EQ(seen, (std::vector<NativePeer::State>{NativePeer::State::disconnected, NativePeer::State::disconnected}));
}

TEST_F(PeerTimers, ReconnectingWithinEightSecondsCancelsRecovery) {
    make();
    ASSERT_TRUE(connect());
    std::vector<NativePeer::State> seen;
    viewerPeer->onConnection = [&](NativePeer::State s) { seen.push_back(s); };
    bool lost = false;
    viewerPeer->onTransportFailure = [&](const std::string&, PeerTransportLoss) { lost = true; };
    viewerPeer->connectionStateChanged(NativePeer::State::disconnected);
    loop().advance(seconds(3));
    viewerPeer->connectionStateChanged(NativePeer::State::connected);
    EXPECT_FALSE(viewerPeer->hasRecoveryTimer());
    loop().advance(seconds(10));
    EXPECT_FALSE(lost);
    EXPECT_EQ(seen, (std::vector<NativePeer::State>{NativePeer::State::disconnected, NativePeer::State::connected}));
    auto& stages = viewerPeer->localStages();
    EXPECT_FALSE(hasStage(stages, "ice_restart")); // the viewer never restarts
}

TEST_F(PeerTimers, AfterAnnouncedEndAFailureIsPlain) {
    make();
    ASSERT_TRUE(connect());
    bool transportLoss = false;
    hostPeer->onTransportFailure = [&](const std::string&, PeerTransportLoss) { transportLoss = true; };
    hostPeer->announceSessionEnd();
    NativePeer::applicationWillTerminate(); // the host already announced; the viewer now does
    EXPECT_TRUE(hostPeer->expectedSessionEnd());
    ASSERT_TRUE(loop().runUntil([&] { return hostControl.size() == 1 && viewerControl.size() == 1; }, seconds(10)));
    EXPECT_TRUE(viewerControl[0].first.get<ControlMessage::SessionEnded>());
    EXPECT_TRUE(hostControl[0].first.get<ControlMessage::EndSession>());
    EXPECT_TRUE(viewerPeer->expectedSessionEnd()); // received with the bound id
    loop().runUntil([] { return false; }, seconds(0.3));
    EXPECT_EQ(hostControl.size(), 1u); // once each
    hostPeer->endTransport("gone", PeerTransportLoss::peerFailed);
    EXPECT_FALSE(transportLoss);
    EXPECT_EQ(failures.back(), "host: gone");
}

TEST_F(PeerPair, InputClockProbesAreAnsweredByTheHost) {
    auto h = config(true);
    h.inputClock = true;
    auto v = config(false);
    v.inputClock = true;
    make(h, v);
    ASSERT_TRUE(connect());
    EXPECT_FALSE(viewerPeer->inputClock().bounds);
    viewerPeer->statisticsTick();
    ASSERT_TRUE(loop().runUntil([&] { return viewerPeer->inputClock().bounds.has_value(); }, seconds(10)));
    auto stamp = viewerPeer->inputTimestampMS(0);
    EXPECT_NEAR(double(stamp), double(Platform::wallMilliseconds()), 1000.0);
    EXPECT_TRUE(hostControl.empty() && viewerControl.empty()); // clock traffic never reaches onControl
}

TEST_F(PeerPair, QualityGoesThroughSignallingWhenTheHostHasStreamTransports) {
    make();
    auto quality = ControlMessage::decode(bytes(R"({"quality":{"_0":"sill"}})"));
    viewerPeer->supportsZorvikStreamTransports = true;
    std::vector<std::string> kinds;
    viewerPeer->onSignal = [&](const std::string& kind, const Bytes& payload) {
        kinds.push_back(kind);
        hostPeer->handleSignal(kind, payload);
    };
    EXPECT_TRUE(viewerPeer->sendControl(quality, "control-reliable"));
    EXPECT_EQ(kinds, std::vector<std::string>{"sill-quality"});
    ASSERT_EQ(hostControl.size(), 1u);
    EXPECT_EQ(hostControl[0].first, quality);
    viewerPeer->supportsZorvikStreamTransports = false;
    EXPECT_FALSE(viewerPeer->sendControl(quality, "control-reliable")); // no open channel yet
    EXPECT_EQ(kinds.size(), 1u);
}

} // namespace

#include "Kaldrevian/Peer/PeerDemo.h"
TEST(PeerDemo, ConnectsAndCarriesAControlRoundTrip) {
    auto r = runPeerDemo(15);
    EXPECT_TRUE(r.connected) << r.failure.value_or("");
    EXPECT_FALSE(r.failure) << *r.failure;
}

TEST_F(PeerPair, HostPublishesServerReflexiveLinesForMappedCandidates) {
    Testing::FakeNATGateway gateway;
    Testing::FakeNATGateway::Answer answer;
    answer.externalPort = 62000;
    gateway.setAnswer(answer);
    Platform::Net::PortMapping::overrideGateway(Platform::Net::PortMappingGateway{"127.0.0.1", gateway.port()});
    make();
    ASSERT_TRUE(connect());
    // Private host candidates are text given here; their interface is injected.
    hostPeer->configurePortMapping = [](ZorvikStreamICEPortMapping& m) {
        m.interfaceForAddress = [](std::uint32_t a) -> std::optional<std::uint32_t> {
            if (a == (192u << 24 | 168u << 16 | 1u << 8 | 20u)) return 7;
            return std::nullopt;
        };
    };
    std::vector<ICEPayload> published;
    hostPeer->onSignal = [&](const std::string& kind, const Bytes& payload) {
        if (kind == "ice") {
            auto ice = ICEPayload::decode(payload);
            if (ice.sdp.find(" typ srflx ") != std::string::npos) published.push_back(ice);
        }
    };
    std::string ufrag;
    for (auto& l : hostPeer->mappingLocalCredentials())
        if (l.rfind("a=ice-ufrag:", 0) == 0) ufrag = l.substr(12);
    ASSERT_FALSE(ufrag.empty());

    hostPeer->mapGatheredCandidate("candidate:9 1 udp 2122260223 192.168.1.20 50123 typ host ufrag stale", "0", 0);
    EXPECT_FALSE(hostPeer->portMapping()) << "a candidate of other credentials makes no mapping";
    hostPeer->mapGatheredCandidate("candidate:9 1 udp 2122260223 192.168.1.20 50123 typ host generation 0 ufrag " + ufrag, "0", 0);
    ASSERT_TRUE(hostPeer->portMapping());
    ASSERT_TRUE(loop().runUntil([&] { return !published.empty(); }, seconds(5)));
    EXPECT_EQ(published[0].sdp, "candidate:vm9 1 udp 1686052607 93.184.216.34 62000 typ srflx raddr 192.168.1.20 rport 50123 generation 0 ufrag " + ufrag);
    EXPECT_EQ(published[0].mid, "0");
    EXPECT_EQ(published[0].line, 0);

    // Closing stops the mapping: the router sees the release.
    hostPeer->close();
    EXPECT_TRUE(gateway.waitFor([](const auto& s) { return !s.empty() && s.back().lifetime == 0 && s.back().internalPort == 50123; }));
    Platform::Net::PortMapping::overrideGateway(std::nullopt);
}
