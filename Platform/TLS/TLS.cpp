#include "Platform/TLS/TLS.h"
#include "Platform/TLS/PeerCheck.h"
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform::TLS {

namespace {

std::string tlsLastError(std::string_view what) {
    std::string out(what);
    unsigned long e = ERR_get_error();
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    ERR_clear_error();
    return out;
}

std::optional<Bytes> derOfPublicKey(EVP_PKEY* pkey) {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(pkey, &der);
    if (n <= 0) return std::nullopt;
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

} // namespace

// ---- Key ----

std::optional<Key> Key::generateEC(std::string_view curve) {
    std::string name(curve);
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name.c_str());
    if (!k) {
        ERR_clear_error();
        return std::nullopt;
    }
    return Key(std::make_shared<KeyHandle>(k));
}

bool Key::hasPrivateKey() const {
    BIGNUM* bn = nullptr;
    bool has = EVP_PKEY_get_bn_param(h_->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &bn) == 1 && bn;
    BN_clear_free(bn);
    ERR_clear_error();
    return has;
}

Key Key::publicKey() const {
    auto der = derOfPublicKey(h_->pkey);
    if (!der) return *this;
    const unsigned char* p = der->data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, long(der->size()));
    if (!pub) return *this;
    return Key(std::make_shared<KeyHandle>(pub));
}

int Key::bits() const { return EVP_PKEY_get_bits(h_->pkey); }

bool Key::isP256() const {
    if (!EVP_PKEY_is_a(h_->pkey, "EC")) return false;
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(h_->pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
        ERR_clear_error();
        return false;
    }
    return std::string_view(group, len) == "prime256v1" && bits() == 256;
}

std::optional<Bytes> Key::publicKeyX963() const {
    Bytes out(133);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(h_->pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::optional<Bytes> Key::subjectPublicKeyInfo() const { return derOfPublicKey(h_->pkey); }

std::optional<Bytes> Key::signSHA256(ByteView message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return std::nullopt;
    std::optional<Bytes> result;
    size_t len = 0;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, h_->pkey) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1) {
        Bytes sig(len);
        if (EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1) {
            sig.resize(len);
            result = std::move(sig);
        }
    }
    ERR_clear_error();
    EVP_MD_CTX_free(ctx);
    return result;
}

// ---- Certificate ----

std::optional<Certificate> Certificate::fromDER(ByteView der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    if (!x || p != der.data() + der.size()) {
        X509_free(x);
        ERR_clear_error();
        return std::nullopt;
    }
    return Certificate(std::make_shared<CertificateHandle>(x));
}

