#pragma once
#include "Kaldrevian/Protocol/ZorvikStreamTCPCandidate.h"
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Kaldrevian/Stream/ZorvikStreamDirect.h"
#include "Kaldrevian/Stream/ZorvikStreamQueue.h"
#include "Kaldrevian/Transport/ZorvikStreamNATMapping.h"
#include "Platform/Net/DirectConnection.h"
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kaldrevian {

// The way from the network threads onto a stream's queue; closed when the
// stream goes, after which work posted through it is dropped.
class ZorvikStreamQueueGate : public std::enable_shared_from_this<ZorvikStreamQueueGate> {
public:
    explicit ZorvikStreamQueueGate(ZorvikStreamQueue* queue) : queue_(queue) {}
    void post(std::function<void()> work);
    // Cancels with the returned function (harmless once it ran or the gate closed).
    std::function<void()> after(double seconds, std::function<void()> work);
    void close();
    Platform::Net::Executor executor();
    ZorvikStreamMappingQueue mappingQueue();

private:
    std::mutex mutex_;
    ZorvikStreamQueue* queue_;
};

// The engine's direct connections and listeners over Platform::Net's
// TLS 1.3 / DTLS 1.2 carriers, with the stream's security options.
namespace ZorvikStreamDirectCarriers {

// The options both ends use: the identity presented, the peer pinned (with
// our protocol required when `checkApplicationProtocol`), tickets and
// resumption off, no-delay, keep-alive 10 s / 2 s / 3, 5 s connection
// time-out, the interactive-video service class.
Platform::Net::DirectParameters parameters(bool udp, Platform::TLS::Connection::Role role, const ZorvikStreamTLSIdentity& identity,
                                           Bytes peerPin, bool checkApplicationProtocol);

std::shared_ptr<ZorvikStreamDirectConnection> adapt(std::shared_ptr<Platform::Net::DirectConnection> connection,
                                                    std::shared_ptr<ZorvikStreamQueueGate> gate);
// The viewer's connection to one candidate; nothing when the address
// setting refuses the address.
std::shared_ptr<ZorvikStreamDirectConnection> dial(const ZorvikStreamTCPCandidate& candidate, bool udp,
                                                   const ZorvikStreamTLSIdentity& identity, ByteView serverPin,
                                                   std::shared_ptr<ZorvikStreamQueueGate> gate);
// The host's listener on any port; throws when it cannot be opened.
std::shared_ptr<ZorvikStreamDirectListener> listen(bool udp, const ZorvikStreamTLSIdentity& identity, ByteView clientPin,
                                                   std::shared_ptr<ZorvikStreamQueueGate> gate);

} // namespace ZorvikStreamDirectCarriers

// The host's interface addresses as the direct offer lists them.
namespace ZorvikStreamLocalAddresses {

struct Interface {
    std::string name;
    bool up = false;
    bool loopback = false;
    int family = 0; // 4, 6, or 0 for any other
    std::string address; // numeric host text
};

// getifaddrs in interface order, rendered with getnameinfo(NI_NUMERICHOST);
// empty when the query fails.
std::vector<Interface> systemInterfaces();
// The list's addresses that count: up, not loopback, IPv4 or IPv6, on a
// physical network device or a bridge (sysfs `<root>/<name>/device` or
// `<root>/<name>/bridge`), private or public, or on another Ethernet link (veth,
// macvlan; not a TAP) with a private one, each once, at most 15. A link the
// sysfs does not list (a network namespace without its own sysfs) is asked of
// the kernel. Under the loopback address setting 127.0.0.1 comes first.
std::vector<std::string> select(const std::vector<Interface>& interfaces, const std::string& sysfsRoot = "/sys/class/net");
std::vector<std::string> system();

} // namespace ZorvikStreamLocalAddresses

} // namespace Kaldrevian
