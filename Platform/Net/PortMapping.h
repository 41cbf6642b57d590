#pragma once
// The system's NAT port-mapping service, as an own client: PCP MAP towards
// the gateway first, NAT-PMP when it answers "unsupported version"; renewal
// at half the granted lifetime while the request is held, release (lifetime
// 0) when it is cancelled. Only answers from the gateway's address and port
// that match the request are taken.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Net {

struct PortMappingReply {
    std::uint32_t interfaceIndex = 0;
    std::int32_t error = 0;
    std::uint32_t externalAddress = 0; // IPv4, first octet in the most significant byte
    std::uint32_t protocol = 0;        // PortMapping::udp or PortMapping::tcp
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0;        // seconds granted
    bool operator==(const PortMappingReply&) const = default;
};

struct PortMappingGateway {
    std::string address; // numeric IPv4
    std::uint16_t port = 5351;
    bool operator==(const PortMappingGateway&) const = default;
};

class PortMapping {
public:
    static constexpr std::uint32_t udp = 16;
    static constexpr std::uint32_t tcp = 32;
    // Error codes as the system's service reports them.
    static constexpr std::int32_t errorUnknown = -65537;
    static constexpr std::int32_t errorDoubleNAT = -65558;
    static constexpr std::int32_t errorUnsupported = -65564; // the gateway refused the mapping
    static constexpr std::int32_t errorNoRouter = -65566;    // no gateway answered

    struct Request {
        std::uint32_t protocol = tcp;
        std::uint16_t internalPort = 0;
        std::uint16_t externalPort = 0; // 0: any
        std::uint32_t lifetime = 120;
        std::uint32_t interfaceIndex = 0; // 0: the default route's gateway
    };
    using Reply = std::function<void(const PortMappingReply&)>;
    // Where replies run (the caller's queue); the request never calls a reply
    // after cancel() returned on that queue.
    using Executor = std::function<void(std::function<void()>)>;

    // Nothing when no gateway is known or no socket can be made.
    static std::shared_ptr<PortMapping> create(const Request& request, Executor executor, Reply reply);
    ~PortMapping(); // cancels
    PortMapping(const PortMapping&) = delete;
    PortMapping& operator=(const PortMapping&) = delete;
    void cancel();

    // The gateway of the default route (or of the interface's route) from rtnetlink.
    static std::optional<PortMappingGateway> routeGateway(std::uint32_t interfaceIndex);
    // Replaces route discovery for the process (tests: a fake gateway on loopback).
    static void overrideGateway(std::optional<PortMappingGateway> gateway);

    struct Impl;
    explicit PortMapping(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace Platform::Net