Bytes Certificate::der() const {
    unsigned char* der = nullptr;
    int n = i2d_X509(h_->x509, &der);
    if (n <= 0) return {};
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::optional<Key> Certificate::publicKey() const {
    EVP_PKEY* k = X509_get_pubkey(h_->x509);
    if (!k) {
        ERR_clear_error();
        return std::nullopt;
    }
    return Key(std::make_shared<KeyHandle>(k));
}

std::optional<Identity> Identity::make(const Certificate& certificate, const Key& privateKey) {
    if (!privateKey.hasPrivateKey()) return std::nullopt;
    if (X509_check_private_key(certificate.handle()->x509, privateKey.handle()->pkey) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return Identity{certificate, privateKey};
}

// ---- Peer check shared with the datagram carrier ----

namespace detail {

int verifyPeer(X509_STORE_CTX* store, SSL* ssl, const Options& options) {
    PeerInfo info;
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
        X509_up_ref(leaf);
        info.leaf = Certificate(std::make_shared<CertificateHandle>(leaf));
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    if (proto && len) info.applicationProtocol = std::string(reinterpret_cast<const char*>(proto), len);
    bool ok = false;
    try {
        ok = options.verifyPeer && options.verifyPeer(info);
    } catch (...) {
        ok = false; // a verifier that throws refuses the peer
    }
    if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return ok ? 1 : 0;
}

int selectApplicationProtocol(const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                              const Options& options) {
    for (unsigned i = 0; i < inlen;) {
        unsigned n = in[i];
        if (i + 1 + n > inlen) break;
        std::string_view offered(reinterpret_cast<const char*>(in + i + 1), n);
        for (const auto& mine : options.applicationProtocols) {
            if (offered == mine) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(n);
                return SSL_TLSEXT_ERR_OK;
            }
        }
        i += 1 + n;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

Bytes applicationProtocolWire(const std::vector<std::string>& protocols) {
    Bytes wire;
    for (const auto& p : protocols) {
        if (p.empty() || p.size() > 255) throw TLSError("tls_alpn_name");
        wire.push_back(std::uint8_t(p.size()));
        wire.insert(wire.end(), p.begin(), p.end());
    }
    return wire;
}

} // namespace detail

// ---- The TLS state both forms drive ----

// One TLS 1.3 state over memory BIOs: the blocking connection moves its bytes
// through a socket, the engine hands them to its caller.
struct Session {
    Connection::Role role;
    Options options;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr; // network → TLS
    BIO* wbio = nullptr; // TLS → network
    Bytes alpnWire;

    Session(Connection::Role r, Options o) : role(r), options(std::move(o)) {}
    ~Session() {
        SSL_free(ssl); // frees both BIOs
        SSL_CTX_free(ctx);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    static int verify(X509_STORE_CTX* store, void* arg) {
        auto* self = static_cast<Session*>(arg);
        return detail::verifyPeer(store, self->ssl, self->options);
    }

    static int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void* arg) {
        return detail::selectApplicationProtocol(out, outlen, in, inlen, static_cast<Session*>(arg)->options);
    }

    // Called once the session sits at its final address (the callbacks keep `this`).
    void setUp() {
        if (!options.verifyPeer) throw TLSError("tls_no_peer_verifier");
        ctx = SSL_CTX_new(TLS_method());
        if (!ctx) throw TLSError(tlsLastError("tls_context"));
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        if (SSL_CTX_use_certificate(ctx, options.identity.certificate.handle()->x509) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, options.identity.privateKey.handle()->pkey) != 1 || SSL_CTX_check_private_key(ctx) != 1)
            throw TLSError(tlsLastError("tls_identity"));
        // The peer must present a certificate; its pin is checked instead of a chain.
        int mode = SSL_VERIFY_PEER | (role == Connection::Role::server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
        SSL_CTX_set_verify(ctx, mode, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, &Session::verify, this);
        if (role == Connection::Role::server) SSL_CTX_set_alpn_select_cb(ctx, &Session::selectALPN, this);

        ssl = SSL_new(ctx);
        if (!ssl) throw TLSError(tlsLastError("tls_session"));
        rbio = BIO_new(BIO_s_mem());
        wbio = BIO_new(BIO_s_mem());
        if (!rbio || !wbio) {
            BIO_free(rbio);
            BIO_free(wbio);
            rbio = wbio = nullptr;
            throw TLSError("tls_bio");
        }
        SSL_set_bio(ssl, rbio, wbio);
        if (role == Connection::Role::client) {
            SSL_set_connect_state(ssl);
            alpnWire = detail::applicationProtocolWire(options.applicationProtocols);
            if (!alpnWire.empty() && SSL_set_alpn_protos(ssl, alpnWire.data(), unsigned(alpnWire.size())) != 0)
                throw TLSError(tlsLastError("tls_alpn"));
            if (options.serverName && SSL_set_tlsext_host_name(ssl, options.serverName->c_str()) != 1)
                throw TLSError(tlsLastError("tls_server_name"));
        } else {
            SSL_set_accept_state(ssl);
        }
    }

    std::string handshakeFailure() {
        long verifyResult = SSL_get_verify_result(ssl);
        std::string reason = tlsLastError("tls_handshake_failed");
        if (verifyResult != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verifyResult) + ")";
        return reason;
    }

    std::optional<std::string> applicationProtocol() const {
        const unsigned char* p = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(ssl, &p, &len);
        if (!p || !len) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(p), len);
    }
};

// ---- Connection ----

struct Connection::Impl : Session {
    int fd;
    bool peerClosed = false;

    Impl(Role r, int f, Options o) : Session(r, std::move(o)), fd(f) {}
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    std::optional<std::chrono::steady_clock::time_point> overall;

    std::chrono::steady_clock::time_point deadline() const {
        auto d = std::chrono::steady_clock::now() + options.timeout;
        return overall ? std::min(d, *overall) : d;
    }

    bool waitFor(short events, std::chrono::steady_clock::time_point until) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left < 0) left = 0;
            pollfd p{fd, events, 0};
            int r = ::poll(&p, 1, int(left));
            if (r > 0) return true;
            if (r == 0) return false;
            if (errno != EINTR) return false;
        }
    }

    void flush(std::chrono::steady_clock::time_point until) {
        std::uint8_t buf[16384];
        while (BIO_ctrl_pending(wbio) > 0) {
            int n = BIO_read(wbio, buf, sizeof buf);
            if (n <= 0) break;
            size_t off = 0;
            while (off < size_t(n)) {
                ssize_t s = ::send(fd, buf + off, size_t(n) - off, MSG_NOSIGNAL);
                if (s > 0) {
                    off += size_t(s);
                } else if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    if (!waitFor(POLLOUT, until)) throw TLSError("tls_write_timeout");
                } else {
                    throw TLSError(std::string("tls_send_failed: ") + std::strerror(errno));
                }
            }
        }
    }

    // Feeds more network bytes; false when the peer closed the socket.
    bool fill(std::chrono::steady_clock::time_point until) {
        std::uint8_t buf[16384];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                BIO_write(rbio, buf, int(n));
                return true;
            }
            if (n == 0) return false;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (!waitFor(POLLIN, until)) throw TLSError("tls_read_timeout");
                continue;
            }
            throw TLSError(std::string("tls_recv_failed: ") + std::strerror(errno));
        }
    }
};

