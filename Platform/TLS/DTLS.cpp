/*
 * Carries DTLS 1.2 over UDP with OpenSSL: a client flow has its own connected socket and thread,
 * while a listener's flows share one of each. Received datagrams enter a flow's Channel, which a
 * custom BIO feeds to OpenSSL; stepLocked runs the handshake and reads, and OpenSSL's output waits
 * in the Channel until flushLocked sends it. Handler calls are gathered under the flow's lock and
 * fired after its release, so a handler can call send without deadlock. A listener keeps state for
 * a peer only after a valid cookie. Where both locks are held, the listener's is taken before the
 * flow's.
 */
#include "Platform/TLS/DTLS.h"
#include "Platform/Core/Log.h"
#include "Platform/TLS/PeerCheck.h"
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Platform::TLS {

namespace {

using Clock = std::chrono::steady_clock;

// Cookies are an HMAC of the peer's address under the listener's secret.
constexpr std::size_t secretSize = 32;
// Datagrams read per wake-up before timers get their turn.
constexpr int readBatch = 64;
// The largest datagram read from the socket.
constexpr std::size_t receiveBuffer = 65536;

// Puts the oldest queued OpenSSL error after the given code and empties the rest of the queue. The
// emptying matters: SSL_get_error looks at this thread's queue, so a leftover entry could make a
// later "want read" look like a failure, even on another flow served by the same thread.
std::string lastError(std::string_view what) {
    std::string out(what);
    if (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    ERR_clear_error();
    return out;
}

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // The raw socket address, port included, so two sockets on one machine give two keys. The
    // listener finds a datagram's flow by it.
    std::string key() const { return std::string(reinterpret_cast<const char*>(&storage), length); }
    std::string text() const {
        char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
        // The numeric flags keep this from waiting on a name lookup. A failure gives an empty
        // string.
        if (::getnameinfo(get(), length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return {};
        bool v6 = storage.ss_family == AF_INET6;
        return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + service;
    }
    // The remote machine without its port; an IPv4-mapped IPv6 address is its IPv4 address.
    std::string hostKey() const {
        if (storage.ss_family == AF_INET) {
            auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
            return std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
        }
        if (storage.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
            const auto* b = reinterpret_cast<const char*>(&a->sin6_addr);
            // A mapped address is 12 bytes of prefix and then the 4 IPv4 bytes, so the result
            // equals what the AF_INET branch gives and both forms count as one machine. Real IPv6
            // keys are 16 bytes long and cannot collide with these.
            if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return std::string(b + 12, 4);
            return std::string(b, 16);
        }
        return key();
    }
};

Address resolve(const std::string& address, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // Numeric addresses only: a host name is not looked up but ends in the exception below.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* result = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &result) != 0 || !result) throw TLSError("dtls_address: " + address);
    Address a;
    std::memcpy(&a.storage, result->ai_addr, result->ai_addrlen);
    a.length = socklen_t(result->ai_addrlen);
    ::freeaddrinfo(result);
    return a;
}

// A UDP socket shared by a listener and its flows.
struct Socket {
    // Owned by this object and closed once. Flows and their listener hold it through a shared_ptr,
    // so the descriptor stays open, and its number is not reused, while one of them can still send
    // on it.
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Asks the kernel rather than remembering the requested port, so binding to port 0 still reports
// the port that was chosen. Returns 0 when the query fails or the family is neither IPv4 nor IPv6.
std::uint16_t localPortOf(int fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

// What one DTLS state reads and writes: whole datagrams, one per BIO call.
// OpenSSL 3.0 has no datagram-pair BIO, and a memory BIO would join datagrams.
struct Channel {
    std::deque<Bytes> in;
    std::vector<Bytes> out;
    // Set from recordMTU. With a datagram limit of 1000 the sum 1064 is under the floor and the
    // value is 1200; with a limit of 1200 it is 1264.
    long mtu = 0;
    Address peer;
    // Borrowed from the listener's own array and left null for a client, which makes cookieFor
    // refuse.
    const std::uint8_t* secret = nullptr; // listener only
};

// Only queues, and takes the whole buffer each time, so OpenSSL never has to wait for the socket.
// One call becomes one entry in out and later one UDP datagram.
int channelWrite(BIO* bio, const char* data, int length) {
    auto* c = static_cast<Channel*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    c->out.emplace_back(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
    return length;
}

int channelRead(BIO* bio, char* into, int length) {
    auto* c = static_cast<Channel*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (c->in.empty()) {
        // Without the retry flag OpenSSL would take the -1 for a broken transport. With it
        // SSL_get_error reports SSL_ERROR_WANT_READ, which stepLocked treats as "no more input for
        // now".
        BIO_set_retry_read(bio);
        return -1;
    }
    Bytes& d = c->in.front();
    // Works as a UDP read does: when the caller's buffer is shorter than the datagram, the
    // remainder is dropped with it by pop_front and does not show up in the next read.
    int n = std::min(length, int(d.size()));
    std::memcpy(into, d.data(), size_t(n));
    c->in.pop_front();
    return n;
}

long channelControl(BIO* bio, int command, long, void*) {
    auto* c = static_cast<Channel*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING:
        // The size of the next datagram alone, not the sum of the queue, because one read never
        // returns more than one datagram.
        return c->in.empty() ? 0 : long(c->in.front().size());
    case BIO_CTRL_WPENDING:
        return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return c->mtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        // IP and UDP headers together: 40 + 8 bytes for IPv6, 20 + 8 for IPv4.
        return c->peer.storage.ss_family == AF_INET6 ? 48 : 28;
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
        return 1; // the loop asks DTLSv1_get_timeout instead
    default:
        return 0;
    }
}

int channelCreate(BIO* bio) {
    // A BIO that is not marked as initialised refuses reads and writes. The Channel itself is set
    // later, by attachChannel.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* channelMethod() {
    // Built on first use and then shared by all channels. Initialisation of a local static runs
    // once even if two threads arrive together.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zorvik datagram channel");
        BIO_meth_set_write(m, channelWrite);
        BIO_meth_set_read(m, channelRead);
        BIO_meth_set_ctrl(m, channelControl);
        BIO_meth_set_create(m, channelCreate);
        return m;
    }();
    return method;
}

Channel* channelOf(SSL* ssl) { return static_cast<Channel*>(BIO_get_data(SSL_get_rbio(ssl))); }

// Record MTU: handshake flights are cut to it; one application datagram of
// the limit plus the record overhead (at most 37 bytes with AES-GCM) fits.
long recordMTU(const DatagramLimits& limits) { return long(std::max<std::size_t>(1200, limits.maximumDatagram + 64)); }

bool attachChannel(SSL* ssl, Channel* channel) {
    BIO* bio = BIO_new(channelMethod());
    if (!bio) return false;
    BIO_set_data(bio, channel);
    // The SSL takes over the one reference to the BIO, since it serves both directions, and
    // SSL_free releases it. The Channel is not owned by either, so it has to outlive the SSL.
    SSL_set_bio(ssl, bio, bio);
    // Makes OpenSSL work with the MTU set on the next line instead of asking the transport for
    // one.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, channel->mtu);
    return true;
}

// Computes the cookie from the peer's address and port, so the listener stores nothing between
// sending a cookie and seeing it again. A cookie sent back from another address or port does not
// match. The output is 32 bytes, the length of a SHA-256 HMAC.
int cookieFor(SSL* ssl, unsigned char* cookie, unsigned int* length) {
    Channel* c = channelOf(ssl);
    if (!c || !c->secret) return 0;
    size_t n = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, c->secret, secretSize, reinterpret_cast<const unsigned char*>(&c->peer.storage),
                   c->peer.length, cookie, 32, &n)) {
        ERR_clear_error();
        return 0;
    }
    *length = unsigned(n);
    return 1;
}

int cookieCheck(SSL* ssl, const unsigned char* cookie, unsigned int length) {
    unsigned char expected[32];
    unsigned int n = 0;
    if (!cookieFor(ssl, expected, &n)) return 0;
    // The length is compared first so that the memory comparison stays within the received cookie.
    // CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not show
    // how many bytes matched.
    return length == n && CRYPTO_memcmp(cookie, expected, n) == 0 ? 1 : 0;
}

// The options a session is checked by, its endpoint's own: a context may
// serve several listeners, so nothing of one of them is kept in it.
int optionsIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
bool attachOptions(SSL* ssl, const Options& options) {
    // Stores a bare pointer without ownership. It stays valid because each flow holds the same
    // Options through a shared_ptr and frees its SSL before its members go. The const_cast is
    // there only because the slot takes a void pointer; optionsOf gives it back as const.
    return optionsIndex() >= 0 && SSL_set_ex_data(ssl, optionsIndex(), const_cast<Options*>(&options)) == 1;
}
const Options* optionsOf(SSL* ssl) { return ssl ? static_cast<const Options*>(SSL_get_ex_data(ssl, optionsIndex())) : nullptr; }

int verifyCallback(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const Options* options = optionsOf(ssl);
    // With no options there is nothing to check the certificate by, so the peer is refused.
    if (!options) return 0;
    return detail::verifyPeer(store, ssl, *options);
}

int selectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
    const Options* options = optionsOf(ssl);
    if (!options) return SSL_TLSEXT_ERR_ALERT_FATAL;
    return detail::selectApplicationProtocol(out, outlen, in, inlen, *options);
}

struct ContextHandle {
    SSL_CTX* ctx = nullptr;
    // Compared by address in serverContext. The context's reference keeps the certificate alive,
    // so a different certificate cannot appear at the same address while this handle exists.
    X509* certificate = nullptr; // held by ctx
    ~ContextHandle() { SSL_CTX_free(ctx); }
};

// DTLS 1.2 only, identity always presented, a peer certificate required and
// checked by the options' verifier alone, no tickets, no session cache.
std::shared_ptr<ContextHandle> makeContext(const Options& options, bool server) {
    if (!options.verifyPeer) throw TLSError("dtls_no_peer_verifier");
    auto h = std::make_shared<ContextHandle>();
    // The handle owns the context from here on, so each throw below releases it.
    h->ctx = SSL_CTX_new(DTLS_method());
    SSL_CTX* ctx = h->ctx;
    if (!ctx) throw TLSError(lastError("dtls_context"));
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_QUERY_MTU);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Every suite authenticates with ECDSA, so a server with an RSA identity would find no suite
    // in common with its client.
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305") != 1)
        throw TLSError(lastError("dtls_ciphers"));
    if (SSL_CTX_use_certificate(ctx, options.identity.certificate.handle()->x509) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, options.identity.privateKey.handle()->pkey) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        throw TLSError(lastError("dtls_identity"));
    // The second flag has meaning on a server only: without it, a client that sends no certificate
    // would still be let in.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    // Replaces OpenSSL's own chain check entirely; the result of verifyCallback alone decides.
    SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, nullptr);
    if (server) {
        SSL_CTX_set_alpn_select_cb(ctx, selectCallback, nullptr);
        SSL_CTX_set_cookie_generate_cb(ctx, cookieFor);
        SSL_CTX_set_cookie_verify_cb(ctx, cookieCheck);
    }
    h->certificate = options.identity.certificate.handle()->x509;
    return h;
}

