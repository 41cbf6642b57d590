// The peer's own-stream wiring, presentations and mode switches on single
// peers; the stream's channel is a double where the timing rules need one.
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "testing/StreamChannelDouble.h"
#include <gtest/gtest.h>
#include <algorithm>

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;

namespace {

// Settings for a peer that starts in own-stream mode with game mode on. Passing them as
// initialZorvikStream is what makes the connection count as direct, which later mode switches
// depend on.
SessionPeerConfiguration streamConfig(bool host, ZorvikStreamTransport transport = ZorvikStreamTransport::webRTC) {
    QualitySettings initial;
    initial.fps = 30;
    initial.bitrate = 8'000'000;
    initial.zorvikStreamMode = true;
    initial.zorvikStreamTransport = transport;
    initial.gameMode = true;
    SessionPeerConfiguration c;
    c.host = host;
    c.initialZorvikStream = initial;
    return c;
}

ZorvikStreamOffer offerFor(const std::string& track) {
    // Each call draws a new ID, so two offers for the same track are still different offers. A
    // test that needs the same offer twice has to keep the returned value.
    ZorvikStreamOffer o;
    o.id = UUID::random();
    o.port = 4000;
    o.serverFingerprint = Bytes(32, 9);
    o.trackID = track;
    o.transport = ZorvikStreamTransport::webRTC;
    o.directOnly = true;
    return o;
}

// Owns the peers a test creates, so that they are closed even when an ASSERT ends the test early,
// and captures the log lines that count searches.
struct OwnStream : ::testing::Test {
    std::vector<std::shared_ptr<NativePeer>> peers;
    Platform::LogCapture logs;

    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        // This switch is process-wide. The suite turns it off again at its end because
        // OffByDefaultExceptOverTCP asserts that it is off.
        setOwnStreamSessions(true);
    }
    static void TearDownTestSuite() { setOwnStreamSessions(false); }
    void TearDown() override {
        // Peers are closed while the fixture still holds them; the drain afterwards runs what
        // closing posted to the main loop, so it does not spill into the next test.
        for (auto& p : peers) p->close();
        peers.clear();
        loop().drain();
    }
    std::shared_ptr<NativePeer> make(const SessionPeerConfiguration& c) {
        auto p = NativePeer::create(c);
        peers.push_back(p);
        return p;
    }
    // Counts matching lines, not matches: a line that contains the text twice adds one.
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (auto& line : logs.lines()) n += line.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(OwnStream, ConstructionFromTheInitialStreamSettings) {
    auto viewer = make(streamConfig(false));
    EXPECT_TRUE(viewer->zorvikStreamMode());
    EXPECT_TRUE(viewer->gameMode());
    ASSERT_TRUE(viewer->zorvikStream());
    EXPECT_FALSE(viewer->zorvikStream()->host);
    {
        // The stream's fields are guarded by its own lock, so the test takes it before reading
        // identity.
        std::lock_guard guard(viewer->zorvikStream()->lock);
        EXPECT_TRUE(viewer->zorvikStream()->identity) << "a viewer in stream mode holds a client identity";
    }
    auto host = make(streamConfig(true));
    EXPECT_TRUE(host->zorvikStreamHostNegotiated());
    EXPECT_TRUE(host->zorvikStream()->host);
    // The engine's own transports carry the stream channel.
    EXPECT_TRUE(host->channel("sill-hevc"));
    // A peer without stream settings still has a stream object; applyQualityDecision relies on
    // that when it calls setGameMode in either mode.
    auto plain = make(SessionPeerConfiguration{});
    EXPECT_FALSE(plain->zorvikStreamMode());
    EXPECT_TRUE(plain->zorvikStream());
}

TEST_F(OwnStream, TheHostSignalsOnlyAnOfferForItsOwnTrack) {
    auto host = make(streamConfig(true));
    std::vector<std::pair<std::string, Bytes>> signals;
    host->onSignal = [&](const std::string& kind, const Bytes& payload) { signals.emplace_back(kind, payload); };
    // This host is negotiated, so the foreign track ID is the one reason for its silence.
    host->publishZorvikStreamOffer(offerFor("screen-another"));
    EXPECT_TRUE(signals.empty());
    auto own = offerFor(host->videoTrackID());
    host->publishZorvikStreamOffer(own);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].first, "sill-offer");
    EXPECT_EQ(ZorvikStreamOffer::decode(signals[0].second), own);
    // Not before the viewer's client fingerprint: a host that was never negotiated stays silent.
    auto unnegotiated = make(SessionPeerConfiguration{true});
    unnegotiated->onSignal = host->onSignal;
    // The offer names the peer's own track, which leaves the missing negotiation as the reason it
    // is not sent. Both peers share one callback, so a count still at 1 covers them together.
    unnegotiated->publishZorvikStreamOffer(offerFor(unnegotiated->videoTrackID()));
    EXPECT_EQ(signals.size(), 1u);
}

