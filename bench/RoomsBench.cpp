// Rooms client round trips over real TLS on loopback: one rooms request
// (a fresh connection each, as the client makes them) and one signal-socket
// text frame echoed by the fixture's web-socket side. Beside each, in the same
// run, a raw OpenSSL echo on loopback doing the same exchange (a fresh TLS
// connection and a small request and answer; the same frame echoed on a kept
// connection), with the ratio.
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Web/HTTPSServer.h"
#include "Platform/Web/WebSocket.h"
#include "testing/RoomsFixture.h"
#include "testing/TestCA.h"

#include "bench/BareRatio.h"
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The bare baseline: OpenSSL alone on a loopback socket. The server echoes
// every byte it reads, on one thread per connection; it stops with the bench.
class RawTLSEcho {
public:
    RawTLSEcho(const Testing::TestCA& ca, const Testing::TestCA::ServerCertificate& leaf) {
        server_.reset(SSL_CTX_new(TLS_server_method()));
        client_.reset(SSL_CTX_new(TLS_client_method()));
        auto pem = [](const std::string& text) { return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free); };
        auto certBIO = pem(leaf.certificatePEM);
        X509* cert = PEM_read_bio_X509(certBIO.get(), nullptr, nullptr, nullptr);
        auto keyBIO = pem(leaf.keyPEM);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr);
        auto caBIO = pem(ca.certificatePEM());
        X509* caCert = PEM_read_bio_X509(caBIO.get(), nullptr, nullptr, nullptr);
        if (!cert || !key || !caCert || SSL_CTX_use_certificate(server_.get(), cert) != 1 || SSL_CTX_use_PrivateKey(server_.get(), key) != 1)
            throw std::runtime_error("the raw TLS echo has no certificate");
        X509_STORE_add_cert(SSL_CTX_get_cert_store(client_.get()), caCert);
        // The client really verifies the server's certificate, so the baseline pays for that check
        // as part of its handshake.
        SSL_CTX_set_verify(client_.get(), SSL_VERIFY_PEER, nullptr);
        // The contexts and the store took references of their own, so these can be released here.
        X509_free(cert), EVP_PKEY_free(key), X509_free(caCert);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port was left at zero, so the system assigns one at the bind; getsockname writes it
        // back into the same address for connect to use.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the raw TLS echo cannot listen");
        port_ = ntohs(a.sin_port);
        // Accepts until the destructor stops it. This thread alone adds to the list of connection
        // threads, and the destructor reads that list after joining it, so the list needs no lock.
        acceptor_ = std::thread([this] {
            while (true) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0 || stopping_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                connections_.emplace_back([this, fd] {
                    noDelay(fd);
                    SSL* ssl = SSL_new(server_.get());
                    SSL_set_fd(ssl, fd);
                    if (SSL_accept(ssl) == 1) {
                        std::vector<char> buffer(1 << 16);
                        // Ends when the client closes or the connection fails, as the read then
                        // returns zero or less. Bytes go back as they arrive, with no regard for
                        // where a message ends.
                        for (int n; (n = SSL_read(ssl, buffer.data(), int(buffer.size()))) > 0;)
                            if (SSL_write(ssl, buffer.data(), n) != n) break;
                    }
                    SSL_free(ssl);
                    ::close(fd);
                });
            }
        });
    }
    // The flag is set before the shutdown, which wakes the blocked accept; closing the descriptor
    // alone would not do so reliably. A connection's thread ends once its client has closed, so
    // every Connection must be destroyed before this object, or the last joins would wait for
    // ever.
    ~RawTLSEcho() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& t : connections_) t.join();
    }
    struct Connection {
        int fd = -1;
        SSL* ssl = nullptr;
        // Copes with a half-built connection, as connect can throw before the TLS object exists.
        // The descriptor is closed separately because SSL_free does not close one given through
        // SSL_set_fd.
        ~Connection() {
            if (ssl) SSL_shutdown(ssl), SSL_free(ssl);
            if (fd >= 0) ::close(fd);
        }
    };
    // Returns with the TLS handshake complete, so a caller timing this call pays for it in full.
    // On a throw the unique pointer releases whatever was already opened.
    std::unique_ptr<Connection> connect() {
        auto c = std::make_unique<Connection>();
        c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (::connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("raw TLS connect");
        noDelay(c->fd);
        c->ssl = SSL_new(client_.get());
        SSL_set_fd(c->ssl, c->fd);
        // With peer verification on, a certificate issued for another name fails the handshake;
        // both benchmarks issue theirs for this address.
        SSL_set1_host(c->ssl, "127.0.0.1");
        if (SSL_connect(c->ssl) != 1) throw std::runtime_error("raw TLS handshake");
        return c;
    }
    // Writes the bytes and reads as many back.
    static void echo(Connection& c, const std::string& bytes) {
        if (SSL_write(c.ssl, bytes.data(), int(bytes.size())) != int(bytes.size())) throw std::runtime_error("raw TLS write");
        std::vector<char> buffer(bytes.size());
        // One TLS record carries at most 16,384 bytes and a read returns no more than one record's
        // data, so a long echo arrives in pieces: 600,029 bytes need at least 37 reads.
        for (std::size_t got = 0; got < bytes.size();) {
            const int n = SSL_read(c.ssl, buffer.data() + got, int(bytes.size() - got));
            if (n <= 0) throw std::runtime_error("raw TLS read");
            got += std::size_t(n);
        }
    }

private:
    // As the product's sockets: small writes leave at once.
    static void noDelay(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_{nullptr, SSL_CTX_free}, client_{nullptr, SSL_CTX_free};
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};


using namespace Kaldrevian;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kToken(64, 'b');

void BM_RoomRequestRoundTrip(benchmark::State& state) {
    Testing::RoomsFixture rooms;
    SavedConnection::Services s;
    s.client = std::make_shared<Platform::Web::HTTPSClient>(rooms.trust());
    auto conn = std::make_shared<SavedConnection>(true, false, std::nullopt, std::move(s));
    SavedRoute route{validatedServerURL(rooms.serverURL()), kID, kToken, std::string(64, 'c'), std::nullopt, "Mac", true};
    // The room is registered with the same ID and the same two tokens as the route, so the request
    // below asks about a room that the fixture knows.
    rooms.addRoom(kID, {kToken, std::string(64, 'c'), {}, {}});
    Testing::TestCA ca;
    RawTLSEcho raw(ca, ca.issue({"127.0.0.1"}));
    // The raw server does not parse this; it stands for a request of realistic length, and the
    // answer is the same bytes again.
    const std::string request = "GET /rooms/" + kID + "/presence HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = BenchRatio::Clock::now();
        auto reply = Platform::runBlocking(conn->roomRequest(route, "/rooms/" + kID + "/presence", "GET", std::nullopt, 35));
        benchmark::DoNotOptimize(reply);
        const auto t1 = BenchRatio::Clock::now();
        // The temporary connection lives until the end of this statement, so the bare time
        // includes connecting, the handshake, the echo and the closing.
        RawTLSEcho::echo(*raw.connect(), request);
        const auto t2 = BenchRatio::Clock::now();
        ours += BenchRatio::micros(t0, t1);
        bare += BenchRatio::micros(t1, t2);
    }
    BenchRatio::report(state, ours, bare, "bare_tls_us");
}
BENCHMARK(BM_RoomRequestRoundTrip)->Unit(benchmark::kMillisecond);

