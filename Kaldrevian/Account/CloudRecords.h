#pragma once
// The account service's records and their JSON. Replies of the service are
// read with Wire::KeyReading::snakeCase; what the device keeps itself (the
// keychain copy, the device cache, the directory) is read with the keys
// exactly as written.
#include "Kaldrevian/Protocol/WireKeyReading.h"
#include "Platform/Web/URL.h"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// A text that must hold an absolute URL; kept as received.
struct AbsoluteURL {
    std::string text;
    Platform::Web::URL url;
    bool operator==(const AbsoluteURL& o) const { return text == o.text; }
};

struct CloudDevice {
    std::string id;
    std::string name;
    std::string platform;
    std::string publicKey;
    std::optional<std::int64_t> lastSeenAt;
    std::int64_t unattended = 0;
    std::optional<std::string> connectionStatus;
    static auto wireFields() {
        return std::tuple{Wire::field("id", &CloudDevice::id), Wire::field("name", &CloudDevice::name),
                          Wire::field("platform", &CloudDevice::platform),
                          Wire::field("publicKey", &CloudDevice::publicKey),
                          Wire::field("lastSeenAt", &CloudDevice::lastSeenAt),
                          Wire::field("unattended", &CloudDevice::unattended),
                          Wire::field("connectionStatus", &CloudDevice::connectionStatus)};
    }
    ZORVIK_WIRE_RECORD(CloudDevice)
};

// The platform words of the account's computers. This build's hosts register
// as "linux" devices; they are the account's own-platform computers, which the
// lists, the account route, the curtain and quick unlock know as "macOS".
inline constexpr const char* macPlatform = "macOS";
inline constexpr const char* windowsPlatform = "Windows";
inline constexpr const char* thisBuildPlatform = "linux";

// The device as the application and the command line take it: a host of this
// build is read as an own-platform computer; every other device is unchanged.
inline CloudDevice asAccountComputer(CloudDevice device) {
    if (device.platform == thisBuildPlatform) device.platform = macPlatform;
    return device;
}

struct CloudPairing {
    std::string id, hostId, viewerId, state, publicKey, name;
    std::int64_t expiresAt = 0;
    static auto wireFields() {
        return std::tuple{Wire::field("id", &CloudPairing::id), Wire::field("hostId", &CloudPairing::hostId),
                          Wire::field("viewerId", &CloudPairing::viewerId), Wire::field("state", &CloudPairing::state),
                          Wire::field("publicKey", &CloudPairing::publicKey), Wire::field("name", &CloudPairing::name),
                          Wire::field("expiresAt", &CloudPairing::expiresAt)};
    }
    ZORVIK_WIRE_RECORD(CloudPairing)
};

struct CloudSessionRecord {
    std::string id, hostId, viewerId, state;
    std::int64_t expiresAt = 0;
    static auto wireFields() {
        return std::tuple{Wire::field("id", &CloudSessionRecord::id), Wire::field("hostId", &CloudSessionRecord::hostId),
                          Wire::field("viewerId", &CloudSessionRecord::viewerId),
                          Wire::field("state", &CloudSessionRecord::state),
                          Wire::field("expiresAt", &CloudSessionRecord::expiresAt)};
    }
    ZORVIK_WIRE_RECORD(CloudSessionRecord)
};

struct CloudCredential {
    std::string accessToken;
    std::string deviceId;
    std::string userId;
    std::int64_t expiresAt = 0;
    std::optional<std::string> refreshToken;
    std::optional<std::int64_t> refreshExpiresAt;
    static auto wireFields() {
        return std::tuple{Wire::field("accessToken", &CloudCredential::accessToken),
                          Wire::field("deviceId", &CloudCredential::deviceId),
                          Wire::field("userId", &CloudCredential::userId),
                          Wire::field("expiresAt", &CloudCredential::expiresAt),
                          Wire::field("refreshToken", &CloudCredential::refreshToken),
                          Wire::field("refreshExpiresAt", &CloudCredential::refreshExpiresAt)};
    }
    ZORVIK_WIRE_RECORD(CloudCredential)
};

