// The viewer's curtain without a session: the Mac's route from the account
// service, its signed offer from its room, the signed request, and one wait
// for the signed status. The room token goes to the account service's own
// origin only, and no redirect is followed.
#include "Kaldrevian/Account/CloudAccountCurtain.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/CommandRecords.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Clock.h"

#include <cmath>
#include <regex>

namespace Kaldrevian {

namespace {

constexpr size_t roomReplyLimit = 16384;

[[noreturn]] void fail(const char* text) { throw CloudAPIError(text); }

bool sameOrigin(const Platform::Web::URL& a, const Platform::Web::URL& b) {
    return a.scheme == b.scheme && a.host == b.host && a.effectivePort() == b.effectivePort();
}

} // namespace

Platform::Task<void> CloudAccount::ensureSameAccount(const RelayContext& c) {
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    const auto& now = credential.get();
    if (!now || now->userId != c.userId || now->deviceId != c.deviceId) throw IdentityError::wrongSession();
    if (!identity || identity->publicKey() != c.viewerKey) throw IdentityError::wrongSession();
}

Platform::Task<Bytes> CloudAccount::roomRequest(const RelayContext& c, std::string component, std::string method,
                                                std::optional<Platform::Json::Value> body) {
    auto self = shared_from_this();
    // 1.
    auto guard = ensureSameAccount(c);
    co_await std::move(guard);
    // 2, 3. The token goes nowhere but the account service's origin.
    auto url = Platform::Web::URL::parse(c.roomURL.absoluteString() + "/" + component);
    if (!url || !baseURL || url->scheme != "https" || !sameOrigin(*url, *baseURL)) throw TransportError::invalidPacket();
    // 4, 5.
    Platform::Web::Request request;
    request.method = std::move(method);
    request.url = *url;
    request.timeout = Platform::seconds(15);
    request.maxBodyBytes = roomReplyLimit + 1; // one more, so an oversize reply is seen as such
    request.headers.push_back({"Authorization", "Bearer " + c.token});
    if (body) {
        request.body = Platform::toBytes(Platform::Json::write(*body));
        request.headers.push_back({"Content-Type", "application/json"});
    }
    auto client = httpSession;
    if (!client) throw CloudAPIError(CloudAPIError::notConfigured);
    auto fetching = client->fetch(std::move(request));
    auto response = co_await std::move(fetching);
    // 6.
    auto after = ensureSameAccount(c);
    co_await std::move(after);
    // 7. A redirect is never followed: its target could be any host.
    if (response.body.size() > roomReplyLimit || (response.status >= 300 && response.status < 400))
        throw TransportError::invalidPacket();
    // 8.
    if (response.status == 200) co_return std::move(response.body);
    // 9.
    std::string word;
    try {
        auto v = Platform::Json::parse(response.body);
        if (v.isObject())
            if (auto* e = v.find("error"); e && e->isString()) word = e->asString();
    } catch (const Platform::Json::ParseError&) {
        // Not a server message: the generic text below.
    }
    if (word == "curtain_update_required") fail(CurtainRelayText::updateRequired);
    if (word == "curtain_busy" || word == "curtain_rate_limited") fail(CurtainRelayText::busy);
    if (word == "host_unavailable") fail(CurtainRelayText::hostUnavailable);
    fail(CurtainRelayText::sendFailed);
}

Platform::Task<void> CloudAccount::relayCurtain(CloudDevice device, bool enabled) {
    auto self = shared_from_this();
    // 1.
    const auto macKey = Platform::base64Decode(device.publicKey);
    if (!identity || !credential.get() || !baseURL || !macKey || macKey->size() != 32 || device.platform != "macOS" ||
        baseURL->scheme != "https" || !baseURL->host || baseURL->host->empty())
        fail(CurtainRelayText::signIn);
    RelayContext c;
    c.userId = credential.get()->userId;
    c.deviceId = credential.get()->deviceId;
    c.viewerKey = identity->publicKey();
    const DeviceIdentity own = *identity;
    // 2.
    auto lookup = requestDecoded<Route>("/v1/direct/hosts/" + device.id, "GET");
    const Route route = co_await std::move(lookup);
    // 3.
    {
        auto guard = ensureSameAccount(c);
        co_await std::move(guard);
    }
    // 4.
    static const std::regex roomPattern("^[a-f0-9]{32}$"), tokenPattern("^[a-f0-9]{64}$");
    const auto routeKey = Platform::base64Decode(route.hostKey);
    if (!routeKey || *routeKey != *macKey || !std::regex_match(route.room, roomPattern) ||
        !std::regex_match(route.token, tokenPattern))
        throw IdentityError::wrongSession();
    // 5.
    auto roomURL = *baseURL;
    std::string path = roomURL.path;
    if (path.empty() || path.back() != '/') path += '/';
    roomURL.path = path + "direct/rooms/" + route.room;
    roomURL.query.reset();
    roomURL.fragment.reset();
    c.roomURL = roomURL;
    c.token = route.token;
    // 6.
    auto fetchingOffer = roomRequest(c, "curtain-offer", "GET");
    const auto offerReply = OfferReply::decode(co_await std::move(fetchingOffer));
    // 7.
    const auto now = std::int64_t(std::floor(Platform::wallSecondsSince1970()));
    // 8.
    const auto offer = openSignedText<CurtainCommand::Offer>(offerReply.offer, CurtainCommand::offerTag, *macKey);
    if (offer.version != 1 || offer.hostKey != *macKey) throw IdentityError::wrongSession();
    // 9.
    const CurtainCommand::Request request{1,          Platform::UUID::random(), route.room, *macKey, c.viewerKey,
                                          offer.epoch, now + 30,                 enabled};
    const std::string packet = makeSignedText(request, own, CurtainCommand::requestTag);
    // 10.
    Platform::Json::Value body = Platform::Json::Value::object();
    body.set("id", request.id.uuidString());
    body.set("expiresAt", request.expiresAt);
    body.set("packet", packet);
    {
        auto posting = roomRequest(c, "curtain", "POST", body);
        co_await std::move(posting);
    }
    // 11. Read once; the request's time-out bounds the wait.
    auto waiting = roomRequest(c, "curtain-result?id=" + request.id.uuidString() + "&wait=1", "GET");
    const auto resultReply = ResultReply::decode(co_await std::move(waiting));
    // 12.
    if (resultReply.id != request.id || !resultReply.result) fail(CurtainRelayText::noStatus);
    // 13.
    const auto status = openSignedText<CurtainCommand::Status>(*resultReply.result, CurtainCommand::statusTag, *macKey);
    if (status.id != request.id || status.hostKey != *macKey || status.viewerKey != c.viewerKey)
        throw IdentityError::wrongSession();
    // 14.
    using R = CurtainCommand::Result;
    if (status.result == R::failed && status.reason == std::optional<std::string>("screen_locked"))
        fail(CurtainRelayText::screenLocked);
    if (status.result == (enabled ? R::covered : R::uncovered)) co_return;
    if (status.result == R::denied) fail(CurtainRelayText::denied);
    fail(CurtainRelayText::notCompleted);
}

} // namespace Kaldrevian
