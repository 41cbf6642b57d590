#include "WindowsRemoteClient/Protocol/TransientNetworkError.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/HTTPSServer.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/TestCA.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>

using namespace WindowsRemoteClient;

namespace {

using Object = PlatformErrorObject;
std::shared_ptr<const Object> ptr(Object o) { return std::make_shared<const Object>(std::move(o)); }
Object url(long long code) { return {"NSURLErrorDomain", code, {}}; }
Object posix(long long code) { return {"NSPOSIXErrorDomain", code, {}}; }
Object wrapping(Object inner, std::string domain = "Kaldrevian.Windows") {
    return {std::move(domain), 7, ptr(std::move(inner))};
}

} // namespace

TEST(WindowsTransientNetworkError, Chains) {
    struct Row {
        const char* what;
        Object error;
        bool transient;
    };
    const std::vector<Row> rows = {
        {"URL -1001", url(-1001), true},
        {"URL -1004", url(-1004), true},
        {"URL -1005", url(-1005), true},
        {"URL -1006", url(-1006), true},
        {"URL -1009", url(-1009), true},
        {"URL -1003 host not found", url(-1003), false},
        {"URL -999 cancelled", url(-999), false},
        {"URL -1200 wrapping POSIX ECONNRESET", {"NSURLErrorDomain", -1200, ptr(posix(ECONNRESET))}, false},
        {"other domain wrapping URL -1005", wrapping(url(-1005)), true},
        {"transient at depth 3", wrapping(wrapping(wrapping(url(-1005)))), true},
        {"transient at depth 4", wrapping(wrapping(wrapping(wrapping(url(-1005))))), false},
        {"POSIX ECONNREFUSED", posix(ECONNREFUSED), false},
        {"POSIX 61 (connection refused elsewhere)", posix(61), false},
        {"POSIX ETIMEDOUT", posix(ETIMEDOUT), true},
        {"POSIX ENOTCONN", posix(ENOTCONN), true},
        {"POSIX ECONNRESET", posix(ECONNRESET), true},
        {"POSIX ECONNABORTED", posix(ECONNABORTED), true},
        {"POSIX ENETUNREACH", posix(ENETUNREACH), true},
        {"POSIX EHOSTUNREACH", posix(EHOSTUNREACH), true},
        {"POSIX ETIMEDOUT beyond 32 bits", posix(ETIMEDOUT + (1LL << 32)), false},
        {"POSIX wrapping a transient URL error", {"NSPOSIXErrorDomain", EPERM, ptr(url(-1001))}, false},
        {"an underlying entry that is not an error", {"Kaldrevian.Windows", 0, std::string("a text")}, false},
        {"no underlying entry", {"Kaldrevian.Windows", 0, {}}, false},
    };
    for (const auto& r : rows) EXPECT_EQ(isTransientNetworkError(r.error, 0), r.transient) << r.what;
    EXPECT_FALSE(isTransientNetworkError(url(-1001), 4)) << "a caller beyond the depth";
}

