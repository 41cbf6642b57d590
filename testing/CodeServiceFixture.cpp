/*
 * Plays a code service: hosts register for a ten-digit code, viewers trade that code for a room,
 * and the host learns of the viewer over a web socket or by polling. Plain requests go through
 * handle and socket upgrades through the handlers set in the constructor; both record the request
 * first and let a matching script answer before the built-in behaviour. The shared state sits
 * behind lock_, which the entry points take once, because the private helpers expect it held and
 * the mutex is not recursive. A pending request lives in its host's entry until it expires or its
 * room disappears from the origin.
 */
#include "testing/CodeServiceFixture.h"
#include "Platform/Core/Bytes.h"
#include "testing/RequestRecords.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Json.h"

#include <chrono>
#include <strings.h>

namespace Testing {

using Platform::Json::Value;
using Server = Platform::Web::HTTPSServer;

namespace {

// The body of a refusal, for example {"error":"forbidden"}.
std::string errorBody(const std::string& code) {
    Value v = Value::object();
    v.set("error", code);
    return Platform::Json::write(v);
}

Server::ServerResponse answer(int status, const std::string& body) {
    Server::ServerResponse out;
    out.status = status;
    out.headers.emplace_back("Content-Type", "application/json");
    out.body.assign(body.begin(), body.end());
    return out;
}

// Text that does not parse, a body that is no object, a missing key and a value that is no string
// all give nullopt, which the routes answer with 400.
std::optional<std::string> stringMember(const std::string& body, const std::string& key) {
    try {
        auto v = Platform::Json::parse(body);
        const Value* m = v.isObject() ? v.find(key) : nullptr;
        if (m && m->isString()) return m->asString();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Empty segments are skipped and a leading "direct" is dropped, so "/direct/codes/connect" and
// "/codes/connect" both become {"codes", "connect"} and the routes need only one form.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    if (!out.empty() && out[0] == "direct") out.erase(out.begin());
    return out;
}

// Keeps a missing token apart from an empty one: nullopt leads to 401, while an empty string is a
// token like another and is compared with the stored one.
std::optional<std::string> bearer(const CodeServiceFixture::Recorded& r) {
    auto auth = r.header("Authorization");
    // HTTP parsers drop a value's trailing space: "Bearer " arrives as "Bearer".
    if (auth == "Bearer") return std::string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (!auth || auth->rfind("Bearer ", 0) != 0) return std::nullopt;
    return auth->substr(7);
}

// Whole seconds, rounded down, from the platform's clock rather than the system's, so that expiry
// follows the clock in use there.
std::int64_t nowSeconds() {
    return std::chrono::floor<std::chrono::seconds>(Platform::Clock::current().wallNow().time_since_epoch()).count();
}

std::string randomHex(size_t bytes) { return Platform::hexString(Platform::Crypto::randomBytes(bytes)); }

CodeServiceFixture::Recorded recordedFrom(const Server::ServerRequest& req) {
    CodeServiceFixture::Recorded r;
    r.method = req.method;
    auto q = req.target.find('?');
    // Without a '?' q is npos, which as a length takes the whole target. "/codes/connect?a=1"
    // gives the path "/codes/connect" and the query "a=1".
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = req.headers;
    r.body.assign(req.body.begin(), req.body.end());
    r.continuousSeconds = Platform::continuousSeconds();
    return r;
}

} // namespace

// Names compare without regard to case and the first match wins. The lengths are compared first,
// since strncasecmp alone would take a longer name that merely begins the same.
std::optional<std::string> CodeServiceFixture::Recorded::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

CodeServiceFixture::CodeServiceFixture(ServiceOrigin& origin) : origin_(origin) {
    Server::WebSocketHandlers ws;
    ws.upgrade = [this](const Server::ServerRequest& req) {
        Recorded r = recordedFrom(req);
        std::lock_guard g(lock_);
        keepRecord(requests_, r);
        // A scripted GET of the socket's path refuses the upgrade with that answer.
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (it->first.first != "GET" || it->first.second != r.path) continue;
            // A scripted 101 would accept the upgrade instead of refusing it, so it is sent as
            // 500.
            Server::ServerResponse refused = answer(it->second.status == 101 ? 500 : it->second.status, it->second.body);
            if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
            return refused;
        }
        std::string hostID;
        Server::ServerResponse out;
        // Only the status matters here; opened works out the host id again from the same request.
        int status = authorizeRequests(r, hostID);
        out = status == 101 ? Server::ServerResponse{101, {}, {}, false} : answer(status, errorBody("forbidden"));
        return out;
    };
    ws.opened = [this](const std::shared_ptr<Socket>& socket, const Server::ServerRequest& req) {
        Recorded r = recordedFrom(req);
        std::lock_guard g(lock_);
        std::string hostID;
        // Checked anew because the token and host id are not carried over from the upgrade. A
        // socket that fails here is not listed and gets no text.
        if (authorizeRequests(r, hostID) != 101) return;
        sockets_.push_back({socket, hostID});
        prune();
        // A new socket gets the whole list at once, since pushChanges would skip a list that has
        // not changed since it was last sent.
        socket->sendText(listText(hostID));
    };
    ws.ping = [this](const std::shared_ptr<Socket>& socket) {
        std::lock_guard g(lock_);
        for (const auto& s : sockets_)
            if (s.socket == socket) pings_.push_back({s.hostID, Platform::continuousSeconds()});
    };
    ws.closed = [this](const std::shared_ptr<Socket>& socket, std::optional<int> code) {
        std::lock_guard g(lock_);
        auto before = sockets_.size();
        std::erase_if(sockets_, [&](const OpenSocket& s) { return s.socket == socket; });
        // Only sockets that opened accepted leave a close code, so the codes match sockets that
        // were once counted.
        if (sockets_.size() != before) closeCodes_.push_back(code);
    };
    // handle has returned, and let go of lock_, before the response is passed on.
    auto handler = [this](const Server::ServerRequest& req, Server::Responder reply) { reply.respond(handle(req)); };
    for (const char* prefix : {"/direct/code-hosts", "/direct/codes", "/code-hosts", "/codes"})
        origin_.mount(prefix, handler, ws);
}

CodeServiceFixture::~CodeServiceFixture() {
    // The origin keeps the mounts: it serves nothing once this fixture is gone.
    origin_.stop();
    // Taken after stop() and not around it: the handlers lock this mutex too, and a stop that
    // waits for one of them would deadlock.
    std::lock_guard g(lock_);
    for (auto& s : sockets_) s.socket->close(1001);
    sockets_.clear();
}

// The order of the checks decides the status: a path of another shape gives 404, no bearer token
// 401, an unknown host 404 and a wrong token 403. hostID is written only with 101.
int CodeServiceFixture::authorizeRequests(const Recorded& r, std::string& hostID) const {
    auto parts = split(r.path);
    if (parts.size() != 3 || parts[0] != "code-hosts" || parts[2] != "requests") return 404;
    auto token = bearer(r);
    if (!token) return 401;
    auto host = hosts_.find(parts[1]);
    if (host == hosts_.end()) return 404;
    if (host->second.token != *token) return 403;
    hostID = parts[1];
    return 101;
}

// Drops requests at the very second they expire, and those whose room is gone. It sends nothing;
// pushChanges tells the sockets.
void CodeServiceFixture::prune() {
    const std::int64_t now = nowSeconds();
    for (auto& [id, host] : hosts_)
        std::erase_if(host.requests, [&](const Pending& p) { return p.expiresAt <= now || !origin_.rooms().room(p.id); });
}

std::string CodeServiceFixture::listText(const std::string& hostID) const {
    Value list = Value::array();
    auto host = hosts_.find(hostID);
    // An unknown host gives an empty list, not an error. Nothing is filtered here, so callers
    // prune beforehand.
    if (host != hosts_.end())
        for (const auto& p : host->second.requests) {
            Value entry = Value::object();
            entry.set("id", p.id);
            entry.set("token", p.token);
            entry.set("viewerKey", p.viewerKey);
            entry.set("expiresAt", p.expiresAt);
            list.push(std::move(entry));
        }
    Value v = Value::object();
    v.set("requests", std::move(list));
    return Platform::Json::write(v);
}

void CodeServiceFixture::pushChanges() {
    prune();
    for (auto& [id, host] : hosts_) {
        std::string text = listText(id);
        // The written JSON itself is what gets compared, so a request that came, expired or lost
        // its room shows as a change. lastSent moves on even when the host has no open socket; one
        // that opens later gets its list from the opened handler.
        if (text == host.lastSent) continue;
        host.lastSent = text;
        for (auto& s : sockets_)
            if (s.hostID == id) s.socket->sendText(text);
    }
}

void CodeServiceFixture::refresh() {
    std::lock_guard g(lock_);
    pushChanges();
}

Server::ServerResponse CodeServiceFixture::handle(const Server::ServerRequest& req) {
    Recorded r = recordedFrom(req);
    std::lock_guard g(lock_);
    keepRecord(requests_, r);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (it->first.first != r.method || it->first.second != r.path) continue;
        Server::ServerResponse out = answer(it->second.status, it->second.body);
        // The answer is built before this line because erasing destroys the entry that `it` points
        // to. With times at 2 the first match leaves 1 and the second removes the script; -1 is
        // not counted down and stays.
        if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
        return out;
    }
    // Runs before the routes, so a poll below lists only requests that are still alive.
    pushChanges();
    auto parts = split(r.path);
    auto token = bearer(r);

