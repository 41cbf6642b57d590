// The only file of the client side that instantiates Beast's web socket over TLS.
#include "Platform/Web/WebSocket.h"
#include "Platform/Web/CancellableCallback.h"
#include "Platform/Web/URLErrorMapping.h"
#include "Platform/Web/WebSocketReading.h"
#include "Platform/Net/IOThread.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>
#include <mutex>
#include <thread>

namespace Platform::Web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The process's I/O thread serves every socket; it is joined at exit before
// OpenSSL's clean-up, so no socket frees TLS state while that runs.
struct Engine {
    asio::io_context& io = Platform::Net::ioContext();
};
Engine& engine() {
    static Engine e;
    return e;
}

bool webSocketIsIPAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Configured before any stream is made from it: a stream copies the
// context's verification settings when it is created.
ssl::context clientContext(const TLSTrust& trust) {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx.set_verify_mode(ssl::verify_peer);
    // A given authority replaces the system's roots instead of adding to them. PEM text that
    // cannot be read throws here, and so out of connect().
    if (trust.caPEM.empty()) ctx.set_default_verify_paths();
    else ctx.add_certificate_authority(asio::buffer(trust.caPEM));
    return ctx;
}

std::exception_ptr urlError(int code, const std::string& detail) {
    return std::make_exception_ptr(URLError(code, detail));
}

} // namespace

