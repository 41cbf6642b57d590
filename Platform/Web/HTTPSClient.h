#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Task.h"
#include "Platform/Web/URL.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Platform::Web {

// Which certificates a client accepts. The chain and the host name are
// always verified; a private CA replaces the system roots only when a
// caller asks for it explicitly (test fixtures).
struct TLSTrust {
    std::string caPEM; // empty: the system's roots
    static TLSTrust systemRoots() { return {}; }
    static TLSTrust customCA(std::string pem) { return {std::move(pem)}; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    URL url;
    Headers headers;
    std::optional<Bytes> body;
    Duration timeout = seconds(60);
    size_t maxBodyBytes = 650'000; // enforced while reading
    // Plain http, only for a request that asks for it: no TLS and no
    // redirect followed, each read bounded by readTimeout.
    bool plainHTTP = false;
    Duration readTimeout = seconds(5);
    // Connect here instead of the URL's host and port; the Host header still names the URL's.
    std::optional<std::string> connectHost;
    std::optional<int> connectPort;
};

struct Response {
    int status = 0;
    Headers headers;
    Bytes body;
    std::optional<std::string> header(std::string_view name) const; // case-insensitive
};

// A failure of URL loading, numbered like the URL loading system's error
// domain so callers can map retryable network failures.
class URLError : public Error {
public:
    enum Code : int {
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
    };
    // systemErrno: the system error beneath it, when one was the cause.
    URLError(int code, const std::string& detail, std::optional<int> systemErrno = std::nullopt);
    int code() const { return code_; }
    std::optional<int> systemErrno() const { return errno_; }

private:
    int code_;
    std::optional<int> errno_;
};

// HTTPS client over Beast on its own I/O thread. No redirects are followed:
// a 3xx response is returned as it came. Only https URLs are sent, and http
// ones only when the request asks for plain HTTP.
// True when the TLS library was set, from main, to keep its state until the
// process is gone rather than free it in an exit handler.
bool tlsLibraryKeptAtExit();

class HTTPSClient {
public:
    explicit HTTPSClient(TLSTrust trust = TLSTrust::systemRoots());
    ~HTTPSClient();
    HTTPSClient(const HTTPSClient&) = delete;
    HTTPSClient& operator=(const HTTPSClient&) = delete;

    using Result = std::variant<Response, std::exception_ptr>;
    // The completion runs on the client's I/O thread. The answer aborts the
    // exchange (its completion then reports URLError cancelled).
    std::function<void()> send(Request request, std::function<void(Result)> completion);
    // Resumes on the main actor; throws URLError. A cancelled task resumes at
    // once with CancellationError and the exchange is aborted.
    Task<Response> fetch(Request request);

    const TLSTrust& trust() const;

    // The process-wide client with the system roots.
    static HTTPSClient& shared();

    // Stops every client's I/O thread (their exchanges never finish) and
    // waits, bounded, until each has left its loop: for a process about to
    // run its exit handlers. False when one was still busy at the timeout.
    static bool stopAllBeforeExit(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Web
