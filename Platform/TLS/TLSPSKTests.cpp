/*
 * Drives pre-shared-key engines through whole handshakes, first two engines in memory, then one
 * engine against the openssl command-line tool over loopback TCP. An engine does no I/O of its
 * own, so a helper carries its outgoing bytes to the peer and feeds the peer's bytes back until
 * the handshake ends. Both ends have to hold the same key and identity; the failure tests change
 * one thing at a time. Each test that runs a handshake also checks that the key buffer holds only
 * zeros afterwards, whether it succeeded or failed.
 */
#include "Platform/TLS/TLS.h"
#include "Platform/Core/Bytes.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

using namespace Platform;
using namespace Platform::TLS;

namespace {

constexpr const char* kIdentity = "Quorrelix-LAN-v1";
const char* kKeyHex = "00112233445566778899aabbccddeeff";

// With the default argument this is kKeyHex decoded, since that already starts with 00; key(0x01)
// differs from it in the first byte alone.
Bytes key(std::uint8_t first = 0x00) {
    auto k = *fromHex(kKeyHex);
    k[0] = first;
    return k;
}

// The default key is built anew on each call, so an engine that wipes the key it was given leaves
// the next engine's key intact.
PSKOptions psk(Bytes k = key(), std::string identity = kIdentity) { return PSKOptions{std::move(identity), std::move(k)}; }

// Moves bytes between two engines until neither has anything more to say.
Engine::Progress pumpInMemory(Engine& client, Engine& server, std::string& reason) {
    // Each side keeps its own state, so one that has finished is not advanced again while the
    // other catches up.
    Engine::Progress c = Engine::Progress::pending, s = Engine::Progress::pending;
    // The cap turns a stalled exchange into `pending` instead of an endless loop.
    for (int round = 0; round < 50; ++round) {
        if (c == Engine::Progress::pending) c = client.handshake(reason);
        server.receive(client.takeOutgoing());
        if (s == Engine::Progress::pending) s = server.handshake(reason);
        client.receive(server.takeOutgoing());
        // Tested only after both transfers, so the last message or alert of either side has
        // already been delivered.
        if (c != Engine::Progress::pending && s != Engine::Progress::pending) break;
    }
    // A failure on one side outweighs `done` on the other.
    if (c == Engine::Progress::failed || s == Engine::Progress::failed) return Engine::Progress::failed;
    return c == Engine::Progress::done && s == Engine::Progress::done ? Engine::Progress::done : Engine::Progress::pending;
}

// True for an empty buffer as well.
bool allZero(const Bytes& b) {
    for (auto x : b)
        if (x) return false;
    return true;
}

// One end of a loopback TCP connection driving an engine with blocking socket
// calls, bounded by a deadline.
struct SocketPump {
    int fd = -1;
    // Fixed when the pump is made: the 30 seconds cover all its reads together, not each one.
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ~SocketPump() {
        if (fd >= 0) ::close(fd);
    }
    bool flush(Engine& e) {
        Bytes out = e.takeOutgoing();
        std::size_t off = 0;
        while (off < out.size()) {
            // send() may take only part of the bytes, hence the offset. MSG_NOSIGNAL makes a
            // closed peer an error return; without it SIGPIPE could end the test process.
            ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += std::size_t(n);
        }
        return true;
    }
    // Reads what arrives within the deadline; false at the end of the stream.
    bool fill(Engine& e) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // A negative timeout would make poll() wait forever, so a passed deadline is caught first.
        // Less than a millisecond left truncates to 0 and counts as passed.
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return false;
        std::uint8_t buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        e.receive(ByteView(buf, std::size_t(n)));
        return true;
    }
    Engine::Progress handshake(Engine& e, std::string& reason) {
        for (;;) {
            auto p = e.handshake(reason);
            // Sent before the result is looked at: a failed handshake may leave an alert and a
            // finished one its last message, and the peer needs both.
            flush(e);
            if (p != Engine::Progress::pending) return p;
            // A time-out and a socket error end here too, with the same reason.
            if (!fill(e)) {
                reason = "closed";
                return Engine::Progress::failed;
            }
        }
    }
};

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t acceptPort(const Testing::Child& child) {
    std::smatch m;
    // The match refers into this string, so it needs a named copy that outlives `m`.
    std::string out = child.output();
    static const std::regex accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    if (!std::regex_search(out, m, accept)) return 0;
    return std::uint16_t(std::stoi(m[1]));
}

} // namespace

