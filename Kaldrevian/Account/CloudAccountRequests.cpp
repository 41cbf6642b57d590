// The account's request core, access-token refresh, authorised requests and
// the health probe.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace Kaldrevian {

using Platform::Web::URLError;

namespace {

const Platform::Log& cloudAccountRequestsLog() {
    static const Platform::Log l("Quorrelix", "account");
    return l;
}

std::int64_t nowSeconds() { return std::int64_t(std::trunc(Platform::wallSecondsSince1970())); }

std::string lowerUUID() {
    auto s = Platform::UUID::random().uuidString();
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isDotSegment(std::string segment) {
    // "%2e" in any case is a dot too.
    std::string decoded;
    for (size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size() + 0 && segment[i + 1] == '2' &&
            (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
            decoded += '.';
            i += 2;
        } else {
            decoded += segment[i];
        }
    }
    return decoded == "." || decoded == "..";
}

// Callers append outside ids to paths, so a path must name exactly the
// endpoint its text shows: no dot segments, no empty segments, no fragment,
// nothing that could end the request line or change the authority.
bool isPlainServicePath(const std::string& path) {
    if (path.rfind("/v1/", 0) != 0) return false;
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '#') return false;
    const std::string part = path.substr(0, path.find('?'));
    if (part.find("//") != std::string::npos) return false;
    size_t i = 1;
    while (i <= part.size()) {
        size_t j = part.find('/', i);
        if (j == std::string::npos) j = part.size();
        if (isDotSegment(part.substr(i, j - i))) return false;
        i = j + 1;
    }
    return true;
}

std::optional<std::string> errorCode(const Bytes& body) {
    try {
        auto v = Platform::Json::parse(body);
        if (!v.isObject()) return std::nullopt;
        for (const auto& [k, member] : v.asObject())
            if (!member.isString()) return std::nullopt;
        if (const auto* e = v.find("error")) return e->asString();
    } catch (const Platform::Json::ParseError&) {
    }
    return std::nullopt;
}

} // namespace

// ---- request core ----

Platform::Web::Request CloudAccount::makeRequest(const std::string& path, const std::string& method,
                                                 std::optional<Platform::Json::Value> body, bool authorized,
                                                 bool signedRequest) {
    if (!baseURL || !isPlainServicePath(path)) throw CloudAPIError(CloudAPIError::notConfigured);
    std::string root = baseURLText_;
    if (!root.empty() && root.back() == '/') root.pop_back();
    auto url = Platform::Web::URL::parse(root + path);
    if (!url || url->host != baseURL->host || url->target() != path) throw CloudAPIError(CloudAPIError::notConfigured);

    Bytes bodyBytes;
    if (body) bodyBytes = Platform::Json::writeBytes(*body, {.sortedKeys = true});

    Platform::Web::Request r;
    r.method = method;
    r.url = *url;
    r.timeout = Platform::seconds(path == "/v1/refresh" ? 10 : 20);
    r.maxBodyBytes = maximumReplyBytes;
    if (!bodyBytes.empty()) {
        r.body = bodyBytes;
        r.headers.emplace_back("Content-Type", "application/json");
    }
    if (authorized) {
        const auto& c = credential.get();
        if (!c) throw CloudAPIError(CloudAPIError::loginExpired);
        if (!(nowSeconds() < c->expiresAt || path == "/v1/refresh")) throw CloudAPIError(CloudAPIError::loginExpired);
        r.headers.emplace_back("Authorization", "Bearer " + c->accessToken);
    }
    if (authorized || signedRequest) {
        if (!identity) throw CloudAPIError(CloudAPIError::noDeviceKey);
        const std::string time = std::to_string(nowSeconds());
        const std::string nonce = lowerUUID();
        const std::string proof = method + "\n" + path + "\n" +
                                  Platform::hexString(Platform::Crypto::sha256Bytes(bodyBytes)) + "\n" + time + "\n" +
                                  nonce;
        const Bytes signature = identity->sign(Platform::view(proof));
        r.headers.emplace_back("X-Device-Time", time);
        r.headers.emplace_back("X-Device-Nonce", nonce);
        r.headers.emplace_back("X-Device-Proof", Platform::base64Encode(signature));
    }
    return r;
}

