/*
 * Turns an account-service error code into the text a user reads and the number its diagnostic is
 * chosen from. Both come from one lookup in a fixed table, and a code without a row falls back to
 * the account error's own text and category 0.
 */
#include "WindowsRemoteClient/Settings/WindowsBridgeFailure.h"

#include "Platform/Core/Localization.h"

#include <array>
#include <string_view>

namespace WindowsRemoteClient {

namespace {

struct Row {
    std::string_view code;
    int category;
    const char* text; // none: the account error's own
};
constexpr std::array<Row, 10> rows{{
    {"session_not_authorized", 1, "연결이 중단됐어요. 컴퓨터 상태를 확인하고 다시 연결해 주세요."},
    {"session_expired", 2, "접속 승인 시간이 만료됐어요. 다시 연결해 주세요."},
    {"device_revoked", 3, WindowsBridgeFailure::deviceExpiredText},
    {"refresh_expired_or_reused", 3, WindowsBridgeFailure::deviceExpiredText},
    {"windows_host_offline", 4, "컴퓨터가 오프라인이거나 공유가 꺼져 있습니다. 컴퓨터에서 계정 공유를 켜 주세요."},
    {"windows_host_unavailable", 4, nullptr},
    {"host_in_use", 5, "다른 기기가 이 컴퓨터를 사용 중입니다. 기존 연결을 종료한 뒤 다시 시도해 주세요."},
    {"service_capacity_exhausted", 6, nullptr},
    {"windows_events_unavailable", 6, nullptr},
    {"not_found", 0, "계정 연결을 사용하려면 서버와 컴퓨터 앱을 업데이트해야 합니다."},
}};

const Row* rowOf(const std::string& code) {
    for (const auto& r : rows)
        if (r.code == code) return &r;
    return nullptr;
}

} // namespace

std::string WindowsBridgeFailure::localizedDescription() const {
    const Row* r = rowOf(error.code());
    // A row may exist without a text: windows_host_unavailable has category 4 but shows the
    // account error's own description.
    return r && r->text ? Platform::localized(r->text) : error.localizedDescription();
}

int WindowsBridgeFailure::diagnosticCategory() const {
    const Row* r = rowOf(error.code());
    // 0 does not prove the code is unlisted, as not_found carries 0 in its row.
    return r ? r->category : 0;
}

WindowsFailureDiagnostic WindowsBridgeFailure::failureDiagnostic() const {
    return windowsFailureDiagnostic(diagnosticCategory()).value_or(WindowsFailureDiagnostic::unknown);
}

} // namespace WindowsRemoteClient