TEST(TLSPSK, HandshakeIsTLS12WithTheOneSuiteAndTheKeyIsWiped) {
    Engine client(Connection::Role::client, psk());
    Engine server(Connection::Role::server, psk());
    // Copied before the handshake, while the key is still there to compare.
    Bytes held = client.pskKeyBufferForTesting();
    // The 32 hex digits make 16 bytes; the size is asserted first because the next line steps 16
    // bytes into the buffer.
    ASSERT_GE(held.size(), 16u);
    EXPECT_EQ(Bytes(held.begin(), held.begin() + 16), key()); // the hook sees the real buffer
    std::string reason;
    ASSERT_EQ(pumpInMemory(client, server, reason), Engine::Progress::done) << reason;
    EXPECT_EQ(client.protocolVersion(), "TLSv1.2");
    EXPECT_EQ(server.cipherName(), "ECDHE-PSK-CHACHA20-POLY1305");
    EXPECT_TRUE(allZero(client.pskKeyBufferForTesting()));
    EXPECT_TRUE(allZero(server.pskKeyBufferForTesting()));

    client.write(view("hello"));
    server.receive(client.takeOutgoing());
    std::uint8_t buf[16];
    bool closed = false;
    ASSERT_EQ(server.read(buf, closed), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
}

TEST(TLSPSK, WrongKeyOrIdentityFailsAndStillWipes) {
    struct Row {
        const char* name;
        PSKOptions client;
    };
    // Each row breaks one half of the credentials: the key's first byte, or the identity's last
    // character.
    Row rows[] = {{"wrong key", psk(key(0x01))}, {"wrong identity", psk(key(), "Quorrelix-LAN-v2")}};
    for (auto& row : rows) {
        Engine client(Connection::Role::client, std::move(row.client));
        Engine server(Connection::Role::server, psk());
        std::string reason;
        EXPECT_EQ(pumpInMemory(client, server, reason), Engine::Progress::failed) << row.name;
        EXPECT_FALSE(client.isEstablished()) << row.name;
        EXPECT_TRUE(allZero(client.pskKeyBufferForTesting())) << row.name;
        EXPECT_TRUE(allZero(server.pskKeyBufferForTesting())) << row.name;
        // The reason names the failure, never the key.
        EXPECT_EQ(reason.find(kKeyHex), std::string::npos) << row.name;
    }
}

TEST(TLSPSK, RefusesKeysItCannotHold) {
    // An empty key and an empty identity are each refused by the constructor, before any
    // handshake.
    EXPECT_THROW(Engine(Connection::Role::client, psk(Bytes{})), TLSError);
    EXPECT_THROW(Engine(Connection::Role::client, psk(key(), "")), TLSError);
}

TEST(TLSPSK, ClientAgainstOpenSSLServer) {
    Testing::TempDir dir;
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide.
    Testing::Child server({"/usr/bin/openssl", "s_server", "-tls1_2", "-nocert", "-psk", kKeyHex, "-psk_identity", kIdentity,
                           "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-accept", "127.0.0.1:0"},
                          dir.path() / "server.txt", Testing::Child::KeepStdinOpen{});
    ASSERT_TRUE(server.waitFor("ACCEPT")) << server.output();
    std::uint16_t port = acceptPort(server);
    ASSERT_NE(port, 0) << server.output();

    SocketPump pump;
    pump.fd = connectTo(port);
    ASSERT_GE(pump.fd, 0);
    Engine client(Connection::Role::client, psk());
    std::string reason;
    ASSERT_EQ(pump.handshake(client, reason), Engine::Progress::done) << reason << "\n" << server.output();
    EXPECT_EQ(client.cipherName(), "ECDHE-PSK-CHACHA20-POLY1305");
    EXPECT_TRUE(allZero(client.pskKeyBufferForTesting()));

    const std::string json = R"({"hello":{"_0":{"name":"Zorvik iPhone"}}})";
    Bytes frame;
    // The length goes ahead of the text, here 41. The server prints what it decrypts, so finding
    // the JSON in its output shows that application data got through.
    appendBE32(frame, std::uint32_t(json.size()));
    frame.insert(frame.end(), json.begin(), json.end());
    client.write(frame);
    ASSERT_TRUE(pump.flush(client));
    EXPECT_TRUE(server.waitFor(json)) << server.output();
}

TEST(TLSPSK, ServerRefusesATLS13ClientAndAWrongKey) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
    };
    // The first row has the right key and only the wrong version; the second has the right version
    // and suite, but a key starting with ff instead of 00.
    Row rows[] = {
        {"TLS 1.3", {"-tls1_3", "-psk", kKeyHex}},
        {"wrong key", {"-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-psk", "ff112233445566778899aabbccddeeff"}},
    };
    for (const auto& row : rows) {
        // Listening starts before the child does, so its connection attempt finds an open port.
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        // The port was left 0 for bind(), so the one actually assigned is read back for the
        // child's command line.
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

        Testing::TempDir dir;
        std::vector<std::string> args{"/usr/bin/openssl", "s_client", "-connect",
                                      "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "-psk_identity", kIdentity};
        args.insert(args.end(), row.options.begin(), row.options.end());
        Testing::Child client(args, dir.path() / "client.txt", Testing::Child::KeepStdinOpen{});

        // accept() alone would block for good if the child never connected.
        pollfd p{listener, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 30000), 0) << row.name;
        SocketPump pump;
        pump.fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        Engine server(Connection::Role::server, psk());
        std::string reason;
        EXPECT_EQ(pump.handshake(server, reason), Engine::Progress::failed) << row.name << "\n" << client.output();
        EXPECT_FALSE(server.isEstablished()) << row.name;
        EXPECT_TRUE(allZero(server.pskKeyBufferForTesting())) << row.name;
    }
}
