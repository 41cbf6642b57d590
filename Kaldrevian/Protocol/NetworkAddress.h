#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

// Pure text tests on addresses and ICE candidates for the direct stream paths.
namespace Kaldrevian {

// Private or link-local IPv4 (10/8, 172.16/12, 192.168/16, 169.254/16) in
// canonical dotted form, or a unique-local IPv6 text (fc00::/7, no zone).
bool isLocalNetworkAddress(std::string_view text);

// A public IPv4 address, or a global-unicast IPv6 address outside 6to4,
// Teredo and documentation prefixes.
bool isPublicAddress(std::string_view text);

// The same two tests under the names the stream engine's notes use; one
// filter for the whole system.
inline bool isPrivateNetworkAddress(std::string_view text) { return isLocalNetworkAddress(text); }
inline bool isPublicNetworkAddress(std::string_view text) { return isPublicAddress(text); }

// Dotted IPv4 of four canonical decimal parts ("010", "+1" and empty parts
// refused), first octet in the most significant byte.
std::optional<std::uint32_t> parseCanonicalIPv4(std::string_view text);

// A candidate line without the leading "a=" whose type is host, srflx or prflx.
bool isDirectICECandidateLine(std::string_view line);
// Every "a=candidate:" line of the description is direct (none at all: true).
bool sdpHasOnlyDirectCandidates(std::string_view sdp);

} // namespace Kaldrevian