TEST_F(OwnStream, TheSameOfferBySignalAndByChannelStartsOnePresentation) {
    auto viewer = make(streamConfig(false));
    std::vector<std::string> starts;
    viewer->onZorvikStreamStart = [&](const std::string& track) { starts.push_back(track); };
    auto offer = offerFor("screen-1");
    // The same offer arrives twice, once per route. Its ID is unchanged, so the second arrival
    // must neither call the start handler nor log the offer phase again.
    viewer->handleSignal("sill-offer", offer.encode());
    viewer->receiveChannelMessage(ControlMessage{ControlMessage::ZorvikStreamOffer{offer}}.encode(), "control-reliable");
    EXPECT_EQ(starts, std::vector<std::string>{"screen-1"});
    EXPECT_EQ(viewer->zorvikStreamViewerTrack(), "screen-1");
    EXPECT_EQ(viewer->zorvikStreamViewerOfferID(), offer.id);
    EXPECT_TRUE(viewer->zorvikStreamPresentationPending());
    EXPECT_EQ(count("zorvikStream_startup phase=offer mode=webRTC"), 1u);

    // An offer on the pointer channel, or for another transport, is not taken.
    auto other = offerFor("screen-2");
    viewer->receiveChannelMessage(ControlMessage{ControlMessage::ZorvikStreamOffer{other}}.encode(), "pointer-fast");
    other.transport = ZorvikStreamTransport::tcp;
    viewer->receiveChannelMessage(ControlMessage{ControlMessage::ZorvikStreamOffer{other}}.encode(), "control-reliable");
    // The wrong transport is dropped silently on the control channel but throws when it comes as a
    // signal.
    EXPECT_THROW(viewer->handleSignal("sill-offer", other.encode()), TransportError);
    EXPECT_EQ(starts.size(), 1u);
    // A host never takes one.
    auto host = make(streamConfig(true));
    EXPECT_THROW(host->handleSignal("sill-offer", offerFor("screen-3").encode()), TransportError);
}

TEST_F(OwnStream, AFixedConfigurationReachesTheOwnerOnlyForThePendingRequest) {
    auto host = make(streamConfig(true));
    std::vector<ZorvikStreamFixedConfiguration> reports;
    host->onFixedHEVCConfiguration = [&](const ZorvikStreamFixedConfiguration& c) { reports.push_back(c); };
    auto pending = UUID::random();
    host->zorvikStreamFixedConfiguration({pending, true, 1280, 720, 30, 4'000'000});
    EXPECT_TRUE(reports.empty()) << "no request pending";
    // From here the request ID is what decides: the two calls below carry identical values apart
    // from it, and just the one matching the pending request reaches the owner.
    host->setFixedHEVCRequestID(pending);
    host->zorvikStreamFixedConfiguration({UUID::random(), true, 1280, 720, 30, 4'000'000});
    EXPECT_TRUE(reports.empty()) << "another request's configuration";
    host->zorvikStreamFixedConfiguration({pending, true, 1280, 720, 30, 4'000'000});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].requestID, pending);
}

