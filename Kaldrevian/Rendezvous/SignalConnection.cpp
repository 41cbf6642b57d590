#include "Kaldrevian/Rendezvous/SignalConnection.h"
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
    if (onEnd) onEnd(reason);
}

void SignalConnection::received(Bytes chunk) {
    if (ended_) return;
    inbox_.insert(inbox_.end(), chunk.begin(), chunk.end());
    // Frames are cut from what has arrived; a length is checked before any
    // buffer of that size could be needed.
    std::size_t offset = 0;
    while (!ended_ && inbox_.size() - offset >= 4) {
        const std::uint32_t length = Platform::readBE32(inbox_.data() + offset);
        if (length > maximumMessageLength) {
            end(TransportError::invalidPacket().localizedDescription());
            return;
        }
        if (inbox_.size() - offset - 4 < length) break;
        ByteView json(inbox_.data() + offset + 4, length);
        offset += 4 + length;
        SignalMessage message;
        try {
            message = SignalMessage::decode(json);
        } catch (const Platform::Error&) {
            end(TransportError::invalidPacket().localizedDescription());
            return;
        }
        if (onMessage) onMessage(message);
    }
    if (!ended_) inbox_.erase(inbox_.begin(), inbox_.begin() + std::ptrdiff_t(offset));
}

} // namespace Kaldrevian