// Listeners that present one identity share its context: making one
// (SSL_CTX_new and the key's check) is most of a listener's set-up. A new
// identity, as every listener of a session has, makes a new context.
std::shared_ptr<ContextHandle> serverContext(const Options& options) {
    if (!options.verifyPeer) throw TLSError("dtls_no_peer_verifier");
    KeyHandle& key = *options.identity.privateKey.handle();
    // Held while the context is made, so that of two listeners starting together with one key the
    // second waits and then finds the first one's context.
    std::lock_guard l(key.contextLock);
    auto kept = std::static_pointer_cast<ContextHandle>(key.datagramServerContext);
    // The cache hangs on the private key, so the certificate must be compared too: the same key
    // with another certificate gets a new context. That replaces the kept one, while listeners
    // already running hold on to theirs.
    if (kept && kept->certificate == options.identity.certificate.handle()->x509) return kept;
    auto made = makeContext(options, true);
    key.datagramServerContext = made;
    return made;
}

int makeSocket(int family) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw TLSError(std::string("dtls_socket: ") + std::strerror(errno));
    // Video arrives in bursts of a whole frame's datagrams.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

// A wake-up descriptor and a stop flag for an endpoint's thread.
struct Waker {
    // An eventfd is a counter that stays readable until it is read, so a wake that comes before
    // poll is entered is not lost.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stop{false};
    ~Waker() {
        if (fd >= 0) ::close(fd);
    }
    void wake() {
        std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    void drain() {
        std::uint64_t v;
        // The first read returns the whole count and resets it, however many wakes came in. The
        // next one finds zero and fails, as the descriptor does not block, which ends the loop.
        while (::read(fd, &v, sizeof v) > 0) {
        }
    }
};

void stopThread(Waker& waker, std::thread& thread) {
    // The flag has to be set before the wake. In the other order the loop could wake, still see
    // false and go back to sleep.
    waker.stop = true;
    waker.wake();
    // Makes a second call harmless, which is needed because the destructors call close() again.
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // closed from its own handler: it ends after this call returns
    else
        thread.join();
}

const Platform::Log& log() {
    static Platform::Log l("com.telvorani.kaldrevian.agent", "ZorvikStreamRTC");
    return l;
}

} // namespace