TEST_F(OwnStream, EncoderPolicyQuestionsAreAnsweredFalseWithoutAnOpenOwner) {
    auto host = make(streamConfig(true));
    // This is the handler the peer installed on its stream. Calling it directly plays the stream's
    // part, without an encoder or a connection.
    auto& ask = host->zorvikStream()->onEncoderPolicy;
    std::vector<bool> answers;
    auto answer = [&](bool applied) { answers.push_back(applied); };
    // Even with nobody to decide, the question gets an answer, so the asking side is not left
    // waiting for its callback.
    ask(false, {4'000'000, 30, 1}, answer);
    EXPECT_EQ(answers, std::vector<bool>{false}) << "no owner handler";
    std::vector<ZorvikStreamAdaptiveQuality::Output> asked;
    host->onZorvikStreamEncoderPolicy = [&](bool, const ZorvikStreamAdaptiveQuality::Output& o, std::function<void(bool)> done) {
        asked.push_back(o);
        done(true);
    };
    ask(false, {4'000'000, 30, 1}, answer);
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].bitrate, 4'000'000);
    host->close();
    // The owner's handler is still set and would say true. The false answer, with asked still at
    // one entry, shows that the closed peer declines without consulting it.
    ask(false, {4'000'000, 30, 1}, answer);
    EXPECT_EQ(answers, (std::vector<bool>{false, true, false})) << "a closed peer declines";
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(OwnStream, ViewerModeSwitches) {
    auto viewer = make(streamConfig(false));
    // Each real mode or transport change ends the current presentation once, so this counter shows
    // which calls did work: 1 after switching off, 2 after switching on, 3 after changing
    // transport.
    int ends = 0;
    viewer->onZorvikStreamEnd = [&] { ++ends; };
    std::vector<std::string> failures;
    viewer->onFailure = [&](const std::string& t) { failures.push_back(t); };

    viewer->setZorvikStreamMode(false, ZorvikStreamTransport::webRTC);
    EXPECT_FALSE(viewer->zorvikStreamMode());
    EXPECT_FALSE(viewer->gameMode());
    EXPECT_EQ(ends, 1);
    // Off while off clears game mode and nothing else.
    viewer->setZorvikStreamMode(false, ZorvikStreamTransport::tcp);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(viewer->zorvikStreamTransport(), ZorvikStreamTransport::webRTC);

    // On twice with one transport: the work once.
    viewer->setZorvikStreamMode(true, ZorvikStreamTransport::webRTC);
    EXPECT_TRUE(viewer->zorvikStreamMode());
    EXPECT_TRUE(viewer->zorvikStreamPresentationPending());
    EXPECT_EQ(ends, 2);
    // The epoch identifies a presentation. It must survive a repeated request and change when the
    // transport does, so that work belonging to the old presentation can be told apart.
    const auto epoch = viewer->zorvikStreamPresentationEpoch();
    viewer->setZorvikStreamMode(true, ZorvikStreamTransport::webRTC);
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(viewer->zorvikStreamPresentationEpoch(), epoch);

    // Another transport while on: a reset and a new presentation.
    viewer->handleSignal("sill-offer", offerFor("screen-1").encode());
    ASSERT_TRUE(viewer->zorvikStreamViewerTrack());
    viewer->setZorvikStreamMode(true, ZorvikStreamTransport::tcp);
    EXPECT_EQ(ends, 3);
    EXPECT_EQ(viewer->zorvikStreamTransport(), ZorvikStreamTransport::tcp);
    EXPECT_NE(viewer->zorvikStreamPresentationEpoch(), epoch);
    EXPECT_FALSE(viewer->zorvikStreamViewerTrack());
    EXPECT_FALSE(viewer->zorvikStreamViewerOfferID());
    EXPECT_TRUE(failures.empty());

    // A viewer without a direct stream setting cannot switch on.
    auto plain = make(SessionPeerConfiguration{});
    // Both viewers report into the same list. It was empty just above, so the single entry below
    // must come from this one.
    plain->onFailure = viewer->onFailure;
    plain->setZorvikStreamMode(true, ZorvikStreamTransport::webRTC);
    EXPECT_FALSE(plain->zorvikStreamMode());
    EXPECT_EQ(failures, std::vector<std::string>{"추천 모드로 다시 연결해 주세요."});
}

