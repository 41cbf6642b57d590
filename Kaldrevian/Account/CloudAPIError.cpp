/*
 * Turns account error codes into localized text and decides which failures call for a new sign-in
 * or a repeated refresh. The description is found by falling through ordered steps: the main
 * table, a substring test, a second small table, then the code itself. A service code of
 * unexpected shape is logged and replaced by a general message. The two classifying functions are
 * independent of that lookup and keep no state.
 */
#include "Kaldrevian/Account/CloudAPIError.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Web/HTTPSClient.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <utility>

namespace Kaldrevian {

namespace {

// Several codes may share one text; matching is exact and case-sensitive.
struct Row {
    std::initializer_list<const char*> codes;
    const char* text;
};

// Used by both tables, so the two revocation codes always read the same.
const char* const revokedText = "기기 승인이 취소되었습니다. 다시 로그인하고 Mac에서 승인받으세요.";

const Row rows[] = {
    {{"refresh_expired_or_reused"},
     "이 기기의 로그인 연결을 복구해야 해요. 같은 Apple 계정으로 다시 로그인하세요. Mac의 권한과 설정은 그대로 유지됩니다."},
    {{"stale_request"}, "기기의 시간이 서버와 달라 인증을 확인하지 못했어요. 날짜와 시간의 자동 설정을 확인하세요."},
    {{"sill_direct_only"}, "추천 모드는 직접 연결만 지원해요. 두 기기의 앱을 업데이트해 주세요."},
    {{"host_approval_required", "pairing_not_authorized"}, "Mac에서 이 기기의 연결을 먼저 승인하세요."},
    {{"host_in_use"}, "다른 기기가 이 Mac을 사용 중입니다. 기존 연결을 종료한 뒤 다시 시도하세요."},
    {{"host_unavailable"},
     "Mac에서 화면 공유가 꺼져 있거나 연결 준비가 끝나지 않았어요. Mac 앱의 화면 공유 상태를 확인한 뒤 다시 연결하세요."},
    {{"device_revoked"}, revokedText},
    {{"session_not_authorized"},
     "컴퓨터에서 접속 승인을 확인할 수 없습니다. 컴퓨터의 연결 요청과 원격 접속 상태를 확인한 뒤 다시 연결하세요."},
    {{"session_expired"}, "접속 승인 시간이 만료되었습니다. 컴퓨터에서 연결 요청을 확인하고 다시 연결하세요."},
    {{"service_capacity_exhausted"},
     "무료 테스트 서버의 오늘 이용 한도에 도달했습니다. 한국 시간 오전 9시 이후 자동으로 다시 연결합니다."},
    {{"login_rate_limited"}, "로그인 시도가 많습니다. 잠시 후 다시 시도하세요."},
    {{"browser_login_not_configured"}, "브라우저 로그인 서버 설정이 아직 준비되지 않았습니다."},
    {{"browser_login_expired", "browser_login_invalid", "browser_login_not_approved"},
     "브라우저 로그인이 만료됐거나 완료되지 않았습니다. 앱에서 다시 시작하세요."},
    {{"browser_login_failed"}, "브라우저에서 로그인이 취소됐거나 Apple 인증을 확인하지 못했습니다. 다시 시도하세요."},
    {{"server_not_ready", "auth_not_configured", "apple_auth_not_configured", "apple_token_service_not_configured",
      "apple_token_vault_not_configured"},
     "인터넷 연결 서버의 로그인 준비가 끝나지 않았습니다. 잠시 후 ‘로그인 다시 준비’를 눌러 주세요."},
    {{"internet_server_unreachable"}, "인터넷 연결 서버에 닿지 못했습니다. 네트워크 연결을 확인하고 다시 시도하세요."},
    {{"apple_code_exchange_failed", "apple_code_identity_mismatch", "nonce_mismatch", "challenge_expired"},
     "Apple 로그인 확인 시간이 만료됐거나 인증이 일치하지 않습니다. 다시 로그인해 주세요."},
    {{"operator_not_authorized"}, "운영 진단 권한이 없는 기기입니다."},
};

// The application's default string table for codes outside the description
// table: a revoked sign-in never shows a raw code.
const std::pair<const char*, const char*> defaultTable[] = {
    {"device_revoked_or_wrong_owner", revokedText},
    {"account_deleted", "계정이 삭제되었습니다. 다시 로그인하세요."},
};

// Ignores case and matches anywhere, so "SILL_x" and "a_sill" both count.
bool containsSill(const std::string& code) {
    std::string lower(code.size(), '\0');
    std::transform(code.begin(), code.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower.find("sill") != std::string::npos;
}

// A service code shown as it is: ^[a-z0-9_]{1,64}$.
bool looksLikeCode(const std::string& code) {
    // The empty check is needed because all_of is true for an empty range.
    if (code.empty() || code.size() > 64) return false;
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

} // namespace

std::string CloudAPIError::errorDescription() const {
    for (const auto& row : rows)
        for (const char* c : row.codes)
            if (code_ == c) return Platform::localized(row.text);
    // Must come after the main table: "sill_direct_only" also contains the substring and would
    // otherwise lose its own text.
    if (containsSill(code_)) return Platform::localized("영상 연결을 준비하지 못했어요. 앱을 업데이트한 뒤 다시 연결해 주세요.");
    for (const auto& [c, text] : defaultTable)
        if (code_ == c) return Platform::localized(text);
    // "Not Found" from the service fails on its capitals and space and is replaced, while
    // "quota_hit" passes through. Codes from another source skip this test.
    if (source_ == Source::service && !looksLikeCode(code_)) {
        // The log keeps at most 64 characters, marked private, as the content is arbitrary.
        Platform::Log("Quorrelix", "account")
            .notice("account_error_code_not_shown",
                    {Platform::Log::priv("code", Platform::UnicodeText::prefixCharacters(code_, 64))});
        return Platform::localized(badServerResponse);
    }
    return Platform::localized(code_);
}

// Status and code must agree: "device_revoked" asks for sign-in with 403 but not with 401.
bool cloudErrorRequiresSignIn(const std::string& code, int status) {
    if (status == 401) return code == "refresh_expired_or_reused";
    if (status == 403) return code == "device_revoked" || code == "device_revoked_or_wrong_owner" || code == "account_deleted";
    return false;
}

// True when the connection was lost or timed out, cases where the server may have handled the
// request although no reply arrived. The null check comes first because rethrowing a null pointer
// is undefined.
bool isRefreshRetryError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Platform::Web::URLError& e) {
        return e.code() == Platform::Web::URLError::networkConnectionLost ||
               e.code() == Platform::Web::URLError::timedOut;
    } catch (...) {
        // Swallows exceptions of other types, so the question is answered with false instead of a
        // throw.
        return false;
    }
}

} // namespace Kaldrevian
