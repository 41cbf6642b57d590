#include "WindowsRemoteClient/Signalling/CodeRoute.h"

#include "WindowsRemoteClient/Signalling/AccountErrors.h"

#include "Platform/Core/Clock.h"

#include <memory>

namespace WindowsRemoteClient {

namespace {

bool isLowerHex(const std::string& s, size_t length) {
    if (s.size() != length) return false;
    for (unsigned char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path as the URL type reports it: percent-decoded, a trailing slash
// removed, the root kept as "/".
std::string comparedPath(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int hi = hexValue(raw[i + 1]);
            const int lo = hexValue(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(raw[i]);
    }
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

[[noreturn]] void refuse() { throw WindowsAccountError::invalidResponse(); }

} // namespace

WindowsCodeRoute::WindowsCodeRoute(const std::string& server, std::string room, std::string token, Bytes hostKey,
                                   Bytes viewerKey, double deadline, DeviceIdentity::Signer signer,
                                   Platform::Web::TLSTrust trust)
    : room_(std::move(room)), token_(std::move(token)), hostKey_(std::move(hostKey)), viewerKey_(std::move(viewerKey)),
      deadline_(deadline), signer_(std::move(signer)), trust_(std::move(trust)) {
    const double now = Platform::wallSecondsSince1970();
    if (server.rfind("https:", 0) != 0) refuse(); // the scheme as written
    auto url = Platform::Web::URL::parse(server);
    if (!url || url->scheme != "https") refuse();
    if (!url->host || url->host->empty()) refuse();
    if (url->user || url->password || url->query || url->fragment) refuse();
    const auto path = comparedPath(url->path);
    if (path != "" && path != "/" && path != "/direct") refuse();
    if (!isLowerHex(room_, 32) || !isLowerHex(token_, 64)) refuse();
    if (hostKey_.size() != 32 || viewerKey_.size() != 32 || hostKey_ == viewerKey_) refuse();
    if (!(deadline_ > now) || deadline_ - now > maximumApprovalSeconds) refuse();
    auto id = UUID::parse(room_.substr(0, 8) + "-" + room_.substr(8, 4) + "-" + room_.substr(12, 4) + "-" +
                          room_.substr(16, 4) + "-" + room_.substr(20, 12));
    if (!id) refuse();
    sessionID_ = *id;
    server_ = *url;
    server_.path = path == "/direct" ? "/direct" : "";
}

Platform::Web::Request WindowsCodeRoute::roomRequest(const std::string& suffix, const std::string& method) const {
    Platform::Web::Request r;
    r.method = method;
    r.url = server_;
    r.url.path = server_.path + "/rooms/" + room_ + suffix;
    r.timeout = Platform::seconds(10);
    r.headers.emplace_back("Authorization", "Bearer " + token_);
    return r;
}

Platform::Web::WebSocketRequest WindowsCodeRoute::signalRequest() const {
    auto r = roomRequest("/signal", "GET");
    Platform::Web::WebSocketRequest ws;
    ws.url = r.url;
    ws.url.scheme = "wss";
    ws.url.query = "transport=windows-v1";
    ws.headers = r.headers;
    ws.timeout = r.timeout;
    return ws;
}

namespace {
Platform::Task<void> deleteThrough(std::shared_ptr<Platform::Web::HTTPSClient> client, Platform::Web::Request request) {
    try {
        auto deletion = client->fetch(std::move(request));
        co_await std::move(deletion);
    } catch (const std::exception&) {
        // The relay ends an abandoned room by itself; nothing to report.
    }
}
} // namespace

Platform::Task<void> WindowsCodeRoute::deleteRoom() const {
    auto client = std::make_shared<Platform::Web::HTTPSClient>(trust_);
    auto deletion = deleteThrough(client, roomRequest("", "DELETE"));
    co_await std::move(deletion);
}

} // namespace WindowsRemoteClient
