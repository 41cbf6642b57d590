/*
 * Runs an HTTPS server whose HTTP requests and WebSocket events are handed to whichever mount's
 * prefix matches the path. The constructor builds the fixtures, then the mount list, then the
 * server, and finally tells the rooms fixture the port. A request or socket upgrade goes through
 * mountFor, which takes the first match. An opened socket is tied to its mount in sockets_, and
 * its later events follow that entry instead of a new lookup. lock_ guards mounts_ and sockets_
 * and is released before a mount's handler runs.
 */
#include "testing/ServiceOrigin.h"

namespace Testing {

using Server = Platform::Web::HTTPSServer;

namespace {
// Matches whole path segments: "/rooms" accepts "/rooms" and "/rooms/7" but not "/roomsy". An
// empty prefix accepts any path that begins with '/'.
bool startsWithSegment(const std::string& path, const std::string& prefix) {
    if (path.rfind(prefix, 0) != 0) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/' || path[prefix.size()] == '?';
}
// Without a '?' find gives npos, and substr then returns the whole target.
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }
} // namespace

ServiceOrigin::ServiceOrigin(std::uint16_t port)
    : ServiceOrigin(port, std::make_unique<RoomsFixture>(RoomsFixture::OnOrigin{})) {}

ServiceOrigin::ServiceOrigin(std::uint16_t port, TestCA ca)
    : ServiceOrigin(port, std::make_unique<RoomsFixture>(RoomsFixture::OnOrigin{}, std::move(ca))) {}

// The base URL callback reads server_, which is still null at this point, so it may only be called
// once the constructor has created the server.
ServiceOrigin::ServiceOrigin(std::uint16_t port, std::unique_ptr<RoomsFixture> roomsFixture)
    : rooms_(std::move(roomsFixture)),
      account_(std::make_unique<AccountFixture>([this] { return baseURL(); })) {
    auto roomsSockets = rooms_->webSocketHandlers();
    auto accountSockets = account_->webSocketHandlers();
    // The built-in fixtures are the last mounts, so later mounts win.
    auto account = std::make_shared<Mount>(Mount{"", [this](const Server::ServerRequest& req, Server::Responder reply) {
                                                     account_->serve(req, std::move(reply));
                                                 },
                                                 accountSockets});
    auto rooms = std::make_shared<Mount>(Mount{"", [this](const Server::ServerRequest& req, Server::Responder reply) {
                                                   rooms_->serve(req, std::move(reply));
                                               },
                                               roomsSockets});
    // Each prefix gets its own copy of the mount, since the prefix is part of it; the handlers
    // still lead to the same fixture.
    for (const char* p : {"/health", "/v1", "/login/browser"}) {
        auto m = std::make_shared<Mount>(*account);
        m->prefix = p;
        mounts_.push_back(m);
    }
    for (const char* p : {"/direct", "/rooms"}) {
        auto m = std::make_shared<Mount>(*rooms);
        m->prefix = p;
        mounts_.push_back(m);
    }

    Server::WebSocketHandlers ws;
    // A mount's upgrade handler decides the whole response. With only an accept handler, its
    // return value becomes the status. A mount with neither answers 404, as an unknown path does.
    ws.upgrade = [this](const Server::ServerRequest& req) {
        auto m = mountFor(req.target);
        Server::ServerResponse refused;
        refused.status = 404;
        if (!m) return refused;
        if (m->webSockets.upgrade) return m->webSockets.upgrade(req);
        if (m->webSockets.accept) {
            refused.status = m->webSockets.accept(req);
            return refused;
        }
        return refused;
    };
    // The owner is recorded before its opened handler runs, so events on this socket can find it.
    // The handler is called outside the lock, because one that called mount() would otherwise
    // deadlock on lock_.
    ws.opened = [this](const std::shared_ptr<Server::Socket>& socket, const Server::ServerRequest& req) {
        auto owner = mountFor(req.target);
        if (owner) {
            std::lock_guard g(lock_);
            sockets_.emplace_back(socket, owner);
        }
        if (owner && owner->webSockets.opened) owner->webSockets.opened(socket, req);
    };
    // Gives null for a socket that was never recorded or is already closed; the handlers below
    // then drop the event.
    auto ownerOf = [this](const std::shared_ptr<Server::Socket>& socket) {
        std::lock_guard g(lock_);
        for (auto& [s, m] : sockets_)
            if (s == socket) return m;
        return std::shared_ptr<Mount>();
    };
    ws.text = [ownerOf](const std::shared_ptr<Server::Socket>& socket, const std::string& text) {
        if (auto m = ownerOf(socket); m && m->webSockets.text) m->webSockets.text(socket, text);
    };
    ws.binary = [ownerOf](const std::shared_ptr<Server::Socket>& socket, const Platform::Bytes& data) {
        if (auto m = ownerOf(socket); m && m->webSockets.binary) m->webSockets.binary(socket, data);
    };
    ws.ping = [ownerOf](const std::shared_ptr<Server::Socket>& socket) {
        if (auto m = ownerOf(socket); m && m->webSockets.ping) m->webSockets.ping(socket);
    };
    ws.closed = [this, ownerOf](const std::shared_ptr<Server::Socket>& socket, std::optional<int> code) {
        // The owner has to be looked up before the entry is erased, or the mount would never hear
        // of the close. The entry goes even when the mount has no closed handler, so sockets_ does
        // not keep the socket alive.
        auto m = ownerOf(socket);
        {
            std::lock_guard g(lock_);
            std::erase_if(sockets_, [&](const auto& e) { return e.first == socket; });
        }
        if (m && m->webSockets.closed) m->webSockets.closed(socket, code);
    };

    auto leaf = rooms_->ca().issue({"localhost", "127.0.0.1"});
    server_ = std::make_unique<Server>(leaf.certificatePEM, leaf.keyPEM,
                                       Server::AsyncHandler([this](const Server::ServerRequest& req, Server::Responder reply) {
                                           auto m = mountFor(req.target);
                                           if (!m) {
                                               Server::ServerResponse out;
                                               out.status = 404;
                                               out.headers.emplace_back("Content-Type", "application/json");
                                               out.body = Platform::toBytes("{\"error\":\"not_found\"}");
                                               reply.respond(std::move(out));
                                               return;
                                           }
                                           m->handler(req, std::move(reply));
                                       }),
                                       std::move(ws), port);
    // With port 0 the real number is known only now that the server exists.
    rooms_->setOriginPort(server_->port());
}

