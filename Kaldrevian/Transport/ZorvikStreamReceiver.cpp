#include "Kaldrevian/Transport/ZorvikStreamReceiver.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include "Platform/Core/Clock.h"
#include "Platform/TLS/TLS.h"

namespace Kaldrevian {

std::optional<std::string> ZorvikStreamMessageCutter::receive(ByteView chunk, double now, const Handler& handler) {
    constexpr size_t H = ZorvikStreamMessage::headerSize;
    if (buffered() + chunk.size() > limit()) return std::string(ZorvikStreamFailure::receiveBacklog);
    ledger_.record(std::int64_t(chunk.size()), now);

    // With nothing buffered, messages are cut straight out of the chunk and
    // only an incomplete tail is kept.
    const bool direct = buffered() == 0;
    if (direct) {
        buffer_.clear();
        start_ = 0;
    } else {
        if (start_ > 0 && start_ >= buffer_.size() / 2) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + long(start_));
            start_ = 0;
        }
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    }
    ByteView source = direct ? chunk : ByteView(buffer_);
    size_t at = direct ? 0 : start_;
    auto keepTail = [&] {
        if (direct) buffer_.assign(chunk.begin() + long(at), chunk.end());
        else start_ = at;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        }
    };

    while (source.size() - at >= H) {
        ByteView rest = source.subspan(at);
        auto header = ZorvikStreamMessage::parse(rest.first(H));
        if (!header || (role_ == Role::host && header->length > ZorvikStreamMessage::maximumHostPayload)) {
            keepTail();
            return std::string(ZorvikStreamFailure::malformedData);
        }
        size_t total = H + header->length;
        if (rest.size() < total) break;
        auto arrival = ledger_.consume(std::int64_t(total));
        // One message object reused: its payload keeps its capacity unless the
        // handler takes it, so a stream of large messages allocates once.
        ZorvikStreamMessage& m = message_;
        m.kind = header->kind;
        m.timestamp = header->timestamp;
        m.keyframe = header->keyframe;
        m.payload.assign(rest.begin() + H, rest.begin() + long(total));
        at += total;
        if (udpMode_ && (m.kind == ZorvikStreamKind::parameterSets || m.kind == ZorvikStreamKind::video)) {
            keepTail();
            return std::string(ZorvikStreamFailure::udpVideoOnByteStream);
        }
        if (!handler(std::move(m), arrival)) {
            keepTail();
            return std::nullopt;
        }
    }
    keepTail();
    return std::nullopt;
}

