#pragma once
#include "Platform/Core/Error.h"
#include <exception>
#include <optional>
#include <string>

namespace Kaldrevian {

// An error of the account service: a code from the service's reply,
// "HTTP <status>", or a ready user text the client put in its place.
class CloudAPIError : public Platform::Error {
public:
    // Where the code came from: the client's own codes and texts, or the
    // `error` member of the service's reply, which is outside input.
    enum class Source { client, service };
    explicit CloudAPIError(std::string code, Source source = Source::client, std::optional<int> status = std::nullopt)
        : Error(code), code_(std::move(code)), source_(source), status_(status) {}
    const std::string& code() const { return code_; }
    Source source() const { return source_; }
    // The HTTP status of the reply it maps; none for the client's own errors.
    std::optional<int> status() const { return status_; }
    // The user text of the code (through localized). A service code outside
    // the tables is shown only when it looks like a code (lower-case letters,
    // digits and underscores, at most 64); any other is replaced by the
    // generic reply failure and logged privately.
    std::string errorDescription() const;
    std::string localizedDescription() const override { return errorDescription(); }

    // Client texts used as codes.
    static constexpr const char* notConfigured = "인터넷 서버 설정이 필요합니다.";
    static constexpr const char* loginExpired = "로그인이 만료되었습니다. 다시 로그인하세요.";
    static constexpr const char* noDeviceKey = "이 기기의 인증 키를 열 수 없습니다.";
    static constexpr const char* badServerResponse = "서버 응답 오류";
    static constexpr const char* signInAgain = "다시 로그인하세요.";

private:
    std::string code_;
    Source source_;
    std::optional<int> status_;
};

// The service's answer ends this device's sign-in: 401 with
// "refresh_expired_or_reused", or 403 with a revoked device or a deleted account.
bool cloudErrorRequiresSignIn(const std::string& code, int status);
// A dropped connection or a time-out of URL loading; nothing else (a token
// refresh is tried again after these).
bool isRefreshRetryError(const std::exception_ptr& error);

} // namespace Kaldrevian
