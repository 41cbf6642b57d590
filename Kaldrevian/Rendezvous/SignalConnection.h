#pragma once
// A direct signalling connection on the local network: each SignalMessage
// travels as one frame, a 4-byte big-endian length and then its JSON.
#include "Kaldrevian/Protocol/SignalRecords.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Net { class TcpConnection; }

namespace Kaldrevian {

class SignalConnection : public std::enable_shared_from_this<SignalConnection> {
public:
    static constexpr std::size_t maximumMessageLength = 262'144;

    // Over a connection that is not started yet (outgoing or accepted).
    static std::shared_ptr<SignalConnection> make(std::shared_ptr<Platform::Net::TcpConnection> connection);
    static std::shared_ptr<SignalConnection> connect(const std::string& host, std::uint16_t port);

    // The frame of one message's JSON; empty when it is too long.
    static std::optional<Bytes> frame(ByteView json);
    // Cuts the complete frames at the front of `inbox`, each one's JSON to
    // `onFrame` until it returns false. The bytes used, or nothing when a
    // length is over the limit (checked before any buffer of that size could
    // be needed).
    static std::optional<std::size_t> cutFrames(ByteView inbox, const std::function<bool(ByteView json)>& onFrame);

    // Starts the transport; onReady, onMessage and onEnd follow on the main actor.
    void start();
    // Returns at once; failures end the connection.
    void send(const SignalMessage& message);
    // Ends the connection once: cancels the transport and tells onEnd.
    void end(const std::string& reason);

    // What the receiving half ends a connection with: a frame it cannot cut
    // ("framing: ...") or a frame that is not a signalling message ("json: ...").
    enum class ReceiveFailure { framing, json };
    static std::string receiveFailure(ReceiveFailure cause, const std::string& detail);
    static std::optional<ReceiveFailure> receiveFailureCause(std::string_view reason);

    std::function<void(const SignalMessage&)> onMessage;
    std::function<void()> onReady;
    std::function<void(const std::string& reason)> onEnd;

    bool ended() const { return ended_; }
    bool ready() const { return ready_; }

    explicit SignalConnection(std::shared_ptr<Platform::Net::TcpConnection> connection);

private:
    void received(Bytes chunk);

    std::shared_ptr<Platform::Net::TcpConnection> connection_;
    Bytes inbox_;
    bool ended_ = false;
    bool ready_ = false;
};

} // namespace Kaldrevian
