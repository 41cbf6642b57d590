/*
 * Turns an identity error kind into two texts: a fixed English one for what() and a Korean one
 * that localizedDescription passes through localisation.
 */
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

namespace {
// There is no default case, so compilers can warn when a new kind isn't handled; the same goes for
// text().
const char* name(IdentityError::Kind k) {
    switch (k) {
    case IdentityError::Kind::keychain: return "keychain";
    case IdentityError::Kind::invalidSignature: return "invalidSignature";
    case IdentityError::Kind::wrongSession: return "wrongSession";
    }
    return "";
}
} // namespace

const char* IdentityError::text(Kind k) {
    switch (k) {
    case Kind::keychain:
        return "키체인에 접근하지 못했습니다. 앱을 다시 열어 접근을 허용하세요. 기존 로그인 정보는 보존되어 있습니다.";
    case Kind::invalidSignature: return "기기 서명을 확인하지 못했습니다.";
    case Kind::wrongSession: return "연결 정보가 현재 세션과 다릅니다.";
    }
    return "";
}

// Domain "X." and keychain status -1 give "X.IdentityError.keychain(-1)"; the other kinds have no
// bracket.
IdentityError::IdentityError(Kind k, std::int32_t status, std::string_view domain)
    : Error(std::string(domain) + "IdentityError." + name(k) + (k == Kind::keychain ? "(" + std::to_string(status) + ")" : "")),
      kind_(k), status_(status) {}

std::string IdentityError::localizedDescription() const { return Platform::localized(text(kind_)); }

} // namespace Kaldrevian