Connection::Connection(Role role, int socketFD, Options options) : impl_(std::make_unique<Impl>(role, socketFD, std::move(options))) {
    auto& m = *impl_;
    if (!m.options.verifyPeer) throw TLSError("tls_no_peer_verifier");
    int flags = ::fcntl(m.fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(m.fd, F_SETFL, flags | O_NONBLOCK) < 0) throw TLSError("tls_socket_mode");
    // The stream's control and acknowledgements are small and interactive:
    // no Nagle delay (a socket that is not TCP simply refuses the option).
    int one = 1;
    ::setsockopt(m.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m.setUp();
}

Connection::~Connection() = default;

void Connection::handshake() {
    auto& m = *impl_;
    auto until = m.deadline();
    for (;;) {
        int r = SSL_do_handshake(m.ssl);
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m.ssl, r);
        // Send what the step produced (including a fatal alert) before deciding.
        try {
            m.flush(until);
        } catch (const TLSError&) {
            if (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ) throw;
        }
        if (r == 1) return;
        if (err == SSL_ERROR_WANT_READ) {
            if (!m.fill(until)) throw TLSError("tls_handshake_closed");
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) continue;
        throw TLSError(m.handshakeFailure());
    }
}

std::optional<std::string> Connection::applicationProtocol() const { return impl_->applicationProtocol(); }

std::string Connection::protocolVersion() const { return SSL_get_version(impl_->ssl); }
bool Connection::sessionReused() const { return SSL_session_reused(impl_->ssl) == 1; }

void Connection::setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { impl_->overall = deadline; }

void Connection::write(ByteView bytes) {
    auto& m = *impl_;
    auto until = m.deadline();
    size_t off = 0;
    while (off < bytes.size()) {
        size_t written = 0;
        int r = SSL_write_ex(m.ssl, bytes.data() + off, bytes.size() - off, &written);
        m.flush(until);
        if (r == 1) {
            off += written;
            continue;
        }
        int err = SSL_get_error(m.ssl, r);
        if (err == SSL_ERROR_WANT_READ) {
            if (!m.fill(until)) throw TLSError("tls_write_closed");
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) continue;
        throw TLSError(tlsLastError("tls_write_failed"));
    }
}

