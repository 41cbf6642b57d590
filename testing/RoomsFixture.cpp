#include "testing/RoomsFixture.h"
#include "testing/RequestRecords.h"

#include "Platform/Core/Json.h"
#include "Platform/Web/HTTPSServer.h"

#include <strings.h>

namespace Testing {

using Platform::Json::Value;

namespace {

std::string errorBody(const std::string& code) {
    Value v = Value::object();
    v.set("error", code);
    return Platform::Json::write(v);
}

std::optional<std::string> stringMember(const std::string& body, const std::string& key) {
    try {
        auto v = Platform::Json::parse(body);
        const Value* m = v.isObject() ? v.find(key) : nullptr;
        if (m && m->isString()) return m->asString();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::optional<long> queryNumber(const std::string& query, const std::string& key) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        auto item = query.substr(pos, amp - pos);
        if (item.rfind(key + "=", 0) == 0) {
            try { return std::stol(item.substr(key.size() + 1)); } catch (...) { return std::nullopt; }
        }
        pos = amp + 1;
    }
    return std::nullopt;
}

std::optional<std::string> queryValue(const std::string& query, const std::string& key) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        auto item = query.substr(pos, amp - pos);
        if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
        pos = amp + 1;
    }
    return std::nullopt;
}

} // namespace

struct RoomsFixture::OpenSocket {
    std::shared_ptr<Platform::Web::HTTPSServer::Socket> socket;
    std::string id;
    bool host = false;
};

namespace {
// Keeps a room's relayed packets of one direction bounded: the newest 256
// and at most 8 MiB stay; older ones keep their place (cursors stay valid)
// but not their text.
void forgetOldPackets(std::vector<std::string>& queue, std::size_t& forgotten) {
    constexpr std::size_t maximumCount = 256, maximumBytes = std::size_t(8) << 20;
    std::size_t bytes = 0;
    for (std::size_t i = forgotten; i < queue.size(); ++i) bytes += queue[i].size();
    while (forgotten + 1 < queue.size() && (queue.size() - forgotten > maximumCount || bytes > maximumBytes)) {
        bytes -= queue[forgotten].size();
        std::string().swap(queue[forgotten++]);
    }
}

std::string signalFrame(long cursor, const std::string& packet) {
    Value v = Value::object();
    v.set("cursor", std::int64_t(cursor));
    v.set("packet", packet);
    return Platform::Json::write(v);
}
RoomsFixture::Recorded recordedFrom(const Platform::Web::HTTPSServer::ServerRequest& req) {
    RoomsFixture::Recorded r;
    r.method = req.method;
    auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = req.headers;
    r.body.assign(req.body.begin(), req.body.end());
    return r;
}
} // namespace

std::optional<std::string> RoomsFixture::Recorded::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

// The service's close code for the sockets of a room that has ended.
constexpr int roomEndedCloseCode = 4003;

Platform::Web::HTTPSServer::ServerResponse RoomsFixture::response(Reply reply) {
    Platform::Web::HTTPSServer::ServerResponse out;
    out.status = reply.status;
    out.dropConnection = reply.drop;
    out.headers.emplace_back("Content-Type", "application/json");
    out.body.assign(reply.body.begin(), reply.body.end());
    if (!reply.ended.empty())
        out.afterAnswer = [ended = std::move(reply.ended)] {
            for (const auto& socket : ended) socket->close(roomEndedCloseCode);
        };
    return out;
}

RoomsFixture::RoomsFixture() {
    auto leaf = ca_.issue({"localhost", "127.0.0.1"});
    server_ = std::make_unique<Platform::Web::HTTPSServer>(
        leaf.certificatePEM, leaf.keyPEM,
        Platform::Web::HTTPSServer::Handler([this](const Platform::Web::HTTPSServer::ServerRequest& req) {
            return response(handle(recordedFrom(req)));
        }),
        webSocketHandlers(), 4);
}

RoomsFixture::RoomsFixture(OnOrigin) {}

RoomsFixture::RoomsFixture(OnOrigin, TestCA ca) : ca_(std::move(ca)) {}

void RoomsFixture::serve(const Platform::Web::HTTPSServer::ServerRequest& req,
                         Platform::Web::HTTPSServer::Responder reply) {
    // Held replies and long polls wait on a thread of their own, never on
    // the origin's server thread.
    Recorded r = recordedFrom(req);
    std::lock_guard g(workersLock_);
    std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, r = std::move(r), reply = std::move(reply), done] {
                            Reply answer = handle(r);
                            if (answer.drop) reply.drop();
                            else reply.respond(response(std::move(answer)));
                            done->store(true);
                        }),
                        done});
}

