/*
 * Bridges the engine's direct-connection interfaces to Platform::Net's carriers and works out
 * which local addresses a host can offer. The network side calls in from its own threads, so each
 * carrier is started with an executor that goes through a shared gate to the stream's queue;
 * closing the gate cuts that path for all of them at once. Dialing and listening build their
 * parameters in one place, make a Net object and wrap it in an adapter that translates states,
 * errors and endpoints. Accepted connections get the same adapter and the listener's gate. Address
 * selection is separate: it reads the interfaces, classifies each link through sysfs or the
 * kernel, and filters the result.
 */
#include "Kaldrevian/Stream/ZorvikStreamDirectCarriers.h"
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Platform/Core/Log.h"
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <net/if_arp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kaldrevian {

namespace Net = Platform::Net;
using Platform::Log;

// The lock is held across async(), not just the null check, so close() cannot return while another
// thread is still using the queue pointer. The mutex is not recursive: this relies on async()
// enqueuing the work rather than running it inline, since the work may post again.
void ZorvikStreamQueueGate::post(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    if (queue_) queue_->async(std::move(work));
}

// On a closed gate nothing is scheduled, and the caller still gets a callable function that does
// nothing.
std::function<void()> ZorvikStreamQueueGate::after(double seconds, std::function<void()> work) {
    std::uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        if (!queue_) return [] {};
        id = queue_->after(seconds, std::move(work));
    }
    // Holding the gate itself lets the canceller outlive every other owner. The queue is checked
    // again because the gate may have closed since the timer was set.
    return [self = shared_from_this(), id] {
        std::lock_guard guard(self->mutex_);
        if (self->queue_) self->queue_->cancel(id);
    };
}

// Once this returns, no thread reaches the queue through the gate, so the queue may then be
// destroyed. Work already handed to the queue is not withdrawn.
void ZorvikStreamQueueGate::close() {
    std::lock_guard guard(mutex_);
    queue_ = nullptr;
}

// Needs a gate owned by a shared_ptr; shared_from_this() throws otherwise. The same holds for
// after() and mappingQueue().
Net::Executor ZorvikStreamQueueGate::executor() {
    // The gate lives as long as any carrier that posts through it.
    return [self = shared_from_this()](std::function<void()> work) { self->post(std::move(work)); };
}

ZorvikStreamMappingQueue ZorvikStreamQueueGate::mappingQueue() {
    ZorvikStreamMappingQueue q;
    q.async = [self = shared_from_this()](std::function<void()> work) { self->post(std::move(work)); };
    q.after = [self = shared_from_this()](std::chrono::milliseconds delay, std::function<void()> work) {
        // The gate counts in fractional seconds, so 250 ms is passed on as 0.25.
        return self->after(std::chrono::duration<double>(delay).count(), std::move(work));
    };
    return q;
}

namespace ZorvikStreamDirectCarriers {

namespace {

using State = ZorvikStreamDirectConnection::State;

State mapState(Net::DirectConnection::State s) {
    switch (s) {
    case Net::DirectConnection::State::preparing: return State::preparing;
    case Net::DirectConnection::State::ready: return State::ready;
    case Net::DirectConnection::State::failed: return State::failed;
    case Net::DirectConnection::State::cancelled: return State::cancelled;
    }
    // Reached only by a value outside the enumerators; it counts as failed so that it can't pass
    // for a usable connection.
    return State::failed;
}

class Connection final : public ZorvikStreamDirectConnection {
public:
    Connection(std::shared_ptr<Net::DirectConnection> c, std::shared_ptr<ZorvikStreamQueueGate> g)
        : carrier_(std::move(c)), gate_(std::move(g)) {}
    // The handler goes first, so the cancel below isn't reported to an owner that is letting go of
    // this object.
    ~Connection() override {
        carrier_->setStateHandler(nullptr);
        carrier_->cancel();
    }

