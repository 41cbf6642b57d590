/*
 * Turns raw directory messages into checked values, and socket errors into failures a caller can
 * act on. classifyDirectoryMessage tries the bytes as a heartbeat reply, a failure and then a
 * snapshot; AccountDirectorySequence::accept checks a snapshot against the clock, its own devices
 * and the snapshot accepted before it. That sequence is the only state carried from one message to
 * the next, so snapshots must reach it in the order they arrive. URLAccountDirectorySocket
 * delivers the bytes and, when a read fails, replaces the error with a refused upgrade or a known
 * close reason if there is one.
 */
#include "Kaldrevian/Account/AccountDirectory.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Account/CloudAPIError.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/UnicodeText.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <set>
#include <strings.h>

namespace Kaldrevian {

using Time = std::chrono::system_clock::time_point;

namespace {

std::int64_t truncatedSeconds(Time t) {
    return std::int64_t(std::trunc(std::chrono::duration<double>(t.time_since_epoch()).count()));
}

double exactSeconds(Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

bool isRevocationOrCapacity(const std::string& reason) {
    return reason == "device_revoked" || reason == "device_revoked_or_wrong_owner" ||
           reason == "service_capacity_exhausted";
}

// Standard Base64 with padding, nothing else tolerated.
std::optional<Platform::Bytes> strictBase64(const std::string& text) {
    // Four characters make one group, so a text that lost its padding fails here. The check also
    // keeps size() - 2 below from wrapping.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        if (c == '=') {
            // '=' may stand only in the last two places, and once one is seen only '=' may follow:
            // "QQ==" passes, "QQ=A" is refused in the next branch.
            if (i < text.size() - 2) return std::nullopt;
            ++padding;
        } else if (!alphabet || padding > 0) {
            return std::nullopt;
        }
    }
    return Platform::base64Decode(text);
}

std::optional<double> wholeNumber(const std::string& text) {
    // strtod_l skips leading white space by itself, so it has to be refused beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) ||
        std::isspace(static_cast<unsigned char>(text.back())))
        return std::nullopt;
    // A fixed C locale keeps '.' as the decimal point whatever locale the process has set. It is
    // created once and kept.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char* end = nullptr;
    const double v = strtod_l(text.c_str(), &end, c);
    // Stopping before the end means trailing text; "inf" and "nan" parse but are not finite.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", read without any locale.
std::optional<std::time_t> imfFixdate(const std::string& t) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The fixed length is tested first, so the indexes used from here on lie inside the text.
    if (t.size() != 29 || t.compare(3, 2, ", ") != 0 || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
        t[19] != ':' || t[22] != ':' || t.compare(25, 4, " GMT") != 0)
        return std::nullopt;
    auto digits = [&](size_t at, size_t n) -> std::optional<int> {
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    const auto day = digits(5, 2), year = digits(12, 4), hour = digits(17, 2), minute = digits(20, 2),
               second = digits(23, 2);
    if (!day || !year || !hour || !minute || !second) return std::nullopt;
    if (std::find_if(std::begin(days), std::end(days), [&](const char* d) { return t.compare(0, 3, d) == 0; }) ==
        std::end(days))
        return std::nullopt;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (t.compare(8, 3, months[i]) == 0) month = i;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (month < 0 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    const std::time_t when = timegm(&tm);
    // A day past the month's end would roll over: not a date as written.
    std::tm back{};
    // 31 Feb 2030 comes back as 3 March, so the day differs and the text is refused.
    if (!gmtime_r(&when, &back) || back.tm_mday != *day || back.tm_mon != month) return std::nullopt;
    return when;
}

} // namespace

// ---- failure ----

AccountDirectoryFailure::AccountDirectoryFailure(Kind kind, std::string reason, int status,
                                                 std::optional<double> retryAfter)
    : Error(kind == Kind::server      ? "account_directory_server " + reason
            : kind == Kind::upgrade   ? "account_directory_upgrade " + std::to_string(status)
            : kind == Kind::invalidSnapshot ? "account_directory_invalid_snapshot"
            : kind == Kind::disconnected    ? "account_directory_disconnected"
                                            : "account_directory_expired"),
      kind_(kind), reason_(std::move(reason)), status_(status), retryAfter_(retryAfter) {}

AccountDirectoryFailure AccountDirectoryFailure::server(std::string reason, std::optional<double> retryAfter) {
    return AccountDirectoryFailure(Kind::server, std::move(reason), 0, retryAfter);
}

AccountDirectoryFailure AccountDirectoryFailure::upgrade(int status, std::optional<double> retryAfter) {
    return AccountDirectoryFailure(Kind::upgrade, {}, status, retryAfter);
}

std::string AccountDirectoryFailure::errorDescription() const {
    if (kind_ == Kind::server && isRevocationOrCapacity(reason_)) return CloudAPIError(reason_).errorDescription();
    return Platform::localized(liveConnectionLostText);
}

// ---- messages ----

AccountDirectoryMessage classifyDirectoryMessage(Platform::ByteView message) {
    // The kind starts as heartbeat, so the first branch can return m untouched. A DecodingError
    // there only means that the message has another shape, and the next one is tried.
    AccountDirectoryMessage m;
    try {
        auto h = Wire::decode<AccountDirectoryHeartbeat>(message);
        if (h.heartbeat == 1 && h.ok) return m;
    } catch (const Wire::DecodingError&) {
    }
    try {
        auto f = Wire::decode<AccountDirectoryFailureMessage>(message);
        if (f.version == 1 && f.type == "error") {
            // The limit counts bytes, not characters. This exception is not a DecodingError, so it
            // leaves the function instead of falling through to the snapshot attempt.
            if (f.error.empty() || f.error.size() > 128 || !Platform::UnicodeText::isValidUTF8(f.error))
                throw AccountDirectoryFailure::invalidSnapshot();
            m.kind = AccountDirectoryMessage::Kind::failure;
            m.failure = AccountDirectoryFailure::server(f.error, f.retryAfter);
            return m;
        }
    } catch (const Wire::DecodingError&) {
    }
    m.kind = AccountDirectoryMessage::Kind::snapshot;
    // Nothing catches here: a message that fits none of the three shapes ends as the DecodingError
    // of this last attempt.
    m.snapshot = Wire::decode<AccountDirectorySnapshot>(message);
    return m;
}

// Runs every check before the assignments at the end; that order is what leaves the sequence
// untouched after a refusal.
void AccountDirectorySequence::accept(const AccountDirectorySnapshot& s, Time now) {
    const std::int64_t nowSeconds = truncatedSeconds(now);
    auto refuse = [] { throw AccountDirectoryFailure::invalidSnapshot(); };
    if (s.version != 1 || s.type != "snapshot") refuse();
    // The expiry must lie ahead, but by no more than 86,460 seconds, which is a day and a minute.
    if (!(s.expiresAt > nowSeconds) || s.expiresAt > nowSeconds + 86'460) refuse();
    // Capping the list here also limits the key hashing below to 256 devices.
    if (s.sequence < 1 || s.devices.size() > 256) refuse();
    std::set<std::string> ids;
    for (const auto& d : s.devices)
        if (!ids.insert(d.id).second) refuse();
    for (const auto& d : s.devices)
        if (!isValidDirectoryDevice(d)) refuse();
    if (!subscription) {
        // Without a subscription only number 1 can start one. After that the subscription and
        // expiry stay fixed and the number rises by exactly one: after 1 only 2 is accepted, not
        // another 1 and not 3.
        if (s.sequence != 1) refuse();
    } else if (s.subscriptionId != *subscription || s.sequence != sequence + 1 || s.expiresAt != expiresAt) {
        refuse();
    }
    subscription = s.subscriptionId;
    sequence = s.sequence;
    expiresAt = s.expiresAt;
}

bool isValidDirectoryDevice(const CloudDevice& d) {
    auto key = strictBase64(d.publicKey);
    if (!key || key->size() != 32) return false;
    // The id is the lower-case hex SHA-256 of the decoded key, so neither can change without the
    // other.
    if (d.id != Platform::hexString(Platform::Crypto::sha256Bytes(*key))) return false;
    if (Platform::UnicodeText::trimWhitespace(d.name).empty()) return false;
    if (d.name.size() > 512 || d.platform.size() > 64) return false;
    if (d.unattended != 0 && d.unattended != 1) return false;
    if (!d.connectionStatus) return false;
    const auto p = devicePresence(*d.connectionStatus);
    // "checking" is a known presence, but a snapshot may not carry it.
    return p && *p != DevicePresence::checking;
}

const char* devicePresenceText(DevicePresence p) {
    switch (p) {
    case DevicePresence::online: return "online";
    case DevicePresence::offline: return "offline";
    case DevicePresence::disabled: return "disabled";
    case DevicePresence::unknown: return "unknown";
    case DevicePresence::checking: return "checking";
    }
    return "unknown";
}

std::optional<DevicePresence> devicePresence(const std::string& text) {
    // Searching through devicePresenceText keeps one spelling for both directions.
    for (auto p : {DevicePresence::online, DevicePresence::offline, DevicePresence::disabled, DevicePresence::unknown,
                   DevicePresence::checking})
        if (text == devicePresenceText(p)) return p;
    return std::nullopt;
}

// ---- socket ----

std::optional<double> retryAfterSeconds(const std::optional<std::string>& header, Time now) {
    if (!header) return std::nullopt;
    // The number is tried before the date. A date becomes its distance from the exact time, so one
    // 30 s after a whole second, read 0.7 s into that second, gives 29.3. Negative numbers and
    // past dates give 0, which is still a value and differs from nothing.
    if (auto v = wholeNumber(*header)) return std::clamp(*v, 0.0, 86'400.0);
    if (auto when = imfFixdate(*header)) return std::clamp(double(*when) - exactSeconds(now), 0.0, 86'400.0);
    return std::nullopt;
}

URLAccountDirectorySocket::URLAccountDirectorySocket(Platform::Web::WebSocketRequest request,
                                                     Platform::Web::TLSTrust trust) {
    // Has to be set before the request is moved into connect; it replaces any limit the caller
    // gave.
    request.maximumMessageBytes = maximumDirectoryMessageBytes;
    socket_ = Platform::Web::WebSocket::connect(std::move(request), std::move(trust));
}

URLAccountDirectorySocket::~URLAccountDirectorySocket() = default;

std::exception_ptr URLAccountDirectorySocket::mapFailure(
    const std::optional<Platform::Web::WebSocket::RefusedUpgrade>& refused,
    const std::optional<std::string>& closeReason, std::exception_ptr failure, Time now) {
    if (refused && refused->status != 101) {
        std::optional<std::string> header;
        // Header names match in any letter case, and the last matching header wins.
        for (const auto& [k, v] : refused->headers)
            if (k.size() == 11 && strncasecmp(k.c_str(), "Retry-After", 11) == 0) header = v;
        auto r = retryAfterSeconds(header, now);
        // Applies when the header is absent or unreadable; a readable 0 stays 0.
        if (!r && (refused->status == 503 || refused->status == 429)) r = 60;
        return std::make_exception_ptr(AccountDirectoryFailure::upgrade(refused->status, r));
    }
    if (closeReason) {
        const std::string& t = *closeReason;
        if (t.size() > 128 || !Platform::UnicodeText::isValidUTF8(t)) return failure;
        // Only these reasons become a server failure. Any other text, "bye" for instance, leaves
        // the original error.
        if (t == "device_revoked" || t == "directory_expired" || t == "directory_replaced" ||
            t == "service_capacity_exhausted")
            return std::make_exception_ptr(AccountDirectoryFailure::server(
                t, t == "service_capacity_exhausted" ? std::optional<double>(60) : std::nullopt));
    }
    return failure;
}

Platform::Task<Platform::Bytes> URLAccountDirectorySocket::receive() {
    // The local copy keeps the socket alive while the read is suspended, and nothing after the
    // await touches this object.
    auto socket = socket_;
    std::exception_ptr failure;
    try {
        auto m = co_await socket->receive();
        co_return std::move(m.data);
    } catch (...) {
        failure = std::current_exception();
    }
    std::rethrow_exception(
        mapFailure(socket->refusedUpgrade(), socket->closeReason(), failure, Platform::Clock::current().wallNow()));
}

Platform::Task<void> URLAccountDirectorySocket::send(std::string text) {
    auto socket = socket_;
    co_await socket->send(std::move(text));
}

void URLAccountDirectorySocket::close() { socket_->cancel(Platform::Web::closeGoingAway); }

} // namespace Kaldrevian
