#pragma once
// Inside Platform/Web only (Asio): the URL error of a failed request stage.
#include "Platform/Web/HTTPSClient.h"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace Platform::Web {

inline std::optional<int> systemErrnoOf(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return ec.value();
    return std::nullopt;
}

// stage: cannotFindHost while resolving, cannotConnectToHost while
// connecting, secureConnectionFailed in TLS, networkConnectionLost during
// the exchange. A resolver that may succeed later and a missing route are
// told apart from their stage's plain failure.
inline URLError urlErrorAtStage(int stage, const boost::system::error_code& ec) {
    int code = stage;
    if (stage == URLError::cannotFindHost && ec == boost::asio::error::host_not_found_try_again)
        code = URLError::dnsLookupFailed;
    if (stage == URLError::cannotConnectToHost && ec == boost::asio::error::network_unreachable)
        code = URLError::notConnectedToInternet;
    return URLError(code, ec.message(), systemErrnoOf(ec));
}

} // namespace Platform::Web