void BM_SignalSocketEcho(benchmark::State& state) {
    using namespace Platform::Web;
    Testing::TestCA ca;
    auto leaf = ca.issue({"127.0.0.1"});
    HTTPSServer::WebSocketHandlers handlers;
    // 101 is HTTP's Switching Protocols status, with which the upgrade to a web socket is
    // accepted.
    handlers.accept = [](const HTTPSServer::ServerRequest&) { return 101; };
    handlers.text = [](const std::shared_ptr<HTTPSServer::Socket>& s, const std::string& t) { s->sendText(t); };
    HTTPSServer server(leaf.certificatePEM, leaf.keyPEM, [](const auto&) { return HTTPSServer::ServerResponse{}; },
                       handlers);
    WebSocketRequest request;
    request.url = *URL::parse("wss://127.0.0.1:" + std::to_string(server.port()) + "/rooms/" + kID + "/signal?after=0");
    auto socket = WebSocket::connect(request, TLSTrust::customCA(ca.certificatePEM()));
    // The text around the payload adds 29 bytes, so the two sizes benchmarked make frames of 1,029
    // and 600,029 bytes.
    const std::string frame = "{\"cursor\":1,\"packet\":\"ZSM1:" + std::string(size_t(state.range(0)), 'x') + "\"}";
    // The socket and the frame are taken by value, so the coroutine's frame owns them across its
    // suspensions. The lambda captures nothing, so the task does not depend on the lambda object.
    // The send is awaited before the receive begins, which makes each call one full round trip.
    auto echo = [](std::shared_ptr<WebSocket> socket, std::string frame) -> Platform::Task<size_t> {
        auto sending = socket->send(frame);
        co_await std::move(sending);
        auto receiving = socket->receive();
        auto m = co_await std::move(receiving);
        co_return m.data.size();
    };
    RawTLSEcho raw(ca, leaf);
    // Connected once outside the loop, so the bare figure is the echo alone without a handshake,
    // in contrast to the request benchmark above.
    auto kept = raw.connect();
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = BenchRatio::Clock::now();
        benchmark::DoNotOptimize(Platform::runBlocking(echo(socket, frame)));
        const auto t1 = BenchRatio::Clock::now();
        RawTLSEcho::echo(*kept, frame);
        const auto t2 = BenchRatio::Clock::now();
        ours += BenchRatio::micros(t0, t1);
        bare += BenchRatio::micros(t1, t2);
    }
    // Closed here so that the thread serving it can end; the destructor of the raw echo joins that
    // thread.
    kept.reset();
    BenchRatio::report(state, ours, bare, "bare_tls_us");
    // Each iteration moves the frame both ways through the web socket, hence the factor of two:
    // 2,058 bytes for the smaller size. The raw echo's bytes are not counted.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.size()) * 2);
    socket->cancel();
    server.stop();
}
BENCHMARK(BM_SignalSocketEcho)->Arg(1'000)->Arg(600'000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
