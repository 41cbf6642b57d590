#include "Kaldrevian/CodeAccess/ManualConnection.h"

#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"

#include <deque>

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Phase = ManualPacket::AccountProof::Phase;

// Stands in for the WebRTC peer (the through-the-room tests use real peers):
// records the signals the session hands it.
class RecordingPeer : public SessionPeer {
public:
    std::vector<std::string> kinds;
    // The control channel: open or not, and whether a send is taken.
    bool controlOpen = false;
    bool sendSucceeds = true;
    std::vector<std::pair<std::string, ControlMessage>> controls;
    bool sendControl(const ControlMessage& m, const std::string& label) override {
        controls.emplace_back(label, m);
        return sendSucceeds;
    }
    void bindSession(const UUID&) override {}
    void createOffer(bool) override {}
    void handleSignal(const std::string& kind, ByteView) override { kinds.push_back(kind); }
    void setVideoEnabled(bool) override {}
    void close() override {}
    void recordConnectionAttempt(const std::string&) override {}
    std::string videoTrackID() const override { return ""; }
    bool isControlReady() const override { return controlOpen; }
};

struct Side {
    std::shared_ptr<ManualConnection> c;
    std::shared_ptr<RecordingPeer> peer;
    std::vector<std::string> failures;
    std::vector<std::string> outputs;
    std::shared_ptr<void> subscription;
};

class ManualConnectionTest : public ::testing::Test {
protected:
    // Timers and the bootstrap deadline run in virtual time.
    Platform::ScopedVirtualClock clock;
    std::int64_t wall = 10'000;
    Side host, viewer;
    void SetUp() override {
        for (Side* s : {&host, &viewer}) {
            s->c = ManualConnection::make(s == &host, DeviceIdentity::load(true), {}, [this] { return wall; });
            s->c->setAutomaticExchange(true);
            s->c->peerFactory = [s](const SessionPeerConfiguration&) {
                s->peer = std::make_shared<RecordingPeer>();
                return s->peer;
            };
            s->c->onFailure = [s](const std::string& m) { s->failures.push_back(m); };
            s->subscription = s->c->subscribeOutput([s](const std::string& d) { s->outputs.push_back(d); });
        }
    }
    static void import(Side& to, const std::string& document) {
        to.c->handleBody(ManualPacket::read(document), to.c->host ? "Mac" : "iPhone");
    }
    // Start document to the host, the host's answer back: both sides pending.
    void meet() {
        viewer.c->begin("iPhone");
        import(host, viewer.c->output());
        import(viewer, host.c->output());
    }
    void approveBoth() {
        host.c->approvePending();
        viewer.c->approvePending();
    }
    // The host's peer produces a signal; it lands in the host's documents.
    void hostSignal(const std::string& kind) { host.peer->onSignal(kind, Platform::toBytes("{}")); }
};

