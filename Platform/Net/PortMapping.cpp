#include "Platform/Net/PortMapping.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Net/IOThread.h"
#include <boost/asio.hpp>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform::Net {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

std::mutex overrideLock;
std::optional<PortMappingGateway> gatewayOverride;

// RFC 6887 and RFC 6886 wire values.
constexpr std::uint8_t pcpVersion = 2;
constexpr std::uint8_t pcpOpcodeMap = 1;
constexpr std::uint8_t pcpUnsupportedVersion = 1;
constexpr std::size_t pcpMapSize = 60;
constexpr std::uint8_t natpmpOpExternalAddress = 0;
constexpr std::uint8_t natpmpOpMapUDP = 1;
constexpr std::uint8_t natpmpOpMapTCP = 2;
constexpr std::uint16_t natpmpUnsupportedVersion = 1;
// PCP: initial retransmission 3 s, doubling up to 1024 s, never giving up
// (the caller's own time-out ends a request nobody answers).
constexpr auto pcpInitialRetransmission = 3000ms;
constexpr auto pcpMaximumRetransmission = std::chrono::milliseconds(1024000);
// NAT-PMP: 250 ms doubling, nine attempts.
constexpr auto natpmpInitialRetransmission = 250ms;
constexpr int natpmpAttempts = 9;

bool isPrivateIPv4(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1u) || (a >> 16) == (192u << 8 | 168u);
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]; }

// An IPv4 address in the IPv4-mapped IPv6 form PCP carries.
void putMapped(std::uint8_t* p, std::uint32_t v4) {
    std::memset(p, 0, 10);
    p[10] = p[11] = 0xff;
    put32(p + 12, v4);
}
std::optional<std::uint32_t> getMapped(const std::uint8_t* p) {
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p, prefix, 12) != 0) return std::nullopt;
    return get32(p + 12);
}

const Platform::Log& log() {
    static Platform::Log l("com.telvorani.kaldrevian.agent", "ZorvikStreamRTC");
    return l;
}

} // namespace

struct PortMapping::Impl : std::enable_shared_from_this<PortMapping::Impl> {
    Impl(const Request& r, Executor e, Reply reply)
        : request(r), executor(std::move(e)), reply(std::move(reply)), socket(ioContext()), retransmit(ioContext()), renew(ioContext()) {}

    Request request;
    Executor executor;
    Reply reply;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    udp::socket socket;
    asio::steady_timer retransmit;
    asio::steady_timer renew;
    udp::endpoint gateway;
    std::uint32_t clientAddress = 0;

    enum class Mode { pcp, natpmp } mode = Mode::pcp;
    std::array<std::uint8_t, 12> nonce{};
    bool stopped = false;
    std::chrono::milliseconds interval{};
    int attempts = 0;
    // NAT-PMP answers of the current round.
    std::optional<std::uint32_t> natpmpExternal;
    std::optional<PortMappingReply> natpmpMap;
    std::array<std::uint8_t, 1100> buffer{};
    udp::endpoint sender;
    std::mt19937 jitter{std::random_device{}()};

    std::uint8_t pcpProtocol() const { return request.protocol == udp ? 17 : 6; }
    std::uint8_t natpmpOp() const { return request.protocol == udp ? natpmpOpMapUDP : natpmpOpMapTCP; }

    void sendBytes(const std::uint8_t* data, std::size_t n) {
        boost::system::error_code ec;
        socket.send(asio::buffer(data, n), 0, ec);
    }

    void sendPCP(std::uint32_t lifetime) {
        std::uint8_t m[pcpMapSize] = {};
        m[0] = pcpVersion;
        m[1] = pcpOpcodeMap;
        put32(m + 4, lifetime);
        putMapped(m + 8, clientAddress);
        std::memcpy(m + 24, nonce.data(), nonce.size());
        m[36] = pcpProtocol();
        put16(m + 40, request.internalPort);
        put16(m + 42, request.externalPort);
        putMapped(m + 44, 0); // no suggested external address
        sendBytes(m, sizeof m);
    }

    void sendNATPMP(std::uint32_t lifetime) {
        if (!natpmpExternal) {
            std::uint8_t a[2] = {0, natpmpOpExternalAddress};
            sendBytes(a, sizeof a);
        }
        if (!natpmpMap) {
            std::uint8_t m[12] = {};
            m[1] = natpmpOp();
            put16(m + 4, request.internalPort);
            put16(m + 6, lifetime ? request.externalPort : 0);
            put32(m + 8, lifetime);
            sendBytes(m, sizeof m);
        }
    }

