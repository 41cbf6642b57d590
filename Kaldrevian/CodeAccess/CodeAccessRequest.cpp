// The request layer of code access and the acceptance rules it shares.
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Rendezvous/CodeServiceRefusal.h"

#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Clock.h"

#include <chrono>

namespace Kaldrevian {

using Platform::Task;

// Builds the address by appending path to the server's own path: /direct/ and /codes/connect give
// /direct/codes/connect. Refusing the percent sign keeps encoded slashes and dots from passing the
// checks.
Platform::Web::URL CodeAccess::requestURL(const Platform::Web::URL& server, const std::string& path) {
    // Paths are built from checked ids only; anything that could leave the
    // service's own endpoints is refused here once more.
    if (server.scheme != "https" || !server.host || !path.starts_with("/") || path.find("//") != std::string::npos ||
        path.find("..") != std::string::npos || path.find_first_of("?#\\ %") != std::string::npos)
        throw TransportError::invalidPacket();
    // path brings its own leading slash, so trailing ones are cut here; a base of / becomes empty.
    std::string base = server.path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    Platform::Web::URL url = server;
    url.user.reset();
    url.password.reset();
    url.query.reset();
    url.fragment.reset();
    url.path = base + path;
    return url;
}

Task<CodeAccess::Reply> CodeAccess::request(Platform::Web::URL server, std::string path, std::string method,
                                            std::string token, std::optional<Body> body) {
    // Cancellation is checked before anything is sent and again after the reply, so a cancelled
    // caller never receives a result.
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    Platform::Web::Request req;
    req.url = requestURL(server, path);
    req.method = std::move(method);
    req.timeout = Platform::seconds(35);
    req.maxBodyBytes = maxBodyBytes;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) {
        req.body = Wire::encode(*body);
        req.headers.emplace_back("Content-Type", "application/json");
    }

    SavedConnection::Transported result;
    if (network_) {
        // The copy lives in the coroutine frame and stays valid while the call is suspended.
        auto network = network_;
        result = co_await network(std::move(req));
    } else {
        auto client = transport_.client;
        Platform::Web::Response response;
        try {
            response = co_await (client ? *client : Platform::Web::HTTPSClient::shared()).fetch(std::move(req));
        } catch (const Platform::Web::URLError& e) {
            // The client refuses a longer body while reading: that is a bad reply, not a lost network.
            if (e.code() == Platform::Web::URLError::dataLengthExceedsMaximum) throw TransportError::invalidPacket();
            throw;
        }
        result = {std::move(response.body), response.status};
    }
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    // Repeated here because a function supplied as network_ need not honour maxBodyBytes.
    if (result.body.size() > maxBodyBytes) throw TransportError::invalidPacket();
    // The status is judged before decoding, since an error body need not have the form of a Reply.
    if (result.status != 200) throw CodeServiceRefusal(RequestFailure::fromResponse(result.status, result.body));
    co_return Reply::decode(result.body);
}

std::int64_t CodeAccess::nowSeconds() {
    // Reads the replaceable clock, so a test can fix the time; floor drops the fraction.
    return std::chrono::floor<std::chrono::seconds>(Platform::Clock::current().wallNow().time_since_epoch()).count();
}

bool CodeAccess::withinExpiryWindow(std::int64_t expiresAt, std::int64_t now) {
    // An expiry equal to now is already too late, while one exactly expiryWindowSeconds ahead is
    // still accepted.
    return now < expiresAt && expiresAt <= now + expiryWindowSeconds;
}

bool CodeAccess::acceptableEntry(const Incoming& entry, const std::string& hostID, std::int64_t now) {
    // An entry must share the first two characters of its id with the host: ab… fits host ab…, cd…
    // does not.
    return isRoomID(entry.id) && hostID.size() >= 2 && entry.id.compare(0, 2, hostID, 0, 2) == 0 &&
           isRoomToken(entry.token) && entry.viewerKey.size() == 32 && withinExpiryWindow(entry.expiresAt, now);
}

} // namespace Kaldrevian
