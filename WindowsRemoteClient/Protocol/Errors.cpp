#include "WindowsRemoteClient/Protocol/Errors.h"

namespace WindowsRemoteClient {

namespace {
const char* identityText(IdentityError::Kind k) {
    switch (k) {
    case IdentityError::Kind::keychain:
        return "키체인에 접근하지 못했습니다. 앱을 다시 열어 접근을 허용하세요. 기존 로그인 정보는 보존되어 있습니다.";
    case IdentityError::Kind::invalidSignature: return "기기 서명을 확인하지 못했습니다.";
    case IdentityError::Kind::wrongSession: return "연결 정보가 현재 세션과 다릅니다.";
    }
    return "";
}
const char* identityName(IdentityError::Kind k) {
    switch (k) {
    case IdentityError::Kind::keychain: return "keychain";
    case IdentityError::Kind::invalidSignature: return "invalidSignature";
    case IdentityError::Kind::wrongSession: return "wrongSession";
    }
    return "";
}
} // namespace

IdentityError::IdentityError(Kind k, std::int32_t status)
    : Error(std::string("WindowsRemoteClient.IdentityError.") + identityName(k) +
            (k == Kind::keychain ? "(" + std::to_string(status) + ")" : "")),
      kind_(k), status_(status) {}

std::string IdentityError::localizedDescription() const { return identityText(kind_); }

std::string PairingError::localizedDescription() const { return "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요."; }

VideoError::VideoError(int code, std::string text)
    : Error(std::string(domain) + " " + std::to_string(code)), code_(code), text_(std::move(text)) {}

VideoError VideoError::realtimeHEVCUnsupported() {
    return VideoError(4, "이 PC는 저지연 HEVC를 지원하지 않아요. Windows 앱을 업데이트해 주세요.");
}

} // namespace WindowsRemoteClient
