#include "WindowsRemoteClient/Signalling/SignalConnection.h"

#include "testing/ScriptedWindowsHost.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Net/Tcp.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;
using Testing::ScriptedWindowsHost;

namespace {

bool pumpUntil(const std::function<bool()>& pred) { return loop().runUntil(pred, Platform::seconds(30)); }

// The viewer's end of one connection, with everything it was told.
struct Viewer {
    std::shared_ptr<SignalConnection> connection;
    std::vector<SignalMessage> messages;
    std::vector<std::string> ends;
    int readyCalls = 0;

    void connect(const ScriptedWindowsHost& host) {
        connection = SignalConnection::make(
            makeLANSignalTransport("127.0.0.1", host.port(), makeLANSignalingParameters(host.keyText())));
        connection->onMessage = [this](const SignalMessage& m) { messages.push_back(m); };
        connection->onReady = [this] { ++readyCalls; };
        connection->onEnd = [this](const std::string& reason) { ends.push_back(reason); };
        connection->start();
    }
    bool waitReady() { return pumpUntil([&] { return readyCalls > 0 || !ends.empty(); }) && readyCalls == 1; }
    bool waitEnd() { return pumpUntil([&] { return !ends.empty(); }); }
};

SignalHello viewerHello(std::string name = "Zorvik iPhone") {
    SignalHello h;
    h.sessionID = Platform::UUID::random();
    h.publicKey = Bytes(32, 3);
    h.nonce = Platform::UUID::random();
    h.name = std::move(name);
    return h;
}

// A signed message whose JSON is padded with spaces to exactly n bytes.
Bytes messageOfSize(std::size_t n) {
    std::string json = R"({"signed":{"_0":{"body":"","signature":""}}})";
    json.resize(n, ' ');
    return Platform::toBytes(json);
}

// A ready connection to a fresh host on loopback.
struct Connected {
    ScriptedWindowsHost host{"127.0.0.1", 0, {}};
    Viewer viewer;
    Connected() {
        viewer.connect(host);
        EXPECT_TRUE(viewer.waitReady());
        // The host has its end once the viewer's first bytes arrive; a hello makes sure.
        viewer.connection->send(SignalMessage::hello(viewerHello()));
        EXPECT_TRUE(pumpUntil([&] { return host.viewerHelloReceived(); }));
        EXPECT_TRUE(pumpUntil([&] { return viewer.messages.size() == 1; })); // the PC's answer
        viewer.messages.clear();
    }
};

} // namespace

TEST(WindowsSignalConnection, ReadyWithNoDelayAndTheHelloExchange) {
    ScriptedWindowsHost host("127.0.0.1", 0, {});
    std::vector<std::string> events;
    host.onEvent = [&](const std::string& e) { events.push_back(e); };
    Viewer viewer;
    viewer.connect(host);
    ASSERT_TRUE(viewer.waitReady()) << (viewer.ends.empty() ? "" : viewer.ends[0]);
    EXPECT_TRUE(viewer.connection->noDelay());
    auto hello = viewerHello();
    hello.windowsVideoMode = "standard";
    viewer.connection->send(SignalMessage::hello(hello));
    ASSERT_TRUE(pumpUntil([&] { return viewer.messages.size() == 1; }));
    const SignalHello* pc = viewer.messages[0].asHello();
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->name, "Zorvik Windows");
    EXPECT_EQ(pc->sessionID, hello.sessionID);
    EXPECT_EQ(pc->publicKey, host.publicKey());
    std::string tag = hello.sessionID.uuidString().substr(0, 8);
    for (auto& c : tag) c = char(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "viewer hello session=" + tag + " mode=standard");
    EXPECT_TRUE(viewer.ends.empty());
}

