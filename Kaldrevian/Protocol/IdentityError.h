#pragma once
#include "Platform/Core/Error.h"
#include <cstdint>
#include <string>
#include <string_view>

namespace Kaldrevian {

// The error of identity, keychain and signalling checks.
class IdentityError : public Platform::Error {
public:
    enum class Kind { keychain, invalidSignature, wrongSession };
    static IdentityError keychain(std::int32_t status) { return IdentityError(Kind::keychain, status); }
    static IdentityError invalidSignature() { return IdentityError(Kind::invalidSignature, 0); }
    static IdentityError wrongSession() { return IdentityError(Kind::wrongSession, 0); }

    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; } // keychain only
    std::string localizedDescription() const override;
    bool operator==(const IdentityError& o) const { return kind_ == o.kind_ && status_ == o.status_; }
    // The text the user sees, before localisation.
    static const char* text(Kind k);

protected:
    // what() is the domain, "IdentityError.", the case and a keychain status.
    IdentityError(Kind k, std::int32_t status, std::string_view domain);

private:
    IdentityError(Kind k, std::int32_t status) : IdentityError(k, status, {}) {}
    Kind kind_;
    std::int32_t status_;
};

} // namespace Kaldrevian