    void sendRound() {
        if (mode == Mode::pcp)
            sendPCP(request.lifetime);
        else
            sendNATPMP(request.lifetime);
    }

    // A new round of requests: first send, then retransmissions.
    void beginRound() {
        natpmpExternal.reset();
        natpmpMap.reset();
        attempts = 1;
        interval = mode == Mode::pcp ? pcpInitialRetransmission : natpmpInitialRetransmission;
        sendRound();
        armRetransmission();
    }

    void armRetransmission() {
        auto wait = interval;
        if (mode == Mode::pcp) { // RFC 6887: RT = (1 + RAND) * IRT, RAND in [-0.1, +0.1]
            std::uniform_int_distribution<int> d(-100, 100);
            wait = interval + interval * d(jitter) / 1000;
        }
        retransmit.expires_after(wait);
        retransmit.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->stopped) return;
            if (self->mode == Mode::natpmp && self->attempts >= natpmpAttempts) {
                self->deliver(self->failure(errorNoRouter));
                return;
            }
            ++self->attempts;
            self->interval = std::min(self->interval * 2, pcpMaximumRetransmission);
            self->sendRound();
            self->armRetransmission();
        });
    }

    PortMappingReply failure(std::int32_t error) const {
        PortMappingReply r;
        r.interfaceIndex = request.interfaceIndex;
        r.error = error;
        r.protocol = request.protocol;
        r.internalPort = request.internalPort;
        return r;
    }

    void deliver(PortMappingReply r) {
        executor([reply = reply, cancelled = cancelled, r] {
            if (!*cancelled) reply(r);
        });
    }

    void granted(PortMappingReply r) {
        retransmit.cancel();
        if (r.error == 0 && isPrivateIPv4(r.externalAddress)) r.error = errorDoubleNAT;
        deliver(r);
        // Renew at half the granted lifetime while the request is held.
        auto half = std::chrono::milliseconds(std::max<std::uint64_t>(1000, std::uint64_t(r.lifetime) * 500));
        renew.expires_after(half);
        renew.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->stopped) return;
            self->beginRound();
        });
    }

    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (self->stopped) return;
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                // An ICMP error for an earlier datagram; the next round retries.
                self->receive();
                return;
            }
            // A connected socket only takes the gateway's datagrams; checked
            // again so that nothing else ever becomes a mapping.
            if (self->sender == self->gateway) self->handle(self->buffer.data(), n);
            self->receive();
        });
    }

    void handle(const std::uint8_t* d, std::size_t n) {
        if (n >= 4 && d[0] == 0 && d[1] >= 128) {
            handleNATPMP(d, n);
            return;
        }
        if (mode != Mode::pcp || n < pcpMapSize || d[0] != pcpVersion || d[1] != (0x80 | pcpOpcodeMap)) return;
        if (std::memcmp(d + 24, nonce.data(), nonce.size()) != 0 || d[36] != pcpProtocol() || get16(d + 40) != request.internalPort) return;
        const std::uint8_t result = d[3];
        if (result == pcpUnsupportedVersion) {
            fallBack();
            return;
        }
        if (result != 0) {
            // Errors that a retry cannot mend are the gateway refusing; the
            // retransmissions keep asking.
            bool refused = result == 2 || result == 4 || result == 5 || result == 8 || result == 9 || result == 11;
            deliver(failure(refused ? errorUnsupported : errorUnknown));
            return;
        }
        auto external = getMapped(d + 44);
        if (!external) return;
        PortMappingReply r;
        r.interfaceIndex = request.interfaceIndex;
        r.externalAddress = *external;
        r.protocol = request.protocol;
        r.internalPort = get16(d + 40);
        r.externalPort = get16(d + 42);
        r.lifetime = get32(d + 4);
        granted(r);
    }

    void fallBack() {
        if (mode != Mode::pcp) return;
        log().info("port_mapping_natpmp");
        mode = Mode::natpmp;
        retransmit.cancel();
        beginRound();
    }

    void handleNATPMP(const std::uint8_t* d, std::size_t n) {
        const std::uint8_t op = std::uint8_t(d[1] - 128);
        const std::uint16_t result = get16(d + 2);
        if (mode == Mode::pcp) {
            // A NAT-PMP gateway answers a PCP request with "unsupported version".
            if (result == natpmpUnsupportedVersion) fallBack();
            return;
        }
        if (op == natpmpOpExternalAddress) {
            if (n < 12 || natpmpExternal) return;
            if (result != 0) {
                deliver(failure(errorUnknown));
                return;
            }
            natpmpExternal = get32(d + 8);
        } else if (op == natpmpOp()) {
            if (n < 16 || get16(d + 8) != request.internalPort || natpmpMap) return;
            if (result != 0) {
                deliver(failure(result == 2 || result == 4 || result == 5 ? errorUnsupported : errorUnknown));
                return;
            }
            PortMappingReply r;
            r.interfaceIndex = request.interfaceIndex;
            r.protocol = request.protocol;
            r.internalPort = get16(d + 8);
            r.externalPort = get16(d + 10);
            r.lifetime = get32(d + 12);
            natpmpMap = r;
        } else {
            return;
        }
        if (natpmpExternal && natpmpMap) {
            auto r = *natpmpMap;
            r.externalAddress = *natpmpExternal;
            granted(r);
        }
    }

    void stop(bool release) {
        if (stopped) return;
        stopped = true;
        retransmit.cancel();
        renew.cancel();
        if (release) {
            if (mode == Mode::pcp) {
                sendPCP(0);
            } else {
                natpmpExternal = 0; // only the mapping is released
                natpmpMap.reset();
                sendNATPMP(0);
            }
        }
        boost::system::error_code ec;
        socket.close(ec);
    }
};