size_t Connection::read(std::span<std::uint8_t> into) {
    auto& m = *impl_;
    if (into.empty()) return 0;
    auto until = m.deadline();
    for (;;) {
        size_t got = 0;
        int r = SSL_read_ex(m.ssl, into.data(), into.size(), &got);
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m.ssl, r);
        m.flush(until);
        if (r == 1) return got;
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_WANT_READ) {
            if (m.peerClosed || !m.fill(until)) {
                m.peerClosed = true;
                return 0;
            }
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) continue;
        throw TLSError(tlsLastError("tls_read_failed"));
    }
}

void Connection::readExactly(std::span<std::uint8_t> into) {
    size_t off = 0;
    while (off < into.size()) {
        size_t n = read(into.subspan(off));
        if (n == 0) throw TLSError("tls_closed");
        off += n;
    }
}

void Connection::close() {
    auto& m = *impl_;
    if (m.fd < 0) return;
    if (SSL_is_init_finished(m.ssl)) {
        SSL_shutdown(m.ssl);
        try {
            m.flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        } catch (const TLSError&) {
        }
    }
    ERR_clear_error();
    ::close(m.fd);
    m.fd = -1;
}

// ---- Engine ----

// TLS 1.2 with a pre-shared key over memory BIOs.
struct PSKSession {
    Connection::Role role;
    std::string identity;
    std::array<std::uint8_t, PSK_MAX_PSK_LEN> key{};
    std::size_t keyLength = 0;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;
    BIO* wbio = nullptr;

    PSKSession(Connection::Role r, PSKOptions o) : role(r), identity(std::move(o.identity)) {
        bool fits = !o.key.empty() && o.key.size() <= key.size();
        if (fits) {
            std::memcpy(key.data(), o.key.data(), o.key.size());
            keyLength = o.key.size();
        }
        OPENSSL_cleanse(o.key.data(), o.key.size());
        if (!fits) throw TLSError("tls_psk_key_length");
        if (identity.empty() || identity.size() > PSK_MAX_IDENTITY_LEN) {
            wipe();
            throw TLSError("tls_psk_identity");
        }
    }
    ~PSKSession() {
        wipe();
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    PSKSession(const PSKSession&) = delete;
    PSKSession& operator=(const PSKSession&) = delete;

    void wipe() {
        OPENSSL_cleanse(key.data(), key.size());
        keyLength = 0;
    }

    static PSKSession* of(SSL* ssl) { return static_cast<PSKSession*>(SSL_get_app_data(ssl)); }

    static unsigned int clientKey(SSL* ssl, const char*, char* identityOut, unsigned maxIdentity, unsigned char* psk,
                                  unsigned maxPSK) {
        auto* self = of(ssl);
        if (!self || self->keyLength == 0 || self->identity.size() + 1 > maxIdentity || self->keyLength > maxPSK) return 0;
        std::memcpy(identityOut, self->identity.c_str(), self->identity.size() + 1);
        std::memcpy(psk, self->key.data(), self->keyLength);
        return unsigned(self->keyLength);
    }

    static unsigned int serverKey(SSL* ssl, const char* offered, unsigned char* psk, unsigned maxPSK) {
        auto* self = of(ssl);
        if (!self || !offered || self->keyLength == 0 || self->keyLength > maxPSK) return 0;
        if (std::string_view(offered) != self->identity) return 0;
        std::memcpy(psk, self->key.data(), self->keyLength);
        return unsigned(self->keyLength);
    }

    void setUp() {
        ctx = SSL_CTX_new(TLS_method());
        if (!ctx) throw TLSError(tlsLastError("tls_context"));
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (SSL_CTX_set_cipher_list(ctx, "ECDHE-PSK-CHACHA20-POLY1305") != 1) throw TLSError(tlsLastError("tls_psk_cipher"));
        if (role == Connection::Role::server) SSL_CTX_set_psk_server_callback(ctx, &PSKSession::serverKey);
        ssl = SSL_new(ctx);
        if (!ssl) throw TLSError(tlsLastError("tls_session"));
        SSL_set_app_data(ssl, this);
        rbio = BIO_new(BIO_s_mem());
        wbio = BIO_new(BIO_s_mem());
        if (!rbio || !wbio) {
            BIO_free(rbio);
            BIO_free(wbio);
            rbio = wbio = nullptr;
            throw TLSError("tls_bio");
        }
        SSL_set_bio(ssl, rbio, wbio);
        if (role == Connection::Role::client) {
            SSL_set_psk_client_callback(ssl, &PSKSession::clientKey);
            SSL_set_connect_state(ssl);
        } else {
            SSL_set_accept_state(ssl);
        }
    }
};

struct Engine::Impl {
    std::unique_ptr<Session> certificate;
    std::unique_ptr<PSKSession> psk;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;
    BIO* wbio = nullptr;