    void send(std::shared_ptr<const Bytes> message, std::function<void(std::optional<ZorvikStreamWriteError>)> completion) override {
        Net::DirectConnection::SendCompletion done;
        // An empty completion must stay empty: wrapped, it would look callable to the carrier and
        // throw bad_function_call when run. The captured gate stays alive until the completion is
        // released.
        if (completion)
            done = [completion = std::move(completion), gate = gate_](std::optional<std::string> error) {
                completion(error ? std::optional<ZorvikStreamWriteError>(ZorvikStreamWriteError{*error}) : std::nullopt);
            };
        carrier_->send(std::move(message), std::move(done));
    }
    void clearStateHandler() override { carrier_->setStateHandler(nullptr); }
    void cancel() override { carrier_->cancel(); }
    void setStateHandler(std::function<void(State)> handler) override {
        // Clearing is passed through as null for the same reason as in send(): a wrapper around an
        // empty handler would throw on the first state change.
        if (!handler) return carrier_->setStateHandler(nullptr);
        // The carrier's error text is dropped here; the engine's handler learns the state alone.
        carrier_->setStateHandler([handler = std::move(handler), gate = gate_](Net::DirectConnection::State s, const std::optional<std::string>&) {
            handler(mapState(s));
        });
    }
    void start() override { carrier_->start(gate_->executor()); }
    std::optional<std::string> applicationProtocol() const override { return carrier_->applicationProtocol(); }
    std::optional<Endpoint> remoteEndpoint() const override {
        auto e = carrier_->remoteEndpoint();
        if (!e) return std::nullopt;
        return Endpoint{e->host, e->port};
    }
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
        // Wrapped without a null check, so the completion must be callable.
        carrier_->receive(minimum, maximum, [completion = std::move(completion), gate = gate_](auto bytes, bool eof, auto error) {
            completion(std::move(bytes), eof, std::move(error));
        });
    }
    void receiveMessage(DatagramCompletion completion) override {
        carrier_->receiveMessage([completion = std::move(completion), gate = gate_](auto datagram, auto error) {
            completion(std::move(datagram), std::move(error));
        });
    }

private:
    std::shared_ptr<Net::DirectConnection> carrier_;
    std::shared_ptr<ZorvikStreamQueueGate> gate_;
};

class Listener final : public ZorvikStreamDirectListener {
public:
    Listener(std::shared_ptr<Net::DirectListener> l, std::shared_ptr<ZorvikStreamQueueGate> g) : carrier_(std::move(l)), gate_(std::move(g)) {}
    // Both handlers are cleared before the cancel, so neither a state nor a late connection
    // reaches the departing owner.
    ~Listener() override {
        carrier_->setStateHandler(nullptr);
        carrier_->setNewConnectionHandler(nullptr);
        carrier_->cancel();
    }
    void cancel() override { carrier_->cancel(); }
    void stopAdmitting() override { carrier_->stopAdmitting(); }
    void setStateHandler(std::function<void(State)> handler) override {
        if (!handler) return carrier_->setStateHandler(nullptr);
        carrier_->setStateHandler([handler = std::move(handler), gate = gate_](Net::DirectListener::State s, const std::optional<std::string>&) {
            switch (s) {
            case Net::DirectListener::State::ready: return handler(State::ready);
            case Net::DirectListener::State::failed: return handler(State::failed);
            case Net::DirectListener::State::cancelled: return handler(State::cancelled);
            }
        });
    }
    void setNewConnectionHandler(std::function<void(std::shared_ptr<ZorvikStreamDirectConnection>)> handler) override {
        if (!handler) return carrier_->setNewConnectionHandler(nullptr);
        // Each accepted connection shares the listener's gate, so closing that gate silences them
        // together. It is handed over unstarted, leaving the handler time to set a state handler
        // first.
        carrier_->setNewConnectionHandler([handler = std::move(handler), gate = gate_](std::shared_ptr<Net::DirectConnection> c) {
            handler(adapt(std::move(c), gate));
        });
    }
    void start() override { carrier_->start(gate_->executor()); }
    std::optional<std::uint16_t> port() const override { return carrier_->port(); }

private:
    std::shared_ptr<Net::DirectListener> carrier_;
    std::shared_ptr<ZorvikStreamQueueGate> gate_;
};

} // namespace