Platform::Web::HTTPSServer::WebSocketHandlers RoomsFixture::webSocketHandlers() {
    using Server = Platform::Web::HTTPSServer;
    Server::WebSocketHandlers ws;
    ws.accept = [this](const Server::ServerRequest& req) {
        Recorded r = recordedFrom(req);
        std::lock_guard g(lock_);
        keepRecord(requests_, r);
        std::vector<std::string> parts;
        auto side = authorize(r, parts);
        if (auto* refused = std::get_if<Reply>(&side)) return refused->status;
        if (parts.size() != 3 || parts[2] != "signal") return 404;
        return 101;
    };
    ws.opened = [this](const std::shared_ptr<Server::Socket>& socket, const Server::ServerRequest& req) {
        Recorded r = recordedFrom(req);
        std::lock_guard g(lock_);
        std::vector<std::string> parts;
        auto authorized = authorize(r, parts);
        const Side* found = std::get_if<Side>(&authorized);
        if (!found) {
            // The room ended between the upgrade's check and now.
            socket->close(roomEndedCloseCode);
            return;
        }
        const Side side = *found;
        sockets_.push_back(std::make_shared<OpenSocket>(OpenSocket{socket, side.id, side.host}));
        const auto& room = rooms_.at(side.id);
        const auto& queue = side.host ? room.toHost : room.toViewer;
        const size_t forgotten = side.host ? room.toHostForgotten : room.toViewerForgotten;
        long after = queryNumber(r.query, "after").value_or(0);
        for (size_t i = std::max(size_t(std::max(after, 0L)), forgotten); i < queue.size(); ++i)
            socket->sendText(signalFrame(long(i + 1), queue[i]));
    };
    ws.text = [this](const std::shared_ptr<Server::Socket>& socket, const std::string& text) {
        std::lock_guard g(lock_);
        socketMessages_.push_back(text);
        if (socketMessages_.size() > 1000) socketMessages_.erase(socketMessages_.begin());
        if (pauseAfterNextMessage_) socket->pauseReading(true);
    };
    ws.closed = [this](const std::shared_ptr<Server::Socket>& socket, std::optional<int> code) {
        std::lock_guard g(lock_);
        socketCloseCodes_.push_back(code);
        std::erase_if(sockets_, [&](const auto& s) { return s->socket == socket; });
    };
    return ws;
}

void RoomsFixture::pauseSocketReading(bool paused) {
    std::lock_guard g(lock_);
    pauseAfterNextMessage_ = false;
    for (auto& s : sockets_) s->socket->pauseReading(paused);
}

void RoomsFixture::pauseSocketReadingAfterNextMessage() {
    std::lock_guard g(lock_);
    pauseAfterNextMessage_ = true;
}

void RoomsFixture::setLongPollHold(std::chrono::milliseconds hold) {
    std::lock_guard g(lock_);
    longPollHold_ = hold;
}

void RoomsFixture::releaseHeld() {
    std::lock_guard g(lock_);
    releaseHeld_ = true;
    heldWake_.notify_all();
    packetWake_.notify_all();
}

size_t RoomsFixture::heldCount() const {
    std::lock_guard g(lock_);
    return held_;
}

RoomsFixture::~RoomsFixture() {
    releaseHeld();
    if (server_) server_->stop();
    {
        std::lock_guard g(workersLock_);
        for (auto& w : workers_) w.thread.join();
    }
    std::lock_guard g(lock_);
    sockets_.clear();
}

size_t RoomsFixture::openSocketCount() const {
    std::lock_guard g(lock_);
    return sockets_.size();
}

std::vector<std::string> RoomsFixture::socketMessages() const {
    std::lock_guard g(lock_);
    return socketMessages_;
}

std::vector<std::optional<int>> RoomsFixture::socketCloseCodes() const {
    std::lock_guard g(lock_);
    return socketCloseCodes_;
}

void RoomsFixture::sendToSockets(const std::string& text) {
    std::lock_guard g(lock_);
    for (auto& s : sockets_) s->socket->sendText(text);
}

void RoomsFixture::sendBinaryToSockets(Platform::Bytes data) {
    std::lock_guard g(lock_);
    for (auto& s : sockets_) s->socket->sendBinary(data);
}

void RoomsFixture::closeSockets(int code) {
    std::lock_guard g(lock_);
    for (auto& s : sockets_) s->socket->close(code);
    sockets_.clear();
}

void RoomsFixture::forgetSockets() { closeSockets(1001); }