    if (parts.size() == 2 && parts[0] == "code-hosts" && r.method == "PUT") {
        if (!token) return answer(401, errorBody("unauthorized"));
        auto hostKey = stringMember(r.body, "hostKey");
        if (!hostKey) return answer(400, errorBody("bad_request"));
        auto existing = hosts_.find(parts[1]);
        // The token of the first registration stays the host's token; a PUT with another one is
        // refused.
        if (existing != hosts_.end() && existing->second.token != *token) return answer(403, errorBody("forbidden"));
        // A repeated PUT skips this block and gets the same code back, with the host key first
        // registered left in place.
        if (existing == hosts_.end()) {
            HostEntry entry;
            entry.token = *token;
            entry.hostKey = *hostKey;
            std::string code;
            // Draws again while another host holds the same code, so a connect can match one host
            // at most.
            do {
                code.clear();
                // Each random byte gives one digit by its remainder: 43 becomes '3'.
                for (auto b : Platform::Crypto::randomBytes(10)) code.push_back(char('0' + b % 10));
            } while ([&] {
                for (const auto& [id, h] : hosts_)
                    if (h.code == code) return true;
                return false;
            }());
            entry.code = code;
            entry.windows = windowsHosts_.contains(parts[1]);
            existing = hosts_.emplace(parts[1], std::move(entry)).first;
        }
        Value v = Value::object();
        v.set("purpose", "permanent-code");
        v.set("code", existing->second.code);
        return answer(200, Platform::Json::write(v));
    }
    if (parts.size() == 3 && parts[0] == "code-hosts" && parts[2] == "requests" && r.method == "GET") {
        std::string hostID;
        int status = authorizeRequests(r, hostID);
        // A missing token keeps its status 401 here but shares the "forbidden" body with 403.
        if (status != 101) return answer(status, errorBody(status == 404 ? "not_found" : "forbidden"));
        return answer(200, listText(hostID));
    }
    if (parts.size() == 2 && parts[0] == "codes" && parts[1] == "connect" && r.method == "POST") {
        if (!token) return answer(401, errorBody("unauthorized"));
        auto code = stringMember(r.body, "code");
        auto viewerKey = stringMember(r.body, "viewerKey");
        if (!code || !viewerKey) return answer(400, errorBody("bad_request"));
        auto host = hosts_.end();
        for (auto it = hosts_.begin(); it != hosts_.end(); ++it)
            if (it->second.code == *code) host = it;
        if (host == hosts_.end()) return answer(404, errorBody("code_not_found"));
        // Two characters of the host id and 30 hex digits, so a host id starting "ab" gives a
        // 32-character room id starting "ab".
        const std::string id = host->first.substr(0, 2) + randomHex(15);
        const std::string hostToken = randomHex(32), viewerToken = randomHex(32);
        // The room must exist before the request is listed: pushChanges prunes first and would
        // drop a request without a room.
        origin_.rooms().addRoom(id, RoomsFixture::Room{hostToken, viewerToken, {}, {}});
        // Connected at second 1000, the request expires at 1180 and is no longer listed in that
        // second.
        const std::int64_t expiresAt = nowSeconds() + 180;
        host->second.requests.push_back({id, hostToken, *viewerKey, expiresAt});
        // The host's sockets are sent the new request before the viewer's answer is returned.
        pushChanges();
        Value v = Value::object();
        v.set("purpose", "code-session");
        v.set("id", id);
        // The viewer gets its own side's token; the host's token travels only in the host's list.
        v.set("token", viewerToken);
        v.set("hostID", host->first);
        v.set("hostKey", host->second.hostKey);
        v.set("expiresAt", expiresAt);
        // The set is looked at as well, so that a host marked after it registered counts too.
        if (host->second.windows || windowsHosts_.contains(host->first)) v.set("platform", "windows");
        return answer(200, Platform::Json::write(v));
    }
    return answer(404, errorBody("not_found"));
}

