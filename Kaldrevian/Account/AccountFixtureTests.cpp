// The account fixture and the shared service origin, driven with the
// platform's own HTTPS and web-socket clients over real TLS on loopback.
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/WebSocket.h"
#include "testing/ServiceOrigin.h"
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

using namespace Platform;
using Platform::Web::Headers;
using Testing::AccountFixture;
using Testing::ServiceOrigin;

namespace {

// The fixture refuses a nonce with upper-case letters, so the UUID text is lowered whatever case
// uuidString returns. The cast to unsigned char matters because tolower is undefined for a
// negative char.
std::string lowerNonce() {
    auto s = UUID::random().uuidString();
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whole seconds, with the fraction cut off, because the time is signed as integer text and must
// read the same in the header and in the signed text.
std::int64_t wallNow() { return std::int64_t(std::trunc(wallSecondsSince1970())); }

// The proof headers, written here from the request scheme.
Headers proofHeaders(const Crypto::Ed25519PrivateKey& key, const std::string& method, const std::string& target,
                     const std::string& body, std::int64_t time, const std::string& nonce) {
    // Five fields joined by newlines, with none at the end. A GET of /v1/x at time 1000 signs
    // "GET", "/v1/x", the hash, "1000" and the nonce. An empty body still contributes the SHA-256
    // of zero bytes, so the hash line is never blank.
    const std::string text = method + "\n" + target + "\n" + hexString(Crypto::sha256Bytes(view(body))) + "\n" +
                             std::to_string(time) + "\n" + nonce;
    // Time and nonce also travel in clear, since the receiver cannot rebuild the signed text
    // without them. Method, target and body are left out because the request itself carries them.
    return {{"X-Device-Time", std::to_string(time)},
            {"X-Device-Nonce", nonce},
            {"X-Device-Proof", base64Encode(key.sign(view(text)))}};
}

// GoogleTest builds a new instance for each test, so the origin, its recorded requests and the
// device key are never shared between tests.
class AccountFixtureTest : public ::testing::Test {
protected:
    // Must stay declared before client, whose initialiser calls origin.trust(); members are
    // initialised in declaration order.
    ServiceOrigin origin;
    Web::HTTPSClient client{origin.trust()};
    Crypto::Ed25519PrivateKey key = Crypto::Ed25519PrivateKey::generate();

    // Sends one request and blocks until it is answered. A refusal comes back as a Response with
    // its status, while a lost connection surfaces as a thrown URLError. An unset body sends no
    // Content-Type, but an empty string still sends one.
    Web::Response send(const std::string& method, const std::string& target, Headers headers = {},
                       std::optional<std::string> body = std::nullopt) {
        Web::Request r;
        r.method = method;
        // The parse result is dereferenced unchecked, so a target must form a valid URL with the
        // base.
        r.url = *Web::URL::parse(origin.baseURL(target));
        r.headers = std::move(headers);
        if (body) {
            r.body = toBytes(*body);
            r.headers.emplace_back("Content-Type", "application/json");
        }
        r.timeout = seconds(10);
        return runBlocking(client.fetch(std::move(r)));
    }
    // An authorised request whose proof covers signedTarget and signedBody.
    Web::Response authorised(const std::string& token, const std::string& method, const std::string& target,
                             std::optional<std::string> body = std::nullopt,
                             std::optional<std::string> signedTarget = std::nullopt,
                             std::optional<std::string> signedBody = std::nullopt,
                             std::optional<std::int64_t> time = std::nullopt,
                             std::optional<std::string> nonce = std::nullopt,
                             const Crypto::Ed25519PrivateKey* signer = nullptr) {
        // Whatever is not overridden falls back to what is really sent: signedBody, then body,
        // then the empty string. Passing target "/v1/y" with signedTarget "/v1/x" therefore sends
        // y under a signature for x. The headers are finished before body is moved into send, so
        // the signature still sees its text.
        Headers h = proofHeaders(signer ? *signer : key, method, signedTarget.value_or(target),
                                 signedBody.value_or(body.value_or("")), time.value_or(wallNow()),
                                 nonce.value_or(lowerNonce()));
        h.emplace_back("Authorization", "Bearer " + token);
        return send(method, target, std::move(h), std::move(body));
    }
    // The temporary string lives until the full expression ends, so the view stays valid while
    // parse reads it.
    static Json::Value json(const Web::Response& r) { return Json::parse(view(std::string(r.body.begin(), r.body.end()))); }
};

} // namespace

// Each case alters one part of an otherwise good request and checks two things: the status the
// client sees and the verdict the fixture recorded for the proof.
TEST_F(AccountFixtureTest, VerifiesTheDeviceProofOfEveryAuthorisedRequest) {
    // The fixture's clock stands still, so the 301 s cases cannot meet a second boundary.
    origin.account().setClock(std::make_shared<VirtualClock>(std::chrono::system_clock::now()));
    // Read from the fixture's own clock, so that 301 is the exact distance from the time it
    // compares with. The cases that pass no time sign with the wall clock, which differs from the
    // frozen one by no more than the test's running time.
    const std::int64_t at = origin.account().now();
    auto c = origin.account().issueCredential(key.publicKey(), "user-1");
    auto other = Crypto::Ed25519PrivateKey::generate();
    const std::string nonce = lowerNonce();
    struct Case {
        const char* name;
        std::function<Web::Response()> send;
        int status;
        const char* verdict;
    };
    // Order matters: "valid" spends the shared nonce and "reused nonce" must follow it. The other
    // cases draw a new nonce, so they cannot fail for reuse. Empty braces leave an optional unset
    // and select the default in authorised. The lambdas capture locals by reference and must run
    // inside this test.
    std::vector<Case> cases = {
        {"valid", [&] { return authorised(c.accessToken, "POST", "/v1/x?a=1", "{\"k\":1}", {}, {}, {}, nonce); }, 200,
         "valid"},
        {"reused nonce", [&] { return authorised(c.accessToken, "POST", "/v1/x?a=1", "{\"k\":1}", {}, {}, {}, nonce); },
         401, "nonce_reused"},
        {"changed body", [&] { return authorised(c.accessToken, "POST", "/v1/x", "{\"k\":2}", {}, "{\"k\":1}"); }, 401,
         "bad_signature"},
        {"changed path", [&] { return authorised(c.accessToken, "GET", "/v1/y", {}, "/v1/x"); }, 401, "bad_signature"},
        {"changed query", [&] { return authorised(c.accessToken, "GET", "/v1/x?a=2", {}, "/v1/x?a=1"); }, 401,
         "bad_signature"},
        {"time 301 s behind", [&] { return authorised(c.accessToken, "GET", "/v1/x", {}, {}, {}, at - 301); },
         401, "stale_request"},
        {"time 301 s ahead", [&] { return authorised(c.accessToken, "GET", "/v1/x", {}, {}, {}, at + 301); },
         401, "stale_request"},
        {"another key", [&] { return authorised(c.accessToken, "GET", "/v1/x", {}, {}, {}, {}, {}, &other); }, 401,
         "bad_signature"},
        {"upper-case nonce", [&] {
             // The signature covers this same upper-case text, so the proof is consistent and the
             // nonce's form is the sole ground for refusal.
             auto n = lowerNonce();
             for (auto& ch : n) ch = char(std::toupper(static_cast<unsigned char>(ch)));
             return authorised(c.accessToken, "GET", "/v1/x", {}, {}, {}, {}, n);
         }, 401, "bad_nonce"},
    };
    for (const auto& k : cases) {
        // Leaves exactly one record for the case. Clearing does not forget the nonces already
        // seen, otherwise the second case would be accepted.
        origin.account().clearRequests();
        auto r = k.send();
        EXPECT_EQ(r.status, k.status) << k.name;
        auto recorded = origin.account().requests();
        // Fatal on purpose, because the next line indexes the first element.
        ASSERT_EQ(recorded.size(), 1u) << k.name;
        EXPECT_EQ(recorded[0].proof, k.verdict) << k.name;
    }
    // The stale refusal carries its own code.
    auto stale = authorised(c.accessToken, "GET", "/v1/x", {}, {}, {}, wallNow() - 400);
    EXPECT_EQ(json(stale).find("error")->asString(), "stale_request");
}

TEST_F(AccountFixtureTest, ChecksTheBearerToken) {
    // A zero access lifetime makes the access token expired from the start, while the refresh
    // token remains usable for the exchange below.
    auto c = origin.account().issueCredential(key.publicKey(), "user-1", {.access = 0, .refresh = 600});
    EXPECT_EQ(send("GET", "/v1/devices").status, 401);
    // The proof here is good and the token unknown, so the refusal comes from the token check.
    EXPECT_EQ(authorised("0000", "GET", "/v1/devices").status, 401);
    // An expired access token is taken on the refresh exchange only.
    EXPECT_EQ(authorised(c.accessToken, "GET", "/v1/devices").status, 401);
    // Kept in a variable because the same old refresh token is presented twice: accepted the first
    // time, refused the second.
    const std::string body = "{\"deviceId\":\"" + c.deviceId + "\",\"refreshToken\":\"" + c.refreshToken + "\"}";
    auto renewed = authorised(c.accessToken, "POST", "/v1/refresh", body);
    ASSERT_EQ(renewed.status, 200);
    auto fresh = json(renewed);
    // The exchange rotates the refresh token as well as the access token.
    EXPECT_NE(fresh.find("refreshToken")->asString(), c.refreshToken);
    EXPECT_EQ(authorised(fresh.find("accessToken")->asString(), "GET", "/v1/devices").status, 200);
    // Reusing the old refresh token revokes every token of the device.
    auto reused = authorised(fresh.find("accessToken")->asString(), "POST", "/v1/refresh", body);
    // This attempt carries the new, working access token, so the 401 is due to the spent refresh
    // token and not to the bearer.
    EXPECT_EQ(reused.status, 401);
    EXPECT_EQ(json(reused).find("error")->asString(), "refresh_expired_or_reused");
    // The same token was answered with 200 a moment ago, which shows that the reuse revoked it.
    EXPECT_EQ(authorised(fresh.find("accessToken")->asString(), "GET", "/v1/devices").status, 401);
}

TEST_F(AccountFixtureTest, RoomsAndAccountAnswerOnOnePort) {
    // The room's viewer token is enough for the presence request below, which carries no device
    // proof.
    origin.rooms().addRoom("room-1", {"host-token", "viewer-token", {}, {}});
    auto health = send("GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(json(health).find("service")->asString(), "Kaldrevian");
    auto presence = send("GET", "/direct/rooms/room-1/presence", {{"Authorization", "Bearer viewer-token"}});
    EXPECT_EQ(presence.status, 200);
    // The earlier health request is not counted here; the rooms service records just the presence
    // request.
    EXPECT_EQ(origin.rooms().requests().size(), 1u);
    EXPECT_EQ(origin.rooms().serverURL(), origin.baseURL());
    // A path that belongs to neither service gets a 404 from the shared origin.
    EXPECT_EQ(send("GET", "/elsewhere").status, 404);
}

// Holds one reply in each service, then shows that a further connection is still served and that
// releasing answers both.
TEST_F(AccountFixtureTest, AHeldReplyDoesNotDelayAnotherConnection) {
    origin.account().script("POST", "/v1/held", {.hold = true});
    origin.rooms().script("GET", "/direct/rooms/x/presence", {.hold = true});
    // Atomic because the completion callbacks may run on another thread while this one polls.
    // Declared before the two clients, so it outlives them.
    std::atomic<int> answered{0};
    Web::Request held;
    held.method = "POST";
    held.url = *Web::URL::parse(origin.baseURL("/v1/held"));
    Web::Request roomsHeld;
    // No method is set, so this request relies on the default being GET to match the script above.
    roomsHeld.url = *Web::URL::parse(origin.baseURL("/direct/rooms/x/presence"));
    // Separate clients keep the two held requests off the connection that the fixture's own client
    // uses afterwards.
    Web::HTTPSClient a{origin.trust()}, b{origin.trust()};
    a.send(held, [&](Web::HTTPSClient::Result) { ++answered; });
    b.send(roomsHeld, [&](Web::HTTPSClient::Result) { ++answered; });
    // Waits at most 500 times 10 ms, about 5 s, for both requests to arrive. Running out of time
    // does not fail here; the assertions after the loop decide.
    for (int i = 0; i < 500 && (origin.account().heldCount() < 1 || origin.rooms().heldCount() < 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(origin.account().heldCount(), 1u);
    ASSERT_EQ(origin.rooms().heldCount(), 1u);
    // A third connection is served while both are held.
    EXPECT_EQ(send("GET", "/health").status, 200);
    // Still zero after the health reply, so the held replies were not let go by other traffic.
    EXPECT_EQ(answered.load(), 0);
    origin.account().releaseHeld();
    origin.rooms().releaseHeld();
    // Release is followed by another wait of up to about 5 s, since the answers reach the
    // callbacks asynchronously.
    for (int i = 0; i < 500 && answered < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answered.load(), 2);
}

TEST_F(AccountFixtureTest, ScriptedRepliesCanDropTheConnection) {
    // With times set to 1 the script is used up by the first request, and the second gets the
    // ordinary answer.
    origin.account().script("GET", "/v1/dropped", {.times = 1, .drop = true});
    auto c = origin.account().issueCredential(key.publicKey(), "user-1");
    try {
        authorised(c.accessToken, "GET", "/v1/dropped");
        // FAIL records the failure and returns from the test; it throws nothing, so the handler
        // below does not see it.
        FAIL() << "answered";
    } catch (const Web::URLError& e) {
        EXPECT_EQ(e.code(), Web::URLError::networkConnectionLost);
    }
    // The proof was verified and recorded before the connection was dropped, so a lost reply does
    // not mean an unseen request.
    EXPECT_EQ(origin.account().requests("GET", "/v1/dropped")[0].proof, "valid");
    EXPECT_EQ(authorised(c.accessToken, "GET", "/v1/dropped").status, 200);
}

// Walks one browser sign-in through waiting, authorizing and approved to a single completion,
// checking that no step happens unless the test causes it.
TEST_F(AccountFixtureTest, SignInMovesOnlyAsTheTestDrivesIt) {
    auto challenge = json(send("POST", "/v1/login/challenge", {}, "{}"));
    const std::string nonce = challenge.find("nonce")->asString();
    Json::Value start = Json::Value::object();
    start.set("challengeId", challenge.find("id")->asString());
    start.set("name", "Test Device");
    // Signs the nonce's text exactly as received, which proves possession of the private key
    // belonging to the public key sent beside it.
    start.set("proof", base64Encode(key.sign(view(nonce))));
    start.set("publicKey", base64Encode(key.publicKey()));
    auto startReply = send("POST", "/v1/login/browser/start", {}, Json::write(start, {.sortedKeys = true}));
    ASSERT_EQ(startReply.status, 200);
    auto session = json(startReply);
    const std::string id = session.find("id")->asString();
    EXPECT_TRUE(UUID::parse(id));
    EXPECT_EQ(session.find("authorizationURL")->asString(), origin.baseURL("/login/browser?session=" + id));
    // Twelve hex digits are the first 6 bytes of the key's SHA-256, shown in upper case. Both
    // sides can derive the code from the public key alone.
    std::string code = hexString(Crypto::sha256Bytes(key.publicKey())).substr(0, 12);
    for (auto& ch : code) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(session.find("verificationCode")->asString(), code);
    // A challenge is used once.
    EXPECT_EQ(send("POST", "/v1/login/browser/start", {}, Json::write(start, {.sortedKeys = true})).status, 400);

    const std::string idBody = "{\"id\":\"" + id + "\"}";
    // No bearer token exists yet, so the device key alone authenticates these calls. The body that
    // is signed must be byte for byte the one sent.
    auto signedPost = [&](const std::string& path) {
        return send("POST", path, proofHeaders(key, "POST", path, idBody, wallNow(), lowerNonce()), idBody);
    };
    // Every call is a new signed request with its own nonce, so repeated polling is not refused as
    // reuse.
    auto state = [&] { return json(signedPost("/v1/login/browser/status")).find("state")->asString(); };
    EXPECT_EQ(state(), "waiting");
    // Asked twice to show that polling does not itself advance the sign-in.
    EXPECT_EQ(state(), "waiting");
    // Completing before approval is refused without ending the session, which goes on to be
    // approved below.
    EXPECT_EQ(signedPost("/v1/login/browser/complete").status, 400);
    // Loading the page, and not a status poll, is what moves the session to authorizing.
    auto page = send("GET", "/login/browser?session=" + id);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(state(), "authorizing");
    origin.account().approveLogin(id, "user-7");
    EXPECT_EQ(state(), "approved");
    auto credential = signedPost("/v1/login/browser/complete");
    ASSERT_EQ(credential.status, 200);
    EXPECT_EQ(json(credential).find("userId")->asString(), "user-7");
    // The device id is the full 64-digit form of the hash whose first 12 digits gave the
    // verification code.
    EXPECT_EQ(json(credential).find("deviceId")->asString(), hexString(Crypto::sha256Bytes(key.publicKey())));
    EXPECT_EQ(signedPost("/v1/login/browser/complete").status, 400); // once
    // A status request without a proof is refused.
    EXPECT_EQ(send("POST", "/v1/login/browser/status", {}, idBody).status, 401);
}

// With snake-case replies on, the other names are converted, such as expires_at and
// verification_code, while authorizationURL keeps its spelling. A client must accept that mixture.
TEST_F(AccountFixtureTest, SnakeCaseRepliesKeepAuthorizationURL) {
    origin.account().setSnakeCaseReplies(true);
    auto challenge = json(send("POST", "/v1/login/challenge", {}, "{}"));
    EXPECT_TRUE(challenge.find("expires_at"));
    Json::Value start = Json::Value::object();
    start.set("challengeId", challenge.find("id")->asString());
    start.set("name", "n");
    start.set("proof", base64Encode(key.sign(view(challenge.find("nonce")->asString()))));
    start.set("publicKey", base64Encode(key.publicKey()));
    auto session = json(send("POST", "/v1/login/browser/start", {}, Json::write(start)));
    EXPECT_TRUE(session.find("authorizationURL"));
    EXPECT_TRUE(session.find("verification_code"));
}

// One socket is followed from its first snapshot through heartbeats and a pushed change to a close
// by the server.
TEST_F(AccountFixtureTest, DirectorySocketSendsASnapshotAndAnswersHeartbeats) {
    auto c = origin.account().issueCredential(key.publicKey(), "user-1");
    Web::WebSocketRequest r;
    r.url = *Web::URL::parse("wss://127.0.0.1:" + std::to_string(origin.port()) + "/v1/account/events");
    // The upgrade is signed like a GET with an empty body, over the path alone without scheme,
    // host or port.
    r.headers = proofHeaders(key, "GET", "/v1/account/events", "", wallNow(), lowerNonce());
    r.headers.emplace_back("Authorization", "Bearer " + c.accessToken);
    r.timeout = seconds(10);
    auto ws = Web::WebSocket::connect(r, origin.trust());
    // The first frame arrives without the client having sent anything.
    auto first = Json::parse(view(runBlocking(ws->receive()).text()));
    EXPECT_EQ(first.find("type")->asString(), "snapshot");
    EXPECT_EQ(first.find("sequence")->asInt64(), 1);
    EXPECT_TRUE(UUID::parse(first.find("subscriptionId")->asString()));
    // Expiry lies one hour ahead; the 5 s margin absorbs the time between the server's stamp and
    // this check.
    EXPECT_NEAR(double(first.find("expiresAt")->asInt64()), double(wallNow() + 3600), 5);
    ASSERT_EQ(first.find("devices")->asArray().size(), 1u);
    EXPECT_EQ(first.find("devices")->asArray()[0].find("connectionStatus")->asString(), "online");
    EXPECT_EQ(origin.account().requests("GET", "/v1/account/events")[0].proof, "valid");

    for (int i = 0; i < 2; ++i) {
        runBlocking(ws->send("{\"heartbeat\":1}"));
        EXPECT_EQ(runBlocking(ws->receive()).text(), "{\"heartbeat\":1,\"ok\":true}");
    }
    // Counts the client's two heartbeats; the snapshot and the replies are not included.
    EXPECT_EQ(origin.account().directoryFrames().size(), 2u);
    // A change of the account's devices is pushed as the next snapshot.
    auto otherKey = Crypto::Ed25519PrivateKey::generate();
    origin.account().addDevice("user-1", otherKey.publicKey(), "Second");
    auto second = Json::parse(view(runBlocking(ws->receive()).text()));
    // Heartbeats did not use up sequence numbers: the next snapshot is 2, under the same
    // subscription id.
    EXPECT_EQ(second.find("sequence")->asInt64(), 2);
    EXPECT_EQ(second.find("subscriptionId")->asString(), first.find("subscriptionId")->asString());
    EXPECT_EQ(second.find("devices")->asArray().size(), 2u);

    // Codes from 4000 to 4999 are left to applications by the WebSocket protocol.
    origin.account().closeDirectorySockets(4000, "directory_replaced");
    // The close surfaces as an error from the pending read, after which the code and reason can be
    // queried.
    EXPECT_THROW(runBlocking(ws->receive()), Web::URLError);
    EXPECT_EQ(ws->closeCode(), 4000);
    EXPECT_EQ(ws->closeReason(), "directory_replaced");
}

TEST_F(AccountFixtureTest, RefusedUpgradeKeepsItsStatusAndHeaders) {
    auto c = origin.account().issueCredential(key.publicKey(), "user-1");
    AccountFixture::ServerResponse refusal;
    refusal.status = 503;
    refusal.headers = {{"Retry-After", "120"}};
    // The request below has no device proof and still receives this 503, so a configured refusal
    // takes precedence over the proof check.
    origin.account().refuseUpgrades(refusal);
    Web::WebSocketRequest r;
    r.url = *Web::URL::parse("wss://127.0.0.1:" + std::to_string(origin.port()) + "/v1/account/events");
    r.headers = {{"Authorization", "Bearer " + c.accessToken}};
    r.timeout = seconds(10);
    // A refused upgrade does not make connect throw; the failure appears at the first receive, and
    // refusedUpgrade then holds the HTTP answer.
    auto ws = Web::WebSocket::connect(r, origin.trust());
    EXPECT_THROW(runBlocking(ws->receive()), Web::URLError);
    auto refused = ws->refusedUpgrade();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // Stays unset if the header is absent, which the comparison below tells apart from an empty
    // value.
    std::optional<std::string> retryAfter;
    for (const auto& [k, v] : refused->headers)
        if (k == "Retry-After") retryAfter = v;
    EXPECT_EQ(retryAfter, "120");
    // Without a valid proof the upgrade is refused by the service itself.
    origin.account().refuseUpgrades(std::nullopt);
    // The same request is sent again, so the changed status comes from lifting the configured
    // refusal.
    auto unsigned_ = Web::WebSocket::connect(r, origin.trust());
    EXPECT_THROW(runBlocking(unsigned_->receive()), Web::URLError);
    ASSERT_TRUE(unsigned_->refusedUpgrade());
    EXPECT_EQ(unsigned_->refusedUpgrade()->status, 401);
}

// Host and viewer share user-1 while the stranger belongs to user-2; the account is what decides
// who may reach the host.
TEST_F(AccountFixtureTest, RoutesOfTheHostAndItsViewers) {
    auto host = origin.account().issueCredential(key.publicKey(), "user-1");
    auto viewerKey = Crypto::Ed25519PrivateKey::generate();
    auto viewer = origin.account().issueCredential(viewerKey.publicKey(), "user-1");
    auto strangerKey = Crypto::Ed25519PrivateKey::generate();
    origin.account().issueCredential(strangerKey.publicKey(), "user-2");

    // The viewer's token goes with the viewer's key. Signing with the fixture's default key would
    // fail as another device's proof.
    auto fetchRoute = [&] {
        return authorised(viewer.accessToken, "GET", "/v1/direct/hosts/" + host.deviceId, {}, {}, {}, {}, {},
                          &viewerKey);
    };
    EXPECT_EQ(fetchRoute().status, 404);
    EXPECT_EQ(json(fetchRoute()).find("error")->asString(), "host_unavailable");
    EXPECT_EQ(origin.account().presence(host.deviceId), "offline");
    // The path says "self", so the host is identified by its credential. Publishing the route is
    // also what turns its presence from offline to online.
    EXPECT_EQ(authorised(host.accessToken, "PUT", "/v1/direct/hosts/self",
                         "{\"hostToken\":\"h\",\"room\":\"r\",\"viewerToken\":\"v\"}")
                  .status,
              200);
    EXPECT_EQ(origin.account().presence(host.deviceId), "online");
    auto route = json(fetchRoute());
    EXPECT_EQ(route.find("room")->asString(), "r");
    // The viewer is given the viewerToken from the published body, not the hostToken.
    EXPECT_EQ(route.find("token")->asString(), "v");
    // The key was not part of the published body; it comes from the host's registered credential.
    EXPECT_EQ(route.find("hostKey")->asString(), base64Encode(key.publicKey()));

    // The host asks, under its own credential, whether the owner of a given public key may view
    // it.
    auto check = [&](const Crypto::Ed25519PrivateKey& k) {
        return authorised(host.accessToken, "POST", "/v1/direct/hosts/self/check",
                          "{\"viewerKey\":\"" + base64Encode(k.publicKey()) + "\"}")
            .status;
    };
    EXPECT_EQ(check(viewerKey), 200);
    EXPECT_EQ(check(strangerKey), 403);
    origin.account().revokeDevice(host.deviceId);
    // Revoking overrides the published route: presence becomes disabled and does not fall back to
    // offline.
    EXPECT_EQ(origin.account().presence(host.deviceId), "disabled");
}
