#include "testing/LoopbackSockets.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Kaldrevian/Transport/ZorvikStreamReceiver.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cmath>
#include <atomic>
#include <future>
#include <thread>

using namespace Kaldrevian;
using Role = ZorvikStreamMessageCutter::Role;
using Action = ZorvikStreamReceiveDecision::Action;

namespace {

struct Delivered {
    ZorvikStreamMessage message;
    std::optional<double> arrival;
};

struct ZorvikStreamCutterTest : ::testing::Test {
    std::vector<Delivered> got;
    ZorvikStreamMessageCutter::Handler handler = [this](ZorvikStreamMessage&& m, std::optional<double> t) {
        got.push_back({std::move(m), t});
        return true;
    };
};

Bytes message(std::uint8_t kind, size_t payload) { return ZorvikStreamMessage::encode(kind, 1, false, Bytes(payload, 0x11)); }

} // namespace

TEST_F(ZorvikStreamCutterTest, TwoMessagesInOneChunk) {
    ZorvikStreamMessageCutter c(Role::viewer, false);
    Bytes chunk = message(13, 0);
    auto second = message(250, 5);
    chunk.insert(chunk.end(), second.begin(), second.end());
    EXPECT_FALSE(c.receive(chunk, 3.5, handler));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message.kind, 13);
    EXPECT_EQ(got[1].message.payload, Bytes(5, 0x11));
    EXPECT_EQ(got[0].arrival, 3.5);
    EXPECT_EQ(got[1].arrival, 3.5);
    EXPECT_EQ(c.buffered(), 0u);
}

TEST_F(ZorvikStreamCutterTest, AppendThenDrainCutsWhatWasBuffered) {
    ZorvikStreamMessageCutter c(Role::viewer, false, 40);
    Bytes chunk = message(13, 0);
    auto second = message(250, 5);
    chunk.insert(chunk.end(), second.begin(), second.end()); // 33 bytes
    EXPECT_FALSE(c.append(ByteView(chunk).first(20), 2.0));
    EXPECT_FALSE(c.append(ByteView(chunk).subspan(20), 3.0));
    EXPECT_TRUE(got.empty()) << "append does not cut";
    EXPECT_EQ(c.append(Bytes(8, 0), 4.0), std::optional<std::string>(ZorvikStreamFailure::receiveBacklog)) << "the caller's limit";
    // A handler that stops after the first message leaves the second buffered.
    EXPECT_FALSE(c.drain([&](ZorvikStreamMessage&& m, std::optional<double> t) {
        got.push_back({std::move(m), t});
        return false;
    }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arrival, 2.0);
    EXPECT_EQ(c.buffered(), second.size());
    EXPECT_FALSE(c.drain(handler));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].message.kind, 250);
    EXPECT_EQ(got[1].arrival, 2.0) << "its first byte came with the first chunk";
    EXPECT_EQ(c.buffered(), 0u);
    EXPECT_FALSE(c.drain(handler));
    EXPECT_EQ(ZorvikStreamMessageCutter(Role::viewer, false).limit(), 33'554'446u);
    EXPECT_EQ(ZorvikStreamMessageCutter(Role::host, false).limit(), 524'288u);
}

TEST_F(ZorvikStreamCutterTest, MessageSplitOverThreeChunksKeepsFirstArrival) {
    ZorvikStreamMessageCutter c(Role::viewer, false);
    auto m = message(1, 100);
    EXPECT_FALSE(c.receive(ByteView(m).first(5), 1.0, handler)); // not even a header yet
    EXPECT_FALSE(c.receive(ByteView(m).subspan(5, 50), 2.0, handler));
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(c.receive(ByteView(m).subspan(55), 3.0, handler));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arrival, 1.0);
    EXPECT_EQ(got[0].message.payload.size(), 100u);
}

