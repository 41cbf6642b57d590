#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "WindowsRemoteClient/Video/StreamReceiver.h"

#include "Platform/Core/Settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace WindowsRemoteClient {

namespace {
bool is(const std::optional<std::int64_t>& v, std::int64_t want) { return v && *v == want; }
} // namespace

std::vector<std::int64_t> WindowsViewer::automaticLongEdgeChoices() const {
    const SessionReady* r = readyRecord();
    if (!supportsAutomaticVideo() || !canConfigureVideo() || !r->windowsAutomaticVideoSettingsVersion) return {};
    const auto ceiling = r->automaticVideoCeiling(requestedMode);
    std::vector<std::int64_t> out;
    for (std::int64_t edge : {960, 1280, 1920, 2560, 3840})
        if (ceiling && edge <= ceiling->first) out.push_back(edge);
    return out;
}

void WindowsViewer::applyAutomaticVideoLimits(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate,
                                              std::optional<UUID> owner) {
    const SessionReady* r = readyRecord();
    if (!supportsAutomaticVideo() || !canConfigureVideo() || !r->windowsAutomaticVideoSettingsVersion) return;
    const auto ceiling = r->automaticVideoCeiling(requestedMode);
    if (!ceiling || !WindowsAutomaticVideoLimits::isValid(longEdge, fps, bitrate)) return;
    const WindowsAutomaticVideoLimits asked{longEdge, fps, std::min<std::int64_t>(bitrate, 20'000'000)};
    const auto rates = offeredFrameRates();
    const auto bitrates = offeredBitrates();
    const auto fitted = asked.fitted(rates, bitrates, ceiling->first);
    if (!fitted) return;
    automaticVideoLimits = *fitted;
    // The user's own values are kept: a PC that offers more later gets them.
    if (auto key = preferenceHostKey())
        videoPreferences.saveAutomaticLimits(WindowsAutomaticVideoLimits{longEdge, fps, bitrate}, *key, preferenceMode());
    applyVideoSettings(fitted->longEdge, fitted->fps, fitted->bitrate, videoSettings->displayID, false, owner);
}

void WindowsViewer::setAutomaticBitrate(bool on) {
    const SessionReady* r = readyRecord();
    if (requestedMode != "sillWebRTC" || !canConfigureAutomaticVideo() || !is(r->windowsBitrateAutoOnlyVersion, 1) ||
        fixedVideoBaseline || *userAutomaticBitrate == on)
        return;
    userAutomaticBitrate = on;
    if (!on) automaticVideoStatus = std::nullopt;
    if (auto key = preferenceHostKey())
        environment_.defaults->set(*key + "." + preferenceMode() + ".automaticBitrate", Platform::Json::Value(on));
    const auto& limits = *automaticVideoLimits;
    applyVideoSettings(limits.longEdge, limits.fps, limits.bitrate, videoSettings->displayID, false);
}

void WindowsViewer::handleAutomaticQuality(const WindowsAutomaticQuality& q) {
    const SessionReady* r = readyRecord();
    if (*fixedVideoRequested || !supportsAutomaticVideo() || !canConfigureVideo()) return;
    const auto ceiling = r->automaticVideoCeiling(requestedMode);
    if (!ceiling || q.longEdge > ceiling->first) return;
    const auto& limits = *automaticVideoLimits;
    if (!limits.isValid() || !q.isValid()) return;
    if (q.longEdge > limits.longEdge || q.fps > limits.fps || q.bitrate > limits.bitrate) return;
    if (!session || q.sessionID != session->sessionID() || q.epoch != r->geometry.epoch) return;
    if (!*connected || backgrounded || *ending) return;
    automaticVideoStatus = automaticQualityText(q);
}

void WindowsViewer::sendAutomaticFeedback() {
    const SessionReady* r = readyRecord();
    // 1.
    if (requestedMode != "sillWebRTC" && requestedMode != "realtimeHEVC") return;
    if (!canConfigureAutomaticVideo() || !is(r->windowsAutomaticVideoFeedbackVersion, 1)) return;
    if (!*connected || !*interactive || !*firstFrame) return;
    // 2.
    const auto& m = *sessionModes;
    if (m.negotiated && (m.pausedScreenFailure || (!m.screenEnabled && !(m.pending && m.pending->enabled)))) return;
    // 3.
    if (!canConnect || !canConnect() || *ending || backgrounded) return;
    if (pendingVideoConfiguration || desiredVideoSettings || pendingDisplayFit) return;
    const double uptime = environment_.uptime();
    if (!std::isfinite(uptime) || automaticFeedback.sequence >= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return;
    if (uptime - automaticFeedback.lastSent < WindowsAutomaticFeedbackState::minimumInterval) return;
    if (!session || !session->peer()) return;
    // 4.
    const auto track = activeVideoTrackID();
    if (!track || *track != r->videoTrackID || !zorvikStreamDisplay) return;
    const auto sample = zorvikStreamDisplay->feedbackSample(*track);
    if (!sample) return;
    // 5.
    std::optional<std::uint64_t> videoBytes;
    if (requestedMode == "sillWebRTC" && zorvikStreamOffer)
        if (auto native = nativePeer())
            if (auto receiver = native->windowsZorvikStream()) videoBytes = receiver->reliableVideoBytes(zorvikStreamOffer->id);
    // 6.
    if (sample->decodeMicroseconds > 1'000'000 || sample->periodMicroseconds < 4'000 || sample->periodMicroseconds > 100'000)
        return;
    const auto sequence = automaticFeedback.next(uptime);
    if (!sequence) return;
    const WindowsAutomaticFeedback feedback{session->sessionID(), r->geometry.epoch, *sequence, sample->decodeMicroseconds,
                                            sample->periodMicroseconds, videoBytes};
    // 7.
    if (sample->decodeMicroseconds >= 1) latencyDecode = LatencyDecode{sample->decodeMicroseconds / 1000.0, uptime, *track};
    else latencyDecode.reset();
    // 8. A refused one is dropped: the next tick measures again.
    if (auto channel = controlChannel())
        channel->sendControl(ControlMessage{ControlMessage::AutomaticFeedback{feedback}}, ChannelLabel::controlReliable);
}

} // namespace WindowsRemoteClient
