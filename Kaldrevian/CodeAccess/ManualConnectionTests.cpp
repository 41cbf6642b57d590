#include "Kaldrevian/CodeAccess/ManualConnection.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Crypto.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Phase = ManualPacket::AccountProof::Phase;

// Stands in for the WebRTC peer (the through-the-room tests use real peers):
// records the signals the session hands it.
class RecordingPeer : public SessionPeer {
public:
    std::vector<std::string> kinds;
    void bindSession(const UUID&) override {}
    void createOffer(bool) override {}
    void handleSignal(const std::string& kind, ByteView) override { kinds.push_back(kind); }
    void setVideoEnabled(bool) override {}
    void close() override {}
    void recordConnectionAttempt(const std::string&) override {}
    std::string videoTrackID() const override { return ""; }
    bool isControlReady() const override { return false; }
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

} // namespace
} // namespace Kaldrevian
