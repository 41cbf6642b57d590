#include "Kaldrevian/Rendezvous/CloudSignalPipe.h"
#include "Kaldrevian/Rendezvous/SignalConnection.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Net/Tcp.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Platform::MainActor::loop;

namespace {

const std::string kInvalidPacket = "The peer sent an invalid or unsupported video packet.";

SignalMessage helloNamed(std::string name) {
    SignalHello h;
    h.sessionID = UUID::random();
    h.publicKey = Bytes(32, 1);
    h.nonce = UUID::random();
    h.name = std::move(name);
    return SignalMessage::hello(h);
}

// A hello whose JSON is exactly size bytes.
SignalMessage helloOfSize(size_t size) {
    auto base = helloNamed("").encode().size();
    return helloNamed(std::string(size - base, 'a'));
}

// A real loopback pair: a listener, an outgoing SignalConnection and the
// raw accepted TCP connection on the other side.
class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override {
        listener = Platform::Net::TcpListener::listen("127.0.0.1", 0, [this](auto c) {
            accepted = c;
            Platform::Net::TcpConnection::Handlers h;
            h.onData = [this](Bytes chunk) { raw.insert(raw.end(), chunk.begin(), chunk.end()); };
            h.onClosed = [this](const std::string&) { rawClosed = true; };
            accepted->start(std::move(h));
        });
        client = SignalConnection::connect("127.0.0.1", listener->port());
        client->onReady = [this] { readyCount++; };
        client->onEnd = [this](const std::string& r) { ends.push_back(r); };
        client->onMessage = [this](const SignalMessage& m) { messages.push_back(m); };
        client->start();
        ASSERT_TRUE(loop().runUntil([this] { return readyCount == 1 && accepted; }, Platform::seconds(10)));
        EXPECT_TRUE(client->ready());
    }
    void TearDown() override {
        client.reset();
        if (accepted) accepted->cancel();
        listener->close();
        loop().drain();
    }
    std::shared_ptr<Platform::Net::TcpListener> listener;
    std::shared_ptr<Platform::Net::TcpConnection> accepted;
    std::shared_ptr<SignalConnection> client;
    Bytes raw;
    bool rawClosed = false;
    int readyCount = 0;
    std::vector<std::string> ends;
    std::vector<SignalMessage> messages;
};

