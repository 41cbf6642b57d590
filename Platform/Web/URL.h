#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Web {

// An absolute URL split into its RFC 3986 components. Parsing is strict
// about the parts the system checks (scheme, authority, path) and keeps the
// rest as written.
struct URL {
    std::string scheme;                  // lower-cased
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;     // without brackets for IPv6
    std::optional<int> port;
    std::string path;                    // as written, may be empty
    std::optional<std::string> query;    // without "?"
    std::optional<std::string> fragment; // without "#"

    // Nothing for text that is not an absolute URL (no scheme, bad port,
    // spaces or control characters).
    static std::optional<URL> parse(std::string_view text);
    std::string absoluteString() const;
    // The port to connect to: the explicit one, else 443 for https/wss, 80 for http/ws.
    int effectivePort() const;
    // host[:port] as the Host header carries it.
    std::string authority() const;
    // path + "?" + query, "/" when the path is empty.
    std::string target() const;
    bool operator==(const URL&) const = default;
};

} // namespace Platform::Web
