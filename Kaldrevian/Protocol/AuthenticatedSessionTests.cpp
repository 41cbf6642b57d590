#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Platform/Core/Settings.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;

namespace {

// Stands in for the WebRTC peer, which needs GStreamer: records what the
// session asks of it.
class RecordingPeer : public SessionPeer {
public:
    SessionPeerConfiguration config;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, Bytes>> signals;
    bool failHandle = false;
    void bindSession(const UUID& id) override { calls.push_back("bind " + id.uuidString()); }
    void createOffer(bool restart) override { calls.push_back(restart ? "offer restart" : "offer"); }
    void handleSignal(const std::string& kind, ByteView payload) override {
        signals.emplace_back(kind, Bytes(payload.begin(), payload.end()));
        if (failHandle) throw Platform::Error("unusable payload");
    }
    void setVideoEnabled(bool e) override { calls.push_back(e ? "video on" : "video off"); }
    void close() override { calls.push_back("close"); }
    void recordConnectionAttempt(const std::string& cause) override { calls.push_back("attempt " + cause); }
    std::string videoTrackID() const override { return "video0"; }
    bool isControlReady() const override { return true; }
};

struct Side {
    std::shared_ptr<AuthenticatedSession> session;
    std::shared_ptr<RecordingPeer> peer;
    std::vector<SignalMessage> out;
    std::vector<std::string> failures;
};

void wire(Side& s) {
    s.session->peerFactory = [&s](const SessionPeerConfiguration& c) {
        s.peer = std::make_shared<RecordingPeer>();
        s.peer->config = c;
        return s.peer;
    };
    s.session->transmit = [&s](const SignalMessage& m) { s.out.push_back(m); };
    s.session->onFailure = [&s](const std::string& m) { s.failures.push_back(m); };
}

class SessionPair : public ::testing::Test {
protected:
    void SetUp() override {
        const UUID id = UUID::random();
        host.session = AuthenticatedSession::make(DeviceIdentity::load(true), id, true);
        viewer.session = AuthenticatedSession::make(DeviceIdentity::load(true), id, false);
        wire(host);
        wire(viewer);
    }
    void connect() {
        auto vh = viewer.session->localHello("viewer");
        auto hh = host.session->localHello("host");
        host.session->acceptRemoteHello(vh, std::nullopt, {}, true);
        viewer.session->acceptRemoteHello(hh, std::nullopt, {}, true);
    }
    // A body from the viewer to the host, signed by the viewer.
    SignedSignal viewerBody(std::uint64_t sequence, std::string kind = "offer", Bytes payload = {}) {
        SignalBody b;
        b.sessionID = host.session->sessionID;
        b.recipient = host.session->fingerprint();
        b.nonce = host.session->nonce;
        b.sequence = sequence;
        b.kind = std::move(kind);
        b.payload = std::move(payload);
        SignedSignal s;
        s.body = b.encode();
        s.signature = viewer.session->identity.sign(s.body);
        return s;
    }
    SignedSignal resign(SignalBody b) {
        SignedSignal s;
        s.body = b.encode();
        s.signature = viewer.session->identity.sign(s.body);
        return s;
    }
    Side host, viewer;
};

TEST_F(SessionPair, SendingBeforeAcceptanceDoesNothing) {
    viewer.session->send("offer", {});
    EXPECT_EQ(viewer.session->sent(), 0u);
    EXPECT_TRUE(viewer.out.empty());
    connect();
    viewer.session->send("offer", Platform::toBytes("x"));
    ASSERT_EQ(viewer.out.size(), 1u);
    auto body = SignalBody::decode(viewer.out[0].asSigned()->body);
    EXPECT_EQ(body.sequence, 1u);
    EXPECT_EQ(body.recipient, host.session->fingerprint());
    EXPECT_EQ(body.nonce, host.session->nonce); // the remote side's nonce
}

TEST_F(SessionPair, SendingWithoutTransmitUsesTheNumber) {
    connect();
    viewer.session->transmit = nullptr;
    viewer.session->send("offer", {});
    EXPECT_EQ(viewer.session->sent(), 1u);
    wire(viewer);
    viewer.session->send("offer", {});
    ASSERT_EQ(viewer.out.size(), 1u);
    EXPECT_EQ(SignalBody::decode(viewer.out[0].asSigned()->body).sequence, 2u);
}

TEST_F(SessionPair, HostCreatesPeerAndMakesFirstOffer) {
    connect();
    ASSERT_TRUE(host.peer && viewer.peer);
    EXPECT_EQ(host.peer->calls, (std::vector<std::string>{"bind " + host.session->sessionID.uuidString(), "offer"}));
    EXPECT_EQ(viewer.peer->calls, (std::vector<std::string>{"bind " + host.session->sessionID.uuidString()}));
    EXPECT_TRUE(host.peer->config.host);
    EXPECT_TRUE(host.peer->config.s2Deadline);
    EXPECT_TRUE(host.peer->supportsS2);
    EXPECT_TRUE(host.peer->supportsDirectUDPVideo);
    EXPECT_TRUE(host.session->remoteSupportsSessionModes());
}

TEST_F(SessionPair, PeerSignalsAreSignedAndPeerFailuresReported) {
    connect();
    host.peer->onSignal("offer", Platform::toBytes("sdp"));
    ASSERT_EQ(host.out.size(), 1u);
    auto s = *host.out[0].asSigned();
    viewer.session->receive(s.body, s.signature);
    ASSERT_EQ(viewer.peer->signals.size(), 1u);
    EXPECT_EQ(viewer.peer->signals[0].first, "offer");
    host.peer->onFailure("ice failed");
    EXPECT_EQ(host.failures, std::vector<std::string>{"ice failed"});
    EXPECT_EQ(host.peer->calls.back(), "attempt session_failure");
}

TEST_F(SessionPair, ReceiveChecksInOrder) {
    connect();
    const auto good = viewerBody(1);
    struct Case {
        const char* name;
        std::function<SignedSignal()> make;
        IdentityError::Kind expected;
    };
    std::vector<Case> cases{
        {"bad signature",
         [&] { auto s = good; s.signature[0] ^= 1; return s; }, IdentityError::Kind::invalidSignature},
        {"signed by another key",
         [&] { auto s = good; s.signature = host.session->identity.sign(s.body); return s; }, IdentityError::Kind::invalidSignature},
        {"other session",
         [&] { auto b = SignalBody::decode(good.body); b.sessionID = UUID::random(); return resign(b); }, IdentityError::Kind::wrongSession},
        {"other recipient",
         [&] { auto b = SignalBody::decode(good.body); b.recipient = viewer.session->fingerprint(); return resign(b); }, IdentityError::Kind::wrongSession},
        {"upper-case recipient",
         [&] {
             auto b = SignalBody::decode(good.body);
             for (auto& c : b.recipient) c = char(std::toupper(c));
             return resign(b);
         }, IdentityError::Kind::wrongSession},
        {"own nonce instead of the host's",
         [&] { auto b = SignalBody::decode(good.body); b.nonce = viewer.session->nonce; return resign(b); }, IdentityError::Kind::wrongSession},
        {"sequence 0", [&] { return viewerBody(0); }, IdentityError::Kind::wrongSession},
    };
    for (const auto& c : cases) {
        auto s = c.make();
        try {
            host.session->receive(s.body, s.signature);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const IdentityError& e) {
            EXPECT_EQ(e.kind(), c.expected) << c.name;
        }
        EXPECT_EQ(host.session->received(), 0u) << c.name;
    }
    EXPECT_TRUE(host.peer->signals.empty());
    host.session->receive(good.body, good.signature);
    EXPECT_EQ(host.session->received(), 1u);
}

TEST_F(SessionPair, ReceiveRefusedWithoutRemotePeerOrWhenClosed) {
    auto s = viewerBody(1);
    EXPECT_THROW(host.session->receive(s.body, s.signature), IdentityError); // no remote
    connect();
    host.session->close();
    EXPECT_EQ(host.peer->calls.back(), "close");
    EXPECT_EQ(host.session->peer(), nullptr);
    try {
        host.session->receive(s.body, s.signature);
        FAIL();
    } catch (const IdentityError& e) {
        EXPECT_EQ(e.kind(), IdentityError::Kind::wrongSession);
    }
    host.session->close(); // twice is harmless
    host.session->send("offer", {});
    EXPECT_TRUE(host.out.empty());
}

TEST_F(SessionPair, BodySizeLimit) {
    connect();
    // A body padded with trailing spaces to an exact size still verifies.
    auto padded = [&](std::uint64_t seq, size_t size) {
        auto s = viewerBody(seq);
        s.body.resize(size, ' ');
        s.signature = viewer.session->identity.sign(s.body);
        return s;
    };
    auto atLimit = padded(1, 192'000); // the limit of a signed body
    host.session->receive(atLimit.body, atLimit.signature);
    EXPECT_EQ(host.session->received(), 1u);
    auto over = padded(2, 192'001);
    try {
        host.session->receive(over.body, over.signature);
        FAIL();
    } catch (const IdentityError& e) {
        EXPECT_EQ(e.kind(), IdentityError::Kind::invalidSignature);
    }
    EXPECT_EQ(host.session->received(), 1u);
}

TEST_F(SessionPair, SequencesMayHaveGapsButNeverRepeat) {
    connect();
    for (std::uint64_t seq : {1, 5, 9}) {
        auto s = viewerBody(seq);
        host.session->receive(s.body, s.signature);
    }
    EXPECT_EQ(host.session->received(), 9u);
    for (std::uint64_t seq : {5, 9}) {
        auto s = viewerBody(seq);
        EXPECT_THROW(host.session->receive(s.body, s.signature), IdentityError);
    }
    EXPECT_EQ(host.session->received(), 9u);
    EXPECT_EQ(host.peer->signals.size(), 3u);
}

TEST_F(SessionPair, PingIsAnsweredWithPongAndPongDropped) {
    connect();
    host.out.clear();
    auto ping = viewerBody(3, "ping", Platform::toBytes("ignored"));
    host.session->receive(ping.body, ping.signature);
    EXPECT_EQ(host.session->received(), 3u);
    ASSERT_EQ(host.out.size(), 1u);
    auto pong = SignalBody::decode(host.out[0].asSigned()->body);
    EXPECT_EQ(pong.kind, "pong");
    EXPECT_TRUE(pong.payload.empty());
    EXPECT_EQ(pong.sequence, host.session->sent());
    auto viewerPong = viewerBody(4, "pong");
    host.session->receive(viewerPong.body, viewerPong.signature);
    EXPECT_TRUE(host.peer->signals.empty());
}

TEST_F(SessionPair, PeerFailureKeepsTheSequenceConsumed) {
    connect();
    host.peer->failHandle = true;
    auto s = viewerBody(2);
    EXPECT_THROW(host.session->receive(s.body, s.signature), Platform::Error);
    EXPECT_EQ(host.session->received(), 2u);
}

TEST_F(SessionPair, InSessionKinds) {
    connect();
    std::uint64_t seq = 0;
    for (const char* kind : {"offer", "answer", "ice", "sill-offer", "sill-quality"}) {
        auto s = viewerBody(++seq, kind);
        EXPECT_NO_THROW(host.session->receiveSessionSignal(s.body, s.signature)) << kind;
    }
    for (const char* kind : {"restart", "ping", "pong", "sill-start", "unknown"}) {
        auto s = viewerBody(++seq, kind);
        s.signature[0] ^= 1; // refused before any signature check
        try {
            host.session->receiveSessionSignal(s.body, s.signature);
            ADD_FAILURE() << kind;
        } catch (const IdentityError& e) {
            EXPECT_EQ(e.kind(), IdentityError::Kind::wrongSession) << kind;
        }
    }
    auto bad = viewerBody(++seq, "offer");
    bad.signature[1] ^= 1;
    try {
        host.session->receiveSessionSignal(bad.body, bad.signature);
        FAIL();
    } catch (const IdentityError& e) {
        EXPECT_EQ(e.kind(), IdentityError::Kind::invalidSignature);
    }
}

TEST_F(SessionPair, ScreenSharingKeepsOnlyAllowedFits) {
    connect();
    struct Case { std::int64_t w, h; bool enabled, kept; };
    for (auto c : std::vector<Case>{{1920, 1080, true, true}, {1080, 1920, true, false}, {20, 600, true, false},
                                    {9000, 100, true, false}, {1080, 1920, false, true}}) {
        host.session->setScreenSharing(true, DisplayFitSelection{c.w, c.h, c.enabled, std::nullopt});
        EXPECT_EQ(host.session->initialDisplayFit.has_value(), c.kept) << c.w << "x" << c.h;
    }
    host.session->setScreenSharing(false, std::nullopt);
    EXPECT_TRUE(host.session->filesOnly);
    EXPECT_FALSE(host.session->initialDisplayFit);
    EXPECT_EQ(host.peer->calls.back(), "video off");
}

TEST(SessionHelpers, HexDigest) {
    Platform::Crypto::Digest d{};
    d[0] = 0x00; d[1] = 0x0F; d[2] = 0xA0; d[3] = 0xFF;
    auto text = hexDigest(d);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 8), "000fa0ff");
    EXPECT_EQ(text.substr(8), std::string(56, '0'));
}

TEST(SessionHelpers, ConnectionCodes) {
    struct Case { const char* text; bool valid; };
    for (auto c : std::vector<Case>{{"123-456 7890", true}, {"12345678901", false}, {"12345abcde", false},
                                    {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9\xd9\xa0", false},
                                    {"12\xe3\x80\x80" "345\t67890\n", true}, {"", false}})
        EXPECT_EQ(isValidConnectionCode(c.text), c.valid) << c.text;
    EXPECT_EQ(normalizedConnectionCode("a-b\xc2\xa0" "c"), "abc");
}

TEST(SessionHelpers, ConfiguredRendezvousURLIsTextOnly) {
    Platform::InfoPlist::overrideMain(Platform::Json::parse(std::string_view(R"({"QuorrelixRendezvousURL":"https://r.example"})")));
    EXPECT_EQ(configuredRendezvousURL(), "https://r.example");
    Platform::InfoPlist::overrideMain(Platform::Json::parse(std::string_view(R"({"QuorrelixRendezvousURL":5})")));
    EXPECT_FALSE(configuredRendezvousURL());
    Platform::InfoPlist::overrideMain(Platform::Json::Value::object());
}

} // namespace