TEST_F(LoopbackPair, LargestMessageIsFramedWithItsLength) {
    auto message = helloOfSize(262'144);
    ASSERT_EQ(message.encode().size(), 262'144u);
    client->send(message);
    ASSERT_TRUE(loop().runUntil([this] { return raw.size() >= 4 + 262'144; }, Platform::seconds(10)));
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 4), (Bytes{0x00, 0x04, 0x00, 0x00}));
    EXPECT_EQ(SignalMessage::decode(ByteView(raw).subspan(4)), message);
    EXPECT_TRUE(ends.empty());
}

TEST_F(LoopbackPair, OneByteMoreEndsTheConnectionOnce) {
    client->send(helloOfSize(262'145));
    client->send(helloOfSize(262'145));
    EXPECT_EQ(ends, std::vector<std::string>{kInvalidPacket});
    EXPECT_TRUE(client->ended());
    ASSERT_TRUE(loop().runUntil([this] { return rawClosed; }, Platform::seconds(10)));
    EXPECT_TRUE(raw.empty());
}

TEST_F(LoopbackPair, TwoFailingSendsEndOnce) {
    // The peer goes away; writes then fail on the transport.
    accepted->cancel();
    for (int i = 0; i < 200 && ends.empty(); ++i) {
        client->send(helloNamed("x"));
        client->send(helloNamed("y"));
        loop().runUntil([this] { return !ends.empty(); }, Platform::milliseconds(20));
    }
    loop().runUntil([] { return false; }, Platform::milliseconds(50));
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_TRUE(client->ended());
}

TEST_F(LoopbackPair, ReceivesFramesCutAnywhere) {
    auto a = helloNamed("first"), b = helloNamed("second");
    Bytes stream = *SignalConnection::frame(a.encode());
    auto fb = *SignalConnection::frame(b.encode());
    stream.insert(stream.end(), fb.begin(), fb.end());
    // Byte by byte for the first few, then the rest.
    for (size_t i = 0; i < 7; ++i) accepted->send(Bytes{stream[i]});
    accepted->send(Bytes(stream.begin() + 7, stream.end()));
    ASSERT_TRUE(loop().runUntil([this] { return messages.size() == 2; }, Platform::seconds(10)));
    EXPECT_EQ(messages[0], a);
    EXPECT_EQ(messages[1], b);
}

TEST_F(LoopbackPair, OversizedIncomingLengthEndsBeforeTheBody) {
    accepted->send(Bytes{0x00, 0x04, 0x00, 0x01});
    ASSERT_TRUE(loop().runUntil([this] { return !ends.empty(); }, Platform::seconds(10)));
    ASSERT_EQ(ends.size(), 1u);
    // The receiving half names the cause; it is no video packet.
    EXPECT_EQ(ends[0], "framing: a frame longer than the 262144-byte limit");
    EXPECT_TRUE(messages.empty());
}

TEST_F(LoopbackPair, MalformedMessageEndsTheConnection) {
    accepted->send(*SignalConnection::frame(Platform::toBytes(R"({"hello":{},"signed":{}})")));
    ASSERT_TRUE(loop().runUntil([this] { return !ends.empty(); }, Platform::seconds(10)));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].rfind("json: ", 0), 0u) << ends[0];
    EXPECT_TRUE(messages.empty());
}

TEST_F(LoopbackPair, PeerClosingEndsTheConnection) {
    accepted->cancel();
    ASSERT_TRUE(loop().runUntil([this] { return !ends.empty(); }, Platform::seconds(10)));
    EXPECT_EQ(ends.size(), 1u);
}

TEST(SignalConnectionFrame, Bounds) {
    EXPECT_EQ(SignalConnection::frame(Bytes(3, 'x'))->size(), 7u);
    EXPECT_TRUE(SignalConnection::frame(Bytes(262'144, ' ')));
    EXPECT_FALSE(SignalConnection::frame(Bytes(262'145, ' ')));
}

TEST(TransportErrorText, Descriptions) {
    EXPECT_EQ(TransportError::invalidKey().localizedDescription(), "Enter the 32-character connection key shown on your Mac.");
    EXPECT_EQ(TransportError::invalidPacket().localizedDescription(), kInvalidPacket);
    EXPECT_EQ(TransportError::closed().localizedDescription(), "The connection ended.");
}

// The web socket comes with the account client; this one counts cancels.
class CountingSocket : public CloudSignalPipe::Socket {
public:
    std::vector<int> codes;
    void cancel(int code) override { codes.push_back(code); }
};

class CountingPeer : public SessionPeer {
public:
    int closes = 0;
    void bindSession(const UUID&) override {}
    void createOffer(bool) override {}
    void handleSignal(const std::string&, ByteView) override {}
    void setVideoEnabled(bool) override {}
    void close() override { ++closes; }
    void recordConnectionAttempt(const std::string&) override {}
    std::string videoTrackID() const override { return {}; }
    bool isControlReady() const override { return false; }
};

TEST(CloudSignalPipeClose, IsIdempotent) {
    const UUID id = UUID::random();
    auto session = AuthenticatedSession::make(DeviceIdentity::load(true), id, true);
    auto viewer = AuthenticatedSession::make(DeviceIdentity::load(true), id, false);
    auto peer = std::make_shared<CountingPeer>();
    session->peerFactory = [peer](const SessionPeerConfiguration&) { return peer; };
    session->acceptRemoteHello(viewer->localHello("v"), std::nullopt, {}, true);

    CloudSignalPipe pipe(session, "record", viewer->identity.publicKey());
    auto socket = std::make_shared<CountingSocket>();
    pipe.task = socket;
    pipe.outbound.push_back(SignalMessage::hello(viewer->localHello("v")));
    pipe.close();
    pipe.close();
    EXPECT_EQ(socket->codes, std::vector<int>{1000});
    EXPECT_EQ(peer->closes, 1);
    EXPECT_TRUE(session->isClosed());
    EXPECT_TRUE(pipe.outbound.empty());
    EXPECT_FALSE(pipe.task);
}

} // namespace
