#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Error.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The reboot-recovery profile of one Mac and the reply that carries it.
namespace Kaldrevian {

// Seconds since 2001-01-01 00:00:00 UTC, the date form of the profile.
double referenceDateSecondsNow();
inline constexpr double kReferenceDateOffset1970 = 978307200;

struct RebootRecoveryProfile {
    std::int64_t version = 1;
    UUID configurationID;
    std::string hostID;
    Bytes hostKey;
    std::string username;
    std::string endpoint;
    std::int64_t port = 0;
    std::vector<std::string> sshHostKeys;
    double createdAt = 0; // seconds since 2001-01-01 UTC

    // hostKey: the key the profile must name; now: seconds since 2001.
    bool isValid(ByteView expectedHostKey, double now) const;

    static auto wireFields() {
        using P = RebootRecoveryProfile;
        using Wire::field;
        return std::tuple{field("version", &P::version), field("configurationID", &P::configurationID),
                          field("hostID", &P::hostID), field("hostKey", &P::hostKey), field("username", &P::username),
                          field("endpoint", &P::endpoint), field("port", &P::port), field("sshHostKeys", &P::sshHostKeys),
                          field("createdAt", &P::createdAt)};
    }
    ZORVIK_WIRE_RECORD(RebootRecoveryProfile)
};

struct RebootRecoveryReply {
    UUID requestID;
    std::optional<RebootRecoveryProfile> profile;
    std::optional<std::string> notice;

    static auto wireFields() {
        using R = RebootRecoveryReply;
        using Wire::field;
        return std::tuple{field("requestID", &R::requestID), field("profile", &R::profile), field("notice", &R::notice)};
    }
    ZORVIK_WIRE_RECORD(RebootRecoveryReply)
};

// A failure of reboot recovery; its description is the localized text of its
// case. The host raises only setup and router; the others are the recovery
// client's.
class RebootRecoveryFailure : public Platform::Error {
public:
    enum class Case { setup, hostKey, authorization, authentication, unavailable, timedOut, cancelled, login, router, unsupported };
    explicit RebootRecoveryFailure(Case c);
    Case failure() const { return case_; }
    static const char* text(Case c); // the lookup key and default text
    std::string localizedDescription() const override;
    bool operator==(const RebootRecoveryFailure& o) const { return case_ == o.case_; }

private:
    Case case_;
};

bool isValidRecoveryUsername(std::string_view text);
bool isValidRecoveryEndpoint(std::string_view text);
bool isPublicRecoveryAddress(std::string_view text);
bool isValidSSHHostKeyLine(std::string_view line);

} // namespace Kaldrevian
