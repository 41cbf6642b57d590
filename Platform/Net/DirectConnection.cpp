/*
 * Carries encrypted connections over two transports behind the same interfaces: a TLS byte stream
 * over TCP and DTLS datagrams over UDP. The factories at the end pick the carrier from the
 * parameters' protocol. The TCP classes post their work to the shared I/O thread and keep its
 * state there without locks, while the UDP classes guard theirs with a mutex because callers and
 * flow events come on different threads. Results and state changes go to the executor given to
 * start(), and what is reported before that is dropped. So handlers are set first and start() is
 * called after them.
 */
#include "Platform/Net/DirectConnection.h"
#include "Platform/Core/Error.h"
#include "Platform/Net/IOThread.h"
#include <boost/asio.hpp>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Platform::Net {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string unmappedAddressText(std::string text) {
    constexpr std::string_view prefix = "::ffff:";
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 && text.find('.') != std::string::npos)
        return text.substr(prefix.size());
    return text;
}

namespace {

// The state handler and the executor, shared by both carriers: deliveries
// read the handler when they run, so a removed handler hears nothing more.
struct Reporter {
    std::mutex mutex;
    Executor executor;
    DirectConnection::StateHandler handler;

    // Copies the executor under the lock and calls it outside, because an executor that runs work
    // at once could come back here and lock the same mutex. Without an executor the work is
    // dropped.
    void post(std::function<void()> work) {
        Executor ex;
        {
            std::lock_guard guard(mutex);
            ex = executor;
        }
        if (ex) ex(std::move(work));
    }
    // The posted work holds self, so the connection lives until its handler has been told.
    template <class Self> void report(const std::shared_ptr<Self>& self, DirectConnection::State state, std::optional<std::string> error) {
        post([self, state, error = std::move(error)] {
            DirectConnection::StateHandler h;
            {
                std::lock_guard guard(self->reporter.mutex);
                h = self->reporter.handler;
            }
            if (h) h(state, error);
        });
    }
};

void setOption(int fd, int level, int name, int value) {
    // Best effort: an option the socket does not know changes nothing else.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// A v6 socket can also carry IPv4 traffic through mapped addresses, so it gets both options; a v4
// socket gets just the first.
void applyServiceClass(int fd, const DirectParameters& p, bool v6) {
    if (!p.interactiveVideo) return;
    setOption(fd, IPPROTO_IP, IP_TOS, DirectParameters::interactiveVideoTrafficClass);
    if (v6) setOption(fd, IPPROTO_IPV6, IPV6_TCLASS, DirectParameters::interactiveVideoTrafficClass);
}

DirectEndpoint endpointOf(const tcp::endpoint& e) {
    return DirectEndpoint{unmappedAddressText(e.address().to_string()), e.port()};
}

// ---------------------------------------------------------------------------
// TLS 1.3 over TCP, driven by the I/O thread's reads and writes.

class TCPConnection final : public DirectConnection, public std::enable_shared_from_this<TCPConnection> {
public:
    // A client's socket comes unopened, with a target to connect to. A server's comes connected
    // and without a target.
    TCPConnection(TLS::Connection::Role role, DirectParameters parameters, tcp::socket socket,
                  std::optional<tcp::endpoint> target)
        : role_(role), parameters_(std::move(parameters)), socket_(std::move(socket)), timer_(ioContext()),
          target_(std::move(target)) {
        // An accepted socket knows its peer at once: the listener's owner limits by it before starting.
        if (role_ == TLS::Connection::Role::server) {
            boost::system::error_code ec;
            auto peer = socket_.remote_endpoint(ec);
            if (!ec) remote_ = endpointOf(peer);
        }
    }

    Reporter reporter;

    void setStateHandler(StateHandler handler) override {
        std::lock_guard guard(reporter.mutex);
        reporter.handler = std::move(handler);
    }

    void start(Executor executor) override {
        {
            std::lock_guard guard(reporter.mutex);
            reporter.executor = std::move(executor);
        }
        asio::post(ioContext(), [self = shared_from_this()] { self->begin(); });
    }

    // Queued behind the sends made earlier from the same thread, but it does not wait for their
    // bytes to go out: finish() fails the ones still unwritten.
    void cancel() override {
        asio::post(ioContext(), [self = shared_from_this()] { self->finish(State::cancelled, "cancelled"); });
    }

    std::optional<std::string> applicationProtocol() const override {
        std::lock_guard guard(infoMutex_);
        return alpn_;
    }
    std::optional<DirectEndpoint> remoteEndpoint() const override {
        std::lock_guard guard(infoMutex_);
        return remote_;
    }

    void send(std::shared_ptr<const Bytes> message, SendCompletion completion) override {
        asio::post(ioContext(), [self = shared_from_this(), message = std::move(message), completion = std::move(completion)]() mutable {
            self->queueSend(std::move(message), std::move(completion));
        });
    }

    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
        asio::post(ioContext(), [self = shared_from_this(), minimum, maximum, completion = std::move(completion)]() mutable {
            // One receive may wait at a time. A second one gets an error, and the first stays in
            // place.
            if (self->pendingReceive_) {
                self->deliverReceive(std::move(completion), std::nullopt, false, "receive_in_progress");
                return;
            }
            // The minimum is raised to at least 1 and the maximum to at least the minimum asked
            // for: receive(10, 4) waits for 10 bytes and may deliver 10. A receive asked for
            // before the handshake is done stays here until handshakeStep() serves it.
            self->pendingReceive_ = PendingReceive{std::max<std::size_t>(1, minimum), std::max(minimum, maximum), std::move(completion)};
            self->serviceReceive();
        });
    }

    void receiveMessage(DatagramCompletion completion) override {
        reporter.post([completion = std::move(completion)] { completion(std::nullopt, "not_a_datagram_connection"); });
    }

private:
    struct PendingReceive {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };
    struct PendingWrite {
        Bytes wire;
        SendCompletion completion;
    };

    // ---- I/O thread from here on ----

    void begin() {
        if (finished_ || started_) return;
        started_ = true;
        reporter.report(shared_from_this(), State::preparing, std::nullopt);
        // One time limit covers both the TCP connect and the handshake. The timer holds a weak
        // reference, so a waiting timer does not keep a dropped connection alive.
        timer_.expires_after(parameters_.connectionTimeout);
        timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            // Cancelling the timer comes too late when it has fired and its handler is already
            // queued, hence the look at established_ besides ec.
            if (!ec && self && !self->established_) self->finish(State::failed, "connection_timeout");
        });
        if (role_ == TLS::Connection::Role::client) {
            socket_.async_connect(*target_, [self = shared_from_this()](const boost::system::error_code& ec) {
                // finish() closes the socket, which ends this connect with an error; the
                // connection's end has been reported by then.
                if (self->finished_) return;
                if (ec) return self->finish(State::failed, "connect_failed: " + ec.message());
                self->handshakeBegin();
            });
        } else {
            handshakeBegin();
        }
    }

    // Runs once TCP is connected, when the peer and the address family are known. Errors are
    // passed over, and the connection goes on without the option concerned.
    void configureSocket() {
        boost::system::error_code ec;
        int fd = socket_.native_handle();
        if (parameters_.noDelay) socket_.set_option(tcp::no_delay(true), ec);
        if (parameters_.keepAlive) {
            socket_.set_option(asio::socket_base::keep_alive(true), ec);
            // The peer is given up after the idle time plus the interval times the count: with 10,
            // 5 and 3, a silent peer is dropped after about 25 seconds.
            setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, parameters_.keepAliveIdleSeconds);
            setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, parameters_.keepAliveIntervalSeconds);
            setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, parameters_.keepAliveCount);
        }
        auto local = socket_.local_endpoint(ec);
        applyServiceClass(fd, parameters_, !ec && local.address().is_v6());
        auto peer = socket_.remote_endpoint(ec);
        if (!ec) {
            // remoteEndpoint() can be called from another thread, so remote_ is written under the
            // lock it reads with.
            std::lock_guard guard(infoMutex_);
            remote_ = endpointOf(peer);
        }
    }

    void handshakeBegin() {
        configureSocket();
        // An exception must not leave this I/O thread handler, so it becomes a failed state.
        try {
            engine_ = std::make_unique<TLS::Engine>(role_, parameters_.security);
        } catch (const std::exception& e) {
            return finish(State::failed, e.what());
        }
        handshakeStep();
    }

    // Takes the handshake as far as the bytes received so far allow. The read handler calls it
    // again after each read until it succeeds or fails.
    void handshakeStep() {
        std::string reason;
        auto progress = engine_->handshake(reason);
        // Queued before the next read, because the peer may need these bytes before it says more.
        flushOutgoing();
        if (progress == TLS::Engine::Progress::failed) return finish(State::failed, reason);
        if (progress == TLS::Engine::Progress::pending) return readSocket();
        // Set before serviceReceive() below, which does nothing until then. The protocol is
        // likewise stored before ready is reported, so the state handler can already ask for it.
        established_ = true;
        timer_.cancel();
        {
            std::lock_guard guard(infoMutex_);
            alpn_ = engine_->applicationProtocol();
        }
        reporter.report(shared_from_this(), State::ready, std::nullopt);
        // Records that came with the last handshake flight wait in the engine.
        serviceReceive();
    }

    // One read at a time, since reads share buffer_. After the handshake only serviceReceive()
    // calls this, and only while a receive is unanswered. Without one, incoming bytes stay in the
    // kernel and TCP slows the sender down, and reading does not notice the peer's close until
    // data is asked for.
    void readSocket() {
        if (reading_ || finished_ || socketEnded_) return;
        reading_ = true;
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->reading_ = false;
            if (self->finished_) return;
            if (ec) {
                if (!self->established_) return self->finish(State::failed, "handshake_closed: " + ec.message());
                // Once the handshake is done, an ended socket does not end the connection here:
                // bytes already decrypted are still delivered. A plain end leaves socketError_
                // empty; another error is kept and given out with the last of those bytes.
                self->socketEnded_ = true;
                if (ec != asio::error::eof) self->socketError_ = ec.message();
                return self->serviceReceive();
            }
            self->engine_->receive(ByteView(self->buffer_.data(), n));
            if (!self->established_) return self->handshakeStep();
            self->serviceReceive();
        });
    }

    void serviceReceive() {
        if (finished_ || !established_) return;
        // Decrypt what the engine holds, then answer the pending receive.
        for (;;) {
            std::array<std::uint8_t, 16384> chunk;
            std::size_t n = 0;
            try {
                // Read until the engine has nothing more, because one socket read can bring
                // several records and no further read may come to prompt for them.
                n = engine_->read(chunk, peerClosed_);
            } catch (const std::exception& e) {
                flushOutgoing();
                return fail(e.what());
            }
            if (n == 0) break;
            plain_.insert(plain_.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
        }
        // Reading can itself produce output, such as the reply to a TLS 1.3 key update.
        flushOutgoing();
        if (!pendingReceive_) return;
        auto& want = *pendingReceive_;
        bool ended = peerClosed_ || socketEnded_;
        // With minimum 4, maximum 10 and 25 bytes held, 10 go out and 15 stay for later receives,
        // which then need no socket read. Once the stream has ended the minimum no longer counts:
        // 3 held bytes go out as they are, and with none held the receive gets just the end or the
        // error.
        if (plain_.size() >= want.minimum || (ended && !plain_.empty()) || ended) {
            std::size_t take = std::min(plain_.size(), want.maximum);
            std::optional<Bytes> bytes;
            if (take > 0) {
                bytes = Bytes(plain_.begin(), plain_.begin() + std::ptrdiff_t(take));
                plain_.erase(plain_.begin(), plain_.begin() + std::ptrdiff_t(take));
            }
            // End of stream travels with the last bytes only once nothing is left behind.
            bool eof = ended && plain_.empty() && !socketError_;
            // The error waits for the last bytes as eof does: with 12 bytes left and a maximum of
            // 10, one receive gets 10 bytes and no mark, and the next gets 2 bytes with the end or
            // the error.
            std::optional<std::string> error = ended && plain_.empty() ? socketError_ : std::nullopt;
            // want refers into pendingReceive_, so the completion is moved out before the reset.
            // The slot is free before the completion runs, which lets it ask for the next receive.
            auto completion = std::move(want.completion);
            pendingReceive_.reset();
            deliverReceive(std::move(completion), std::move(bytes), eof, std::move(error));
            return;
        }
        readSocket();
    }

    void deliverReceive(ReceiveCompletion completion, std::optional<Bytes> bytes, bool eof, std::optional<std::string> error) {
        reporter.post([completion = std::move(completion), bytes = std::move(bytes), eof, error = std::move(error)]() mutable {
            completion(std::move(bytes), eof, std::move(error));
        });
    }

    // A send before the handshake is done is not kept for later: it fails with not_ready, so
    // callers wait for the ready state.
    void queueSend(std::shared_ptr<const Bytes> message, SendCompletion completion) {
        if (finished_ || !established_) return deliverSend(std::move(completion), finished_ ? "connection_closed" : "not_ready");
        try {
            engine_->write(*message);
        } catch (const std::exception& e) {
            deliverSend(std::move(completion), e.what());
            return fail(e.what());
        }
        // Encrypting and queueing are one step on the I/O thread, which keeps the records on the
        // wire in the order the engine made them; TLS cannot decrypt them in another.
        writes_.push_back(PendingWrite{engine_->takeOutgoing(), std::move(completion)});
        pumpWrites();
    }

    // For bytes the engine makes on its own account, such as handshake messages; they have no
    // completion to call.
    void flushOutgoing() {
        auto out = engine_ ? engine_->takeOutgoing() : Bytes{};
        if (out.empty()) return;
        writes_.push_back(PendingWrite{std::move(out), nullptr});
        pumpWrites();
    }

    // Two writes at once could mix their bytes on the socket, so the next one starts from the
    // handler of the one before. The front entry stays in the deque meanwhile, because the write
    // reads from its buffer; adding at the back does not move it.
    void pumpWrites() {
        if (writing_ || writes_.empty() || !socket_.is_open()) return;
        writing_ = true;
        asio::async_write(socket_, asio::buffer(writes_.front().wire),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->writing_ = false;
                              // finish() empties the queue and answers its completions itself, so
                              // a write that it cut short has nothing left to report.
                              if (self->writes_.empty()) return;
                              auto done = std::move(self->writes_.front());
                              self->writes_.pop_front();
                              if (ec) {
                                  self->deliverSend(std::move(done.completion), "write_failed: " + ec.message());
                                  return self->fail("write_failed: " + ec.message());
                              }
                              // Success means that the system took the bytes, not that the peer
                              // has them.
                              self->deliverSend(std::move(done.completion), std::nullopt);
                              self->pumpWrites();
                          });
    }

    void deliverSend(SendCompletion completion, std::optional<std::string> error) {
        if (!completion) return;
        reporter.post([completion = std::move(completion), error = std::move(error)] { completion(error); });
    }

    void fail(const std::string& reason) { finish(State::failed, reason); }

    // Failure, time-out and cancel all end here, and the first call sets the outcome. The state is
    // posted first, then the waiting receive and the unwritten sends are answered with the reason.
    // A cancelled state carries no error text, but the receive and the sends still get
    // "cancelled".
    void finish(State state, const std::string& reason) {
        if (finished_) return;
        finished_ = true;
        boost::system::error_code ec;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        reporter.report(shared_from_this(), state, state == State::failed ? std::optional<std::string>(reason) : std::nullopt);
        if (pendingReceive_) {
            auto completion = std::move(pendingReceive_->completion);
            pendingReceive_.reset();
            deliverReceive(std::move(completion), std::nullopt, false, reason);
        }
        while (!writes_.empty()) {
            deliverSend(std::move(writes_.front().completion), reason);
            writes_.pop_front();
        }
    }

    const TLS::Connection::Role role_;
    const DirectParameters parameters_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::optional<tcp::endpoint> target_;
    std::unique_ptr<TLS::Engine> engine_;
    bool started_ = false, established_ = false, finished_ = false;
    bool reading_ = false, writing_ = false, socketEnded_ = false, peerClosed_ = false;
    std::optional<std::string> socketError_;
    std::array<std::uint8_t, 65536> buffer_{};
    // Decrypted bytes not yet delivered; they can outlast the socket's end.
    Bytes plain_;
    std::optional<PendingReceive> pendingReceive_;
    std::deque<PendingWrite> writes_;
    // Guards alpn_ and remote_, which other threads read. The changing fields above belong to the
    // I/O thread.
    mutable std::mutex infoMutex_;
    std::optional<std::string> alpn_;
    std::optional<DirectEndpoint> remote_;
};

