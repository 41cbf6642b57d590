/*
 * Carries signalling messages as length-prefixed frames through TLS with a pre-shared key over one
 * TCP connection. Incoming chunks pass through the TLS engine into the frame reader, and each
 * complete frame is decoded and handed to onMessage; outgoing messages take the reverse path. The
 * transport holds back sends until its handshake is done, while the connection above it adds the
 * connect timeout and turns each kind of ending into a reason text. Both layers keep a one-way end
 * flag, set before they tear down, so late callbacks do nothing and onEnd runs at most once.
 * Handlers belong in place before start().
 */
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "Platform/Core/Bytes.h"

#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Net/Tcp.h"
#include "Platform/TLS/TLS.h"

#include <array>
#include <cerrno>
#include <system_error>

namespace WindowsRemoteClient {

namespace {

// clear() alone sets the size to zero and leaves the bytes in memory. Writing through a volatile
// pointer keeps the compiler from dropping the stores as dead.
void wipe(Bytes& b) {
    volatile std::uint8_t* p = b.data();
    for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
    b.clear();
}

// Text for people, passed through Platform::localized by localizedDescription(). The switch has no
// default, so compilers can warn when a new kind is left out; the empty string covers values
// outside the enum.
const char* transportText(TransportError::Kind k) {
    switch (k) {
    case TransportError::Kind::invalidKey: return "Enter the 32-character connection key shown on the PC.";
    case TransportError::Kind::invalidPacket: return "The peer sent an invalid or unsupported video packet.";
    case TransportError::Kind::closed: return "The connection ended.";
    case TransportError::Kind::messageTooLarge: return "The signaling message is too large to send.";
    case TransportError::Kind::unsupportedPath: return "지원하지 않는 연결 경로입니다.";
    }
    return "";
}
// The fixed name that goes into what(). It is not localized, so code can compare it in any
// language.
const char* transportName(TransportError::Kind k) {
    switch (k) {
    case TransportError::Kind::invalidKey: return "invalidKey";
    case TransportError::Kind::invalidPacket: return "invalidPacket";
    case TransportError::Kind::closed: return "closed";
    case TransportError::Kind::messageTooLarge: return "messageTooLarge";
    case TransportError::Kind::unsupportedPath: return "unsupportedPath";
    }
    return "";
}

// What a person at the viewer can act on when the PC's end fails before the
// session: nothing listens at the link's address (the PC's program is not
// running, or its listener moved), or the handshake with the link's key fails
// (the link is from an earlier pairing). The library's words stay in the log.
constexpr const char* kNotListening =
    "컴퓨터가 연결을 받고 있지 않아요. 컴퓨터에서 조르빅이 실행 중인지 확인하고 새 연결 정보를 받아 주세요.";
constexpr const char* kStaleLink = "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요.";

// TLS 1.2 PSK over one TCP connection; both roles.
class TlsSignalTransport : public SignalTransport, public std::enable_shared_from_this<TlsSignalTransport> {
public:
    // The key moves on into the engine's options and is not kept in this class. Client and server
    // are built with the same identity string.
    TlsSignalTransport(std::shared_ptr<Platform::Net::TcpConnection> tcp, Platform::TLS::Connection::Role role, Bytes key)
        : tcp_(std::move(tcp)), role_(role) {
        engine_ = std::make_unique<Platform::TLS::Engine>(role, Platform::TLS::PSKOptions{std::string(kLANPSKIdentity),
                                                                                          std::move(key)});
    }
    ~TlsSignalTransport() override { tcp_->cancel(); }

    void start(Events events) override {
        events_ = std::move(events);
        // The TCP connection belongs to this object, so handlers that held it strongly would form
        // a cycle and the destructor would never run. shared_from_this() does not work in a
        // constructor, one reason for wiring this up in start().
        std::weak_ptr<TlsSignalTransport> weak = shared_from_this();
        Platform::Net::TcpConnection::Handlers h;
        h.onReady = [weak] {
            if (auto self = weak.lock()) {
                // Set before the handshake, because failureText() uses it to tell a handshake
                // failure from a failed TCP connect.
                self->tcpReady_ = true;
                self->advanceHandshake();
            }
        };
        h.onData = [weak](Bytes chunk) {
            if (auto self = weak.lock()) self->received(std::move(chunk));
        };
        h.onClosed = [weak](const std::string& reason) {
            if (auto self = weak.lock()) self->closed(reason);
        };
        tcp_->start(std::move(h));
    }

