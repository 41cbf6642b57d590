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

// The direct stream paths' address rules, one setting for the process. Under
// `standard` (the default) they are the two tests above. `loopback` is chosen
// explicitly by tests and the one-machine run: 127.0.0.0/8 then counts as
// private for the direct paths (offer check, route, listed as local), and
// nothing outside 127.0.0.0/8 is dialled. Nothing received from the network
// changes it.
enum class DirectAddressScope { standard, loopback };
void setDirectAddressScope(DirectAddressScope scope);
DirectAddressScope directAddressScope();
// A private-network address as the direct paths count it.
bool isDirectPrivateAddress(std::string_view text);
// Whether the direct paths may dial this address.
bool isDirectDialable(std::string_view text);
bool isLoopbackIPv4(std::string_view text);

// Dotted IPv4 of four canonical decimal parts ("010", "+1" and empty parts
// refused), first octet in the most significant byte.
std::optional<std::uint32_t> parseCanonicalIPv4(std::string_view text);

// A candidate line without the leading "a=" whose type is host, srflx or prflx.
bool isDirectICECandidateLine(std::string_view line);
// Every "a=candidate:" line of the description is direct (none at all: true).
bool sdpHasOnlyDirectCandidates(std::string_view sdp);

} // namespace Kaldrevian
