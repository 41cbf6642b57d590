/*
 * Turns display-fit results and desktop scales into localised text, and holds the one size rule
 * that both the request and the selection records check themselves against.
 */
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

std::string notice(DisplayFitResult result) {
    switch (result) {
    case DisplayFitResult::matched: return Platform::localized("Mac에 가로 화면 맞춤을 적용했어요.");
    case DisplayFitResult::restored: return Platform::localized("Mac의 원래 화면 설정을 사용하고 있어요.");
    case DisplayFitResult::unavailable:
        return Platform::localized("이 모니터는 변경 가능한 가로 화면 모드를 제공하지 않아요. 원래 비율로 표시합니다.");
    case DisplayFitResult::mirrored: return Platform::localized("미러링 중인 모니터의 화면 설정은 변경하지 않아요.");
    case DisplayFitResult::failed:
        return Platform::localized("Mac 화면 설정을 변경하지 못했어요. 원래 설정으로 다시 연결해 주세요.");
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new result has no text.
    return {};
}

std::string label(DesktopUIScale scale) {
    switch (scale) {
    case DesktopUIScale::recommended: return Platform::localized("100% · 기본");
    case DesktopUIScale::compact: return Platform::localized("80% · 넓은 작업 공간");
    case DesktopUIScale::large: return Platform::localized("125% · 크게 보기 · 추천");
    }
    return {};
}

bool isValidDisplayFitSize(std::int64_t width, std::int64_t height, bool enabled) {
    if (width < 32 || width > 8192 || height < 32 || height > 8192) return false;
    // Fitting needs strict landscape: 1080 by 1080 fails when enabled and passes when not.
    return !enabled || width > height;
}

} // namespace Kaldrevian