class TCPListener final : public DirectListener, public std::enable_shared_from_this<TCPListener> {
public:
    // Port 0 lets the system choose a port, which is read back at the end. Listening begins here,
    // so peers that connect before start() wait in the system's queue. Throws when neither address
    // family works.
    explicit TCPListener(DirectParameters parameters) : parameters_(std::move(parameters)), acceptor_(ioContext()), retry_(ioContext()) {
        boost::system::error_code ec;
        // Both families on one socket where the system allows it.
        acceptor_.open(tcp::v6(), ec);
        if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor_.bind(tcp::endpoint(tcp::v6(), 0), ec);
        // An error in any of the three steps above leads here. The acceptor is closed first, as it
        // cannot be opened again for IPv4 while it is open.
        if (ec) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            ec.clear();
            acceptor_.open(tcp::v4(), ec);
            if (!ec) acceptor_.bind(tcp::endpoint(tcp::v4(), 0), ec);
        }
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) throw Error("direct_listener: " + ec.message());
        port_ = acceptor_.local_endpoint(ec).port();
    }

    void setStateHandler(StateHandler handler) override {
        std::lock_guard guard(mutex_);
        stateHandler_ = std::move(handler);
    }
    void setNewConnectionHandler(ConnectionHandler handler) override {
        std::lock_guard guard(mutex_);
        connectionHandler_ = std::move(handler);
    }
    void start(Executor executor) override {
        {
            std::lock_guard guard(mutex_);
            executor_ = std::move(executor);
        }
        asio::post(ioContext(), [self = shared_from_this()] {
            if (self->closed_) return;
            // Posted before the first accept begins, so the owner's executor gets ready ahead of
            // any connection.
            self->report(State::ready, std::nullopt);
            self->acceptNext();
        });
    }
    void cancel() override {
        asio::post(ioContext(), [self = shared_from_this()] {
            if (self->closed_) return;
            self->closed_ = true;
            boost::system::error_code ec;
            self->acceptor_.close(ec);
            self->retry_.cancel();
            self->report(State::cancelled, std::nullopt);
        });
    }
    // Unlike cancel(), this reports no state and leaves closed_ unset, so a later cancel() still
    // reports. Connections already accepted go on.
    void stopAdmitting() override {
        asio::post(ioContext(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->admitting_ = false;
            self->acceptor_.close(ec);
            self->retry_.cancel();
        });
    }
    std::optional<std::uint16_t> port() const override { return port_ ? std::optional<std::uint16_t>(port_) : std::nullopt; }