    // Before the handshake is done, messages queue in order. After the end they are dropped and
    // the completion is not called.
    void send(Bytes plaintext, Completion completion) override {
        if (done_) return;
        if (!established_) {
            waiting_.push_back({std::move(plaintext), std::move(completion)});
            return;
        }
        write(plaintext, std::move(completion));
    }

    void cancel() override {
        if (done_) return;
        // Set first, so that anything called back during the shutdown returns early. Clearing
        // events_ then makes a cancel silent; paths that must report copy the events beforehand.
        done_ = true;
        events_ = {};
        if (established_) {
            engine_->shutdown();
            // Sends what the engine's shutdown produced while the TCP connection is still open.
            flush({});
        }
        tcp_->cancel();
    }

    bool noDelay() const override { return tcp_->noDelay(); }

private:
    struct Waiting {
        Bytes plaintext;
        Completion completion;
    };

    void write(const Bytes& plaintext, Completion completion) {
        try {
            engine_->write(plaintext);
        } catch (const Platform::TLS::TLSError& e) {
            if (completion) completion(std::string(e.what()));
            return;
        }
        flush(std::move(completion));
    }

    // Sends whatever the engine has ready. With nothing to send, the completion reports success at
    // once; otherwise TCP reports the result. Internal callers pass an empty completion.
    void flush(Completion completion) {
        Bytes out = engine_->takeOutgoing();
        if (out.empty()) {
            if (completion) completion(std::nullopt);
            return;
        }
        tcp_->send(std::move(out), std::move(completion));
    }

    // Runs when TCP is ready and again for each chunk until the handshake succeeds or fails.
    void advanceHandshake() {
        if (done_ || established_) return;
        std::string reason;
        auto progress = engine_->handshake(reason);
        // Comes before the result is looked at: a pending handshake waits for an answer to these
        // very bytes, and a failed one may have a last message for the peer.
        flush({});
        if (progress == Platform::TLS::Engine::Progress::pending) return;
        if (progress == Platform::TLS::Engine::Progress::failed) {
            // A copy is needed because cancel() empties events_. streamEnded() and closed() do the
            // same, so the transport is already shut down when the owner hears of it.
            auto events = events_;
            cancel();
            if (events.onFailed) events.onFailed(failureText(reason));
            return;
        }
        // Set before onReady, so a send made inside that callback is written directly instead of
        // joining the queue.
        established_ = true;
        if (events_.onReady) events_.onReady();
        // Moved out first because callbacks in the loop can reach send() or cancel(). done_ is
        // checked again before each write for the same reason.
        auto waiting = std::move(waiting_);
        for (auto& w : waiting) {
            if (done_) return;
            write(w.plaintext, std::move(w.completion));
        }
        // The chunk that completed the handshake may already hold application data. Without this
        // read it would sit in the engine until the next chunk came.
        readPlaintext();
    }

    void received(Bytes chunk) {
        if (done_) return;
        engine_->receive(chunk);
        if (!established_) return advanceHandshake();
        readPlaintext();
    }

    // Reads until the engine has nothing left, since one chunk can hold several records. With
    // 40,000 bytes waiting, the 16,384-byte buffer needs at least three rounds. onData may cancel
    // the transport, so done_ is checked in each round.
    void readPlaintext() {
        std::array<std::uint8_t, 16384> buf;
        for (;;) {
            if (done_) return;
            bool peerClosed = false;
            std::size_t n = 0;
            try {
                n = engine_->read(buf, peerClosed);
            } catch (const Platform::TLS::TLSError& e) {
                return streamEnded(std::string(e.what()));
            }
            // Alerts and handshake records the read produced go out.
            flush({});
            // Delivered before the close is handled, so data that arrives together with the peer's
            // close is not lost.
            if (n > 0 && events_.onData) events_.onData(Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(n)));
            if (peerClosed) return streamEnded(std::nullopt);
            if (n == 0) return;
        }
    }

    // Without a value the peer closed the stream in the regular way; with one, it is the error
    // text.
    void streamEnded(const std::optional<std::string>& error) {
        auto events = events_;
        cancel();
        if (events.onStreamEnd) events.onStreamEnd(error);
    }

    // The same TCP close is a failed connect before the handshake is done and the end of a stream
    // after it.
    void closed(const std::string& reason) {
        if (done_) return;
        if (established_) return streamEnded(reason);
        auto events = events_;
        cancel();
        if (events.onFailed) events.onFailed(failureText(reason));
    }