// ---- Flow ----

struct DatagramFlow::Impl {
    enum class State { idle, handshaking, ready, closed };

    mutable std::mutex lock;
    std::shared_ptr<ContextHandle> context;
    std::shared_ptr<const Options> options;
    DatagramLimits limits;
    std::shared_ptr<Socket> socket;
    bool connectedSocket = false; // client: connected; listener flow: sendto the peer
    std::unique_ptr<Channel> channel;
    SSL* ssl = nullptr;
    State state = State::idle;
    // When the handshake is given up. Flows of one listener share the same time-out, so admit can
    // also take the earliest deadline as the oldest handshake.
    Clock::time_point deadline{};
    Handlers handlers;
    bool started = false;
    // Datagrams decrypted before start() supplied handlers. A listener's flow can receive data
    // between its handshake and that call.
    std::deque<Bytes> early;
    std::string remote;
    std::string remoteHost; // listener flows: the machine, for the per-address limit
    std::shared_ptr<Waker> listenerWaker; // listener flows: a close lets the listener forget the flow at once
    // Client only: its own thread.
    Waker waker;
    std::thread thread;

    // Runs before the members are destroyed, so the Channel that the BIO points to still exists
    // while the SSL is freed.
    ~Impl() { SSL_free(ssl); }

    using Events = std::vector<std::function<void()>>;

