// zorvik-local-services from outside: started as a child process, it serves
// the three services on one loopback origin with the CA it wrote, logs only
// each request's method, path and status, and ends with status 0 on SIGTERM.
#include "Platform/Core/Json.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Web/HTTPSClient.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

Platform::Web::Response fetch(Platform::Web::HTTPSClient& client, const std::string& method, const std::string& url,
                              const std::string& token, std::optional<std::string> body) {
    Platform::Web::Request r;
    r.method = method;
    r.url = *Platform::Web::URL::parse(url);
    r.timeout = Platform::seconds(10);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) {
        r.body = Platform::toBytes(*body);
        r.headers.emplace_back("Content-Type", "application/json");
    }
    return Platform::runBlocking(client.fetch(std::move(r)));
}

TEST(LocalServicesTest, ServesTheThreeServicesUntilSIGTERM) {
    const char* executable = std::getenv("ZORVIK_LOCAL_SERVICES");
    ASSERT_TRUE(executable) << "ZORVIK_LOCAL_SERVICES names the executable";
    Testing::TempDir tmp;
    const auto state = tmp / "state";
    Testing::Child services({executable, "--state", state.string(), "--approve-sign-ins-as", "tester"}, tmp / "out");
    ASSERT_TRUE(services.waitFor("serving until SIGINT or SIGTERM", 1, 20s)) << services.output();
    const std::string out = services.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("origin (https://127\\.0\\.0\\.1:[0-9]+)\n")));
    const std::string origin = m[1];
    EXPECT_NE(out.find("export ZORVIK_INFO_PLIST=" + (state / "Info.json").string() + "\n"), std::string::npos);
    EXPECT_NE(out.find("export ZORVIK_SERVICE_CA_FILE=" + (state / "ca.pem").string() + "\n"), std::string::npos);
    EXPECT_EQ(mode(state), 0700);
    EXPECT_EQ(mode(state / "ca.pem"), 0600);
    auto info = Platform::Json::parse(readFile(state / "Info.json"));
    EXPECT_EQ(info.find("QuorrelixAPIURL")->asString(), origin);
    EXPECT_EQ(info.find("QuorrelixRendezvousURL")->asString(), origin + "/direct");

    // The written CA is the one to trust; every service answers on the origin.
    Platform::Web::HTTPSClient client(Platform::Web::TLSTrust::customCA(readFile(state / "ca.pem")));
    EXPECT_EQ(fetch(client, "GET", origin + "/health", "", std::nullopt).status, 200);
    const std::string hostID = "ab0123456789abcdef0123456789abcd", hostToken(64, '7');
    auto registered = fetch(client, "PUT", origin + "/direct/code-hosts/" + hostID, hostToken,
                            R"({"hostKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
    EXPECT_EQ(registered.status, 200);
    const std::string reply = Platform::toString(registered.body);
    EXPECT_NE(reply.find("\"permanent-code\""), std::string::npos) << reply;
    EXPECT_EQ(fetch(client, "GET", origin + "/direct/rooms/" + std::string(32, 'c'), hostToken, std::nullopt).status, 404);
    // A client without that CA is refused.
    Platform::Web::HTTPSClient stranger;
    EXPECT_THROW(fetch(stranger, "GET", origin + "/health", "", std::nullopt), Platform::Web::URLError);

    ASSERT_TRUE(services.waitFor("PUT /direct/code-hosts/" + hostID + " 200", 1, 10s)) << services.output();
    EXPECT_TRUE(services.waitFor("GET /health 200", 1, 10s));
    ASSERT_EQ(::kill(services.pid(), SIGTERM), 0);
    EXPECT_EQ(services.wait(10s), 0);
    const std::string all = services.output();
    EXPECT_NE(all.find("stopped by SIGTERM"), std::string::npos);
    EXPECT_EQ(all.find(hostToken), std::string::npos) << "no token in the output";
    EXPECT_EQ(all.find("hostKey"), std::string::npos) << "no body in the output";
}

