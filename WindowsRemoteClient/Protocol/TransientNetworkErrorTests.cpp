/*
 * Checks the two steps separately. One test feeds hand-built error objects, nested through small
 * helpers, to the classifier; the other throws real exception types through the conversion and
 * looks at the resulting domain and code. The domain names are written out as literals, so a
 * changed constant in the header fails here.
 */
#include "WindowsRemoteClient/Protocol/TransientNetworkError.h"

#include "Platform/Core/Error.h"
#include "Platform/Web/HTTPSClient.h"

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
// Each call adds one level above the inner error. The code 7 plays no part in the result, since a
// domain that is neither URL nor POSIX is judged only by what it wraps.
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
    // A URL or POSIX object is final: its own code decides and a wrapped error is not consulted,
    // so -1200 around ECONNRESET stays false. Three wrappers put the URL error at depth 3, the
    // last one examined; a fourth pushes it to depth 4 and turns the answer false.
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
    // The depth test comes before the domain test, so even a transient code is refused here.
    EXPECT_FALSE(isTransientNetworkError(url(-1001), 4)) << "a caller beyond the depth";
}

TEST(WindowsTransientNetworkError, Conversion) {
    // The generic parameter keeps each exception's concrete type, which is what selects the catch
    // clause in the conversion.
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
    // A future error is a std::system_error of neither the system nor the generic category, so its
    // value is dropped and the code becomes 0.
    o = object(std::system_error(std::make_error_code(std::future_errc::broken_promise)));
    EXPECT_EQ(o.domain, "Kaldrevian.Windows");
    EXPECT_EQ(o.code, 0);
    o = object(std::runtime_error("x"));
    EXPECT_EQ(o.domain, "Kaldrevian.Windows");
    EXPECT_EQ(o.code, 0);
    EXPECT_FALSE(isTransientNetworkError(std::make_exception_ptr(Platform::CancellationError())));
}
