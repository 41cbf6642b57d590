/*
 * Runs a local HTTPS and WebSocket server that acts as the relay for code rooms. A viewer polls a
 * room's state, opens its signalling socket once the room is accepted, and may delete the room.
 * Text from a socket goes to the room's host callback, and sendToSockets() carries text the other
 * way. Server handlers and test calls share the rooms, the request log and the close codes under
 * lock_. Host and poll callbacks are called with the lock released, so they may call back into the
 * fixture.
 */
#include "testing/WindowsRoomFixture.h"

#include <algorithm>
#include <strings.h>

namespace Testing {

using Server = Platform::Web::HTTPSServer;

std::optional<std::string> WindowsRoomFixture::Recorded::header(std::string_view name) const {
    // Names match without regard to case, as HTTP requires, and the first match wins.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

WindowsRoomFixture::WindowsRoomFixture() : ca_("Zorvik Windows Relay CA") {
    auto leaf = ca_.issue({"127.0.0.1", "localhost"});
    server_ = std::make_unique<Server>(
        leaf.certificatePEM, leaf.keyPEM,
        Server::AsyncHandler([this](const Server::ServerRequest& r, Server::Responder reply) { serve(r, std::move(reply)); }),
        webSockets());
}

WindowsRoomFixture::~WindowsRoomFixture() {
    {
        std::lock_guard g(lock_);
        // Clearing both maps also means that a socket closing during shutdown finds no owner and
        // records no code. The lock is released before the reset because the server's handlers
        // take it.
        rooms_.clear(); // the sockets go before the server that runs them
        socketRooms_.clear();
    }
    server_.reset();
}

std::string WindowsRoomFixture::baseURL() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
std::uint16_t WindowsRoomFixture::port() const { return server_->port(); }
Platform::Web::TLSTrust WindowsRoomFixture::trust() const { return Platform::Web::TLSTrust::customCA(ca_.certificatePEM()); }

void WindowsRoomFixture::addRoom(const std::string& room, const std::string& token) {
    std::lock_guard g(lock_);
    // Adding a name that exists replaces its token only; state, sockets and callbacks stay.
    rooms_[room].token = token;
}

void WindowsRoomFixture::setWindowsRoomState(const std::string& room, const std::string& state) {
    std::lock_guard g(lock_);
    auto it = rooms_.find(room);
    if (it != rooms_.end()) it->second.state = state;
}

void WindowsRoomFixture::scriptState(const std::string& room, std::optional<StateAnswer> answer) {
    std::lock_guard g(lock_);
    auto it = rooms_.find(room);
    // A scripted answer replaces the reply to state polls until it is set to none. The room's real
    // state is untouched and still decides whether a socket may open.
    if (it != rooms_.end()) it->second.scripted = std::move(answer);
}

void WindowsRoomFixture::setHost(const std::string& room, std::function<void(const std::string&)> onViewerText) {
    std::lock_guard g(lock_);
    auto it = rooms_.find(room);
    if (it != rooms_.end()) it->second.host = std::move(onViewerText);
}

void WindowsRoomFixture::sendToSockets(const std::string& room, const std::string& text) {
    std::lock_guard g(lock_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return;
    // Every socket of the room gets the text, and a room without sockets drops it, as nothing is
    // queued for later.
    for (auto& s : it->second.sockets) s->sendText(text);
}

void WindowsRoomFixture::setPolled(const std::string& room, std::function<void()> onPolled) {
    std::lock_guard g(lock_);
    auto it = rooms_.find(room);
    if (it != rooms_.end()) it->second.polled = std::move(onPolled);
}

size_t WindowsRoomFixture::socketCount(const std::string& room) const {
    std::lock_guard g(lock_);
    auto it = rooms_.find(room);
    return it == rooms_.end() ? 0 : it->second.sockets.size();
}

bool WindowsRoomFixture::roomExists(const std::string& room) const {
    std::lock_guard g(lock_);
    return rooms_.count(room) > 0;
}

std::vector<std::optional<int>> WindowsRoomFixture::closeCodes(const std::string& room) const {
    std::lock_guard g(lock_);
    auto it = closeCodes_.find(room);
    // Codes are kept apart from the rooms, so they can still be read after a room is deleted. An
    // entry is none when the socket closed without a code.
    return it == closeCodes_.end() ? std::vector<std::optional<int>>{} : it->second;
}

std::vector<WindowsRoomFixture::Recorded> WindowsRoomFixture::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

// The caller must hold lock_. Requests are logged before they are checked, so refused ones appear
// in requests() too.
WindowsRoomFixture::Recorded WindowsRoomFixture::record(const Server::ServerRequest& req) {
    Recorded r;
    r.method = req.method;
    auto q = req.target.find('?');
    // Without a '?' the position is npos, and substr then takes the whole target.
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = req.headers;
    requests_.push_back(r);
    return r;
}

// Splits a path into room name and remainder: "/rooms/abc/state" gives "abc" and "/state",
// "/direct/rooms/abc" gives "abc" and an empty remainder. Both prefixes lead to the same rooms.
std::optional<std::pair<std::string, std::string>> WindowsRoomFixture::roomPath(const std::string& path) {
    for (const std::string base : {"/rooms/", "/direct/rooms/"}) {
        if (path.rfind(base, 0) != 0) continue;
        auto rest = path.substr(base.size());
        auto slash = rest.find('/');
        return std::pair{rest.substr(0, slash), slash == std::string::npos ? std::string() : rest.substr(slash)};
    }
    return std::nullopt;
}

bool WindowsRoomFixture::authorised(const Room& room, const Recorded& r) const {
    // A missing header is an empty optional, which never equals a string, so it is refused.
    return r.header("Authorization") == "Bearer " + room.token;
}

void WindowsRoomFixture::serve(const Server::ServerRequest& req, Server::Responder reply) {
    Server::ServerResponse out;
    out.headers.emplace_back("Content-Type", "application/json");
    std::function<void()> polled;
    {
        std::lock_guard g(lock_);
        auto r = record(req);
        auto named = roomPath(r.path);
        auto it = named ? rooms_.find(named->first) : rooms_.end();
        // An unknown room answers 404 before the token is looked at; only a known room can answer
        // 401.
        if (it == rooms_.end()) {
            out.status = 404;
        } else if (!authorised(it->second, r)) {
            out.status = 401;
        } else if (named->second == "/state" && r.method == "GET") {
            // Copied here and called after the lock is released. The body is built first, so this
            // poll reports the state from before the callback ran.
            polled = it->second.polled;
            if (it->second.scripted) {
                out.status = it->second.scripted->status;
                out.body = Platform::toBytes(it->second.scripted->body);
                for (auto& h : it->second.scripted->headers) out.headers.push_back(h);
            } else {
                out.body = Platform::toBytes("{\"state\":\"" + it->second.state + "\"}");
            }
        } else if (named->second.empty() && r.method == "DELETE") {
            // Sockets get the normal close code 1000 before the room goes. Their entries in
            // socketRooms_ stay, so that the closed handler can still file the code under the
            // room's name.
            for (auto& s : it->second.sockets) s->close(1000);
            rooms_.erase(it);
            out.body = Platform::toBytes("{}");
        } else {
            out.status = 404;
        }
    }
    if (polled) polled();
    reply.respond(std::move(out));
}

Server::WebSocketHandlers WindowsRoomFixture::webSockets() {
    Server::WebSocketHandlers ws;
    ws.upgrade = [this](const Server::ServerRequest& req) {
        std::lock_guard g(lock_);
        auto r = record(req);
        Server::ServerResponse out;
        auto named = roomPath(r.path);
        auto it = named ? rooms_.find(named->first) : rooms_.end();
        // The checks run from room and path to token, query and state, and the first failure sets
        // the status. A pending room with a correct request answers 409, an accepted one 101.
        if (it == rooms_.end() || named->second != "/signal") out.status = 404;
        else if (!authorised(it->second, r)) out.status = 401;
        else if (r.query != "transport=windows-v1") out.status = 400;
        else out.status = it->second.state == "accepted" ? 101 : 409;
        return out;
    };
    ws.opened = [this](const std::shared_ptr<Server::Socket>& socket, const Server::ServerRequest& req) {
        std::lock_guard g(lock_);
        auto named = roomPath(req.target.substr(0, req.target.find('?')));
        auto it = named ? rooms_.find(named->first) : rooms_.end();
        // The lock was free between upgrade and opening, so the room may have been deleted since.
        // Such a socket is closed with 1008 and has no owner, so its code is not recorded.
        if (it == rooms_.end()) {
            socket->close(1008);
            return;
        }
        it->second.sockets.push_back(socket);
        socketRooms_[socket] = named->first;
    };
    ws.text = [this](const std::shared_ptr<Server::Socket>& socket, const std::string& text) {
        std::function<void(const std::string&)> host;
        {
            std::lock_guard g(lock_);
            // The room is found by the socket itself, so text from a socket whose room has been
            // deleted reaches no host.
            for (auto& [name, room] : rooms_)
                if (std::find(room.sockets.begin(), room.sockets.end(), socket) != room.sockets.end()) host = room.host;
        }
        if (host) host(text);
    };
    ws.closed = [this](const std::shared_ptr<Server::Socket>& socket, std::optional<int> code) {
        std::lock_guard g(lock_);
        // The socket leaves its room even when no owner is on record; the owner entry is needed
        // only to file the close code.
        for (auto& [name, room] : rooms_) std::erase(room.sockets, socket);
        auto owner = socketRooms_.find(socket);
        if (owner == socketRooms_.end()) return;
        closeCodes_[owner->second].push_back(code);
        socketRooms_.erase(owner);
    };
    return ws;
}

} // namespace Testing