std::variant<RoomsFixture::Side, RoomsFixture::Reply> RoomsFixture::authorize(const Recorded& r,
                                                                             std::vector<std::string>& parts) {
    parts = split(r.path);
    if (!parts.empty() && parts[0] == "direct") parts.erase(parts.begin());
    if (parts.size() < 2 || parts[0] != "rooms") return Reply{404, errorBody("not_found")};
    auto auth = r.header("Authorization");
    if (!auth || auth->rfind("Bearer ", 0) != 0) return Reply{401, errorBody("unauthorized")};
    std::string token = auth->substr(7);
    auto room = rooms_.find(parts[1]);
    if (room == rooms_.end()) return Reply{404, errorBody("room_not_found")};
    const bool isHost = token == room->second.hostToken;
    if (!isHost && token != room->second.viewerToken) return Reply{403, errorBody("forbidden")};
    return Side{parts[1], isHost};
}

void RoomsFixture::relay(const std::string& id, bool toHost, long cursor, const std::string& packet) {
    for (auto& s : sockets_)
        if (s->id == id && s->host == toHost) s->socket->sendText(signalFrame(cursor, packet));
}

std::uint16_t RoomsFixture::port() const { return server_ ? server_->port() : originPort_; }

std::string RoomsFixture::serverURL(const std::string& basePath) const {
    return "https://127.0.0.1:" + std::to_string(port()) + basePath;
}

std::vector<RoomsFixture::Recorded> RoomsFixture::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

void RoomsFixture::clearRequests() {
    std::lock_guard g(lock_);
    requests_.clear();
}

void RoomsFixture::script(const std::string& method, const std::string& path, Scripted reply) {
    std::lock_guard g(lock_);
    scripts_.push_back({{method, path}, std::move(reply)});
}

void RoomsFixture::clearScripts() {
    std::lock_guard g(lock_);
    scripts_.clear();
}

void RoomsFixture::addRoom(const std::string& id, Room room) {
    std::lock_guard g(lock_);
    rooms_[id] = std::move(room);
}

std::optional<RoomsFixture::Room> RoomsFixture::room(const std::string& id) const {
    std::lock_guard g(lock_);
    auto it = rooms_.find(id);
    if (it == rooms_.end()) return std::nullopt;
    return it->second;
}