    // Send results are ignored: a datagram the socket does not take counts as lost. DTLS repeats
    // lost handshake flights on its timer, but application data is not sent again.
    void flushLocked() {
        for (auto& d : channel->out) {
            if (connectedSocket)
                ::send(socket->fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            else
                ::sendto(socket->fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL, channel->peer.get(), channel->peer.length);
        }
        channel->out.clear();
    }

    void failLocked(Events& events, std::string reason) {
        // The first reason wins: later failures add no second onClosed call.
        if (state == State::closed) return;
        ERR_clear_error();
        state = State::closed;
        channel->in.clear();
        if (started && handlers.onClosed) events.push_back([f = handlers.onClosed, reason] { f(reason); });
        // Releases whatever the handlers captured, which could include the flow itself. The event
        // queued above has its own copy of onClosed, so it can still run.
        handlers = {};
    }

    void deliverLocked(Events& events, Bytes datagram) {
        if (!started) {
            // Drops the oldest to make room. With maximumQueued at 3, the fourth early datagram
            // pushes out the first.
            if (early.size() >= limits.maximumQueued) early.pop_front();
            early.push_back(std::move(datagram));
            return;
        }
        if (handlers.onDatagram) events.push_back([f = handlers.onDatagram, d = std::move(datagram)]() mutable { f(std::move(d)); });
    }

    // Runs the state machine over whatever the channel holds. Returns true
    // when the handshake finished in this step.
    bool stepLocked(Events& events) {
        bool finished = false;
        if (state == State::handshaking) {
            int r = SSL_do_handshake(ssl);
            // Asked right after the handshake call, since SSL_get_error depends on that call's
            // result and on the error queue as it left it.
            int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            flushLocked(); // including a fatal alert
            if (r == 1) {
                state = State::ready;
                finished = true;
                if (started && handlers.onReady) events.push_back(handlers.onReady);
            } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                long verify = SSL_get_verify_result(ssl);
                std::string reason = lastError("dtls_handshake_failed");
                if (verify != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
                failLocked(events, reason);
                return false;
            }
        }
        // There is no return after a finished handshake: datagrams received in the same batch may
        // already hold application data, and the loop below reads them now.
        if (state != State::ready) return finished;
        std::uint8_t buffer[receiveBuffer];
        for (;;) {
            size_t got = 0;
            int r = SSL_read_ex(ssl, buffer, sizeof buffer, &got);
            if (r == 1) {
                deliverLocked(events, Bytes(buffer, buffer + got));
                continue;
            }
            int err = SSL_get_error(ssl, r);
            // Reading can also produce output, such as an alert or a repeated handshake flight,
            // which would otherwise wait in the Channel until the next flush.
            flushLocked();
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
            if (err == SSL_ERROR_ZERO_RETURN) {
                failLocked(events, "dtls_closed_by_peer");
            } else {
                failLocked(events, lastError("dtls_read_failed"));
            }
            break;
        }
        return finished;
    }

    // Retransmission and the handshake's overall time-out.
    void timersLocked(Events& events, Clock::time_point now) {
        if (state == State::handshaking && now >= deadline) {
            failLocked(events, "dtls_handshake_timeout");
            return;
        }
        if (state != State::handshaking && state != State::ready) return;
        timeval tv{};
        // A remaining time of zero means the retransmission timer has run out; a result other than
        // 1 means none is running. Calls before the timer is due therefore do nothing.
        if (DTLSv1_get_timeout(ssl, &tv) == 1 && tv.tv_sec == 0 && tv.tv_usec == 0) {
            if (DTLSv1_handle_timeout(ssl) < 0) {
                failLocked(events, lastError("dtls_retransmission_failed"));
                return;
            }
            flushLocked();
        }
    }

    Clock::time_point nextWakeLocked(Clock::time_point now) const {
        // Sleeps one second at most. With the deadline 5 s away and a retransmission due in 400 ms
        // the result is 400 ms from now; with neither running it is the full second.
        Clock::time_point next = now + std::chrono::seconds(1);
        if (state == State::handshaking) next = std::min(next, deadline);
        if (state == State::handshaking || state == State::ready) {
            timeval tv{};
            if (DTLSv1_get_timeout(ssl, &tv) == 1)
                next = std::min(next, now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
        }
        return next;
    }

    // Handlers run one batch at a time and never after close() returned.
    std::recursive_mutex firing;
    // Set by close() before it takes a lock, so a batch that has been gathered but not yet begun
    // is dropped in fire().
    std::atomic<bool> userClosed{false};
    std::atomic<std::thread::id> loopThread{};

    // Must be called without the flow's lock, which is not recursive and which send() and close()
    // take.
    void fire(Events& events) {
        if (events.empty()) return;
        std::lock_guard g(firing);
        if (userClosed) return;
        for (auto& e : events) e();
    }

    void runClient(); // the client's loop
};

DatagramFlow::DatagramFlow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DatagramFlow::~DatagramFlow() { close(); }

std::shared_ptr<DatagramFlow> DatagramFlow::connect(const std::string& address, std::uint16_t port, Options options, DatagramLimits limits) {
    auto impl = std::make_shared<Impl>();
    // The options move to their final address first, because the SSL will keep a pointer to them.
    impl->options = std::make_shared<const Options>(std::move(options));
    impl->limits = limits;
    impl->context = makeContext(*impl->options, false);
    Address peer = resolve(address, port);
    impl->socket = std::make_shared<Socket>(makeSocket(peer.storage.ss_family));
    // On UDP this sends nothing. It makes the kernel pass on only this peer's datagrams and report
    // a refused port as an error on the socket.
    if (::connect(impl->socket->fd, peer.get(), peer.length) != 0) throw TLSError(std::string("dtls_connect: ") + std::strerror(errno));
    impl->connectedSocket = true;
    impl->remote = peer.text();
    impl->channel = std::make_unique<Channel>();
    impl->channel->mtu = recordMTU(limits);
    impl->channel->peer = peer;
    impl->ssl = SSL_new(impl->context->ctx);
    if (!impl->ssl || !attachOptions(impl->ssl, *impl->options) || !attachChannel(impl->ssl, impl->channel.get()))
        throw TLSError(lastError("dtls_session"));
    SSL_set_connect_state(impl->ssl);
    Bytes alpn = detail::applicationProtocolWire(impl->options->applicationProtocols);
    // This call returns 0 for success, unlike the OpenSSL calls around it.
    if (!alpn.empty() && SSL_set_alpn_protos(impl->ssl, alpn.data(), unsigned(alpn.size())) != 0) throw TLSError(lastError("dtls_alpn"));
    if (impl->options->serverName && SSL_set_tlsext_host_name(impl->ssl, impl->options->serverName->c_str()) != 1)
        throw TLSError(lastError("dtls_server_name"));
    return std::make_shared<DatagramFlow>(impl);
}

void DatagramFlow::Impl::runClient() {
    loopThread = std::this_thread::get_id();
    std::uint8_t buffer[receiveBuffer];
    while (!waker.stop) {
        Events events;
        int timeoutMS;
        {
            std::lock_guard l(lock);
            if (state == State::closed) break;
            auto now = Clock::now();
            // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would spin until
            // the timer was due. With 1 ms the timer has run out when poll returns.
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextWakeLocked(now) - now).count();
            timeoutMS = int(std::max<long>(0, wait));
        }
        pollfd fds[2] = {{socket->fd, POLLIN, 0}, {waker.fd, POLLIN, 0}};
        int r = ::poll(fds, 2, timeoutMS);
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) waker.drain();
        {
            std::lock_guard l(lock);
            // POLLERR is included because a refused port shows up as a socket error, which stays
            // pending until a receive call picks it up.
            if (fds[0].revents & (POLLIN | POLLERR)) {
                for (int i = 0; i < readBatch; ++i) {
                    ssize_t n = ::recv(socket->fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n < 0) {
                        // Nothing listening yet on the peer's port is not an end:
                        // the handshake retries until its time-out.
                        if (errno == ECONNREFUSED) continue;
                        break;
                    }
                    channel->in.emplace_back(buffer, buffer + n);
                }
            }
            if (state != State::closed && !waker.stop) {
                // Runs even when nothing arrived; the empty Channel then just ends in "want read".
                // Input is stepped before timers, so a reply that has come in can stop a
                // retransmission that was due.
                stepLocked(events);
                timersLocked(events, Clock::now());
            }
        }
        if (!waker.stop) fire(events);
    }
}

