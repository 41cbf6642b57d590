#pragma once
// The relay rooms of the Windows pairing-code route, for tests: GET
// "rooms/<room>/state", the web socket "rooms/<room>/signal?transport=windows-v1"
// relaying text frames between the viewer and the room's host side, and
// DELETE "rooms/<room>", each checking "Authorization: Bearer <token>". It is
// served on its own loopback port (base "") and can be mounted on a
// ServiceOrigin (base "/direct"). Requests are recorded with their headers;
// nothing is printed.
#include "Platform/Web/HTTPSServer.h"
#include "testing/TestCA.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Testing {

class WindowsRoomFixture {
public:
    struct Recorded {
        std::string method, path, query;
        Platform::Web::Headers headers;
        std::optional<std::string> header(std::string_view name) const;
    };
    struct StateAnswer {
        int status = 200;
        std::string body;
        Platform::Web::Headers headers;
    };

    WindowsRoomFixture();
    ~WindowsRoomFixture();

    std::string baseURL() const; // "https://127.0.0.1:<port>"
    std::uint16_t port() const;
    Platform::Web::TLSTrust trust() const;
    const std::string& caPEM() const { return ca_.certificatePEM(); }

    void addRoom(const std::string& room, const std::string& token);
    void acceptWindowsRoom(const std::string& room) { setWindowsRoomState(room, "accepted"); }
    void setWindowsRoomState(const std::string& room, const std::string& state);
    // The next state requests of the room get this answer instead.
    void scriptState(const std::string& room, std::optional<StateAnswer> answer);
    // Texts the viewer sends reach the host side (on the server thread, outside the lock).
    void setHost(const std::string& room, std::function<void(const std::string&)> onViewerText);
    void sendToSockets(const std::string& room, const std::string& text);
    // Told of each authorised state request of the room (on the server thread, outside the lock).
    void setPolled(const std::string& room, std::function<void()> onPolled);
    size_t socketCount(const std::string& room) const;
    bool roomExists(const std::string& room) const;
    // The close code of each signal socket of the room as it closed, kept after the room ends.
    std::vector<std::optional<int>> closeCodes(const std::string& room) const;
    std::vector<Recorded> requests() const;

    // For a ServiceOrigin mount.
    void serve(const Platform::Web::HTTPSServer::ServerRequest& req, Platform::Web::HTTPSServer::Responder reply);
    Platform::Web::HTTPSServer::WebSocketHandlers webSockets();

private:
    struct Room {
        std::string token, state = "pending";
        std::optional<StateAnswer> scripted;
        std::function<void(const std::string&)> host;
        std::function<void()> polled;
        std::vector<std::shared_ptr<Platform::Web::HTTPSServer::Socket>> sockets;
    };
    Recorded record(const Platform::Web::HTTPSServer::ServerRequest& req);
    // The room a path names ("…/rooms/<room>[/rest]") and the rest.
    static std::optional<std::pair<std::string, std::string>> roomPath(const std::string& path);
    bool authorised(const Room& room, const Recorded& r) const;

    TestCA ca_;
    mutable std::mutex lock_;
    std::map<std::string, Room> rooms_;
    std::vector<Recorded> requests_;
    std::map<std::shared_ptr<Platform::Web::HTTPSServer::Socket>, std::string> socketRooms_;
    std::map<std::string, std::vector<std::optional<int>>> closeCodes_;
    std::unique_ptr<Platform::Web::HTTPSServer> server_;
};

} // namespace Testing