std::vector<CodeServiceFixture::Recorded> CodeServiceFixture::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

void CodeServiceFixture::clearRequests() {
    std::lock_guard g(lock_);
    requests_.clear();
}

void CodeServiceFixture::script(const std::string& method, const std::string& path, Scripted reply) {
    std::lock_guard g(lock_);
    // Scripts are tried in the order they were added: a 503 with times 1 followed by a 200 for the
    // same path fails once and then succeeds.
    scripts_.push_back({{method, path}, std::move(reply)});
}

void CodeServiceFixture::clearScripts() {
    std::lock_guard g(lock_);
    scripts_.clear();
}

void CodeServiceFixture::markWindows(const std::string& hostID) {
    std::lock_guard g(lock_);
    windowsHosts_.insert(hostID);
}

std::optional<std::string> CodeServiceFixture::codeOf(const std::string& hostID) const {
    std::lock_guard g(lock_);
    auto it = hosts_.find(hostID);
    if (it == hosts_.end()) return std::nullopt;
    return it->second.code;
}

std::vector<CodeServiceFixture::Pending> CodeServiceFixture::pending(const std::string& hostID) const {
    std::lock_guard g(lock_);
    const std::int64_t now = nowSeconds();
    std::vector<Pending> out;
    auto it = hosts_.find(hostID);
    if (it != hosts_.end())
        for (const auto& p : it->second.requests)
            if (p.expiresAt > now && origin_.rooms().room(p.id)) out.push_back(p);
    return out;
}