// The application as a user runs it against the executable: the two variables
// it prints, the automatic sign-in approval, the device list; without the CA
// the same command fails in the TLS handshake.
TEST(LocalServicesTest, TheApplicationSignsInThroughItWithTheTwoVariables) {
    const char* executable = std::getenv("ZORVIK_LOCAL_SERVICES");
    const char* zorvik = std::getenv("ZORVIK_EXECUTABLE");
    ASSERT_TRUE(executable && zorvik) << "ZORVIK_LOCAL_SERVICES and ZORVIK_EXECUTABLE name the executables";
    Testing::TempDir tmp;
    const auto state = tmp / "state";
    Testing::Child services({executable, "--state", state.string(), "--approve-sign-ins-as", "tester"}, tmp / "out");
    ASSERT_TRUE(services.waitFor("serving until SIGINT or SIGTERM", 1, 20s)) << services.output();
    std::smatch m;
    const std::string printed = services.output();
    ASSERT_TRUE(std::regex_search(printed, m, std::regex("origin (https://127\\.0\\.0\\.1:[0-9]+)\n")));
    const std::string origin = m[1];
    std::filesystem::create_directories(tmp / "home");
    int runs = 0;
    // zorvik in an environment of its own, at most 60 s.
    auto run = [&](const std::vector<std::string>& args, bool withCA) {
        std::vector<std::string> argv = Testing::isolatedEnvironment(
            {"PATH=/usr/bin:/bin", "HOME=" + (tmp / "home").string(), "ZORVIK_INFO_PLIST=" + (state / "Info.json").string(),
             "ZORVIK_KEYCHAIN_DIR=" + (tmp / "keychain").string(),
             "ZORVIK_DEFAULTS_FILE=" + (tmp / "defaults.json").string()});
        if (withCA) argv.push_back("ZORVIK_SERVICE_CA_FILE=" + (state / "ca.pem").string());
        argv.push_back(zorvik);
        argv.push_back("account");
        argv.insert(argv.end(), args.begin(), args.end());
        Testing::Child child(argv, tmp / ("zorvik-" + std::to_string(++runs)));
        auto status = child.wait(60s);
        return std::pair{status.value_or(-1), child.output()};
    };

    // Without the CA the handshake fails: nothing reaches the services and nothing is signed in.
    auto [strangerStatus, stranger] = run({"login", "--no-browser"}, false);
    EXPECT_NE(strangerStatus, 0) << stranger;
    EXPECT_EQ(stranger.find("signed in"), std::string::npos) << stranger;
    EXPECT_EQ(services.output().find("/v1/login/browser"), std::string::npos) << services.output();

    auto [loginStatus, login] = run({"login", "--no-browser"}, true);
    EXPECT_EQ(loginStatus, 0) << login;
    EXPECT_NE(login.find("sign in at: " + origin + "/login/browser?session="), std::string::npos) << login;
    EXPECT_NE(login.find("signed in"), std::string::npos) << login;
    auto [devicesStatus, devices] = run({"devices"}, true);
    EXPECT_EQ(devicesStatus, 0) << devices;
    EXPECT_NE(devices.find("\ndevices (1)"), std::string::npos) << devices;
    EXPECT_NE(devices.find("(this device)"), std::string::npos) << devices;

    ASSERT_EQ(::kill(services.pid(), SIGTERM), 0);
    EXPECT_EQ(services.wait(10s), 0);
    // The stored credential's secrets appear in no output.
    Platform::Keychain::Store store(tmp / "keychain");
    Platform::Keychain::Item item;
    ASSERT_EQ(store.copyMatching("Quorrelix", "cloud-credential-" + origin, item), Platform::Keychain::errSecSuccess);
    const auto credential = Platform::Json::parse(Platform::toString(item.data));
    size_t secrets = 0;
    for (const char* key : {"accessToken", "refreshToken"}) {
        const auto* value = credential.find(key);
        if (!value || !value->isString() || value->asString().size() < 16) continue;
        ++secrets;
        for (const std::string& text : {services.output(), login, devices, stranger})
            EXPECT_EQ(text.find(value->asString()), std::string::npos) << key;
    }
    EXPECT_GT(secrets, 0u) << Platform::toString(item.data).size();
}