// Everything behind one socket, shared by the handle and the coroutines on the I/O thread. run()
// connects and reads, writer() sends; both hold a shared pointer, so the state outlives the handle
// until they finish.
struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
    Impl(WebSocketRequest r, const TLSTrust& trust)
        : request(std::move(r)), ctx(clientContext(trust)), resolver(engine().io), ws(engine().io, ctx),
          deadline(engine().io) {}

    WebSocketRequest request;
    // Must stay declared before ws: members are initialized in declaration order, and the stream
    // is made from this context.
    ssl::context ctx;
    tcp::resolver resolver;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    asio::steady_timer deadline;

    // Shared with the main actor.
    mutable std::mutex mutex;
    // Messages that came while nobody was waiting. A waiter is stored only when this is empty and
    // deliver() serves the waiter first, so messages keep their order.
    std::deque<WebSocketMessage> inbox;
    // Has room for one pending receive, so callers must let a receive() finish before starting the
    // next.
    std::optional<Completion<WebSocketMessage>> waiter;
    std::exception_ptr ended;
    // The code of the server's close frame, or closeAbnormal when the connection was lost without
    // one.
    std::optional<int> serverCloseCode;
    std::optional<std::string> serverCloseReason;
    std::optional<WebSocket::RefusedUpgrade> refused;
    std::optional<int> upgradeStatus;
    bool open = false;

    // I/O thread only.
    struct Outgoing {
        enum class Kind { text, ping, close } kind;
        std::string text;
        std::function<void(std::exception_ptr)> written;
        std::function<void(bool)> pong;
        int code = closeGoingAway;
    };
    std::deque<Outgoing> outbox;
    // Handlers of pings sent and not yet answered, oldest first.
    std::deque<std::function<void(bool)>> pongs;
    // upgraded holds writes back until the handshake is done, and writing marks a running writer.
    // closing means that our close is queued or the attempt was given up. timedOut and aborted
    // tell run() why its socket was closed under it.
    bool upgraded = false, writing = false, closing = false, timedOut = false, aborted = false;

    void deliver(WebSocketMessage message) {
        std::unique_lock lock(mutex);
        if (waiter) {
            auto w = std::move(*waiter);
            waiter.reset();
            // Unlocked before resolving, so that code run by the completion can take the mutex
            // again.
            lock.unlock();
            w.resolve(std::move(message));
            return;
        }
        inbox.push_back(std::move(message));
    }

    // The socket can no longer be read; later receives fail with this error.
    void end(std::exception_ptr error) {
        std::unique_lock lock(mutex);
        open = false;
        // The first error stays: after cancel(), the read failure that follows does not replace
        // "cancelled". The inbox is left alone, so messages already received can still be fetched.
        if (ended) return;
        ended = error;
        auto w = std::move(waiter);
        waiter.reset();
        lock.unlock();
        if (w) w->reject(error);
    }

    // Both lists are moved out before any handler is called, so a handler cannot change a list
    // while it is being walked.
    void failPending() {
        auto waiting = std::move(pongs);
        pongs.clear();
        for (auto& p : waiting) p(false);
        auto queued = std::move(outbox);
        outbox.clear();
        for (auto& o : queued) fail(o);
    }
    static void fail(Outgoing& o) {
        if (o.written) o.written(urlError(URLError::networkConnectionLost, "web socket is closed"));
        if (o.pong) o.pong(false);
    }

    // Makes whichever step run() is waiting in fail, be it lookup, connect or handshake. It can be
    // called repeatedly, as errors from an already closed socket are ignored.
    void shutSocket() {
        resolver.cancel();
        deadline.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    bool readEnded() const {
        std::lock_guard lock(mutex);
        return bool(ended);
    }

    // Starts a writer if there is work and none is running. Before the upgrade it does nothing, so
    // early sends stay in the outbox until run() calls it.
    void pump() {
        if (!upgraded || writing || outbox.empty()) return;
        // Once reading has ended, queued items fail instead of being sent. With closing set they
        // still go out, because the close frame is among them.
        if (readEnded() && !closing) {
            failPending();
            return;
        }
        // Set here and not in the coroutine, which may start later; a second pump() in between
        // would otherwise start another writer.
        writing = true;
        asio::co_spawn(engine().io, writer(shared_from_this()), asio::detached);
    }

    // Sends the outbox in order, one frame at a time. Each item is moved into the coroutine's
    // frame, which keeps its text alive until the write completes.
    static asio::awaitable<void> writer(std::shared_ptr<Impl> self) {
        while (!self->outbox.empty()) {
            Outgoing o = std::move(self->outbox.front());
            self->outbox.pop_front();
            try {
                switch (o.kind) {
                case Outgoing::Kind::text:
                    self->ws.text(true);
                    co_await self->ws.async_write(asio::buffer(o.text), asio::use_awaitable);
                    // Reports that the message was written to the stream, not that the server has
                    // read it.
                    if (o.written) o.written(nullptr);
                    break;
                case Outgoing::Kind::ping:
                    // Registered before the write, as the pong may be handled before this
                    // coroutine resumes.
                    self->pongs.push_back(std::move(o.pong));
                    co_await self->ws.async_ping({}, asio::use_awaitable);
                    break;
                case Outgoing::Kind::close:
                    // Sends the close frame and also waits for the server's answer, so the socket
                    // is shut only after the closing handshake.
                    co_await self->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(o.code)),
                                                  asio::use_awaitable);
                    self->shutSocket();
                    break;
                }
            } catch (const boost::system::system_error&) {
                // The handler was moved to pongs before the write, and this is the one place that
                // appends there, so the failed ping's entry is the last.
                if (o.kind == Outgoing::Kind::ping && !self->pongs.empty()) {
                    auto p = std::move(self->pongs.back());
                    self->pongs.pop_back();
                    if (p) p(false);
                } else {
                    fail(o);
                }
                // run() leaves the socket to the close whenever closing is set, so a failed close
                // has to shut it as well.
                if (o.kind == Outgoing::Kind::close) self->shutSocket();
            }
        }
        self->writing = false;
    }

    // Takes the socket through lookup, connect, TLS and upgrade, then reads until the end.
    // Failures are not thrown to anyone: they are stored by end() and reach the caller through
    // receive().
    static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
        auto& x = *self;
        const std::string host = x.request.url.host.value_or("");
        // Names the step in progress and is moved on before the next one, so a refused connection
        // is reported as cannotConnectToHost and not as a failed lookup.
        int stage = URLError::cannotFindHost;
        try {
            auto endpoints = co_await x.resolver.async_resolve(host, std::to_string(x.request.url.effectivePort()),
                                                               asio::use_awaitable);
            // A cancel or time-out while the name was being looked up found no
            // socket to close, and a lookup already done still succeeds: without
            // this the socket would connect, upgrade and stay open unowned.
            if (x.aborted || x.timedOut) throw boost::system::system_error(asio::error::operation_aborted);
            stage = URLError::cannotConnectToHost;
            co_await beast::get_lowest_layer(x.ws).async_connect(endpoints, asio::use_awaitable);
            // Interactive messages: no Nagle delay behind an unacknowledged write.
            beast::get_lowest_layer(x.ws).socket().set_option(tcp::no_delay(true));

            // Chain and name are both checked by OpenSSL during the handshake.
            SSL* native = x.ws.next_layer().native_handle();
            // These are this connection's own verification settings; they must be in place before
            // the handshake, which applies them.
            X509_VERIFY_PARAM* param = SSL_get0_param(native);
            // A certificate for "*.example.com" still matches, while one for "w*.example.com" does
            // not.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (webSocketIsIPAddress(host)) {
                if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
                    throw URLError(URLError::secureConnectionFailed, "cannot pin address");
            } else {
                // Tells the server which name is wanted, so it can choose its certificate; the
                // call below makes verification fail unless the certificate carries that name.
                SSL_set_tlsext_host_name(native, host.c_str());
                if (SSL_set1_host(native, host.c_str()) != 1)
                    throw URLError(URLError::secureConnectionFailed, "cannot pin host");
            }
            stage = URLError::secureConnectionFailed;
            co_await x.ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);

            stage = URLError::badServerResponse;
            // Turns off the TCP stream's own timer, as the web-socket layer keeps its own time
            // limits; until the upgrade is done, deadline still bounds the whole attempt.
            beast::get_lowest_layer(x.ws).expires_never();
            detail::configureClientSocket(x.ws, x.request.maximumMessageBytes);
            auto headers = x.request.headers;
            x.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
                req.set(beast::http::field::user_agent, "Zorvik");
                // set() replaces a field of the same name, so a User-Agent among the request's
                // headers overrides the default above.
                for (const auto& [k, v] : headers) req.set(k, v);
            }));
            websocket::response_type response;
            boost::system::error_code ec;
            // The error is captured instead of thrown because a refusal's status and headers have
            // to be read from response first.
            co_await x.ws.async_handshake(response, x.request.url.authority(), x.request.url.target(),
                                          asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == websocket::error::upgrade_declined) {
                    WebSocket::RefusedUpgrade answer;
                    answer.status = int(response.result_int());
                    for (const auto& f : response)
                        answer.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
                    {
                        std::lock_guard lock(x.mutex);
                        // Stored before end() runs, so a caller whose receive() has just failed
                        // already finds the status and the refusal.
                        x.upgradeStatus = answer.status;
                        x.refused = std::move(answer);
                    }
                    throw URLError(URLError::badServerResponse,
                                   "upgrade refused with status " + std::to_string(response.result_int()));
                }
                throw boost::system::system_error(ec);
            }
        } catch (const URLError&) {
            x.deadline.cancel();
            x.end(std::current_exception());
            x.failPending();
            x.shutSocket();
            co_return;
        } catch (const boost::system::system_error& e) {
            x.deadline.cancel();
            // A socket closed by cancel() or the deadline shows up as an ordinary I/O error, so
            // the flags are asked before the stage. cancel() has already stored its error by then,
            // and end() keeps that one.
            if (x.aborted) x.end(urlError(URLError::cancelled, e.code().message()));
            else if (x.timedOut) x.end(urlError(URLError::timedOut, e.code().message()));
            else if (stage == URLError::secureConnectionFailed)
                x.end(std::make_exception_ptr(handshakeError(x.ws.next_layer().native_handle(), e.code())));
            else x.end(std::make_exception_ptr(urlErrorAtStage(stage, e.code())));
            x.failPending();
            x.shutSocket();
            co_return;
        }
        x.deadline.cancel();
        // A deadline that fired just before its cancel may still have its handler queued; that
        // handler sees this flag and leaves the socket alone.
        x.upgraded = true;
        bool opened = false;
        {
            std::lock_guard lock(x.mutex);
            x.upgradeStatus = 101;
            // cancel() may have ended the socket from another thread during the handshake; it is
            // then not reported open and onOpen is not called.
            x.open = opened = !x.ended;
        }
        if (opened && x.request.onOpen) Platform::MainActor::post(x.request.onOpen);
        // Weak because the callback is stored in ws, which Impl owns; a shared pointer would keep
        // Impl alive through itself.
        std::weak_ptr<Impl> weak = self;
        x.ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
            auto s = weak.lock();
            if (!s || kind != websocket::frame_type::pong || s->pongs.empty()) return;
            // A pong is credited to the oldest outstanding ping without comparing payloads; one
            // that arrives with none outstanding is ignored above.
            auto p = std::move(s->pongs.front());
            s->pongs.pop_front();
            if (p) p(true);
        });
        // Sends what was queued while the connection was being made.
        x.pump();

        const auto end = co_await detail::readMessages(x.ws, x.request.maximumMessageBytes,
                                                       [&x](WebSocketMessage m) { x.deliver(std::move(m)); });
        switch (end.kind) {
        case detail::MessagesEnd::Kind::tooLarge:
            x.end(urlError(URLError::dataLengthExceedsMaximum, "message too large"));
            // Past the count kept while reading the close is ours to send.
            if (!end.error && !x.closing) {
                // end() has just marked reading as over, so without closing set pump() would fail
                // the queue instead of sending the close frame.
                x.closing = true;
                x.outbox.push_back({Outgoing::Kind::close, {}, nullptr, nullptr, int(websocket::close_code::too_big)});
                x.pump();
            }
            break;
        case detail::MessagesEnd::Kind::closed: {
            {
                std::lock_guard lock(x.mutex);
                // A server closing with 1000 makes closeCode() return 1000, and receive() fails
                // with "closed with code 1000" once the inbox is empty.
                x.serverCloseCode = int(x.ws.reason().code);
                x.serverCloseReason = std::string(x.ws.reason().reason.c_str(), x.ws.reason().reason.size());
            }
            x.end(urlError(URLError::networkConnectionLost, "closed with code " + std::to_string(x.ws.reason().code)));
            break;
        }
        case detail::MessagesEnd::Kind::failed:
            // After our own close a failed read is the expected end, so it counts as cancelled and
            // no abnormal close code is recorded.
            if (x.closing) {
                x.end(urlError(URLError::cancelled, "web socket cancelled"));
            } else {
                {
                    std::lock_guard lock(x.mutex);
                    x.serverCloseCode = closeAbnormal;
                }
                x.end(std::make_exception_ptr(urlErrorAtStage(URLError::networkConnectionLost, end.error)));
            }
            break;
        }
        auto waiting = std::move(x.pongs);
        x.pongs.clear();
        for (auto& p : waiting)
            if (p) p(false);
        // A running writer still owns the outbox, and its queue may hold the close frame just
        // added, which failing everything here would lose.
        if (!x.writing) x.failPending();
        // A close handshake under way closes the socket when it ends.
        if (!x.closing) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(x.ws).socket().close(ignored);
        }
    }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns before anything is connected. Sends made meanwhile are queued, and a receive() waits for
