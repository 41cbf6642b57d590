/*
 * Runs the HTTPS client against a real server on loopback, with certificates issued by a test CA,
 * and checks URL parsing beside it. The fixture's server records the request it got and picks its
 * answer from the request target, so a test steers the answer by the path it asks for and can then
 * look at both ends. Failures are compared as URLError codes, with 0 for a fetch that succeeded.
 * The two exit tests work in forked children that report by exit status, because they end the
 * process or stop every client in it.
 */
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/HTTPSServer.h"
#include "Platform/Web/URL.h"
#include "testing/TestCA.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Platform::Web {
namespace {

// A process that ends while another of its threads is inside the TLS
// library (a client's handshake left running) must end cleanly: the library
// keeps its locks and tables until the process is gone.
TEST(TLSLibraryAtExit, AThreadStillInsideItDoesNotCrashTheExit) {
    ASSERT_TRUE(tlsLibraryKeptAtExit());
    // Whether the exit meets the thread inside the library is a matter of timing, so one clean
    // child would prove little.
    for (int run = 0; run < 5; ++run) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Only the forking thread lives on in a child, so the thread that works in the library has
        // to be started here.
        if (child == 0) {
            std::thread([] {
                // The loop has to outlast the 30 ms sleep below; a thread that ran through it
                // first would end the child with 3 and fail the test.
                for (int i = 0; i < 2'000'000; ++i) EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
                ::_exit(3); // never reached before the exit below
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            std::exit(0); // runs the exit handlers while the thread works
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WEXITSTATUS means something only for a child that exited, so death by a signal is caught
        // first and named by its number.
        ASSERT_TRUE(WIFEXITED(status)) << "run " << run << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
    }
}

// An exchange still waiting on its server when the process ends: after the
// stop no completion runs, so none can meet the exit handlers. In a child,
// since the stop reaches every client of the process.
TEST(HTTPSClientAtExit, TheStopLeavesAWaitingExchangeUnfinished) {
    // A gtest failure recorded in the child would not reach the parent, so each step has its own
    // exit status. The child leaves by _exit, which skips the exit handlers and static destructors
    // copied from the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Listening but never accepting: the handshake waits for its answer.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes that port
        // back for the URL below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The kernel completes TCP connects from the listen backlog without an accept, so the
        // client gets as far as its TLS handshake.
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ::_exit(2);
        auto* client = new HTTPSClient; // as a client kept alive by its own exchange
        // Shared with the completion, which would run on the client's I/O thread while this one
        // reads the flag.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        Request r;
        r.timeout = seconds(60);
        r.url = *URL::parse("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
        client->send(r, [finished](HTTPSClient::Result) { *finished = true; });
        // Time for the exchange to get under way. A completion this early would mean it failed
        // instead of waiting, and the check after the stop would prove nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (*finished) ::_exit(3);
        if (!HTTPSClient::stopAllBeforeExit(std::chrono::seconds(10))) ::_exit(4);
        ::close(listener); // the server goes: a running loop would fail the exchange now
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::_exit(*finished ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no listener, 3: finished early, 4: a loop kept running, 5: finished after the stop";
}

using Testing::TestCA;

TEST(URLTest, ParsesComponents) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* path;
    } cases[] = {
        {"https://example.com", true, "example.com", ""},
        {"https://Example.COM:8443/direct?x=1#f", true, "example.com", "/direct"},
        {"https://user:pw@h/", true, "h", "/"},
        {"https://[::1]:9/a", true, "::1", "/a"},
        {"https:/nohost", true, nullptr, "/nohost"},
        {"https://h:99999/", false, nullptr, nullptr},
        {"https://h:8x/", false, nullptr, nullptr},
        {"https://h /", false, nullptr, nullptr},
        {"no-scheme", false, nullptr, nullptr},
        {"1https://h", false, nullptr, nullptr},
        // Colons and brackets only in a bracketed IPv6 literal.
        {"https://user:pw@Y::1]:8443/", false, nullptr, nullptr},
        {"https://a:b:443/", false, nullptr, nullptr},
        {"https://[h]/", false, nullptr, nullptr},
        {"https://[fe80::1%25en0]/", false, nullptr, nullptr},
        {"https://[::ffff:1.2.3.4]/", true, "::ffff:1.2.3.4", "/"},
        {"https:////x", true, nullptr, "//x"},
    };
    for (const auto& c : cases) {
        auto u = URL::parse(c.text);
        // Ends the test on a mismatch: a text wrongly accepted would otherwise be compared with
        // its row's null path.
        ASSERT_EQ(bool(u), c.ok) << c.text;
        if (!u) continue;
        if (c.host) EXPECT_EQ(*u->host, c.host) << c.text;
        else EXPECT_FALSE(u->host) << c.text;
        EXPECT_EQ(u->path, c.path) << c.text;
    }
    auto u = URL::parse("https://user:pw@Example.com:8443/direct?x=1#f");
    EXPECT_EQ(*u->user, "user");
    EXPECT_EQ(*u->password, "pw");
    EXPECT_EQ(*u->port, 8443);
    EXPECT_EQ(*u->query, "x=1");
    EXPECT_EQ(*u->fragment, "f");
    // Writing the URL back keeps every part, with the host in its lower-case form.
    EXPECT_EQ(u->absoluteString(), "https://user:pw@example.com:8443/direct?x=1#f");
    // A path that starts with "//" keeps an empty authority, so it reads back as a path.
    EXPECT_EQ(URL::parse("https:////x")->absoluteString(), "https:////x");
}

class HTTPSClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto leaf = ca.issue({"localhost", "127.0.0.1"});
        server = std::make_unique<HTTPSServer>(leaf.certificatePEM, leaf.keyPEM, [this](const HTTPSServer::ServerRequest& r) {
            // Stored before the answer is made, so a test whose fetch has returned finds the
            // request that was answered.
            last = r;
            HTTPSServer::ServerResponse out;
            if (r.target == "/redirect") {
                out.status = 302;
                out.headers.emplace_back("Location", "https://127.0.0.1:1/elsewhere");
            } else if (r.target.rfind("/size/", 0) == 0) {
                // Skips the six characters of "/size/": "/size/650001" gives a body of 650001
                // bytes.
                out.body.assign(std::stoul(r.target.substr(6)), 'x');
            } else {
                out.body = toBytes("hello");
            }
            return out;
        });
    }
    // The path is put straight after the port, so it must start with a slash.
    Request get(const std::string& path) {
        Request r;
        r.url = *URL::parse("https://127.0.0.1:" + std::to_string(server->port()) + path);
        r.timeout = seconds(10);
        return r;
    }
    // Returns 0 when a response came, whatever its status; the URLError codes are all negative, so
    // the two cannot be confused. Other exceptions pass through to gtest and fail the test.
    int failureCode(HTTPSClient& client, Request r) {
        try {
            runBlocking(client.fetch(std::move(r)));
        } catch (const URLError& e) {
            return e.code();
        }
        return 0;
    }

    TestCA ca;
    std::unique_ptr<HTTPSServer> server;
    HTTPSServer::ServerRequest last;
};

TEST_F(HTTPSClientTest, SendsOverVerifiedTLS) {
    HTTPSClient client(TLSTrust::customCA(ca.certificatePEM()));
    auto r = get("/hello");
    r.method = "POST";
    r.headers.emplace_back("Authorization", "Bearer abc");
    r.body = toBytes("{}");
    auto response = runBlocking(client.fetch(r));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(toString(response.body), "hello");
    EXPECT_EQ(last.method, "POST");
    // Sent as "Authorization" and looked up in lower case, which also covers the case-insensitive
    // lookup.
    EXPECT_EQ(*last.header("authorization"), "Bearer abc");
    EXPECT_EQ(toString(last.body), "{}");
}

TEST_F(HTTPSClientTest, RefusesAnUntrustedCertificate) {
    TestCA other("Other CA");
    HTTPSClient client(TLSTrust::customCA(other.certificatePEM()));
    EXPECT_EQ(failureCode(client, get("/hello")), URLError::secureConnectionFailed);
    // The system roots do not know the test CA either.
    HTTPSClient system;
    EXPECT_EQ(failureCode(system, get("/hello")), URLError::secureConnectionFailed);
}

// The services made a new CA of the same name (a restart): the failure names the certificate, not OpenSSL's internals.
TEST_F(HTTPSClientTest, ACertificateOfAnotherCAWithTheSameNameIsToldAsUntrusted) {
    // Both CAs take the default name, so the leaf's issuer seems to match and it is the signature
    // that does not verify, unlike the unknown issuer of the test above.
    TestCA sameName;
    HTTPSClient client(TLSTrust::customCA(sameName.certificatePEM()));
    try {
        runBlocking(client.fetch(get("/hello")));
        ADD_FAILURE() << "the certificate was trusted";
    } catch (const URLError& e) {
        EXPECT_EQ(e.code(), URLError::secureConnectionFailed);
        const std::string text = e.what();
        EXPECT_NE(text.find("the service's certificate is not trusted here ("), std::string::npos) << text;
        EXPECT_NE(text.find("): it is not signed by the certificate authority this program trusts"), std::string::npos) << text;
        EXPECT_EQ(text.find("EVP"), std::string::npos) << text;
    }
}

TEST_F(HTTPSClientTest, RefusesACertificateForAnotherHost) {
    // Signed by the CA this client trusts, so the chain holds and the name is left as the reason
    // to refuse.
    auto leaf = ca.issue({"rooms.example"});
    HTTPSServer wrong(leaf.certificatePEM, leaf.keyPEM, [](const HTTPSServer::ServerRequest&) { return HTTPSServer::ServerResponse{}; });
    HTTPSClient client(TLSTrust::customCA(ca.certificatePEM()));
    Request r;
    r.url = *URL::parse("https://127.0.0.1:" + std::to_string(wrong.port()) + "/");
    EXPECT_EQ(failureCode(client, r), URLError::secureConnectionFailed);
}

TEST_F(HTTPSClientTest, EnforcesTheBodyLimitWhileReading) {
    HTTPSClient client(TLSTrust::customCA(ca.certificatePEM()));
    // 650000 is the default maxBodyBytes, which get() leaves alone. The limit is inclusive: that
    // size passes and one byte more fails.
    auto atLimit = get("/size/650000");
    EXPECT_EQ(runBlocking(client.fetch(atLimit)).body.size(), 650000u);
    EXPECT_EQ(failureCode(client, get("/size/650001")), URLError::dataLengthExceedsMaximum);
}

TEST_F(HTTPSClientTest, ReturnsRedirectsWithoutFollowing) {
    HTTPSClient client(TLSTrust::customCA(ca.certificatePEM()));
    auto response = runBlocking(client.fetch(get("/redirect")));
    EXPECT_EQ(response.status, 302);
    // A second request to this server would have overwritten the target.
    EXPECT_EQ(last.target, "/redirect");
}

TEST_F(HTTPSClientTest, MapsConnectionFailures) {
    HTTPSClient client(TLSTrust::customCA(ca.certificatePEM()));
    // Kept so the URLs below can name a port where nothing listens after the stop.
    auto port = server->port();
    server->stop();
    Request r;
    r.timeout = seconds(10);
    r.url = *URL::parse("https://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(failureCode(client, r), URLError::cannotConnectToHost);
    r.url = *URL::parse("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(failureCode(client, r), URLError::unsupportedURL) << "http only when the request asks for it";
    // The same URL now gets as far as the connect, so the code changes from unsupportedURL to
    // cannotConnectToHost.
    r.plainHTTP = true;
    EXPECT_EQ(failureCode(client, r), URLError::cannotConnectToHost);
    // plainHTTP is still set, so scheme and mode now disagree the other way round. The code shows
    // the refusal comes before a connect, which would fail with cannotConnectToHost.
    r.url = *URL::parse("https://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(failureCode(client, r), URLError::unsupportedURL) << "a plain request takes an http URL";
}

// The plain mode against a TLS-only listener: no HTTP answer comes, and the
// request fails within its bounds instead of waiting.
TEST_F(HTTPSClientTest, APlainRequestWithoutAnHTTPAnswerFails) {
    HTTPSClient client;
    Request r;
    r.plainHTTP = true;
    r.url = *URL::parse("http://127.0.0.1:" + std::to_string(server->port()) + "/");
    r.timeout = seconds(30);
    // Far below the 30 s for the whole request, so the elapsed time tells which bound ended the
    // wait.
    r.readTimeout = milliseconds(300);
    const auto began = std::chrono::steady_clock::now();
    const int code = failureCode(client, r);
    EXPECT_NE(code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "not the whole-request bound";
}

} // namespace
} // namespace Platform::Web