TEST_F(OwnStream, RenderedFramesLogTheStartupOncePerPresentation) {
    auto viewer = make(streamConfig(false));
    viewer->noteRenderedFrame("screen-1"); // before any offer: the first-frame stage only
    EXPECT_TRUE(viewer->loggedFirstFrame());
    EXPECT_EQ(count("phase=first_frame"), 0u);
    // The offer makes the presentation pending for this track. Until a frame of that very track is
    // rendered, frames of other tracks leave it pending.
    viewer->handleSignal("sill-offer", offerFor("screen-1").encode());
    viewer->noteRenderedFrame("screen-other");
    EXPECT_TRUE(viewer->zorvikStreamPresentationPending());
    viewer->noteRenderedFrame("screen-1");
    // The first matching frame ended the pending state, so this one must not log a second
    // first-frame line.
    viewer->noteRenderedFrame("screen-1");
    EXPECT_FALSE(viewer->zorvikStreamPresentationPending());
    EXPECT_EQ(count("zorvikStream_startup phase=first_frame mode=webRTC"), 1u);
    // A new presentation logs again.
    viewer->beginZorvikStreamPresentation("screen-1", true);
    viewer->noteRenderedFrame("screen-1");
    EXPECT_EQ(count("zorvikStream_startup phase=first_frame mode=webRTC"), 2u);
}

TEST_F(OwnStream, HostStreamClientAndAdvancedVideoOutsideStreamMode) {
    auto host = make(SessionPeerConfiguration{true});
    // The fingerprint must be exactly 32 bytes long to negotiate the host; the transport is taken
    // without regard to that check.
    host->setZorvikStreamClient(Bytes(31, 1), ZorvikStreamTransport::udp);
    EXPECT_FALSE(host->zorvikStreamHostNegotiated()) << "a 31-byte fingerprint is ignored";
    EXPECT_EQ(host->zorvikStreamTransport(), ZorvikStreamTransport::udp) << "the transport is stored anyway";
    host->setZorvikStreamClient(Bytes(32, 1), ZorvikStreamTransport::webRTC);
    EXPECT_TRUE(host->zorvikStreamHostNegotiated());
    EXPECT_EQ(host->zorvikStreamClientFingerprint(), Bytes(32, 1));

    std::vector<MacAdvancedVideoResult> answers;
    // The request passes true, yet the answer turns everything down, since this host is not in
    // own-stream mode. It arrives before the call returns, so the test does not run the loop.
    host->applyAdvancedVideoRequest(true, std::nullopt, false, [&](MacAdvancedVideoResult r) { answers.push_back(r); });
    ASSERT_EQ(answers.size(), 1u) << "answered at once";
    EXPECT_EQ(answers[0].status, "unavailable");
    EXPECT_FALSE(answers[0].prioritizeSpeed);
    EXPECT_FALSE(answers[0].queueTuning);
    EXPECT_FALSE(answers[0].diagnostics);
}

