#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Web/HTTPSServer.h"
#include "testing/ServiceOrigin.h"
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Testing {

// A code service on a ServiceOrigin (paths under "/direct" and without it):
// host registration with a permanent code, viewer connects that make a room
// in the origin's rooms fixture, and the hosts' request sockets and polls.
// It records every request and every ping (with the time of the installed
// clock), and a test may script replies and drive the sockets. Made after
// its origin and ended before it; the origin stops serving when it ends.
class CodeServiceFixture {
public:
    using Socket = Platform::Web::HTTPSServer::Socket;
    struct Recorded {
        std::string method;
        std::string path;  // without the query
        std::string query;
        Platform::Web::Headers headers;
        std::string body;
        double continuousSeconds = 0; // the installed clock when it arrived
        std::optional<std::string> header(std::string_view name) const;
    };
    struct Scripted {
        int status = 200;
        std::string body = "{}";
        int times = -1; // -1: every matching request
    };
    // One pending request as the host sees it.
    struct Pending {
        std::string id;
        std::string token; // the host's side of the room
        std::string viewerKey; // base64 as posted
        std::int64_t expiresAt = 0;
    };
    struct Ping {
        std::string hostID;
        double continuousSeconds = 0;
    };

    explicit CodeServiceFixture(ServiceOrigin& origin);
    ~CodeServiceFixture();
    CodeServiceFixture(const CodeServiceFixture&) = delete;
    CodeServiceFixture& operator=(const CodeServiceFixture&) = delete;

    std::vector<Recorded> requests() const;
    void clearRequests();
    // Answers this method and path (as sent, "/direct" included) with the reply;
    // a GET of a request socket's path refuses its upgrades so.
    void script(const std::string& method, const std::string& path, Scripted reply);
    void clearScripts();
    // Connects to this host answer "platform":"windows".
    void markWindows(const std::string& hostID);
    // The code given to a host, once registered.
    std::optional<std::string> codeOf(const std::string& hostID) const;
    // Requests listed to the host now (unexpired, room not deleted).
    std::vector<Pending> pending(const std::string& hostID) const;
    // Lists that changed since they were last sent go to the sockets again
    // (also done on every request the fixture serves).
    void refresh();

    // Request sockets.
    size_t openSocketCount() const;
    void sendText(const std::string& hostID, const std::string& text);
    void sendBinary(const std::string& hostID, Platform::Bytes data);
    // Closes every open socket with the code.
    void closeSockets(int code);
    // While stopped the host's sockets read nothing at all, so their pings go unanswered.
    void stopReading(const std::string& hostID, bool stopped);
    std::vector<Ping> pings() const;
    std::vector<std::optional<int>> closeCodes() const; // as the clients closed

private:
    struct HostEntry {
        std::string token;
        std::string hostKey;
        std::string code;
        bool windows = false;
        std::vector<Pending> requests;
        std::string lastSent; // the list last sent to its sockets
    };
    struct OpenSocket {
        std::shared_ptr<Socket> socket;
        std::string hostID;
    };
    using ServerRequest = Platform::Web::HTTPSServer::ServerRequest;
    using ServerResponse = Platform::Web::HTTPSServer::ServerResponse;

    ServerResponse handle(const ServerRequest& req);
    // The host id of ".../code-hosts/<id>/requests" with a matching token, or the refusal status.
    int authorizeRequests(const Recorded& r, std::string& hostID) const;
    std::string listText(const std::string& hostID) const; // under lock_
    void prune();                                         // under lock_
    void pushChanges();                                   // under lock_

    ServiceOrigin& origin_;
    mutable std::mutex lock_;
    std::vector<Recorded> requests_;
    std::vector<std::pair<std::pair<std::string, std::string>, Scripted>> scripts_;
    std::map<std::string, HostEntry> hosts_;
    std::set<std::string> windowsHosts_;
    std::vector<OpenSocket> sockets_;
    std::vector<Ping> pings_;
    std::vector<std::optional<int>> closeCodes_;
};

} // namespace Testing
