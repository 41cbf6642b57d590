#pragma once
// A home router's UPnP side on 127.0.0.1: an SSDP socket that records each
// search and answers with scripted replies, and a plain HTTP/1.1 server (one
// request per connection) with a scripted description and a SOAP control
// endpoint over a port table. Both run on ephemeral ports and stop with
// their owner. Every request is recorded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Testing {

class FakeIGD {
public:
    struct Reply {
        std::chrono::milliseconds delay{0};
        std::string text; // the whole datagram
    };
    struct Description {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers; // extra headers (a Location for a 3xx)
        std::string body;
    };
    struct Entry {
        std::string client, internalPort = "22", description, enabled = "1";
    };
    struct HTTPRequest {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers; // as received, in order
        std::string body;
        std::string header(const std::string& name) const;
    };

    FakeIGD(); // throws std::runtime_error
    ~FakeIGD();
    FakeIGD(const FakeIGD&) = delete;
    FakeIGD& operator=(const FakeIGD&) = delete;

    std::uint16_t ssdpPort() const { return ssdpPort_; }
    std::uint16_t httpPort() const { return httpPort_; }

    // The search datagrams received, byte for byte.
    std::vector<std::string> searches() const;
    void setReplies(std::vector<Reply> replies);
    void setDescription(Description d);
    // A description in the usual form: devices (their UDNs, the last one
    // innermost) and services (type, control URL) inside the first device.
    static std::string descriptionXML(const std::vector<std::string>& udns,
                                      const std::vector<std::pair<std::string, std::string>>& services);

    // SOAP scripting.
    void setExternalAddress(std::string address);
    // The next n probes find a foreign entry on whatever port they ask.
    void setTakenProbes(int n);
    // Error codes for the next AddPortMapping requests ("" accepts).
    void setAddErrors(std::deque<std::string> codes);
    // The NewEnabled text the table reports for its entries.
    void setReportedEnabled(std::string text);
    void putEntry(int port, Entry entry);
    std::map<int, Entry> table() const;

    std::vector<HTTPRequest> requests() const;
    // The order of things: "SOAP <action>" for every control request, and
    // whatever the test notes (its hand-overs).
    void note(std::string event);
    std::vector<std::string> events() const;

private:
    void runSSDP();
    void runHTTP();
    void serve(int fd);
    std::string answerSOAP(const HTTPRequest& r, int& status);

    mutable std::mutex mutex_;
    int udp_ = -1, tcp_ = -1;
    std::uint16_t ssdpPort_ = 0, httpPort_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::string> searches_;
    std::vector<Reply> replies_;
    Description description_;
    std::string externalAddress_ = "93.184.216.34";
    int takenProbes_ = 0;
    std::deque<std::string> addErrors_;
    std::string enabled_ = "1";
    std::map<int, Entry> table_;
    std::vector<HTTPRequest> requests_;
    std::vector<std::string> events_;
    std::thread ssdpThread_, httpThread_;
};

} // namespace Testing
