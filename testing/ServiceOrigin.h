#pragma once
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/HTTPSServer.h"
#include "testing/AccountFixture.h"
#include "testing/RoomsFixture.h"
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Testing {

// The outside services on one origin: one test CA, one HTTPS server on
// 127.0.0.1 with an ephemeral port, requests dispatched by path. "/direct/…"
// and "/rooms/…" go to the rooms fixture; "/health", "/v1/…" and
// "/login/browser" to the account fixture. The rooms service is then the
// account base URL + "/direct", as the host model expects.
class ServiceOrigin {
public:
    // port 0: an ephemeral port.
    explicit ServiceOrigin(std::uint16_t port = 0);
    // The same, its server certificate issued by the given CA.
    ServiceOrigin(std::uint16_t port, TestCA ca);
    ~ServiceOrigin();
    ServiceOrigin(const ServiceOrigin&) = delete;
    ServiceOrigin& operator=(const ServiceOrigin&) = delete;

    RoomsFixture& rooms() { return *rooms_; }
    AccountFixture& account() { return *account_; }

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" followed by basePath.
    std::string baseURL(const std::string& basePath = "") const;
    std::string caPEM() const { return rooms_->ca().certificatePEM(); }
    const TestCA& ca() const { return rooms_->ca(); }
    Platform::Web::TLSTrust trust() const { return Platform::Web::TLSTrust::customCA(caPEM()); }

    // Another fixture serves every path that starts with prefix (checked
    // before the built-in routes); its sockets too when handlers are given.
    void mount(std::string prefix, Platform::Web::HTTPSServer::AsyncHandler handler,
               Platform::Web::HTTPSServer::WebSocketHandlers webSockets = {});
    void stop();
    // Told of every answer's method, path (without the query) and status, on the server thread.
    void observeResponses(std::function<void(const std::string& method, const std::string& path, int status)> observer);

private:
    ServiceOrigin(std::uint16_t port, std::unique_ptr<RoomsFixture> roomsFixture);
    struct Mount {
        std::string prefix;
        Platform::Web::HTTPSServer::AsyncHandler handler;
        Platform::Web::HTTPSServer::WebSocketHandlers webSockets;
    };
    std::shared_ptr<Mount> mountFor(const std::string& target) const;

    std::unique_ptr<Platform::Web::HTTPSServer> server_; // destroyed last
    std::unique_ptr<RoomsFixture> rooms_;
    std::unique_ptr<AccountFixture> account_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Mount>> mounts_;
    std::vector<std::pair<std::shared_ptr<Platform::Web::HTTPSServer::Socket>, std::shared_ptr<Mount>>> sockets_;
};

} // namespace Testing
