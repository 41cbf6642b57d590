// The only file of the client side that instantiates Beast over TLS.
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/CancellableCallback.h"
#include "Platform/Web/ReplyReading.h"
#include "Platform/Web/URLErrorMapping.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <strings.h>
#include <thread>

namespace Platform::Web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

URLError::URLError(int code, const std::string& detail, std::optional<int> systemErrno)
    : Error("URL error " + std::to_string(code) + ": " + detail), code_(code), errno_(systemErrno) {}

std::optional<std::string> Response::header(std::string_view name) const {
    // Sizes are compared first because strncasecmp alone would accept a longer name that merely
    // starts the same way, and a string_view need not end in a zero byte. With repeated headers
    // the first one wins.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

namespace {

// Judges the text alone, without a lookup. perform() uses it to choose between address and host
// name verification.
bool isIPAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Everything one request owns; shared with the deadline timer's handler.
struct Exchange {
    // Builds both streams whichever kind of request follows; perform() uses the TLS one and
    // performPlain() the other. The idle one is never connected.
    Exchange(asio::io_context& io, ssl::context& ctx) : resolver(io), stream(io, ctx), plain(io), deadline(io) {}
    tcp::resolver resolver;
    beast::ssl_stream<beast::tcp_stream> stream;
    beast::tcp_stream plain;
    asio::steady_timer deadline;
    // Both flags are set before shut(), so when the closed socket makes the coroutine's pending
    // operation fail, its catch block can tell a timeout or an abort from a real network error.
    std::atomic<bool> timedOut{false};
    std::atomic<bool> aborted{false};

    // Does not end the request itself: it makes whatever the coroutine is waiting on complete with
    // an error, and the coroutine then reports through its catch block. Closing a socket that was
    // never opened is harmless, hence the ignored error.
    void shut() {
        resolver.cancel();
        deadline.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
        plain.socket().close(ignored);
    }
};

asio::awaitable<Response> perform(std::shared_ptr<Exchange> x, Request req) {
    const std::string host = req.url.host.value_or("");
    const std::string port = std::to_string(req.url.effectivePort());
    // Remembers the step in progress as the error code to report if that step throws. A failure in
    // async_connect, for example, is reported as cannotConnectToHost, because stage was advanced
    // just before it.
    int stage = URLError::cannotFindHost;
    auto fail = [&](int code, const boost::system::error_code& ec) -> URLError {
        if (x->aborted) return URLError(URLError::cancelled, "request cancelled");
        if (x->timedOut) return URLError(URLError::timedOut, "request timed out");
        if (code == URLError::secureConnectionFailed) return handshakeError(x->stream.native_handle(), ec);
        return urlErrorAtStage(code, ec);
    };
    try {
        auto endpoints = co_await x->resolver.async_resolve(host, port, asio::use_awaitable);
        stage = URLError::cannotConnectToHost;
        co_await beast::get_lowest_layer(x->stream).async_connect(endpoints, asio::use_awaitable);
        // A request and its reply: the last small segment must not wait for Nagle.
        beast::get_lowest_layer(x->stream).socket().set_option(tcp::no_delay(true));

        // Chain and name are both checked by OpenSSL during the handshake.
        SSL* native = x->stream.native_handle();
        // The verification parameters belong to this one connection and must be in place before
        // async_handshake, which is when OpenSSL applies them. The flag rejects wildcards that
        // fill just part of a label, such as w*.
        X509_VERIFY_PARAM* param = SSL_get0_param(native);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address is matched against the certificate's IP entries. No server name is sent in
        // that case, since the TLS extension carries DNS names only.
        if (isIPAddress(host)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
                throw URLError(URLError::secureConnectionFailed, "cannot pin address");
        } else {
            SSL_set_tlsext_host_name(native, host.c_str());
            if (SSL_set1_host(native, host.c_str()) != 1) throw URLError(URLError::secureConnectionFailed, "cannot pin host");
        }
        stage = URLError::secureConnectionFailed;
        co_await x->stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);

        stage = URLError::networkConnectionLost;
        http::request<http::vector_body<std::uint8_t>> out;
        out.method_string(req.method);
        out.target(req.url.target());
        out.version(11);
        out.set(http::field::host, req.url.authority());
        out.set(http::field::user_agent, "Zorvik");
        // set() replaces an existing field, so a caller's Host or User-Agent overrides the ones
        // above, and of two equal names in req.headers the last one is sent.
        for (const auto& [k, v] : req.headers) out.set(k, v);
        if (req.body) out.body() = *req.body;
        // A POST or PUT without a body still gets Content-Length: 0, so the server does not have
        // to guess whether a body follows. A GET without a body skips this.
        if (req.body || req.method == "POST" || req.method == "PUT") out.prepare_payload();
        co_await http::async_write(x->stream, out, asio::use_awaitable);

        beast::flat_buffer buffer;
        detail::ReplyParser parser;
        detail::limitReply(parser, req.maxBodyBytes);
        co_await http::async_read(x->stream, buffer, parser, asio::use_awaitable);
        // The reply is complete, so the timer must no longer close the exchange. Its handler then
        // runs with an error code and returns without acting.
        x->deadline.cancel();

        Response response = detail::responseOf(parser);
        boost::system::error_code ignored;
        beast::get_lowest_layer(x->stream).socket().close(ignored);
        co_return response;
    } catch (const boost::system::system_error& e) {
        x->deadline.cancel();
        const auto& ec = e.code();
        // An abort is tested first because closing the socket also surfaces as an ordinary error,
        // which the later mappings would report as a network failure.
        if (x->aborted) throw URLError(URLError::cancelled, "request cancelled");
        if (auto failure = detail::replyFailure(ec)) throw *failure;
        throw fail(stage, ec);
    }
}

// Plain HTTP/1.1: the caller's headers only (and Host, Content-Length), the
// body read as it streams in against the limit, every read bounded.
asio::awaitable<Response> performPlain(std::shared_ptr<Exchange> x, Request req) {
    // connectHost and connectPort change only where the TCP connection goes. The Host header below
    // still comes from the URL, so a request can reach a different endpoint while naming the
    // original site.
    const std::string host = req.connectHost.value_or(req.url.host.value_or(""));
    const std::string port = std::to_string(req.connectPort.value_or(req.url.effectivePort()));
    int stage = URLError::cannotFindHost;
    const auto readBound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(req.readTimeout);
    try {
        auto endpoints = co_await x->resolver.async_resolve(host, port, asio::use_awaitable);
        stage = URLError::cannotConnectToHost;
        co_await x->plain.async_connect(endpoints, asio::use_awaitable);
        x->plain.socket().set_option(tcp::no_delay(true));
        stage = URLError::networkConnectionLost;
        http::request<http::vector_body<std::uint8_t>> out;
        out.method_string(req.method);
        out.target(req.url.target());
        out.version(11);
        out.set(http::field::host, req.url.authority());
        for (const auto& [k, v] : req.headers) out.set(k, v);
        if (req.body) out.body() = *req.body;
        if (req.body || req.method == "POST" || req.method == "PUT") out.prepare_payload();
        // Starts the per-operation limit, here covering the whole write. Resolving and connecting
        // above are bounded by the exchange's deadline alone.
        x->plain.expires_after(readBound);
        co_await http::async_write(x->plain, out, asio::use_awaitable);
        beast::flat_buffer buffer;
        detail::ReplyParser parser;
        detail::limitReply(parser, req.maxBodyBytes);
        while (!parser.is_done()) {
            // Restarted for every read, so it limits silence rather than total time. With a
            // readTimeout of 30 s, a server sending a few bytes every 20 s never trips it; the
            // overall deadline still ends such a reply.
            x->plain.expires_after(readBound);
            co_await http::async_read_some(x->plain, buffer, parser, asio::use_awaitable);
        }
        x->deadline.cancel();
        x->plain.expires_never();
        Response response = detail::responseOf(parser);
        boost::system::error_code ignored;
        x->plain.socket().close(ignored);
        co_return response;
    } catch (const boost::system::system_error& e) {
        x->deadline.cancel();
        const auto& ec = e.code();
        if (x->aborted) throw URLError(URLError::cancelled, "request cancelled");
        // Two clocks end in the same error: the overall deadline sets timedOut and closes the
        // socket, while an expired read or write limit arrives as Beast's own timeout code.
        if (x->timedOut || ec == beast::error::timeout) throw URLError(URLError::timedOut, "request timed out");
        if (auto failure = detail::replyFailure(ec)) throw *failure;
        throw urlErrorAtStage(stage, ec);
    }
}

} // namespace