ServiceOrigin::~ServiceOrigin() {
    // The server thread ends first; the fixtures then answer what they held
    // into a stopped server, which drops it.
    stop();
    // Both fixtures go while server_ still exists, since the account fixture's base URL callback
    // asks it for the port.
    account_.reset();
    rooms_.reset();
}

void ServiceOrigin::stop() { server_->stop(); }

void ServiceOrigin::observeResponses(std::function<void(const std::string&, const std::string&, int)> observer) {
    // An empty observer is passed on as null: wrapped in the lambda below it would look callable
    // and throw at the first answer.
    if (!observer) {
        server_->observeResponses(nullptr);
        return;
    }
    server_->observeResponses([observer = std::move(observer)](const Server::ServerRequest& req, int status) {
        observer(req.method, pathOf(req.target), status);
    });
}

std::uint16_t ServiceOrigin::port() const { return server_->port(); }

std::string ServiceOrigin::baseURL(const std::string& basePath) const {
    return "https://127.0.0.1:" + std::to_string(port()) + basePath;
}

// Inserted at the front, so the newest mount wins over older ones with a matching prefix. Sockets
// already open stay with the mount they were opened on.
void ServiceOrigin::mount(std::string prefix, Server::AsyncHandler handler, Server::WebSocketHandlers webSockets) {
    std::lock_guard g(lock_);
    mounts_.insert(mounts_.begin(),
                   std::make_shared<Mount>(Mount{std::move(prefix), std::move(handler), std::move(webSockets)}));
}

// The shared pointer keeps the mount usable after the lock is released; null means that no prefix
// matches.
std::shared_ptr<ServiceOrigin::Mount> ServiceOrigin::mountFor(const std::string& target) const {
    const std::string path = pathOf(target);
    std::lock_guard g(lock_);
    for (const auto& m : mounts_)
        if (startsWithSegment(path, m->prefix)) return m;
    return nullptr;
}

} // namespace Testing