size_t CodeServiceFixture::openSocketCount() const {
    std::lock_guard g(lock_);
    return sockets_.size();
}

// Goes out as given and leaves lastSent alone, so a test can send malformed text without changing
// when the next real list is sent.
void CodeServiceFixture::sendText(const std::string& hostID, const std::string& text) {
    std::lock_guard g(lock_);
    for (auto& s : sockets_)
        if (s.hostID == hostID) s.socket->sendText(text);
}

void CodeServiceFixture::sendBinary(const std::string& hostID, Platform::Bytes data) {
    std::lock_guard g(lock_);
    for (auto& s : sockets_)
        if (s.hostID == hostID) s.socket->sendBinary(data);
}

// The entries are removed by the closed handler, not here, so openSocketCount can still include
// them just after this call.
void CodeServiceFixture::closeSockets(int code) {
    std::lock_guard g(lock_);
    for (auto& s : sockets_) s.socket->close(code);
}

void CodeServiceFixture::stopReading(const std::string& hostID, bool stopped) {
    std::lock_guard g(lock_);
    for (auto& s : sockets_)
        if (s.hostID == hostID) s.socket->holdIncoming(stopped);
}

std::vector<CodeServiceFixture::Ping> CodeServiceFixture::pings() const {
    std::lock_guard g(lock_);
    return pings_;
}

std::vector<std::optional<int>> CodeServiceFixture::closeCodes() const {
    std::lock_guard g(lock_);
    return closeCodes_;
}

} // namespace Testing