bool tlsLibraryKeptAtExit() { return Platform::Crypto::libraryKeptUntilExit(); }

// Every live client's loop, so that an exit can stop them all first. A client
// whose exchange is still in flight is kept alive by that exchange's own
// completion (it holds the waiting task, which holds the client); finishing
// while exit handlers free the process's state, it corrupted the heap.
struct LiveLoops {
    std::mutex mutex;
    std::condition_variable finished;
    // True from before the client's thread starts until its run() has returned. The entry itself
    // stays until ~Impl erases it.
    std::map<asio::io_context*, bool> running;
};
LiveLoops& liveLoops() {
    static LiveLoops* loops = new LiveLoops; // never destroyed: clients may outlive exit
    return *loops;
}

// Owns one I/O thread on which the client's exchanges run. The work guard keeps run() from
// returning while no request is pending, so the thread waits for the next send() instead of
// ending.
struct HTTPSClient::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    ssl::context ctx{ssl::context::tls_client};
    std::thread thread;
    TLSTrust trust;

    explicit Impl(const TLSTrust& trust) : trust(trust) {
        ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        ctx.set_verify_mode(ssl::verify_peer);
        // A given CA replaces the system's store rather than adding to it: with caPEM set, the
        // default paths are not loaded.
        if (trust.caPEM.empty()) ctx.set_default_verify_paths();
        else ctx.add_certificate_authority(asio::buffer(trust.caPEM));
        auto& live = liveLoops();
        {
            // Registered before the thread exists, so the thread finds its entry when it ends,
            // however soon that is, and stopAllBeforeExit() cannot miss a running loop.
            std::lock_guard lock(live.mutex);
            live.running[&io] = true;
        }
        thread = std::thread([this] {
            io.run();
            auto& live = liveLoops();
            std::lock_guard lock(live.mutex);
            if (auto it = live.running.find(&io); it != live.running.end()) it->second = false;
            live.finished.notify_all();
        });
    }
    // The join comes before the lock because the ending thread needs the same mutex to clear its
    // flag; holding it here while joining would deadlock. stop() makes run() return without
    // waiting for requests still in flight.
    ~Impl() {
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
        auto& live = liveLoops();
        std::lock_guard lock(live.mutex);
        live.running.erase(&io);
    }
};