TEST(LocalServicesTest, RefusesUnknownArguments) {
    const char* executable = std::getenv("ZORVIK_LOCAL_SERVICES");
    ASSERT_TRUE(executable);
    Testing::TempDir tmp;
    const std::vector<std::vector<std::string>> refused = {
        {"--port", "70000"}, {"--bogus"}, {"--state"},
        // The Windows PC is a device of the user sign-ins are approved as; its options need it.
        {"--windows-host-double", "Office PC"},
        {"--windows-unattended"},
        {"--windows-approve-after", "2"},
        {"--windows-code-room", "room.json", "--windows-approve-after", "-1"},
        {"--windows-code-room", "room.json", "--windows-approve-after", "soon"},
        {"--windows-mode", "s2"},
        {"--windows-code-room", "room.json", "--windows-mode", "sillWebRTC"},
        {"--windows-files-folder", "pc"},
    };
    for (std::vector<std::string> args : refused) {
        args.insert(args.begin(), executable);
        Testing::Child child(args, tmp / "out");
        EXPECT_EQ(child.wait(10s), 2) << args[1];
    }
}

} // namespace

namespace {
std::int64_t residentKB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}
} // namespace

// What a client sends stays bounded in the services: a hundred 1 MB signal
// packets into one room and two thousand requests after them leave the
// process under 100 MB (they took it from 61 to 269 MB when every packet,
// body and request record was kept).
TEST(LocalServicesTest, ManyLargePostsAndRequestsKeepTheServicesBounded) {
    const char* executable = std::getenv("ZORVIK_LOCAL_SERVICES");
    ASSERT_TRUE(executable) << "ZORVIK_LOCAL_SERVICES names the executable";
    Testing::TempDir tmp;
    const auto state = tmp / "state";
    Testing::Child services({executable, "--state", state.string()}, tmp / "out");
    ASSERT_TRUE(services.waitFor("serving until SIGINT or SIGTERM", 1, 20s)) << services.output();
    std::smatch m;
    const std::string out = services.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("origin (https://127\\.0\\.0\\.1:[0-9]+)\n")));
    const std::string origin = m[1];
    Platform::Web::HTTPSClient client(Platform::Web::TLSTrust::customCA(readFile(state / "ca.pem")));
    const std::string room = origin + "/direct/rooms/" + std::string(32, 'e');
    const std::string hostToken(64, '1'), viewerToken(64, '2');
    ASSERT_EQ(fetch(client, "PUT", room, hostToken, "{\"viewerToken\":\"" + viewerToken + "\"}").status, 200);

    const std::string packet(1024 * 1024, 'p');
    const std::string body = "{\"packet\":\"" + packet + "\"}";
    for (int i = 0; i < 100; ++i) {
        auto posted = fetch(client, "POST", room + "/signal", viewerToken, body);
        ASSERT_EQ(posted.status, 200) << "post " << i;
        // The cursor counts every packet, also those no longer held.
        EXPECT_EQ(Platform::toString(posted.body), "{\"cursor\":" + std::to_string(i + 1) + "}");
    }
    // A long poll past the newest packet answers at once with no packet.
    for (int i = 0; i < 2000; ++i) {
        const bool health = i % 2;
        const auto url = health ? origin + "/health" : room + "/signal?after=100";
        ASSERT_EQ(fetch(client, "GET", url, health ? "" : hostToken, std::nullopt).status, 200) << "get " << i;
    }
    const std::int64_t kb = residentKB(services.pid());
    std::printf("local services after 100 x 1 MB posts and 2,000 GETs: %lld kB\n", static_cast<long long>(kb));
    EXPECT_GT(kb, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed blocks back (a quarantine of 256 MB) and maps its shadow: the
    // resident size then says nothing of what the services keep.
    EXPECT_LT(kb, 100 * 1024);
#endif
    ASSERT_EQ(::kill(services.pid(), SIGTERM), 0);
    EXPECT_EQ(services.wait(10s), 0);
}

