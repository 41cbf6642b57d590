#pragma once
#include "Platform/Core/Bytes.h"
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
    };
    using Handler = std::function<ServerResponse(const ServerRequest&)>;

    // certificatePEM may hold the chain; keyPEM the private key. Listens on
    // 127.0.0.1 with an ephemeral port; the handler runs on the server thread.
    HTTPSServer(const std::string& certificatePEM, const std::string& keyPEM, Handler handler);
    ~HTTPSServer();
    HTTPSServer(const HTTPSServer&) = delete;
    HTTPSServer& operator=(const HTTPSServer&) = delete;

    std::uint16_t port() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Web