// Asks every loop to stop, then waits for the threads to report. The wait releases the mutex,
// which lets them do so. Returns true at once when no client is live, and false if a loop is still
// running at the timeout. The loops are not restarted, so a send() after this never completes.
bool HTTPSClient::stopAllBeforeExit(std::chrono::milliseconds timeout) {
    auto& live = liveLoops();
    std::unique_lock lock(live.mutex);
    for (auto& [io, running] : live.running) io->stop();
    return live.finished.wait_for(lock, timeout, [&] {
        for (const auto& [io, running] : live.running)
            if (running) return false;
        return true;
    });
}

HTTPSClient::HTTPSClient(TLSTrust trust) : impl_(std::make_unique<Impl>(trust)) {}
HTTPSClient::~HTTPSClient() = default;

HTTPSClient& HTTPSClient::shared() {
    // Statics go in the reverse order of their making: the run loop that the
    // client's completions resume on is made first, so the client's I/O
    // thread is joined before the loop goes.
    Platform::MainActor::loop();
    static HTTPSClient client;
    return client;
}

const TLSTrust& HTTPSClient::trust() const { return impl_->trust; }

// A refused URL calls completion right here, before send() returns; otherwise it runs later on the
// I/O thread. The returned function aborts the request, and does nothing once the exchange is
// gone. It refers to the client's io_context, so it must not be called after the client is
// destroyed.
std::function<void()> HTTPSClient::send(Request request, std::function<void(Result)> completion) {
    const bool plain = request.plainHTTP;
    if (request.url.scheme != (plain ? "http" : "https") || !request.url.host) {
        completion(std::make_exception_ptr(
            URLError(URLError::unsupportedURL, plain ? "a plain request takes an http URL" : "only https URLs are sent")));
        return [] {};
    }
    auto x = std::make_shared<Exchange>(impl_->io, impl_->ctx);
    x->deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.timeout));
    // Holds the exchange weakly: the exchange owns this timer, and a strong reference would keep a
    // finished one alive until the handler ran.
    x->deadline.async_wait([weak = std::weak_ptr<Exchange>(x)](const boost::system::error_code& ec) {
        auto x = weak.lock();
        if (ec || !x) return;
        x->timedOut = true;
        x->shut();
    });
    auto done = std::make_shared<std::function<void(Result)>>(std::move(completion));
    asio::co_spawn(impl_->io, plain ? performPlain(x, std::move(request)) : perform(x, std::move(request)),
                   [x, done](std::exception_ptr e, Response r) {
                       if (e) (*done)(e);
                       else (*done)(std::move(r));
                   });
    return [weak = std::weak_ptr<Exchange>(x), &io = impl_->io] {
        // Posted rather than done in place, because the caller may be on another thread and
        // sockets must not be closed while the I/O thread is using them.
        asio::post(io, [weak] {
            if (auto x = weak.lock()) {
                x->aborted = true;
                x->shut();
            }
        });
    };
}

Task<Response> HTTPSClient::fetch(Request request) {
    // Built outside the await expression: g++ 12 mishandles temporaries there.
    auto shared = std::make_shared<Request>(std::move(request));
    // A slot shared by the two callbacks: stop has to exist before send() has returned the abort
    // function it will call. It stays empty if the task was cancelled before start ran, hence the
    // check in stop.
    auto abort = std::make_shared<std::function<void()>>();
    std::function<void(Completion<Result>)> start = [this, shared, abort](Completion<Result> done) {
        *abort = send(*shared, [done](Result r) { done.resolve(std::move(r)); });
    };
    std::function<void()> stop = [abort] {
        if (*abort) (*abort)();
    };
    auto awaiter = awaitCancellable<Result>(std::move(start), std::move(stop));
    // Request errors arrive as a value inside Result and are rethrown here, in the awaiting task.
    // A cancel takes the other way, as a CancellationError thrown by the co_await itself.
    Result result = co_await awaiter;
    if (auto* e = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*e);
    co_return std::move(std::get<Response>(result));
}

} // namespace Platform::Web
