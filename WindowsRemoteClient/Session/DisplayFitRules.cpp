#include "WindowsRemoteClient/Session/DisplayFitRules.h"

#include "Platform/Core/Localization.h"

namespace WindowsRemoteClient {

using Kaldrevian::DisplayFitResult;
using Platform::localized;

bool isValidDisplayFitOutcome(std::string_view kind, std::string_view status, std::string_view result) {
    return WindowsConfigurationResult::isValidDisplayFitOutcome(kind, status, result);
}

bool isValidDisplayFitOutcome(const WindowsConfigurationResult& r) { return r.isValidDisplayFitOutcome(); }

bool matchesPendingDisplayFit(const WindowsConfigurationResult& r, const UUID& sessionID, const SessionReady& ready,
                              const WindowsPendingDisplayFit& fit) {
    if (ready.windowsConfigurationVersion != 2) return false;
    if (!isValidDisplayFitOutcome(r) || r.kind != "displayFit") return false;
    if (r.sessionID != sessionID) return false;
    if (!fit.requestID || *fit.requestID != r.requestID) return false;
    if (r.requestEpoch != fit.epoch) return false;
    if (r.status != "unchanged") return true;
    return r.epoch == ready.geometry.epoch && ready.geometry.epoch == fit.epoch;
}

std::string notice(const WindowsConfigurationResult& r) { return configurationResultNotice(r.status, r.result); }

bool matches(const Kaldrevian::DisplayFitSelection& selection,
             const std::optional<Kaldrevian::DisplayFitSelection>& other) {
    if (!other) return false;
    if (selection.enabled != other->enabled || selection.uiScale != other->uiScale) return false;
    return !selection.enabled || (selection.width == other->width && selection.height == other->height);
}

std::string configurationResultNotice(std::string_view status, std::string_view result) {
    if (status == "cancelled") return localized("화면 설정 변경이 취소됐어요.");
    if (status == "rejected") return localized("PC가 화면 설정을 적용하지 못했어요. 현재 화면을 유지해요.");
    if (result == "matched") return localized("PC가 지원하는 화면 비율을 사용하고 있어요.");
    if (result == "restored") return localized("PC의 원래 화면 설정을 사용하고 있어요.");
    if (result == "unavailable") return localized("PC 모니터가 맞는 해상도를 제공하지 않아 현재 비율을 유지해요.");
    if (result == "mirrored") return localized("복제 중인 모니터의 화면 설정은 유지해요.");
    return localized("PC 화면 설정을 변경하지 못했어요. 현재 화면을 유지해요.");
}

std::optional<std::string> uiScaleNotice(DisplayFitResult result, bool enabled,
                                         const std::optional<Kaldrevian::DesktopUIScale>& uiScale) {
    if (!uiScale) return std::nullopt;
    switch (result) {
    case DisplayFitResult::matched:
        return localized(enabled ? "화면 비율과 UI 크기를 적용했어요." : "선택한 UI 크기를 적용했어요.");
    case DisplayFitResult::restored:
        return localized(enabled ? "PC의 원래 화면 설정을 사용하고 있어요." : "선택한 UI 크기를 적용했어요.");
    case DisplayFitResult::unavailable: return localized("이 PC 화면에서는 요청한 UI 크기를 적용할 수 없어요.");
    case DisplayFitResult::mirrored: return localized("복제 중인 모니터의 화면 설정은 유지해요.");
    case DisplayFitResult::failed: return localized("PC의 UI 크기를 변경하지 못했어요.");
    }
    return localized("PC의 UI 크기를 변경하지 못했어요.");
}

} // namespace WindowsRemoteClient
