#pragma once
// The live device directory's messages, their acceptance rules, its failure
// type, and the socket the feed reads them from.
#include "Kaldrevian/Account/CloudRecords.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include "Platform/Web/WebSocket.h"
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

struct AccountDirectorySnapshot {
    std::int64_t version = 0;
    std::string type;
    Platform::UUID subscriptionId;
    std::int64_t sequence = 0;
    std::int64_t expiresAt = 0;
    std::vector<CloudDevice> devices;
    static auto wireFields() {
        return std::tuple{Wire::field("version", &AccountDirectorySnapshot::version),
                          Wire::field("type", &AccountDirectorySnapshot::type),
                          Wire::field("subscriptionId", &AccountDirectorySnapshot::subscriptionId),
                          Wire::field("sequence", &AccountDirectorySnapshot::sequence),
                          Wire::field("expiresAt", &AccountDirectorySnapshot::expiresAt),
                          Wire::field("devices", &AccountDirectorySnapshot::devices)};
    }
    ZORVIK_WIRE_RECORD(AccountDirectorySnapshot)
};

// AccountDirectoryFeed::Heartbeat and ::Failure.
struct AccountDirectoryHeartbeat {
    std::int64_t heartbeat = 0;
    bool ok = false;
    static auto wireFields() {
        return std::tuple{Wire::field("heartbeat", &AccountDirectoryHeartbeat::heartbeat),
                          Wire::field("ok", &AccountDirectoryHeartbeat::ok)};
    }
    ZORVIK_WIRE_RECORD(AccountDirectoryHeartbeat)
};

struct AccountDirectoryFailureMessage {
    std::int64_t version = 0;
    std::string type;
    std::string error;
    std::optional<double> retryAfter;
    static auto wireFields() {
        return std::tuple{Wire::field("version", &AccountDirectoryFailureMessage::version),
                          Wire::field("type", &AccountDirectoryFailureMessage::type),
                          Wire::field("error", &AccountDirectoryFailureMessage::error),
                          Wire::field("retryAfter", &AccountDirectoryFailureMessage::retryAfter)};
    }
    ZORVIK_WIRE_RECORD(AccountDirectoryFailureMessage)
};

// The client's heartbeat, sent as a text frame.
inline constexpr const char* directoryHeartbeatText = "{\"heartbeat\":1}";
inline constexpr size_t maximumDirectoryMessageBytes = 524'288;

class AccountDirectoryFailure : public Platform::Error {
public:
    enum class Kind { server, upgrade, invalidSnapshot, disconnected, expired };

    static AccountDirectoryFailure server(std::string reason, std::optional<double> retryAfter);
    static AccountDirectoryFailure upgrade(int status, std::optional<double> retryAfter);
    static AccountDirectoryFailure invalidSnapshot() { return AccountDirectoryFailure(Kind::invalidSnapshot); }
    static AccountDirectoryFailure disconnected() { return AccountDirectoryFailure(Kind::disconnected); }
    static AccountDirectoryFailure expired() { return AccountDirectoryFailure(Kind::expired); }

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; } // server
    int status() const { return status_; }                // upgrade
    const std::optional<double>& retryAfter() const { return retryAfter_; }

    std::string errorDescription() const;
    std::string localizedDescription() const override { return errorDescription(); }

    static constexpr const char* liveConnectionLostText = "기기 목록의 실시간 연결이 끊겼어요. 새로고침해서 다시 확인하세요.";

private:
    explicit AccountDirectoryFailure(Kind kind, std::string reason = {}, int status = 0,
                                     std::optional<double> retryAfter = std::nullopt);
    Kind kind_;
    std::string reason_;
    int status_ = 0;
    std::optional<double> retryAfter_;
};

// One incoming message, classified: a heartbeat reply, a failure, or a snapshot.
struct AccountDirectoryMessage {
    enum class Kind { heartbeat, failure, snapshot } kind = Kind::heartbeat;
    std::optional<AccountDirectoryFailure> failure;
    std::optional<AccountDirectorySnapshot> snapshot;
};
// Throws AccountDirectoryFailure (invalidSnapshot) or the decoding error.
AccountDirectoryMessage classifyDirectoryMessage(Platform::ByteView message);

// Continuity of one connection's snapshots.
struct AccountDirectorySequence {
    std::optional<Platform::UUID> subscription;
    std::int64_t sequence = 0;
    std::optional<std::int64_t> expiresAt;
    // Throws AccountDirectoryFailure::invalidSnapshot and changes nothing when refused.
    void accept(const AccountDirectorySnapshot& snapshot, std::chrono::system_clock::time_point now);
    bool operator==(const AccountDirectorySequence&) const = default;
};

bool isValidDirectoryDevice(const CloudDevice& device);

// The presence shown for an account device.
enum class DevicePresence { online, offline, disabled, unknown, checking };
const char* devicePresenceText(DevicePresence p);
// Whole-text reading; nothing for any other text.
std::optional<DevicePresence> devicePresence(const std::string& text);

// ---- the socket ----

class AccountDirectorySocket {
public:
    virtual ~AccountDirectorySocket() = default;
    // The bytes of the next message, text and binary frames alike.
    virtual Platform::Task<Platform::Bytes> receive() = 0;
    virtual Platform::Task<void> send(std::string text) = 0;
    // Ends the connection at once (1001, no reason); a pending receive fails.
    virtual void close() = 0;
};

// Seconds from a Retry-After header: a whole finite number, else an
// IMF-fixdate, each brought into 0…86,400; nothing otherwise.
std::optional<double> retryAfterSeconds(const std::optional<std::string>& header,
                                        std::chrono::system_clock::time_point now);

// The directory socket over the platform web socket: one per connection.
class URLAccountDirectorySocket : public AccountDirectorySocket {
public:
    URLAccountDirectorySocket(Platform::Web::WebSocketRequest request, Platform::Web::TLSTrust trust);
    ~URLAccountDirectorySocket() override;
    Platform::Task<Platform::Bytes> receive() override;
    Platform::Task<void> send(std::string text) override;
    void close() override;

    // A failure of the socket as the feed sees it: a refused upgrade, a known
    // close reason of the service, else the failure unchanged.
    static std::exception_ptr mapFailure(const std::optional<Platform::Web::WebSocket::RefusedUpgrade>& refused,
                                         const std::optional<std::string>& closeReason, std::exception_ptr failure,
                                         std::chrono::system_clock::time_point now);

private:
    std::shared_ptr<Platform::Web::WebSocket> socket_;
};

} // namespace Kaldrevian
