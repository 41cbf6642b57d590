#pragma once
// Inside Platform/Web only (Asio): the URL error of a failed request stage.
#include "Platform/Web/HTTPSClient.h"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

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

// A TLS handshake that failed on the service's certificate says so with the
// verifier's reason: OpenSSL's own error (an "EVP lib" of a CA that has the
// trusted one's name but another key) tells a person nothing.
inline URLError handshakeError(SSL* native, const boost::system::error_code& ec) {
    const long verify = native ? SSL_get_verify_result(native) : X509_V_OK;
    if (verify != X509_V_OK)
        return URLError(URLError::secureConnectionFailed,
                        std::string("the service's certificate is not trusted here (") + X509_verify_cert_error_string(verify) +
                            "): it is not signed by the certificate authority this program trusts",
                        systemErrnoOf(ec));
    return urlErrorAtStage(URLError::secureConnectionFailed, ec);
}

} // namespace Platform::Web
