/*
 * Checks the two error classifications against one table and pins the user texts, the raw name,
 * equality and hashing. The table goes through the exception_ptr overloads, so one pass covers
 * both the unwrapping and the rules behind it. The service rows use literal code numbers, so a
 * changed enumerator value shows up as a failure.
 */
#include "Kaldrevian/Capture/CaptureError.h"
#include "Platform/X11/ScreenCapture.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
namespace SC = Platform::ScreenCapture;

namespace {
// One error with both expected answers. A new row should keep displayLoss false wherever retryable
// is false, since no error is classified as lost but not retryable.
struct Row {
    const char* name;
    std::exception_ptr error;
    bool retryable;
    bool displayLoss;
};

// Builds a stream service error; passing another domain shows that the number alone decides
// nothing.
std::exception_ptr service(std::int32_t code, const char* domain = SC::streamErrorDomain) {
    return std::make_exception_ptr(SC::ServiceError(domain, code, "test"));
}
} // namespace

TEST(CaptureError, ClassificationTable) {
    // The last rows cover the fallbacks: an unlisted service code, a foreign domain, a
    // cancellation and a thrown int all come out as retryable without display loss.
    const Row rows[] = {
        {"permission", std::make_exception_ptr(CaptureError::permission()), false, false},
        {"noDisplay", std::make_exception_ptr(CaptureError::noDisplay()), true, true},
        {"curtainUnavailable", std::make_exception_ptr(CaptureError::curtainUnavailable()), false, false},
        {"noFrames", std::make_exception_ptr(CaptureError::noFrames()), true, true},
        {"declined -3801", service(-3801), false, false},
        {"failed to start -3802", service(-3802), true, true},
        {"entitlement -3803", service(-3803), false, false},
        {"interrupted -3805", service(-3805), true, true},
        {"internal -3811", service(-3811), true, true},
        {"no display list -3814", service(-3814), true, true},
        {"no source -3815", service(-3815), true, true},
        {"user stopped -3817", service(-3817), false, false},
        {"other service code", service(-3900), true, false},
        {"-3817 in another domain", service(-3817, "OtherDomain"), true, false},
        {"-3802 in another domain", service(-3802, "OtherDomain"), true, false},
        {"cancellation", std::make_exception_ptr(Platform::CancellationError()), true, false},
        {"plain error", std::make_exception_ptr(std::runtime_error("x")), true, false},
        {"not an exception", std::make_exception_ptr(42), true, false},
    };
    for (const auto& r : rows) {
        // Names the row in a failure message, as the expectations below are the same for all rows.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(isRetryableCaptureError(r.error), r.retryable);
        EXPECT_EQ(isDisplayLossCaptureError(r.error), r.displayLoss);
    }
}

TEST(CaptureError, DescriptionsAndRawValues) {
    EXPECT_EQ(CaptureError::permission().localizedDescription(),
              "Allow Screen Recording in System Settings, then check permissions again. You may need to quit and reopen the app.");
    EXPECT_EQ(CaptureError::noDisplay().localizedDescription(),
              "캡처할 화면이 없습니다. 모니터 없는 Mac에서는 macOS에 가상 화면이 나타나는지 확인하거나 HDMI 화면 에뮬레이터를 연결하세요.");
    EXPECT_EQ(CaptureError::curtainUnavailable().localizedDescription(), "모니터 가리기를 준비하지 못했어요. 화면은 그대로 표시됩니다.");
    EXPECT_EQ(CaptureError::noFrames().localizedDescription(), "Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요.");
    EXPECT_STREQ(rawValue(CaptureError::Kind::curtainUnavailable), "curtainUnavailable");
    EXPECT_EQ(CaptureError::noFrames(), CaptureError::noFrames());
    EXPECT_NE(CaptureError::noFrames(), CaptureError::noDisplay());
    // The hash is the kind's own number, so two different kinds are certain to differ here.
    EXPECT_NE(std::hash<CaptureError>()(CaptureError::noFrames()), std::hash<CaptureError>()(CaptureError::noDisplay()));
}
