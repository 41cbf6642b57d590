// Drives the `zorvik host` executable from outside: stray and hostile
// connections, a flood, a second viewer while one is connected, a bad
// signature, a good viewer, a viewer killed mid-session, and a good viewer
// again. The host must close each bad connection on its own with one log
// line naming the cause, keep its descriptors bounded, and serve the next
// viewer every time.
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Platform/Core/Bytes.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Kaldrevian;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::Child;

namespace {

std::string zorvikPath() {
    const char* p = std::getenv("ZORVIK_EXECUTABLE");
    return p ? p : "";
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

void sendAll(int fd, const Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += std::size_t(n);
    }
}

// True when the host closes the connection within the bound (whatever it sent first).
bool closedByHost(int fd, std::chrono::seconds bound = 10s) {
    auto end = std::chrono::steady_clock::now() + bound;
    std::uint8_t buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

Bytes framed(const Bytes& json) {
    Bytes out;
    Platform::appendBE32(out, std::uint32_t(json.size()));
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes helloFrame(const std::string& name) {
    SignalHello h;
    h.sessionID = UUID::random();
    h.publicKey = Bytes(32, 7);
    h.nonce = UUID::random();
    h.name = name;
    return framed(SignalMessage::hello(h).encode());
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

TEST(ZorvikHost, KeepsServingThroughHostileConnections) {
    const auto zorvik = zorvikPath();
    ASSERT_FALSE(zorvik.empty()) << "ZORVIK_EXECUTABLE is not set";
    Testing::TempDir dir("zorvik-host-serving");
    const auto state = (dir / "state").string();
    Child host({zorvik, "local", "host", "--port", "0", "--state", state, "--sessions", "4", "--hello-timeout", "2"}, dir / "host.out");
    ASSERT_TRUE(host.waitFor("listening on 127.0.0.1:")) << host.output();
    std::smatch m;
    const auto started = host.output();
    ASSERT_TRUE(std::regex_search(started, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")));
    const auto port = std::uint16_t(std::stoi(m[1]));

    // Stray connections, each closed by the host with its cause in the log.
    struct Stray {
        const char* name;
        std::optional<Bytes> sends; // nothing: connect and close at once
        const char* cause;
    };
    const std::vector<Stray> strays{
        {"random bytes", Bytes{0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0xff, 0xfe}, "cause=framing"},
        {"HTTP request", text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "cause=framing"},
        {"2 GB length prefix", Bytes{0x80, 0x00, 0x00, 0x00}, "cause=framing"},
        {"one byte over the limit", Bytes{0x00, 0x04, 0x00, 0x01}, "cause=framing"},
        {"broken JSON", framed(text("{\"hello\":")), "cause=json"},
        {"JSON that is no message", framed(text("{\"neither\":{}}")), "cause=json"},
        {"connect and close", std::nullopt, "cause=closed"},
        {"silence", Bytes{}, "cause=hello_deadline"},
    };
    for (const auto& s : strays) {
        const auto before = count(host.output(), s.cause);
        int fd = connectTo(port);
        ASSERT_GE(fd, 0) << s.name;
        if (!s.sends) {
            ::close(fd);
        } else {
            sendAll(fd, *s.sends);
            EXPECT_TRUE(closedByHost(fd)) << s.name;
            ::close(fd);
        }
        EXPECT_TRUE(host.waitFor(s.cause, before + 1, 10s)) << s.name << "\n" << host.output();
    }
    // One line per connection, and nothing called a video packet.
    const auto afterStrays = host.output();
    EXPECT_EQ(count(afterStrays, "cause=framing"), 4u);
    EXPECT_EQ(count(afterStrays, "cause=json"), 2u);
    EXPECT_EQ(count(afterStrays, "cause=closed"), 1u);
    EXPECT_EQ(count(afterStrays, "cause=hello_deadline"), 1u);
    EXPECT_EQ(count(afterStrays, "video packet"), 0u);

    // A flood of silent connections: descriptors stay bounded, all are closed.
    const auto descriptorsBefore = openDescriptors(host.pid());
    const auto deadlinesBefore = count(host.output(), "cause=hello_deadline");
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        int fd = connectTo(port);
        if (fd >= 0) flood.push_back(fd);
    }
    ASSERT_EQ(flood.size(), 200u);
    EXPECT_TRUE(host.waitFor("cause=too_many_waiting", 200 - 8, 10s)) << host.output();
    // A refused connection is logged before its socket is closed: on a loaded
    // machine the last few may still be open when the line is read.
    const auto bound = descriptorsBefore + 8 + 4;
    auto open = openDescriptors(host.pid());
    for (int i = 0; i < 100 && open > bound; ++i) {
        std::this_thread::sleep_for(100ms);
        open = openDescriptors(host.pid());
    }
    EXPECT_LE(open, bound);
    for (int fd : flood) {
        EXPECT_TRUE(closedByHost(fd));
        ::close(fd);
    }
    EXPECT_TRUE(host.waitFor("cause=hello_deadline", deadlinesBefore + 8, 10s));
    EXPECT_EQ(count(host.output(), "cause=too_many_waiting") + count(host.output(), "cause=hello_deadline") - deadlinesBefore, 200u);

    // Session 1: a viewer's hello is taken; a second viewer meanwhile is refused;
    // then the first sends a body with a bad signature and is closed.
    int first = connectTo(port);
    ASSERT_GE(first, 0);
    sendAll(first, helloFrame("first viewer"));
    ASSERT_TRUE(host.waitFor("viewer hello accepted", 1)) << host.output();
    int second = connectTo(port);
    ASSERT_GE(second, 0);
    sendAll(second, helloFrame("second viewer"));
    EXPECT_TRUE(closedByHost(second));
    ::close(second);
    EXPECT_TRUE(host.waitFor("cause=busy", 1, 10s)) << host.output();
    SignedSignal forged{text("{\"sessionID\":\"forged\"}"), Bytes(64, 0)};
    sendAll(first, framed(SignalMessage::signedSignal(forged).encode()));
    EXPECT_TRUE(closedByHost(first));
    ::close(first);
    EXPECT_TRUE(host.waitFor("session 1 ended: failed (signature", 1, 10s)) << host.output();

    // Session 2: a real viewer completes.
    const auto viewerArgs = std::vector<std::string>{zorvik, "local", "viewer", "--port", std::to_string(port), "--state", state};
    {
        Child viewer(viewerArgs, dir / "viewer2.out");
        EXPECT_EQ(viewer.wait(60s), 0) << viewer.output();
    }
    EXPECT_TRUE(host.waitFor("session 2 ended: complete", 1, 10s)) << host.output();

    // Session 3: a viewer killed mid-session is reported as vanished.
    {
        Child viewer(viewerArgs, dir / "viewer3.out");
        ASSERT_TRUE(viewer.waitFor("data channels open", 1, 60s)) << viewer.output();
        viewer.kill();
    }
    EXPECT_TRUE(host.waitFor("session 3 ended: viewer vanished", 1, 30s)) << host.output();

    // Session 4: the next viewer is served as the first was.
    {
        Child viewer(viewerArgs, dir / "viewer4.out");
        EXPECT_EQ(viewer.wait(60s), 0) << viewer.output();
    }
    EXPECT_TRUE(host.waitFor("session 4 ended: complete", 1, 10s)) << host.output();

    // Four sessions served; not all complete, so the host says so and fails.
    EXPECT_EQ(host.wait(20s), 1) << host.output();
    EXPECT_EQ(count(host.output(), "host served 4 session(s): 2 complete, 1 viewer(s) vanished, 1 failed"), 1u) << host.output();
}

} // namespace