private:
    void post(std::function<void()> work) {
        Executor ex;
        {
            std::lock_guard guard(mutex_);
            ex = executor_;
        }
        if (ex) ex(std::move(work));
    }
    void report(State state, std::optional<std::string> error) {
        post([self = shared_from_this(), state, error = std::move(error)] {
            StateHandler h;
            {
                std::lock_guard guard(self->mutex_);
                h = self->stateHandler_;
            }
            if (h) h(state, error);
        });
    }

    void acceptNext() {
        acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
            // Closing the acceptor ends the waiting accept with an error, which must not lead to a
            // retry.
            if (self->closed_ || !self->admitting_) return;
            if (ec) {
                // A failing accept (descriptors exhausted) is retried after a pause, never in a tight loop.
                self->retry_.expires_after(std::chrono::milliseconds(10));
                self->retry_.async_wait([self](const boost::system::error_code& e) {
                    if (!e && !self->closed_ && self->admitting_) self->acceptNext();
                });
                return;
            }
            // The new connection stays idle until its owner calls start(), and its handshake time
            // limit runs from there.
            auto made = std::make_shared<TCPConnection>(TLS::Connection::Role::server, self->parameters_, std::move(socket), std::nullopt);
            self->post([self, made] {
                ConnectionHandler h;
                {
                    std::lock_guard guard(self->mutex_);
                    h = self->connectionHandler_;
                }
                // With no handler nobody would own the connection, so it is cancelled, which
                // closes its socket.
                if (h) h(made);
                else made->cancel();
            });
            self->acceptNext();
        });
    }

    const DirectParameters parameters_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::uint16_t port_ = 0;
    bool closed_ = false;   // I/O thread
    bool admitting_ = true; // I/O thread
    std::mutex mutex_;
    Executor executor_;
    StateHandler stateHandler_;
    ConnectionHandler connectionHandler_;
};

