#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Web/HTTPSClient.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Platform::Web {

// A small HTTPS server on a loopback port for test fixtures: TLS with the
// given certificate, one handler for every request, keep-alive connections.
class HTTPSServer {
public:
    struct ServerRequest {
        std::string method;
        std::string target; // path and query as sent
        Headers headers;
        Bytes body;
        std::optional<std::string> header(std::string_view name) const;
    };
    struct ServerResponse {
        int status = 200;
        Headers headers;
        Bytes body;
        bool dropConnection = false; // close without answering
        // Runs on the server thread once the answer is written, or its
        // connection failed while writing it.
        std::function<void()> afterAnswer;
    };
    using Handler = std::function<ServerResponse(const ServerRequest&)>;

    // The answer to one request, given from any thread at any time; the first
    // call counts. drop() ends the connection without an answer. A responder
    // destroyed unused drops the connection too.
    class Responder {
    public:
        struct State;
        explicit Responder(std::shared_ptr<State> state);
        void respond(ServerResponse response) const;
        void drop() const;

    private:
        struct Guard;
        std::shared_ptr<Guard> guard_;
    };
    // A handler that answers through the responder, now or later; the server
    // thread is not held meanwhile.
    using AsyncHandler = std::function<void(const ServerRequest&, Responder)>;

    // One accepted web socket; its operations may be called from any thread.
    class Socket {
    public:
        virtual ~Socket() = default;
        virtual void sendText(std::string text) = 0;
        virtual void sendBinary(Bytes data) = 0;
        virtual void close(int code) = 0;
        // While paused nothing is read, so pings stay unanswered.
        virtual void pauseReading(bool paused) = 0;
        // While held not a byte is read, control frames included: a ping in
        // flight stays unanswered (pauseReading only stops between messages).
        virtual void holdIncoming(bool held) = 0;
        // The reason travels in the close frame (at most 123 bytes).
        virtual void close(int code, std::string reason) = 0;
        // Ends the connection without a close frame.
        virtual void drop() = 0;
    };
    // Web-socket upgrades on the same port; every handler runs on the server thread.
    struct WebSocketHandlers {
        // 101 accepts the upgrade; any other status refuses it with that status.
        std::function<int(const ServerRequest&)> accept;
        // Used instead of accept when set: status 101 accepts, any other
        // response is sent whole (status, headers, body) as the refusal.
        std::function<ServerResponse(const ServerRequest&)> upgrade;
        std::function<void(const std::shared_ptr<Socket>&, const ServerRequest&)> opened;
        std::function<void(const std::shared_ptr<Socket>&, const std::string& text)> text;
        std::function<void(const std::shared_ptr<Socket>&, const Bytes& data)> binary;
        // Each ping the client sent, as it is read (a paused socket reads none).
        std::function<void(const std::shared_ptr<Socket>&)> ping;
        // The code the client closed with, nothing when the connection just ended.
        std::function<void(const std::shared_ptr<Socket>&, std::optional<int> code)> closed;
    };

    // certificatePEM may hold the chain; keyPEM the private key. Listens on
    // 127.0.0.1 with an ephemeral port; the handler runs on the server thread,
    // or, with handlerThreads > 0, on that many worker threads so a handler
    // may wait without holding up other requests.
    HTTPSServer(const std::string& certificatePEM, const std::string& keyPEM, Handler handler,
                WebSocketHandlers webSockets = {}, size_t handlerThreads = 0);
    // port 0: an ephemeral port.
    HTTPSServer(const std::string& certificatePEM, const std::string& keyPEM, AsyncHandler handler,
                WebSocketHandlers webSockets = {}, std::uint16_t port = 0);
    ~HTTPSServer();
    HTTPSServer(const HTTPSServer&) = delete;
    HTTPSServer& operator=(const HTTPSServer&) = delete;

    std::uint16_t port() const;
    void stop();
    // Told of every answer as it is written (upgrades as 101), on the server thread.
    void observeResponses(std::function<void(const ServerRequest&, int status)> observer);

private:
    void start(const std::string& certificatePEM, const std::string& keyPEM, std::uint16_t port = 0);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Web