Net::DirectParameters parameters(bool udp, Platform::TLS::Connection::Role role, const ZorvikStreamTLSIdentity& identity, Bytes peerPin,
                                 bool checkApplicationProtocol) {
    Net::DirectParameters p(identity.connectionOptions(role, std::move(peerPin), checkApplicationProtocol));
    p.protocol = udp ? Net::DirectParameters::Protocol::dtlsOverUDP : Net::DirectParameters::Protocol::tlsOverTCP;
    // Copied once, not linked: a caller that later changes connectionTimeout must set
    // security.timeout too if both are to agree.
    p.security.timeout = p.connectionTimeout;
    return p;
}

std::shared_ptr<ZorvikStreamDirectConnection> adapt(std::shared_ptr<Net::DirectConnection> connection,
                                                    std::shared_ptr<ZorvikStreamQueueGate> gate) {
    return std::make_shared<Connection>(std::move(connection), std::move(gate));
}

std::shared_ptr<ZorvikStreamDirectConnection> dial(const ZorvikStreamTCPCandidate& candidate, bool udp, const ZorvikStreamTLSIdentity& identity,
                                                   ByteView serverPin, std::shared_ptr<ZorvikStreamQueueGate> gate) {
    static const Log log("com.telvorani.kaldrevian.agent", "ZorvikStreamTransport");
    // Checked before any connection object exists, so a refused address causes no network traffic.
    if (!isDirectDialable(candidate.address)) {
        log.notice("zorvikStream_candidate_refused", {Log::priv("address", candidate.address), Log::pub("reason", "address setting")});
        return nullptr;
    }
    auto p = parameters(udp, Platform::TLS::Connection::Role::client, identity, Bytes(serverPin.begin(), serverPin.end()), false);
    // A failing connect() also ends in null, so callers have one result to check for both kinds of
    // refusal. Exceptions from building the parameters above are outside the try and do propagate.
    try {
        return adapt(Net::DirectConnection::connect({candidate.address, candidate.port}, std::move(p)), std::move(gate));
    } catch (const std::exception& e) {
        log.notice("zorvikStream_candidate_refused", {Log::priv("address", candidate.address), Log::pub("reason", std::string(e.what()))});
        return nullptr;
    }
}

std::shared_ptr<ZorvikStreamDirectListener> listen(bool udp, const ZorvikStreamTLSIdentity& identity, ByteView clientPin,
                                                   std::shared_ptr<ZorvikStreamQueueGate> gate) {
    // Every viewer would be refused without a pin: a listener that can admit
    // nobody opens no port (which the router could map to the internet).
    if (clientPin.size() != 32) throw Platform::TLS::TLSError("direct_no_client_pin");
    auto p = parameters(udp, Platform::TLS::Connection::Role::server, identity, Bytes(clientPin.begin(), clientPin.end()), true);
    // The listener is returned idle; handlers are set before start(), which supplies the executor.
    return std::make_shared<Listener>(Net::DirectListener::make(std::move(p)), std::move(gate));
}

} // namespace ZorvikStreamDirectCarriers