// the first message or the error.
std::shared_ptr<WebSocket> WebSocket::connect(WebSocketRequest request, TLSTrust trust) {
    if (request.url.scheme != "wss" || !request.url.host) {
        auto impl = std::make_shared<Impl>(std::move(request), trust);
        // No coroutine is started for such a URL; the stored error makes later receives fail, and
        // sends and pings fail too.
        impl->end(urlError(URLError::unsupportedURL, "only wss URLs are opened"));
        return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
    }
    auto impl = std::make_shared<Impl>(std::move(request), trust);
    // One limit for the whole way from lookup to upgrade: with 10 seconds, a lookup that takes 4
    // leaves 6 for the rest.
    impl->deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(impl->request.timeout));
    impl->deadline.async_wait([weak = std::weak_ptr<Impl>(impl)](const boost::system::error_code& ec) {
        auto x = weak.lock();
        if (ec || !x || x->upgraded) return;
        x->timedOut = true;
        x->shutSocket();
    });
    asio::co_spawn(engine().io, Impl::run(impl), asio::detached);
    return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

// The posted work holds its own reference to the state, so the close frame can still go out after
// the handle is gone.
WebSocket::~WebSocket() { cancel(closeGoingAway); }

// Takes a stored message first, then the stored error, and waits only when there is neither, so
// messages that came before the end are not lost.
Task<WebSocketMessage> WebSocket::receive() {
    auto impl = impl_;
    std::function<void(Completion<WebSocketMessage>)> start = [impl](Completion<WebSocketMessage> done) {
        std::unique_lock lock(impl->mutex);
        if (!impl->inbox.empty()) {
            auto m = std::move(impl->inbox.front());
            impl->inbox.pop_front();
            lock.unlock();
            done.resolve(std::move(m));
        } else if (impl->ended) {
            auto e = impl->ended;
            lock.unlock();
            done.reject(e);
        } else {
            impl->waiter.emplace(done);
        }
    };
    std::function<void()> abort = [impl] {
        std::lock_guard lock(impl->mutex);
        // Clearing the waiter sends a message that arrives after the cancellation to the inbox,
        // where the next receive() finds it.
        impl->waiter.reset();
    };
    auto awaiter = awaitCancellable<WebSocketMessage>(std::move(start), std::move(abort));
    WebSocketMessage message = co_await awaiter;
    co_return message;
}