struct LoginChallenge {
    std::string id;
    std::string nonce;
    std::int64_t expiresAt = 0;
    static auto wireFields() {
        return std::tuple{Wire::field("id", &LoginChallenge::id), Wire::field("nonce", &LoginChallenge::nonce),
                          Wire::field("expiresAt", &LoginChallenge::expiresAt)};
    }
    ZORVIK_WIRE_RECORD(LoginChallenge)
};

struct BrowserLoginSession {
    std::string id;
    AbsoluteURL authorizationURL;
    std::int64_t expiresAt = 0;
    std::string verificationCode;
    static auto wireFields() {
        return std::tuple{Wire::field("id", &BrowserLoginSession::id),
                          Wire::field("authorizationURL", &BrowserLoginSession::authorizationURL),
                          Wire::field("expiresAt", &BrowserLoginSession::expiresAt),
                          Wire::field("verificationCode", &BrowserLoginSession::verificationCode)};
    }
    ZORVIK_WIRE_RECORD(BrowserLoginSession)
};

// Replies (CloudAccount::Readiness, ::Capabilities, ::Status, ::Snapshot).
struct CloudAccountReadiness {
    std::string service;
    bool configured = false;
    std::optional<bool> browserLogin;
    static auto wireFields() {
        return std::tuple{Wire::field("service", &CloudAccountReadiness::service),
                          Wire::field("configured", &CloudAccountReadiness::configured),
                          Wire::field("browserLogin", &CloudAccountReadiness::browserLogin)};
    }
    ZORVIK_WIRE_RECORD(CloudAccountReadiness)
};

struct CloudAccountCapabilities {
    std::optional<std::int64_t> accountDirectoryEventsVersion;
    static auto wireFields() {
        return std::tuple{Wire::field("accountDirectoryEventsVersion",
                                      &CloudAccountCapabilities::accountDirectoryEventsVersion)};
    }
    ZORVIK_WIRE_RECORD(CloudAccountCapabilities)
};

struct CloudAccountStatus {
    std::string state;
    std::int64_t expiresAt = 0;
    static auto wireFields() {
        return std::tuple{Wire::field("state", &CloudAccountStatus::state),
                          Wire::field("expiresAt", &CloudAccountStatus::expiresAt)};
    }
    ZORVIK_WIRE_RECORD(CloudAccountStatus)
};

struct CloudAccountSnapshot {
    std::vector<CloudDevice> devices;
    std::vector<CloudPairing> pairings;
    std::vector<CloudSessionRecord> sessions;
    std::optional<bool> operatorRole; // key "operator"
    static auto wireFields() {
        return std::tuple{Wire::field("devices", &CloudAccountSnapshot::devices),
                          Wire::field("pairings", &CloudAccountSnapshot::pairings),
                          Wire::field("sessions", &CloudAccountSnapshot::sessions),
                          Wire::field("operator", &CloudAccountSnapshot::operatorRole)};
    }
    ZORVIK_WIRE_RECORD(CloudAccountSnapshot)
};

// The account's reply decoder: snake-case keys of the service are read as
// the records' names.
template <class T> T decodeReply(ByteView json) { return Wire::decode<T>(json, Wire::KeyReading::snakeCase); }

} // namespace Kaldrevian

template <> struct Kaldrevian::Wire::Codec<Kaldrevian::AbsoluteURL> {
    static Json encode(const AbsoluteURL& u) { return Json(u.text); }
    static AbsoluteURL decode(const Json& v) {
        auto text = Codec<std::string>::decode(v);
        auto url = Platform::Web::URL::parse(text);
        if (!url) detail::fail("dataCorrupted: Invalid URL string.");
        return AbsoluteURL{text, *url};
    }
};
