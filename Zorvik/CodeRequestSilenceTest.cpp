// A stranger with the host's code keeps no one out: against a real
// `zorvik host` with the local services, a raw client asks by code and puts
// one signed hello into its room (naming no request, or another one) and then
// stays silent. The host ends that request with its cause logged, and a real
// viewer asking next is put to the host's owner within 15 s.
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/ManualPacket.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Task.h"
#include "Platform/Web/HTTPSClient.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Kaldrevian::DeviceIdentity;
using Kaldrevian::ManualPacket;
using Testing::Child;

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An unset variable comes back as the empty string, so the check at the start of the test refuses
// unset and empty alike.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Blocks the calling thread until the answer is in, with a request timeout of 10 s. The url has to
// parse, as the result is dereferenced at once. The token goes out as a bearer token, and the body
// is sent as JSON just as the caller wrote it.
Platform::Web::Response post(Platform::Web::HTTPSClient& client, const std::string& url, const std::string& token,
                             const std::string& body) {
    Platform::Web::Request r;
    r.method = "POST";
    r.url = *Platform::Web::URL::parse(url);
    r.timeout = Platform::seconds(10);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = Platform::toBytes(body);
    return Platform::runBlocking(client.fetch(std::move(r)));
}

TEST(CodeRequestSilence, ASignedHelloThenSilenceKeepsNoViewerOut) {
    const std::string zorvik = env("ZORVIK_EXECUTABLE"), services = env("ZORVIK_LOCAL_SERVICES");
    ASSERT_FALSE(zorvik.empty() || services.empty()) << "ZORVIK_EXECUTABLE and ZORVIK_LOCAL_SERVICES name the programs";
    // The two cases differ in this one field. nullopt leaves the request unnamed; 32 times "f"
    // names a request other than the one the stranger was given.
    struct Case {
        const char* name;
        std::optional<std::string> codeRequestID; // the stranger's hello names this request
    } cases[] = {
        {"a hello that names no request", std::nullopt},
        {"a hello that names another request", std::string(32, 'f')},
    };
    std::string why;
    // Both X servers are started once and serve both cases, while the temporary directory, the
    // services and the host are made anew for each case. Host and viewer get a server of their
    // own.
    auto hostX = Testing::Xvfb::start(640, 480, &why);
    ASSERT_TRUE(hostX) << why;
    auto viewerX = Testing::Xvfb::start(640, 480, &why);
    ASSERT_TRUE(viewerX) << why;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Declared before the child processes: locals are destroyed in reverse order, so the
        // directory with their state and logs outlives the Child objects.
        Testing::TempDir tmp;
        // Port 0 leaves the choice of a free port to the system, so the real origin has to be read
        // from the program's output below.
        Child local({services, "--port", "0", "--state", (tmp / "services").string()}, tmp / "services.log");
        ASSERT_TRUE(local.waitFor("serving until SIGINT or SIGTERM", 1, 20s)) << local.output();
        std::smatch m;
        // The match refers into the searched string, so the output is kept in a named copy for as
        // long as m is read.
        const std::string out = local.output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("origin (https://127\\.0\\.0\\.1:[0-9]+)\n")));
        const std::string origin = m[1];
        const std::string ca = (tmp / "services" / "ca.pem").string();
        // Runs zorvik through env, so that the CA file is set for that child alone and the test's
        // own environment stays as it was. The arguments go in front, in the order env,
        // assignment, program.
        auto withCA = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"/usr/bin/env", "ZORVIK_SERVICE_CA_FILE=" + ca, zorvik});
            return args;
        };
        Child host(withCA({"host", "--display", hostX->displayName(), "--services", origin, "--state",
                           (tmp / "host").string(), "--name", "Test host"}),
                   tmp / "host.log", Child::KeepStdinOpen{});
        // The code is read from what the host prints, so nothing below can start before this line
        // has appeared.
        ASSERT_TRUE(host.waitFor("code to enter on the viewer: ", 1, 60s)) << host.output();
        const std::string said = host.output();
        ASSERT_TRUE(std::regex_search(said, m, std::regex("code to enter on the viewer: ([0-9]+)")));
        const std::string code = m[1];

        // The stranger: a request by code, one signed hello in its room, then nothing.
        const DeviceIdentity stranger = DeviceIdentity::load(true);
        // The local services are reached over https with their own CA, so the client is given the
        // ca.pem they wrote into their state directory.
        Platform::Web::HTTPSClient client(Platform::Web::TLSTrust::customCA(readFile(ca)));
        // The code and the stranger's public key are all that the body carries. The answer's id
        // names the room and its token replaces "stranger" as the bearer token for the signal
        // posted below.
        auto asked = post(client, origin + "/direct/codes/connect", "stranger",
                          "{\"code\":\"" + code + "\",\"viewerKey\":\"" + Platform::base64Encode(stranger.publicKey()) + "\"}");
        ASSERT_EQ(asked.status, 200) << Platform::toString(asked.body);
        auto reply = Platform::Json::parse(Platform::toString(asked.body));
        const std::string room = reply.find("id")->asString(), token = reply.find("token")->asString();
        ManualPacket::Body hello;
        // Seconds since 1970, 120 s ahead. That is longer than the 30 s the host is given below,
        // so the hello does not run out while the test waits.
        hello.expiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() + 120;
        hello.hello.sessionID = Platform::UUID::random();
        // The same identity whose key went into the request by code also signs the packet, so the
        // request ID is what is wrong with this hello, not its key.
        hello.hello.publicKey = stranger.publicKey();
        hello.hello.nonce = Platform::UUID::random();
        hello.hello.name = "Stranger";
        hello.codeRequestID = k.codeRequestID;
        // The room exists from the answer on: the hello waits there for the host.
        auto packet = Platform::Json::Value::object();
        packet.set("packet", ManualPacket::seal(hello, stranger));
        auto posted = post(client, origin + "/direct/rooms/" + room + "/signal", token, Platform::Json::write(packet));
        ASSERT_EQ(posted.status, 200) << Platform::toString(posted.body);
        // Waited for before the viewer starts, so the 15 s below measure the viewer's request
        // alone and not the end of the stranger's.
        ASSERT_TRUE(host.waitFor("stage=code_request_id", 1, 30s)) << "the request did not end with its cause\n"
                                                                    << host.output();

        Child viewer(withCA({"viewer", "--code", code, "--services", origin, "--state", (tmp / "viewer").string(),
                             "--name", "Test viewer", "--display", viewerX->displayName(), "--headless", "--seconds",
                             "3"}),
                     tmp / "viewer.log");
        // An EXPECT, so that the check for the stranger below still runs when this one fails.
        EXPECT_TRUE(host.waitFor("viewer \"Test viewer\"", 1, 15s))
            << "the real viewer was not put to the owner within 15 s\n" << host.output() << "\n--- viewer\n"
            << viewer.output();
        // Looked for last, when the output covers the stranger's request as well as the viewer's.
        EXPECT_EQ(host.output().find("viewer \"Stranger\""), std::string::npos) << "the stranger was put to the owner";
    }
}

} // namespace