Task<void> WebSocket::send(std::string text) {
    auto impl = impl_;
    // Shared because std::function copies its captures; the text itself is not duplicated and is
    // moved out once, on the I/O thread.
    auto payload = std::make_shared<std::string>(std::move(text));
    std::function<void(Completion<void>)> start = [impl, payload](Completion<void> done) {
        asio::post(engine().io, [impl, payload, done] {
            Impl::Outgoing o{Impl::Outgoing::Kind::text, std::move(*payload), [done](std::exception_ptr e) {
                                 if (e) done.reject(e);
                                 else done.resolve();
                             }, nullptr, 0};
            // Nothing may follow a close frame. If reading has ended while a writer still runs,
            // the item is queued and that writer settles it.
            if (impl->closing || (impl->readEnded() && !impl->writing)) {
                Impl::fail(o);
                return;
            }
            impl->outbox.push_back(std::move(o));
            impl->pump();
        });
    };
    // There is no abort step, so a message stays queued even if the waiting task is cancelled.
    auto awaiter = awaitCancellable<void>(std::move(start), nullptr);
    co_await awaiter;
}

// The handler is called on the I/O thread: with true when a pong comes, with false when the ping
// cannot be sent or the connection ends first.
void WebSocket::ping(std::function<void(bool)> pongHandler) {
    auto impl = impl_;
    asio::post(engine().io, [impl, pongHandler = std::move(pongHandler)]() mutable {
        Impl::Outgoing o{Impl::Outgoing::Kind::ping, {}, nullptr, std::move(pongHandler), 0};
        if (impl->closing || impl->readEnded()) {
            Impl::fail(o);
            return;
        }
        impl->outbox.push_back(std::move(o));
        impl->pump();
    });
}