// Connections that never finish their handshake hold the server only up to
// its cap: past it new ones are closed at once, so the process keeps its
// descriptors bounded, and once they go a client is served again.
TEST(LocalServicesTest, IdleConnectionsAreCappedAndTheServiceAnswersAfterThem) {
    const char* executable = std::getenv("ZORVIK_LOCAL_SERVICES");
    ASSERT_TRUE(executable) << "ZORVIK_LOCAL_SERVICES names the executable";
    Testing::TempDir tmp;
    const auto state = tmp / "state";
    Testing::Child services({executable, "--state", state.string()}, tmp / "out");
    ASSERT_TRUE(services.waitFor("serving until SIGINT or SIGTERM", 1, 20s)) << services.output();
    std::smatch m;
    const std::string out = services.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("origin https://127\\.0\\.0\\.1:([0-9]+)\n")));
    const int port = std::stoi(m[1]);
    auto descriptors = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(services.pid()) + "/fd"))
            ++n;
        return n;
    };
    const std::size_t before = descriptors();
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        idle.push_back(fd);
    }
    // The server takes them in; the count settles at its cap of 256 (bounded wait).
    std::size_t held = 0;
    for (int i = 0; i < 100; ++i) {
        held = descriptors() - before;
        if (held >= 256) break;
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    held = descriptors() - before;
    EXPECT_GE(held, 200u) << "the idle connections were taken in";
    EXPECT_LE(held, 256u) << "no more than the cap is held";
    for (int fd : idle) ::close(fd);
    Platform::Web::HTTPSClient client(Platform::Web::TLSTrust::customCA(readFile(state / "ca.pem")));
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    Platform::Web::Response answer;
    for (int i = 0; i < 100; ++i) {
        try {
            answer = fetch(client, "GET", origin + "/health", "", std::nullopt);
            break;
        } catch (const Platform::Web::URLError&) {
            std::this_thread::sleep_for(50ms); // the closed ones may still be going
        }
    }
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(::kill(services.pid(), SIGTERM), 0);
    EXPECT_EQ(services.wait(10s), 0);
}

// --stun-port: a STUN responder on loopback answers a classic binding
// request with the sender's address, as the ICE agents ask.
TEST(LocalServicesTest, AnswersSTUNOnLoopbackWhenAsked) {
    const char* executable = std::getenv("ZORVIK_LOCAL_SERVICES");
    ASSERT_TRUE(executable) << "ZORVIK_LOCAL_SERVICES names the executable";
    Testing::TempDir tmp;
    Testing::Child services({executable, "--state", (tmp / "state").string(), "--stun-port", "0"}, tmp / "out");
    ASSERT_TRUE(services.waitFor("serving until SIGINT or SIGTERM", 1, 20s)) << services.output();
    std::smatch m;
    const std::string printed = services.output();
    ASSERT_TRUE(std::regex_search(printed, m, std::regex("stun 127\\.0\\.0\\.1:([0-9]+)\n"))) << printed;
    const int port = std::stoi(m[1]);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    timeval limit{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(std::uint16_t(port));
    // Type 0x0001, length 0, a 16-byte transaction.
    std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00};
    for (int i = 4; i < 20; ++i) request[i] = std::uint8_t(i);
    ASSERT_EQ(::sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 20);
    std::uint8_t answer[64];
    const auto got = ::recv(s, answer, sizeof answer, 0);
    sockaddr_in self{};
    socklen_t n = sizeof self;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &n);
    ::close(s);
    ASSERT_EQ(got, 32) << "no answer within 5 s";
    EXPECT_EQ(answer[0], 0x01);
    EXPECT_EQ(answer[1], 0x01);
    EXPECT_EQ(std::memcmp(answer + 4, request + 4, 16), 0);
    // MAPPED-ADDRESS: IPv4, this socket's port, 127.0.0.1.
    const std::uint8_t mapped[] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(answer + 20, mapped, sizeof mapped), 0);
    EXPECT_EQ(answer[26] << 8 | answer[27], ntohs(self.sin_port));
    const std::uint8_t loopback[] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(answer + 28, loopback, 4), 0);
    ASSERT_EQ(::kill(services.pid(), SIGTERM), 0);
    EXPECT_EQ(services.wait(10s), 0);
}

// The test harness's own child: a zero bound asks whether it has ended by now.
TEST(TestingChild, AZeroBoundWaitSeesAChildThatHasEnded) {
    Testing::TempDir dir{"zorvik-child"};
    Testing::Child child({"/bin/sh", "-c", "echo gone; exit 3"}, dir / "out.txt");
    ASSERT_TRUE(child.waitFor("gone", 1, std::chrono::seconds(30)));
    std::optional<int> status;
    for (int i = 0; i < 500 && !status; ++i) {
        status = child.wait(std::chrono::seconds(0));
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, std::optional<int>(3));
    Testing::Child running({"/bin/sleep", "30"}, dir / "sleep.txt");
    EXPECT_EQ(running.wait(std::chrono::seconds(0)), std::nullopt);
}
