/*
 * Gives each failure kind a string name and a user text, and sorts arbitrary exceptions by two
 * questions: is a restart worth trying, and is the display lost. The exception_ptr overloads
 * unwrap their pointer through classify and hand the result to the std::exception overloads, which
 * hold the rules. Those look for a CaptureError first, then for a stream service error, and treat
 * the rest as retryable but not as a display loss. What counts as a display loss is also
 * retryable, so the two code lists must stay in step.
 */
#include "Kaldrevian/Capture/CaptureError.h"
#include "Platform/Core/Localization.h"
#include "Platform/X11/ScreenCapture.h"

namespace Kaldrevian {

namespace SC = Platform::ScreenCapture;

const char* rawValue(CaptureError::Kind kind) {
    switch (kind) {
    case CaptureError::Kind::permission: return "permission";
    case CaptureError::Kind::noDisplay: return "noDisplay";
    case CaptureError::Kind::curtainUnavailable: return "curtainUnavailable";
    case CaptureError::Kind::noFrames: return "noFrames";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks a name.
    return "";
}

CaptureError::CaptureError(Kind kind) : Error(std::string("CaptureError.") + rawValue(kind)), kind_(kind) {}

std::string CaptureError::localizedDescription() const {
    switch (kind_) {
    case Kind::permission:
        return "Allow Screen Recording in System Settings, then check permissions again. You may need to quit and reopen the app.";
    case Kind::noDisplay:
        return Platform::localized("캡처할 화면이 없습니다. 모니터 없는 Mac에서는 macOS에 가상 화면이 나타나는지 확인하거나 HDMI 화면 에뮬레이터를 연결하세요.");
    case Kind::curtainUnavailable: return Platform::localized("모니터 가리기를 준비하지 못했어요. 화면은 그대로 표시됩니다.");
    case Kind::noFrames: return Platform::localized("Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요.");
    }
    return "";
}

namespace {
// Null for a service error of another domain, where the same number means something else: -3817 is
// a user stop only in streamErrorDomain.
const SC::ServiceError* serviceError(const std::exception& error) {
    auto s = dynamic_cast<const SC::ServiceError*>(&error);
    return s && s->domain() == SC::streamErrorDomain ? s : nullptr;
}

// Rethrowing is the standard way to look inside an exception_ptr. f runs within the handler, while
// e is still valid. A null pointer answers false to both questions; a thrown int is judged like a
// plain runtime_error.
template <class F> bool classify(std::exception_ptr error, F f) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return f(e);
    } catch (...) {
        return f(std::runtime_error("unknown"));
    }
}
} // namespace

bool isRetryableCaptureError(const std::exception& error) {
    if (auto c = dynamic_cast<const CaptureError*>(&error))
        return c->kind() == CaptureError::Kind::noDisplay || c->kind() == CaptureError::Kind::noFrames;
    if (auto s = serviceError(error)) {
        switch (SC::StreamErrorCode(s->code())) {
        case SC::StreamErrorCode::userDeclined:
        case SC::StreamErrorCode::missingEntitlements:
        case SC::StreamErrorCode::userStopped: return false;
        default: return true;
        }
    }
    return true;
}

bool isDisplayLossCaptureError(const std::exception& error) {
    if (auto c = dynamic_cast<const CaptureError*>(&error))
        return c->kind() == CaptureError::Kind::noDisplay || c->kind() == CaptureError::Kind::noFrames;
    if (auto s = serviceError(error)) {
        switch (SC::StreamErrorCode(s->code())) {
        case SC::StreamErrorCode::failedToStart:
        case SC::StreamErrorCode::connectionInterrupted:
        case SC::StreamErrorCode::internalError:
        case SC::StreamErrorCode::noDisplayList:
        case SC::StreamErrorCode::noCaptureSource: return true;
        default: return false;
        }
    }
    return false;
}

bool isRetryableCaptureError(std::exception_ptr error) {
    return classify(error, [](const std::exception& e) { return isRetryableCaptureError(e); });
}

bool isDisplayLossCaptureError(std::exception_ptr error) {
    return classify(error, [](const std::exception& e) { return isDisplayLossCaptureError(e); });
}

} // namespace Kaldrevian