void DatagramFlow::start(Handlers handlers) {
    auto& m = *impl_;
    Impl::Events events;
    // Early datagrams go out before any that the loop delivers after this.
    std::lock_guard g(m.firing);
    {
        std::lock_guard l(m.lock);
        if (m.started || m.state == Impl::State::closed) return;
        m.handlers = std::move(handlers);
        m.started = true;
        // Only a client is still idle here, as a listener sets its flows to handshaking when it
        // admits them.
        if (m.state == Impl::State::idle) { // client
            m.state = Impl::State::handshaking;
            m.deadline = Clock::now() + m.options->timeout;
            // Queues and sends the first ClientHello on the caller's thread. The new thread then
            // waits for the lock before its first pass, so it does not see a half-started flow.
            m.stepLocked(events);
            m.thread = std::thread([self = impl_] { self->runClient(); });
        } else {
            // As started is already true, deliverLocked turns these into events instead of queuing
            // them again.
            for (auto& d : m.early) m.deliverLocked(events, std::move(d));
            m.early.clear();
        }
    }
    // fire() locks firing a second time on this thread, which is why that mutex must be recursive.
    m.fire(events);
}

// One call makes one record and one UDP datagram; nothing is split, so a datagram over the limit
// is refused. True means it was encrypted and passed on for sending, not that it arrived.
bool DatagramFlow::send(ByteView datagram) {
    auto& m = *impl_;
    std::lock_guard l(m.lock);
    if (m.state != Impl::State::ready || datagram.empty() || datagram.size() > m.limits.maximumDatagram) return false;
    size_t written = 0;
    if (SSL_write_ex(m.ssl, datagram.data(), datagram.size(), &written) != 1) {
        ERR_clear_error();
        return false;
    }
    m.flushLocked();
    return true;
}