std::optional<std::string> ZorvikStreamMessageCutter::append(ByteView chunk, double now) {
    if (buffered() + chunk.size() > limit()) return std::string(ZorvikStreamFailure::receiveBacklog);
    if (chunk.empty()) return std::nullopt;
    ledger_.record(std::int64_t(chunk.size()), now);
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + long(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    return std::nullopt;
}

std::optional<std::string> ZorvikStreamMessageCutter::drain(const Handler& handler) {
    if (buffered() == 0) return std::nullopt;
    // Cutting an empty chunk goes through what is buffered.
    return receive({}, 0, handler);
}

ZorvikStreamReceiveDecision classifyReceived(const ZorvikStreamMessage& m, const ZorvikStreamReceiveContext& c) {
    using A = ZorvikStreamReceiveDecision::Action;
    const ZorvikStreamReceiveDecision handle{A::handle, {}}, ignore{A::ignore, {}};
    auto fail = [](std::string_view text) { return ZorvikStreamReceiveDecision{A::fail, std::string(text)}; };
    const auto unsupported = fail(ZorvikStreamFailure::unsupportedMessage);
    const bool viewer = !c.isHost;
    const bool singleOne = m.payload.size() == 1 && m.payload[0] == 0x01;
    namespace K = ZorvikStreamKind;
    switch (m.kind) {
    case K::parameterSets:
    case K::video:
    case K::configurationReport:
        if (!viewer) return unsupported;
        if (m.kind == K::configurationReport && !ZorvikStreamConfigurationReport::acceptedByViewer(m.payload)) return ignore;
        return handle;
    case K::ping:
    case K::pingReply:
    case K::keepAlive: return handle;
    case K::s2RecoveryRequest:
    case K::s2RecoveryConfirmation:
        if ((m.kind == K::s2RecoveryRequest) != c.isHost || !c.s2ReliableRecoverySupported) return unsupported;
        if (!singleOne || !c.s2Active) return ignore;
        return handle;
    case K::s2Acknowledgement:
        if (!c.isHost || !c.s2Active) return unsupported;
        if (c.s2ReliableRecoveryActive || m.payload.size() != 16) return ignore;
        return handle;
    case K::udpFeedback: {
        if (!c.isHost || c.transport != ZorvikStreamTransport::udp) return unsupported;
        if (m.payload.size() > ZorvikStreamUDPFeedback::maximumSize) return fail(ZorvikStreamFailure::malformedUDPFeedback);
        try {
            if (!ZorvikStreamUDPFeedback::decode(m.payload).isValid()) return fail(ZorvikStreamFailure::malformedUDPFeedback);
        } catch (const Platform::Error&) {
            return fail(ZorvikStreamFailure::malformedUDPFeedback);
        }
        return handle;
    }
    case K::byteAcknowledgement:
        if (!c.isHost || c.s2Active) return unsupported;
        if (m.payload.size() != 8) return fail(ZorvikStreamFailure::malformedByteAcknowledgement);
        return handle;
    case K::pathReady:
        if (!c.isHost || c.transport != ZorvikStreamTransport::webRTC) return unsupported;
        return handle;
    case K::keyFrameRequest: return c.isHost ? handle : unsupported;
    case K::control:
        // The engine decodes the control message and applies the session's permission checks.
        if (m.payload.size() > 32768) return fail(ZorvikStreamFailure::malformedControlMessage);
        return handle;
    default: return unsupported;
    }
}

namespace ZorvikStreamPayload {

Bytes pingReply(const ZorvikStreamMessage& ping, bool isHost, double received, double sent) {
    Bytes payload;
    if (isHost && ping.payload == Platform::toBytes(frameTimingPing)) payload = S1ClockReply{received, sent}.encode();
    return ZorvikStreamMessage::encode(ZorvikStreamKind::pingReply, ping.timestamp, false, payload);
}

std::optional<double> roundTripTime(double ownUptime, double replyTimestamp) {
    double rtt = ownUptime - replyTimestamp;
    if (!(rtt >= 0 && rtt < 30)) return std::nullopt;
    return rtt;
}

Bytes byteAcknowledgement(std::uint64_t n) {
    Bytes out;
    Platform::appendBE64(out, n);
    return out;
}

std::optional<std::uint64_t> parseByteAcknowledgement(ByteView p) {
    if (p.size() != 8) return std::nullopt;
    return Platform::readBE64(p.data());
}

Bytes s2Acknowledgement(S2Acknowledgement ack) {
    Bytes out;
    Platform::appendBE64(out, ack.retired);
    Platform::appendBE64(out, ack.received);
    return out;
}

std::optional<S2Acknowledgement> parseS2Acknowledgement(ByteView p) {
    if (p.size() != 16) return std::nullopt;
    return S2Acknowledgement{Platform::readBE64(p.data()), Platform::readBE64(p.data() + 8)};
}

} // namespace ZorvikStreamPayload

namespace ZorvikStreamFirstExchange {

Bytes pathReadyMessage(std::string_view id) {
    return ZorvikStreamMessage::encode(ZorvikStreamKind::pathReady, Platform::wallSecondsSince1970(), false, Platform::view(id));
}

bool acceptsHeader(ByteView header) {
    auto h = ZorvikStreamMessage::parse(header);
    return h && h->kind == ZorvikStreamKind::pathReady && h->length == idLength;
}

bool matches(ByteView body, std::string_view own) {
    return own.size() == idLength && body.size() == idLength && std::equal(body.begin(), body.end(), own.begin());
}

namespace {
bool readAndCheck(Platform::TLS::Connection& c, std::string_view own) {
    std::uint8_t header[ZorvikStreamMessage::headerSize];
    c.readExactly(header);
    if (!acceptsHeader(header)) return false;
    std::uint8_t body[idLength];
    c.readExactly(body);
    return matches(body, own);
}
} // namespace

namespace {
// Sets the exchange's overall deadline and lifts it again on every exit.
struct ExchangeDeadline {
    Platform::TLS::Connection& c;
    ExchangeDeadline(Platform::TLS::Connection& c, std::chrono::milliseconds within) : c(c) {
        c.setDeadline(std::chrono::steady_clock::now() + within);
    }
    ~ExchangeDeadline() { c.setDeadline(std::nullopt); }
};
} // namespace

bool runAsViewer(Platform::TLS::Connection& c, std::string_view accepted, const std::function<bool()>& adopt,
                 std::chrono::milliseconds within) {
    ExchangeDeadline deadline(c, within);
    try {
        c.write(pathReadyMessage(accepted));
        if (!readAndCheck(c, accepted)) return false;
        return adopt();
    } catch (const Platform::Error&) {
        return false;
    }
}

bool runAsHost(Platform::TLS::Connection& c, std::string_view own, const std::function<bool()>& adopt,
               std::chrono::milliseconds within) {
    ExchangeDeadline deadline(c, within);
    try {
        if (!readAndCheck(c, own) || !adopt()) return false;
        c.write(pathReadyMessage(own));
        return true;
    } catch (const Platform::Error&) {
        return false;
    }
}

} // namespace ZorvikStreamFirstExchange

} // namespace Kaldrevian