    // The viewer's side names the person's next step; the PC's side keeps the reason.
    std::string failureText(const std::string& reason) const {
        if (role_ != Platform::TLS::Connection::Role::client) return reason;
        Platform::Log("com.telvorani.kaldrevian.windows", "Signaling")
            .info("lan_signal_failed", {Platform::Log::pub("tcp_ready", tcpReady_ ? "true" : "false"), Platform::Log::pub("reason", reason)});
        // A PC that answers and then breaks the handshake (or closes) does not know the link's key.
        if (tcpReady_) return Platform::localized(kStaleLink);
        // Reached only when TCP never opened. The comparison is by text, so it depends on the TCP
        // layer reporting the system's own message; other reasons are passed on unchanged.
        if (reason == std::system_category().message(ECONNREFUSED)) return Platform::localized(kNotListening);
        return reason;
    }

    std::shared_ptr<Platform::Net::TcpConnection> tcp_;
    Platform::TLS::Connection::Role role_;
    std::unique_ptr<Platform::TLS::Engine> engine_;
    Events events_;
    // Sends made before the handshake finished, in the order they were made.
    std::vector<Waiting> waiting_;
    bool established_ = false;
    bool done_ = false;
    bool tcpReady_ = false;
};

} // namespace

TransportError::TransportError(Kind k) : Error(std::string("WindowsRemoteClient.TransportError.") + transportName(k)), kind_(k) {}
std::string TransportError::localizedDescription() const { return Platform::localized(transportText(kind_)); }

// The key changes hands, so the source's destructor has nothing left to wipe.
LANSignalingParameters::LANSignalingParameters(LANSignalingParameters&& o) noexcept : noDelay(o.noDelay), key_(std::move(o.key_)) {
    o.key_.clear();
}
LANSignalingParameters::~LANSignalingParameters() { wipe(key_); }
// Works once: the caller becomes the key's owner, and a second call returns an empty buffer.
Bytes LANSignalingParameters::takeKey() {
    Bytes out = std::move(key_);
    key_.clear();
    return out;
}

// Text becomes normalized digits, then bytes, and exactly 16 bytes (32 hex digits) are accepted.
// Failure at any step gives the same invalidKey error, and decoded bytes of the wrong length are
// wiped before the throw.
LANSignalingParameters makeLANSignalingParameters(std::string_view keyText) {
    auto digits = normalizedPairingKey(keyText);
    if (!digits) throw TransportError::invalidKey();
    auto key = Platform::fromHex(*digits);
    std::fill(digits->begin(), digits->end(), '\0');
    if (!key || key->size() != 16) {
        if (key) wipe(*key);
        throw TransportError::invalidKey();
    }
    return LANSignalingParameters(std::move(*key));
}

std::shared_ptr<SignalTransport> makeLANSignalTransport(const std::string& host, std::uint16_t port,
                                                        LANSignalingParameters parameters) {
    // The TCP layer turns Nagle's algorithm off on every connection it makes.
    return std::make_shared<TlsSignalTransport>(Platform::Net::TcpConnection::connect(host, port),
                                                Platform::TLS::Connection::Role::client, parameters.takeKey());
}

// Uses the same class as the viewer's side; the server role makes failureText() return the raw
// reason.
std::shared_ptr<SignalTransport> makeLANSignalServerTransport(std::shared_ptr<Platform::Net::TcpConnection> accepted,
                                                              Bytes key) {
    return std::make_shared<TlsSignalTransport>(std::move(accepted), Platform::TLS::Connection::Role::server, std::move(key));
}

// ---- Framing ----

bool SignalFrameReader::awaitingHeader() const { return buffer_.size() < 4; }

// A frame is a 4-byte big-endian length followed by the body. The bytes 00 00 00 02 7B 7D give the
// body "{}" and remove all six from the buffer. needMore and invalidLength leave the buffer as it
// was, so after a bad length the caller has to stop.
SignalFrameReader::Status SignalFrameReader::next(Bytes& body) {
    if (buffer_.size() < 4) return Status::needMore;
    std::uint8_t header[4] = {buffer_[0], buffer_[1], buffer_[2], buffer_[3]};
    std::uint32_t n = Platform::readBE32(header);
    // Checked before waiting for the body, so an oversized claim is refused as soon as the header
    // is there.
    if (n == 0 || n > kSignalFrameMaximum) return Status::invalidLength;
    if (buffer_.size() < 4 + std::size_t(n)) return Status::needMore;
    body.assign(buffer_.begin() + 4, buffer_.begin() + 4 + std::ptrdiff_t(n));
    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + std::ptrdiff_t(n));
    return Status::frame;
}