TEST_F(OwnStream, HostCaptureFollowsTheStreamMode) {
    auto host = make(SessionPeerConfiguration{true});
    auto stream = host->zorvikStream();
    auto allowed = [&] {
        std::lock_guard guard(stream->lock);
        return stream->captureAllowed;
    };
    // Negotiates the host, so applyQualityDecision gets past its first refusal and reaches the
    // check for a direct connection, whose message is expected below.
    host->setZorvikStreamClient(Bytes(32, 1), ZorvikStreamTransport::webRTC);
    auto decision = QualityDecision::defaults(QualityProfile::zorvikStream);
    decision.zorvikStreamMode = true;
    std::vector<std::string> failures;
    host->onFailure = [&](const std::string& t) { failures.push_back(t); };
    host->applyQualityDecision(decision, 1280, 720);
    EXPECT_EQ(failures, std::vector<std::string>{"추천 모드로 다시 연결해 주세요."}) << "no direct stream setting";
    EXPECT_FALSE(allowed());

    auto direct = make(streamConfig(true));
    auto s = direct->zorvikStream();
    // Noted before the decision, to show that granting capture keeps the reference revision and
    // that withdrawing it is what replaces the revision.
    UUID revision;
    {
        std::lock_guard guard(s->lock);
        revision = s->referenceRevision;
    }
    direct->applyQualityDecision(decision, 1280, 720);
    {
        std::lock_guard guard(s->lock);
        EXPECT_TRUE(s->captureAllowed);
        EXPECT_EQ(s->referenceRevision, revision);
    }
    // Forwarding off withdraws the permission and renews the reference revision.
    direct->setCaptureForwarding(false);
    {
        std::lock_guard guard(s->lock);
        EXPECT_FALSE(s->captureAllowed);
        EXPECT_NE(s->referenceRevision, revision);
    }
}

// The viewer's first-picture checks, in virtual time, with the stream's channel a double.
struct FirstPicture : OwnStream {
    // Time moves when a test advances it, so the 2 and 15 second checks run without real waiting.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<Testing::StreamChannelDouble> channel = std::make_shared<Testing::StreamChannelDouble>();
    std::shared_ptr<NativePeer> viewer;
    std::vector<std::string> statuses;
    int ready = 0;

    void SetUp() override {
        // Drops tasks left by earlier tests before a viewer exists, so they cannot run in the
        // middle of its timeline.
        loop().discardAll();
        viewer = make(streamConfig(false));
        viewer->onZorvikStreamStatus = [this](const std::string& t) { statuses.push_back(t); };
        viewer->onChannelReady = [this] { ++ready; };
    }
    void TearDown() override {
        OwnStream::TearDown();
        // The base closes the peers and drains the loop first; what is still queued after that,
        // such as later timers, is thrown away.
        loop().discardAll();
    }
    // Takes an offer and lets the engine become ready on the double.
    bool present() {
        // The offer comes first because it is what starts the presentation; the double is attached
        // afterwards to take the place of a real channel. The result is false if the ready
        // callback does not come in time.
        viewer->handleSignal("sill-offer", offerFor("screen-1").encode());
        viewer->zorvikStream()->rtc->attach(channel);
        return loop().runUntil([&] { return ready > 0; }, seconds(10));
    }
    std::size_t keyframeRequests() {
        // Sends pass through the engine's queue, so it is drained before the double's list is
        // read; otherwise a request just made could be missed.
        viewer->zorvikStream()->rtc->drainQueue();
        std::lock_guard lock(channel->mutex);
        std::size_t n = 0;
        // Messages start with an epoch prefix and the kind byte follows it. The size test keeps
        // the index within bounds for a message that is nothing but the prefix.
        for (auto& m : channel->sent)
            if (m.size() > ZorvikStreamRTCTransport::epochSize && m[ZorvikStreamRTCTransport::epochSize] == ZorvikStreamKind::keyFrameRequest) ++n;
        return n;
    }
    // Runs the engine's hops, then the main loop's virtual time.
    void advance(double s) {
        // The engine's queued work runs before time moves, so that the timers it starts are
        // measured from the present moment.
        viewer->zorvikStream()->rtc->drainQueue();
        loop().advance(seconds(s));
        // The condition is never true, so this runs for its full 50 ms and picks up late hops.
        // That is why advance(0) is still useful.
        loop().runUntil([] { return false; }, Platform::milliseconds(50));
    }
};

