#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Json.h"
#include "Platform/Web/HTTPSServer.h"
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Testing {

// Lifetimes of issued tokens, in seconds.
struct CredentialLifetimes {
    std::int64_t access = 900;
    std::int64_t refresh = 30 * 86'400;
};

// A stateful account service for tests, served by a ServiceOrigin over real
// TLS on loopback. It keeps users, devices, tokens and browser sign-ins,
// verifies the device proof of every authorised and signed request, serves
// the directory web socket, and records every request. A test drives the
// sign-in, the presence and the directory, and may script any reply.
class AccountFixture {
public:
    using ServerRequest = Platform::Web::HTTPSServer::ServerRequest;
    using ServerResponse = Platform::Web::HTTPSServer::ServerResponse;
    using Responder = Platform::Web::HTTPSServer::Responder;

    // Verdicts of the device proof as recorded.
    static constexpr const char* proofNotChecked = "not_checked";
    static constexpr const char* proofValid = "valid";

    struct Recorded {
        std::string method;
        std::string path;  // without the query
        std::string query; // without "?"
        Platform::Web::Headers headers;
        std::string body;  // the bytes as received
        std::string proof = proofNotChecked; // "valid" or the reason it was refused
        double time = 0;   // Unix seconds on the fixture's clock
        std::optional<std::string> header(std::string_view name) const;
    };
    struct Scripted {
        int status = 200;
        Platform::Web::Headers headers;
        std::string body = "{}";
        int times = -1;    // -1: every matching request
        bool hold = false; // answered by releaseHeld()
        bool drop = false; // the connection ends without an answer
    };
    using Lifetimes = CredentialLifetimes;
    struct Route {
        std::string room, hostToken, viewerToken;
    };
    struct Device {
        std::string id; // SHA-256 hex of the public key
        std::string userId;
        std::string name;
        std::string platform = "linux";
        Platform::Bytes publicKey;
        std::int64_t unattended = 0;
        std::optional<std::int64_t> lastSeenAt;
        std::optional<std::string> presence; // set by the test; else derived
        bool revoked = false;
        std::optional<Route> route;
        std::optional<std::string> wallpaperDigest; // SHA-256 hex of the uploaded JPEG
    };
    struct Credential {
        std::string accessToken, refreshToken, deviceId, userId;
        std::int64_t expiresAt = 0, refreshExpiresAt = 0;
        std::string json; // as the service sends it (keys as written)
    };
    struct ClientFrame {
        std::string data;
        bool binary = false;
        double time = 0;
    };

    // origin: the base URL the fixture is served under ("https://127.0.0.1:<port>").
    explicit AccountFixture(std::function<std::string()> origin);
    ~AccountFixture();

    // The clock the fixture reads (a virtual-time test gives its own).
    void setClock(std::shared_ptr<Platform::Clock> clock);
    std::int64_t now() const; // Unix seconds, truncated

    // What the ServiceOrigin dispatches here.
    void serve(const ServerRequest& req, Responder reply);
    Platform::Web::HTTPSServer::WebSocketHandlers webSocketHandlers();

    // Requests.
    std::vector<Recorded> requests() const;
    std::vector<Recorded> requests(const std::string& method, const std::string& path) const;
    void clearRequests();
    void script(const std::string& method, const std::string& path, Scripted reply);
    void releaseHeld();
    // Only the request held first; later ones stay held.
    void releaseFirstHeld();
    size_t heldCount() const;
    // Replies written with snake-case keys (authorizationURL stays as it is).
    void setSnakeCaseReplies(bool on);
    void setHealth(Platform::Json::Value reply);
    void setDirectoryVersion(std::optional<std::int64_t> version);
    // The status of POST /v1/connection-failures or /v1/usage (200 unless set).
    void setUploadStatus(const std::string& path, int status);
    // What GET /v1/operations answers an operator (a default snapshot
    // observed now until set) and what POST /v1/operations/ticket answers
    // (a fresh 64-digit ticket each time until set). Non-operators get
    // "operator_not_authorized" (403) from both.
    void setOperationsSnapshot(Platform::Json::Value snapshot);
    void setOperationsTicket(std::optional<std::string> ticket);

    // Accounts and devices.
    std::string addDevice(const std::string& userId, Platform::ByteView publicKey, const std::string& name,
                          const std::string& platform = "linux");
    Credential issueCredential(Platform::ByteView publicKey, const std::string& userId, Lifetimes lifetimes = {});
    // Every credential issued so far (sign-ins, refreshes, the test's own).
    std::vector<Credential> issuedCredentials() const;
    void setAccessLifetime(std::int64_t seconds);
    std::optional<Device> device(const std::string& id) const;
    std::vector<Device> devices(const std::string& userId) const;
    void revokeDevice(const std::string& id);
    // The host route a device published, as its PUT /v1/direct/hosts/self does.
    void setRoute(const std::string& id, Route route);
    void setPresence(const std::string& id, std::optional<std::string> presence);
    // The device's "unattended" (1: its Windows sessions are accepted at once).
    void setUnattended(const std::string& id, std::int64_t unattended);
    void setOperator(const std::string& userId, bool on);
    // The presence the directory and snapshots report for a device.
    std::string presence(const std::string& id) const;

    // Browser sign-in.
    void approveLogin(const std::string& session, const std::string& userId);
    void denyLogin(const std::string& session);
    void expireLogin(const std::string& session);
    void setLoginState(const std::string& session, const std::string& state);
    void approveEverySignInAs(std::optional<std::string> userId);
    std::vector<std::string> loginSessions() const; // ids in start order
    std::optional<std::string> loginState(const std::string& session) const;

    // Directory web socket.
    size_t directorySocketCount() const;
    // A new snapshot (sequence + 1) of the user's devices to each of its sockets.
    void pushSnapshot(const std::string& userId);
    // Raw text to every directory socket, as a text or binary frame.
    void pushRaw(const std::string& text, bool binary = false);
    void sendFailure(const std::string& reason, std::optional<double> retryAfter = std::nullopt);
    void closeDirectorySockets(int code, const std::string& reason);
    // Refuses later upgrades with this whole response; nothing accepts again.
    void refuseUpgrades(std::optional<ServerResponse> response);
    // No snapshot and no heartbeat reply while silent.
    void setSilent(bool on);
    // Off: no snapshot is sent unless the test pushes one.
    void setAutomaticSnapshots(bool on);
    std::vector<ClientFrame> directoryFrames() const;
    // The close code of each directory socket the client closed, in order.
    std::vector<std::optional<int>> directoryCloseCodes() const;
    // A snapshot message as the service writes it.
    std::string snapshotText(const std::string& userId, const std::string& subscriptionId, std::int64_t sequence,
                             std::int64_t expiresAt) const;
    Platform::Json::Value deviceJSON(const Device& d) const;

    // ---- Windows sessions of the account route ----
    struct WindowsSession {
        std::string id; // the viewer's requestId, lower case
        std::string userId, deviceId;
        std::string state = "pending";
        std::int64_t expiresAt = 0;
        std::optional<int> refuseStatus;
        bool silent = false;
        std::vector<std::shared_ptr<Platform::Web::HTTPSServer::Socket>> sockets;
        std::function<void(const std::string&)> host; // texts from the viewer
        std::vector<std::string> viewerTexts;
        std::vector<std::shared_ptr<Platform::Web::HTTPSServer::Socket>> closing; // closed by the service, not yet gone
        std::vector<std::optional<int>> closeCodes; // of each signal socket as it closed
    };
    void acceptWindowsSession(const std::string& id);
    void setWindowsSessionState(const std::string& id, const std::string& state);
    // Ends the session's signal sockets: with a close frame (1000) or by dropping the connection.
    void dropWindowsSignal(const std::string& id, bool withCloseFrame);
    // Later upgrades of the session's signal socket are refused with this status (none: accepted again).
    void refuseWindowsSignal(const std::string& id, std::optional<int> status);
    // The session's signal sockets read nothing from now on, so pings stay unanswered.
    void silenceWindowsPings(const std::string& id);
    // The host side of the relay: texts the viewer sends go to onViewerText
    // (on the server thread); sendToWindowsViewer sends to its open sockets.
    void attachWindowsHost(const std::string& id, std::function<void(const std::string&)> onViewerText);
    void sendToWindowsViewer(const std::string& id, const std::string& text);
    // Changes every Windows session answer before it is sent (tests of the viewer's checks).
    void editWindowsSessionReplies(std::function<void(Platform::Json::Value&)> edit);
    std::optional<WindowsSession> windowsSession(const std::string& id) const;
    std::vector<std::string> windowsSessionIds() const;
    size_t windowsSignalSocketCount(const std::string& id) const;
    // The host side each new Windows session gets (called under the fixture's
    // lock: it must not call the fixture; the function it returns may).
    void setWindowsHosts(std::function<std::function<void(const std::string&)>(const std::string& id)> factory);
    // New Windows sessions are "accepted" at once (as for an unattended PC).
    void setWindowsSessionAutoAccept(bool on);

private:
    struct Token {
        std::string deviceId;
        std::int64_t expiresAt = 0;
        bool used = false; // refresh tokens
    };
    struct Challenge {
        std::string nonce;
        std::int64_t expiresAt = 0;
        bool used = false;
    };
    struct LoginSession {
        std::string id;
        Platform::Bytes publicKey;
        std::string name;
        std::string state = "waiting";
        std::int64_t expiresAt = 0;
        std::string userId;
        bool completed = false;
    };
    struct DirectorySocket {
        std::shared_ptr<Platform::Web::HTTPSServer::Socket> socket;
        std::string deviceId, userId, subscriptionId;
        std::int64_t sequence = 0, expiresAt = 0;
    };
    struct Reply {
        int status = 200;
        std::string body = "{}";
        Platform::Web::Headers headers;
    };
    struct Authorised {
        std::optional<Reply> refusal;
        std::string deviceId;
    };

    Reply route(Recorded& r);
    Authorised authorise(Recorded& r, bool allowExpired);
    std::string verifyProof(const Recorded& r, Platform::ByteView publicKey);
    Credential issueLocked(const std::string& deviceId, const std::string& userId, Lifetimes lifetimes);
    std::string registerLocked(const std::string& userId, Platform::ByteView publicKey, const std::string& name,
                               const std::string& platform);
    void revokeLocked(const std::string& deviceId);
    std::string presenceLocked(const Device& d) const;
    std::string snapshotTextLocked(const std::string& userId, const std::string& subscriptionId,
                                   std::int64_t sequence, std::int64_t expiresAt) const;
    void pushSnapshotLocked(const std::string& userId);
    std::string replyText(const Platform::Json::Value& v) const;
    std::string loginPage(const std::string& session) const;
    double nowExact() const;

    std::function<std::string()> origin_;
    mutable std::mutex lock_;
    std::shared_ptr<Platform::Clock> clock_;
    std::vector<Recorded> requests_;
    std::vector<std::pair<std::pair<std::string, std::string>, Scripted>> scripts_;
    std::vector<std::pair<Responder, ServerResponse>> held_;
    bool snakeCase_ = false;
    Platform::Json::Value health_;
    std::optional<std::int64_t> directoryVersion_ = 1;
    std::map<std::string, int> uploadStatus_;
    std::optional<Platform::Json::Value> operationsSnapshot_;
    std::optional<std::string> operationsTicket_;
    std::int64_t accessLifetime_ = 900;

    std::map<std::string, Device> devices_;
    std::map<std::string, Token> accessTokens_, refreshTokens_;
    std::vector<Credential> issued_;
    std::set<std::string> nonces_;
    std::set<std::string> operators_;
    std::map<std::string, Challenge> challenges_;
    std::map<std::string, LoginSession> logins_;
    std::vector<std::string> loginOrder_;
    std::optional<std::string> approveAll_;

    std::vector<DirectorySocket> directory_;
    std::vector<ClientFrame> frames_;
    std::vector<std::optional<int>> closeCodes_;
    std::optional<ServerResponse> refuseUpgrades_;
    bool silent_ = false, automatic_ = true;
    Platform::Json::Value windowsSessionJSONLocked(const WindowsSession& s) const;
    std::map<std::string, WindowsSession> windowsSessions_;
    std::vector<std::string> windowsOrder_;
    std::function<void(Platform::Json::Value&)> windowsEdit_;
    std::function<std::function<void(const std::string&)>(const std::string&)> windowsHosts_;
    bool windowsAutoAccept_ = false;
};

} // namespace Testing