// The limit is not checked here; SignalConnection::send() does that first. A body of 300 bytes
// gets the header 00 00 01 2C.
Bytes signalFrame(ByteView body) {
    Bytes out;
    out.reserve(4 + body.size());
    Platform::appendBE32(out, std::uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ---- Connection ----

std::shared_ptr<SignalConnection> SignalConnection::make(std::shared_ptr<SignalTransport> transport) {
    // Goes through a shared_ptr because start() and send() need weak_from_this().
    return std::make_shared<SignalConnection>(Private{}, std::move(transport));
}

SignalConnection::SignalConnection(Private, std::shared_ptr<SignalTransport> transport) : transport_(std::move(transport)) {}

// Cancels without calling onEnd; an owner that wants the report calls stop() first.
SignalConnection::~SignalConnection() {
    if (transport_) transport_->cancel();
}

bool SignalConnection::noDelay() const { return transport_->noDelay(); }

void SignalConnection::start() {
    // A connection starts once. It cannot be restarted, nor started after stop().
    if (started_ || ended_) return;
    started_ = true;
    std::weak_ptr<SignalConnection> weak = weak_from_this();
    SignalTransport::Events e;
    e.onReady = [weak] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        self->ready_ = true;
        self->timeout_.cancel();
        if (self->onReady) self->onReady();
    };
    e.onFailed = [weak](const std::string& error) {
        if (auto self = weak.lock(); self && !self->ended_) self->end(error);
    };
    e.onCancelled = [weak] {
        if (auto self = weak.lock(); self && !self->ended_) self->end("Disconnected");
    };
    e.onData = [weak](Bytes plaintext) {
        if (auto self = weak.lock(); self && !self->ended_) self->handleData(std::move(plaintext));
    };
    e.onStreamEnd = [weak](const std::optional<std::string>&) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        // A stream that closes makes the pending read fail: which read it was
        // decides the text.
        self->end(self->reader_.awaitingHeader() ? "Signaling closed" : "Invalid signaling message");
    };
    // Covers the TCP connect and the TLS handshake together. It is armed before the transport
    // starts, so onReady has a timer to cancel however early it comes.
    timeout_ = Platform::MainActor::after(kSignalConnectTimeout, [weak] {
        auto self = weak.lock();
        if (!self || self->ended_ || self->ready_) return;
        self->end("Signaling timeout");
    });
    transport_->start(std::move(e));
}

void SignalConnection::handleData(Bytes plaintext) {
    reader_.push(plaintext);
    // One chunk can hold several frames or part of one. The flag is tested in each round because a
    // handler may stop the connection between two frames.
    while (!ended_) {
        Bytes body;
        auto status = reader_.next(body);
        if (status == SignalFrameReader::Status::needMore) return;
        if (status == SignalFrameReader::Status::invalidLength) return end("Invalid signaling length");
        // The frame has already been taken out of the reader, so the buffer does not pile up while
        // no handler is set.
        if (!onMessage) continue; // dropped undecoded
        std::optional<SignalMessage> message;
        try {
            message = SignalMessage::decode(ByteView(body));
        } catch (const std::exception&) {
            return end("Invalid signaling message");
        }
        // The copy stays alive even if the handler replaces or clears onMessage while it runs. The
        // call is outside the try block, so a handler has to deal with its own exceptions.
        auto deliver = onMessage;
        deliver(*message);
    }
}

void SignalConnection::send(const SignalMessage& message) {
    if (ended_) return;
    Bytes json;
    try {
        json = message.encode();
    } catch (const std::exception& e) {
        return end(e.what());
    }
    // The reader refuses frames above the same limit, so an oversized message is stopped here. It
    // ends the whole connection, as an encoding failure does, rather than being skipped.
    if (json.size() > kSignalFrameMaximum) return end(TransportError::messageTooLarge().localizedDescription());
    std::weak_ptr<SignalConnection> weak = weak_from_this();
    transport_->send(signalFrame(json), [weak](const std::optional<std::string>& error) {
        auto self = weak.lock();
        // No error text means that the send succeeded, and nothing is left to do.
        if (!self || self->ended_ || !error) return;
        self->end(*error);
    });
}

// Reports onEnd before returning, so callers must expect the callback inside this call.
void SignalConnection::stop() {
    if (ended_) return;
    ended_ = true;
    timeout_.cancel();
    transport_->cancel();
    if (auto report = onEnd) report("Disconnected");
}

void SignalConnection::end(const std::string& reason) {
    if (ended_) return;
    // Set before cancelling, so callbacks set off by the teardown find the connection ended and
    // cannot report a second reason.
    ended_ = true;
    timeout_.cancel();
    transport_->cancel();
    // Called through a copy, because the handler may clear onEnd or release the connection while
    // it runs.
    if (auto report = onEnd) report(reason);
}

} // namespace WindowsRemoteClient