void WebSocket::cancel(int closeCode) {
    auto impl = impl_;
    // Done on the caller's thread, so a pending receive fails and isOpen() turns false at once,
    // before the I/O thread gets to the rest.
    impl->end(urlError(URLError::cancelled, "web socket cancelled"));
    asio::post(engine().io, [impl, closeCode] {
        // The first call decides the code; the destructor's cancel() after an explicit one changes
        // nothing here.
        if (impl->closing) return;
        impl->closing = true;
        if (!impl->upgraded) {
            // Before the upgrade there is no web socket to send a close frame on, so the attempt
            // is broken off and run() sees why.
            impl->aborted = true;
            impl->shutSocket();
            return;
        }
        // Writes already queued go first, then the close frame.
        impl->outbox.push_back({Impl::Outgoing::Kind::close, {}, nullptr, nullptr, closeCode});
        impl->pump();
    });
}

// Stays empty until reading has ended with the server's close frame or a lost connection.
std::optional<int> WebSocket::closeCode() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->serverCloseCode;
}

// 101 after a successful upgrade, the server's status after a refusal, and empty if no such answer
// came.
std::optional<int> WebSocket::upgradeStatus() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgradeStatus;
}

std::optional<std::string> WebSocket::closeReason() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->serverCloseReason;
}

std::optional<WebSocket::RefusedUpgrade> WebSocket::refusedUpgrade() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refused;
}

bool WebSocket::isOpen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

} // namespace Platform::Web
