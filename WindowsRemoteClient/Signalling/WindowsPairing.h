#pragma once
// The pairing link a Windows PC shows: "zorvik-windows://pair/" and the
// base64 of a JSON document naming the PC's private address, port, the TLS
// pre-shared key and the PC's public key. The link and the key are secrets:
// nothing here logs them or puts them into an error text.
#include "WindowsRemoteClient/Protocol/Errors.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace WindowsRemoteClient {

inline constexpr std::string_view kPairingLinkPrefix = "zorvik-windows://pair/";
inline constexpr std::size_t kPairingLinkMaximumBytes = 2048;

struct WindowsPairing {
    std::int64_t version = 0;
    std::string platform;
    std::string address;
    std::uint16_t port = 0;
    std::string key; // as written in the link
    Bytes publicKey;

    // Throws PairingError::invalid for every refusal, never saying which rule failed.
    static WindowsPairing parse(std::string_view text);

    static auto wireFields() {
        using P = WindowsPairing;
        using Wire::field;
        return std::tuple{field("version", &P::version), field("platform", &P::platform), field("address", &P::address),
                          field("port", &P::port), field("key", &P::key), field("publicKey", &P::publicKey)};
    }
    WINDOWS_WIRE_RECORD(WindowsPairing)
};

// The key rule: every Unicode white-space character removed, lower-cased,
// exactly 32 ASCII hexadecimal digits; the normalised digits, else nothing.
std::optional<std::string> normalizedPairingKey(std::string_view text);
// The address rule: a dotted IPv4 literal in 10/8, 172.16/12, 192.168/16 or
// 169.254/16 (leading zeros allowed, signs refused).
bool isPairingAddress(std::string_view text);
// The link for a pairing, as a PC would show it.
std::string pairingLink(const WindowsPairing& pairing);

} // namespace WindowsRemoteClient
