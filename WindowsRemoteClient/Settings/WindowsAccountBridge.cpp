#include "WindowsRemoteClient/Settings/WindowsAccountBridge.h"
#include "WindowsRemoteClient/Signalling/RequestRedaction.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "WindowsRemoteClient/Settings/WindowsBridgeFailure.h"
#include "WindowsRemoteClient/Settings/WindowsJSON.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/InvalidArgumentError.h"
#include "Platform/Core/KeyAgreement.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <cmath>

namespace WindowsRemoteClient {

using Kaldrevian::CloudAccount;
using Kaldrevian::CloudAPIError;
using Kaldrevian::OperationalDiagnostics;
namespace PJson = Platform::Json;
using Flow = OperationalDiagnostics::Flow;
using FlowEvent = OperationalDiagnostics::FlowEvent;

namespace {

Platform::Log& windowsAccountBridgeLog() {
    static Platform::Log l("com.telvorani.kaldrevian.windows", "AccountBridge");
    return l;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

// The client signs JSON object texts only; a device proof begins with its method line.
bool isJSONObjectText(ByteView bytes) {
    try {
        return PJson::parse(bytes).isObject();
    } catch (const PJson::ParseError&) {
        return false;
    }
}

// Lets the bridge retire once the owner dropped every copy of its value.
struct Retirement {
    std::weak_ptr<AccountBridge> bridge;
    Retirement() = default;
    Retirement(const Retirement&) = delete;
    Retirement& operator=(const Retirement&) = delete;
    ~Retirement() {
        if (auto b = bridge.lock()) b->retire();
    }
};

Platform::Task<std::vector<Kaldrevian::WindowsAccountDevice>> viewerDevices(WindowsAccountAccess access) {
    auto listing = access.devices();
    auto devices = co_await std::move(listing);
    std::vector<Kaldrevian::WindowsAccountDevice> out;
    out.reserve(devices.size());
    for (const auto& d : devices) out.push_back({d.id, d.name, d.publicKey, d.status, d.unattended == 1});
    co_return out;
}

} // namespace

struct AccountBridge::Flows {
    std::optional<Flow> current;
    bool reported = false;
    std::function<void(const OperationalDiagnostics::EventRecord&)> sink;
};

std::shared_ptr<AccountBridge> AccountBridge::make(const std::shared_ptr<CloudAccount>& account) {
    if (!account || !account->isSignedIn() || !account->credential.get() || !account->identity) return nullptr;
    std::shared_ptr<AccountBridge> bridge(new AccountBridge());
    bridge->account_ = account;
    bridge->user_ = account->credential.get()->userId;
    bridge->device_ = account->credential.get()->deviceId;
    bridge->key_ = account->identity->key.rawRepresentation();
    return bridge;
}

std::optional<Kaldrevian::WindowsAccountBridge> AccountBridge::seam(const std::shared_ptr<CloudAccount>& account) {
    auto bridge = make(account);
    if (!bridge) return std::nullopt;
    // Made in place: a moved-from temporary would retire the bridge at once.
    auto retirement = std::make_shared<Retirement>();
    retirement->bridge = bridge;
    Kaldrevian::WindowsAccountBridge value;
    value.accessMaker = [bridge, retirement] { return bridge->makeViewerAccess(); };
    return value;
}

AccountBridge::~AccountBridge() { wipeKey(); }

void AccountBridge::retire() {
    live_ = false;
    wipeKey();
}

void AccountBridge::wipeKey() const {
    if (!key_.empty()) Platform::Crypto::cleanse(key_);
}

bool AccountBridge::isValid() const {
    auto account = account_.lock();
    const bool valid = account && account->isSignedIn() && account->credential.get() && account->credential.get()->userId == user_ &&
                       account->credential.get()->deviceId == device_;
    // A changed account never comes back: nothing may sign for it any more.
    if (!valid) wipeKey();
    return valid;
}

std::shared_ptr<CloudAccount> AccountBridge::guarded() const {
    if (!live_ || !isValid()) throw Platform::CancellationError();
    auto account = account_.lock();
    if (!account) throw Platform::CancellationError();
    return account;
}

Platform::Bytes AccountBridge::sign(ByteView bytes) const {
    (void)guarded();
    if (key_.size() != 32) throw Platform::CancellationError();
    if (!isJSONObjectText(bytes)) throw Platform::InvalidArgumentError("the Windows client signs JSON object texts only");
    return Platform::Crypto::Ed25519PrivateKey::fromRaw(key_).sign(bytes);
}

std::optional<std::string> AccountBridge::checkedPath(std::string_view path) {
    // Decoded first, so that an encoded "..", "/" or "?" is judged as what it means.
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded.push_back(path[i]);
            continue;
        }
        const int hi = i + 1 < path.size() ? hexValue(path[i + 1]) : -1;
        const int lo = i + 2 < path.size() ? hexValue(path[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        decoded.push_back(char(hi * 16 + lo));
        i += 2;
    }
    if (decoded.empty() || decoded.front() != '/') return std::nullopt;
    std::vector<std::string> segments;
    std::size_t at = 1;
    while (true) {
        const std::size_t end = decoded.find('/', at);
        segments.push_back(decoded.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (segments.size() < 3 || segments[0] != "v1" || segments[1] != "windows") return std::nullopt;
    std::string rebuilt;
    for (const auto& s : segments) {
        if (s.empty() || s == "." || s == "..") return std::nullopt;
        for (unsigned char c : s)
            if (c < 0x20 || c == 0x7f || c == '\\' || c == '?' || c == '#') return std::nullopt;
        rebuilt += '/';
        for (unsigned char c : s) {
            if (isUnreserved(c)) rebuilt.push_back(char(c));
            else {
                static constexpr char digits[] = "0123456789ABCDEF";
                rebuilt += '%';
                rebuilt.push_back(digits[c >> 4]);
                rebuilt.push_back(digits[c & 15]);
            }
        }
    }
    return rebuilt;
}

std::int64_t AccountBridge::failureElapsedMs(double seconds) {
    if (!(seconds > 0)) return 0;
    return std::int64_t(std::min(std::floor(seconds * 1000.0), double(elapsedLimitMs)));
}

bool AccountBridge::isSentMethod(std::string_view method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Platform::Task<Bytes> AccountBridge::request(std::weak_ptr<AccountBridge> weak, std::string path, std::string method,
                                             std::optional<Bytes> body) {
    std::shared_ptr<CloudAccount> account;
    {
        auto self = weak.lock();
        if (!self) throw Platform::CancellationError();
        account = self->guarded();
    }
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    // The bridge serves nothing else, and sends nothing for what it refuses.
    auto checked = checkedPath(path);
    if (!checked || !isSentMethod(method)) throw Platform::CancellationError();
    std::optional<PJson::Value> json;
    if (body) {
        json = PJson::parse(*body);
        if (!json->isObject()) throw Platform::InvalidArgumentError("a request body must be a JSON object");
    }
    WindowsJSON reply;
    try {
        auto call = account->requestDecoded<WindowsJSON>(*checked, method, std::move(json));
        reply = co_await std::move(call);
    } catch (const CloudAPIError& e) {
        throw WindowsBridgeFailure(e);
    }
    {
        auto self = weak.lock();
        if (!self || !self->live_ || !self->isValid()) throw Platform::CancellationError();
    }
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    co_return reply.bytes();
}

Platform::Task<Platform::Web::Request> AccountBridge::signalRequest(std::weak_ptr<AccountBridge> weak, UUID session) {
    std::shared_ptr<CloudAccount> account;
    {
        auto self = weak.lock();
        if (!self) throw Platform::CancellationError();
        account = self->guarded();
    }
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    const std::string id = lowerCaseText(session);
    try {
        // Only a proof that the session is still known and authorised.
        auto call = account->requestDecoded<WindowsJSON>(windowsSessionPath(session), "GET", std::nullopt);
        (void)co_await std::move(call);
    } catch (const CloudAPIError& e) {
        throw WindowsBridgeFailure(e);
    }
    {
        auto self = weak.lock();
        if (!self || !self->live_ || !self->isValid()) throw Platform::CancellationError();
    }
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    auto built = account->makeRequest("/v1/signal?sessionId=" + id, "GET", std::nullopt, true, false);
    // It carries the bearer token and the device proof: only to the service itself, encrypted.
    if (built.url.scheme != "https" || !account->baseURL || built.url.host != account->baseURL->host ||
        built.url.port != account->baseURL->port)
        throw CloudAPIError(CloudAPIError::notConfigured);
    co_return built;
}

Platform::Task<void> AccountBridge::endSession(std::shared_ptr<AccountBridge> bridge, UUID session) {
    auto account = bridge->account_.lock();
    if (!account || !bridge->isValid()) co_return;
    try {
        auto call = account->requestDecoded<WindowsJSON>(windowsSessionPath(session), "DELETE", std::nullopt);
        (void)co_await std::move(call);
    } catch (const std::exception& e) {
        // The session ends either way; the service lets it expire.
        windowsAccountBridgeLog().info("windows_session_end_unconfirmed", {Platform::Log::pub("reason", redactedRequestSecrets(e.what()))});
    }
}

void AccountBridge::diagnostic(const std::weak_ptr<AccountBridge>& weak, const std::shared_ptr<Flows>& flows,
                               WindowsConnectionDiagnostic event) {
    auto self = weak.lock();
    if (!self || !self->live_ || !self->isValid()) return;
    auto& diagnostics = OperationalDiagnostics::shared();
    using D = WindowsConnectionDiagnostic;
    if (event == D::start || event == D::startFiles) {
        flows->reported = false;
        diagnostics.refreshOwner();
        Flow flow;
        flow.id = Platform::UUID::random().uuidString();
        std::transform(flow.id.begin(), flow.id.end(), flow.id.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        flow.owner = diagnostics.owner;
        flow.feature = event == D::startFiles ? Flow::Feature::files : Flow::Feature::remote;
        flow.route = Flow::Route::account;
        flow.started = Platform::uptimeSeconds();
        flow.phase = Flow::Phase::start;
        flow.target = flowTarget;
        diagnostics.recordFlowEvent(FlowEvent::start, flow);
        flows->current = flow;
        return;
    }
    if (!flows->current) return;
    Flow& flow = *flows->current;
    switch (event) {
    case D::approval: flow.phase = Flow::Phase::approval; return diagnostics.recordFlowEvent(FlowEvent::routeReady, flow);
    case D::negotiation: flow.phase = Flow::Phase::negotiation; return diagnostics.recordFlowEvent(FlowEvent::negotiating, flow);
    case D::reconnecting: return diagnostics.recordFlowEvent(FlowEvent::reconnecting, flow);
    case D::transport: flow.phase = Flow::Phase::transport; return diagnostics.recordFlowEvent(FlowEvent::routeReady, flow);
    case D::connected: flow.phase = Flow::Phase::active; return diagnostics.recordFlowEvent(FlowEvent::connected, flow);
    case D::firstFrame: flow.phase = Flow::Phase::active; return diagnostics.recordFlowEvent(FlowEvent::firstFrame, flow);
    case D::ready: flow.phase = Flow::Phase::active; return diagnostics.recordFlowEvent(FlowEvent::ready, flow);
    case D::failed: {
        if (flow.feature == Flow::Feature::remote && !flows->reported && flow.phase == Flow::Phase::active) {
            flows->reported = true;
            PJson::Value e = PJson::Value::object();
            e.set("tag", flow.id.substr(0, 8));
            e.set("role", "viewer");
            e.set("cause", "windows_session_failure");
            e.set("elapsedMs", failureElapsedMs(Platform::uptimeSeconds() - flow.started));
            e.set("connected", true);
            for (const char* k : {"rtc", "ice", "controlOpen", "buffered"}) e.set(k, nullptr);
            if (flows->sink) flows->sink(e);
        }
        return diagnostics.recordFlowEvent(FlowEvent::failed, flow);
    }
    case D::ended: {
        const Flow ended = flow;
        flows->current.reset();
        return diagnostics.recordFlowEvent(FlowEvent::ended, ended);
    }
    case D::start:
    case D::startFiles: return;
    }
}

WindowsAccountAccess AccountBridge::makeAccess() {
    auto account = guarded();
    if (!account->identity) throw Platform::CancellationError();
    auto flows = std::make_shared<Flows>();
    flows->sink = OperationalDiagnostics::shared().eventSink();
    std::weak_ptr<AccountBridge> weak = weak_from_this();
    std::shared_ptr<AccountBridge> strong = shared_from_this();
    return WindowsAccountAccess(
        account->identity->publicKey(),
        [weak](ByteView bytes) -> Bytes {
            auto self = weak.lock();
            if (!self) throw Platform::CancellationError();
            return self->sign(bytes);
        },
        [weak](std::string path, std::string method, std::optional<Bytes> body) {
            return request(weak, std::move(path), std::move(method), std::move(body));
        },
        [weak](UUID session) { return signalRequest(weak, session); },
        [strong] { return strong->live_ && strong->isValid(); },
        [strong](UUID session) { return endSession(strong, session); },
        [flows](UUID session) {
            if (!flows->current) return;
            flows->current->sessionTag = lowerCaseText(session).substr(0, 8);
            flows->current->target = flowTarget;
        },
        [weak, flows](WindowsConnectionDiagnostic event) { diagnostic(weak, flows, event); });
}

Kaldrevian::WindowsAccountAccess AccountBridge::makeViewerAccess() {
    auto access = makeAccess();
    Kaldrevian::WindowsAccountAccess narrow;
    narrow.publicKey = access.publicKey;
    narrow.devices = [access] { return viewerDevices(access); };
    narrow.client = std::make_shared<const WindowsClientAccessRecord>(std::move(access));
    return narrow;
}

} // namespace WindowsRemoteClient