PortMapping::PortMapping(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PortMapping::~PortMapping() { cancel(); }

void PortMapping::cancel() {
    if (impl_->cancelled->exchange(true)) return;
    asio::post(ioContext(), [impl = impl_] { impl->stop(true); });
}

void PortMapping::overrideGateway(std::optional<PortMappingGateway> gateway) {
    std::lock_guard l(overrideLock);
    gatewayOverride = std::move(gateway);
}

std::shared_ptr<PortMapping> PortMapping::create(const Request& request, Executor executor, Reply reply) {
    std::optional<PortMappingGateway> gw;
    {
        std::lock_guard l(overrideLock);
        gw = gatewayOverride;
    }
    if (!gw) gw = routeGateway(request.interfaceIndex);
    if (!gw || !executor || !reply) return nullptr;
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(gw->address, ec);
    if (ec) return nullptr;
    auto impl = std::make_shared<Impl>(request, std::move(executor), std::move(reply));
    impl->gateway = udp::endpoint(address, gw->port);
    impl->socket.open(udp::v4(), ec);
    if (!ec) impl->socket.connect(impl->gateway, ec);
    if (ec) return nullptr;
    impl->clientAddress = impl->socket.local_endpoint(ec).address().to_v4().to_uint();
    auto random = Platform::Crypto::randomBytes(impl->nonce.size());
    std::copy(random.begin(), random.end(), impl->nonce.begin());
    asio::post(ioContext(), [impl] {
        if (impl->stopped) return;
        impl->receive();
        impl->beginRound();
    });
    return std::make_shared<PortMapping>(impl);
}

std::optional<PortMappingGateway> PortMapping::routeGateway(std::uint32_t interfaceIndex) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        rtmsg message;
    } query{};
    query.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    query.header.nlmsg_type = RTM_GETROUTE;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.header.nlmsg_seq = 1;
    query.message.rtm_family = AF_INET;
    std::optional<PortMappingGateway> found;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd, &query, query.header.nlmsg_len, 0) > 0) {
        std::array<char, 16384> buf;
        bool done = false;
        for (int reads = 0; !done && reads < 64; ++reads) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, std::uint32_t(n)); h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type != RTM_NEWROUTE || found) continue;
                auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
                if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_table != RT_TABLE_MAIN) continue;
                std::optional<std::uint32_t> gateway;
                std::uint32_t oif = 0;
                int length = int(RTM_PAYLOAD(h));
                for (auto* a = RTM_RTA(rt); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                    if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
                        std::uint32_t v;
                        std::memcpy(&v, RTA_DATA(a), 4);
                        gateway = v;
                    } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == 4) {
                        std::memcpy(&oif, RTA_DATA(a), 4);
                    }
                }
                if (!gateway || (interfaceIndex != 0 && oif != interfaceIndex)) continue;
                char text[INET_ADDRSTRLEN] = {};
                if (::inet_ntop(AF_INET, &*gateway, text, sizeof text)) found = PortMappingGateway{text, 5351};
            }
        }
    }
    ::close(fd);
    return found;
}

} // namespace Platform::Net
