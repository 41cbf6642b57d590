#pragma once
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/HTTPSServer.h"
#include "testing/TestCA.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <thread>
#include <vector>

namespace Testing {

// A rooms service on an ephemeral loopback port over real TLS, with a
// certificate from a CA made for the test. It keeps rooms, relays signals
// between the host and viewer tokens (by long poll and over the signal web
// socket), answers presence and approval calls, relays curtain requests
// (offer, request, result wait), and records every request.
// Tests can script the answer of a path.
class RoomsFixture {
public:
    struct Recorded {
        std::string method;
        std::string path;  // without the query
        std::string query; // without "?"
        Platform::Web::Headers headers;
        std::string body;
        std::optional<std::string> header(std::string_view name) const;
    };
    struct Scripted {
        int status = 200;
        std::string body = "{}";
        int times = -1; // -1: every matching request
        bool hold = false; // the answer waits for releaseHeld()
        bool drop = false; // the connection is closed without an answer
    };
    struct Room {
        std::string hostToken;
        std::string viewerToken;
        std::vector<std::string> toViewer, toHost; // relayed packets; the cursor is the index + 1
        // Packets before these indices are no longer held (their text is
        // released): each direction keeps its newest 256 and at most 8 MiB.
        std::size_t toViewerForgotten = 0, toHostForgotten = 0;
    };

    RoomsFixture();
    // Without a server of its own: a ServiceOrigin serves it on its port.
    struct OnOrigin {};
    explicit RoomsFixture(OnOrigin);
    // The same, under a CA of the caller's.
    RoomsFixture(OnOrigin, TestCA ca);
    ~RoomsFixture();

    // What a ServiceOrigin dispatches to this fixture.
    void serve(const Platform::Web::HTTPSServer::ServerRequest& req, Platform::Web::HTTPSServer::Responder reply);
    Platform::Web::HTTPSServer::WebSocketHandlers webSocketHandlers();
    void setOriginPort(std::uint16_t port) { originPort_ = port; }
    const TestCA& ca() const { return ca_; }

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" followed by basePath.
    std::string serverURL(const std::string& basePath = "") const;
    // The trust a client needs for this server.
    Platform::Web::TLSTrust trust() const { return Platform::Web::TLSTrust::customCA(ca_.certificatePEM()); }

    std::vector<Recorded> requests() const;
    void clearRequests();
    // Answers requests with this method and path (the "/direct" prefix included
    // when the client sends it) with the scripted reply instead of the room logic.
    void script(const std::string& method, const std::string& path, Scripted reply);
    void clearScripts();
    // Lets held answers go out (also done when the fixture ends).
    void releaseHeld();
    size_t heldCount() const;
    // Direct access to the room table (under the fixture's lock).
    void addRoom(const std::string& id, Room room);
    std::optional<Room> room(const std::string& id) const;

    // Signal web sockets ("wss://127.0.0.1:<port>/rooms/<id>/signal?after=N").
    // Their upgrade requests are recorded like requests, with method "GET".
    size_t openSocketCount() const;
    std::vector<std::string> socketMessages() const; // text frames the clients sent
    std::vector<std::optional<int>> socketCloseCodes() const; // as the clients closed
    void sendToSockets(const std::string& text);
    void sendBinaryToSockets(Platform::Bytes data);
    // Closes every open socket with the code; they no longer count as open.
    void closeSockets(int code);
    // Closes and forgets the open sockets, so that only later ones count.
    void forgetSockets();
    // While paused the sockets read nothing, so their pings go unanswered.
    void pauseSocketReading(bool paused);
    // Each socket reads on until the next text frame it gets, then pauses:
    // the pause comes on the server's own thread, so no read slips in
    // between and none is missed (pausing at once could come before the
    // socket's first read). pauseSocketReading(false) resumes.
    void pauseSocketReadingAfterNextMessage();
    // A long poll with nothing new waits up to this long for a packet (as
    // the service does); zero answers at once.
    void setLongPollHold(std::chrono::milliseconds hold);

private:
    struct Reply {
        int status;
        std::string body;
        bool drop = false;
        // The signal sockets of a room that ended: closed with 4003 once the answer is out.
        std::vector<std::shared_ptr<Platform::Web::HTTPSServer::Socket>> ended;
    };
    static Platform::Web::HTTPSServer::ServerResponse response(Reply reply);
    Reply handle(const Recorded& r);
    // The room and side of a signal request, or the refusal.
    struct Side {
        std::string id;
        bool host = false;
    };
    std::variant<Side, Reply> authorize(const Recorded& r, std::vector<std::string>& parts);
    struct OpenSocket;
    void relay(const std::string& id, bool toHost, long cursor, const std::string& packet);

    TestCA ca_;
    mutable std::mutex lock_;
    std::condition_variable heldWake_;
    std::condition_variable packetWake_;
    std::chrono::milliseconds longPollHold_{0};
    bool releaseHeld_ = false;
    bool pauseAfterNextMessage_ = false;
    size_t held_ = 0;
    std::vector<Recorded> requests_;
    std::vector<std::pair<std::pair<std::string, std::string>, Scripted>> scripts_;
    std::map<std::string, Room> rooms_;
    // The curtain relay: each room's offer, requests waiting for the host's
    // next long poll, and the host's results by request id.
    std::map<std::string, std::string> curtainOffers_;
    std::map<std::string, std::vector<std::string>> curtainPending_;
    std::map<std::string, std::map<std::string, std::string>> curtainResults_;
    std::vector<std::shared_ptr<OpenSocket>> sockets_;
    std::vector<std::string> socketMessages_;
    std::vector<std::optional<int>> socketCloseCodes_;
    std::uint16_t originPort_ = 0;
    std::mutex workersLock_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_; // finished ones are joined as new ones start
    std::unique_ptr<Platform::Web::HTTPSServer> server_;
};

} // namespace Testing
