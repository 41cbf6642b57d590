#include "WindowsRemoteClient/Protocol/DisplayConfiguration.h"

#include "Platform/Core/Clock.h"

namespace WindowsRemoteClient {

bool WindowsDisplayConfiguration::isAcceptable(double viewerNowMS) const {
    if (!ready.isValid(viewerNowMS)) return false;
    if (!offer.videoMode()) return false;
    if (ready.videoTrackID != offer.trackID) return false;
    if (ready.geometry.epoch == requestEpoch) return false;
    if (ready.windowsDisplayFitVersion != 1) return false;
    return ready.isUsable();
}

bool WindowsDisplayConfiguration::isAcceptable() const { return isAcceptable(Platform::wallSecondsSince1970() * 1000.0); }

bool matchesPendingDisplayFit(const WindowsDisplayConfiguration& record, std::optional<std::int64_t> configurationVersion,
                              const WindowsPendingDisplayFit& fit) {
    if (record.requestEpoch != fit.epoch) return false;
    if (configurationVersion != 2) return true;
    return fit.requestID && record.requestID && *fit.requestID == *record.requestID;
}

bool WindowsPendingVideoConfiguration::matches(const WindowsDisplayConfiguration& record,
                                               std::optional<std::int64_t> configurationVersion) const {
    if (configurationVersion != 2) return false;
    if (record.requestID != requestID) return false;
    return record.requestEpoch == epoch;
}

bool WindowsPendingVideoConfiguration::isAnsweredBy(const WindowsConfigurationResult& r, const UUID& sessionID,
                                                    const SessionReady& ready) const {
    if (ready.windowsConfigurationVersion != 2) return false;
    if (!r.isValidDisplayFitOutcome() || r.kind != "video") return false;
    if (r.sessionID != sessionID || r.requestID != requestID || r.requestEpoch != epoch) return false;
    if (r.status != "unchanged") return true;
    return r.epoch == epoch && ready.geometry.epoch == epoch;
}

WindowsConfigurationAnswer pairConfiguration(const WindowsDisplayConfiguration& record, const SessionReady& current,
                                             const std::optional<WindowsPendingDisplayFit>& fit,
                                             const std::optional<WindowsPendingVideoConfiguration>& video) {
    if (fit && matchesPendingDisplayFit(record, current.windowsConfigurationVersion, *fit))
        return WindowsConfigurationAnswer::displayFit;
    if (video && video->matches(record, current.windowsConfigurationVersion))
        return WindowsConfigurationAnswer::videoConfiguration;
    return WindowsConfigurationAnswer::none;
}

std::optional<std::string> checkConfiguration(const WindowsDisplayConfiguration& record,
                                              const WindowsConfigurationContext& c) {
    const std::string failure = kDisplayChangeUnchecked;
    const bool s2 = c.accepted.s2Accepted;
    if (!record.ready.matchesS2Contract(s2)) return failure;
    if (s2 ? record.offer.windowsS2Version != 1 : record.offer.windowsS2Version.has_value()) return failure;
    const bool acceptable = c.viewerNowMS ? record.isAcceptable(*c.viewerNowMS) : record.isAcceptable();
    if (!acceptable) return failure;
    if (!c.heldOffer) return failure;
    if (c.heldOffer->videoMode() != c.requestedMode || record.offer.videoMode() != c.requestedMode) return failure;
    if (c.heldOffer->id == record.offer.id) return failure;
    const bool hevc = c.accepted.realtimeHEVCSettingsAccepted, deadline = c.accepted.realtimeKeyframeDeadlineAccepted;
    if (!record.offer.fitsMode(c.requestedMode, hevc, deadline)) return failure;
    if (!record.ready.fitsMode(c.requestedMode, hevc, deadline)) return failure;
    if (c.keyboardPair && *c.keyboardPair != record.ready.keyboardPair()) return failure;
    return std::nullopt;
}

std::string displayFitNotice(Kaldrevian::DisplayFitResult result) {
    using R = Kaldrevian::DisplayFitResult;
    switch (result) {
    case R::matched: return "컴퓨터가 지원하는 화면 비율을 적용했어요.";
    case R::restored: return "컴퓨터의 원래 화면 설정을 사용하고 있어요.";
    case R::unavailable: return "컴퓨터 모니터가 맞는 해상도를 제공하지 않아 원래 비율로 표시해요.";
    case R::mirrored: return "복제 중인 모니터의 화면 설정은 유지해요.";
    case R::failed: return "컴퓨터 화면 설정을 변경하지 못했어요.";
    }
    return "컴퓨터 화면 설정을 변경하지 못했어요.";
}

std::optional<std::string> videoConfigurationNotice(const WindowsDisplayConfiguration& record,
                                                    const WindowsPendingVideoConfiguration& asked,
                                                    bool automaticBitrate) {
    using R = Kaldrevian::DisplayFitResult;
    if (record.result == R::failed) return "컴퓨터가 설정을 적용하지 못해 이전 영상 설정을 복구했어요.";
    // Success is claimed only when the PC says so or applied what was asked:
    // "unavailable", "restored" and "mirrored" are not a success by themselves.
    auto same = [](const std::optional<std::int64_t>& applied, std::int64_t want) { return !applied || *applied == want; };
    const bool asAsked = same(record.appliedLongEdge, asked.settings.longEdge) && same(record.appliedFPS, asked.settings.fps) &&
                         same(record.appliedBitrate, asked.settings.bitrate) &&
                         (!record.fixedVideo || !asked.fixedVideo || *record.fixedVideo == *asked.fixedVideo);
    if (record.result != R::matched && !asAsked) return std::nullopt;
    return automaticBitrate ? "자동 비트레이트 설정을 적용했어요." : "선택한 화질과 모니터를 적용했어요.";
}

} // namespace WindowsRemoteClient
