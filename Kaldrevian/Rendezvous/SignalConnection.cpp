#include "Kaldrevian/Rendezvous/SignalConnection.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Net/Tcp.h"

namespace Kaldrevian {

SignalConnection::SignalConnection(std::shared_ptr<Platform::Net::TcpConnection> connection)
    : connection_(std::move(connection)) {}

std::shared_ptr<SignalConnection> SignalConnection::make(std::shared_ptr<Platform::Net::TcpConnection> connection) {
    return std::make_shared<SignalConnection>(std::move(connection));
}

std::shared_ptr<SignalConnection> SignalConnection::connect(const std::string& host, std::uint16_t port) {
    return make(Platform::Net::TcpConnection::connect(host, port));
}

std::optional<Bytes> SignalConnection::frame(ByteView json) {
    if (json.size() > maximumMessageLength) return std::nullopt;
    Bytes out;
    out.reserve(4 + json.size());
    Platform::appendBE32(out, std::uint32_t(json.size()));
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

void SignalConnection::start() {
    std::weak_ptr<SignalConnection> weak = weak_from_this();
    Platform::Net::TcpConnection::Handlers h;
    h.onReady = [weak] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        self->ready_ = true;
        if (self->onReady) self->onReady();
    };
    h.onData = [weak](Bytes chunk) {
        if (auto self = weak.lock()) self->received(std::move(chunk));
    };
    h.onClosed = [weak](const std::string& reason) {
        if (auto self = weak.lock()) self->end(reason);
    };
    connection_->start(std::move(h));
}

void SignalConnection::send(const SignalMessage& message) {
    if (ended_) return;
    Bytes json;
    try {
        json = message.encode();
    } catch (const Platform::Error& e) {
        end(e.localizedDescription());
        return;
    }
    auto framed = frame(json);
    if (!framed) {
        end(TransportError::invalidPacket().localizedDescription());
        return;
    }
    std::weak_ptr<SignalConnection> weak = weak_from_this();
    connection_->send(std::move(*framed), [weak](const std::optional<std::string>& error) {
        if (!error) return;
        if (auto self = weak.lock()) self->end(*error);
    });
}

void SignalConnection::end(const std::string& reason) {
    // Runs on the main actor only, so the test, the set and onEnd are one step.
    if (ended_) return;
    ended_ = true;
    connection_->cancel();
    inbox_.clear();
    if (auto handler = onEnd) handler(reason);
}

std::string SignalConnection::receiveFailure(ReceiveFailure cause, const std::string& detail) {
    return std::string(cause == ReceiveFailure::framing ? "framing" : "json") + ": " + detail;
}

std::optional<SignalConnection::ReceiveFailure> SignalConnection::receiveFailureCause(std::string_view reason) {
    if (reason.starts_with("framing: ")) return ReceiveFailure::framing;
    if (reason.starts_with("json: ")) return ReceiveFailure::json;
    return std::nullopt;
}

std::optional<std::size_t> SignalConnection::cutFrames(ByteView inbox, const std::function<bool(ByteView json)>& onFrame) {
    std::size_t offset = 0;
    while (inbox.size() - offset >= 4) {
        const std::uint32_t length = Platform::readBE32(inbox.data() + offset);
        if (length > maximumMessageLength) return std::nullopt;
        if (inbox.size() - offset - 4 < length) break;
        ByteView json = inbox.subspan(offset + 4, length);
        offset += 4 + length;
        if (!onFrame(json)) break;
    }
    return offset;
}

void SignalConnection::received(Bytes chunk) {
    if (ended_) return;
    inbox_.insert(inbox_.end(), chunk.begin(), chunk.end());
    std::optional<std::string> malformed;
    auto used = cutFrames(inbox_, [&](ByteView json) {
        SignalMessage message;
        try {
            message = SignalMessage::decode(json);
        } catch (const Platform::Error& e) {
            malformed = e.what();
            return false;
        }
        // A copy: the handler may replace itself.
        if (auto handler = onMessage) handler(message);
        return !ended_;
    });
    if (ended_) return;
    if (!used) {
        end(receiveFailure(ReceiveFailure::framing,
                           "a frame longer than the " + std::to_string(maximumMessageLength) + "-byte limit"));
        return;
    }
    if (malformed) {
        end(receiveFailure(ReceiveFailure::json, *malformed));
        return;
    }
    inbox_.erase(inbox_.begin(), inbox_.begin() + std::ptrdiff_t(*used));
}

} // namespace Kaldrevian
