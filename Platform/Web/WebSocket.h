#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Task.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/URL.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Web {

struct WebSocketRequest {
    URL url; // wss only
    Headers headers;
    Duration timeout = seconds(60); // connecting, TLS and the upgrade together
    size_t maximumMessageBytes = 650'000; // enforced while reading
    // Called on the main actor once the upgrade succeeded.
    std::function<void()> onOpen;
};

struct WebSocketMessage {
    bool binary = false;
    Bytes data;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

// Close codes of RFC 6455 used here.
inline constexpr int closeNormal = 1000;
inline constexpr int closeGoingAway = 1001;
// Reported when the socket ended without a close frame.
inline constexpr int closeAbnormal = 1006;

// A client web socket over TLS (Beast) on a shared I/O thread. The chain and
// the host name are verified exactly as for HTTPS. It connects as soon as
// it is made; sends made before the upgrade wait for it.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
public:
    static std::shared_ptr<WebSocket> connect(WebSocketRequest request, TLSTrust trust = TLSTrust::systemRoots());
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The next message, on the main actor. Throws URLError when the socket
    // failed or closed (see closeCode), CancellationError when the awaiting
    // task is cancelled (the socket stays open).
    Task<WebSocketMessage> receive();
    // Resumes once the frame is written; throws URLError when it cannot be.
    Task<void> send(std::string text);
    // Sends a ping; the handler receives true for its pong, false when the
    // socket ends first. It runs on the I/O thread.
    void ping(std::function<void(bool)> pongHandler);
    // Closes with the code and no reason; pending receives fail. Idempotent.
    void cancel(int closeCode = closeGoingAway);

    // The close code the service sent, once it closed the socket; 1006 when
    // the socket ended without a close frame (not after cancel).
    std::optional<int> closeCode() const;
    // 101 once upgraded, the status of a refused upgrade, none before an answer.
    std::optional<int> upgradeStatus() const;
    // The reason bytes of the service's close frame (empty when it gave none).
    std::optional<std::string> closeReason() const;
    // The service's answer when it refused the upgrade (a redirect is never followed).
    struct RefusedUpgrade {
        int status = 0;
        Headers headers;
    };
    std::optional<RefusedUpgrade> refusedUpgrade() const;
    bool isOpen() const;

    struct Impl;

private:
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace Platform::Web
