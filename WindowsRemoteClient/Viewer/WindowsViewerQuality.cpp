/*
 * Turns a chosen picture quality into a configure request to the PC and takes the answer back. A
 * choice, new or restored from the saved settings, is checked and kept as the wanted settings; the
 * send step turns it into one request and moves it to the pending slot; the answer empties that
 * slot and lets a waiting wish go. A newer wish replaces an unsent one, and no request goes while
 * another is pending. The support checks read the ready record at each call, so they follow it
 * when it is replaced.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Session/DisplayFitRules.h"
#include "WindowsRemoteClient/Settings/VideoModes.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"

#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"

#include <algorithm>

namespace WindowsRemoteClient {

namespace {

// An unset version matches no number, so a PC that does not state one counts as lacking the
// feature.
bool windowsViewerQualityIs(const std::optional<std::int64_t>& v, std::int64_t want) { return v && *v == want; }
bool windowsViewerQualityListed(const std::vector<std::int64_t>& list, std::int64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }
bool isPreset(std::int64_t longEdge) {
    for (std::int64_t p : {960, 1280, 1920, 2560, 3840})
        if (p == longEdge) return true;
    return false;
}
bool hasDisplay(const SessionReady& r, std::uint32_t id) {
    return std::any_of(r.displays.begin(), r.displays.end(), [id](const auto& d) { return d.id == id; });
}

constexpr const char* kAdjusting = "연결 상태에 맞게 비트레이트를 조절하고 있어요.";
constexpr const char* kApplying = "선택한 화질을 적용하고 있어요.";
constexpr const char* kFixedUnknown = "컴퓨터의 고정 설정 지원을 확인할 수 없어요.";
constexpr const char* kSendFailed = "화질 설정을 보내지 못했어요. 다시 시도해 주세요.";
constexpr const char* kAdjusted = "연결 상태에 맞춰 비트레이트를 조절해요.";
constexpr const char* kApplied = "화질 설정을 적용했어요.";
constexpr const char* kLimitsUnsupported = "저장한 자동 화질 상한을 이 컴퓨터에서 지원하지 않아요. 다른 상한을 선택해 주세요.";
constexpr const char* kDisplayDropped = "저장한 모니터가 없어 현재 화면에 저장한 화질을 적용해요.";
constexpr const char* kSavedUnsupported = "저장한 화질 설정을 이 컴퓨터에서 지원하지 않아요. 지원하는 값을 선택해 주세요.";

// Holds only a weak pointer, so a waiting task does not keep the viewer alive. The cancel check
// comes after the sleep because a newer change cancels this task while it waits; without it each
// move of a slider could send.
Platform::Task<void> sendAfterPause(std::weak_ptr<WindowsViewer> weak) {
    co_await Platform::sleepOnContinuousClock(Platform::milliseconds(600));
    if (co_await Platform::isCancelled()) co_return;
    if (auto v = weak.lock()) v->sendVideoConfiguration();
}

} // namespace

std::string WindowsViewer::preferenceMode() const { return requestedProductMode == "s2" ? "s2" : requestedMode; }

bool WindowsViewer::supportsAutomaticVideo() const {
    const SessionReady* r = readyRecord();
    if (!r) return false;
    const bool mode = requestedMode == "sillWebRTC" || (requestedMode == "realtimeHEVC" && realtimeHEVCSettingsAccepted);
    // The mode alone is not enough: the PC must also have a ceiling for it. Callers rely on true
    // meaning that a ready record exists.
    return mode && r->automaticVideoCeiling(requestedMode).has_value();
}

std::vector<std::int64_t> WindowsViewer::offeredBitrates() const {
    const SessionReady* r = readyRecord();
    if (!r) return {};
    const auto ceiling = r->automaticVideoCeiling(requestedMode);
    return bitrateOptions(r->windowsVideoBitrates, requestedMode, ceiling ? ceiling->second : 100'000'000);
}

bool WindowsViewer::canConfigureVideo() const {
    const SessionReady* r = readyRecord();
    return r && windowsViewerQualityIs(r->windowsConfigurationVersion, 2) && r->capabilities.control && !offeredFrameRates().empty() &&
           !offeredBitrates().empty();
}

bool WindowsViewer::canConfigureAutomaticVideo() const {
    const SessionReady* r = readyRecord();
    // supportsAutomaticVideo must come first: it is false without a ready record, which keeps r
    // from being read when null.
    return supportsAutomaticVideo() && canConfigureVideo() && r->windowsAutomaticVideoSettingsVersion.has_value();
}

bool WindowsViewer::supportsAutomaticBitrateOnly() const {
    const SessionReady* r = readyRecord();
    return requestedMode == "sillWebRTC" && canConfigureAutomaticVideo() && windowsViewerQualityIs(r->windowsBitrateAutoOnlyVersion, 1);
}

bool WindowsViewer::canChangeVideoSettings() const {
    const SessionReady* r = readyRecord();
    // screenLocked is optional, and an unset value does not equal false, so an unknown lock state
    // blocks changes just as a locked screen does.
    return *connected && !*ending && *interactive && !backgrounded && canConnect && canConnect() && r &&
           r->screenLocked == false && canConfigureVideo();
}

bool WindowsViewer::supportsFixedVideo() const {
    const SessionReady* r = readyRecord();
    const bool mode = requestedMode == "sillWebRTC" || (requestedMode == "realtimeHEVC" && realtimeHEVCSettingsAccepted);
    return r && windowsViewerQualityIs(r->windowsFixedVideoVersion, 1) && windowsViewerQualityIs(r->windowsConfigurationVersion, 2) && mode;
}

// Checks a choice against the session and records it as the newest wish. A refused choice returns
// before anything is stored or cancelled, so the settings, the notice and a running pause stay as
// they were. With an owner the request is tried at once, otherwise after the pause.
void WindowsViewer::applyVideoSettings(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate,
                                       std::optional<std::uint32_t> displayID, bool persist, std::optional<UUID> owner) {
    const SessionReady* r = readyRecord();
    // 1. Under automatic video the limits give the rate and the bitrate.
    const bool automatic = supportsAutomaticVideo();
    // With limits of 1920, 60 FPS and 10 Mbit/s, a call for 2560, 30 FPS and 5 Mbit/s becomes
    // 1920, 60 FPS and 10 Mbit/s. The preset check looks at the long edge asked for, before the
    // limit lowers it.
    if (automatic && !*fixedVideoRequested) {
        const auto ceiling = r->automaticVideoCeiling(requestedMode);
        if (!ceiling || !canConfigureVideo() || longEdge > ceiling->first || !isPreset(longEdge)) return;
        const auto& limits = *automaticVideoLimits;
        fps = limits.fps;
        bitrate = limits.bitrate;
        longEdge = std::min(limits.longEdge, longEdge);
    }
    // 2.
    if (!r || !canConfigureVideo() || !WindowsVideoSettings::isValid(longEdge, fps, bitrate)) return;
    if (!windowsViewerQualityListed(offeredFrameRates(), fps) || !windowsViewerQualityListed(offeredBitrates(), bitrate)) return;
    if (displayID && !hasDisplay(*r, *displayID)) return;
    // 3.
    const WindowsVideoSettings settings{longEdge, fps, bitrate, displayID};
    if (persist)
        if (auto key = preferenceHostKey()) {
            // In a mode with automatic video only the monitor is stored, with -1 for none chosen;
            // the limits are saved under a key of their own.
            if (!automatic) videoPreferences.saveVideoSettings(settings, *key, preferenceMode());
            else
                environment_.defaults->set(WindowsVideoPreferences::displayKey(*key, preferenceMode()),
                                           Platform::Json::Value(std::int64_t(displayID ? std::int64_t(*displayID) : -1)));
        }
    // 4.
    videoSettings = settings;
    desiredVideoSettings = settings;
    videoComparisonOwner = owner;
    videoSettingsFailed = false;
    // 5.
    const bool adjusting = automatic && (!supportsAutomaticBitrateOnly() || *userAutomaticBitrate);
    videoSettingsNotice = Platform::localized(adjusting ? kAdjusting : kApplying);
    // 6. A burst of changes from a slider goes once, 0.6 s after the last.
    videoConfigurationTask.cancel();
    videoConfigurationTask = {};
    if (owner) return sendVideoConfiguration();
    videoConfigurationTask = Platform::spawn(sendAfterPause(weak_from_this()));
}

// May be called at any moment: when something stands in the way it returns and leaves
// desiredVideoSettings in place for a later call. The wish is cleared after a successful send.
void WindowsViewer::sendVideoConfiguration() {
    const SessionReady* r = readyRecord();
    if (!canConfigureVideo() || *ending || !*interactive || backgrounded) return;
    if (pendingVideoConfiguration || pendingDisplayFit || pendingAdvancedVideo) return;
    if (!*connected || !canConnect || !canConnect()) return;
    const bool offerShown = canConfigureAutomaticVideo() && zorvikStreamOffer && r && zorvikStreamOffer->trackID == r->videoTrackID;
    if (!*firstFrame && !offerShown) return;
    // 1.
    if (!desiredVideoSettings || !r || !session || !session->peer()) return;
    const auto desired = *desiredVideoSettings;
    // Checked again because the ready record or the mode may have changed since the wish was
    // recorded.
    if (!windowsViewerQualityListed(offeredFrameRates(), desired.fps) || !windowsViewerQualityListed(offeredBitrates(), desired.bitrate)) return;
    // 2.
    std::optional<bool> fixed;
    if (fixedVideoBaseline) {
        if (!supportsFixedVideo()) {
            fixedVideoNotice = Platform::localized(kFixedUnknown);
            return;
        }
        fixed = *fixedVideoRequested;
    }
    // 3.
    const bool bitrateOnly = supportsAutomaticBitrateOnly();
    const bool automatic = supportsAutomaticVideo() && r->automaticVideoCeiling(requestedMode) && canConfigureVideo() &&
                           !*fixedVideoRequested && !(bitrateOnly && !*userAutomaticBitrate);
    // 4.
    WindowsConfigure c;
    c.requestID = UUID::random();
    c.epoch = r->geometry.epoch;
    c.displayID = desired.displayID;
    c.longEdge = desired.longEdge;
    c.fps = desired.fps;
    c.bitrate = desired.bitrate;
    c.fixedVideo = fixed;
    if (automatic && canConfigureAutomaticVideo()) c.automaticMaxLongEdge = automaticVideoLimits->longEdge;
    // Tests whether fixed is set, not its value: a fixed of false also takes the second branch,
    // where automatic is written even when false.
    if (!fixed && !bitrateOnly) {
        // Off is said by leaving it out: an older PC reads false as a request.
        if (automatic) c.automatic = true;
    } else {
        c.automatic = automatic;
    }
    // 5.-6.
    auto channel = controlChannel();
    // The wish moves to the pending slot only once the channel has taken the message. After a
    // refusal it stays, so another call can retry it.
    if (channel && channel->sendControl(ControlMessage{ControlMessage::Configure{c}}, ChannelLabel::controlReliable)) {
        videoSettingsFailed = false;
        pendingVideoConfiguration = WindowsPendingVideoConfiguration{c.requestID, c.epoch, desired, environment_.uptime(), fixed};
        desiredVideoSettings.reset();
    } else {
        videoSettingsFailed = true;
        videoSettingsNotice = Platform::localized(kSendFailed);
    }
}

bool WindowsViewer::handleVideoConfigurationResult(const WindowsConfigurationResult& result) {
    // 1.
    const SessionReady* r = readyRecord();
    // Returns false for an answer that does not belong to the pending request. The slot is emptied
    // right after, so a repeated answer is turned away here and the send further down is not
    // blocked by it.
    if (!pendingVideoConfiguration || !r || !session || !pendingVideoConfiguration->isAnsweredBy(result, session->sessionID(), *r))
        return false;
    // 2.
    const auto asked = *std::exchange(pendingVideoConfiguration, std::nullopt);
    // 3.
    const bool matched = result.status == "unchanged" && result.result == "matched";
    // Only the encoder's configuration is replaced; its other capabilities are copied over. r is
    // not read again once ready has changed.
    if (matched && result.windowsAdvancedVideoConfiguration && r->windowsAdvancedVideo) {
        auto changed = *r;
        changed.windowsAdvancedVideo->configuration = *result.windowsAdvancedVideoConfiguration;
        ready = std::move(changed);
    }
    // 4.
    videoSettingsFailed = result.status == "rejected" || result.result == "failed";
    // 5.
    if (matched) {
        const bool adjusting = supportsAutomaticVideo() && !*fixedVideoRequested && !(supportsAutomaticBitrateOnly() && !*userAutomaticBitrate);
        videoSettingsNotice = Platform::localized(adjusting ? kAdjusted : kApplied);
    } else {
        videoSettingsNotice = notice(result);
    }
    // 6.
    checkFixedVideoAnswer(asked, matched, result.fixedVideo, result.appliedLongEdge, result.appliedFPS, result.appliedBitrate);
    // 7.
    sendVideoConfiguration();
    sendDisplayFit();
    return true;
}

// Works at most once until videoPreferencesRestored is cleared. Restored values go through
// applyVideoSettings with persist off, so capped or fitted numbers do not overwrite what the user
// saved.
void WindowsViewer::restoreSavedVideoSettings() {
    if (videoPreferencesRestored || !canConfigureVideo()) return;
    const SessionReady* r = readyRecord();
    const auto key = preferenceHostKey();
    const std::string mode = preferenceMode();
    auto displayFor = [&](std::optional<std::uint32_t> stored) -> std::optional<std::uint32_t> {
        if (stored && hasDisplay(*r, *stored)) return stored;
        return std::nullopt;
    };
    if (supportsAutomaticVideo()) {
        // 1.-2.
        videoPreferencesRestored = true;
        userAutomaticBitrate = supportsAutomaticBitrateOnly() && key ? videoPreferences.automaticBitrateEnabled(*key, mode) : true;
        // 3.
        const auto ceiling = r->automaticVideoCeiling(requestedMode);
        if (!supportsAutomaticVideo() || !ceiling || !canConfigureVideo()) return;
        const bool version2 = windowsViewerQualityIs(r->windowsAutomaticVideoSettingsVersion, 2);
        // Must run before the limits are read below, so that the read sees what the migration
        // wrote.
        if (version2 && key) videoPreferences.migrateAutomaticLimits(*key, mode);
        // 4.-5.
        auto limits = canConfigureAutomaticVideo() && key ? videoPreferences.automaticLimits(*key, mode)
                                                          : WindowsAutomaticVideoLimits{2560, 60, 10'000'000};
        limits.bitrate = std::min<std::int64_t>(limits.bitrate, 20'000'000);
        const auto rates = offeredFrameRates();
        const auto bitrates = offeredBitrates();
        const auto fitted = limits.fitted(rates, bitrates, ceiling->first);
        if (!fitted) {
            videoSettingsNotice = Platform::localized(kLimitsUnsupported);
            return;
        }
        // 6.
        automaticVideoLimits = *fitted;
        // Without settings version 2 the long edge starts at 1920 at most, so fitted limits of
        // 2560 ask for 1920; the limits themselves keep 2560.
        const std::int64_t longEdge = version2 ? std::min(ceiling->first, fitted->longEdge) : std::min<std::int64_t>(fitted->longEdge, 1920);
        // 7.-8.
        const auto display = key ? displayFor(videoPreferences.displayID(*key, mode)) : std::nullopt;
        applyVideoSettings(longEdge, fitted->fps, fitted->bitrate, display, false);
        return;
    }
    // Without automatic video: the stored settings, when this PC can take them.
    if (!key) return;
    videoPreferencesRestored = true;
    auto stored = videoPreferences.videoSettings(*key, mode);
    if (!stored) return;
    // A saved 60 Mbit/s becomes 30 Mbit/s, which must still be among the offered bitrates below.
    stored->bitrate = std::min<std::int64_t>(stored->bitrate, 30'000'000);
    const auto rates = offeredFrameRates();
    if (WindowsVideoSettings::isValid(stored->longEdge, stored->fps, stored->bitrate) && !rates.empty() &&
        windowsViewerQualityListed(rates, stored->fps) && windowsViewerQualityListed(offeredBitrates(), stored->bitrate)) {
        const auto display = displayFor(stored->displayID);
        applyVideoSettings(stored->longEdge, stored->fps, stored->bitrate, display, false);
        // Comes after applyVideoSettings, which writes a notice of its own.
        if (stored->displayID && !display) videoSettingsNotice = Platform::localized(kDisplayDropped);
        return;
    }
    videoSettingsNotice = Platform::localized(kSavedUnsupported);
}

} // namespace WindowsRemoteClient
