/*
 * Decides whether a caught failure is worth a retry, in two steps. The exception is first rethrown
 * and sorted by type into a domain and a code, then the domain picks the rule: URL and POSIX codes
 * are checked against fixed lists, and an object of another domain is judged by the error it
 * wraps. No state is kept between calls.
 */
#include "WindowsRemoteClient/Protocol/TransientNetworkError.h"

#include "Platform/Core/Error.h"
#include "Platform/Web/HTTPSClient.h"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <climits>
#include <system_error>

namespace WindowsRemoteClient {

const PlatformErrorObject* PlatformErrorObject::underlyingError() const {
    // Null comes back for an empty slot and for a text entry alike. The pointer is owned by this
    // object, so it must not outlive it.
    if (auto* e = std::get_if<std::shared_ptr<const PlatformErrorObject>>(&underlying)) return e->get();
    return nullptr;
}

namespace {

PlatformErrorObject posix(int errnoValue) { return {PlatformErrorObject::posixDomain, errnoValue, {}}; }

bool isSystemCategory(const std::error_category& c) {
    return c == std::system_category() || c == std::generic_category();
}

} // namespace

PlatformErrorObject platformErrorObject(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so the empty case has to leave before the try.
    if (!error) return {PlatformErrorObject::otherDomain, 0, {}};
    try {
        std::rethrow_exception(error);
    } catch (const Platform::CancellationError&) {
        return {PlatformErrorObject::urlDomain, Platform::Web::URLError::cancelled, {}};
    } catch (const Platform::Web::URLError& e) {
        return {PlatformErrorObject::urlDomain, e.code(), {}};
    } catch (const std::system_error& e) {
        // A value from another category is not an errno; passing it on could make it match a
        // network code by accident.
        if (isSystemCategory(e.code().category())) return posix(e.code().value());
        return {PlatformErrorObject::otherDomain, 0, {}};
    } catch (const boost::system::system_error& e) {
        const auto& c = e.code().category();
        if (c == boost::system::system_category() || c == boost::system::generic_category()) return posix(e.code().value());
        return {PlatformErrorObject::otherDomain, 0, {}};
    } catch (...) {
        return {PlatformErrorObject::otherDomain, 0, {}};
    }
}

bool isTransientNetworkError(const PlatformErrorObject& error, int depth) {
    // Depths 0 to 3 are examined, which also bounds the recursion on long chains.
    if (depth > 3) return false;
    if (error.domain == PlatformErrorObject::urlDomain) {
        using U = Platform::Web::URLError;
        switch (error.code) {
        case U::timedOut:
        case U::cannotConnectToHost:
        case U::networkConnectionLost:
        case -1009: // notConnectedToInternet
        case -1006: // dnsLookupFailed
            return true;
        default: return false;
        }
    }
    if (error.domain == PlatformErrorObject::posixDomain) {
        // Checked before narrowing: ETIMEDOUT + 2^32 would otherwise be cut down to ETIMEDOUT and
        // count as transient.
        if (error.code < INT_MIN || error.code > INT_MAX) return false;
        // By name: the numbers differ between systems.
        switch (int(error.code)) {
        case ENETUNREACH:
        case ECONNABORTED:
        case ECONNRESET:
        case ENOTCONN:
        case ETIMEDOUT:
        case EHOSTUNREACH: return true;
        default: return false;
        }
    }
    const PlatformErrorObject* inner = error.underlyingError();
    return inner ? isTransientNetworkError(*inner, depth + 1) : false;
}

} // namespace WindowsRemoteClient