std::optional<double> CloudAccount::capacityRetryAfter(const std::optional<std::string>& header) {
    if (!header || header->empty() || std::isspace(static_cast<unsigned char>(header->front()))) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(header->c_str(), &end);
    if (end != header->c_str() + header->size() || !std::isfinite(value)) return std::nullopt;
    return std::clamp(value, 30.0, 86'400.0);
}

Platform::Task<Bytes> CloudAccount::perform(Platform::Web::Request request) {
    auto self = shared_from_this();
    const Platform::UUID epoch = authEpoch;
    const std::optional<std::string> token =
        credential.get() ? std::optional<std::string>(credential.get()->accessToken) : std::nullopt;
    bool hasAuthorization = false;
    for (const auto& [k, v] : request.headers)
        if (k == "Authorization") hasAuthorization = true;
    const std::string path = request.url.path;

    Platform::Web::Response response;
    bool tooLarge = false;
    try {
        response = co_await httpSession->fetch(request);
    } catch (const URLError& e) {
        // The client refuses an oversized body while reading; the reply was
        // there, it was just too large.
        if (e.code() != URLError::dataLengthExceedsMaximum) throw;
        tooLarge = true;
    }
    if (tooLarge || response.body.size() > maximumReplyBytes) {
        cloudAccountRequestsLog().error("account_reply_too_large", {Platform::Log::pub("path", path)});
        throw CloudAPIError(CloudAPIError::badServerResponse);
    }
    if (response.status >= 200 && response.status <= 299) co_return std::move(response.body);

    const std::optional<std::string> serviceCode = errorCode(response.body);
    const std::string code = serviceCode.value_or("HTTP " + std::to_string(response.status));
    cloudAccountRequestsLog().notice("account_request_failed",
                 {Platform::Log::pub("path", path), Platform::Log::pub("status", response.status)});
    const auto& now = credential.get();
    const std::optional<std::string> tokenNow = now ? std::optional<std::string>(now->accessToken) : std::nullopt;
    if (authEpoch == epoch && tokenNow == token && hasAuthorization && cloudErrorRequiresSignIn(code, response.status)) {
        resetAuthorization();
        requiresReauthentication = true;
        devicesCheckedAt = std::nullopt;
        notice = CloudAPIError(code).errorDescription();
        cloudAccountRequestsLog().notice("account_authorization_revoked", {Platform::Log::pub("path", path)});
    }
    if (code == "service_capacity_exhausted" && response.status == 503) {
        if (auto delay = capacityRetryAfter(response.header("Retry-After")))
            refreshDeferredUntil = Platform::Clock::current().wallNow() +
                                   std::chrono::duration_cast<Time::duration>(Platform::seconds(*delay));
    }
    throw CloudAPIError(code, serviceCode ? CloudAPIError::Source::service : CloudAPIError::Source::client, response.status);
}

void CloudAccount::resetAuthorization() {
    stopDirectory();
    authEpoch = Platform::UUID::random();
    if (renewingAccess) renewingAccess->cancel();
    renewingAccess.reset();
    if (refreshing) refreshing->cancel();
    refreshing.reset();
    refreshID = Platform::UUID::random();
    refreshWaiters.clear();
    checkingDevices = false;
    refreshDeferredUntil = distantPast();
}

// ---- access-token refresh ----

Platform::Task<void> CloudAccount::refreshIfNeeded() {
    auto self = shared_from_this();
    saveCredentialIfNeeded();
    if (requiresReauthentication.get()) throw CloudAPIError("refresh_expired_or_reused");
    if (!credential.get()) throw CloudAPIError(CloudAPIError::signInAgain);
    if (credential.get()->expiresAt - nowSeconds() >= 120) co_return;
    if (renewingAccess) {
        auto shared = *renewingAccess;
        co_await shared.value();
        co_return;
    }
    const Platform::UUID epoch = authEpoch;
    auto shared = Platform::SharedTask<void>::start(renewAccess(epoch));
    renewingAccess = shared;
    std::exception_ptr failure;
    try {
        co_await shared.value();
    } catch (...) {
        failure = std::current_exception();
    }
    if (authEpoch == epoch && renewingAccess && *renewingAccess == shared) renewingAccess.reset();
    if (failure) std::rethrow_exception(failure);
}

Platform::Task<void> CloudAccount::renewAccess(Platform::UUID epoch) {
    auto self = shared_from_this();
    if (!credential.get()) throw CloudAPIError(CloudAPIError::signInAgain);
    if (credential.get()->expiresAt - nowSeconds() >= 120) co_return;
    if (!credential.get()->refreshToken) throw CloudAPIError(CloudAPIError::signInAgain);
    Platform::Json::Value body = Platform::Json::Value::object();
    body.set("deviceId", credential.get()->deviceId);
    body.set("refreshToken", *credential.get()->refreshToken);

    for (int attempt = 1;; ++attempt) {
        if (co_await Platform::isCancelled()) throw Platform::CancellationError();
        std::exception_ptr failure;
        std::optional<CloudCredential> renewed;
        try {
            auto request = makeRequest("/v1/refresh", "POST", body, true, false);
            Bytes reply = co_await perform(std::move(request));
            renewed = decodeReply<CloudCredential>(reply);
        } catch (...) {
            failure = std::current_exception();
        }
        const bool cancelled = co_await Platform::isCancelled();
        if (renewed) {
            if (authEpoch != epoch || cancelled) throw Platform::CancellationError();
            adoptCredential(std::move(*renewed));
            cloudAccountRequestsLog().info("account_access_renewed");
            co_return;
        }
        if (attempt == 1 && isRefreshRetryError(failure) && !cancelled && authEpoch == epoch) continue;
        std::rethrow_exception(failure);
    }
}

// ---- authorised requests ----

bool CloudAccount::isSignedIn() const {
    if (requiresReauthentication.get()) return false;
    const auto& c = credential.get();
    if (!c) return false;
    return nowSeconds() < std::max(c->expiresAt, c->refreshExpiresAt.value_or(0));
}

void CloudAccount::restoreCredential() {
    if (requiresReauthentication.get()) return;
    if (!identity) {
        try {
            identity = loadIdentity_();
        } catch (const std::exception&) {
            identity.reset();
        }
    }
    const bool removalPending = baseURL && retryPendingRemoval();
    if (credentialRestorePending && !credential.get() && baseURL && !removalPending) {
        try {
            auto data = keychain().read(credentialAccount());
            if (!data) {
                credentialRestorePending = false;
                credentialStorageNotice = std::nullopt;
            } else {
                credential = CloudCredential::decode(*data);
                loadCachedDevices();
                credentialRestorePending = false;
                credentialStorageNotice = std::nullopt;
            }
        } catch (const std::exception& e) {
            credentialStorageNotice = std::string(restorePendingNotice);
            cloudAccountRequestsLog().error("credential_restore_failed", {Platform::Log::pub("reason", e.what())});
        }
    }
    try {
        saveCredentialIfNeeded();
    } catch (const std::exception& e) {
        // Tried again by the next refresh or restore.
        cloudAccountRequestsLog().error("credential_save_failed", {Platform::Log::pub("reason", e.what())});
    }
}

Platform::Task<Bytes> CloudAccount::authorisedExchange(std::string path, std::string method,
                                                       std::optional<Platform::Json::Value> body) {
    auto self = shared_from_this();
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    const Platform::UUID epoch = authEpoch;
    if (path != "/v1/refresh") co_await refreshIfNeeded();
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    if (authEpoch != epoch) throw Platform::CancellationError();
    auto request = makeRequest(path, method, std::move(body), true, false);
    Bytes reply = co_await perform(std::move(request));
    co_return reply;
}

Platform::Task<void> CloudAccount::request(std::string path, std::string method,
                                           std::optional<Platform::Json::Value> body) {
    co_await authorisedExchange(std::move(path), std::move(method), std::move(body));
}

// ---- health probe ----

void CloudAccount::checkFailed(std::exception_ptr failure, Platform::UUID epoch, bool cancelled) {
    if (authEpoch == epoch && !cancelled) {
        try {
            std::rethrow_exception(failure);
        } catch (const URLError&) {
            notice = CloudAPIError("internet_server_unreachable").errorDescription();
        } catch (const Platform::Error& e) {
            notice = e.localizedDescription();
        } catch (const std::exception& e) {
            notice = std::string(e.what());
        }
    }
    preparingLogin = false;
}

Platform::Task<void> CloudAccount::checkServer() {
    auto self = shared_from_this();
    if (!isConfigured() || preparingLogin) co_return;
    preparingLogin = true;
    challenge = std::nullopt;
    const Platform::UUID epoch = authEpoch;

    std::exception_ptr failure;
    std::optional<Readiness> readiness;
    try {
        std::string root = baseURLText_;
        if (!root.empty() && root.back() == '/') root.pop_back();
        Platform::Web::Request probe;
        probe.method = "GET";
        probe.url = *Platform::Web::URL::parse(root + "/health");
        probe.timeout = Platform::seconds(15);
        probe.maxBodyBytes = maximumHealthBytes;
        Platform::Web::Response response;
        bool tooLarge = false;
        try {
            response = co_await httpSession->fetch(probe);
        } catch (const URLError& e) {
            if (e.code() != URLError::dataLengthExceedsMaximum) throw;
            tooLarge = true;
        }
        // No redirect is followed, so the final URL is the request's.
        if (tooLarge || response.body.size() > maximumHealthBytes || response.status != 200)
            throw CloudAPIError("server_not_ready");
        try {
            readiness = Readiness::decode(response.body);
        } catch (const Wire::DecodingError&) {
            throw CloudAPIError("server_not_ready");
        }
        if (readiness->service != "Kaldrevian" || !readiness->configured) throw CloudAPIError("server_not_ready");
    } catch (...) {
        failure = std::current_exception();
    }
    const bool cancelled = co_await Platform::isCancelled();
    if (failure) {
        cloudAccountRequestsLog().notice("account_health_failed");
        checkFailed(failure, epoch, cancelled);
        co_return;
    }

    // The login challenge.
    if (cancelled) {
        preparingLogin = false;
        co_return;
    }
    std::optional<LoginChallenge> received;
    try {
        if (authEpoch != epoch) throw Platform::CancellationError();
        auto request = makeRequest("/v1/login/challenge", "POST", Platform::Json::Value::object(), false, false);
        received = decodeReply<LoginChallenge>(co_await perform(std::move(request)));
    } catch (...) {
        failure = std::current_exception();
    }
    const bool cancelledNow = co_await Platform::isCancelled();
    if (failure) {
        cloudAccountRequestsLog().notice("account_challenge_failed");
        checkFailed(failure, epoch, cancelledNow);
        co_return;
    }
    if (authEpoch == epoch && !cancelledNow) {
        challenge = std::move(received);
        if (!requiresReauthentication.get()) notice = std::nullopt;
        browserLoginAvailable = readiness->browserLogin.value_or(false);
    }
    preparingLogin = false;
}

} // namespace Kaldrevian
