#pragma once
// The router client of reboot recovery: a UPnP IGD port mapping from a random
// high external TCP port to this computer's SSH port 22, made and removed on
// the router that is the IPv4 default gateway, and only on a private network.
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Task.h"
#include "Platform/Web/HTTPSClient.h"
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kaldrevian {

// One forwarding made on the router; kept by the controller so that it can be
// checked and removed later.
struct RebootRouterMapping {
    std::string descriptionURL;
    std::string routerID;
    std::string controlURL;
    std::string service;
    std::int64_t externalPort = 0;
    std::string internalAddress;
    std::string label;
    std::string publicAddress;

    static auto wireFields() {
        using M = RebootRouterMapping;
        using Wire::field;
        return std::tuple{field("descriptionURL", &M::descriptionURL), field("routerID", &M::routerID),
                          field("controlURL", &M::controlURL), field("service", &M::service),
                          field("externalPort", &M::externalPort), field("internalAddress", &M::internalAddress),
                          field("label", &M::label), field("publicAddress", &M::publicAddress)};
    }
    ZORVIK_WIRE_RECORD(RebootRouterMapping)
};

// Where the client finds its network: the default gateway and this
// computer's address on it, where the search goes, and where a connection to
// a host and port is made. Tests put the router on loopback without changing
// a byte of what is sent.
class RouterNetwork {
public:
    virtual ~RouterNetwork() = default;
    // (router address, internal address); none without a default route or address.
    virtual std::optional<std::pair<std::string, std::string>> addresses();
    virtual std::pair<std::string, std::uint16_t> searchDestination() { return {"239.255.255.250", 1900}; }
    virtual std::pair<std::string, int> connectAddress(const std::string& host, int port) { return {host, port}; }
    static std::shared_ptr<RouterNetwork> system();
};

// Takes each record before the request that may make its forwarding.
class RouterMappingKeeper {
public:
    virtual ~RouterMappingKeeper() = default;
    virtual void keepRouterMapping(const RebootRouterMapping& mapping) = 0;
};

namespace RebootRecoveryRouter {

using Values = std::map<std::string, std::string>;
using Arguments = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* acceptedServices[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
inline constexpr char searchRequest[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";

// Failures are RebootRecoveryFailure router, except the HTTP client's own
// transport errors and cancellation.
Platform::Task<RebootRouterMapping> createMapping(std::string label, std::weak_ptr<RouterMappingKeeper> controller,
                                                  std::shared_ptr<RouterNetwork> network = RouterNetwork::system());
Platform::Task<void> removeMapping(RebootRouterMapping mapping, std::shared_ptr<RouterNetwork> network = RouterNetwork::system());

// The steps, for their tests.
std::pair<std::string, std::string> currentNetwork(RouterNetwork& network);
bool isPrivateIPv4(std::string_view text);
bool isRouterURL(std::string_view url, std::string_view router);
std::string discoverGateway(RouterNetwork& network, const std::string& router); // blocks up to about 6 s
Platform::Task<Values> fetchXML(Platform::Web::Request request, std::shared_ptr<RouterNetwork> network);
Platform::Task<Values> callAction(std::shared_ptr<RouterNetwork> network, const RebootRouterMapping& mapping,
                                  const std::string& action, const Arguments& arguments);
std::string soapBody(const std::string& service, const std::string& action, const Arguments& arguments);
std::optional<std::string> resolveURL(const std::string& base, const std::string& reference);
// The values of one document, as the router's descriptions and answers are read.
std::optional<Values> readRouterXML(std::string_view document);

} // namespace RebootRecoveryRouter
} // namespace Kaldrevian
