#pragma once
#include "Platform/Web/HTTPSClient.h"
#include "testing/TestCA.h"
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Web { class HTTPSServer; }

namespace Testing {

// A rooms service on an ephemeral loopback port over real TLS, with a
// certificate from a CA made for the test. It keeps rooms, relays signals
// between the host and viewer tokens, answers presence and approval calls,
// and records every request. Tests can script the answer of a path.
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
    };
    struct Room {
        std::string hostToken;
        std::string viewerToken;
        std::vector<std::string> toViewer, toHost; // relayed packets; the cursor is the index + 1
    };

    RoomsFixture();
    ~RoomsFixture();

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
    // Direct access to the room table (under the fixture's lock).
    void addRoom(const std::string& id, Room room);
    std::optional<Room> room(const std::string& id) const;

private:
    struct Reply {
        int status;
        std::string body;
    };
    Reply handle(const Recorded& r);

    TestCA ca_;
    mutable std::mutex lock_;
    std::vector<Recorded> requests_;
    std::vector<std::pair<std::pair<std::string, std::string>, Scripted>> scripts_;
    std::map<std::string, Room> rooms_;
    std::unique_ptr<Platform::Web::HTTPSServer> server_;
};

} // namespace Testing
