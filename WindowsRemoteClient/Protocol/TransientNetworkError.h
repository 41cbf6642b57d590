#pragma once
// Which network failures are worth a retry on the Windows signalling routes.
// The test works on a small error object in the URL-loading and POSIX
// domains; whatever a caller caught is converted into one first.
#include <exception>
#include <memory>
#include <string>
#include <variant>

namespace WindowsRemoteClient {

struct PlatformErrorObject {
    static constexpr const char* urlDomain = "NSURLErrorDomain";
    static constexpr const char* posixDomain = "NSPOSIXErrorDomain";
    // The domain of everything that is neither a URL nor a system error.
    static constexpr const char* otherDomain = "Kaldrevian.Windows";

    std::string domain;
    long long code = 0;
    // The entry under the underlying-error key: none, an error object, or a
    // value that is not an error (its description).
    std::variant<std::monostate, std::shared_ptr<const PlatformErrorObject>, std::string> underlying;

    const PlatformErrorObject* underlyingError() const;
    bool isURL(long long c) const { return domain == urlDomain && code == c; }
};

// URLError -> URL domain (its system error as the underlying POSIX error);
// std::system_error and Boost system errors of the system category -> POSIX
// domain by errno; CancellationError -> URL -999; anything else ->
// "Kaldrevian.Windows" 0.
PlatformErrorObject platformErrorObject(const std::exception_ptr& error);

// Callers pass depth 0.
bool isTransientNetworkError(const PlatformErrorObject& error, int depth = 0);
inline bool isTransientNetworkError(const std::exception_ptr& error) {
    return isTransientNetworkError(platformErrorObject(error), 0);
}

} // namespace WindowsRemoteClient