TEST(WindowsSignalConnection, IncomingFrames) {
    struct Row {
        const char* name;
        std::function<void(ScriptedWindowsHost&)> send;
        std::size_t messages;
        std::optional<std::string> end;
    };
    const Bytes body = messageOfSize(1000);
    std::vector<Row> rows = {
        {"262,144 bytes", [](auto& h) { h.sendFrame(262144, messageOfSize(262144)); }, 1, std::nullopt},
        {"262,145 bytes", [](auto& h) { h.sendFrame(262145, messageOfSize(262145)); }, 0, "Invalid signaling length"},
        {"length 0", [](auto& h) { h.sendFrame(0, {}); }, 0, "Invalid signaling length"},
        {"split in three",
         [&](auto& h) {
             Bytes frame = signalFrame(body);
             h.sendRaw(Bytes(frame.begin(), frame.begin() + 2));
             h.sendRaw(Bytes(frame.begin() + 2, frame.begin() + 500));
             h.sendRaw(Bytes(frame.begin() + 500, frame.end()));
         },
         1, std::nullopt},
        {"two in one",
         [&](auto& h) {
             Bytes two = signalFrame(body);
             Bytes second = signalFrame(messageOfSize(2000));
             two.insert(two.end(), second.begin(), second.end());
             h.sendRaw(two);
         },
         2, std::nullopt},
        {"closed after 2 header bytes", [](auto& h) { h.sendRawThenClose(Bytes{0, 0}); }, 0, "Signaling closed"},
        {"closed between frames", [&](auto& h) { h.sendRawThenClose(signalFrame(body)); }, 1, "Signaling closed"},
        {"closed inside the body",
         [&](auto& h) {
             Bytes frame = signalFrame(body);
             h.sendRawThenClose(Bytes(frame.begin(), frame.begin() + 100));
         },
         0, "Invalid signaling message"},
        {"not a message", [](auto& h) { h.sendFrame(5, Platform::toBytes("hello")); }, 0, "Invalid signaling message"},
        {"a JSON object of no case", [](auto& h) { h.sendFrame(2, Platform::toBytes("{}")); }, 0, "Invalid signaling message"},
    };
    for (const auto& row : rows) {
        Connected c;
        row.send(c.host);
        if (row.end) {
            ASSERT_TRUE(c.viewer.waitEnd()) << row.name;
            EXPECT_EQ(c.viewer.ends, std::vector<std::string>{*row.end}) << row.name;
        } else {
            ASSERT_TRUE(pumpUntil([&] { return c.viewer.messages.size() >= row.messages; })) << row.name;
            EXPECT_TRUE(c.viewer.ends.empty()) << row.name;
        }
        EXPECT_EQ(c.viewer.messages.size(), row.messages) << row.name;
        if (row.messages == 2) {
            EXPECT_EQ(c.viewer.messages[0].asSigned()->body, Bytes());
        }
    }
}

TEST(WindowsSignalConnection, TwoFramesArriveInOrder) {
    Connected c;
    auto first = viewerHello("first"), second = viewerHello("second");
    Bytes both = signalFrame(SignalMessage::hello(first).encode());
    Bytes next = signalFrame(SignalMessage::hello(second).encode());
    both.insert(both.end(), next.begin(), next.end());
    c.host.sendRaw(both);
    ASSERT_TRUE(pumpUntil([&] { return c.viewer.messages.size() == 2; }));
    EXPECT_EQ(c.viewer.messages[0].asHello()->name, "first");
    EXPECT_EQ(c.viewer.messages[1].asHello()->name, "second");
}

TEST(WindowsSignalConnection, OutgoingSizeLimit) {
    // A hello whose JSON is exactly n bytes.
    auto helloOfSize = [](std::size_t n) {
        auto h = viewerHello("");
        std::size_t base = SignalMessage::hello(h).encode().size();
        h.name.assign(n - base, 'x');
        auto m = SignalMessage::hello(h);
        EXPECT_EQ(m.encode().size(), n);
        return m;
    };
    {
        ScriptedWindowsHost host("127.0.0.1", 0, {});
        host.script().answerHello = false;
        Viewer viewer;
        viewer.connect(host);
        ASSERT_TRUE(viewer.waitReady());
        viewer.connection->send(helloOfSize(262144));
        ASSERT_TRUE(pumpUntil([&] { return host.viewerHelloReceived(); }));
        EXPECT_TRUE(viewer.ends.empty());
    }
    {
        ScriptedWindowsHost host("127.0.0.1", 0, {});
        Viewer viewer;
        viewer.connect(host);
        ASSERT_TRUE(viewer.waitReady());
        viewer.connection->send(helloOfSize(262145));
        ASSERT_EQ(viewer.ends, std::vector<std::string>{"The signaling message is too large to send."});
        EXPECT_TRUE(viewer.connection->isEnded());
        // Nothing after the end.
        viewer.connection->send(SignalMessage::hello(viewerHello()));
        viewer.connection->stop();
        EXPECT_EQ(viewer.ends.size(), 1u);
        EXPECT_FALSE(host.viewerHelloReceived());
    }
}

// Failures before the session say what to do next: start the PC's program, fetch a new link.
TEST(WindowsSignalConnection, ConnectionRefusedSaysThePCIsNotListening) {
    std::uint16_t port;
    {
        ScriptedWindowsHost host("127.0.0.1", 0, {});
        port = host.port();
    }
    auto connection = SignalConnection::make(
        makeLANSignalTransport("127.0.0.1", port, makeLANSignalingParameters("00112233445566778899aabbccddeeff")));
    std::vector<std::string> ends;
    connection->onEnd = [&](const std::string& r) { ends.push_back(r); };
    connection->start();
    ASSERT_TRUE(pumpUntil([&] { return !ends.empty(); }));
    EXPECT_EQ(ends, std::vector<std::string>{
                        "컴퓨터가 연결을 받고 있지 않아요. 컴퓨터에서 조르빅이 실행 중인지 확인하고 새 연결 정보를 받아 주세요."});
}

