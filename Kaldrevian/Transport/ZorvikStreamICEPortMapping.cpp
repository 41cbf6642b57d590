/*
 * Asks the router to map the UDP ports of private host candidates and turns each public answer
 * into a server-reflexive line to publish. Adding a line parses it, finds the interface that holds
 * its address and starts a lease; the lease's reply is published only if the entry that asked is
 * still in place. Each entry holds its own lease, so taking an entry out goes together with
 * cancelling that lease. Callbacks hold weak pointers to their owner, so the mapping and the
 * system lease must be held by a shared_ptr before they are used.
 */
#include "Kaldrevian/Transport/ZorvikStreamICEPortMapping.h"
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include <arpa/inet.h>
#include <charconv>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace Kaldrevian {

namespace {

// A run of blanks is one separator, and blanks at either end give no field.
std::vector<std::string> splitFields(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

// The whole text must be digits, and from_chars reports a value too large for T: as uint16_t,
// 65535 passes and 65536 gives nothing.
template <class T> std::optional<T> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Each shift keeps only the network prefix: 8 bits for 10/8, 12 bits for 172.16/12 (0xAC1 covers
// 172.16 to 172.31) and 16 bits for 192.168/16.
bool isPrivateIPv4(std::uint32_t a) { return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace

std::string dottedIPv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

bool isPublicIPv4(std::uint32_t address) { return isPublicAddress(dottedIPv4(address)); }

// Built from the four fields that Key's equality compares, so equal keys hash alike; a missing mid
// counts as a fixed 7.
std::size_t ZorvikStreamICEMapCandidate::KeyHash::operator()(const Key& k) const noexcept {
    std::size_t h = std::hash<std::uint32_t>{}(k.address);
    h = h * 31 + k.port;
    h = h * 31 + (k.mid ? std::hash<std::string>{}(*k.mid) : 7);
    return h * 31 + std::size_t(k.line);
}

std::optional<ZorvikStreamICEMapCandidate> ZorvikStreamICEMapCandidate::parse(std::string_view line, const std::optional<std::string>& mid,
                                                                               std::int32_t lineIndex) {
    if (lineIndex < 0 || line.size() > maximumLineBytes || line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    auto f = splitFields(line);
    // Eight fixed fields come first and then name and value pairs, so the total is even. This
    // check also keeps f[0] to f[7] in range below.
    if (f.size() < 8 || f.size() % 2 != 0) return std::nullopt;
    // "candidate:" has 10 characters, so a longer field has a foundation after it, which
    // serverReflexiveLine reads from position 10.
    if (f[0].rfind("candidate:", 0) != 0 || f[0].size() <= 10) return std::nullopt;
    if (f[1] != "1" || !equalsIgnoringCase(f[2], "udp")) return std::nullopt;
    if (!decimal<std::uint32_t>(f[3])) return std::nullopt;
    auto address = parseCanonicalIPv4(f[4]);
    if (!address || !isPrivateIPv4(*address)) return std::nullopt;
    auto port = decimal<std::uint16_t>(f[5]);
    if (!port || *port == 0) return std::nullopt;
    if (f[6] != "typ" || f[7] != "host") return std::nullopt;
    ZorvikStreamICEMapCandidate c;
    c.key = {*address, *port, mid, lineIndex};
    // The text and fields take part in the candidate's equality, so a line with the same key but
    // another extension is a different candidate to add and remove.
    c.sdp = std::string(line);
    c.fields = std::move(f);
    return c;
}

std::optional<std::string> ZorvikStreamICEMapCandidate::ufrag() const {
    // Stepping by two from the first pair looks at names only, so a value that happens to read
    // "ufrag" is not taken for the name.
    for (std::size_t i = 8; i + 1 < fields.size(); i += 2)
        if (fields[i] == "ufrag") return fields[i + 1];
    return std::nullopt;
}

std::optional<std::string> ZorvikStreamICEMapCandidate::serverReflexiveLine(std::uint32_t externalAddress, std::uint16_t externalPort) const {
    if (!isPublicIPv4(externalAddress) || externalPort == 0 || fields.size() < 8) return std::nullopt;
    auto priority = decimal<std::uint32_t>(fields[3]);
    if (!priority) return std::nullopt;
    // With "vm" in front, 30 characters keep the new foundation within the 32 that ICE allows.
    std::string foundation = fields[0].substr(10, foundationLimit);
    // The base puts type preference 100 in the top byte, and the low 24 bits come from the host
    // candidate: 2122260223 keeps 8331007 and becomes 1686052607. The mask also keeps the sum
    // within 32 bits.
    std::string out = "candidate:vm" + foundation + " 1 udp " + std::to_string(serverReflexivePriorityBase + (*priority & 0xFFFFFF)) + " " +
                      dottedIPv4(externalAddress) + " " + std::to_string(externalPort) + " typ srflx raddr " + fields[4] + " rport " + fields[5];
    for (std::size_t i = 8; i + 1 < fields.size(); i += 2) {
        const auto& name = fields[i];
        if (name == "generation" || name == "ufrag" || name == "network-id" || name == "network-cost") out += " " + name + " " + fields[i + 1];
    }
    return out;
}

// ---- System lease ----

ZorvikStreamSystemICEMapLease::ZorvikStreamSystemICEMapLease(ZorvikStreamPortMappingService service) : service_(std::move(service)) {}

ZorvikStreamSystemICEMapLease::~ZorvikStreamSystemICEMapLease() { cancel(); }

// With reply cleared, replied ignores answers that still arrive; dropping reference lets go of the
// service's request. A second call changes nothing more.
void ZorvikStreamSystemICEMapLease::cancel() {
    timeout.cancel();
    timeout = {};
    reply = nullptr;
    reference.reset();
}

void ZorvikStreamSystemICEMapLease::start(std::uint16_t p, std::uint32_t interface, Reply r) {
    // Ends an earlier request first, so a lease holds one request at a time.
    cancel();
    port = p;
    interfaceIndex = interface;
    reply = std::move(r);
    Platform::Net::PortMapping::Request request;
    request.protocol = Platform::Net::PortMapping::udp;
    request.internalPort = p;
    request.externalPort = 0;
    request.lifetime = ZorvikStreamNATMapping::leaseSeconds;
    request.interfaceIndex = interface;
    // The lease owns the request and the timer, so a strong pointer in their callbacks could keep
    // it alive through itself.
    std::weak_ptr<ZorvikStreamSystemICEMapLease> weak = weak_from_this();
    if (service_)
        reference = service_(request, [](std::function<void()> f) { Platform::MainActor::post(std::move(f)); },
                             [weak](const Platform::Net::PortMappingReply& answer) {
                                 if (auto self = weak.lock()) self->replied(answer);
                             });
    // No service, or no handle from it, ends the start here: no timer is set and the callback is
    // dropped uncalled.
    if (!reference) {
        cancel();
        return;
    }
    timeout = Platform::MainActor::after(timeoutDelay, [weak] {
        if (auto self = weak.lock()) self->cancel();
    });
}

void ZorvikStreamSystemICEMapLease::replied(const Platform::Net::PortMappingReply& a) {
    // An error does not end the lease: before the first usable answer the timer decides, and after
    // it the lease simply carries on.
    if (!reply || a.error != 0) return;
    // Interface 0 in an answer matches any, and the protocol is tested as a bit because an answer
    // may name several. An answer for something else ends the lease.
    if ((a.interfaceIndex != 0 && a.interfaceIndex != interfaceIndex) || !(a.protocol & Platform::Net::PortMapping::udp) || a.internalPort != port) {
        cancel();
        return;
    }
    if (a.externalPort != 0 && a.lifetime != 0 && isPublicIPv4(a.externalAddress)) {
        timeout.cancel();
        timeout = {};
        // The callback may lead to cancel, which clears reply, so a copy is what runs.
        auto r = reply;
        r(a.externalAddress, a.externalPort);
    }
}

// ---- Mapping ----

ZorvikStreamICEPortMapping::ZorvikStreamICEPortMapping(Publish p) : publish(std::move(p)) {}

ZorvikStreamICEPortMapping::~ZorvikStreamICEPortMapping() { stop(); }

std::optional<std::uint32_t> ZorvikStreamICEPortMapping::systemInterfaceForAddress(std::uint32_t address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::uint32_t> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is checked before
        // the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) != address) continue;
        // Index 0 means the name could not be resolved, and the search goes on. A hit ends the
        // loop by its condition, not by a return, so the list is still freed.
        if (unsigned index = ::if_nametoindex(i->ifa_name); index != 0) found = index;
    }
    ::freeifaddrs(list);
    return found;
}

void ZorvikStreamICEPortMapping::add(std::string_view line, const std::optional<std::string>& mid, std::int32_t lineIndex) {
    auto candidate = ZorvikStreamICEMapCandidate::parse(line, mid, lineIndex);
    if (!candidate) return;
    auto interface = interfaceForAddress ? interfaceForAddress(candidate->key.address) : std::nullopt;
    if (!interface) return;
    auto it = entries.find(candidate->key);
    // The same line on the same interface keeps its entry and lease, even if that lease has timed
    // out, so repeated calls do not ask the router again.
    if (it != entries.end() && it->second.candidate == *candidate && it->second.interfaceIndex == *interface) return;
    // The limit holds back new keys only; a known key may still be replaced when four entries
    // exist.
    if (it == entries.end() && entries.size() >= maximumEntries) return;
    if (it != entries.end()) {
        // The lease is copied out because erase destroys the entry, and the entry goes first so
        // that a cancel sees the map without it.
        auto lease = it->second.lease;
        entries.erase(it);
        if (lease) lease->cancel();
    }
    Entry entry{Platform::UUID::random(), *candidate, *interface, makeLease(), std::nullopt};
    // Token and lease are copied before the entry is moved into the map, and the entry is in the
    // map before start, so that even an immediate reply would find it.
    auto token = entry.token;
    auto lease = entry.lease;
    entries.emplace(candidate->key, std::move(entry));
    std::weak_ptr<ZorvikStreamICEPortMapping> weak = weak_from_this();
    lease->start(candidate->key.port, *interface, [weak, c = *candidate, token](std::uint32_t address, std::uint16_t port) {
        if (auto self = weak.lock()) self->leaseReplied(address, port, c, token);
    });
}

void ZorvikStreamICEPortMapping::leaseReplied(std::uint32_t externalAddress, std::uint16_t externalPort, const ZorvikStreamICEMapCandidate& candidate,
                                              const Platform::UUID& token) {
    auto it = entries.find(candidate.key);
    // The key alone is not enough: an entry replaced under the same key has a new token, so a late
    // reply from the old lease stops here.
    if (it == entries.end() || it->second.token != token) return;
    auto interface = interfaceForAddress ? interfaceForAddress(candidate.key.address) : std::nullopt;
    if (!interface || *interface != it->second.interfaceIndex) return;
    auto line = candidate.serverReflexiveLine(externalAddress, externalPort);
    // A renewal with the same address and port builds the same line and is not published twice.
    if (!line || it->second.published == line) return;
    // Stored before the call, and the iterator is not used after it, as publish may change the
    // entries.
    it->second.published = *line;
    if (publish) publish(*line, candidate.key.mid, candidate.key.line);
}

void ZorvikStreamICEPortMapping::remove(std::string_view line, const std::optional<std::string>& mid, std::int32_t lineIndex) {
    auto candidate = ZorvikStreamICEMapCandidate::parse(line, mid, lineIndex);
    if (!candidate) return;
    auto it = entries.find(candidate->key);
    if (it == entries.end() || !(it->second.candidate == *candidate)) return;
    auto lease = it->second.lease;
    entries.erase(it);
    if (lease) lease->cancel();
}

void ZorvikStreamICEPortMapping::refresh() {
    // Leases are cancelled after the walk, so that nothing a cancel sets off can disturb the
    // iterator.
    std::vector<std::shared_ptr<ZorvikStreamICEMapLease>> ended;
    for (auto it = entries.begin(); it != entries.end();) {
        auto interface = interfaceForAddress ? interfaceForAddress(it->first.address) : std::nullopt;
        if (!interface || *interface != it->second.interfaceIndex) {
            ended.push_back(it->second.lease);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& lease : ended)
        if (lease) lease->cancel();
}

void ZorvikStreamICEPortMapping::stop() {
    auto all = std::move(entries);
    // A moved-from map has no specified content, so it is cleared before the first cancel runs.
    entries.clear();
    for (auto& [_, e] : all)
        if (e.lease) e.lease->cancel();
}

} // namespace Kaldrevian
