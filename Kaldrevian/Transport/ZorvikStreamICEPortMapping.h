#pragma once
#include "Kaldrevian/Transport/ZorvikStreamNATMapping.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/UUID.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Kaldrevian {

// A gathered host candidate on a private IPv4 address that the router may map.
struct ZorvikStreamICEMapCandidate {
    struct Key {
        std::uint32_t address = 0; // first octet most significant
        std::uint16_t port = 0;
        std::optional<std::string> mid;
        std::int32_t line = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };

    Key key;
    std::string sdp;
    std::vector<std::string> fields;
    bool operator==(const ZorvikStreamICEMapCandidate&) const = default;

    static constexpr std::size_t maximumLineBytes = 4096;
    static constexpr std::size_t foundationLimit = 30;
    static constexpr std::uint32_t serverReflexivePriorityBase = 1677721600; // 0x64000000

    static std::optional<ZorvikStreamICEMapCandidate> parse(std::string_view line, const std::optional<std::string>& mid, std::int32_t lineIndex);
    std::optional<std::string> ufrag() const;
    // The srflx line for the router's answer; nothing for a non-public address or port 0.
    std::optional<std::string> serverReflexiveLine(std::uint32_t externalAddress, std::uint16_t externalPort) const;
};

// The router answer's public test: the one address filter, on the dotted text.
bool isPublicIPv4(std::uint32_t address);
std::string dottedIPv4(std::uint32_t address);

class ZorvikStreamICEMapLease {
public:
    using Reply = std::function<void(std::uint32_t externalAddress, std::uint16_t externalPort)>;
    virtual ~ZorvikStreamICEMapLease() = default;
    virtual void start(std::uint16_t port, std::uint32_t interfaceIndex, Reply reply) = 0;
    virtual void cancel() = 0;
};

// A UDP lease over the port-mapping service, on the main actor: given up
// silently after 8 s without a usable answer; later answers (renewals, a new
// public address) reply again.
class ZorvikStreamSystemICEMapLease : public ZorvikStreamICEMapLease, public std::enable_shared_from_this<ZorvikStreamSystemICEMapLease> {
public:
    static constexpr std::chrono::milliseconds timeoutDelay{8000};
    explicit ZorvikStreamSystemICEMapLease(ZorvikStreamPortMappingService service = systemPortMappingService());
    ~ZorvikStreamSystemICEMapLease() override;
    void start(std::uint16_t port, std::uint32_t interfaceIndex, Reply reply) override;
    void cancel() override;

    std::shared_ptr<void> reference;
    Platform::TimerHandle timeout;
    Reply reply;
    std::uint16_t port = 0;
    std::uint32_t interfaceIndex = 0;

private:
    void replied(const Platform::Net::PortMappingReply& answer);
    ZorvikStreamPortMappingService service_;
};

// Maps the UDP ports of up to four host candidates on the router and
// publishes a server-reflexive line for each public answer. Main actor only.
class ZorvikStreamICEPortMapping : public std::enable_shared_from_this<ZorvikStreamICEPortMapping> {
public:
    using Publish = std::function<void(const std::string& line, const std::optional<std::string>& mid, std::int32_t lineIndex)>;
    struct Entry {
        Platform::UUID token;
        ZorvikStreamICEMapCandidate candidate;
        std::uint32_t interfaceIndex = 0;
        std::shared_ptr<ZorvikStreamICEMapLease> lease;
        std::optional<std::string> published;
    };
    static constexpr std::size_t maximumEntries = 4;

    explicit ZorvikStreamICEPortMapping(Publish publish);
    ~ZorvikStreamICEPortMapping();

    void add(std::string_view line, const std::optional<std::string>& mid, std::int32_t lineIndex);
    void remove(std::string_view line, const std::optional<std::string>& mid, std::int32_t lineIndex);
    void refresh();
    void stop();

    // The up, non-loopback interface that holds this IPv4 address.
    static std::optional<std::uint32_t> systemInterfaceForAddress(std::uint32_t address);

    std::unordered_map<ZorvikStreamICEMapCandidate::Key, Entry, ZorvikStreamICEMapCandidate::KeyHash> entries;
    std::function<std::optional<std::uint32_t>(std::uint32_t)> interfaceForAddress = systemInterfaceForAddress;
    std::function<std::shared_ptr<ZorvikStreamICEMapLease>()> makeLease = [] { return std::make_shared<ZorvikStreamSystemICEMapLease>(); };
    Publish publish;

private:
    void leaseReplied(std::uint32_t externalAddress, std::uint16_t externalPort, const ZorvikStreamICEMapCandidate& candidate, const Platform::UUID& token);
};

} // namespace Kaldrevian