void DatagramFlow::close() {
    auto& m = *impl_;
    m.userClosed = true;
    {
        std::lock_guard l(m.lock);
        if (m.state == Impl::State::ready) {
            // Queues the close_notify alert that tells the peer of the end; the flush sends it.
            // There is no wait for the peer's answer.
            SSL_shutdown(m.ssl);
            m.flushLocked();
        }
        ERR_clear_error();
        m.state = Impl::State::closed;
        m.handlers = {};
        m.early.clear();
    }
    // The loop's own thread does not wait here, since the batch in progress may be the one that
    // called close().
    if (m.loopThread.load() != std::this_thread::get_id()) {
        std::lock_guard g(m.firing); // a batch in progress ends first
    }
    if (m.connectedSocket) stopThread(m.waker, m.thread);
    if (m.listenerWaker) m.listenerWaker->wake();
}

bool DatagramFlow::isReady() const {
    std::lock_guard l(impl_->lock);
    return impl_->state == Impl::State::ready;
}

// Empty when no protocol was agreed, which includes the time before the handshake has got that
// far.
std::optional<std::string> DatagramFlow::applicationProtocol() const {
    std::lock_guard l(impl_->lock);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(impl_->ssl, &p, &len);
    if (!p || !len) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), len);
}

std::string DatagramFlow::protocolVersion() const {
    std::lock_guard l(impl_->lock);
    return SSL_get_version(impl_->ssl);
}

std::string DatagramFlow::remoteEndpoint() const { return impl_->remote; }
std::uint16_t DatagramFlow::localPort() const { return localPortOf(impl_->socket->fd); }

// ---- Listener ----

struct DatagramListener::Impl {
    std::shared_ptr<const Options> options;
    DatagramLimits limits;
    std::shared_ptr<ContextHandle> context;
    std::shared_ptr<Socket> socket;
    FlowHandler onFlow;
    std::uint8_t secret[secretSize];
    // Shared with the flows, so that a flow that outlives its listener can still call wake() on an
    // open descriptor.
    std::shared_ptr<Waker> wakerHandle = std::make_shared<Waker>();
    Waker& waker = *wakerHandle;
    std::thread thread;
    mutable std::mutex lock; // flows map and the counts
    // Keyed by Address::key(). This lock may be held while a flow's lock is taken, but not the
    // other way round, or the listener's thread and a caller of stopAdmitting() could block each
    // other.
    std::map<std::string, std::shared_ptr<DatagramFlow::Impl>> flows;
    // Equals the number of flows in the map that are still in their handshake, so each place that
    // ends one or takes it out must count down exactly once.
    std::size_t handshaking = 0;
    // Lets the cap be logged once per listener, so a flood of handshakes does not flood the log as
    // well.
    std::atomic<bool> loggedCap{false};
    std::atomic<bool> loggedAddressCap{false};
    std::atomic<bool> admitting{true};

    using Flow = DatagramFlow::Impl;

    void run();
    // A datagram from an address without a flow: only a ClientHello with a
    // valid cookie makes state.
    std::shared_ptr<Flow> admit(const Bytes& datagram, const Address& from);
    void closeAll();
};