TEST(WindowsTransientNetworkError, Conversion) {
    auto object = [](auto e) { return platformErrorObject(std::make_exception_ptr(e)); };
    auto o = object(Platform::Web::URLError(-1005, "lost"));
    EXPECT_EQ(o.domain, "NSURLErrorDomain");
    EXPECT_EQ(o.code, -1005);
    o = object(std::system_error(ECONNRESET, std::system_category()));
    EXPECT_EQ(o.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(o.code, ECONNRESET);
    o = object(boost::system::system_error(ETIMEDOUT, boost::system::system_category()));
    EXPECT_EQ(o.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(o.code, ETIMEDOUT);
    o = object(Platform::CancellationError());
    EXPECT_EQ(o.domain, "NSURLErrorDomain");
    EXPECT_EQ(o.code, -999);
    o = object(std::system_error(std::make_error_code(std::future_errc::broken_promise)));
    EXPECT_EQ(o.domain, "Kaldrevian.Windows");
    EXPECT_EQ(o.code, 0);
    o = object(std::runtime_error("x"));
    EXPECT_EQ(o.domain, "Kaldrevian.Windows");
    EXPECT_EQ(o.code, 0);
    EXPECT_FALSE(isTransientNetworkError(std::make_exception_ptr(Platform::CancellationError())));
}

namespace {

// Real sockets: what the HTTPS client raises, converted and tested.
struct WindowsTransientRealFailures : ::testing::Test {
    Testing::TestCA ca;
    Object failureOf(Platform::Web::HTTPSClient& client, const std::string& url) {
        Platform::Web::Request r;
        r.url = *Platform::Web::URL::parse(url);
        r.timeout = Platform::seconds(20);
        try {
            Platform::runBlocking(client.fetch(r), Platform::seconds(30));
        } catch (...) {
            return platformErrorObject(std::current_exception());
        }
        return {"none", 0, {}};
    }
};

std::string origin(std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); }

} // namespace

TEST_F(WindowsTransientRealFailures, RefusedResetAndUntrusted) {
    auto leaf = ca.issue({"127.0.0.1"});
    Platform::Web::HTTPSServer server(leaf.certificatePEM, leaf.keyPEM, [](const Platform::Web::HTTPSServer::ServerRequest& r) {
        Platform::Web::HTTPSServer::ServerResponse out;
        out.dropConnection = r.target == "/reset";
        return out;
    });
    Platform::Web::HTTPSClient trusted(Platform::Web::TLSTrust::customCA(ca.certificatePEM()));

    // The connection ends mid-answer.
    auto lost = failureOf(trusted, origin(server.port()) + "/reset");
    EXPECT_EQ(lost.domain, "NSURLErrorDomain");
    EXPECT_EQ(lost.code, -1005);
    EXPECT_TRUE(isTransientNetworkError(lost, 0));

    // An unknown CA: a TLS failure, never transient.
    Testing::TestCA other("Other CA");
    Platform::Web::HTTPSClient untrusting(Platform::Web::TLSTrust::customCA(other.certificatePEM()));
    auto tls = failureOf(untrusting, origin(server.port()) + "/");
    EXPECT_EQ(tls.domain, "NSURLErrorDomain");
    EXPECT_EQ(tls.code, -1200);
    EXPECT_FALSE(isTransientNetworkError(tls, 0));

    // A closed loopback port: cannot connect, with the system's refusal beneath it.
    const auto port = server.port();
    server.stop();
    auto refused = failureOf(trusted, origin(port) + "/");
    EXPECT_EQ(refused.domain, "NSURLErrorDomain");
    EXPECT_EQ(refused.code, -1004);
    ASSERT_TRUE(refused.underlyingError());
    EXPECT_EQ(refused.underlyingError()->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(refused.underlyingError()->code, ECONNREFUSED);
    EXPECT_TRUE(isTransientNetworkError(refused, 0));
    EXPECT_FALSE(isTransientNetworkError(*refused.underlyingError(), 0)) << "ECONNREFUSED alone is not transient";
}

// No route at all: a network namespace with only its loopback, which is down.
TEST(WindowsTransientNetworkErrorNoRoute, AnUnroutableAddressIsNotConnectedToInternet) {
    Testing::TempDir dir;
    {
        Testing::Child probe({"/usr/bin/unshare", "-rn", "true"}, dir / "probe");
        if (probe.wait(std::chrono::seconds(30)).value_or(-1) != 0)
            GTEST_SKIP() << "user and network namespaces are off here (unshare -rn failed): " << probe.output();
    }
    Testing::Child child({"/usr/bin/unshare", "-rn", ZORVIK_WINDOWS_WIRE, "ping", "--url", "wss://10.255.255.1:9/"}, dir / "out");
    ASSERT_EQ(child.wait(std::chrono::seconds(60)), 1) << child.output();
    EXPECT_EQ(child.output().rfind("ping failed code=-1009 after ", 0), 0u) << child.output();
}
