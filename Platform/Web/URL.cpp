/*
 * Splits URL text into its components and writes them back, leaving percent escapes as they are.
 * parse() cuts off the scheme, then the fragment, the query and the authority, and what remains is
 * the path; refused text gives an empty optional. From the stored parts, effectivePort(),
 * authority() and target() supply what a connection and its request line need. absoluteString()
 * joins everything again and takes its host and port from authority().
 */
#include "Platform/Web/URL.h"
#include <cctype>

namespace Platform::Web {

namespace {
// Digits and "+", "-", "." count only after the first character: "h2" passes, "2h" does not. The
// casts matter because the cctype functions are undefined for negative char values.
bool isSchemeChar(char c, bool first) {
    if (std::isalpha(static_cast<unsigned char>(c))) return true;
    return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}
} // namespace

std::optional<URL> URL::parse(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    URL u;
    for (size_t i = 0; i < colon; ++i) {
        if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
        u.scheme.push_back(char(std::tolower(static_cast<unsigned char>(text[i]))));
    }
    std::string_view rest = text.substr(colon + 1);
    // The fragment goes first because it may hold a "?": "a:b#c?d" has the fragment "c?d" and no
    // query. Cutting the query before the authority likewise keeps a "/" inside it from ending the
    // host.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        // The last "@" ends the user information, and the first ":" within it ends the user:
        // "a:b:c@h" gives user "a", password "b:c" and host "h".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view info = authority.substr(0, at);
            authority = authority.substr(at + 1);
            if (auto c = info.find(':'); c != std::string_view::npos) {
                u.user = std::string(info.substr(0, c));
                u.password = std::string(info.substr(c + 1));
            } else {
                u.user = std::string(info);
            }
        }
        std::string_view hostPart = authority, portPart;
        bool hasPort = false;
        // Brackets are handled before any search for a port colon, as the address has colons of
        // its own: "[::1]:8443" gives "::1" and "8443".
        if (authority.starts_with('[')) {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            hostPart = authority.substr(1, close - 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPort = true;
                portPart = after.substr(1);
            }
        } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
            hostPart = authority.substr(0, c);
            portPart = authority.substr(c + 1);
            hasPort = true;
        }
        // A bare colon, as in "h:", is accepted and leaves the port unset.
        if (hasPort && !portPart.empty()) {
            // Five digits keep the sum at 99999 or less, so it cannot overflow; "65536" gets
            // through here and fails the range check below.
            if (portPart.size() > 5) return std::nullopt;
            int port = 0;
            for (char c : portPart) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            u.port = port;
        }
        for (char c : hostPart)
            if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return std::nullopt;
        // Colons and brackets belong only to a bracketed IPv6 literal (no zone).
        const bool bracketed = authority.starts_with('[');
        for (char c : hostPart) {
            if (bracketed ? !(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')
                          : (c == ':' || c == '[' || c == ']'))
                return std::nullopt;
        }
        if (!hostPart.empty()) {
            std::string host;
            for (char c : hostPart) host.push_back(char(std::tolower(static_cast<unsigned char>(c))));
            u.host = std::move(host);
        }
    }
    u.path = std::string(rest);
    return u;
}

// Any scheme other than http and ws falls to 443, not just https and wss.
int URL::effectivePort() const {
    if (port) return *port;
    return (scheme == "http" || scheme == "ws") ? 80 : 443;
}

// A colon in the host marks an IPv6 address, which gets its brackets back: "::1" with port 8443
// becomes "[::1]:8443". An explicit port is written even if it is the scheme's default.
std::string URL::authority() const {
    std::string out;
    if (host) out = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

// Leaves out the fragment. An empty path with the query "a=1" gives "/?a=1".
std::string URL::target() const {
    std::string out = path.empty() ? "/" : path;
    if (query) out += "?" + *query;
    return out;
}

// Unlike target(), keeps an empty path empty. A password is written only along with a user.
std::string URL::absoluteString() const {
    std::string out = scheme + ":";
    // An empty authority is written too when the path starts with "//", so
    // the path cannot read back as an authority.
    if (host || user || port || path.starts_with("//")) {
        out += "//";
        if (user) {
            out += *user;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += authority();
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

} // namespace Platform::Web
