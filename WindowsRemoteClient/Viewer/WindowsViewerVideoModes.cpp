#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Settings/VideoModes.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"
#include "Platform/WebRTC/PeerConnection.h"

#include <cmath>

namespace WindowsRemoteClient {

namespace {

// "s2" stays, the low-latency names become "testS", everything else "sillWebRTC".
std::string canonicalMode(std::string_view mode) {
    if (mode == "s2") return "s2";
    if (mode == "testS" || mode == "realtimeHEVC") return "testS";
    return "sillWebRTC";
}

} // namespace

void WindowsViewer::setVideoMode(const std::string& mode) {
    videoMode = mode;
    saveVideoModeSelection();
}

void WindowsViewer::saveVideoModeSelection() {
    if (restoringVideoMode) return;
    const std::string mode = videoMode;
    if (mode != "standard" && !isStreamVideoMode(mode)) return;
    videoPreferences.storeDefaultMode(canonicalMode(mode));
    explicitVideoModeSelection = true;
    explicitVideoModeRevision = environment_.wall();
    if (modePreferenceKey) videoPreferences.saveMode(mode, *modePreferenceKey);
}

void WindowsViewer::restoreVideoMode() {
    modePreferenceKey = preferenceHostKey();
    const std::string canonical = canonicalMode(*videoMode);
    if (canonical != *videoMode) {
        restoringVideoMode = true;
        videoMode = canonical;
        restoringVideoMode = false;
    }
    const double settingsRevision =
        environment_.defaults->number(WindowsVideoPreferences::globalRevisionKey).value_or(0);
    if (explicitVideoModeSelection && !(explicitVideoModeRevision < settingsRevision)) {
        if (modePreferenceKey) videoPreferences.saveMode(*videoMode, *modePreferenceKey);
        explicitVideoModeSelection = false;
        return;
    }
    restoringVideoMode = true;
    explicitVideoModeSelection = false;
    videoMode = videoPreferences.mode(modePreferenceKey);
    restoringVideoMode = false;
}

void WindowsViewer::applyRequestedVideoMode() {
    requestedProductMode = *videoMode;
    requestedMode = requestedModeFor(requestedProductMode);
    s2Accepted = false;
    realtimeHEVCSettingsAccepted = false;
    realtimeKeyframeDeadlineAccepted = false;
    if (requestedProductMode == "testS") videoTransportNotice = Platform::localized(WindowsViewerText::lowLatencyNotice);
    else videoTransportNotice = std::nullopt;
}

std::optional<std::string> WindowsViewer::preferenceHostKey() const {
    if (accountDeviceKey)
        return WindowsVideoPreferences::hostKey(fileStorageOwner.value_or(""), *accountDeviceKey);
    if (anonymousPublicKey) return WindowsVideoPreferences::anonymousHostKey(*anonymousPublicKey);
    return std::nullopt;
}

std::optional<std::string> WindowsViewer::activeVideoTrackID() const {
    if (isStreamVideoMode(requestedMode)) return *zorvikStreamTrackID;
    if (*track) return (*track)->trackID();
    return std::nullopt;
}

std::int64_t WindowsViewer::screenMaximumFPS() const {
    auto rate = environment_.screenRefreshRate();
    if (!rate || !std::isfinite(*rate) || *rate <= 0) return 60;
    const auto rounded = static_cast<std::int64_t>(std::llround(*rate));
    return rounded > 0 ? rounded : 60;
}

std::vector<std::int64_t> WindowsViewer::offeredFrameRates() const {
    std::optional<std::vector<std::int64_t>> list;
    if (auto* r = readyRecord()) list = r->windowsVideoFrameRates;
    if (requestedMode == "realtimeHEVC") return realtimeFrameRateOptions(list, screenMaximumFPS(), environment_.lowPowerMode());
    return hostFrameRateOptions(list);
}

} // namespace WindowsRemoteClient
