/*
 * Exercises the viewer's signalling session in two ways: over a loopback connection to a scripted
 * host, and by direct calls with hand-built hellos and signed bodies. In the wired tests a message
 * goes from the host through the connection's onMessage into acceptHello or receive, and then to a
 * fake peer that records it. Exceptions on that path are turned into strings, so a test can wait
 * for them and compare them. The wired tests advance by running the main-actor loop until a
 * condition holds. The direct tests skip the loop and check return values, thrown types and
 * counters at once.
 */
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"

#include "testing/ScriptedWindowsHost.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;
using Testing::ScriptedWindowsHost;

namespace {

// The 30 seconds are a ceiling, not a delay: the wait ends as soon as the predicate holds.
bool pump(const std::function<bool()>& pred) { return loop().runUntil(pred, Platform::seconds(30)); }

// Stands in for the WebRTC peer, which is built on top of this session.
struct FakePeer : WindowsSessionPeer {
    // Holds accepted signals in order of arrival. A refused one leaves no entry, because refuse
    // runs, and throws, before the append.
    std::vector<std::pair<std::string, Bytes>> signals;
    std::string tag;
    // A count rather than a flag, so a test can tell one close from two.
    int closes = 0;
    std::function<void(const std::string&)> refuse; // throws for a kind
    void receiveSignal(const std::string& kind, const Bytes& payload) override {
        if (refuse) refuse(kind);
        signals.emplace_back(kind, payload);
    }
    void close() override { ++closes; }
    void setTag(const std::string& t) override { tag = t; }
};

// The function from make() keeps this object's address, so a Factory has to outlive the sessions
// built with it and must not move.
struct Factory {
    std::vector<WindowsPeerRequest> requests;
    // A second owner of the latest peer: tests can still inspect it after the session has let go
    // of it.
    std::shared_ptr<FakePeer> peer;
    bool fail = false;
    WindowsSessionPeerFactory make() {
        return [this](const WindowsPeerRequest& r) -> std::shared_ptr<WindowsSessionPeer> {
            // Recorded before the failure check, so a creation that fails still counts as a
            // request.
            requests.push_back(r);
            if (fail) throw Platform::Error("peer_factory_failed");
            peer = std::make_shared<FakePeer>();
            return peer;
        };
    }
};

std::string lowerTag(const UUID& id) {
    std::string t = id.uuidString().substr(0, 8);
    // The cast matters because tolower is undefined for negative char values. An ID starting
    // "3F2504E0-" gives "3f2504e0".
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// A viewer wired as the controller wires it: session over the connection.
struct Wired {
    // Members are destroyed in reverse order, so the connection is released before the session,
    // and the session before the factory its peer function points to.
    ScriptedWindowsHost host;
    Factory factory;
    std::shared_ptr<AuthenticatedSession> session;
    std::shared_ptr<SignalConnection> connection;
    std::vector<std::string> errors, failures, events;
    std::vector<std::shared_ptr<WindowsSessionPeer>> onPeerCalls;

    // Port 0 lets the system pick a free port, which is read back through host.port(). The
    // callbacks below capture this, so a Wired must stay where it was built.
    explicit Wired(ScriptedWindowsHost::Script script = {}) : host("127.0.0.1", 0, std::move(script)) {
        host.onEvent = [this](const std::string& e) { events.push_back(e); };
        session = AuthenticatedSession::make(DeviceIdentity::ephemeral(), UUID::random(), factory.make());
        connection = SignalConnection::make(
            makeLANSignalTransport("127.0.0.1", host.port(), makeLANSignalingParameters(host.keyText())));
        session->transmit = [this](const SignalMessage& m) { connection->send(m); };
        session->onPeer = [this](const std::shared_ptr<WindowsSessionPeer>& p) { onPeerCalls.push_back(p); };
        session->onFailure = [this](const std::string& t) { failures.push_back(t); };
        // The connection does not catch what this handler throws, so refusals have to be caught
        // here. Identity errors are stored bare and others get the prefix "other: ", so a match
        // with kWrong or kBadSignature also proves the exception's type.
        connection->onMessage = [this](const SignalMessage& m) {
            try {
                if (auto* h = m.asHello()) session->acceptHello(*h, host.publicKey(), {});
                else if (auto* s = m.asSigned()) session->receive(*s);
            } catch (const IdentityError& e) {
                errors.push_back(std::string(e.what()));
            } catch (const std::exception& e) {
                errors.push_back(std::string("other: ") + e.what());
            }
        };
        // An early end counts as an error too, so a wait that watches errors stops at once instead
        // of running to its time limit.
        connection->onEnd = [this](const std::string& r) { errors.push_back("end: " + r); };
        // The hello is built only when the connection reports ready. It is set before start(), as
        // are the other handlers, so no event can come before its handler.
        connection->onReady = [this] { connection->send(SignalMessage::hello(session->makeHello("Zorvik iPhone"))); };
        connection->start();
    }
    // The pump also stops on an error, so the peer is tested again afterwards: a refused hello
    // ends the wait but still gives false.
    bool helloDone() { return pump([&] { return session->peer() != nullptr || !errors.empty(); }) && session->peer(); }
    std::size_t signalsAtPeer() const { return factory.peer ? factory.peer->signals.size() : 0; }
    // True can also mean that an error ended the wait. Callers therefore check the signals, the
    // counter or the error list after it.
    bool waitSignals(std::size_t n) { return pump([&] { return signalsAtPeer() >= n || !errors.empty(); }); }
    bool waitErrors(std::size_t n) { return pump([&] { return errors.size() >= n; }); }
};

// These are the complete what() texts and are compared whole, so changing the error's name or
// prefix breaks the tests that use them.
const std::string kWrong = "WindowsRemoteClient.IdentityError.wrongSession";
const std::string kBadSignature = "WindowsRemoteClient.IdentityError.invalidSignature";

} // namespace

TEST(WindowsSession, HelloExchangeCreatesThePeer) {
    Wired w;
    ASSERT_TRUE(w.helloDone()) << (w.errors.empty() ? "" : w.errors[0]);
    ASSERT_TRUE(w.session->remote());
    EXPECT_EQ(w.session->remote()->name, "Zorvik Windows");
    // The peer's tag and the host's event below both carry the first eight characters of the
    // session ID in lower case, which lets the two ends be matched.
    EXPECT_EQ(w.factory.peer->tag, lowerTag(w.session->sessionID()));
    ASSERT_EQ(w.factory.requests.size(), 1u);
    EXPECT_TRUE(w.factory.requests[0].iceServers.empty());
    EXPECT_FALSE(w.factory.requests[0].filesOnly);
    EXPECT_FALSE(w.factory.requests[0].sessionModes);
    ASSERT_EQ(w.onPeerCalls.size(), 1u);
    // The peer handed to onPeer is the same object that peer() returns, and it is announced once.
    EXPECT_EQ(w.onPeerCalls[0], w.session->peer());
    ASSERT_FALSE(w.events.empty());
    EXPECT_EQ(w.events[0], "viewer hello session=" + lowerTag(w.session->sessionID()) + " mode=standard");
}

// Sequence numbers must rise strictly but need not be consecutive. After 1, 2 and 5 are accepted,
// a repeated 5 and a lower 4 are both refused, and received() stays at 5.
TEST(WindowsSession, SequencesRiseWithGaps) {
    Wired w;
    ASSERT_TRUE(w.helloDone());
    for (std::uint64_t s : {1, 2, 5}) w.host.sendSigned({"offer", Platform::toBytes("sdp " + std::to_string(s)), s});
    ASSERT_TRUE(w.waitSignals(3));
    EXPECT_EQ(w.session->received(), 5u);
    EXPECT_EQ(w.factory.peer->signals[2], (std::pair<std::string, Bytes>{"offer", Platform::toBytes("sdp 5")}));
    w.host.sendSigned({"offer", {}, 5});
    w.host.sendSigned({"offer", {}, 4});
    ASSERT_TRUE(w.waitErrors(2));
    // Exactly two identity errors and no "end: " entry: refusing a body does not close the
    // connection, or the second one could not have been judged.
    EXPECT_EQ(w.errors, (std::vector<std::string>{kWrong, kWrong}));
    EXPECT_EQ(w.session->received(), 5u);
    EXPECT_EQ(w.signalsAtPeer(), 3u);
}

// Each row spoils one property of an otherwise acceptable body, so the error can be tied to that
// property.
TEST(WindowsSession, AddressingIsChecked) {
    struct Row {
        const char* name;
        std::function<ScriptedWindowsHost::Body(Wired&)> body;
        std::string error;
    };
    std::vector<Row> rows = {
        {"another key's digest",
         [](Wired&) {
             ScriptedWindowsHost::Body b{"offer", {}};
             // The digest of some other 32-byte key. A body must name the digest of the viewer's
             // own key as its recipient.
             b.recipient = recipientDigest(Bytes(32, 1));
             return b;
         },
         kWrong},
        {"the PC's own nonce",
         [](Wired& w) {
             ScriptedWindowsHost::Body b{"offer", {}};
             // Incoming bodies must carry the viewer's nonce, not the sender's. The nonce from the
             // PC's own hello is therefore refused, although it belongs to this session.
             b.nonce = w.session->remote()->nonce;
             return b;
         },
         kWrong},
        {"192,001 bytes", [](Wired&) { return ScriptedWindowsHost::Body{"offer", {}, std::nullopt, {}, {}, 192001}; },
         kBadSignature},
    };
    for (const auto& row : rows) {
        // A new pair for each row, so the zero counts below cannot be affected by an earlier row.
        Wired w;
        ASSERT_TRUE(w.helloDone()) << row.name;
        w.host.sendSigned(row.body(w));
        ASSERT_TRUE(w.waitErrors(1)) << row.name;
        EXPECT_EQ(w.errors[0], row.error) << row.name;
        // A refused body does not advance the counter, so its number remains available to a valid
        // one.
        EXPECT_EQ(w.session->received(), 0u) << row.name;
        EXPECT_EQ(w.signalsAtPeer(), 0u) << row.name;
    }
    Wired w;
    ASSERT_TRUE(w.helloDone());
    // The size limit is inclusive: 192,000 bytes pass, and one more was refused in the table
    // above.
    w.host.sendSigned({"offer", {}, std::nullopt, {}, {}, 192000});
    ASSERT_TRUE(w.waitSignals(1));
    EXPECT_TRUE(w.errors.empty());
}

// Peer signals and the automatic pong share one outgoing counter: answer takes 1, ice takes 2 and
// the pong takes 3. In the host's list the hello sits at index 0, so these are entries 1 to 3.
TEST(WindowsSession, PingIsAnsweredByOnePong) {
    Wired w;
    ASSERT_TRUE(w.helloDone());
    // The peer's own signals go out signed and numbered.
    w.factory.peer->onSignal("answer", Platform::toBytes("{}"));
    w.factory.peer->onSignal("ice", Platform::toBytes("{}"));
    ASSERT_TRUE(pump([&] { return w.host.received().size() == 3; })); // hello, answer, ice
    w.host.sendPing();
    ASSERT_TRUE(pump([&] { return w.host.received().size() == 4; }));
    auto got = w.host.received();
    EXPECT_EQ(got[1].kind, "answer");
    EXPECT_EQ(got[1].sequence, 1u);
    EXPECT_EQ(got[3].kind, "pong");
    EXPECT_EQ(got[3].sequence, 3u);
    EXPECT_EQ(got[3].payloadSize, 0u);
    // A pong is dropped; neither reaches the peer.
    w.host.sendSigned({"pong", {}});
    // The offer follows the pong on the same ordered stream, so its arrival shows that the pong
    // has been handled. Being first in the peer's list, it also shows that neither ping nor pong
    // was passed on.
    w.host.sendSigned({"offer", Platform::toBytes("v=0")});
    ASSERT_TRUE(w.waitSignals(1));
    EXPECT_EQ(w.factory.peer->signals[0].first, "offer");
    // The predicate is never true, so the loop runs for the full 200 ms. That gives an unwanted
    // reply to the pong time to show up before the count is checked again.
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
    EXPECT_EQ(w.host.received().size(), 4u);
    EXPECT_TRUE(w.errors.empty());
    EXPECT_TRUE(std::find(w.events.begin(), w.events.end(), "signed kind=pong sequence=3") != w.events.end());
}

// A refused hello must leave no remote, no peer and no factory request. A second hello is refused
// as well, but must not disturb what the first one set up.
TEST(WindowsSession, RefusedHellosChangeNothing) {
    struct Row {
        const char* name;
        ScriptedWindowsHost::Script script;
        bool ownKey = false;
    };
    ScriptedWindowsHost::Script wrongKey, wrongSession, shortKey, twice;
    // This key has the right length but differs from host.publicKey(), which the wired handler
    // passes as the expected key. The 31-byte key below covers the wrong length.
    wrongKey.helloKey = Bytes(32, 5);
    wrongSession.helloSession = UUID::random();
    shortKey.helloKey = Bytes(31, 5);
    twice.helloTwice = true;
    std::vector<Row> rows = {{"wrong key", wrongKey}, {"wrong session", wrongSession}, {"31-byte key", shortKey},
                             {"second hello", twice}};
    for (const auto& row : rows) {
        Wired w(row.script);
        // Waits for the error rather than for helloDone(), because in the "second hello" row the
        // first hello succeeds and the refusal comes later.
        ASSERT_TRUE(w.waitErrors(1)) << row.name;
        EXPECT_EQ(w.errors[0], kWrong) << row.name;
        if (std::string(row.name) == "second hello") {
            EXPECT_TRUE(w.session->remote()) << row.name; // the first one stays
            // One request in total: the repeated hello did not build another peer.
            EXPECT_EQ(w.factory.requests.size(), 1u);
        } else {
            EXPECT_FALSE(w.session->remote()) << row.name;
            EXPECT_FALSE(w.session->peer()) << row.name;
            EXPECT_TRUE(w.factory.requests.empty()) << row.name;
        }
    }
}

namespace {
// No connection and no transmit are attached, so a test sees just what it calls. The session keeps
// the address of f through make(), so f must be declared before the session.
std::shared_ptr<AuthenticatedSession> bareSession(Factory& f, DeviceIdentity id = DeviceIdentity::ephemeral()) {
    return AuthenticatedSession::make(std::move(id), UUID::random(), f.make());
}
// Leaves the supports fields untouched, which the files-only test relies on. Each call draws a new
// nonce, so two hellos from here are not identical.
SignalHello pcHello(const AuthenticatedSession& s, const Platform::Crypto::Ed25519PrivateKey& pc) {
    SignalHello h;
    h.sessionID = s.sessionID();
    h.publicKey = pc.publicKey();
    h.nonce = UUID::random();
    h.name = "Zorvik Windows";
    return h;
}
SignedSignal signBody(const Platform::Crypto::Ed25519PrivateKey& key, const SignalBody& body) {
    // Encoded once and used for both the signature and the message, because the receiver verifies
    // the bytes it gets and not a fresh encoding.
    Bytes bytes = Wire::encode(body);
    return SignedSignal{bytes, key.sign(bytes)};
}
} // namespace

TEST(WindowsSession, EchoedHellosAreRefused) {
    // A relay that sends the viewer's own hello back, with the viewer's key as the expected one.
    Factory f;
    auto session = bareSession(f);
    SignalHello echo = session->makeHello("Zorvik iPhone");
    // The echoed key equals the expected key, so that comparison alone would let it through. The
    // refusal has to come from the hello being the viewer's own.
    EXPECT_THROW(session->acceptHello(echo, session->identity().publicKey(), {}), IdentityError);
    // The PC's key but the viewer's own nonce.
    auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
    SignalHello sameNonce = pcHello(*session, pc);
    // Session ID and key are right here, which leaves the nonce as the one reason to refuse.
    sameNonce.nonce = session->nonce();
    EXPECT_THROW(session->acceptHello(sameNonce, pc.publicKey(), {}), IdentityError);
    EXPECT_FALSE(session->remote());
    EXPECT_TRUE(f.requests.empty());
    // There is no accepting without the expected key.
    EXPECT_THROW(session->acceptHello(pcHello(*session, pc), Bytes{}, {}), IdentityError);
    // A proper hello still succeeds after three refusals: a failed attempt does not use up the
    // session.
    session->acceptHello(pcHello(*session, pc), pc.publicKey(), {});
    EXPECT_TRUE(session->peer());
}

// A files-only session needs a PC that declares support for file sessions. A missing answer and an
// explicit false are refused alike, with an error type of their own and before anything is stored.
TEST(WindowsSession, FilesOnlyNeedsFileSessions) {
    Factory f;
    auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
    auto session = bareSession(f);
    session->filesOnly = true;
    auto hello = pcHello(*session, pc);
    try {
        // supportsFileSessions is still unset here, as pcHello leaves it.
        session->acceptHello(hello, pc.publicKey(), {});
        ADD_FAILURE() << "accepted";
    } catch (const WindowsFilesSessionError& e) {
        EXPECT_STREQ(WindowsFilesSessionError::domain, "Kaldrevian.Files");
        EXPECT_EQ(WindowsFilesSessionError::code, 1);
        EXPECT_EQ(e.localizedDescription(), "파일 전용 연결을 사용하려면 컴퓨터 앱을 업데이트해 주세요.");
    }
    hello.supportsFileSessions = false;
    EXPECT_THROW(session->acceptHello(hello, pc.publicKey(), {}), WindowsFilesSessionError);
    EXPECT_FALSE(session->remote());
    hello.supportsFileSessions = true;
    // Needed for the sessionModes check below: the request carries over what the PC's hello
    // declared.
    hello.supportsSessionModes = true;
    std::vector<WindowsICEServer> ice{{{"stun:stun.example.test:3478"}, std::nullopt, std::nullopt}};
    // The same hello object is accepted once its flags are set, so the two refusals left no trace
    // in the session.
    session->acceptHello(hello, pc.publicKey(), ice);
    ASSERT_EQ(f.requests.size(), 1u);
    EXPECT_TRUE(f.requests[0].filesOnly);
    EXPECT_TRUE(f.requests[0].sessionModes);
    EXPECT_EQ(f.requests[0].iceServers, ice);
}

// The remote is stored before the factory runs, so remote() being set does not prove that the
// session has a peer. Code that needs the peer has to ask for peer().
TEST(WindowsSession, PeerCreationFailureIsPassedOn) {
    Factory f;
    f.fail = true;
    auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
    auto session = bareSession(f);
    EXPECT_THROW(session->acceptHello(pcHello(*session, pc), pc.publicKey(), {}), Platform::Error);
    EXPECT_TRUE(session->remote()); // stored before the peer
    EXPECT_FALSE(session->peer());
    // With no peer in place, an incoming signal ends in an identity error.
    EXPECT_THROW(session->receive(SignedSignal{}), IdentityError);
}

TEST(WindowsSession, ReceiveChecksInOrder) {
    Factory f;
    auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
    auto session = bareSession(f);
    auto hello = pcHello(*session, pc);
    session->acceptHello(hello, pc.publicKey(), {});
    // A body that is right in every field; the cases below copy it and change one thing at a time.
    SignalBody good{session->sessionID(), recipientDigest(session->identity().publicKey()), session->nonce(), 1, "offer",
                    Platform::toBytes("x")};
    // The exact bytes count: a re-encoded body would not match a padded signature.
    SignedSignal padded = signBody(pc, good);
    padded.body.push_back(' ');
    padded.signature = pc.sign(padded.body);
    session->receive(padded);
    ASSERT_EQ(f.peer->signals.size(), 1u);

    // Compares the text to tell a signature failure from an addressing failure. Each refusal must
    // leave received() at 1, which keeps sequence 2 free for the next case.
    auto expectError = [&](SignedSignal s, const std::string& what) {
        try {
            session->receive(s);
            ADD_FAILURE() << what << " accepted";
        } catch (const Platform::Error& e) {
            EXPECT_EQ(std::string(e.what()), what);
        }
        EXPECT_EQ(session->received(), 1u);
    };
    SignalBody b = good;
    b.sequence = 2;
    SignedSignal badSig = signBody(pc, b);
    // One flipped bit keeps the signature's length and the body intact, so only the verification
    // itself can fail.
    badSig.signature[0] ^= 1;
    expectError(badSig, kBadSignature);
    SignedSignal otherKey = signBody(Platform::Crypto::Ed25519PrivateKey::generate(), b);
    expectError(otherKey, kBadSignature);
    SignalBody otherSession = b;
    otherSession.sessionID = UUID::random();
    // Signed by the real PC key, so it gets past the signature check and fails on the session ID.
    expectError(signBody(pc, otherSession), kWrong);
    // A body that is not a SignalBody passes the decoder's error on.
    Bytes junk = Platform::toBytes("{\"kind\":1}");
    try {
        // The signature over the junk is valid, so decoding is reached and its error comes out as
        // it is. An identity error here would mean that the junk had been stopped by another
        // check.
        session->receive(SignedSignal{junk, pc.sign(junk)});
        ADD_FAILURE() << "junk accepted";
    } catch (const IdentityError&) {
        ADD_FAILURE() << "junk refused as an identity error";
    } catch (const std::exception&) {
    }
    // The peer's refusal is passed on.
    f.peer->refuse = [](const std::string&) { throw Platform::Error("peer_refused"); };
    // Sequence 2 is still acceptable because the refusals above did not use it, so the body
    // reaches the peer and the peer's exception leaves receive().
    EXPECT_THROW(session->receive(signBody(pc, b)), Platform::Error);
}

// A number is spent on each send after the hello, even when nothing goes out. The test follows
// four of them: 1 has no transmit, 2 is sent, 3 fails to sign and 4 is sent.
TEST(WindowsSession, SendRules) {
    Factory f;
    auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
    // A signer that fails on its second use (the hello's bodies are not signed here).
    int signs = 0;
    auto real = DeviceIdentity::ephemeral();
    // Carries the real public key, so signatures made through it can be checked against real at
    // the end. The lambda refers to signs, which therefore has to outlive the session.
    DeviceIdentity flaky(real.publicKey(), [&signs, real](ByteView b) {
        if (++signs == 2) throw Platform::Error("signer_unavailable");
        return real.sign(b);
    });
    auto session = bareSession(f, flaky);
    std::vector<SignalMessage> out;
    std::vector<std::string> failures;
    session->onFailure = [&](const std::string& t) { failures.push_back(t); };
    session->send("answer", {}); // before the hello: nothing
    EXPECT_EQ(session->sent(), 0u);
    auto hello = pcHello(*session, pc);
    session->acceptHello(hello, pc.publicKey(), {});
    session->send("answer", {}); // no transmit: the number is used up
    EXPECT_EQ(session->sent(), 1u);
    session->transmit = [&](const SignalMessage& m) { out.push_back(m); };
    session->send("answer", Platform::toBytes("a")); // signed
    session->send("ice", Platform::toBytes("b"));    // the signer fails
    session->send("ice", Platform::toBytes("c"));
    // One failure is reported for "b", and "c" still goes out: a signing error does not end the
    // session.
    EXPECT_EQ(failures, std::vector<std::string>{"Session signature failed"});
    ASSERT_EQ(out.size(), 2u);
    auto first = SignalBody::decode(ByteView(out[0].asSigned()->body));
    auto second = SignalBody::decode(ByteView(out[1].asSigned()->body));
    EXPECT_EQ(first.sequence, 2u);
    // The receiver sees 2 and then 4, a gap that the rising-sequence rule allows.
    EXPECT_EQ(second.sequence, 4u);
    // Outgoing bodies are addressed to the PC, with the digest of its key and the nonce from its
    // hello. SHA-256 gives 32 bytes, hence 64 hex digits.
    EXPECT_EQ(first.recipient, Platform::hexString(Platform::Crypto::sha256Bytes(pc.publicKey())));
    EXPECT_EQ(first.recipient.size(), 64u);
    EXPECT_EQ(first.nonce, hello.nonce);
    EXPECT_EQ(first.sessionID, session->sessionID());
    EXPECT_TRUE(Platform::Crypto::ed25519Verify(real.publicKey(), out[0].asSigned()->body, out[0].asSigned()->signature));
}

TEST(WindowsSession, CloseAndDestructorCloseThePeer) {
    Factory f;
    auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
    std::vector<SignalMessage> out;
    {
        auto session = bareSession(f);
        session->transmit = [&](const SignalMessage& m) { out.push_back(m); };
        session->acceptHello(pcHello(*session, pc), pc.publicKey(), {});
        // Keeps this session's peer at hand, since f.peer is replaced when the second session
        // creates its own.
        auto peer = f.peer;
        session->close();
        EXPECT_EQ(peer->closes, 1);
        EXPECT_FALSE(session->peer());
        session->send("answer", {});
        EXPECT_TRUE(out.empty());
        EXPECT_THROW(session->receive(SignedSignal{}), IdentityError);
        // Closing is final: even a correct hello with the expected key is refused afterwards.
        EXPECT_THROW(session->acceptHello(pcHello(*session, pc), pc.publicKey(), {}), IdentityError);
    }
    std::shared_ptr<FakePeer> peer;
    {
        auto session = bareSession(f);
        session->transmit = [&](const SignalMessage& m) { out.push_back(m); };
        session->acceptHello(pcHello(*session, pc), pc.publicKey(), {});
        peer = f.peer;
        peer->onSignal("answer", {});
        EXPECT_EQ(out.size(), 1u);
    }
    // This block never calls close(), so the single close comes from the session's destructor.
    EXPECT_EQ(peer->closes, 1);
    // The peer outlives the session: its late signals reach nobody.
    if (peer->onSignal) peer->onSignal("answer", {});
    EXPECT_EQ(out.size(), 1u);
}

TEST(WindowsSession, HelloBodies) {
    Factory f;
    auto identity = DeviceIdentity::ephemeral();
    auto session = bareSession(f, identity);
    // Checks the signed body inside the hello and returns its payload, or nullopt if the hello has
    // none. It uses EXPECT because gtest's ASSERT macros need a function that returns void.
    auto decodeFit = [&](const SignalHello& h) -> std::optional<Kaldrevian::DisplayFitSelection> {
        if (!h.initialDisplayFit) return std::nullopt;
        EXPECT_TRUE(Platform::Crypto::ed25519Verify(identity.publicKey(), h.initialDisplayFit->body,
                                                    h.initialDisplayFit->signature));
        auto body = SignalBody::decode(ByteView(h.initialDisplayFit->body));
        // This body is made before any PC hello was accepted, so it cannot name the PC's key
        // digest or nonce. It carries a fixed word as recipient, the viewer's own nonce and
        // sequence 0, below the 1 that send() starts with.
        EXPECT_EQ(body.recipient, "initial-display-fit");
        EXPECT_EQ(body.kind, "initial-display-fit");
        EXPECT_EQ(body.nonce, session->nonce());
        EXPECT_EQ(body.sequence, 0u);
        EXPECT_EQ(body.sessionID, session->sessionID());
        return Kaldrevian::DisplayFitSelection::decode(ByteView(body.payload));
    };
    struct Row {
        std::int64_t w, h;
        bool enabled, made;
    };
    // A fit is included only when it is enabled, wider than tall and within the size limits. Equal
    // sides (1920x1920) fail, 33x32 passes while 20x10 does not, and width 8192 passes while 8193
    // does not.
    for (auto r : std::vector<Row>{{1920, 1080, true, true}, {1080, 1920, true, false}, {1920, 1920, true, false},
                                   {20, 10, true, false}, {9000, 4000, true, false}, {1920, 1080, false, false},
                                   {33, 32, true, true}, {8192, 32, true, true}, {8193, 32, true, false}}) {
        session->localInitialDisplayFit = Kaldrevian::DisplayFitSelection{r.w, r.h, r.enabled, std::nullopt};
        auto fit = decodeFit(session->makeHello("Zorvik iPhone"));
        EXPECT_EQ(fit.has_value(), r.made) << r.w << "x" << r.h;
        if (fit) {
            EXPECT_EQ(fit->width, r.w);
            EXPECT_EQ(fit->height, r.h);
            EXPECT_TRUE(fit->enabled);
        }
    }
    session->localInitialDisplayFit = Kaldrevian::DisplayFitSelection{1920, 1080, true, std::nullopt};
    session->localInitialWindowsVideoEdge = 1920;
    auto hello = session->makeHello(std::string(100, 'n'));
    // Names are cut to 80 characters without an error; here 20 of the 100 are dropped.
    EXPECT_EQ(hello.name, std::string(80, 'n'));
    ASSERT_TRUE(hello.windowsInitialVideoEdge);
    // The edge travels as decimal text, not as a binary number.
    EXPECT_EQ(SignalBody::decode(ByteView(hello.windowsInitialVideoEdge->body)).payload, Platform::toBytes("1920"));
    EXPECT_FALSE(hello.filesOnly);
    EXPECT_EQ(hello.supportsLockedSession, true);
    EXPECT_EQ(hello.supportsFileSessions, true);
    EXPECT_EQ(hello.supportsSessionModes, true);
    EXPECT_EQ(hello.supportsCurtain, true);
    EXPECT_EQ(hello.supportsEmbeddedCursor, false);
    EXPECT_EQ(hello.publicKey, identity.publicKey());
    EXPECT_EQ(hello.nonce, session->nonce());
    // A value that is not accepted leaves the field out instead of making makeHello fail.
    session->localInitialWindowsVideoEdge = 1600;
    EXPECT_FALSE(session->makeHello("x").windowsInitialVideoEdge);

    std::string korean;
    for (int i = 0; i < 90; ++i) korean += "가";
    std::string cut;
    for (int i = 0; i < 80; ++i) cut += "가";
    // The limit counts characters, not bytes. Each syllable takes 3 bytes in UTF-8, so 80 of them
    // are 240 bytes; a cut at 80 bytes would fall inside the 27th syllable.
    EXPECT_EQ(session->makeHello(korean).name, cut);

    session->filesOnly = true;
    // Set back to 1920 because 1600 would be left out in any case. With a valid fit and a valid
    // edge both set, their absence below is due to filesOnly alone.
    session->localInitialWindowsVideoEdge = 1920;
    auto files = session->makeHello("Zorvik iPhone");
    EXPECT_EQ(files.filesOnly, true);
    EXPECT_FALSE(files.initialDisplayFit);
    EXPECT_FALSE(files.windowsInitialVideoEdge);
    EXPECT_EQ(Platform::toString(files.encode()).find("\"filesOnly\":true") != std::string::npos, true);
}