// ---------------------------------------------------------------------------
// DTLS 1.2 over UDP: the datagram carrier's flows, their threads' handlers
// hopped to the executor.

std::optional<DirectEndpoint> parseEndpoint(const std::string& text) {
    // The last colon sets off the port, so [::1]:443 gives host ::1 and port 443. Letters are made
    // small before the mapped prefix is looked for, which is matched in lower case. A port such as
    // 70000, or one that does not begin with a number, gives none.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    try {
        auto port = std::stoul(text.substr(colon + 1));
        if (port > 65535) return std::nullopt;
        for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
        return DirectEndpoint{unmappedAddressText(host), std::uint16_t(port)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Presents one DTLS flow as a connection: an accepted flow is passed in, while an outgoing one is
// opened from the target in start(). A datagram goes to the waiting reader in pending_ or else
// into waiting_, so at most one of the two holds something.
class UDPConnection final : public DirectConnection, public std::enable_shared_from_this<UDPConnection> {
public:
    static constexpr std::size_t maximumWaiting = 1024;

    UDPConnection(DirectParameters parameters, std::optional<DirectEndpoint> target, std::shared_ptr<TLS::DatagramFlow> accepted)
        : parameters_(std::move(parameters)), target_(std::move(target)), flow_(std::move(accepted)) {}

    Reporter reporter;

    void setStateHandler(StateHandler handler) override {
        std::lock_guard guard(reporter.mutex);
        reporter.handler = std::move(handler);
    }

    void start(Executor executor) override {
        {
            std::lock_guard guard(reporter.mutex);
            reporter.executor = std::move(executor);
        }
        std::shared_ptr<TLS::DatagramFlow> flow;
        {
            std::lock_guard guard(mutex_);
            // A second start(), or one after cancel(), does nothing.
            if (started_ || finished_) return;
            started_ = true;
            flow = flow_;
        }
        auto self = shared_from_this();
        reporter.report(self, State::preparing, std::nullopt);
        bool accepted = flow != nullptr;
        if (!flow) {
            auto options = parameters_.security;
            // The flow is given the time limit, so this class runs no timer of its own.
            options.timeout = parameters_.connectionTimeout;
            try {
                // Opened without holding mutex_, so calls such as remoteEndpoint() on other
                // threads do not wait for it.
                flow = TLS::DatagramFlow::connect(target_->host, target_->port, options, parameters_.datagram);
            } catch (const std::exception& e) {
                return finish(State::failed, e.what());
            }
            std::lock_guard guard(mutex_);
            flow_ = flow;
        }
        // The connection holds the flow and the flow is given these handlers; strong references in
        // them could keep both alive for good.
        std::weak_ptr<UDPConnection> weak = self;
        TLS::DatagramFlow::Handlers handlers;
        handlers.onReady = [weak] {
            if (auto s = weak.lock()) s->becameReady();
        };
        handlers.onDatagram = [weak](Bytes datagram) {
            if (auto s = weak.lock()) s->arrived(std::move(datagram));
        };
        handlers.onClosed = [weak](const std::string& reason) {
            if (auto s = weak.lock()) s->finish(State::failed, reason);
        };
        flow->start(std::move(handlers));
        // An accepted flow counts as ready once it is started; an outgoing one is ready when
        // onReady comes.
        if (accepted) becameReady();
    }

    void cancel() override { finish(State::cancelled, "cancelled"); }

    std::optional<std::string> applicationProtocol() const override {
        auto flow = currentFlow();
        return flow ? flow->applicationProtocol() : std::nullopt;
    }
    std::optional<DirectEndpoint> remoteEndpoint() const override {
        auto flow = currentFlow();
        if (flow) return parseEndpoint(flow->remoteEndpoint());
        // Until start() has opened a flow, the address asked for is the answer.
        return target_;
    }

    // Runs on the caller's thread, without the hop the TCP carrier makes. Success means that the
    // flow took the datagram; whether it arrives is not known. An outgoing connection has no flow
    // before start(), so sending then fails.
    void send(std::shared_ptr<const Bytes> message, SendCompletion completion) override {
        auto flow = currentFlow();
        bool sent = flow && !isFinished() && flow->send(*message);
        if (!completion) return;
        reporter.post([completion = std::move(completion), sent] {
            completion(sent ? std::nullopt : std::optional<std::string>("datagram_send_failed"));
        });
    }

    void receive(std::size_t, std::size_t, ReceiveCompletion completion) override {
        reporter.post([completion = std::move(completion)] { completion(std::nullopt, false, "not_a_stream_connection"); });
    }

    void receiveMessage(DatagramCompletion completion) override {
        std::optional<Bytes> datagram;
        std::optional<std::string> error;
        {
            std::lock_guard guard(mutex_);
            // Datagrams that came before the end are still handed out after it; the reason for the
            // end follows once they are used up.
            if (!waiting_.empty()) {
                datagram = std::move(waiting_.front());
                waiting_.pop_front();
            } else if (finished_) {
                error = endReason_;
            } else {
                pending_ = std::move(completion);
                return;
            }
        }
        reporter.post([completion = std::move(completion), datagram = std::move(datagram), error = std::move(error)]() mutable {
            completion(std::move(datagram), std::move(error));
        });
    }

private:
    std::shared_ptr<TLS::DatagramFlow> currentFlow() const {
        std::lock_guard guard(mutex_);
        return flow_;
    }
    bool isFinished() const {
        std::lock_guard guard(mutex_);
        return finished_;
    }

    void becameReady() {
        {
            std::lock_guard guard(mutex_);
            // A connection that has ended in the meantime is not reported as ready.
            if (finished_) return;
        }
        reporter.report(shared_from_this(), State::ready, std::nullopt);
    }

    void arrived(Bytes datagram) {
        DatagramCompletion completion;
        {
            std::lock_guard guard(mutex_);
            if (finished_) return;
            if (!pending_) {
                // A reader that fell behind loses the oldest datagrams, as the network would.
                if (waiting_.size() >= maximumWaiting) waiting_.pop_front();
                waiting_.push_back(std::move(datagram));
                return;
            }
            completion = std::move(pending_);
            // A moved-from std::function is not guaranteed to be empty, and an empty pending_ is
            // what says that no reader waits.
            pending_ = nullptr;
        }
        reporter.post([completion = std::move(completion), datagram = std::move(datagram)]() mutable {
            completion(std::move(datagram), std::nullopt);
        });
    }

    // Reached from cancel(), from the flow's onClosed and from a failed connect; the first call
    // sets the reason. What is needed is taken under the lock and used after it, since a handler
    // that runs at once may call back into this object.
    void finish(State state, const std::string& reason) {
        std::shared_ptr<TLS::DatagramFlow> flow;
        DatagramCompletion completion;
        {
            std::lock_guard guard(mutex_);
            if (finished_) return;
            finished_ = true;
            endReason_ = reason;
            flow = flow_;
            completion = std::move(pending_);
            pending_ = nullptr;
        }
        // From the flow's own thread its close would wait for itself: leave that to the I/O thread.
        if (flow) asio::post(ioContext(), [flow] { flow->close(); });
        reporter.report(shared_from_this(), state, state == State::failed ? std::optional<std::string>(reason) : std::nullopt);
        if (completion)
            reporter.post([completion = std::move(completion), reason] { completion(std::nullopt, reason); });
    }

    const DirectParameters parameters_;
    const std::optional<DirectEndpoint> target_;
    mutable std::mutex mutex_;
    std::shared_ptr<TLS::DatagramFlow> flow_;
    bool started_ = false;
    bool finished_ = false;
    std::string endReason_;
    std::deque<Bytes> waiting_;
    DatagramCompletion pending_;
};

class UDPListener final : public DirectListener, public std::enable_shared_from_this<UDPListener> {
public:
    explicit UDPListener(DirectParameters parameters) : parameters_(std::move(parameters)) {}

    // Separate from the constructor because weak_from_this() gives a usable pointer only once a
    // shared_ptr owns the listener.
    void open() {
        auto options = parameters_.security;
        options.timeout = parameters_.connectionTimeout;
        std::weak_ptr<UDPListener> weak = weak_from_this();
        auto onFlow = [weak](std::shared_ptr<TLS::DatagramFlow> flow) {
            auto self = weak.lock();
            // A flow can still arrive when the listener object is gone; nobody would take it, so
            // it is closed.
            if (!self) return flow->close();
            self->arrived(std::move(flow));
        };
        try {
            // The IPv6 wildcard is tried first. An exception there leads to IPv4 alone, and only a
            // second one reaches the caller.
            listener_ = TLS::DatagramListener::listen("::", 0, options, onFlow, parameters_.datagram);
        } catch (const std::exception&) {
            try {
                listener_ = TLS::DatagramListener::listen("0.0.0.0", 0, options, onFlow, parameters_.datagram);
            } catch (const std::exception& e) {
                throw Error(std::string("direct_listener: ") + e.what());
            }
        }
    }

    void setStateHandler(StateHandler handler) override {
        std::lock_guard guard(mutex_);
        stateHandler_ = std::move(handler);
    }
    void setNewConnectionHandler(ConnectionHandler handler) override {
        std::lock_guard guard(mutex_);
        connectionHandler_ = std::move(handler);
    }
    void start(Executor executor) override {
        std::vector<std::shared_ptr<TLS::DatagramFlow>> early;
        {
            std::lock_guard guard(mutex_);
            if (closed_) return;
            // Setting the executor and taking the early flows share one lock, so a flow that
            // arrives now is either among those taken or finds the executor and goes straight to
            // hand().
            executor_ = std::move(executor);
            early.swap(early_);
        }
        // report() and hand() lock mutex_ themselves through post(), so they come after the locked
        // block.
        report(State::ready);
        for (auto& f : early) hand(std::move(f));
    }
    void cancel() override {
        std::shared_ptr<TLS::DatagramListener> listener;
        {
            std::lock_guard guard(mutex_);
            if (closed_) return;
            closed_ = true;
            listener = std::move(listener_);
            for (auto& f : early_) f->close();
            early_.clear();
        }
        // The listener joins its thread when it goes: never on that thread itself.
        if (listener) asio::post(ioContext(), [listener] { listener->close(); });
        report(State::cancelled);
    }
    void stopAdmitting() override {
        std::shared_ptr<TLS::DatagramListener> listener;
        {
            std::lock_guard guard(mutex_);
            if (closed_) return;
            // Copied, not moved, because cancel() must still find the listener to close it. Early
            // flows have not reached an owner yet, so they are closed along with the admission.
            listener = listener_;
            for (auto& f : early_) f->close();
            early_.clear();
        }
        if (listener) listener->stopAdmitting();
    }
    std::optional<std::uint16_t> port() const override {
        std::lock_guard guard(mutex_);
        return port_ ? std::optional<std::uint16_t>(port_) : std::nullopt;
    }

    // port_ is a copy, so port() still answers after cancel() has given listener_ away. It has to
    // be called after open(), since it stays 0 without a listener.
    void notePort() {
        std::lock_guard guard(mutex_);
        port_ = listener_ ? listener_->port() : 0;
    }

private:
    void post(std::function<void()> work) {
        Executor ex;
        {
            std::lock_guard guard(mutex_);
            ex = executor_;
        }
        if (ex) ex(std::move(work));
    }
    void report(State state) {
        post([self = shared_from_this(), state] {
            StateHandler h;
            {
                std::lock_guard guard(self->mutex_);
                h = self->stateHandler_;
            }
            if (h) h(state, std::nullopt);
        });
    }
    void arrived(std::shared_ptr<TLS::DatagramFlow> flow) {
        {
            std::lock_guard guard(mutex_);
            if (closed_) return flow->close();
            // Without an executor start() has not run yet, and post() would drop the connection
            // made for this flow, so the flow is kept for start() to hand over.
            if (!executor_) {
                early_.push_back(std::move(flow));
                return;
            }
        }
        hand(std::move(flow));
    }
    void hand(std::shared_ptr<TLS::DatagramFlow> flow) {
        auto made = std::make_shared<UDPConnection>(parameters_, std::nullopt, std::move(flow));
        post([self = shared_from_this(), made] {
            ConnectionHandler h;
            {
                std::lock_guard guard(self->mutex_);
                h = self->connectionHandler_;
            }
            // Without a handler the connection is cancelled, which closes its flow.
            if (h) h(made);
            else made->cancel();
        });
    }

    const DirectParameters parameters_;
    mutable std::mutex mutex_;
    std::shared_ptr<TLS::DatagramListener> listener_;
    std::uint16_t port_ = 0;
    bool closed_ = false;
    Executor executor_;
    StateHandler stateHandler_;
    ConnectionHandler connectionHandler_;
    std::vector<std::shared_ptr<TLS::DatagramFlow>> early_;
};

} // namespace

// Only builds the object; start() does the connecting. For TCP the host must be a literal IPv4 or
// IPv6 address, and a name throws here. With DTLS the host is not looked at yet, and an exception
// on opening the flow shows later as a failed state.
std::shared_ptr<DirectConnection> DirectConnection::connect(const DirectEndpoint& endpoint, DirectParameters parameters) {
    if (parameters.protocol == DirectParameters::Protocol::dtlsOverUDP)
        return std::make_shared<UDPConnection>(std::move(parameters), endpoint, nullptr);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(endpoint.host, ec);
    if (ec) throw Error("direct_address: " + endpoint.host);
    tcp::socket socket(ioContext());
    return std::make_shared<TCPConnection>(TLS::Connection::Role::client, std::move(parameters), std::move(socket),
                                           tcp::endpoint(address, endpoint.port));
}

// Returns a listener that is already bound to its port, or throws. The TCP class does this in its
// constructor, while the UDP class needs the two further calls in this order.
std::shared_ptr<DirectListener> DirectListener::make(DirectParameters parameters) {
    if (parameters.protocol == DirectParameters::Protocol::dtlsOverUDP) {
        auto listener = std::make_shared<UDPListener>(std::move(parameters));
        listener->open();
        listener->notePort();
        return listener;
    }
    return std::make_shared<TCPListener>(std::move(parameters));
}

} // namespace Platform::Net