TEST_F(ZorvikStreamCutterTest, ChunkWithAMessageAndPartOfTheNext) {
    ZorvikStreamMessageCutter c(Role::viewer, false);
    Bytes stream = message(250, 20);
    auto second = message(1, 30);
    stream.insert(stream.end(), second.begin(), second.end());
    const size_t cut = 34 + 20; // the first message and 20 bytes of the second
    EXPECT_FALSE(c.receive(ByteView(stream).first(cut), 1.0, handler));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(c.buffered(), 20u);
    EXPECT_EQ(c.ledger().bytes, 20);
    EXPECT_FALSE(c.receive(ByteView(stream).subspan(cut), 2.0, handler));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].message.payload, Bytes(30, 0x11));
    EXPECT_EQ(got[1].arrival, 1.0); // its first byte came with the first chunk
    EXPECT_EQ(c.buffered(), 0u);
}

TEST_F(ZorvikStreamCutterTest, HostLimitsAndMalformedHeaders) {
    {
        ZorvikStreamMessageCutter host(Role::host, false);
        auto big = message(250, 32769); // the parser alone accepts it
        EXPECT_EQ(host.receive(ByteView(big).first(14), 0, handler), "수신한 화면 데이터 형식이 올바르지 않아요.");
    }
    {
        ZorvikStreamMessageCutter host(Role::host, false);
        EXPECT_FALSE(host.receive(message(250, 32768), 0, handler));
        EXPECT_EQ(got.size(), 1u);
    }
    {
        ZorvikStreamMessageCutter viewer(Role::viewer, false);
        Bytes bad = message(0, 0);
        Platform::appendBE32(bad, 0); // unused, just padding
        bad[10] = 0x00, bad[11] = 0x40, bad[12] = 0x00, bad[13] = 0x01; // kind 0 with 4 MiB + 1
        EXPECT_EQ(viewer.receive(bad, 0, handler), "수신한 화면 데이터 형식이 올바르지 않아요.");
    }
    {
        ZorvikStreamMessageCutter host(Role::host, false);
        EXPECT_EQ(host.receive(Bytes(524289, 0), 0, handler), "화면 수신 처리가 지연돼 연결을 종료했어요.");
    }
}

TEST_F(ZorvikStreamCutterTest, ViewerBuffersAFullVideoMessage) {
    ZorvikStreamMessageCutter viewer(Role::viewer, false);
    Bytes head = ZorvikStreamMessage::encode(1, 1, true, {});
    head[10] = 0x02, head[11] = 0, head[12] = 0, head[13] = 0; // 32 MiB announced
    EXPECT_FALSE(viewer.receive(head, 1, handler));
    Bytes body(ZorvikStreamMessage::maximumVideoPayload - 1, 0);
    EXPECT_FALSE(viewer.receive(body, 2, handler));
    EXPECT_EQ(viewer.receive(Bytes(2, 0), 3, handler), "화면 수신 처리가 지연돼 연결을 종료했어요.");
    EXPECT_FALSE(viewer.receive(Bytes(1, 0), 3, handler));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arrival, 1.0);
}

