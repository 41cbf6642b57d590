#pragma once
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Kaldrevian/Protocol/ZorvikStreamTCPCandidate.h"

namespace Kaldrevian {

enum class ZorvikStreamTransport { tcp, webRTC, udp };

constexpr auto wireRawValues(ZorvikStreamTransport) {
    using T = ZorvikStreamTransport;
    return std::array{std::pair{T::tcp, std::string_view("tcp")}, std::pair{T::webRTC, std::string_view("webRTC")},
                      std::pair{T::udp, std::string_view("udp")}};
}

// What the host publishes before any stream message flows.
struct ZorvikStreamOffer {
    UUID id;
    std::vector<std::string> addresses; // host's local-network addresses, at most 8
    std::uint16_t port = 0;
    Bytes serverFingerprint; // 32-byte key pin
    std::string trackID;
    ZorvikStreamTransport transport = ZorvikStreamTransport::webRTC;
    std::optional<UUID> relayID;
    std::optional<bool> deliveryFeedback;
    std::optional<bool> directOnly;
    std::optional<std::vector<ZorvikStreamTCPCandidate>> tcpCandidates;
    std::optional<ZorvikStreamNATStatus> natStatus;
    std::optional<std::int64_t> frameTimingVersion;
    std::optional<std::int64_t> s2DeadlineVersion;

    static auto wireFields() {
        using O = ZorvikStreamOffer;
        using Wire::field;
        return std::tuple{field("id", &O::id),
                          field("addresses", &O::addresses),
                          field("port", &O::port),
                          field("serverFingerprint", &O::serverFingerprint),
                          field("trackID", &O::trackID),
                          field("transport", &O::transport),
                          field("relayID", &O::relayID),
                          field("deliveryFeedback", &O::deliveryFeedback),
                          field("directOnly", &O::directOnly),
                          field("tcpCandidates", &O::tcpCandidates),
                          field("natStatus", &O::natStatus),
                          field("frameTimingVersion", &O::frameTimingVersion),
                          field("s2DeadlineVersion", &O::s2DeadlineVersion)};
    }
    ZORVIK_WIRE_RECORD(ZorvikStreamOffer)

    // The viewer's acceptance check.
    bool isValid() const;
    // The id as the first exchange and the UDP hello carry it (lower case, 36 bytes).
    std::string idText() const;
};

} // namespace Kaldrevian