namespace ZorvikStreamLocalAddresses {

std::vector<Interface> systemInterfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        // getifaddrs lists one entry per address, and an interface without one can appear with a
        // null pointer.
        if (!i->ifa_addr) continue;
        Interface entry;
        entry.name = i->ifa_name ? i->ifa_name : "";
        entry.up = (i->ifa_flags & IFF_UP) != 0;
        entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        int family = i->ifa_addr->sa_family;
        // Other families, such as packet sockets, stay in the list as 0 with no address text, and
        // select() skips them.
        entry.family = family == AF_INET ? 4 : family == AF_INET6 ? 6 : 0;
        if (entry.family) {
            char host[1025] = {};
            socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            // On failure the address stays empty, which select() also skips.
            if (::getnameinfo(i->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) entry.address = host;
        }
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

namespace {

// What sysfs would tell of a link, asked of the kernel in this process's own
// network namespace: a namespace made without its own sysfs mount (unshare -n)
// shows the outer namespace's links under /sys/class/net, not its own.
struct LinkFacts {
    bool physical = false, ethernet = false;
};
std::optional<LinkFacts> kernelLink(const std::string& name) {
    // IFNAMSIZ includes the terminating null: with its value of 16, a 15-character name fits and a
    // 16-character one is refused. The zeroed request supplies the terminator after the memcpy.
    if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
    // The socket carries no traffic; it only gives the ioctls a descriptor in this network
    // namespace.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    std::optional<LinkFacts> facts;
    if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
        LinkFacts f;
        const auto hardware = request.ifr_hwaddr.sa_family; // shares its place with ifr_data
        ethtool_drvinfo info{};
        info.cmd = ETHTOOL_GDRVINFO;
        request.ifr_data = reinterpret_cast<char*>(&info);
        // A driver that doesn't answer is no failure: the link then counts as not physical, and
        // its hardware type alone decides whether it is Ethernet.
        const bool known = ::ioctl(fd, SIOCETHTOOL, &request) == 0;
        const std::string driver = known ? std::string(info.driver, strnlen(info.driver, sizeof info.driver)) : "";
        // A veth with driver "veth" and an empty bus_info is not physical but is Ethernet, so only
        // a private address on it counts. A bridge is accepted by its driver name, whatever its
        // bus_info says.
        f.physical = known && (info.bus_info[0] != '\0' || driver == "bridge");
        // TAP devices report the Ethernet hardware type too, so the driver name has to rule them
        // out.
        f.ethernet = hardware == ARPHRD_ETHER && driver != "tun";
        facts = f;
    }
    ::close(fd);
    return facts;
}

} // namespace

std::vector<std::string> select(const std::vector<Interface>& interfaces, const std::string& sysfsRoot) {
    std::vector<std::string> out;
    // Added by hand because the loop below skips loopback interfaces.
    if (directAddressScope() == DirectAddressScope::loopback) out.push_back("127.0.0.1");
    for (auto& i : interfaces) {
        if (!i.up || i.loopback || i.family == 0 || i.address.empty()) continue;
        // Physical network devices and bridges count with any usable address.
        // Other Ethernet links (veth, macvlan: containers, network namespaces)
        // count with a private one; tunnels and VPNs (TUN/TAP, WireGuard, PPP)
        // never do.
        std::error_code ec;
        std::filesystem::path base = std::filesystem::path(sysfsRoot) / i.name;
        std::optional<LinkFacts> facts;
        // The error_code overloads don't throw; a path that can't be examined counts as absent and
        // the kernel is asked instead.
        if (std::filesystem::exists(base, ec)) {
            LinkFacts f;
            f.physical = std::filesystem::exists(base / "device", ec) || std::filesystem::exists(base / "bridge", ec);
            std::ifstream typeFile(base / "type");
            int type = -1;
            // Type 1 is ARPHRD_ETHER, the value kernelLink() compares with, and tun_flags exists
            // only for TUN/TAP links. A missing or unreadable type leaves the link non-Ethernet.
            f.ethernet = (typeFile >> type) && type == 1 && !std::filesystem::exists(base / "tun_flags", ec);
            facts = f;
        } else facts = kernelLink(i.name);
        if (!facts) continue;
        if (facts->physical) {
            // Even a physical link is skipped when its address is neither private nor public by
            // these two checks.
            if (!isPrivateNetworkAddress(i.address) && !isPublicNetworkAddress(i.address)) continue;
        } else if (!facts->ethernet || !isPrivateNetworkAddress(i.address)) continue;
        if (std::find(out.begin(), out.end(), i.address) != out.end()) continue;
        out.push_back(i.address);
    }
    if (out.size() > 15) out.resize(15);
    return out;
}

std::vector<std::string> system() { return select(systemInterfaces()); }

} // namespace ZorvikStreamLocalAddresses

} // namespace Kaldrevian
