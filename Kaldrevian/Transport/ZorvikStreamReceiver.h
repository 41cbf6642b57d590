#pragma once
#include "Kaldrevian/Protocol/ZorvikStreamOffer.h"
#include "Kaldrevian/Transport/ZorvikStreamArrivalLedger.h"
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include <chrono>
#include <functional>
#include <string>

namespace Platform::TLS {
class Connection;
}

namespace Kaldrevian {

// Failure texts that end a stream.
namespace ZorvikStreamFailure {
inline constexpr std::string_view receiveBacklog = "화면 수신 처리가 지연돼 연결을 종료했어요.";
inline constexpr std::string_view malformedData = "수신한 화면 데이터 형식이 올바르지 않아요.";
inline constexpr std::string_view udpVideoOnByteStream = "UDP 모드에서 다른 경로의 영상 데이터를 거부했어요.";
inline constexpr std::string_view unsupportedMessage = "현재 연결에서 지원하지 않는 메시지예요.";
inline constexpr std::string_view malformedParameterSets = "수신한 영상 설정이 올바르지 않아요.";
inline constexpr std::string_view malformedUDPFeedback = "UDP 영상 수신 통계 형식이 올바르지 않아요.";
inline constexpr std::string_view malformedByteAcknowledgement = "영상 수신 확인 형식이 올바르지 않아요.";
inline constexpr std::string_view byteAcknowledgementRange = "영상 수신 확인 범위가 올바르지 않아요.";
inline constexpr std::string_view malformedControlMessage = "원격 제어 메시지가 올바르지 않아요.";
} // namespace ZorvikStreamFailure

// Cuts a received byte stream (a TLS connection or the data channel) into
// messages, each with the arrival time of its first byte.
class ZorvikStreamMessageCutter {
public:
    enum class Role { host, viewer };
    ZorvikStreamMessageCutter(Role role, bool udpMode) : role_(role), udpMode_(udpMode) {}
    // With a buffer limit of the caller's (the stream engine's viewer keeps room for one full read behind the largest message).
    ZorvikStreamMessageCutter(Role role, bool udpMode, size_t limit) : role_(role), udpMode_(udpMode), limit_(limit) {}

    static constexpr size_t hostBufferLimit = 524288;
    static constexpr size_t viewerBufferLimit = ZorvikStreamMessage::maximumVideoPayload + ZorvikStreamMessage::headerSize;

    // Called per complete message; returning false stops the cutting (the
    // handler failed the stream). The message is the cutter's own, reused for
    // the next one: a handler that keeps it moves it away.
    using Handler = std::function<bool(ZorvikStreamMessage&&, std::optional<double> arrival)>;
    // Appends one chunk and hands on every complete message. Returns the
    // failure text that ends the stream, or nothing.
    std::optional<std::string> receive(ByteView chunk, double now, const Handler& handler);

    // The two halves of receive(), for a caller that stops cutting for a while
    // (back-pressure) and goes on later with what is buffered.
    std::optional<std::string> append(ByteView chunk, double now);
    std::optional<std::string> drain(const Handler& handler);

    size_t buffered() const { return buffer_.size() - start_; }
    size_t limit() const { return limit_ ? *limit_ : role_ == Role::host ? hostBufferLimit : viewerBufferLimit; }
    const ZorvikStreamArrivalLedger& ledger() const { return ledger_; }

private:
    Role role_;
    bool udpMode_;
    std::optional<size_t> limit_;
    Bytes buffer_;
    size_t start_ = 0; // consumed bytes at the front of buffer_
    ZorvikStreamArrivalLedger ledger_;
    ZorvikStreamMessage message_; // handed to the handler, reused
};

// Which end accepts a kind, under which conditions, and the checks on its
// payload that need no more of the engine's state.
struct ZorvikStreamReceiveContext {
    bool isHost = false;
    ZorvikStreamTransport transport = ZorvikStreamTransport::webRTC;
    bool s2Active = false;
    bool s2ReliableRecoverySupported = false;
    bool s2ReliableRecoveryActive = false; // the switch to reliable recovery happened
};

struct ZorvikStreamReceiveDecision {
    enum class Action { handle, ignore, fail };
    Action action = Action::handle;
    std::string failure; // when action is fail
    bool operator==(const ZorvikStreamReceiveDecision&) const = default;
};

ZorvikStreamReceiveDecision classifyReceived(const ZorvikStreamMessage& message, const ZorvikStreamReceiveContext& context);

// Payload builders and readers of the small fixed kinds.
namespace ZorvikStreamPayload {
inline constexpr std::string_view frameTimingPing = "S1C1"; // a viewer's ping payload with frame timing
// The kind-11 answer to a ping: its timestamp unchanged, keyframe clear; a
// host answering "S1C1" adds its clock reply (uptimes when taken up and built).
Bytes pingReply(const ZorvikStreamMessage& ping, bool isHost, double received, double sent);
// Round-trip time from a ping reply, kept only when 0 ≤ it < 30 s.
std::optional<double> roundTripTime(double ownUptime, double replyTimestamp);
Bytes byteAcknowledgement(std::uint64_t videoBytesReceived);              // kind 246
std::optional<std::uint64_t> parseByteAcknowledgement(ByteView payload);  // exactly 8 bytes
struct S2Acknowledgement {
    std::uint64_t retired = 0;
    std::uint64_t received = 0;
    bool operator==(const S2Acknowledgement&) const = default;
};
Bytes s2Acknowledgement(S2Acknowledgement ack);                             // kind 244
std::optional<S2Acknowledgement> parseS2Acknowledgement(ByteView payload); // exactly 16 bytes
} // namespace ZorvikStreamPayload

// The first exchange on a direct TCP connection: both ends prove the offer id.
namespace ZorvikStreamFirstExchange {
inline constexpr size_t idLength = 36;
// The kind-248 message carrying the lower-case offer id.
Bytes pathReadyMessage(std::string_view offerIdText);
// The 14 header bytes announce a kind-248 message of exactly 36 bytes.
bool acceptsHeader(ByteView header);
bool matches(ByteView body, std::string_view ownOfferIdText);

// Runs the exchange on a ready TLS connection. The viewer sends first; the
// host answers only after adopt() (not restarted, not already ready) agreed.
// The whole exchange must finish within `within`, whatever the per-read
// timeouts (a peer trickling one byte at a time cannot hold it open).
// False means the caller closes the connection.
inline constexpr std::chrono::milliseconds defaultDeadline{10000};
bool runAsViewer(Platform::TLS::Connection& connection, std::string_view acceptedOfferIdText, const std::function<bool()>& adopt,
                 std::chrono::milliseconds within = defaultDeadline);
bool runAsHost(Platform::TLS::Connection& connection, std::string_view ownOfferIdText, const std::function<bool()>& adopt,
               std::chrono::milliseconds within = defaultDeadline);
} // namespace ZorvikStreamFirstExchange

} // namespace Kaldrevian