TEST_F(FirstPicture, KeyframeAtTwoSecondsStatusAndRecoveryAtFifteen) {
    struct Case {
        const char* name;
        std::optional<double> renderedAt;
        std::size_t laterKeyframes; // after the one the ready state asks for
        bool status;
    };
    // A frame at 1 s comes before both checks, so nothing more is sent. At 5 s the 2 s check has
    // already asked for one keyframe, but the 15 s check finds a picture. With no frame both
    // checks ask, giving two, and the status text appears once.
    const Case cases[] = {{"within 2 s", 1.0, 0, false}, {"between 2 and 15 s", 5.0, 1, false}, {"never", std::nullopt, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new viewer, so the fixture is rebuilt by hand. The first round
        // discards the viewer that the framework's SetUp made, and the framework's own TearDown
        // closes the last one.
        TearDown();
        // A new double starts with an empty list of sent messages. It is replaced before present
        // attaches it.
        channel = std::make_shared<Testing::StreamChannelDouble>();
        statuses.clear();
        ready = 0;
        SetUp();
        ASSERT_TRUE(present());
        advance(0);
        // The baseline is taken after ready, so the requests made at that point do not count as
        // later ones.
        const auto atReady = keyframeRequests();
        EXPECT_GE(atReady, 1u) << "the ready state asks for a keyframe";
        double t = 0;
        if (c.renderedAt) {
            advance(*c.renderedAt);
            t = *c.renderedAt;
            viewer->noteRenderedFrame("screen-1");
        }
        // Brings the total to 16 s, just past the second check: with a frame at 5 s, 11 s remain;
        // without one, the full 16.
        advance(16.0 - t);
        EXPECT_EQ(keyframeRequests() - atReady, c.laterKeyframes);
        // The engine's own status lines share the callback.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "연결됐어요. 첫 화면을 기다리고 있어요. 원하면 연결을 종료할 수 있어요."),
                  c.status ? 1 : 0);
    }
}

TEST_F(FirstPicture, DuringAWebRTCRecoveryTheConnectedStateRunsTheReadyStep) {
    ASSERT_TRUE(present());
    EXPECT_EQ(ready, 1);
    // The path has to be connected once before the drop, so that the disconnect counts as a
    // recovery and not as a first attempt.
    viewer->connectionStateChanged(Platform::WebRTC::PeerConnectionState::connected);
    viewer->connectionStateChanged(Platform::WebRTC::PeerConnectionState::disconnected);
    EXPECT_TRUE(viewer->recoveringConnection());
    viewer->zorvikStreamReady();
    EXPECT_EQ(ready, 1) << "ignored while the WebRTC path recovers";
    // Stands in for the ready call that was ignored during the recovery: the counter goes from 1
    // to 2, and the recovery flag and timer are cleared.
    viewer->connectionStateChanged(Platform::WebRTC::PeerConnectionState::connected);
    EXPECT_EQ(ready, 2);
    EXPECT_FALSE(viewer->recoveringConnection());
    EXPECT_FALSE(viewer->hasRecoveryTimer());
}

// Until a process switches own-stream sessions on, initial stream settings
// for the data channels or UDP leave a peer on WebRTC video; TCP starts the
// own stream.
TEST(OwnStreamSessions, OffByDefaultExceptOverTCP) {
    // The test checks the default itself, so it stops at once if an earlier suite has left the
    // switch on.
    ASSERT_FALSE(ownStreamSessions());
    for (auto transport : {ZorvikStreamTransport::webRTC, ZorvikStreamTransport::udp}) {
        auto host = NativePeer::create(streamConfig(true, transport));
        EXPECT_FALSE(host->zorvikStreamMode()) << int(transport);
        EXPECT_FALSE(host->zorvikStreamDirectConnection());
        // A host sender with an enabled track shows that the peer really fell back to WebRTC
        // video, and did not just drop the stream settings.
        ASSERT_TRUE(host->sender());
        EXPECT_TRUE(host->sender()->trackEnabled());
        host->close();
    }
    // The switch is still off here, so the transport alone makes the difference.
    auto host = NativePeer::create(streamConfig(true, ZorvikStreamTransport::tcp));
    EXPECT_TRUE(host->zorvikStreamMode());
    EXPECT_TRUE(host->zorvikStreamDirectConnection());
    EXPECT_EQ(host->zorvikStreamTransport(), ZorvikStreamTransport::tcp);
    host->close();
    // These peers are not held by the fixture, so the test itself runs what closing them posted to
    // the loop.
    loop().drain();
}

} // namespace