TEST_F(ZorvikStreamCutterTest, UDPModeRefusesVideoOnTheByteStream) {
    for (std::uint8_t kind : {0, 1}) {
        ZorvikStreamMessageCutter c(Role::viewer, true);
        EXPECT_EQ(c.receive(message(kind, 3), 0, handler), "UDP 모드에서 다른 경로의 영상 데이터를 거부했어요.");
    }
    EXPECT_TRUE(got.empty());
    ZorvikStreamMessageCutter c(Role::viewer, true);
    EXPECT_FALSE(c.receive(message(247, 3), 0, handler));
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(ZorvikStreamCutterTest, HandlerCanStopTheCutting) {
    ZorvikStreamMessageCutter c(Role::viewer, false);
    Bytes chunk = message(13, 0);
    auto more = message(13, 0);
    chunk.insert(chunk.end(), more.begin(), more.end());
    int calls = 0;
    EXPECT_FALSE(c.receive(chunk, 0, [&](ZorvikStreamMessage&&, std::optional<double>) { return ++calls < 1; }));
    EXPECT_EQ(calls, 1);
}

TEST(ZorvikStreamReceiveRules, Table) {
    ZorvikStreamReceiveContext host{true, ZorvikStreamTransport::webRTC, false, false, false};
    ZorvikStreamReceiveContext viewer{false, ZorvikStreamTransport::webRTC, false, false, false};
    auto with = [](ZorvikStreamReceiveContext c, auto change) { change(c); return c; };
    auto s2Host = with(host, [](auto& c) { c.s2Active = true; c.s2ReliableRecoverySupported = true; });
    auto s2Viewer = with(viewer, [](auto& c) { c.s2Active = true; c.s2ReliableRecoverySupported = true; });
    auto udpHost = with(host, [](auto& c) { c.transport = ZorvikStreamTransport::udp; });
    auto tcpHost = with(host, [](auto& c) { c.transport = ZorvikStreamTransport::tcp; });
    const std::string unsupported = "현재 연결에서 지원하지 않는 메시지예요.";
    Bytes feedback = ZorvikStreamUDPFeedback{1, 0, 0, {}, {}}.encode();
    Bytes badFeedback = ZorvikStreamUDPFeedback{513, 0, 0, {}, {}}.encode();
    Bytes report = Platform::toBytes(R"({"configuration":"c"})");

    struct Case {
        const char* name;
        std::uint8_t kind;
        Bytes payload;
        ZorvikStreamReceiveContext context;
        Action action;
        std::string failure;
    };
    const Case cases[] = {
        {"0 at viewer", 0, {}, viewer, Action::handle, ""},
        {"0 at host", 0, {}, host, Action::fail, unsupported},
        {"1 at host", 1, {1}, host, Action::fail, unsupported},
        {"ping at both", 10, {}, host, Action::handle, ""},
        {"keep-alive at viewer", 13, {}, viewer, Action::handle, ""},
        {"keep-alive at host", 13, {}, host, Action::handle, ""},
        {"249 at viewer", 249, {}, viewer, Action::fail, unsupported},
        {"249 at host", 249, {}, host, Action::handle, ""},
        {"242 with 0x02", 242, {2}, s2Host, Action::ignore, ""},
        {"242 with 0x01", 242, {1}, s2Host, Action::handle, ""},
        {"242 without S2 active", 242, {1}, with(s2Host, [](auto& c) { c.s2Active = false; }), Action::ignore, ""},
        {"242 without support", 242, {1}, host, Action::fail, unsupported},
        {"242 at viewer", 242, {1}, s2Viewer, Action::fail, unsupported},
        {"243 at viewer", 243, {1}, s2Viewer, Action::handle, ""},
        {"243 at host", 243, {1}, s2Host, Action::fail, unsupported},
        {"244 of 16", 244, Bytes(16, 0), s2Host, Action::handle, ""},
        {"244 of 15", 244, Bytes(15, 0), s2Host, Action::ignore, ""},
        {"244 after reliable switch", 244, Bytes(16, 0), with(s2Host, [](auto& c) { c.s2ReliableRecoveryActive = true; }), Action::ignore, ""},
        {"244 without S2", 244, Bytes(16, 0), host, Action::fail, unsupported},
        {"245 valid", 245, feedback, udpHost, Action::handle, ""},
        {"245 invalid", 245, badFeedback, udpHost, Action::fail, "UDP 영상 수신 통계 형식이 올바르지 않아요."},
        {"245 not JSON", 245, {1, 2}, udpHost, Action::fail, "UDP 영상 수신 통계 형식이 올바르지 않아요."},
        {"245 over 256", 245, Bytes(257, ' '), udpHost, Action::fail, "UDP 영상 수신 통계 형식이 올바르지 않아요."},
        {"245 not udp", 245, feedback, host, Action::fail, unsupported},
        {"246 of 8", 246, Bytes(8, 0), host, Action::handle, ""},
        {"246 of 7", 246, Bytes(7, 0), host, Action::fail, "영상 수신 확인 형식이 올바르지 않아요."},
        {"246 with S2", 246, Bytes(8, 0), s2Host, Action::fail, unsupported},
        {"247 at viewer", 247, report, viewer, Action::handle, ""},
        {"247 undecodable", 247, {'x'}, viewer, Action::ignore, ""},
        {"247 at host", 247, report, host, Action::fail, unsupported},
        {"248 webRTC host", 248, {}, host, Action::handle, ""},
        {"248 tcp host", 248, {}, tcpHost, Action::fail, unsupported},
        {"248 at viewer", 248, {}, viewer, Action::fail, unsupported},
        {"250 of 32,768", 250, Bytes(32768, ' '), viewer, Action::handle, ""},
        {"250 of 32,769", 250, Bytes(32769, ' '), viewer, Action::fail, "원격 제어 메시지가 올바르지 않아요."},
        {"unused kind 2", 2, {}, viewer, Action::fail, unsupported},
        {"unused kind 255", 255, {}, host, Action::fail, unsupported},
    };
    for (const auto& c : cases) {
        auto d = classifyReceived(ZorvikStreamMessage{c.kind, 1, false, c.payload}, c.context);
        EXPECT_EQ(d.action, c.action) << c.name;
        EXPECT_EQ(d.failure, c.failure) << c.name;
    }
}

TEST(ZorvikStreamPayload, PingsAndAcknowledgements) {
    ZorvikStreamMessage s1Ping{10, 5.5, false, Platform::toBytes("S1C1")};
    auto reply = ZorvikStreamPayload::pingReply(s1Ping, true, 7.0, 7.25);
    auto h = ZorvikStreamMessage::parse(ByteView(reply).first(14));
    EXPECT_EQ(h->kind, 11);
    EXPECT_EQ(h->timestamp, 5.5);
    EXPECT_FALSE(h->keyframe);
    EXPECT_EQ(S1ClockReply::decode(ByteView(reply).subspan(14)), (S1ClockReply{7.0, 7.25}));
    // A viewer never adds a clock reply, and a host only for exactly "S1C1".
    EXPECT_EQ(ZorvikStreamPayload::pingReply(s1Ping, false, 7, 7).size(), 14u);
    EXPECT_EQ(ZorvikStreamPayload::pingReply({10, 5.5, false, Platform::toBytes("S1C2")}, true, 7, 7).size(), 14u);
    EXPECT_EQ(ZorvikStreamPayload::pingReply({10, 5.5, false, {}}, true, 7, 7).size(), 14u);

    EXPECT_EQ(ZorvikStreamPayload::roundTripTime(10.5, 10.0), 0.5);
    EXPECT_EQ(ZorvikStreamPayload::roundTripTime(10.0, 10.0), 0.0);
    EXPECT_FALSE(ZorvikStreamPayload::roundTripTime(9.0, 10.0));
    EXPECT_FALSE(ZorvikStreamPayload::roundTripTime(40.0, 10.0));
    EXPECT_FALSE(ZorvikStreamPayload::roundTripTime(10.0, std::nan("")));

    EXPECT_EQ(ZorvikStreamPayload::byteAcknowledgement(0x0102030405060708), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ZorvikStreamPayload::parseByteAcknowledgement(Bytes{0, 0, 0, 0, 0, 0, 1, 0}), 256u);
    EXPECT_FALSE(ZorvikStreamPayload::parseByteAcknowledgement(Bytes(9, 0)));
    ZorvikStreamPayload::S2Acknowledgement ack{1000, 900};
    auto ackBytes = ZorvikStreamPayload::s2Acknowledgement(ack);
    EXPECT_EQ(ackBytes.size(), 16u);
    EXPECT_EQ(ZorvikStreamPayload::parseS2Acknowledgement(ackBytes), ack);
    EXPECT_FALSE(ZorvikStreamPayload::parseS2Acknowledgement(Bytes(15, 0)));
}

namespace {

using Testing::loopbackPair;

const ZorvikStreamTLSIdentity& identity() {
    static auto id = ZorvikStreamTLSIdentity::generate();
    return *id;
}

} // namespace

TEST(ZorvikStreamFirstExchange, HeaderAndIdRules) {
    const std::string id = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    auto m = ZorvikStreamFirstExchange::pathReadyMessage(id);
    EXPECT_EQ(m.size(), 50u);
    EXPECT_TRUE(ZorvikStreamFirstExchange::acceptsHeader(ByteView(m).first(14)));
    auto shorter = ZorvikStreamMessage::encode(248, 1, false, Bytes(35, 'a'));
    EXPECT_FALSE(ZorvikStreamFirstExchange::acceptsHeader(ByteView(shorter).first(14)));
    auto otherKind = ZorvikStreamMessage::encode(250, 1, false, Bytes(36, 'a'));
    EXPECT_FALSE(ZorvikStreamFirstExchange::acceptsHeader(ByteView(otherKind).first(14)));
    EXPECT_TRUE(ZorvikStreamFirstExchange::matches(ByteView(m).subspan(14), id));
    std::string upper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    EXPECT_FALSE(ZorvikStreamFirstExchange::matches(Platform::view(upper), id));
}

TEST(ZorvikStreamFirstExchange, OverRealTLS) {
    const std::string own = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    struct Case {
        const char* name;
        std::string viewerSends;
        bool hostAdopts;
        bool hostOK, viewerOK;
    };
    const Case cases[] = {
        {"matching id", own, true, true, true},
        {"other id", "00000000-0000-0000-0000-000000000000", true, false, false},
        {"host already ready", own, false, false, false},
    };
    for (const auto& c : cases) {
        auto [cfd, sfd] = loopbackPair();
        auto hostOptions = identity().connectionOptions(Platform::TLS::Connection::Role::server, identity().fingerprint, true);
        auto viewerOptions = identity().connectionOptions(Platform::TLS::Connection::Role::client, identity().fingerprint, false);
        hostOptions.timeout = viewerOptions.timeout = std::chrono::milliseconds(5000);
        auto host = std::async(std::launch::async, [&, fd = sfd] {
            Platform::TLS::Connection s(Platform::TLS::Connection::Role::server, fd, std::move(hostOptions));
            s.handshake();
            bool ok = ZorvikStreamFirstExchange::runAsHost(s, own, [&] { return c.hostAdopts; });
            s.close(); // a refused connection is closed
            return ok;
        });
        Platform::TLS::Connection v(Platform::TLS::Connection::Role::client, cfd, std::move(viewerOptions));
        v.handshake();
        bool viewerOK = ZorvikStreamFirstExchange::runAsViewer(v, c.viewerSends, [] { return true; });
        v.close();
        EXPECT_EQ(host.get(), c.hostOK) << c.name;
        EXPECT_EQ(viewerOK, c.viewerOK) << c.name;
    }
}

TEST(ZorvikStreamFirstExchange, LengthThirtyFiveClosesTheConnection) {
    const std::string own = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    auto [cfd, sfd] = loopbackPair();
    auto hostOptions = identity().connectionOptions(Platform::TLS::Connection::Role::server, identity().fingerprint, true);
    auto viewerOptions = identity().connectionOptions(Platform::TLS::Connection::Role::client, identity().fingerprint, false);
    hostOptions.timeout = viewerOptions.timeout = std::chrono::milliseconds(5000);
    auto host = std::async(std::launch::async, [&, fd = sfd] {
        Platform::TLS::Connection s(Platform::TLS::Connection::Role::server, fd, std::move(hostOptions));
        s.handshake();
        bool ok = ZorvikStreamFirstExchange::runAsHost(s, own, [] { return true; });
        s.close();
        return ok;
    });
    Platform::TLS::Connection v(Platform::TLS::Connection::Role::client, cfd, std::move(viewerOptions));
    v.handshake();
    v.write(ZorvikStreamMessage::encode(248, 1, false, Bytes(own.begin(), own.end() - 1)));
    EXPECT_FALSE(host.get());
    std::uint8_t b[1];
    EXPECT_EQ(v.read(b), 0u); // closed without an answer
    v.close();
}

// A viewer that trickles its first message one byte at a time, each byte well
// inside the per-read timeout, is still cut off by the exchange's own deadline.
TEST(ZorvikStreamFirstExchange, ATricklingPeerMeetsTheOverallDeadline) {
    const std::string own = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    auto [cfd, sfd] = loopbackPair();
    auto hostOptions = identity().connectionOptions(Platform::TLS::Connection::Role::server, identity().fingerprint, true);
    auto viewerOptions = identity().connectionOptions(Platform::TLS::Connection::Role::client, identity().fingerprint, false);
    hostOptions.timeout = viewerOptions.timeout = std::chrono::milliseconds(5000);
    std::atomic<bool> hostDone{false};
    auto host = std::async(std::launch::async, [&, fd = sfd] {
        Platform::TLS::Connection s(Platform::TLS::Connection::Role::server, fd, std::move(hostOptions));
        s.handshake();
        bool ok = ZorvikStreamFirstExchange::runAsHost(s, own, [] { return true; }, std::chrono::milliseconds(600));
        hostDone = true;
        s.close();
        return ok;
    });
    Platform::TLS::Connection v(Platform::TLS::Connection::Role::client, cfd, std::move(viewerOptions));
    v.handshake();
    // The whole message, correct, at one byte per 100 ms: 5 s in all, never 5 s between bytes.
    auto message = ZorvikStreamFirstExchange::pathReadyMessage(own);
    try {
        for (size_t i = 0; i < message.size() && !hostDone; ++i) {
            v.write(ByteView(message).subspan(i, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } catch (const Platform::Error&) {
        // The host closed the connection under the writes.
    }
    EXPECT_FALSE(host.get());
    v.close();
}

// Large messages reuse one payload buffer while the handler only reads them.
TEST(ZorvikStreamMessageCutter, LargeMessagesReuseOnePayloadBuffer) {
    ZorvikStreamMessageCutter cutter(ZorvikStreamMessageCutter::Role::viewer, false);
    std::vector<const std::uint8_t*> payloads;
    for (int i = 0; i < 3; ++i) {
        auto m = ZorvikStreamMessage::encode(ZorvikStreamKind::video, 1.0 + i, false, Bytes(250'000, std::uint8_t(i)));
        cutter.receive(m, 1.0, [&](ZorvikStreamMessage&& message, std::optional<double>) {
            EXPECT_EQ(message.payload, Bytes(250'000, std::uint8_t(i)));
            payloads.push_back(message.payload.data());
            return true;
        });
    }
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[1], payloads[0]);
    EXPECT_EQ(payloads[2], payloads[0]);

    // A handler that keeps a message gets it whole; the next one is still correct.
    ZorvikStreamMessage kept;
    cutter.receive(ZorvikStreamMessage::encode(ZorvikStreamKind::video, 9, false, Bytes(1000, 9)), 1.0,
                   [&](ZorvikStreamMessage&& message, std::optional<double>) { kept = std::move(message); return true; });
    cutter.receive(ZorvikStreamMessage::encode(ZorvikStreamKind::video, 10, false, Bytes(10, 10)), 1.0,
                   [&](ZorvikStreamMessage&& message, std::optional<double>) {
                       EXPECT_EQ(message.payload, Bytes(10, 10));
                       return true;
                   });
    EXPECT_EQ(kept.payload, Bytes(1000, 9));
    EXPECT_EQ(kept.timestamp, 9);

    Bytes into;
    ZorvikStreamMessage::encode(ZorvikStreamKind::video, 1, false, Bytes(250'000, 1), into);
    const auto* first = into.data();
    ZorvikStreamMessage::encode(ZorvikStreamKind::video, 2, false, Bytes(250'000, 2), into);
    EXPECT_EQ(into.data(), first);
    EXPECT_EQ(into, ZorvikStreamMessage::encode(ZorvikStreamKind::video, 2, false, Bytes(250'000, 2)));
}