    std::string handshakeFailure() {
        if (certificate) return certificate->handshakeFailure();
        return tlsLastError("tls_handshake_failed");
    }
    // The key is needed only during the handshake.
    void handshakeEnded() {
        if (psk) psk->wipe();
    }
};

Engine::Engine(Connection::Role role, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->certificate = std::make_unique<Session>(role, std::move(options));
    impl_->certificate->setUp();
    impl_->ssl = impl_->certificate->ssl;
    impl_->rbio = impl_->certificate->rbio;
    impl_->wbio = impl_->certificate->wbio;
}

Engine::Engine(Connection::Role role, PSKOptions psk) : impl_(std::make_unique<Impl>()) {
    impl_->psk = std::make_unique<PSKSession>(role, std::move(psk));
    impl_->psk->setUp();
    impl_->ssl = impl_->psk->ssl;
    impl_->rbio = impl_->psk->rbio;
    impl_->wbio = impl_->psk->wbio;
}

Engine::~Engine() = default;

void Engine::receive(ByteView networkBytes) {
    if (!networkBytes.empty()) BIO_write(impl_->rbio, networkBytes.data(), int(networkBytes.size()));
}

Bytes Engine::takeOutgoing() {
    Bytes out;
    auto pending = BIO_ctrl_pending(impl_->wbio);
    if (pending == 0) return out;
    out.resize(pending);
    int n = BIO_read(impl_->wbio, out.data(), int(out.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

Engine::Progress Engine::handshake(std::string& reason) {
    auto& m = *impl_;
    int r = SSL_do_handshake(m.ssl);
    if (r == 1) {
        m.handshakeEnded();
        return Progress::done;
    }
    int err = SSL_get_error(m.ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Progress::pending;
    reason = m.handshakeFailure();
    m.handshakeEnded();
    return Progress::failed;
}

bool Engine::isEstablished() const { return SSL_is_init_finished(impl_->ssl) == 1; }
std::optional<std::string> Engine::applicationProtocol() const {
    if (impl_->certificate) return impl_->certificate->applicationProtocol();
    return std::nullopt;
}

std::string Engine::protocolVersion() const { return SSL_get_version(impl_->ssl); }
std::string Engine::cipherName() const {
    const SSL_CIPHER* c = SSL_get_current_cipher(impl_->ssl);
    return c ? SSL_CIPHER_get_name(c) : "";
}

Bytes Engine::pskKeyBufferForTesting() const {
    if (!impl_->psk) return {};
    return Bytes(impl_->psk->key.begin(), impl_->psk->key.end());
}

void Engine::write(ByteView plaintext) {
    auto& m = *impl_;
    size_t off = 0;
    while (off < plaintext.size()) {
        size_t written = 0;
        // Memory BIOs grow, so a write never waits for the network.
        if (SSL_write_ex(m.ssl, plaintext.data() + off, plaintext.size() - off, &written) != 1)
            throw TLSError(tlsLastError("tls_write_failed"));
        off += written;
    }
}

std::size_t Engine::read(std::span<std::uint8_t> into, bool& closed) {
    auto& m = *impl_;
    if (into.empty()) return 0;
    size_t got = 0;
    int r = SSL_read_ex(m.ssl, into.data(), into.size(), &got);
    if (r == 1) return got;
    int err = SSL_get_error(m.ssl, r);
    if (err == SSL_ERROR_ZERO_RETURN) {
        closed = true;
        return 0;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    throw TLSError(tlsLastError("tls_read_failed"));
}

void Engine::shutdown() {
    if (SSL_is_init_finished(impl_->ssl)) SSL_shutdown(impl_->ssl);
    ERR_clear_error();
}

} // namespace Platform::TLS