TEST(WindowsSignalConnection, WrongKeyFailsTheHandshake) {
    ScriptedWindowsHost host("127.0.0.1", 0, {});
    auto connection = SignalConnection::make(
        makeLANSignalTransport("127.0.0.1", host.port(), makeLANSignalingParameters("ffffffffffffffffffffffffffffffff")));
    std::vector<std::string> ends;
    bool ready = false;
    connection->onReady = [&] { ready = true; };
    connection->onEnd = [&](const std::string& r) { ends.push_back(r); };
    connection->start();
    ASSERT_TRUE(pumpUntil([&] { return !ends.empty(); }));
    EXPECT_FALSE(ready);
    // A link of an earlier pairing: the library's alert text is not what the person sees.
    EXPECT_EQ(ends, std::vector<std::string>{"컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요."});
}

TEST(WindowsSignalConnection, APeerThatClosesBeforeTheHandshakeEndsIsAStaleLink) {
    // A listener that takes the connection and closes it at once, as a PC does for an unknown key.
    auto listener = Platform::Net::TcpListener::listen("127.0.0.1", 0, [](std::shared_ptr<Platform::Net::TcpConnection> c) { c->cancel(); });
    auto connection = SignalConnection::make(
        makeLANSignalTransport("127.0.0.1", listener->port(), makeLANSignalingParameters("00112233445566778899aabbccddeeff")));
    std::vector<std::string> ends;
    connection->onEnd = [&](const std::string& r) { ends.push_back(r); };
    connection->start();
    ASSERT_TRUE(pumpUntil([&] { return !ends.empty(); }));
    EXPECT_EQ(ends, std::vector<std::string>{"컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요."});
}

TEST(WindowsSignalConnection, TimeOutInVirtualTime) {
    Platform::ScopedVirtualClock clock;
    {
        // Ready at 14 s is kept.
        ScriptedWindowsHost host("127.0.0.1", 0, {});
        host.script().silentBeforeHandshake = true;
        Viewer viewer;
        viewer.connect(host);
        ASSERT_TRUE(pumpUntil([&] { return host.holdsConnection(); }));
        loop().advance(Platform::seconds(14));
        host.releaseHandshake();
        ASSERT_TRUE(viewer.waitReady());
        loop().advance(Platform::seconds(5));
        EXPECT_TRUE(viewer.ends.empty());
        EXPECT_FALSE(viewer.connection->isEnded());
    }
    {
        // Still preparing at 15 s: "Signaling timeout", and nothing after it.
        ScriptedWindowsHost host("127.0.0.1", 0, {});
        host.script().silentBeforeHandshake = true;
        Viewer viewer;
        viewer.connect(host);
        ASSERT_TRUE(pumpUntil([&] { return host.holdsConnection(); }));
        loop().advance(Platform::seconds(14.9));
        EXPECT_TRUE(viewer.ends.empty());
        loop().advance(Platform::seconds(0.1));
        EXPECT_EQ(viewer.ends, std::vector<std::string>{"Signaling timeout"});
        host.releaseHandshake();
        loop().runUntil([] { return false; }, Platform::milliseconds(300));
        EXPECT_EQ(viewer.readyCalls, 0);
        EXPECT_EQ(viewer.ends.size(), 1u);
    }
}

namespace {
// A transport whose states the test calls by hand: a real socket cannot
// report ready, data or a send completion after it was cancelled, so what
// the connection does with such late reports is checked here.
struct ManualTransport : SignalTransport {
    Events events;
    std::vector<Completion> completions;
    std::vector<Bytes> sent;
    int cancels = 0;
    void start(Events e) override { events = std::move(e); }
    void send(Bytes b, Completion c) override {
        sent.push_back(std::move(b));
        completions.push_back(std::move(c));
    }
    void cancel() override { ++cancels; }
    bool noDelay() const override { return true; }
};
} // namespace

