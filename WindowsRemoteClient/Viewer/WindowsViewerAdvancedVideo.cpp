#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Session/VideoConfiguration.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamReceiver.h"
#include "WindowsRemoteClient/Viewer/WindowsFailureSites.h"

#include "Platform/Core/Localization.h"

#include <algorithm>

namespace WindowsRemoteClient {

namespace {

constexpr const char* kAdvancedApplying = "고급 설정을 적용하고 있어요.";
constexpr const char* kAdvancedSendFailed = "고급 설정을 보내지 못했어요.";
constexpr const char* kAdvancedBroken = "고급 영상 설정의 응답을 확인하지 못했어요.";
constexpr const char* kAdvancedRollbackUnknown = "고급 영상 설정의 복구 여부를 확인하지 못했어요.";
constexpr const char* kAdvancedScreenChanged = "화면 상태가 바뀌어 설정을 확인하지 못했어요. 다시 연결해 확인해 주세요.";
constexpr const char* kAdvancedBasisDiffers = "컴퓨터의 설정 기준이 달라 변경하지 못했어요. 다시 연결해 확인해 주세요.";
constexpr const char* kAdvancedApplied = "고급 설정이 적용됐어요.";
constexpr const char* kAdvancedNotApplied = "설정을 적용하지 못했어요. 기존 값을 확인해 주세요.";
constexpr const char* kFixedUnsupported = "이 연결에서는 고정 설정을 지원하지 않아요.";
constexpr const char* kFixedChecking = "고정 설정 확인 중";
constexpr const char* kRestoreChecking = "원래 설정 복원 확인 중";
constexpr const char* kRestoreAccepted = "원래 설정 복원 요청을 수락했어요.";
constexpr const char* kFixedUnconfirmed = "고정·복원 설정을 확인하지 못했어요. 응답의 목표값이 없거나 요청과 달라요.";
constexpr const char* kChangeCancelled = "대기 중 변경을 취소했어요.";

bool listed(const std::vector<std::int64_t>& list, std::int64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }
bool within(const std::optional<std::int64_t>& v, std::int64_t low, std::int64_t high) { return v && *v >= low && *v <= high; }

} // namespace

std::optional<WindowsAdvancedVideoCapabilities> WindowsViewer::advancedVideoCapabilities() const {
    const SessionReady* r = readyRecord();
    return r ? announcedAdvancedVideo(*r) : std::nullopt;
}

void WindowsViewer::sendAdvancedVideoSetting(const std::string& field, std::int64_t value) {
    const SessionReady* r = readyRecord();
    // 1.-3. Only one change of the PC's video at a time.
    if (!*connected || !*interactive || backgrounded || *ending || !*firstFrame || !canConnect || !canConnect() || !r) return;
    if (pendingAdvancedVideo || pendingVideoConfiguration || pendingDisplayFit || desiredVideoSettings) return;
    // 4.-6. The transport fields need the PC's transport version too.
    if (!r->capabilities.control || !session || !session->peer()) return;
    const WindowsAdvancedVideoRequest change{field, value};
    const auto build = advancedRequest(change, *r, advancedVideoCapabilities());
    if (!build.request) return;
    // 7.-8.
    auto channel = controlChannel();
    if (channel && channel->sendControl(ControlMessage{ControlMessage::Configure{*build.request}}, ChannelLabel::controlReliable)) {
        pendingAdvancedVideo = WindowsPendingAdvancedVideo{build.request->requestID, build.request->epoch, change, environment_.uptime()};
        advancedVideoNotice = Platform::localized(kAdvancedApplying);
    } else {
        advancedVideoNotice = Platform::localized(kAdvancedSendFailed);
    }
}

void WindowsViewer::handleConfigurationResult(const WindowsConfigurationResult& result, const UUID& sessionID) {
    const SessionReady* r = readyRecord();
    if (!r) return;
    if (pendingAdvancedVideo && result.requestID == pendingAdvancedVideo->id) {
        using A = WindowsAdvancedVideoAnswer;
        const auto judged = judgeAdvancedVideoAnswer(result, sessionID, *r, *pendingAdvancedVideo, advancedVideoCapabilities());
        auto withCapabilities = [&](std::optional<WindowsAdvancedVideoCapabilities> capabilities) {
            auto changed = *r;
            changed.windowsAdvancedVideo = std::move(capabilities);
            ready = std::move(changed);
        };
        if (judged.answer == A::broken) {
            // A renewed description with a broken answer: the PC cannot say whether it rolled back.
            if (judged.capabilities) {
                pendingAdvancedVideo.reset();
                withCapabilities(judged.capabilities);
                return fail(Platform::localized(kAdvancedRollbackUnknown), generation, false, WindowsRemoteOutcome::unknown,
                            FailureSite::advancedVideoRollback, true);
            }
            return fail(Platform::localized(kAdvancedBroken), generation, false, WindowsRemoteOutcome::unknown,
                        FailureSite::advancedVideoAnswer, true);
        }
        pendingAdvancedVideo.reset();
        if (judged.answer == A::screenChanged || judged.answer == A::basisDiffers) {
            // No further advanced setting until a new ready record describes the encoder.
            withCapabilities(std::nullopt);
            advancedVideoNotice = Platform::localized(judged.answer == A::screenChanged ? kAdvancedScreenChanged : kAdvancedBasisDiffers);
        } else {
            withCapabilities(judged.capabilities);
            advancedVideoNotice = Platform::localized(judged.answer == A::confirmed ? kAdvancedApplied : kAdvancedNotApplied);
        }
        sendVideoConfiguration();
        sendDisplayFit();
        return;
    }
    if (handleVideoConfigurationResult(result)) return;
    handleDisplayFitResult(result);
}

void WindowsViewer::applyFixedVideo(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate,
                                    std::optional<std::uint32_t> displayID, std::optional<UUID> owner) {
    const SessionReady* r = readyRecord();
    // 1.-2.
    bool allowed = r && supportsFixedVideo() && canChangeVideoSettings() && WindowsVideoSettings::isValid(longEdge, fps, bitrate) &&
                   listed({960, 1280, 1920, 2560, 3840}, longEdge);
    if (allowed) {
        const auto ceiling = r->automaticVideoCeiling(requestedMode);
        allowed = longEdge <= (ceiling ? ceiling->first : 1920) && listed(offeredFrameRates(), fps) &&
                  listed(offeredBitrates(), bitrate) &&
                  (!displayID || std::any_of(r->displays.begin(), r->displays.end(), [&](const auto& d) { return d.id == *displayID; }));
    }
    if (!allowed) {
        fixedVideoNotice = Platform::localized(kFixedUnsupported);
        return;
    }
    // 3.-5. A second pin keeps the settings from before the first.
    if (!fixedVideoBaseline) fixedVideoBaseline = *videoSettings;
    fixedVideoRequested = true;
    fixedVideoNotice = Platform::localized(kFixedChecking);
    applyVideoSettings(longEdge, fps, bitrate, displayID, false, owner);
}

void WindowsViewer::restoreOriginalVideo(std::optional<UUID> owner) {
    if (!fixedVideoBaseline || !supportsFixedVideo() || !canChangeVideoSettings()) return;
    fixedVideoRequested = false;
    fixedVideoNotice = Platform::localized(kRestoreChecking);
    // The baseline stays until the PC confirms the restore.
    const auto baseline = *fixedVideoBaseline;
    applyVideoSettings(baseline.longEdge, baseline.fps, baseline.bitrate, videoSettings->displayID, false, owner);
}

void WindowsViewer::cancelPendingVideoChange(const UUID& owner) {
    if (fixedVideoBaseline || !videoComparisonOwner || *videoComparisonOwner != owner) return;
    videoComparisonOwner.reset();
    videoConfigurationTask.cancel();
    videoConfigurationTask = {};
    if (desiredVideoSettings) {
        desiredVideoSettings.reset();
        videoSettingsNotice = Platform::localized(kChangeCancelled);
    }
}

void WindowsViewer::checkFixedVideoAnswer(const WindowsPendingVideoConfiguration& asked, bool accepted,
                                          std::optional<bool> fixedVideo, std::optional<std::int64_t> appliedLongEdge,
                                          std::optional<std::int64_t> appliedFPS, std::optional<std::int64_t> appliedBitrate) {
    // 1. A newer change has overtaken the answer.
    if (!asked.fixedVideo || desiredVideoSettings || *fixedVideoRequested != *asked.fixedVideo) return;
    const auto& now = *videoSettings;
    const auto& q = asked.settings;
    if (q.longEdge != now.longEdge || q.fps != now.fps || q.bitrate != now.bitrate || q.displayID != now.displayID) return;
    // 2.
    const bool pin = *asked.fixedVideo;
    bool confirms = accepted && fixedVideo == asked.fixedVideo && within(appliedLongEdge, 2, q.longEdge) && appliedFPS && appliedBitrate;
    if (confirms && !pin && supportsAutomaticVideo())
        confirms = within(appliedFPS, 15, q.fps) && within(appliedBitrate, 1'000'000, q.bitrate);
    else if (confirms)
        confirms = *appliedFPS == q.fps && *appliedBitrate == q.bitrate;
    if (!confirms) {
        // 3.
        fixedVideoNotice = Platform::localized(kFixedUnconfirmed);
        videoSettingsFailed = true;
        return;
    }
    if (!pin) {
        fixedVideoNotice = Platform::localized(kRestoreAccepted);
        fixedVideoBaseline.reset();
        return;
    }
    fixedVideoNotice = Platform::localized("요청 수락 · 긴 변 ") + std::to_string(*appliedLongEdge) + "px · " +
                       std::to_string(*appliedFPS) + " FPS · " + std::to_string(*appliedBitrate / 1'000'000) +
                       Platform::localized(" Mbps 목표");
}

bool WindowsViewer::canCompareVideo() const {
    const SessionReady* r = readyRecord();
    return r && r->windowsComparisonVersion == 1 && *connected && *firstFrame && requestedMode == "sillWebRTC";
}

void WindowsViewer::clearComparisonRequest(const UUID& requestID) {
    if (!comparison->comparisonPending || comparison->comparisonPending->requestID != requestID) return;
    auto state = *comparison;
    state.dropPending(requestID);
    comparison = state;
}

std::optional<WindowsViewer::ComparisonStreamSample> WindowsViewer::comparisonStreamSample() const {
    if (!zorvikStreamOffer || !session || !session->peer()) return std::nullopt;
    auto native = nativePeer();
    auto receiver = native ? native->windowsZorvikStream() : nullptr;
    if (!receiver) return std::nullopt;
    const auto sample = receiver->comparisonSample(zorvikStreamOffer->id);
    if (!sample) return std::nullopt;
    return ComparisonStreamSample{zorvikStreamOffer->id, sample->bytes, sample->frames, environment_.uptime()};
}

} // namespace WindowsRemoteClient
