#pragma once
// An account-service error as the Windows client meets it through the
// account bridge: the user text of its code and the diagnostic category the
// signalling logs.
#include "Kaldrevian/Account/CloudAPIError.h"
#include "WindowsRemoteClient/Signalling/AccountErrors.h"

#include <string>

namespace WindowsRemoteClient {

class WindowsBridgeFailure : public Platform::Error, public WindowsDiagnosticError {
public:
    // Names the sign-in account's maker, as the sign-in screen does.
    static constexpr const char* deviceExpiredText =
        "현재 계정의 기기 인증이 만료됐습니다. 같은 Apple 계정으로 다시 로그인해 주세요.";

    explicit WindowsBridgeFailure(Kaldrevian::CloudAPIError error) : Platform::Error(error.what()), error(std::move(error)) {}

    Kaldrevian::CloudAPIError error;

    // The code's own text, else the account error's.
    std::string localizedDescription() const override;
    // 0 to 6; 0 for a code the table does not name.
    int diagnosticCategory() const;
    WindowsFailureDiagnostic failureDiagnostic() const override;
};

} // namespace WindowsRemoteClient
