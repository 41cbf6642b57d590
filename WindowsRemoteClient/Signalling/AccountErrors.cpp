/*
 * Turns account-route failures into text and numbers: a stable diagnostic name, a localized
 * sentence to show, and a category integer read out of a caught exception.
 */
#include "WindowsRemoteClient/Signalling/AccountErrors.h"

#include "Platform/Core/Localization.h"

namespace WindowsRemoteClient {

namespace {
const char* caseName(WindowsAccountError::Kind k) {
    switch (k) {
    case WindowsAccountError::Kind::invalidResponse: return "invalidResponse";
    case WindowsAccountError::Kind::expired: return "expired";
    case WindowsAccountError::Kind::disconnected: return "disconnected";
    }
    // Reached just for a value outside the three enumerators, since every named case returns
    // above.
    return "";
}
} // namespace

WindowsAccountError::WindowsAccountError(Kind k)
    : Error(std::string("WindowsRemoteClient.WindowsAccountError.") + caseName(k)), kind_(k) {}

std::string WindowsAccountError::localizedDescription() const {
    switch (kind_) {
    case Kind::invalidResponse: return Platform::localized("계정 연결 정보를 확인하지 못했습니다.");
    case Kind::expired: return Platform::localized("연결 승인 시간이 만료되었습니다. 다시 연결해 주세요.");
    case Kind::disconnected: return Platform::localized("계정 연결이 끊겼습니다. 다시 연결해 주세요.");
    }
    return {};
}

std::optional<WindowsFailureDiagnostic> windowsFailureDiagnostic(int rawValue) {
    // The bounds mirror the first and last enumerators: 6 gives serviceUnavailable, while 7 and -1
    // give no value.
    if (rawValue < 0 || rawValue > 6) return std::nullopt;
    return WindowsFailureDiagnostic(rawValue);
}

int failureCategory(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so null must return first.
    if (!error) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const WindowsDiagnosticError& e) {
        // Matching is by type alone, so an error joins in by also deriving from
        // WindowsDiagnosticError.
        return int(e.failureDiagnostic());
    } catch (...) {
        // Every other error names no category.
        return 0;
    }
}

} // namespace WindowsRemoteClient