TEST_F(ManualConnectionTest, StartDocumentsPendingAndFingerprints) {
    viewer.c->begin("iPhone");
    EXPECT_EQ(viewer.c->message, "① 이 시작 문서를 Mac에 전달하세요. 다른 앱에 잠깐 전환한 뒤 돌아올 수 있습니다.");
    auto start = ManualPacket::read(viewer.c->output()).body();
    EXPECT_FALSE(start.host);
    EXPECT_EQ(start.expiresAt, 10'900);
    EXPECT_TRUE(start.messages.empty());
    EXPECT_THROW(viewer.c->begin("again"), TransportError);

    import(host, viewer.c->output());
    EXPECT_EQ(host.c->sessionID(), start.hello.sessionID); // the host adopted the viewer's session
    EXPECT_EQ(host.c->expiresAt(), 10'900);
    EXPECT_EQ(host.c->pendingName(), "iPhone");
    EXPECT_EQ(host.c->pendingFingerprint(), hexDigest(Platform::Crypto::sha256(viewer.c->identity.publicKey())));
    EXPECT_EQ(host.c->message, "상대 기기에 표시된 지문과 아래 지문을 대조한 뒤 승인하세요.");
    ASSERT_FALSE(host.c->output().empty()); // the host's hello before approval
    import(viewer, host.c->output());
    ASSERT_TRUE(host.c->computeFingerprint());
    EXPECT_EQ(host.c->computeFingerprint()->size(), 20u);
    EXPECT_EQ(host.c->computeFingerprint(), viewer.c->computeFingerprint());
    EXPECT_TRUE(host.c->matchesPeerHello(start.hello));
    EXPECT_EQ(host.c->outgoingSummary(), "count=0 last=hello established=false");
}

TEST_F(ManualConnectionTest, RefusedBodies) {
    viewer.c->begin("iPhone");
    const std::string start = viewer.c->output();
    // Same role.
    auto other = ManualConnection::make(false, DeviceIdentity::load(true), {}, [this] { return wall; });
    EXPECT_THROW(other->handleBody(ManualPacket::read(start), "x"), IdentityError);
    // A host without a session takes only a body without messages.
    ManualPacket::Body withSignals = ManualPacket::read(start).body();
    withSignals.messages = {SignedSignal{Bytes(1, 1), Bytes(64, 2)}};
    EXPECT_THROW(host.c->handleBody(ManualPacket::read(ManualPacket::seal(withSignals, viewer.c->identity)), "Mac"),
                 IdentityError);
    EXPECT_FALSE(host.c->hasSession());
    import(host, start);
    // Another expiry than the adopted one.
    ManualPacket::Body later = ManualPacket::read(start).body();
    later.expiresAt += 1;
    EXPECT_THROW(host.c->handleBody(ManualPacket::read(ManualPacket::seal(later, viewer.c->identity)), "Mac"),
                 IdentityError);
    // Outside the window.
    wall = 10'900;
    EXPECT_THROW(import(host, start), ManualPacketTimeFailure);
}

TEST_F(ManualConnectionTest, BodiesMustBeSignedWithTheExpectedKey) {
    // A host told the viewer's key refuses a start document from another key, and nothing becomes pending.
    viewer.c->begin("iPhone");
    host.c->setExpectedPeerKey(Bytes(32, 9));
    EXPECT_THROW(import(host, viewer.c->output()), IdentityError);
    EXPECT_FALSE(host.c->pendingBody());
    host.c->setExpectedPeerKey(viewer.c->identity.publicKey());
    import(host, viewer.c->output());
    ASSERT_TRUE(host.c->pendingBody());
    // A viewer with an account host key refuses a host body from another key, proof or not.
    viewer.c->setAccountHostKey(Bytes(32, 8));
    EXPECT_THROW(import(viewer, host.c->output()), IdentityError);
    EXPECT_FALSE(viewer.c->pendingBody());
    viewer.c->setAccountHostKey(std::nullopt);
    viewer.c->setExpectedPeerKey(Bytes(32, 8));
    EXPECT_THROW(import(viewer, host.c->output()), IdentityError);
    viewer.c->setExpectedPeerKey(host.c->identity.publicKey());
    import(viewer, host.c->output());
    ASSERT_TRUE(viewer.c->pendingBody());
    approveBoth();
    EXPECT_EQ(host.c->remoteHello()->publicKey, viewer.c->identity.publicKey());
    EXPECT_EQ(viewer.c->remoteHello()->publicKey, host.c->identity.publicKey());
}

TEST_F(ManualConnectionTest, SignalsTravelInCumulativeDocuments) {
    meet();
    approveBoth();
    EXPECT_EQ(host.c->message, "직접 연결 주소를 모으고 있습니다…");
    ASSERT_TRUE(host.peer && viewer.peer);
    hostSignal("offer");
    hostSignal("ice");
    EXPECT_EQ(host.c->message, "② Mac 연결문서를 iPhone에 전달하세요.");
    EXPECT_EQ(host.c->outgoingSummary(), "count=2 last=ice established=false");
    const std::string doc = host.c->output();
    import(viewer, doc);
    EXPECT_EQ(viewer.peer->kinds, (std::vector<std::string>{"offer", "ice"}));
    EXPECT_EQ(viewer.c->message,
              "연결 정보를 적용했습니다. 직접 연결을 시도합니다. 연결이 안 되면 두 기기의 최신 문서를 다시 교환하세요.");
    import(viewer, doc); // the same document again applies nothing new
    EXPECT_EQ(viewer.peer->kinds.size(), 2u);
    viewer.peer->onSignal("answer", Platform::toBytes("{}"));
    EXPECT_EQ(viewer.c->message, "③ 최종 응답 문서를 Mac에 전달하세요. Mac이 가져오면 화면 연결을 시도합니다.");
    import(host, viewer.c->output());
    EXPECT_EQ(host.peer->kinds, std::vector<std::string>{"answer"});
}

TEST_F(ManualConnectionTest, ADocumentWithFallingSequencesIsRefusedWhole) {
    meet();
    approveBoth();
    hostSignal("offer");
    hostSignal("ice");
    auto body = ManualPacket::read(host.c->output()).body();
    std::swap(body.messages[0], body.messages[1]);
    EXPECT_THROW(viewer.c->handleBody(ManualPacket::read(ManualPacket::seal(body, host.c->identity)), "x"),
                 IdentityError);
    EXPECT_TRUE(viewer.peer->kinds.empty());
}

TEST_F(ManualConnectionTest, OutgoingSignalLimits) {
    meet();
    approveBoth();
    for (int i = 0; i < 256; ++i) hostSignal(i == 0 ? "offer" : "ice");
    EXPECT_TRUE(host.failures.empty());
    hostSignal("ice");
    EXPECT_EQ(host.failures, std::vector<std::string>{"연결 정보가 너무 많습니다. 새 테스트를 시작하세요."});
    EXPECT_TRUE(host.c->closed());

    // Established: cut to the newest, never a failure.
    viewer.c->markEstablished();
    for (int i = 0; i < 300; ++i) viewer.peer->onSignal(i == 0 ? "answer" : "ice", Platform::toBytes("{}"));
    EXPECT_TRUE(viewer.failures.empty());
    EXPECT_EQ(viewer.c->outgoing().size(), 64u);
}

TEST_F(ManualConnectionTest, AccountProofs) {
    const Bytes hostKey = host.c->identity.publicKey();
    viewer.c->setAccountHostKey(hostKey);
    viewer.c->begin("iPhone");
    auto proof = viewer.c->accountProof();
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->phase, Phase::request);
    EXPECT_EQ(proof->viewerNonce, *viewer.c->sessionNonce());
    EXPECT_EQ(ManualPacket::read(viewer.c->output()).body().accountProof, proof);

    ManualPacket::AccountProof challenge{Phase::challenge, hostKey, proof->viewerNonce, UUID::random()};
    struct Case {
        const char* name;
        ManualPacket::AccountProof proof;
    } ignored[] = {
        {"another nonce", {Phase::challenge, hostKey, UUID::random(), challenge.challenge}},
        {"no challenge", {Phase::challenge, hostKey, proof->viewerNonce, std::nullopt}},
        {"another host", {Phase::challenge, Bytes(32, 9), proof->viewerNonce, challenge.challenge}},
    };
    for (const auto& k : ignored) {
        viewer.c->acceptAccountChallenge(k.proof);
        EXPECT_EQ(viewer.c->accountProof()->phase, Phase::request) << k.name;
    }
    viewer.c->acceptAccountChallenge(challenge);
    ASSERT_EQ(viewer.c->accountProof()->phase, Phase::bound);
    EXPECT_EQ(viewer.c->accountProof()->challenge, challenge.challenge);
    EXPECT_EQ(ManualPacket::read(viewer.c->output()).body().accountProof->phase, Phase::bound);

    // A viewer whose host does not use proofs drops its request, but only for the host it expects.
    auto v2 = ManualConnection::make(false, DeviceIdentity::load(true), {}, [this] { return wall; });
    v2->setAccountHostKey(hostKey);
    v2->begin("iPhone");
    auto start = ManualPacket::read(v2->output()).body();
    start.accountProof.reset();
    auto stranger = ManualConnection::make(true, DeviceIdentity::load(true), {}, [this] { return wall; });
    stranger->handleBody(ManualPacket::read(ManualPacket::seal(start, v2->identity)), "Mac");
    EXPECT_THROW(v2->handleBody(ManualPacket::read(stranger->output()), "iPhone"), IdentityError);
    EXPECT_TRUE(v2->accountProof());
    EXPECT_FALSE(v2->pendingBody());
    auto h2 = ManualConnection::make(true, host.c->identity, {}, [this] { return wall; });
    h2->handleBody(ManualPacket::read(ManualPacket::seal(start, v2->identity)), "Mac");
    v2->handleBody(ManualPacket::read(h2->output()), "iPhone");
    EXPECT_FALSE(v2->accountProof());
}

TEST_F(ManualConnectionTest, CloseAndFailure) {
    meet();
    EXPECT_TRUE(host.c->rejectionDocument("account_auth_failed").starts_with("ZSM1:"));
    auto refusal = ManualPacket::read(host.c->rejectionDocument("account_auth_failed")).body();
    EXPECT_EQ(refusal.rejection, "account_auth_failed");
    EXPECT_TRUE(refusal.messages.empty());
    EXPECT_THROW(viewer.c->rejectionDocument("account_auth_failed"), TransportError);

    // The validity ends: an unestablished connection fails once.
    host.c->checkBootstrapDeadline(10'899);
    EXPECT_TRUE(host.failures.empty());
    host.c->checkBootstrapDeadline(10'900);
    EXPECT_EQ(host.failures,
              std::vector<std::string>{"연결 요청 시간이 만료됐어요. 컴퓨터의 연결 상태를 확인한 뒤 다시 시도해 주세요."});
    EXPECT_TRUE(host.c->closed());
    EXPECT_TRUE(host.c->output().empty());
    host.c->checkBootstrapDeadline(20'000);
    EXPECT_EQ(host.failures.size(), 1u);
    host.c->close();
    EXPECT_THROW(import(host, viewer.c->output()), TransportError);
    viewer.c->close();
    viewer.c->close();
    EXPECT_TRUE(viewer.failures.empty()); // close never reports
    EXPECT_THROW(viewer.c->approvePending(), TransportError);
}

// The owner is handed the session only after the hello was accepted, and
// before the peer made for it; a session that refuses the hello ends the
// connection with its text and hands the owner nothing.
TEST_F(ManualConnectionTest, TheSessionFollowsAnAcceptedHello) {
    std::vector<std::string> events;
    host.c->onSession = [&](const std::shared_ptr<AuthenticatedSession>& s, const std::string& name) {
        events.push_back(std::string("session ") + name + (s->remote() ? " accepted" : " unaccepted"));
    };
    host.c->onPeer = [&](const std::shared_ptr<SessionPeer>&) { events.push_back("peer"); };
    meet();
    host.c->approvePending();
    EXPECT_EQ(events, (std::vector<std::string>{"session iPhone accepted", "peer"}));
    EXPECT_FALSE(host.c->pendingFingerprint());
    EXPECT_TRUE(host.failures.empty());
}

TEST_F(ManualConnectionTest, AHelloTheSessionRefusesEndsTheConnectionAndHandsOverNoSession) {
    int sessions = 0, peers = 0;
    viewer.c->onSession = [&](const std::shared_ptr<AuthenticatedSession>&, const std::string&) { ++sessions; };
    viewer.c->onPeer = [&](const std::shared_ptr<SessionPeer>&) { ++peers; };
    // Accepting the hello throws: no peer can be made for it.
    viewer.c->peerFactory = [](const SessionPeerConfiguration&) -> std::shared_ptr<SessionPeer> {
        throw Platform::Error("화면 연결을 만들지 못했습니다.");
    };
    meet();
    ASSERT_TRUE(viewer.c->pendingFingerprint());
    EXPECT_THROW(viewer.c->approvePending(), Platform::Error);
    EXPECT_EQ(sessions, 0);
    EXPECT_EQ(peers, 0);
    EXPECT_TRUE(viewer.c->closed());
    EXPECT_EQ(viewer.failures, std::vector<std::string>{"화면 연결을 만들지 못했습니다."});
    EXPECT_THROW(viewer.c->approvePending(), TransportError);
}

} // namespace
} // namespace Kaldrevian

namespace Kaldrevian {
namespace {

using Platform::seconds;
Platform::RunLoop& mainLoop() { return Platform::MainActor::loop(); }

const char* const kExpired = "연결 요청 시간이 만료됐어요. 컴퓨터의 연결 상태를 확인한 뒤 다시 시도해 주세요.";

TEST_F(ManualConnectionTest, SignalsTakeTheControlChannelWhereThePeerLacksOwnStreamSupport) {
    meet();
    approveBoth();
    hostSignal("offer");
    const size_t documented = host.c->outgoing().size();
    host.peer->supportsZorvikStreamTransports = false;
    host.peer->controlOpen = true;
    hostSignal("ice");
    ASSERT_EQ(host.peer->controls.size(), 1u);
    EXPECT_EQ(host.peer->controls[0].first, "control-reliable");
    const auto* carried = host.peer->controls[0].second.get<ControlMessage::SessionSignal>();
    ASSERT_TRUE(carried);
    EXPECT_EQ(SignalBody::decode(carried->_0.body).kind, "ice");
    EXPECT_EQ(host.c->outgoing().size(), documented);
    // The own stream's descriptions always go into the documents.
    hostSignal("sill-offer");
    EXPECT_EQ(host.peer->controls.size(), 1u);
    EXPECT_EQ(host.c->outgoing().size(), documented + 1);
    // With own-stream support every signal goes into the documents.
    host.peer->supportsZorvikStreamTransports = true;
    hostSignal("ice");
    EXPECT_EQ(host.peer->controls.size(), 1u);
    EXPECT_EQ(host.c->outgoing().size(), documented + 2);
    // A control send that is not taken fails the connection with its text.
    host.peer->supportsZorvikStreamTransports = false;
    host.peer->sendSucceeds = false;
    hostSignal("ice");
    EXPECT_EQ(host.failures, std::vector<std::string>{"모니터 변경의 연결 정보를 보내지 못했습니다. 다시 연결하세요."});
    EXPECT_TRUE(host.c->closed());
}

TEST_F(ManualConnectionTest, ARenewedExpiryPassesAnApprovedOwnStreamSideEstablishedOrNot) {
    // The viewer, established with an own-stream peer, renews its expiry on every
    // document; the host takes the renewed one when its peer has the own stream,
    // also while it is not established yet: its own stream may get ready after
    // the viewer's, and refusing the document ended the session.
    struct Case {
        const char* name;
        bool established, ownStream, accepted;
    } cases[] = {
        {"negotiating", false, false, false},
        {"established without own stream", true, false, false},
        {"own stream, not established", false, true, true},
        {"established with own stream", true, true, true},
    };
    for (const auto& k : cases) {
        host = {};
        viewer = {};
        wall = 10'000;
        SetUp();
        meet();
        approveBoth();
        hostSignal("offer");
        import(viewer, host.c->output());
        viewer.peer->supportsZorvikStreamTransports = true;
        viewer.c->markEstablished();
        wall += 100;
        viewer.peer->onSignal("answer", Platform::toBytes("{}"));
        ASSERT_EQ(ManualPacket::read(viewer.c->output()).body().expiresAt, 10'000 + 100 + 900);
        host.peer->supportsZorvikStreamTransports = k.ownStream;
        if (k.established) host.c->markEstablished();
        if (k.accepted) {
            EXPECT_NO_THROW(import(host, viewer.c->output())) << k.name;
            EXPECT_EQ(host.peer->kinds, std::vector<std::string>{"answer"}) << k.name;
        } else {
            EXPECT_THROW(import(host, viewer.c->output()), IdentityError) << k.name;
            EXPECT_TRUE(host.peer->kinds.empty()) << k.name;
        }
    }
}

TEST_F(ManualConnectionTest, ExpiryIsScheduledAtTheEndOfValidityAndAtLeastOneSecondAhead) {
    struct Case {
        const char* name;
        std::int64_t wallAtScheduling; // begin sets expiresAt = 10'000 + 900
        double firesAfter;
    } cases[] = {
        {"900 s ahead", 10'000, 900},
        {"1 s ahead", 10'899, 1},
        {"at the end", 10'900, 1},
        {"in the past", 12'000, 1},
    };
    for (const auto& k : cases) {
        std::deque<std::int64_t> reads{10'000, k.wallAtScheduling};
        std::vector<std::string> failures;
        auto c = ManualConnection::make(false, DeviceIdentity::load(true), {}, [&] {
            std::int64_t v = reads.front();
            if (reads.size() > 1) reads.pop_front();
            return v;
        });
        c->onFailure = [&](const std::string& m) { failures.push_back(m); };
        c->begin("iPhone");
        EXPECT_TRUE(c->expiryRunning()) << k.name;
        mainLoop().advance(seconds(k.firesAfter - 0.01));
        EXPECT_TRUE(failures.empty()) << k.name;
        mainLoop().advance(seconds(0.02));
        EXPECT_EQ(failures, std::vector<std::string>{kExpired}) << k.name;
        EXPECT_TRUE(c->closed()) << k.name;
    }
    // With an account proof the bootstrap runs 900 s on the monotonic clock, whatever the wall clock says.
    std::vector<std::string> failures;
    wall = 10'000;
    auto c = ManualConnection::make(false, DeviceIdentity::load(true), {}, [this] { return wall; });
    c->setAccountHostKey(Bytes(32, 7));
    c->onFailure = [&](const std::string& m) { failures.push_back(m); };
    c->begin("iPhone");
    wall += 5'000;
    mainLoop().advance(seconds(899.9));
    EXPECT_TRUE(failures.empty());
    mainLoop().advance(seconds(0.2));
    EXPECT_EQ(failures, std::vector<std::string>{kExpired});
}

TEST_F(ManualConnectionTest, EstablishmentStopsExpiryAndTheConnectionTimeout) {
    meet();
    approveBoth();
    EXPECT_TRUE(host.c->expiryRunning());
    EXPECT_TRUE(host.c->connectionTimeoutRunning());
    host.c->markEstablished();
    EXPECT_FALSE(host.c->expiryRunning());
    EXPECT_FALSE(host.c->connectionTimeoutRunning());
    mainLoop().advance(seconds(1000));
    EXPECT_TRUE(host.failures.empty());
    EXPECT_FALSE(host.c->closed());
    // The other side was never established: its negotiation times out at 180 s.
    EXPECT_EQ(viewer.failures,
              std::vector<std::string>{"연결 협상 시간 초과 · 서명된 연결 정보 생성: 없음 / 검증 후 수신: 없음 / 직접 연결 전용 · "
                                       "영상 중계 미사용"});
}

TEST_F(ManualConnectionTest, TheNegotiationTimesOutAfter180SecondsWithTheCandidateSummary) {
    meet();
    approveBoth();
    hostSignal("offer");
    hostSignal("ice");
    import(viewer, host.c->output());
    viewer.peer->onSignal("answer", Platform::toBytes("{}"));
    import(host, viewer.c->output());
    mainLoop().advance(seconds(179.9));
    EXPECT_TRUE(host.failures.empty());
    mainLoop().advance(seconds(0.2));
    EXPECT_EQ(host.failures, std::vector<std::string>{"연결 협상 시간 초과 · 서명된 연결 정보 생성: offer, ice / 검증 후 수신: "
                                                      "answer / 직접 연결 전용 · 영상 중계 미사용"});
    EXPECT_EQ(viewer.failures, std::vector<std::string>{"연결 협상 시간 초과 · 서명된 연결 정보 생성: answer / 검증 후 수신: "
                                                        "offer, ice / 직접 연결 전용 · 영상 중계 미사용"});
    EXPECT_FALSE(host.c->gatherTimeoutRunning());
    EXPECT_FALSE(host.c->expiryRunning());
}

TEST_F(ManualConnectionTest, GatheringCompletesOrIsGivenUpAfter20Seconds) {
    // A viewer of a version without the own stream: the host's peer has no recovery by documents.
    viewer.c->adjustHello = [](SignalHello& h) { h.supportsZorvikStreamTransports = false; };
    meet();
    approveBoth();
    EXPECT_FALSE(host.peer->hasRecoverySignaling);
    EXPECT_TRUE(viewer.peer->hasRecoverySignaling);
    EXPECT_TRUE(host.c->gatherTimeoutRunning());
    hostSignal("offer");
    const size_t published = host.outputs.size();
    mainLoop().advance(seconds(19.9));
    EXPECT_FALSE(host.c->gathered());
    mainLoop().advance(seconds(0.2));
    EXPECT_TRUE(host.c->gathered());
    EXPECT_EQ(host.outputs.size(), published + 1);
    EXPECT_EQ(host.c->message, "주소 탐색이 지연되고 있습니다. 현재 수집한 정보로 시도할 수 있습니다.");
    EXPECT_TRUE(host.failures.empty());

    // Gathering that completes in time republishes with the step text, and the later time-out does nothing.
    viewer.peer->onSignal("answer", Platform::toBytes("{}"));
    const size_t viewerPublished = viewer.outputs.size();
    viewer.peer->onGatheringComplete();
    EXPECT_TRUE(viewer.c->gathered());
    EXPECT_EQ(viewer.outputs.size(), viewerPublished + 1);
    EXPECT_EQ(viewer.c->message, "③ 최종 응답 문서를 Mac에 전달하세요. Mac이 가져오면 화면 연결을 시도합니다.");
}

TEST_F(ManualConnectionTest, AChallengeAfterTheBootstrapDeadlineChangesNothing) {
    const Bytes hostKey = host.c->identity.publicKey();
    viewer.c->setAccountHostKey(hostKey);
    viewer.c->begin("iPhone");
    const auto proof = *viewer.c->accountProof();
    clock->advance(seconds(900)); // the clock alone: the expiry timer has not run yet
    viewer.c->acceptAccountChallenge({Phase::challenge, hostKey, proof.viewerNonce, UUID::random()});
    EXPECT_EQ(viewer.c->accountProof()->phase, Phase::request);
}

TEST_F(ManualConnectionTest, ClosedConnectionsStayQuiet) {
    meet();
    approveBoth();
    host.c->close();
    EXPECT_FALSE(host.c->expiryRunning());
    EXPECT_FALSE(host.c->gatherTimeoutRunning());
    EXPECT_FALSE(host.c->connectionTimeoutRunning());
    host.c->close();
    // A released connection's timers and callbacks do nothing.
    auto peer = viewer.peer;
    std::weak_ptr<ManualConnection> gone = viewer.c;
    viewer.c.reset();
    EXPECT_TRUE(gone.expired());
    peer->onGatheringComplete();
    mainLoop().advance(seconds(1000));
    EXPECT_TRUE(host.failures.empty());
    EXPECT_TRUE(viewer.failures.empty());
}

TEST_F(ManualConnectionTest, DiagnosticSummaries) {
    EXPECT_EQ(host.c->candidateSummary(), "서명된 연결 정보 생성: 없음 / 검증 후 수신: 없음 / 직접 연결 전용 · 영상 중계 미사용");
    meet();
    approveBoth();
    struct Case {
        const char* kind;
        const char* summary;
    } cases[] = {
        {"offer", "count=1 last=offer established=false"},
        {"sill-offer", "count=2 last=sill-offer established=false"},
        {"sill-quality", "count=3 last=sill-quality established=false"},
        {"restart", "count=4 last=other established=false"},
        {"ice", "count=5 last=ice established=false"},
    };
    for (const auto& k : cases) {
        hostSignal(k.kind);
        EXPECT_EQ(host.c->outgoingSummary(), k.summary) << k.kind;
    }
    host.c->markEstablished();
    EXPECT_EQ(host.c->outgoingSummary(), "count=5 last=ice established=true");
    EXPECT_EQ(host.c->candidateSummary(),
              "서명된 연결 정보 생성: offer, ice, sill-offer / 검증 후 수신: 없음 / 직접 연결 전용 · 영상 중계 미사용");
}

} // namespace
} // namespace Kaldrevian
