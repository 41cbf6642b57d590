/*
 * Plays an account service for tests: it answers HTTP requests, keeps devices, tokens, sign-ins
 * and Windows sessions in memory, and streams device lists over WebSockets. A request enters
 * serve, which uses a matching script or else route, records it, and then answers, holds or drops
 * it. Signed-in routes and socket upgrades pass through authorise and verifyProof, and changes
 * such as a new route push a snapshot to the account's directory sockets. Test calls and server
 * callbacks share one state under lock_; methods ending in Locked, and route, authorise,
 * verifyProof and nowExact, expect the caller to hold it.
 */
#include "testing/AccountFixture.h"
#include "Platform/Core/Bytes.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/UUID.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <strings.h>

namespace Testing {

using Platform::Json::Value;

namespace {

// SHA-256 as hex text, 64 characters long. Device ids are this digest of the public key, so a key
// leads straight to its entry in devices_.
std::string hexDigest(Platform::ByteView data) { return Platform::hexString(Platform::Crypto::sha256Bytes(data)); }

std::string lowerUUID() {
    auto s = Platform::UUID::random().uuidString();
    // The cast matters: tolower on a negative char is undefined behaviour.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string randomHex(size_t bytes) { return Platform::hexString(Platform::Crypto::randomBytes(bytes)); }

// Accepts only the 36-character form with hyphens at 8, 13, 18 and 23 and lower-case hex
// elsewhere. An upper-case digit is refused; the version digits are not looked at.
bool isLowerUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Errors are written directly and not through replyText, so the snake_case setting does not touch
// them.
std::string errorBody(const std::string& code) {
    Value v = Value::object();
    v.set("error", code);
    return Platform::Json::write(v);
}

// Gives nothing for text that does not parse and also for valid JSON that is not an object, such
// as an array or a number. Routes can then treat both as a missing body.
std::optional<Value> parseObject(const std::string& body) {
    try {
        auto v = Platform::Json::parse(body);
        if (v.isObject()) return v;
    } catch (const Platform::Json::ParseError&) {
    }
    return std::nullopt;
}

// A missing body, a missing key and a value of another type all come back as nullopt, so a route
// needs one check per field.
std::optional<std::string> stringMember(const std::optional<Value>& v, const std::string& key) {
    const Value* m = v ? v->find(key) : nullptr;
    if (m && m->isString()) return m->asString();
    return std::nullopt;
}

// Empty segments are skipped, so leading, doubled and trailing slashes do not count:
// "/v1/windows/sessions/x" gives v1, windows, sessions, x. Routes rely on these positions, with
// the version at index 0.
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

// Decodes form encoding: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it
// stays as it is, so "100%" is unchanged, and stoi is reached only with digits it can parse.
std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// Splits on '&' and on the first '=' before decoding, so an encoded separator stays inside its
// value. Items without '=' are skipped and a repeated key keeps its last value: "a=1&b&a=2" gives
// a single entry, a = "2".
std::map<std::string, std::string> formFields(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string::npos) amp = text.size();
        auto item = text.substr(pos, amp - pos);
        auto eq = item.find('=');
        if (eq != std::string::npos) out[percentDecode(item.substr(0, eq))] = percentDecode(item.substr(eq + 1));
        pos = amp + 1;
    }
    return out;
}

// The double quote is escaped too because loginPage puts the result inside a double-quoted
// attribute.
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// camelCase → snake_case for every key, recursively.
Value snakeKeys(const Value& v) {
    // Arrays are walked only to reach the objects in them; strings, numbers and other plain values
    // come back unchanged. Only keys are rewritten, for example expiresAt to expires_at.
    if (v.isArray()) {
        Value out = Value::array();
        for (const auto& e : v.asArray()) out.push(snakeKeys(e));
        return out;
    }
    if (!v.isObject()) return v;
    Value out = Value::object();
    for (const auto& [k, e] : v.asObject()) {
        std::string key;
        // An underscore goes in before each capital, so this key would turn into
        // authorization_u_r_l; it is kept as it is instead.
        if (k == "authorizationURL") key = k;
        else
            for (char c : k) {
                if (std::isupper(static_cast<unsigned char>(c))) {
                    key += '_';
                    key += char(std::tolower(static_cast<unsigned char>(c)));
                } else key += c;
            }
        out.set(key, snakeKeys(e));
    }
    return out;
}

AccountFixture::Recorded recordedFrom(const Platform::Web::HTTPSServer::ServerRequest& req, double time) {
    AccountFixture::Recorded r;
    r.method = req.method;
    // Splits the target at the first '?': "/a?b=1" gives path "/a" and query "b=1". Without one, q
    // is npos and substr takes the whole target. The query stays undecoded because verifyProof
    // rebuilds the signed target from it.
    auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = req.headers;
    r.body.assign(req.body.begin(), req.body.end());
    r.time = time;
    return r;
}

// Returns the first header whose name matches, ignoring case. Sizes are compared first, which
// rules out prefix matches and keeps strncasecmp within a string_view that need not end in a null
// character.
std::optional<std::string> headerOf(const Platform::Web::Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

} // namespace

std::optional<std::string> AccountFixture::Recorded::header(std::string_view name) const {
    return headerOf(headers, name);
}

// Only stores the origin function; it is called when a sign-in starts, to build that sign-in's
// URL. The health reply built here stands until setHealth replaces it.
AccountFixture::AccountFixture(std::function<std::string()> origin)
    : origin_(std::move(origin)), clock_(Platform::Clock::system()) {
    health_ = Value::object();
    health_.set("service", "Kaldrevian");
    health_.set("configured", true);
    health_.set("browserLogin", true);
}

// Held replies are still answered when the fixture goes, so a client waiting on one is not left
// without a response.
AccountFixture::~AccountFixture() { releaseHeld(); }

// A null pointer brings back the system clock. Expiry times are stored as absolute seconds, so
// moving the clock forward makes existing tokens, challenges and sign-ins expire.
void AccountFixture::setClock(std::shared_ptr<Platform::Clock> clock) {
    std::lock_guard g(lock_);
    clock_ = clock ? std::move(clock) : Platform::Clock::system();
}

// Takes no lock although it reads clock_; the public now() is the form for callers that do not
// hold lock_.
double AccountFixture::nowExact() const {
    return std::chrono::duration<double>(clock_->wallNow().time_since_epoch()).count();
}

std::int64_t AccountFixture::now() const {
    std::lock_guard g(lock_);
    // Drops the fraction, so 1000.9 counts as 1000. The expiry checks use the same whole seconds.
    return std::int64_t(std::trunc(nowExact()));
}

// ---- requests ----

std::vector<AccountFixture::Recorded> AccountFixture::requests() const {
    // The lists handed to tests are copies made under the lock, so a test can walk them while
    // requests keep arriving.
    std::lock_guard g(lock_);
    return requests_;
}

// The path is compared without its query string, since recordedFrom splits that off.
std::vector<AccountFixture::Recorded> AccountFixture::requests(const std::string& method,
                                                               const std::string& path) const {
    std::lock_guard g(lock_);
    std::vector<Recorded> out;
    for (const auto& r : requests_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

// Also sets the openReports counter of the operations reply back to zero, because that is counted
// from these records.
void AccountFixture::clearRequests() {
    std::lock_guard g(lock_);
    requests_.clear();
}

// Scripts are tried in the order they were added and the first match wins, so a second one for the
// same method and path waits until the first is used up. They cover plain requests; WebSocket
// upgrades do not consult them.
void AccountFixture::script(const std::string& method, const std::string& path, Scripted reply) {
    std::lock_guard g(lock_);
    scripts_.push_back({{method, path}, std::move(reply)});
}

void AccountFixture::releaseHeld() {
    decltype(held_) held;
    {
        std::lock_guard g(lock_);
        // The list is taken over under the lock and answered after it is released, so respond does
        // not run with lock_ held. Replies held while this loop runs go into the new, empty list
        // and stay held.
        held.swap(held_);
    }
    for (auto& [reply, out] : held) reply.respond(std::move(out));
}

// Answers the oldest held reply, as serve appends new ones at the back. Does nothing when none is
// held.
void AccountFixture::releaseFirstHeld() {
    std::optional<decltype(held_)::value_type> first;
    {
        std::lock_guard g(lock_);
        if (held_.empty()) return;
        first.emplace(std::move(held_.front()));
        held_.erase(held_.begin());
    }
    first->first.respond(std::move(first->second));
}

size_t AccountFixture::heldCount() const {
    std::lock_guard g(lock_);
    return held_.size();
}

// Affects only replies built through replyText. Scripted bodies, errors, the health reply, a
// preset operations snapshot and directory socket messages keep their keys.
void AccountFixture::setSnakeCaseReplies(bool on) {
    std::lock_guard g(lock_);
    snakeCase_ = on;
}

void AccountFixture::setHealth(Value reply) {
    std::lock_guard g(lock_);
    health_ = std::move(reply);
}

// Consulted only for "/v1/connection-failures" and "/v1/usage"; 200 acts the same as no entry.
void AccountFixture::setUploadStatus(const std::string& path, int status) {
    std::lock_guard g(lock_);
    uploadStatus_[path] = status;
}

// Once set, this replaces the counters that route would work out, and it is sent exactly as given.
void AccountFixture::setOperationsSnapshot(Value snapshot) {
    std::lock_guard g(lock_);
    operationsSnapshot_ = std::move(snapshot);
}

// With nullopt, each ticket request gets a fresh random value.
void AccountFixture::setOperationsTicket(std::optional<std::string> ticket) {
    std::lock_guard g(lock_);
    operationsTicket_ = std::move(ticket);
}

// With nullopt, the capabilities reply leaves the member out altogether.
void AccountFixture::setDirectoryVersion(std::optional<std::int64_t> version) {
    std::lock_guard g(lock_);
    directoryVersion_ = version;
}

std::string AccountFixture::replyText(const Value& v) const {
    return Platform::Json::write(snakeCase_ ? snakeKeys(v) : v);
}

// Everything up to the answer happens under the lock, and the request is recorded before the reply
// leaves, so a test that has seen the response will also find the request in requests().
void AccountFixture::serve(const ServerRequest& req, Responder reply) {
    ServerResponse out;
    {
        std::unique_lock g(lock_);
        Recorded r = recordedFrom(req, nowExact());
        std::optional<Scripted> scripted;
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (it->first.first != r.method || it->first.second != r.path) continue;
            // The script is copied before its count goes down, because the erase may remove the
            // entry. With times = 2 it serves two requests and the third reaches route; with times
            // = 0 it is never used up.
            scripted = it->second;
            if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
            break;
        }
        Reply answer;
        if (scripted) {
            // The proof is still judged so the record tells what was sent.
            if (r.path.rfind("/v1/", 0) == 0 && r.header("X-Device-Proof")) {
                auto auth = r.header("Authorization");
                std::optional<Device> d;
                if (auth && auth->rfind("Bearer ", 0) == 0) {
                    auto t = accessTokens_.find(auth->substr(7));
                    // Every stored token names a device in devices_, so at() finds it:
                    // revokeLocked removes a device's tokens before the entry itself is erased.
                    if (t != accessTokens_.end()) d = devices_.at(t->second.deviceId);
                }
                if (d) r.proof = verifyProof(r, d->publicKey);
            }
            requests_.push_back(r);
            // Drop is looked at before hold, so a script with both set drops the connection. The
            // request is already recorded by then.
            if (scripted->drop) {
                g.unlock();
                reply.drop();
                return;
            }
            answer = Reply{scripted->status, scripted->body, scripted->headers};
        } else {
            // Recorded after routing because route and authorise write the proof verdict into r.
            answer = route(r);
            requests_.push_back(r);
        }
        out.status = answer.status;
        out.headers = answer.headers;
        // JSON is the default; a script or a route, such as the sign-in page, can bring its own
        // type, found whatever its letter case.
        if (!headerOf(out.headers, "Content-Type")) out.headers.emplace_back("Content-Type", "application/json");
        out.body.assign(answer.body.begin(), answer.body.end());
        // The finished response waits in held_ until releaseHeld or releaseFirstHeld sends it.
        // State changed since then is not reflected in it.
        if (scripted && scripted->hold) {
            held_.emplace_back(std::move(reply), std::move(out));
            return;
        }
    }
    reply.respond(std::move(out));
}

// ---- proof and authorisation ----

std::string AccountFixture::verifyProof(const Recorded& r, Platform::ByteView publicKey) {
    // Returns proofValid or the name of the first check that failed. The cheap format checks come
    // before the signature, and the result also ends up in Recorded::proof for tests to read.
    auto time = r.header("X-Device-Time");
    auto nonce = r.header("X-Device-Nonce");
    auto proof = r.header("X-Device-Proof");
    if (!time || !nonce || !proof) return "missing_proof";
    // At most 18 digits always fit into 64 bits, so stoll below cannot throw. Signs, spaces and
    // decimals are refused.
    if (time->empty() || time->size() > 18 ||
        !std::all_of(time->begin(), time->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "bad_time";
    const std::int64_t t = std::stoll(*time);
    const std::int64_t now = std::int64_t(std::trunc(nowExact()));
    // Both ends are included: at now = 1000, times from 700 to 1300 pass, while 699 and 1301 are
    // stale.
    if (t > now + 300 || t < now - 300) return "stale_request";
    if (!isLowerUUID(*nonce)) return "bad_nonce";
    auto signature = Platform::base64Decode(*proof);
    if (!signature || signature->size() != 64) return "bad_proof";
    std::string target = r.path + (r.query.empty() ? "" : "?" + r.query);
    // The signed text is five parts joined by line breaks: method, path with query, hex SHA-256 of
    // the body, time and nonce. Time and nonce go in as they were sent. A client has to build
    // exactly the same bytes, so changing order or separators breaks every proof.
    std::string text = r.method + "\n" + target + "\n" + hexDigest(Platform::view(r.body)) + "\n" + *time + "\n" + *nonce;
    if (!Platform::Crypto::ed25519Verify(publicKey, Platform::view(text), *signature)) return "bad_signature";
    // The nonce is stored only after the signature has passed, so a request with a bad signature
    // does not use it up. The set is shared by all devices and sign-ins, which makes a nonce
    // usable once in the whole fixture.
    if (!nonces_.insert(*nonce).second) return "nonce_reused";
    return proofValid;
}

// Finds the device behind the bearer token and checks its proof. The result carries either a
// refusal or the device id, so callers must test refusal first. r is changed: its proof field gets
// the verdict even when the request is then refused for another reason.
AccountFixture::Authorised AccountFixture::authorise(Recorded& r, bool allowExpired) {
    auto auth = r.header("Authorization");
    if (!auth || auth->rfind("Bearer ", 0) != 0) return {Reply{401, errorBody("unauthorized")}, {}};
    auto t = accessTokens_.find(auth->substr(7));
    if (t == accessTokens_.end()) return {Reply{401, errorBody("invalid_token")}, {}};
    const Device& d = devices_.at(t->second.deviceId);
    // The account route of a Mac is asked with the bearer token alone.
    const auto parts = split(r.path);
    // As soon as one of the three proof headers is present, the full check applies to this route
    // as well.
    const bool bearerOnly = r.method == "GET" && parts.size() == 4 && parts[1] == "direct" && parts[2] == "hosts" &&
                            parts[3] != "self" && !r.header("X-Device-Proof") && !r.header("X-Device-Time") &&
                            !r.header("X-Device-Nonce");
    r.proof = bearerOnly ? proofNotChecked : verifyProof(r, d.publicKey);
    if (d.revoked) return {Reply{403, errorBody("device_revoked")}, {}};
    // A token is invalid from the second of expiresAt on, not the one after. Refresh passes
    // allowExpired, since a device usually refreshes once its access token has run out.
    if (!allowExpired && t->second.expiresAt <= std::int64_t(std::trunc(nowExact())))
        return {Reply{401, errorBody("access_token_expired")}, {}};
    // A wrong time gets its own error code so a client can tell it from a bad signature; the other
    // proof failures share invalid_proof, and the exact cause stays in r.proof.
    if (r.proof == "stale_request") return {Reply{401, errorBody("stale_request")}, {}};
    if (r.proof != proofValid && !bearerOnly) return {Reply{401, errorBody("invalid_proof")}, {}};
    return {std::nullopt, d.id};
}

// ---- accounts ----

std::string AccountFixture::registerLocked(const std::string& userId, Platform::ByteView publicKey,
                                           const std::string& name, const std::string& platform) {
    // The same key always gives the same id, so registering again updates the existing entry and
    // clears revoked. Route, presence, unattended and the wallpaper digest are left as they were.
    // A different userId moves the device to that account.
    std::string id = hexDigest(publicKey);
    Device& d = devices_[id];
    d.id = id;
    d.userId = userId;
    d.name = name;
    d.platform = platform;
    d.publicKey.assign(publicKey.begin(), publicKey.end());
    d.revoked = false;
    d.lastSeenAt = std::int64_t(std::trunc(nowExact()));
    return id;
}

// Registers a device without sign-in or tokens and tells the account's open directory sockets.
// issueCredential can create tokens for the same key later.
std::string AccountFixture::addDevice(const std::string& userId, Platform::ByteView publicKey,
                                      const std::string& name, const std::string& platform) {
    std::lock_guard g(lock_);
    auto id = registerLocked(userId, publicKey, name, platform);
    pushSnapshotLocked(userId);
    return id;
}

// Has the effect of the device's own PUT on "/v1/direct/hosts/self": it counts as online unless
// revoked or given a fixed presence. An unknown id is ignored.
void AccountFixture::setRoute(const std::string& id, Route route) {
    std::lock_guard g(lock_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    it->second.route = std::move(route);
    pushSnapshotLocked(it->second.userId);
}

// Creates an access and a refresh token of 64 hex characters each and keeps both maps in step with
// the returned Credential. Existing tokens are not touched, so a caller that wants to replace them
// must erase them first.
AccountFixture::Credential AccountFixture::issueLocked(const std::string& deviceId, const std::string& userId,
                                                       Lifetimes lifetimes) {
    const std::int64_t now = std::int64_t(std::trunc(nowExact()));
    Credential c;
    c.accessToken = randomHex(32);
    c.refreshToken = randomHex(32);
    c.deviceId = deviceId;
    c.userId = userId;
    c.expiresAt = now + lifetimes.access;
    c.refreshExpiresAt = now + lifetimes.refresh;
    accessTokens_[c.accessToken] = Token{deviceId, c.expiresAt, false};
    refreshTokens_[c.refreshToken] = Token{deviceId, c.refreshExpiresAt, false};
    Value v = Value::object();
    v.set("accessToken", c.accessToken);
    v.set("deviceId", c.deviceId);
    v.set("userId", c.userId);
    v.set("expiresAt", c.expiresAt);
    v.set("refreshToken", c.refreshToken);
    v.set("refreshExpiresAt", c.refreshExpiresAt);
    // Kept with camelCase keys; the sign-in and refresh routes parse it again so that replyText
    // can apply the snake_case setting.
    c.json = Platform::Json::write(v);
    issued_.push_back(c);
    return c;
}

std::vector<AccountFixture::Credential> AccountFixture::issuedCredentials() const {
    std::lock_guard g(lock_);
    return issued_;
}

AccountFixture::Credential AccountFixture::issueCredential(Platform::ByteView publicKey, const std::string& userId,
                                                           Lifetimes lifetimes) {
    std::lock_guard g(lock_);
    std::string id = hexDigest(publicKey);
    // The count check has to come first: operator[] on an unknown id would insert an empty device.
    // A missing, revoked or differently owned device is registered anew before it gets tokens.
    if (!devices_.count(id) || devices_[id].userId != userId || devices_[id].revoked) {
        registerLocked(userId, publicKey, "Device " + id.substr(0, 6), "linux");
        pushSnapshotLocked(userId);
    }
    return issueLocked(id, userId, lifetimes);
}

// Used for tokens handed out by sign-in and refresh from now on. Tokens already issued keep their
// expiry, and issueCredential takes its own lifetimes.
void AccountFixture::setAccessLifetime(std::int64_t seconds) {
    std::lock_guard g(lock_);
    accessLifetime_ = seconds;
}

std::optional<AccountFixture::Device> AccountFixture::device(const std::string& id) const {
    std::lock_guard g(lock_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

// Revoked devices are still listed; only the DELETE route removes an entry.
std::vector<AccountFixture::Device> AccountFixture::devices(const std::string& userId) const {
    std::lock_guard g(lock_);
    std::vector<Device> out;
    for (const auto& [id, d] : devices_)
        if (d.userId == userId) out.push_back(d);
    return out;
}

// Removes the route and all tokens but keeps the entry, which then shows as "disabled" unless a
// presence is set. Requests with one of the old tokens get invalid_token from authorise.
void AccountFixture::revokeLocked(const std::string& deviceId) {
    auto it = devices_.find(deviceId);
    if (it == devices_.end()) return;
    it->second.revoked = true;
    it->second.route.reset();
    std::erase_if(accessTokens_, [&](const auto& e) { return e.second.deviceId == deviceId; });
    std::erase_if(refreshTokens_, [&](const auto& e) { return e.second.deviceId == deviceId; });
}

void AccountFixture::revokeDevice(const std::string& id) {
    std::lock_guard g(lock_);
    revokeLocked(id);
    if (devices_.count(id)) pushSnapshotLocked(devices_.at(id).userId);
}

// Fixes what the device reports, whatever its real state; nullopt goes back to the worked-out
// presence.
void AccountFixture::setPresence(const std::string& id, std::optional<std::string> presence) {
    std::lock_guard g(lock_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    it->second.presence = std::move(presence);
    pushSnapshotLocked(it->second.userId);
}

void AccountFixture::setUnattended(const std::string& id, std::int64_t unattended) {
    std::lock_guard g(lock_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    it->second.unattended = unattended;
    pushSnapshotLocked(it->second.userId);
}

// Looked up on each operations request, so it takes effect for tokens that were issued earlier.
void AccountFixture::setOperator(const std::string& userId, bool on) {
    std::lock_guard g(lock_);
    if (on) operators_.insert(userId);
    else operators_.erase(userId);
}

// The order decides: a presence set by the test wins even over revoked, and revoked wins over a
// route or an open directory socket. One route or one socket is enough for "online".
std::string AccountFixture::presenceLocked(const Device& d) const {
    if (d.presence) return *d.presence;
    if (d.revoked) return "disabled";
    if (d.route) return "online";
    for (const auto& s : directory_)
        if (s.deviceId == d.id) return "online";
    return "offline";
}

std::string AccountFixture::presence(const std::string& id) const {
    std::lock_guard g(lock_);
    auto it = devices_.find(id);
    return it == devices_.end() ? "unknown" : presenceLocked(it->second);
}

// The shape of a device in the snapshot, device list and directory messages, so a change here
// shows in all three. lastSeenAt is left out when unknown, and the public key goes out as base64.
Value AccountFixture::deviceJSON(const Device& d) const {
    Value v = Value::object();
    v.set("id", d.id);
    v.set("name", d.name);
    v.set("platform", d.platform);
    v.set("publicKey", Platform::base64Encode(d.publicKey));
    if (d.lastSeenAt) v.set("lastSeenAt", *d.lastSeenAt);
    v.set("unattended", d.unattended);
    v.set("connectionStatus", presenceLocked(d));
    return v;
}

// ---- browser sign-in ----

void AccountFixture::approveLogin(const std::string& session, const std::string& userId) {
    // Sets the state whatever it was before and does not look at the expiry; the complete action
    // checks that later. An unknown session is ignored.
    std::lock_guard g(lock_);
    auto it = logins_.find(session);
    if (it == logins_.end()) return;
    it->second.state = "approved";
    it->second.userId = userId;
}

void AccountFixture::denyLogin(const std::string& session) { setLoginState(session, "denied"); }

void AccountFixture::expireLogin(const std::string& session) {
    std::lock_guard g(lock_);
    auto it = logins_.find(session);
    // The sign-in checks use expiresAt <= now, so setting it to the present second expires the
    // session at once.
    if (it != logins_.end()) it->second.expiresAt = std::int64_t(std::trunc(nowExact()));
}

void AccountFixture::setLoginState(const std::string& session, const std::string& state) {
    std::lock_guard g(lock_);
    auto it = logins_.find(session);
    if (it != logins_.end()) it->second.state = state;
}

// Applies when a sign-in starts: new sessions begin as approved for this user, and those already
// waiting stay as they are. nullopt turns it off.
void AccountFixture::approveEverySignInAs(std::optional<std::string> userId) {
    std::lock_guard g(lock_);
    approveAll_ = std::move(userId);
}

// Session ids in the order the sign-ins were started, so the last one is the newest.
std::vector<std::string> AccountFixture::loginSessions() const {
    std::lock_guard g(lock_);
    return loginOrder_;
}

std::optional<std::string> AccountFixture::loginState(const std::string& session) const {
    std::lock_guard g(lock_);
    auto it = logins_.find(session);
    if (it == logins_.end()) return std::nullopt;
    return it->second.state;
}

// Uses no shared state, so route can call it with the lock held. The hidden field brings the
// session id back in the POST to "/login/browser", which is where approval happens.
std::string AccountFixture::loginPage(const std::string& session) const {
    const std::string s = htmlEscape(session);
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in</title></head><body>"
           "<h1>Sign in this device</h1><form method=\"post\" action=\"/login/browser\">"
           "<input type=\"hidden\" name=\"session\" value=\"" + s + "\">"
           "<label>User <input name=\"user\" value=\"user-1\"></label>"
           "<button type=\"submit\">Approve</button></form></body></html>";
}

// ---- routes ----

AccountFixture::Reply AccountFixture::route(Recorded& r) {
    // The branches run from top to bottom and the first match answers, so their order is part of
    // the behaviour: public routes come before authorise, and exact paths before wider patterns.
    const std::int64_t now = std::int64_t(std::trunc(nowExact()));
    const auto body = parseObject(r.body);
    auto bad = [](const std::string& code, int status = 400) { return Reply{status, errorBody(code)}; };

    if (r.path == "/health" && r.method == "GET") return {200, Platform::Json::write(health_)};

    if (r.path == "/login/browser") {
        if (r.method == "GET") {
            // A missing session parameter becomes an empty string, which no sign-in has as its id,
            // and so ends in the 404 below.
            auto session = formFields(r.query)["session"];
            auto it = logins_.find(session);
            if (it == logins_.end()) return {404, "not found", {{"Content-Type", "text/plain"}}};
            // Only a waiting session moves on, so opening the page again does not undo an approval
            // or a denial.
            if (it->second.state == "waiting") it->second.state = "authorizing";
            return {200, loginPage(session), {{"Content-Type", "text/html; charset=utf-8"}}};
        }
        if (r.method == "POST") {
            auto fields = formFields(r.body);
            auto it = logins_.find(fields["session"]);
            // An empty or missing user is refused, since complete registers the device under this
            // name.
            if (it == logins_.end() || fields["user"].empty())
                return {400, "bad request", {{"Content-Type", "text/plain"}}};
            it->second.state = "approved";
            it->second.userId = fields["user"];
            return {200, "<!doctype html><p>Approved. You may close this window.</p>",
                    {{"Content-Type", "text/html; charset=utf-8"}}};
        }
        return {405, errorBody("method_not_allowed")};
    }

    if (r.path.rfind("/v1/", 0) != 0) return bad("not_found", 404);

    // Sign-in: no bearer.
    if (r.path == "/v1/login/challenge" && r.method == "POST") {
        // The nonce is 32 hex characters and valid for 300 seconds. The client signs it with its
        // device key to show that it holds the private half.
        Challenge c{randomHex(16), now + 300, false};
        std::string id = lowerUUID();
        challenges_[id] = c;
        Value v = Value::object();
        v.set("id", id);
        v.set("nonce", c.nonce);
        v.set("expiresAt", c.expiresAt);
        return {200, replyText(v)};
    }
    if (r.path == "/v1/login/browser/start" && r.method == "POST") {
        auto challengeId = stringMember(body, "challengeId");
        auto key = stringMember(body, "publicKey");
        auto proof = stringMember(body, "proof");
        auto name = stringMember(body, "name");
        if (!challengeId || !key || !proof || !name) return bad("bad_request");
        auto c = challenges_.find(*challengeId);
        // Unknown, used and expired challenges get the same answer.
        if (c == challenges_.end() || c->second.used || c->second.expiresAt <= now) return bad("challenge_expired");
        auto publicKey = Platform::base64Decode(*key);
        auto signature = Platform::base64Decode(*proof);
        // The signature covers the nonce as hex text, not the 16 bytes behind it.
        if (!publicKey || publicKey->size() != 32 || !signature ||
            !Platform::Crypto::ed25519Verify(*publicKey, Platform::view(c->second.nonce), *signature)) {
            r.proof = "bad_signature";
            return bad("nonce_mismatch");
        }
        r.proof = proofValid;
        // Marked only once the signature is right, so after a failed attempt the same challenge
        // can be tried again until it expires.
        c->second.used = true;
        LoginSession s;
        s.id = lowerUUID();
        s.publicKey = *publicKey;
        s.name = *name;
        s.expiresAt = now + 600;
        if (approveAll_) {
            s.state = "approved";
            s.userId = *approveAll_;
        }
        logins_[s.id] = s;
        loginOrder_.push_back(s.id);
        // The code is the first 12 hex digits of the key's digest in upper case, so a client can
        // work it out from its own key. The same digits begin the device id it will receive.
        std::string code = hexDigest(*publicKey).substr(0, 12);
        for (auto& ch : code) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        Value v = Value::object();
        v.set("id", s.id);
        v.set("authorizationURL", origin_() + "/login/browser?session=" + s.id);
        v.set("expiresAt", s.expiresAt);
        v.set("verificationCode", code);
        return {200, replyText(v)};
    }
    // This prefix also covers the start path, which therefore has to be handled above.
    if (r.path.rfind("/v1/login/browser/", 0) == 0 && r.method == "POST") {
        auto id = stringMember(body, "id");
        auto s = id ? logins_.find(*id) : logins_.end();
        if (s == logins_.end()) return bad("browser_login_invalid");
        // There is no device and no bearer token yet, so the proof is checked against the key
        // given at the start of this sign-in.
        r.proof = verifyProof(r, s->second.publicKey);
        if (r.proof == "stale_request") return bad("stale_request", 401);
        if (r.proof != proofValid) return bad("invalid_proof", 401);
        const std::string action = r.path.substr(std::string("/v1/login/browser/").size());
        auto& session = s->second;
        if (action == "status") {
            if (session.expiresAt <= now) return bad("browser_login_expired");
            Value v = Value::object();
            v.set("state", session.state);
            v.set("expiresAt", session.expiresAt);
            return {200, replyText(v)};
        }
        if (action == "complete") {
            if (session.expiresAt <= now) return bad("browser_login_expired");
            if (session.state != "approved") return bad("browser_login_not_approved");
            if (session.completed) return bad("browser_login_invalid");
            // Set before the tokens are issued, so a session yields credentials once; a second
            // complete gets browser_login_invalid.
            session.completed = true;
            auto deviceId = registerLocked(session.userId, session.publicKey, session.name, "linux");
            // Sent before the credentials are returned, so the account's other devices can learn
            // of the new one first.
            pushSnapshotLocked(session.userId);
            Lifetimes lifetimes;
            lifetimes.access = accessLifetime_;
            auto c = issueLocked(deviceId, session.userId, lifetimes);
            return {200, replyText(Platform::Json::parse(c.json))};
        }
        if (action == "cancel") {
            session.state = "cancelled";
            return {200, "{}"};
        }
        return bad("not_found", 404);
    }
    if (r.path == "/v1/account/capabilities" && r.method == "GET") {
        Value v = Value::object();
        if (directoryVersion_) v.set("accountDirectoryEventsVersion", *directoryVersion_);
        return {200, replyText(v)};
    }

    // Everything else acts for a signed-in device.
    const bool isRefresh = r.path == "/v1/refresh";
    auto who = authorise(r, isRefresh);
    if (who.refusal) return *who.refusal;
    // A reference into devices_: writes to it change the stored device, and it must not be used
    // after that entry is erased.
    Device& me = devices_.at(who.deviceId);
    const auto parts = split(r.path);

    if (isRefresh && r.method == "POST") {
        auto deviceId = stringMember(body, "deviceId");
        auto refreshToken = stringMember(body, "refreshToken");
        auto t = refreshToken ? refreshTokens_.find(*refreshToken) : refreshTokens_.end();
        // A missing field, another device's id or an unknown token ends here too, with the same
        // loss of all the device's tokens.
        if (!deviceId || *deviceId != me.id || t == refreshTokens_.end() || t->second.used ||
            t->second.expiresAt <= now || t->second.deviceId != me.id) {
            // A reused or expired refresh token ends every token of the device.
            std::erase_if(accessTokens_, [&](const auto& e) { return e.second.deviceId == me.id; });
            std::erase_if(refreshTokens_, [&](const auto& e) { return e.second.deviceId == me.id; });
            return bad("refresh_expired_or_reused", 401);
        }
        // The used token stays in the map so that a second use can be recognised. Access tokens
        // are erased, so after a refresh only the new one works.
        t->second.used = true;
        std::erase_if(accessTokens_, [&](const auto& e) { return e.second.deviceId == me.id; });
        Lifetimes lifetimes;
        lifetimes.access = accessLifetime_;
        auto c = issueLocked(me.id, me.userId, lifetimes);
        return {200, replyText(Platform::Json::parse(c.json))};
    }
    if (r.path == "/v1/snapshot" && r.method == "POST") {
        if (body) {
            const Value* u = body->find("unattended");
            // Only a boolean counts; without one the stored value stays.
            if (u && u->isBool()) me.unattended = u->asBool() ? 1 : 0;
        }
        Value devices = Value::array();
        for (const auto& [id, d] : devices_)
            if (d.userId == me.userId) devices.push(deviceJSON(d));
        Value v = Value::object();
        v.set("devices", devices);
        v.set("pairings", Value::array());
        v.set("sessions", Value::array());
        v.set("operator", operators_.count(me.userId) > 0);
        return {200, replyText(v)};
    }
    if (r.path == "/v1/devices" && r.method == "GET") {
        Value devices = Value::array();
        for (const auto& [id, d] : devices_)
            if (d.userId == me.userId) devices.push(deviceJSON(d));
        Value v = Value::object();
        v.set("devices", devices);
        return {200, replyText(v)};
    }
    // The Windows PCs of the account, as the Windows client reads them.
    if (r.path == "/v1/windows/devices" && r.method == "GET") {
        Value devices = Value::array();
        for (const auto& [id, d] : devices_) {
            if (d.userId != me.userId || d.platform != "Windows") continue;
            Value v = Value::object();
            v.set("id", d.id);
            v.set("name", d.name);
            v.set("publicKey", Platform::base64Encode(d.publicKey));
            // This list knows two states, so "disabled" or any other presence is reported as
            // "offline".
            v.set("status", presenceLocked(d) == "online" ? "online" : "offline");
            v.set("unattended", d.unattended);
            devices.push(v);
        }
        Value v = Value::object();
        v.set("devices", devices);
        return {200, replyText(v)};
    }
    // Windows sessions: one per viewer attempt, named by its requestId.
    if (r.path == "/v1/windows/sessions" && r.method == "POST") {
        auto hostId = stringMember(body, "hostId");
        auto requestId = stringMember(body, "requestId");
        if (!hostId || !requestId || !Platform::UUID::parse(*requestId)) return bad("bad_request");
        auto d = devices_.find(*hostId);
        if (d == devices_.end() || d->second.userId != me.userId || d->second.platform != "Windows" || d->second.revoked)
            return bad("windows_host_unavailable", 404);
        std::string id = *requestId;
        // Lower-cased before the lookup, so the same UUID in other letter case is a duplicate and
        // gets 409. The signal socket handlers lower-case their sessionId to match.
        for (auto& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (windowsSessions_.count(id)) return bad("session_exists", 409);
        WindowsSession s;
        s.id = id;
        s.userId = me.userId;
        s.deviceId = d->first;
        // The || binds tighter than ?:, so either an unattended PC or the auto-accept setting
        // gives "accepted".
        s.state = d->second.unattended == 1 || windowsAutoAccept_ ? "accepted" : "pending";
        // The factory runs while lock_ is held, so it must not wait for another thread that needs
        // this fixture.
        if (windowsHosts_) s.host = windowsHosts_(id);
        s.expiresAt = now + 60;
        windowsSessions_[id] = s;
        windowsOrder_.push_back(id);
        return {200, replyText(windowsSessionJSONLocked(windowsSessions_.at(id)))};
    }
    if (parts.size() >= 4 && parts[1] == "windows" && parts[2] == "sessions") {
        // The id is compared as written and has to be in the stored lower-case form. Another
        // account's session gets the same 404 as an unknown one.
        auto it = windowsSessions_.find(parts[3]);
        if (it == windowsSessions_.end() || it->second.userId != me.userId) return bad("session_not_authorized", 404);
        auto& s = it->second;
        if (parts.size() == 4 && r.method == "GET") {
            // A session waiting for the PC stays authorised while it waits.
            if (s.state == "pending") s.expiresAt = now + 60;
            return {200, replyText(windowsSessionJSONLocked(s))};
        }
        if (parts.size() == 5 && parts[4] == "renew" && r.method == "POST") {
            // Unlike the GET, renewal works only after acceptance: pending and ended sessions get
            // 410.
            if (s.state != "accepted") return bad("session_expired", 410);
            s.expiresAt = now + 60;
            Value v = Value::object();
            v.set("expiresAt", s.expiresAt);
            if (windowsEdit_) windowsEdit_(v);
            return {200, replyText(v)};
        }
        if (parts.size() == 4 && r.method == "DELETE") {
            s.state = "ended";
            for (auto& socket : s.sockets) socket->close(1000);
            // Moved rather than forgotten, so the closed handler can still match the sockets to
            // this session and record their close codes. The session itself stays with state
            // "ended".
            s.closing.insert(s.closing.end(), s.sockets.begin(), s.sockets.end());
            s.sockets.clear();
            return {200, "{}"};
        }
    }
    if (r.path == "/v1/windows/capabilities" && r.method == "GET") {
        Value v = Value::object();
        v.set("accountVersion", 1);
        v.set("videoPolicy", "direct-only");
        return {200, replyText(v)};
    }
    if (parts.size() == 3 && parts[1] == "devices" && r.method == "DELETE") {
        auto it = devices_.find(parts[2]);
        if (it == devices_.end() || it->second.userId != me.userId) return bad("device_not_found", 404);
        const std::string user = me.userId; // `me` may be the device that goes
        // Must come before the erase: it removes the tokens, which would otherwise point to a
        // missing device and make devices_.at throw on their next use.
        revokeLocked(parts[2]);
        // Forgotten: the account's lists no longer hold it.
        devices_.erase(parts[2]);
        pushSnapshotLocked(user);
        return {200, "{}"};
    }
    if (r.path == "/v1/direct/hosts/self") {
        if (r.method == "PUT") {
            auto room = stringMember(body, "room");
            auto hostToken = stringMember(body, "hostToken");
            auto viewerToken = stringMember(body, "viewerToken");
            if (!room || !hostToken || !viewerToken) return bad("bad_request");
            me.route = Route{*room, *hostToken, *viewerToken};
            pushSnapshotLocked(me.userId);
            return {200, "{}"};
        }
        if (r.method == "DELETE") {
            me.route.reset();
            pushSnapshotLocked(me.userId);
            return {200, "{}"};
        }
    }
    if (r.path == "/v1/direct/hosts/self/check" && r.method == "POST") {
        auto key = stringMember(body, "viewerKey");
        auto raw = key ? Platform::base64Decode(*key) : std::nullopt;
        if (!raw) return bad("bad_request");
        // The id is the digest of the raw key, so hashing the decoded bytes finds the device
        // directly. Unknown, foreign and revoked viewers get the same answer.
        auto it = devices_.find(hexDigest(*raw));
        if (it == devices_.end() || it->second.userId != me.userId || it->second.revoked)
            return bad("viewer_not_in_account", 403);
        return {200, "{}"};
    }
    if (parts.size() == 4 && parts[1] == "direct" && parts[2] == "hosts" && r.method == "GET") {
        auto it = devices_.find(parts[3]);
        // A device outside the account gives 403; one in the account without a route, or revoked,
        // gives 404.
        if (it == devices_.end() || it->second.userId != me.userId) return bad("pairing_not_authorized", 403);
        if (!it->second.route || it->second.revoked) return bad("host_unavailable", 404);
        Value v = Value::object();
        v.set("room", it->second.route->room);
        // The viewer's token goes out under the name token; the hostToken is not part of the
        // reply.
        v.set("token", it->second.route->viewerToken);
        v.set("hostKey", Platform::base64Encode(it->second.publicKey));
        v.set("name", it->second.name);
        return {200, replyText(v)};
    }
    // Problem reports: the body is kept with the request record; the answer names the report.
    if (r.path == "/v1/support" && r.method == "POST") {
        if (!body) return bad("bad_request");
        Value v = Value::object();
        v.set("id", lowerUUID());
        return {200, replyText(v)};
    }
    // The operator dashboard: its counters and the web dashboard's ticket.
    if ((r.path == "/v1/operations" && r.method == "GET") || (r.path == "/v1/operations/ticket" && r.method == "POST")) {
        // Guards both the counters and the ticket.
        if (!operators_.count(me.userId)) return bad("operator_not_authorized", 403);
        if (r.path == "/v1/operations/ticket") {
            Value v = Value::object();
            v.set("ticket", operationsTicket_ ? *operationsTicket_ : randomHex(32));
            return {200, replyText(v)};
        }
        if (operationsSnapshot_) return {200, Platform::Json::write(*operationsSnapshot_)};
        std::set<std::string> users;
        for (const auto& [id, d] : devices_) users.insert(d.userId);
        std::int64_t reports = 0;
        // Each comparison adds 0 or 1, so this counts the support posts on record, including those
        // answered with an error.
        for (const auto& q : requests_) reports += q.method == "POST" && q.path == "/v1/support";
        Value usage = Value::object();
        usage.set("observedUsers", std::int64_t(users.size()));
        usage.set("openReports", reports);
        usage.set("firstFrameSamples", 0);
        Value v = Value::object();
        v.set("observedAt", now);
        v.set("accounts", std::int64_t(users.size()));
        v.set("recentlySeenDevices", std::int64_t(devices_.size()));
        v.set("activeSessions", 0);
        v.set("sessionAttempts24h", 0);
        v.set("pendingDeletions", 0);
        v.set("oldestDeletionAgeSeconds", 0);
        v.set("frameSampleCount", 0);
        v.set("frameSamplesTruncated", false);
        v.set("events24h", Value::array());
        v.set("usage", usage);
        return {200, replyText(v)};
    }
    // Diagnostics uploads: the body is kept with the request record.
    if ((r.path == "/v1/connection-failures" || r.path == "/v1/usage") && r.method == "POST") {
        if (!body) return bad("bad_request");
        auto status = uploadStatus_.find(r.path);
        // A body that is not a JSON object gets 400 first, even when a refusal is set for this
        // path.
        if (status != uploadStatus_.end() && status->second != 200) return bad("upload_refused", status->second);
        return {200, "{}"};
    }
    if (r.path == "/v1/device-version" && r.method == "POST") {
        auto version = stringMember(body, "version");
        auto build = stringMember(body, "build");
        if (!version || !build) return bad("bad_request");
        Value v = Value::object();
        v.set("version", *version);
        v.set("build", *build);
        return {200, replyText(v)};
    }
    if (r.path == "/v1/device-wallpapers") {
        auto digestValue = [&]() {
            // Sent with a null digest when there is none, so the member is always present.
            Value v = Value::object();
            if (me.wallpaperDigest) v.set("digest", *me.wallpaperDigest);
            else v.set("digest", Value());
            return replyText(v);
        };
        if (r.method == "PUT") {
            auto jpeg = stringMember(body, "jpeg");
            auto bytes = jpeg ? Platform::base64Decode(*jpeg) : std::nullopt;
            if (!bytes || bytes->empty()) return bad("bad_request");
            // Only the digest of the decoded bytes is kept. They are not checked to be an image,
            // only to be non-empty.
            me.wallpaperDigest = hexDigest(*bytes);
            return {200, digestValue()};
        }
        if (r.method == "POST") return {200, digestValue()};
        if (r.method == "DELETE") {
            me.wallpaperDigest.reset();
            return {200, digestValue()};
        }
    }
    if (parts.size() == 3 && parts[1] == "sessions" && r.method == "DELETE") return {200, "{}"};
    // Other signed-in requests under "/v1/" succeed with an empty object instead of a 404.
    return {200, "{}"};
}

// ---- directory ----

std::string AccountFixture::snapshotTextLocked(const std::string& userId, const std::string& subscriptionId,
                                               std::int64_t sequence, std::int64_t expiresAt) const {
    // Written without replyText, so the keys stay camelCase. The caller supplies sequence and
    // expiry; nothing is counted up here.
    Value devices = Value::array();
    for (const auto& [id, d] : devices_)
        if (d.userId == userId) devices.push(deviceJSON(d));
    Value v = Value::object();
    v.set("version", 1);
    v.set("type", "snapshot");
    v.set("subscriptionId", subscriptionId);
    v.set("sequence", sequence);
    v.set("expiresAt", expiresAt);
    v.set("devices", devices);
    return Platform::Json::write(v);
}

std::string AccountFixture::snapshotText(const std::string& userId, const std::string& subscriptionId,
                                         std::int64_t sequence, std::int64_t expiresAt) const {
    std::lock_guard g(lock_);
    return snapshotTextLocked(userId, subscriptionId, sequence, expiresAt);
}

// The automatic path, used after changes to devices. While silent or with automatic snapshots off,
// it sends nothing and the sequence numbers stay put, leaving no gap for the client to see.
void AccountFixture::pushSnapshotLocked(const std::string& userId) {
    if (silent_ || !automatic_) return;
    for (auto& s : directory_) {
        if (s.userId != userId) continue;
        // Every socket counts for itself, so two sockets of one account can get the same list
        // under different numbers.
        ++s.sequence;
        s.socket->sendText(snapshotTextLocked(userId, s.subscriptionId, s.sequence, s.expiresAt));
    }
}

// Sends when a test asks for it, even if the fixture is silent or automatic snapshots are off.
void AccountFixture::pushSnapshot(const std::string& userId) {
    std::lock_guard g(lock_);
    for (auto& s : directory_) {
        if (s.userId != userId) continue;
        ++s.sequence;
        s.socket->sendText(snapshotTextLocked(userId, s.subscriptionId, s.sequence, s.expiresAt));
    }
}

// Goes to the directory sockets of all accounts as given, and leaves the sequence numbers alone.
void AccountFixture::pushRaw(const std::string& text, bool binary) {
    std::lock_guard g(lock_);
    for (auto& s : directory_) {
        if (binary) s.socket->sendBinary(Platform::toBytes(text));
        else s.socket->sendText(text);
    }
}

// Holds no lock itself because pushRaw takes it. retryAfter is left out when not given.
void AccountFixture::sendFailure(const std::string& reason, std::optional<double> retryAfter) {
    Value v = Value::object();
    v.set("version", 1);
    v.set("type", "error");
    v.set("error", reason);
    if (retryAfter) v.set("retryAfter", *retryAfter);
    pushRaw(Platform::Json::write(v));
}

// The sockets stay in directory_ until the closed handler runs for each, so directorySocketCount
// does not drop right here.
void AccountFixture::closeDirectorySockets(int code, const std::string& reason) {
    std::lock_guard g(lock_);
    for (auto& s : directory_) s.socket->close(code, reason);
}

// Affects new "/v1/account/events" upgrades only. The response is sent before authorisation is
// looked at, so even a valid request gets it; nullopt restores normal handling.
void AccountFixture::refuseUpgrades(std::optional<ServerResponse> response) {
    std::lock_guard g(lock_);
    refuseUpgrades_ = std::move(response);
}

// Stops automatic snapshots and heartbeat answers, while incoming frames are still recorded.
void AccountFixture::setSilent(bool on) {
    std::lock_guard g(lock_);
    silent_ = on;
}

void AccountFixture::setAutomaticSnapshots(bool on) {
    std::lock_guard g(lock_);
    automatic_ = on;
}

size_t AccountFixture::directorySocketCount() const {
    std::lock_guard g(lock_);
    return directory_.size();
}

std::vector<AccountFixture::ClientFrame> AccountFixture::directoryFrames() const {
    std::lock_guard g(lock_);
    return frames_;
}

std::vector<std::optional<int>> AccountFixture::directoryCloseCodes() const {
    std::lock_guard g(lock_);
    return closeCodes_;
}

// The handlers capture this, so the fixture has to outlive the server that uses them.
Platform::Web::HTTPSServer::WebSocketHandlers AccountFixture::webSocketHandlers() {
    using Server = Platform::Web::HTTPSServer;
    Server::WebSocketHandlers ws;
    ws.upgrade = [this](const ServerRequest& req) {
        std::lock_guard g(lock_);
        Recorded r = recordedFrom(req, nowExact());
        ServerResponse out;
        if (r.path == "/v1/signal") {
            // Runs first so the proof is recorded and its nonce spent, even if the session then
            // turns out to be missing.
            auto who = authorise(r, false);
            std::string id = formFields(r.query)["sessionId"];
            for (auto& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
            auto it = windowsSessions_.find(id);
            if (who.refusal) {
                out.status = who.refusal->status;
                out.headers.emplace_back("Content-Type", "application/json");
                out.body = Platform::toBytes(who.refusal->body);
            } else if (it == windowsSessions_.end() || it->second.userId != devices_.at(who.deviceId).userId) {
                out.status = 404;
            } else if (it->second.refuseStatus) {
                out.status = *it->second.refuseStatus;
            } else {
                // Only an accepted session gets its socket; a pending or ended one is told 409.
                out.status = it->second.state == "accepted" ? 101 : 409;
            }
        } else if (r.path != "/v1/account/events") {
            out.status = 404;
        } else if (refuseUpgrades_) {
            out = *refuseUpgrades_;
        } else {
            auto who = authorise(r, false);
            if (who.refusal) {
                out.status = who.refusal->status;
                out.headers.emplace_back("Content-Type", "application/json");
                out.body = Platform::toBytes(who.refusal->body);
            } else {
                out.status = 101;
            }
        }
        // Upgrades appear in requests() next to plain requests, with the proof verdict if
        // authorise ran.
        requests_.push_back(r);
        return out;
    };
    ws.opened = [this](const std::shared_ptr<Server::Socket>& socket, const ServerRequest& req) {
        std::lock_guard g(lock_);
        if (req.target.rfind("/v1/signal", 0) == 0) {
            Recorded r = recordedFrom(req, nowExact());
            std::string id = formFields(r.query)["sessionId"];
            for (auto& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
            auto it = windowsSessions_.find(id);
            if (it == windowsSessions_.end()) {
                socket->close(1008, "no session");
                return;
            }
            // Covers sockets opened after silenceWindowsPings; those open at the time of that call
            // were held by it directly.
            if (it->second.silent) socket->holdIncoming(true);
            it->second.sockets.push_back(socket);
            return;
        }
        auto auth = headerOf(req.headers, "Authorization").value_or("");
        // Only the token is looked up again, seven characters in, after "Bearer ". A second
        // verifyProof would fail, because the upgrade has already used the nonce. The token may
        // have been revoked or replaced since then, hence the close below.
        auto t = accessTokens_.find(auth.size() > 7 ? auth.substr(7) : "");
        if (t == accessTokens_.end()) {
            socket->close(1008, "unauthorized");
            return;
        }
        const Device& d = devices_.at(t->second.deviceId);
        DirectorySocket s{socket, d.id, d.userId, Platform::UUID::random().uuidString(), 0,
                          std::int64_t(std::trunc(nowExact())) + 3600};
        // Must be read before the socket joins directory_, since that alone would make the device
        // online.
        const bool firstPresence = presenceLocked(d) != "online";
        directory_.push_back(s);
        if (silent_ || !automatic_) return;
        if (firstPresence) {
            // The new socket makes the device online: everyone sees a new list.
            pushSnapshotLocked(d.userId);
        } else {
            auto& mine = directory_.back();
            // The device was online already, so only the new socket needs a list. It starts at 1,
            // the same as in the other branch, where pushSnapshotLocked counts up from 0.
            mine.sequence = 1;
            socket->sendText(snapshotTextLocked(d.userId, mine.subscriptionId, 1, mine.expiresAt));
        }
    };
    auto frame = [this](const std::shared_ptr<Server::Socket>& socket, std::string data, bool binary) {
        std::lock_guard g(lock_);
        frames_.push_back({data, binary, nowExact()});
        if (silent_) return;
        auto v = parseObject(data);
        const Value* h = v ? v->find("heartbeat") : nullptr;
        // Replies only if heartbeat equals the number 1. Frames that are not JSON objects are
        // recorded and otherwise ignored, and binary frames are treated like text.
        if (h && *h == Value(1)) socket->sendText("{\"heartbeat\":1,\"ok\":true}");
    };
    ws.text = [this, frame](const std::shared_ptr<Server::Socket>& socket, const std::string& text) {
        // A Windows signal socket: to the session's host side, outside the lock.
        std::function<void(const std::string&)> host;
        // Kept apart from host, because a session may have no host side: its text is still
        // recorded in viewerTexts and must not fall through to the directory frames.
        bool relayed = false;
        {
            std::lock_guard g(lock_);
            for (auto& [id, s] : windowsSessions_) {
                if (std::find(s.sockets.begin(), s.sockets.end(), socket) == s.sockets.end()) continue;
                s.viewerTexts.push_back(text);
                host = s.host;
                relayed = true;
                break;
            }
        }
        if (relayed) {
            // Called after the lock is released, so the host can answer through
            // sendToWindowsViewer, which takes it.
            if (host) host(text);
            return;
        }
        frame(socket, text, false);
    };
    ws.binary = [frame](const std::shared_ptr<Server::Socket>& socket, const Platform::Bytes& data) {
        frame(socket, Platform::toString(data), true);
    };
    ws.closed = [this](const std::shared_ptr<Server::Socket>& socket, std::optional<int> code) {
        std::lock_guard g(lock_);
        for (auto& [id, s] : windowsSessions_)
            if (std::erase(s.sockets, socket) + std::erase(s.closing, socket)) s.closeCodes.push_back(code);
        auto it = std::find_if(directory_.begin(), directory_.end(), [&](const auto& s) { return s.socket == socket; });
        if (it == directory_.end()) return;
        closeCodes_.push_back(code);
        // Copied before the erase and taken from the socket entry, not from devices_, because the
        // device may have been deleted meanwhile. The push then shows the others that it may have
        // gone offline.
        std::string user = it->userId;
        directory_.erase(it);
        pushSnapshotLocked(user);
    };
    return ws;
}

// ---- Windows sessions ----

Value AccountFixture::windowsSessionJSONLocked(const WindowsSession& s) const {
    Value v = Value::object();
    v.set("id", s.id);
    v.set("state", s.state);
    v.set("expiresAt", s.expiresAt);
    auto d = devices_.find(s.deviceId);
    // An empty key if the PC has been deleted from the account since the session began.
    v.set("hostKey", d == devices_.end() ? std::string() : Platform::base64Encode(d->second.publicKey));
    // Runs last so a test can overwrite or add any member, and with lock_ held. In HTTP replies
    // the snake_case step follows, so edits use camelCase names.
    if (windowsEdit_) windowsEdit_(v);
    return v;
}

void AccountFixture::acceptWindowsSession(const std::string& id) { setWindowsSessionState(id, "accepted"); }

void AccountFixture::setWindowsSessionState(const std::string& id, const std::string& state) {
    std::lock_guard g(lock_);
    auto it = windowsSessions_.find(id);
    if (it == windowsSessions_.end()) return;
    it->second.state = state;
    // Acceptance starts a fresh 60 seconds, however long the session was pending. The state text
    // itself is not checked.
    if (state == "accepted") it->second.expiresAt = std::int64_t(std::trunc(nowExact())) + 60;
}

// Ends the signal connection but not the session: the state is unchanged, so an accepted session
// lets the viewer connect again.
void AccountFixture::dropWindowsSignal(const std::string& id, bool withCloseFrame) {
    std::lock_guard g(lock_);
    auto it = windowsSessions_.find(id);
    if (it == windowsSessions_.end()) return;
    for (auto& socket : it->second.sockets) {
        if (withCloseFrame) socket->close(1000);
        else socket->drop();
    }
    auto& s = it->second;
    // Empties sockets at once, so the count reads 0 and later texts are not sent there, while
    // closing lets the closed handler still record the codes.
    s.closing.insert(s.closing.end(), s.sockets.begin(), s.sockets.end());
    s.sockets.clear();
}

// Applies to later upgrades of this session and leaves open sockets alone; nullopt lifts the
// refusal.
void AccountFixture::refuseWindowsSignal(const std::string& id, std::optional<int> status) {
    std::lock_guard g(lock_);
    auto it = windowsSessions_.find(id);
    if (it != windowsSessions_.end()) it->second.refuseStatus = status;
}

// Holds incoming data on the open sockets and sets the flag that does the same for later ones.
void AccountFixture::silenceWindowsPings(const std::string& id) {
    std::lock_guard g(lock_);
    auto it = windowsSessions_.find(id);
    if (it == windowsSessions_.end()) return;
    it->second.silent = true;
    for (auto& socket : it->second.sockets) socket->holdIncoming(true);
}

// Replaces the receiver for texts that arrive from now on; earlier ones can be read from
// viewerTexts.
void AccountFixture::attachWindowsHost(const std::string& id, std::function<void(const std::string&)> onViewerText) {
    std::lock_guard g(lock_);
    auto it = windowsSessions_.find(id);
    if (it != windowsSessions_.end()) it->second.host = std::move(onViewerText);
}

// Nothing is queued: without an open signal socket, or for an unknown id, the text is lost.
void AccountFixture::sendToWindowsViewer(const std::string& id, const std::string& text) {
    std::lock_guard g(lock_);
    auto it = windowsSessions_.find(id);
    if (it == windowsSessions_.end()) return;
    for (auto& socket : it->second.sockets) socket->sendText(text);
}

// Applies to session replies and to renewals, for all sessions.
void AccountFixture::editWindowsSessionReplies(std::function<void(Value&)> edit) {
    std::lock_guard g(lock_);
    windowsEdit_ = std::move(edit);
}

// A copy of the session as it is now; later changes do not show in it.
std::optional<AccountFixture::WindowsSession> AccountFixture::windowsSession(const std::string& id) const {
    std::lock_guard g(lock_);
    auto it = windowsSessions_.find(id);
    if (it == windowsSessions_.end()) return std::nullopt;
    return it->second;
}

// In order of creation, ended sessions included.
std::vector<std::string> AccountFixture::windowsSessionIds() const {
    std::lock_guard g(lock_);
    return windowsOrder_;
}

size_t AccountFixture::windowsSignalSocketCount(const std::string& id) const {
    std::lock_guard g(lock_);
    auto it = windowsSessions_.find(id);
    return it == windowsSessions_.end() ? 0 : it->second.sockets.size();
}

// Called with the session id when a session is created. Sessions that already exist keep their
// host; attachWindowsHost changes those.
void AccountFixture::setWindowsHosts(std::function<std::function<void(const std::string&)>(const std::string&)> factory) {
    std::lock_guard g(lock_);
    windowsHosts_ = std::move(factory);
}

// Read only at creation, so pending sessions stay pending until acceptWindowsSession is called.
void AccountFixture::setWindowsSessionAutoAccept(bool on) {
    std::lock_guard g(lock_);
    windowsAutoAccept_ = on;
}

} // namespace Testing
