#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include <functional>

// Where a viewer may reach a direct stream listener, and how the router's
// port mapping went.
namespace Kaldrevian {

struct ZorvikStreamTCPCandidate {
    enum class Kind { local, publicAddress, natMapping };

    std::string address; // numeric IPv4 or IPv6 text
    std::uint16_t port = 0;
    Kind kind = Kind::local;

    static auto wireFields() {
        using C = ZorvikStreamTCPCandidate;
        return std::tuple{Wire::field("address", &C::address), Wire::field("port", &C::port), Wire::field("kind", &C::kind)};
    }
    ZORVIK_WIRE_RECORD(ZorvikStreamTCPCandidate)
};

constexpr auto wireRawValues(ZorvikStreamTCPCandidate::Kind) {
    using K = ZorvikStreamTCPCandidate::Kind;
    return std::array{std::pair{K::local, std::string_view("local")},
                      std::pair{K::publicAddress, std::string_view("publicAddress")},
                      std::pair{K::natMapping, std::string_view("natMapping")}};
}

enum class ZorvikStreamNATStatus { pending, mapped, unavailable, doubleNAT, noPublicAddress };

constexpr auto wireRawValues(ZorvikStreamNATStatus) {
    using S = ZorvikStreamNATStatus;
    return std::array{std::pair{S::pending, std::string_view("pending")},
                      std::pair{S::mapped, std::string_view("mapped")},
                      std::pair{S::unavailable, std::string_view("unavailable")},
                      std::pair{S::doubleNAT, std::string_view("doubleNAT")},
                      std::pair{S::noPublicAddress, std::string_view("noPublicAddress")}};
}

// The localized text that explains a status to the user.
std::string message(ZorvikStreamNATStatus status);

} // namespace Kaldrevian

template <> struct std::hash<Kaldrevian::ZorvikStreamTCPCandidate> {
    size_t operator()(const Kaldrevian::ZorvikStreamTCPCandidate& c) const noexcept {
        size_t h = std::hash<std::string>{}(c.address);
        h = h * 31 + c.port;
        return h * 31 + size_t(c.kind);
    }
};