RoomsFixture::Reply RoomsFixture::handle(const Recorded& r) {
    std::unique_lock g(lock_);
    keepRecord(requests_, r);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        // A scripted path ending in "*" matches every path that starts with the rest.
        const std::string& path = it->first.second;
        const bool prefix = !path.empty() && path.back() == '*';
        if (it->first.first != r.method ||
            (prefix ? r.path.compare(0, path.size() - 1, path, 0, path.size() - 1) != 0 : path != r.path))
            continue;
        Reply reply{it->second.status, it->second.body, it->second.drop};
        const bool hold = it->second.hold;
        if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
        if (hold) {
            ++held_;
            heldWake_.wait_for(g, std::chrono::seconds(30), [this] { return releaseHeld_; });
        }
        return reply;
    }

    auto parts = split(r.path);
    if (!parts.empty() && parts[0] == "direct") parts.erase(parts.begin());
    if (parts.size() < 2 || parts[0] != "rooms") return {404, errorBody("not_found")};
    const std::string& id = parts[1];
    const std::string action = parts.size() > 2 ? parts[2] : "";
    auto auth = r.header("Authorization");
    if (!auth || auth->rfind("Bearer ", 0) != 0) return {401, errorBody("unauthorized")};
    std::string token = auth->substr(7);
    auto room = rooms_.find(id);

    if (action.empty() && r.method == "PUT") {
        auto viewerToken = stringMember(r.body, "viewerToken");
        if (!viewerToken) return {400, errorBody("bad_request")};
        if (room != rooms_.end() && room->second.hostToken != token) return {403, errorBody("forbidden")};
        Room& entry = rooms_[id];
        entry.hostToken = token;
        entry.viewerToken = *viewerToken;
        return {200, "{\"id\":\"" + id + "\"}"};
    }
    if (room == rooms_.end()) return {404, errorBody(action == "presence" ? "host_unavailable" : "room_not_found")};
    const bool isHost = token == room->second.hostToken;
    if (!isHost && token != room->second.viewerToken) return {403, errorBody("forbidden")};

    if (action.empty() && r.method == "DELETE") {
        rooms_.erase(room);
        // As the service does: the room's sockets end with it, and its waiting long polls answer now.
        Reply reply{200, "{}"};
        for (const auto& s : sockets_)
            if (s->id == id) reply.ended.push_back(s->socket);
        std::erase_if(sockets_, [&](const auto& s) { return s->id == id; });
        packetWake_.notify_all();
        return reply;
    }
    if (action == "signal" && r.method == "POST") {
        auto packet = stringMember(r.body, "packet");
        if (!packet) return {400, errorBody("bad_request")};
        auto& queue = isHost ? room->second.toViewer : room->second.toHost;
        queue.push_back(*packet);
        forgetOldPackets(queue, isHost ? room->second.toViewerForgotten : room->second.toHostForgotten);
        relay(id, !isHost, long(queue.size()), *packet);
        packetWake_.notify_all();
        return {200, "{\"cursor\":" + std::to_string(queue.size()) + "}"};
    }
    if (action == "signal" && r.method == "GET") {
        long after = queryNumber(r.query, "after").value_or(0);
        const std::string roomID = id;
        auto waiting = [&] {
            auto it = rooms_.find(roomID);
            if (it == rooms_.end()) return false;
            const auto& q = isHost ? it->second.toHost : it->second.toViewer;
            return after >= 0 && size_t(after) >= q.size();
        };
        if (longPollHold_.count() > 0 && waiting())
            packetWake_.wait_for(g, longPollHold_, [&] { return !waiting() || releaseHeld_; });
        room = rooms_.find(roomID);
        if (room == rooms_.end()) return {404, errorBody("room_not_found")};
        const auto& queue = isHost ? room->second.toHost : room->second.toViewer;
        // A cursor whose packet is no longer held reads the oldest one still held.
        after = std::max(after, long(isHost ? room->second.toHostForgotten : room->second.toViewerForgotten));
        Value v = Value::object();
        if (isHost && !curtainPending_[roomID].empty()) {
            v.set("curtainRequest", Platform::Json::parse(curtainPending_[roomID].front()));
            curtainPending_[roomID].erase(curtainPending_[roomID].begin());
        }
        if (after < 0 || size_t(after) >= queue.size()) {
            v.set("cursor", after);
            return {200, Platform::Json::write(v)};
        }
        v.set("cursor", after + 1);
        v.set("packet", queue[size_t(after)]);
        return {200, Platform::Json::write(v)};
    }
    if (action == "presence" && r.method == "GET") return {200, "{}"};
    if (action == "approved" && r.method == "POST") return {200, "{}"};
    if (action == "curtain-offer" && r.method == "PUT" && isHost) {
        auto offer = stringMember(r.body, "offer");
        if (!offer) return {400, errorBody("bad_request")};
        curtainOffers_[id] = *offer;
        return {200, "{}"};
    }
    if (action == "curtain-offer" && r.method == "GET" && !isHost) {
        auto offer = curtainOffers_.find(id);
        if (offer == curtainOffers_.end()) return {409, errorBody("curtain_update_required")};
        Value v = Value::object();
        v.set("offer", offer->second);
        return {200, Platform::Json::write(v)};
    }
    if (action == "curtain" && r.method == "POST" && !isHost) {
        Value v;
        try {
            v = Platform::Json::parse(r.body);
        } catch (const Platform::Json::ParseError&) {
            return {400, errorBody("bad_request")};
        }
        const Value* requestID = v.isObject() ? v.find("id") : nullptr;
        const Value* expiresAt = v.isObject() ? v.find("expiresAt") : nullptr;
        const Value* packet = v.isObject() ? v.find("packet") : nullptr;
        if (!requestID || !requestID->isString() || !expiresAt || !expiresAt->isNumber() || !packet || !packet->isString())
            return {400, errorBody("bad_request")};
        // To the host: on its sockets now, and in its next long poll.
        Value delivery = Value::object();
        delivery.set("id", requestID->asString());
        delivery.set("expiresAt", std::int64_t(expiresAt->asDouble()));
        delivery.set("packet", packet->asString());
        Value frame = Value::object();
        frame.set("curtainRequest", delivery);
        const std::string text = Platform::Json::write(frame);
        for (auto& s : sockets_)
            if (s->id == id && s->host) s->socket->sendText(text);
        curtainPending_[id].push_back(Platform::Json::write(delivery));
        packetWake_.notify_all();
        return {200, "{}"};
    }
    if (action == "curtain-result" && r.method == "PUT" && isHost) {
        auto requestID = stringMember(r.body, "id");
        auto result = stringMember(r.body, "result");
        if (!requestID || !result) return {400, errorBody("bad_request")};
        curtainResults_[id][*requestID] = *result;
        packetWake_.notify_all();
        return {200, "{}"};
    }
    if (action == "curtain-result" && r.method == "GET" && !isHost) {
        const std::string requestID = queryValue(r.query, "id").value_or("");
        const std::string roomID = id;
        auto ready = [&] { return curtainResults_[roomID].count(requestID) > 0; };
        if (queryValue(r.query, "wait") == std::optional<std::string>("1") && !ready())
            packetWake_.wait_for(g, std::chrono::seconds(5), [&] { return ready() || releaseHeld_; });
        Value v = Value::object();
        v.set("id", requestID);
        if (ready()) v.set("result", curtainResults_[roomID][requestID]);
        return {200, Platform::Json::write(v)};
    }
    if ((action == "unlock-offer" || action == "unlock-result") && r.method == "PUT") return {200, "{}"};
    return {404, errorBody("not_found")};
}

} // namespace Testing
