#pragma once
// How the HTTPS client reads a reply, what a reply it cannot take stands
// for, and how the fixture server writes one; for the Beast sources of
// Platform/Web only.
#include "Platform/Web/HTTPSClient.h"

#include <boost/beast/http.hpp>
#include <optional>

namespace Platform::Web::detail {

using ReplyParser = boost::beast::http::response_parser<boost::beast::http::vector_body<std::uint8_t>>;

// The head keeps the parser's own limit (8 KiB); the body is refused past
// the request's limit while it streams in, before anything is kept.
inline void limitReply(ReplyParser& parser, std::size_t maxBodyBytes) { parser.body_limit(maxBodyBytes); }

inline Response responseOf(ReplyParser& parser) {
    Response response;
    auto& msg = parser.get();
    response.status = int(msg.result_int());
    for (const auto& f : msg) response.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    response.body = std::move(msg.body());
    return response;
}

// The failure a reply that could not be read stands for; none when the
// connection failed beneath it (the caller names its own stage).
inline std::optional<URLError> replyFailure(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (ec == http::error::body_limit) return URLError(URLError::dataLengthExceedsMaximum, "reply too large");
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
        return URLError(URLError::badServerResponse, ec.message());
    return std::nullopt;
}

// A reply as the fixture server writes one.
inline boost::beast::http::response<boost::beast::http::vector_body<std::uint8_t>> servedReply(int status, const Headers& headers,
                                                                                               Bytes body, bool keepAlive) {
    boost::beast::http::response<boost::beast::http::vector_body<std::uint8_t>> out;
    out.version(11);
    out.result(static_cast<unsigned>(status));
    for (const auto& [k, v] : headers) out.set(k, v);
    out.body() = std::move(body);
    out.keep_alive(keepAlive);
    out.prepare_payload();
    return out;
}

} // namespace Platform::Web::detail