std::shared_ptr<DatagramListener::Impl::Flow> DatagramListener::Impl::admit(const Bytes& datagram, const Address& from) {
    auto channel = std::make_unique<Channel>();
    channel->mtu = recordMTU(limits);
    channel->peer = from;
    channel->secret = secret;
    channel->in.push_back(datagram);
    // A trial session for this one datagram. It becomes the flow's session if the cookie holds and
    // is freed otherwise.
    SSL* ssl = SSL_new(context->ctx);
    if (!ssl || !attachOptions(ssl, *options) || !attachChannel(ssl, channel.get())) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    BIO_ADDR* client = BIO_ADDR_new();
    // Returns 1 only for a ClientHello with a valid cookie. For one without, it writes a
    // HelloVerifyRequest to the Channel, and the peer must come back with the cookie. The address
    // argument is needed by the call but not used, since recvfrom already gave the sender.
    int r = DTLSv1_listen(ssl, client);
    BIO_ADDR_free(client);
    // The HelloVerifyRequest (or nothing) goes back without keeping anything.
    for (auto& d : channel->out)
        ::sendto(socket->fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL, from.get(), from.length);
    channel->out.clear();
    if (r != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    // One machine holds at most a few handshakes; when all are taken, the
    // oldest unfinished one makes room, so silent peers cannot lock others out.
    const std::string host = from.hostKey();
    {
        std::lock_guard l(lock);
        std::size_t fromHost = 0;
        auto oldest = flows.end();
        for (auto it = flows.begin(); it != flows.end(); ++it) {
            std::lock_guard fl(it->second->lock);
            if (it->second->state != Flow::State::handshaking) continue;
            if (it->second->remoteHost == host) ++fromHost;
            if (oldest == flows.end() || it->second->deadline < oldest->second->deadline) oldest = it;
        }
        // A machine at its limit is refused before the overall cap is looked at, so it cannot push
        // out the handshakes of others. With a limit of 4, the fifth attempt fails while four are
        // still running.
        if (fromHost >= limits.maximumHandshakesPerAddress) {
            if (!loggedAddressCap.exchange(true))
                log().info("dtls_handshake_address_cap", {Platform::Log::pub("limit", limits.maximumHandshakesPerAddress)});
            SSL_free(ssl);
            return nullptr;
        }
        if (handshaking >= limits.maximumHandshakes) {
            if (!loggedCap.exchange(true)) log().info("dtls_handshake_cap", {Platform::Log::pub("limit", limits.maximumHandshakes)});
            if (oldest == flows.end()) {
                SSL_free(ssl);
                return nullptr;
            }
            {
                Flow::Events none; // a listener flow has no handlers before it is handed out
                std::lock_guard fl(oldest->second->lock);
                oldest->second->failLocked(none, "dtls_handshake_evicted");
            }
            flows.erase(oldest);
            --handshaking;
        }
    }
    auto flow = std::make_shared<Flow>();
    flow->context = context;
    flow->options = options;
    flow->limits = limits;
    flow->socket = socket;
    // Moving the unique_ptr leaves the Channel at the same address, so the pointer in the BIO
    // stays valid.
    flow->channel = std::move(channel);
    flow->ssl = ssl;
    flow->remote = from.text();
    flow->remoteHost = host;
    flow->listenerWaker = wakerHandle;
    flow->loopThread = std::this_thread::get_id();
    flow->state = Flow::State::handshaking;
    flow->deadline = Clock::now() + options->timeout;
    return flow;
}

void DatagramListener::Impl::run() {
    std::uint8_t buffer[receiveBuffer];
    while (!waker.stop) {
        auto now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        std::vector<std::pair<std::string, std::shared_ptr<Flow>>> current;
        {
            std::lock_guard l(lock);
            // Works on a copy, so the listener's lock is not held while flows are locked and,
            // further down, while handlers run.
            current.assign(flows.begin(), flows.end());
        }
        for (auto& [_, f] : current) {
            std::lock_guard l(f->lock);
            next = std::min(next, f->nextWakeLocked(now));
        }
        int timeoutMS = int(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
        pollfd fds[2] = {{socket->fd, POLLIN, 0}, {waker.fd, POLLIN, 0}};
        int r = ::poll(fds, 2, timeoutMS);
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) waker.drain();
        if (waker.stop) break;

        std::map<std::string, std::shared_ptr<Flow>> touched;
        if (fds[0].revents & POLLIN) {
            for (int i = 0; i < readBatch; ++i) {
                Address from;
                // Must be reset for each read: recvfrom takes the room available from it and
                // writes the real length back.
                from.length = sizeof from.storage;
                ssize_t n = ::recvfrom(socket->fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
                if (n < 0) {
                    if (errno == EINTR || errno == ECONNREFUSED) continue;
                    break;
                }
                std::string key = from.key();
                std::shared_ptr<Flow> flow;
                {
                    std::lock_guard l(lock);
                    auto it = flows.find(key);
                    if (it != flows.end()) flow = it->second;
                }
                if (flow) {
                    std::lock_guard l(flow->lock);
                    flow->channel->in.emplace_back(buffer, buffer + n);
                    touched[key] = flow;
                    continue;
                }
                // Once the listener stops admitting, a stranger gets no cookie and makes no state.
                if (!admitting) continue;
                if (auto admitted = admit(Bytes(buffer, buffer + n), from)) {
                    std::lock_guard l(lock);
                    // stopAdmitting() clears the flag before it takes this lock. So either the
                    // flag is seen here, or the flow is already in the map and stopAdmitting()
                    // ends it there.
                    if (!admitting) continue; // stopped while this one was checked
                    flows[key] = admitted;
                    ++handshaking;
                    // A new flow counts as touched, so this pass steps it and its handshake goes
                    // on without another datagram.
                    touched[key] = admitted;
                }
            }
        }
        {
            std::lock_guard l(lock);
            // Copied again because the reads above may have added flows or evicted some.
            current.assign(flows.begin(), flows.end());
        }
        now = Clock::now();
        for (auto& [key, f] : current) {
            Flow::Events events;
            bool finished = false, wasHandshaking = false, closed = false;
            {
                std::lock_guard l(f->lock);
                wasHandshaking = f->state == Flow::State::handshaking;
                // Only flows with new input are stepped, while timers run for all of them.
                if (touched.count(key)) finished = f->stepLocked(events);
                f->timersLocked(events, now);
                closed = f->state == Flow::State::closed;
            }
            if (wasHandshaking && (finished || closed)) {
                // Taken after the flow's lock is released, which keeps the lock order.
                std::lock_guard l(lock);
                --handshaking;
            }
            if (closed) {
                if (wasHandshaking && !finished) log().info("dtls_flow_refused", {Platform::Log::priv("peer", f->remote)});
                std::lock_guard l(lock);
                flows.erase(key);
            }
            f->fire(events);
            // Runs on the listener's thread, so a slow handler holds up all its flows. A flow
            // whose handshake finished but which closed in the same step is not handed out.
            if (finished && !closed && onFlow) onFlow(std::make_shared<DatagramFlow>(f));
            // A handler may have closed the listener, and with it the remaining flows in this
            // copy.
            if (waker.stop) return;
        }
    }
}

void DatagramListener::Impl::closeAll() {
    std::map<std::string, std::shared_ptr<Flow>> all;
    {
        std::lock_guard l(lock);
        // Empties the map under the lock and then closes the flows without it, so callers of
        // flowCount() need not wait.
        all.swap(flows);
        handshaking = 0;
    }
    for (auto& [_, f] : all) {
        std::lock_guard l(f->lock);
        if (f->state == Flow::State::ready) {
            SSL_shutdown(f->ssl);
            f->flushLocked();
        }
        ERR_clear_error();
        f->state = Flow::State::closed;
        // Dropped without calling onClosed, as in DatagramFlow::close().
        f->handlers = {};
    }
}

DatagramListener::DatagramListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DatagramListener::~DatagramListener() { close(); }

std::shared_ptr<DatagramListener> DatagramListener::listen(const std::string& address, std::uint16_t port, Options options,
                                                           FlowHandler onFlow, DatagramLimits limits) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::make_shared<const Options>(std::move(options));
    impl->limits = limits;
    impl->context = serverContext(*impl->options);
    impl->onFlow = std::move(onFlow);
    if (RAND_bytes(impl->secret, sizeof impl->secret) != 1) throw TLSError(lastError("dtls_cookie_secret"));
    Address local = resolve(address, port);
    impl->socket = std::make_shared<Socket>(makeSocket(local.storage.ss_family));
    if (::bind(impl->socket->fd, local.get(), local.length) != 0) throw TLSError(std::string("dtls_bind: ") + std::strerror(errno));
    // Started last, so a throw in an earlier step leaves no running thread behind. The thread
    // holds its own reference to the state and ends only once close() stops it.
    impl->thread = std::thread([self = impl] { self->run(); });
    return std::make_shared<DatagramListener>(impl);
}

std::uint16_t DatagramListener::port() const { return localPortOf(impl_->socket->fd); }

std::size_t DatagramListener::handshakesInProgress() const {
    std::lock_guard l(impl_->lock);
    return impl_->handshaking;
}

void DatagramListener::stopAdmitting() {
    // Flows that are already established stay in the map, and the loop goes on serving them.
    impl_->admitting = false;
    // Handshakes still running would become new flows: they end here, checked
    // and closed under the flow's lock so that none finishes in between.
    std::lock_guard l(impl_->lock);
    for (auto it = impl_->flows.begin(); it != impl_->flows.end();) {
        {
            std::lock_guard fl(it->second->lock);
            if (it->second->state != Impl::Flow::State::handshaking) {
                ++it;
                continue;
            }
            Impl::Flow::Events none;
            it->second->failLocked(none, "dtls_listener_closed_to_new_flows");
        }
        it = impl_->flows.erase(it);
        --impl_->handshaking;
    }
}

std::size_t DatagramListener::flowCount() const {
    std::lock_guard l(impl_->lock);
    return impl_->flows.size();
}

void DatagramListener::close() {
    // The thread stops first, so that it does not admit or step flows while closeAll() empties the
    // map. When called from a handler on that thread, the loop leaves at its next stop check.
    stopThread(impl_->waker, impl_->thread);
    impl_->closeAll();
}

} // namespace Platform::TLS