TEST(WindowsSignalConnection, ReportsOnceAndNothingAfterTheEnd) {
    struct Row {
        const char* name;
        std::function<void(ManualTransport&, SignalConnection&)> endIt;
        std::optional<std::string> text;
    };
    std::vector<Row> rows = {
        {"network failure", [](auto& t, auto&) { t.events.onFailed("Connection refused"); }, "Connection refused"},
        {"cancelled from outside", [](auto& t, auto&) { t.events.onCancelled(); }, "Disconnected"},
        {"send completion error",
         [](auto& t, auto& c) {
             c.send(SignalMessage::hello(viewerHello()));
             t.completions.back()("Broken pipe");
         },
         "Broken pipe"},
        {"stop with onEnd", [](auto&, auto& c) { c.stop(); }, "Disconnected"},
        {"stop without onEnd",
         [](auto&, auto& c) {
             c.onEnd = nullptr;
             c.stop();
         },
         std::nullopt},
    };
    for (const auto& row : rows) {
        auto transport = std::make_shared<ManualTransport>();
        auto connection = SignalConnection::make(transport);
        std::vector<std::string> ends;
        int ready = 0;
        std::size_t messages = 0;
        connection->onEnd = [&](const std::string& r) { ends.push_back(r); };
        connection->onReady = [&] { ++ready; };
        connection->onMessage = [&](const SignalMessage&) { ++messages; };
        connection->start();
        transport->events.onReady();
        row.endIt(*transport, *connection);
        EXPECT_TRUE(connection->isEnded()) << row.name;
        EXPECT_GE(transport->cancels, 1) << row.name;
        auto sentBefore = transport->sent.size();
        // Late reports of every kind.
        transport->events.onReady();
        transport->events.onFailed("late");
        transport->events.onCancelled();
        transport->events.onData(signalFrame(SignalMessage::hello(viewerHello()).encode()));
        transport->events.onStreamEnd(std::nullopt);
        for (auto& c : transport->completions)
            if (c) c("late");
        connection->send(SignalMessage::hello(viewerHello()));
        connection->stop();
        EXPECT_EQ(ready, 1) << row.name;
        EXPECT_EQ(messages, 0u) << row.name;
        EXPECT_EQ(transport->sent.size(), sentBefore) << row.name;
        if (row.text) EXPECT_EQ(ends, std::vector<std::string>{*row.text}) << row.name;
        else EXPECT_TRUE(ends.empty()) << row.name;
    }
}

TEST(WindowsSignalConnection, MessagesWithoutAHandlerAreDroppedUndecoded) {
    auto transport = std::make_shared<ManualTransport>();
    auto connection = SignalConnection::make(transport);
    std::vector<std::string> ends;
    connection->onEnd = [&](const std::string& r) { ends.push_back(r); };
    connection->start();
    transport->events.onReady();
    transport->events.onData(signalFrame(Platform::toBytes("not json")));
    EXPECT_TRUE(ends.empty());
    // A handler that stops the connection ends the reading.
    std::size_t seen = 0;
    connection->onMessage = [&](const SignalMessage&) {
        ++seen;
        connection->stop();
    };
    Bytes two = signalFrame(SignalMessage::hello(viewerHello()).encode());
    Bytes again = two;
    two.insert(two.end(), again.begin(), again.end());
    transport->events.onData(two);
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(ends, std::vector<std::string>{"Disconnected"});
}

TEST(WindowsSignalConnection, KeyAndTransportTexts) {
    auto a = makeLANSignalingParameters("0011 2233 4455 6677 8899 AABB CCDD EEFF");
    auto b = makeLANSignalingParameters("00112233445566778899aabbccddeeff");
    EXPECT_EQ(a.keyForTesting(), b.keyForTesting());
    EXPECT_EQ(a.keyForTesting(), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
                                        0xee, 0xff}));
    EXPECT_EQ(makeLANSignalingParameters("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f").keyForTesting()[0], 15);
    for (const char* bad : {"", "0011", "00112233445566778899aabbccddeefg", "00112233445566778899aabbccddeeff00"}) {
        try {
            makeLANSignalingParameters(bad);
            ADD_FAILURE() << bad;
        } catch (const TransportError& e) {
            EXPECT_EQ(e.kind(), TransportError::Kind::invalidKey);
            EXPECT_EQ(std::string(e.what()).find(bad[0] ? bad : "x"), std::string::npos);
        }
    }
    EXPECT_EQ(TransportError::invalidKey().localizedDescription(), "Enter the 32-character connection key shown on the PC.");
    EXPECT_EQ(TransportError::invalidPacket().localizedDescription(), "The peer sent an invalid or unsupported video packet.");
    EXPECT_EQ(TransportError::closed().localizedDescription(), "The connection ended.");
    EXPECT_EQ(TransportError::messageTooLarge().localizedDescription(), "The signaling message is too large to send.");
    // The parameters hand their key over once and keep nothing.
    Bytes taken = a.takeKey();
    EXPECT_EQ(taken.size(), 16u);
    EXPECT_EQ(a.keySize(), 0u);
}
