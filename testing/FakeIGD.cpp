/*
 * Plays a UPnP router on two loopback sockets, each served by its own thread. One thread records
 * search datagrams and sends back the scripted replies; the other takes a connection at a time,
 * parses the request, and sends a POST to the SOAP handler or answers any other method with the
 * scripted description. The scripts, the port table and the records are shared with the test's
 * thread under mutex_, so a script can change while the threads run. Both loops wait in short
 * polls and check stop_, which lets the destructor join them before it closes the sockets.
 */
#include "testing/FakeIGD.h"
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Testing {

namespace {
// Leaves sin_port at 0, so the kernel picks a free port, which getsockname then reads back into
// port in host byte order. The caller owns the returned descriptor.
int bound(int type, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("FakeIGD: no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("FakeIGD: cannot bind");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Waits at most ms milliseconds. A timeout, a poll error and a hangup without data all give false,
// so the loops here simply try again and look at stop_ in between.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

// Matches an element without attributes and takes its text up to the next "<". Entities stay
// encoded, and a missing element gives the same empty string as an empty one. The name goes into
// the pattern as is, so it must hold no regex characters.
std::string argument(const std::string& body, const std::string& name) {
    const std::regex r("<" + name + ">([^<]*)</" + name + ">");
    std::smatch m;
    return std::regex_search(body, m, r) ? m[1].str() : std::string();
}

// Works one character at a time, so the "&" of an entity it has just written is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string escaped(const std::string& v) {
    std::string out;
    for (char c : v) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

// The inner text is inserted as it stands, so callers must escape whatever is not meant as markup.
std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>" +
           inner + "</s:Body>\r\n</s:Envelope>\r\n";
}

// Builds the body alone; the caller sets the HTTP status to 500 beside it.
std::string fault(const std::string& code) {
    return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                    code + "</errorCode><errorDescription>error</errorDescription></UPnPError></detail></s:Fault>");
}
} // namespace

// Names compare without regard to case and the first match wins. An absent header and an empty one
// look the same to the caller.
std::string FakeIGD::HTTPRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

// Both ports are bound and stored before either thread starts and are not written again, which is
// why ssdpPort() and httpPort() read them without the lock.
FakeIGD::FakeIGD() {
    udp_ = bound(SOCK_DGRAM, ssdpPort_);
    tcp_ = bound(SOCK_STREAM, httpPort_);
    ::listen(tcp_, 16);
    ssdpThread_ = std::thread([this] { runSSDP(); });
    httpThread_ = std::thread([this] { runHTTP(); });
}

// The order matters: the threads use the descriptors until they are joined, so closing first could
// leave them polling a number that has been reused.
FakeIGD::~FakeIGD() {
    stop_ = true;
    if (ssdpThread_.joinable()) ssdpThread_.join();
    if (httpThread_.joinable()) httpThread_.join();
    ::close(udp_);
    ::close(tcp_);
}

std::vector<std::string> FakeIGD::searches() const { std::lock_guard g(mutex_); return searches_; }
// Replaces the whole script. A search already being answered goes on with the copy it took.
void FakeIGD::setReplies(std::vector<Reply> r) { std::lock_guard g(mutex_); replies_ = std::move(r); }
void FakeIGD::setDescription(Description d) { std::lock_guard g(mutex_); description_ = std::move(d); }
void FakeIGD::setExternalAddress(std::string a) { std::lock_guard g(mutex_); externalAddress_ = std::move(a); }
void FakeIGD::setTakenProbes(int n) { std::lock_guard g(mutex_); takenProbes_ = n; }
void FakeIGD::setAddErrors(std::deque<std::string> c) { std::lock_guard g(mutex_); addErrors_ = std::move(c); }
void FakeIGD::setReportedEnabled(std::string t) { std::lock_guard g(mutex_); enabled_ = std::move(t); }
// Writes the table directly, replacing an entry on the same port, and leaves no event behind as a
// SOAP request would.
void FakeIGD::putEntry(int port, Entry e) { std::lock_guard g(mutex_); table_[port] = std::move(e); }
std::map<int, FakeIGD::Entry> FakeIGD::table() const { std::lock_guard g(mutex_); return table_; }
std::vector<FakeIGD::HTTPRequest> FakeIGD::requests() const { std::lock_guard g(mutex_); return requests_; }
void FakeIGD::note(std::string e) { std::lock_guard g(mutex_); events_.push_back(std::move(e)); }
std::vector<std::string> FakeIGD::events() const { std::lock_guard g(mutex_); return events_; }

std::string FakeIGD::descriptionXML(const std::vector<std::string>& udns, const std::vector<std::pair<std::string, std::string>>& services) {
    std::string list;
    for (const auto& [type, control] : services)
        list += "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId><controlURL>" +
                control + "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>\r\n";
    std::string devices;
    // Runs from the last UDN to the first, wrapping what is built so far. For {A, B} it first
    // makes device B, then A with the service list and B inside its deviceList. With no UDNs the
    // loop does not run and the services are left out too.
    for (std::size_t i = udns.size(); i-- > 0;) {
        std::string inner = i == 0 ? "<serviceList>\r\n" + list + "</serviceList>\r\n" : std::string();
        devices = "<device>\r\n<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>\r\n<friendlyName>Router</friendlyName>\r\n<UDN>" +
                  udns[i] + "</UDN>\r\n" + inner + (devices.empty() ? "" : "<deviceList>" + devices + "</deviceList>") + "</device>\r\n";
    }
    // The first device holds the services; later ones nest inside it, so the
    // last UDN in document order is the innermost device's.
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n<specVersion><major>1</major><minor>0</minor></specVersion>\r\n" +
           devices + "</root>\r\n";
}

void FakeIGD::runSSDP() {
    char buffer[65536];
    while (!stop_) {
        if (!readable(udp_, 50)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::vector<Reply> replies;
        {
            // Takes a copy so that the delays and sends below run without the mutex; otherwise a
            // delayed reply would block every setter and getter.
            std::lock_guard g(mutex_);
            searches_.emplace_back(buffer, std::size_t(n));
            replies = replies_;
        }
        // Delays count from the arrival of the search, not from the previous reply: 100 ms and 300
        // ms go out at about 100 and 300, not 100 and 400. List order is kept, so a shorter delay
        // after a longer one is sent right behind it.
        const auto began = std::chrono::steady_clock::now();
        for (const auto& r : replies) {
            while (!stop_ && std::chrono::steady_clock::now() - began < r.delay) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (stop_) return;
            ::sendto(udp_, r.text.data(), r.text.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

void FakeIGD::runHTTP() {
    while (!stop_) {
        if (!readable(tcp_, 50)) continue;
        const int fd = ::accept(tcp_, nullptr, nullptr);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

void FakeIGD::serve(int fd) {
    std::string data;
    char buffer[8192];
    const auto began = std::chrono::steady_clock::now();
    // length stays 0 without a Content-Length header, so such a request is complete at its blank
    // line.
    std::size_t headerEnd = std::string::npos, length = 0;
    // Five seconds bound the read. If the headers are complete by then, the request is still
    // answered with as much body as came.
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(5) && !stop_) {
        // The 4 is the blank line's "\r\n\r\n". With headerEnd 120 and a length of 40, reading
        // stops once 164 bytes are there.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
        if (!readable(fd, 50)) continue;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // A client that closes early gets no answer and its request is not recorded.
        if (n <= 0) return;
        data.append(buffer, std::size_t(n));
        // Searches all data so far, not just the new piece, so a blank line split over two reads
        // is still found.
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::smatch m;
            const std::string head = data.substr(0, headerEnd);
            if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) length = std::stoul(m[1]);
        }
    }
    if (headerEnd == std::string::npos) return;
    HTTPRequest r;
    const std::string head = data.substr(0, headerEnd);
    std::size_t at = head.find("\r\n");
    const std::string first = head.substr(0, at);
    // For "GET /desc.xml HTTP/1.1" the spaces are at 3 and 13, so the target is the 9 characters
    // from 4.
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // at points to the line break before the next header line, hence the steps of 2. After the
    // last line find gives npos, which ends the loop.
    while (at != std::string::npos && at < head.size()) {
        const auto next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        at = next;
    }
    r.body = data.substr(headerEnd + 4, length);
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> extra;
    if (r.method == "POST") {
        // Called without the lock, because answerSOAP takes the same non-recursive mutex itself.
        body = answerSOAP(r, status);
    } else {
        std::lock_guard g(mutex_);
        status = description_.status;
        body = description_.body;
        extra = description_.headers;
    }
    {
        std::lock_guard g(mutex_);
        // Recorded before the response is sent, so a client that has its answer will find the
        // request in requests().
        requests_.push_back(r);
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Other") + "\r\nContent-Type: text/xml\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
    out += "\r\n" + body;
    std::size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that
        // would end the test process. A send may take only part of the data, hence the loop.
        const auto n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read to the end before the socket closes.
    for (int i = 0; i < 20 && readable(fd, 50);) {
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
}

std::string FakeIGD::answerSOAP(const HTTPRequest& r, int& status) {
    std::string action = r.header("SOAPAction");
    // Reduces a quoted "urn:…:WANIPConnection:1#AddPortMapping" to AddPortMapping; the closing
    // quote goes in the next step.
    if (const auto hash = action.find('#'); hash != std::string::npos) action = action.substr(hash + 1);
    if (!action.empty() && action.back() == '"') action.pop_back();
    // Held to the end, so the event and the table change it leads to appear to the test as one
    // step.
    std::lock_guard g(mutex_);
    events_.push_back("SOAP " + action);
    const std::string service = "urn:schemas-upnp-org:service:WANIPConnection:1";
    auto reply = [&](const std::string& inner) {
        return envelope("<u:" + action + "Response xmlns:u=\"" + service + "\">" + inner + "</u:" + action + "Response>");
    };
    // A request without this argument gives port 0, which does no harm to the actions that don't
    // use it.
    const int port = std::atoi(argument(r.body, "NewExternalPort").c_str());
    if (action == "GetExternalIPAddress") return reply("<NewExternalIPAddress>" + externalAddress_ + "</NewExternalIPAddress>");
    if (action == "GetSpecificPortMappingEntry") {
        // Comes before the table lookup: after setTakenProbes(2) two probes see the foreign client
        // whatever the port, and the third sees the table.
        if (takenProbes_ > 0) {
            --takenProbes_;
            return reply("<NewInternalPort>22</NewInternalPort><NewInternalClient>10.77.0.99</NewInternalClient><NewEnabled>1</NewEnabled>"
                         "<NewPortMappingDescription>someone</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>");
        }
        auto it = table_.find(port);
        if (it == table_.end()) { status = 500; return fault("714"); }
        // The enabled text comes from enabled_, not from the entry's own field, so one setting
        // covers the whole table.
        return reply("<NewInternalPort>" + it->second.internalPort + "</NewInternalPort><NewInternalClient>" + escaped(it->second.client) +
                     "</NewInternalClient><NewEnabled>" + enabled_ + "</NewEnabled><NewPortMappingDescription>" + escaped(it->second.description) +
                     "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>");
    }
    if (action == "AddPortMapping") {
        std::string code;
        // Each request uses up one code. With {"", "718"} the first is accepted, the second
        // refused with the table untouched, and later ones accepted.
        if (!addErrors_.empty()) { code = addErrors_.front(); addErrors_.pop_front(); }
        if (!code.empty()) { status = 500; return fault(code); }
        // The description is stored as the router read it (entities decoded).
        std::string description = argument(r.body, "NewPortMappingDescription");
        // "&amp;" is decoded last, so "&amp;lt;" ends as the text "&lt;" and not as "<".
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
            for (std::size_t p; (p = description.find(from)) != std::string::npos;) description.replace(p, from.size(), to);
        // The external port alone is the key, so a second mapping for it replaces the first.
        table_[port] = Entry{argument(r.body, "NewInternalClient"), argument(r.body, "NewInternalPort"), description, "1"};
        return reply("");
    }
    if (action == "DeletePortMapping") {
        if (!table_.erase(port)) { status = 500; return fault("714"); }
        return reply("");
    }
    status = 500;
    return fault("401");
}

} // namespace Testing
