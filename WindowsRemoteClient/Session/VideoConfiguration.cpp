/*
 * Builds WindowsConfigure records and judges the results that answer them, with no state of its
 * own: everything arrives as arguments and leaves as a value. The description from
 * announcedAdvancedVideo gates advancedRequest through mayRequestAdvancedVideo, and
 * judgeAdvancedVideoAnswer hands back the description to hold for the next change. settingsRequest
 * works without that description, and pendingConfiguration turns its request into the record to
 * wait on. Both builders finish their checks before they fill a field, so a build carries either a
 * request or a refusal.
 */
#include "WindowsRemoteClient/Session/VideoConfiguration.h"

#include "Platform/Core/Localization.h"

#include <algorithm>

namespace WindowsRemoteClient {

namespace {

constexpr std::string_view kEncoderKeys[] = {"gopFrames", "rateControl", "qualityVsSpeed", "quality"};
constexpr std::int64_t kAdvancedMaximumBitrate = 30'000'000;

bool isEncoderKey(std::string_view field) {
    return std::find(std::begin(kEncoderKeys), std::end(kEncoderKeys), field) != std::end(kEncoderKeys);
}

WindowsConfigureBuild refused(WindowsConfigureRefusal why) { return {std::nullopt, why}; }

} // namespace

std::optional<WindowsAdvancedVideoCapabilities> announcedAdvancedVideo(const SessionReady& ready) {
    if (ready.windowsAdvancedVideoVersion != 1) return std::nullopt;
    return ready.windowsAdvancedVideo;
}

bool mayRequestAdvancedVideo(const SessionReady& ready, const std::optional<WindowsAdvancedVideoCapabilities>& capabilities,
                             std::string_view field, std::int64_t value) {
    if (!capabilities) return false;
    // The range check below cannot stand in for this one: 4,096 for "chunkBytes" may be within the
    // description's range and is still refused until the transport version is 1.
    if (!isEncoderKey(field) && ready.windowsAdvancedTransportVersion != 1) return false;
    return capabilities->fields.allows(field, value);
}

WindowsAdvancedVideoJudgement judgeAdvancedVideoAnswer(const WindowsConfigurationResult& r, const UUID& sessionID,
                                                       const SessionReady& ready,
                                                       const WindowsPendingAdvancedVideo& pending,
                                                       const std::optional<WindowsAdvancedVideoCapabilities>& capabilities) {
    using A = WindowsAdvancedVideoAnswer;
    // Comes first so that an answer to some other request leaves this one waiting instead of
    // breaking it.
    if (r.requestID != pending.id) return {A::pending, std::nullopt};
    if (!r.isValidDisplayFitOutcome() || r.kind != "video" || r.sessionID != sessionID || r.requestEpoch != pending.epoch)
        return {A::broken, std::nullopt};
    // The answer is known to belong to this request by now, so a different epoch means the display
    // changed, not that the exchange broke.
    if (r.epoch != pending.epoch || ready.geometry.epoch != pending.epoch) return {A::screenChanged, std::nullopt};
    // Must precede the next check, which would report a rejection without an advanced result as
    // broken.
    if (r.status == "rejected" && !r.advancedVideo) return {A::basisDiffers, std::nullopt};
    const auto& advanced = r.advancedVideo;
    // The answer has to echo the field and value that were asked for. The held description is
    // required too, because it is dereferenced below.
    if (!advanced || advanced->field != pending.request.field || advanced->requestedValue != pending.request.value ||
        !capabilities)
        return {A::broken, std::nullopt};

    // The PC's description after the change is the one in force from now on,
    // whatever the verdict.
    auto renewed = *capabilities;
    renewed.fields = advanced->fields;
    renewed.configuration = advanced->configuration;
    // An unknown status or rollback outweighs an "applied" beside it, but the renewed description
    // is still returned.
    if (advanced->status == "unknown" || advanced->rollback == "unknown") return {A::broken, renewed};
    // For quality 70 the read-back must be 70 and the fresh fields must still allow 70. An empty
    // read-back compares unequal, so it ends as notApplied.
    const bool confirmed = r.status == "unchanged" && r.result == "matched" && advanced->status == "applied" &&
                           advanced->rollback == "notNeeded" && advanced->readbackValue == advanced->requestedValue &&
                           advanced->fields.allows(advanced->field, advanced->requestedValue);
    return {confirmed ? A::confirmed : A::notApplied, renewed};
}

std::optional<std::string> refusalNotice(WindowsConfigureRefusal refusal) {
    if (refusal == WindowsConfigureRefusal::fixedVideoUnsupported)
        return Platform::localized("컴퓨터의 고정 설정 지원을 확인할 수 없어요.");
    return std::nullopt;
}

WindowsConfigureBuild settingsRequest(const WindowsVideoSettings& settings, const SessionReady& ready,
                                      const WindowsSettingsRequestContext& c, const UUID& requestID) {
    if (!WindowsVideoSettings::isValid(settings.longEdge, settings.fps, settings.bitrate))
        return refused(WindowsConfigureRefusal::invalidSettings);
    if (settings.displayID && std::none_of(ready.displays.begin(), ready.displays.end(),
                                           [&](const auto& d) { return d.id == *settings.displayID; }))
        return refused(WindowsConfigureRefusal::unknownDisplay);

    const bool sendsFixedVideo = c.fixedVideoBaseline;
    if (sendsFixedVideo) {
        // A baseline demands this support even when the wish is off, because fixedVideo is then
        // sent as false.
        const bool announced =
            ready.windowsFixedVideoVersion == 1 && ready.windowsConfigurationVersion == 2 &&
            (c.mode == "sillWebRTC" || (c.mode == "realtimeHEVC" && c.realtimeHEVCSettingsAccepted));
        if (!announced) return refused(WindowsConfigureRefusal::fixedVideoUnsupported);
    }
    const bool fixedRequested = sendsFixedVideo && c.fixedVideoWanted;
    const bool bitrateOnly = ready.windowsBitrateAutoOnlyVersion == 1 && c.mode == "sillWebRTC";
    const bool offered = ready.automaticVideoCeiling(c.mode).has_value();
    // A fixed-video wish beats automatic. The user's switch counts only under bitrateOnly;
    // elsewhere turning it off changes nothing.
    const bool automaticWanted =
        !fixedRequested && offered && c.videoConfigurable && (!bitrateOnly || c.userAutomaticBitrate);

    WindowsConfigure r;
    r.requestID = requestID;
    r.epoch = ready.geometry.epoch;
    r.displayID = settings.displayID;
    r.longEdge = settings.longEdge;
    r.fps = settings.fps;
    r.bitrate = settings.bitrate;
    // A false and an absent key differ in the request: false is written only in these two cases,
    // otherwise the key appears only when true.
    if (sendsFixedVideo || bitrateOnly) r.automatic = automaticWanted;
    else if (automaticWanted) r.automatic = true;
    if (automaticWanted && c.automaticVideoActive && c.automaticLimits) r.automaticMaxLongEdge = c.automaticLimits->longEdge;
    if (sendsFixedVideo) r.fixedVideo = c.fixedVideoWanted;
    return {r, std::nullopt};
}

WindowsConfigureBuild advancedRequest(const WindowsAdvancedVideoRequest& change, const SessionReady& ready,
                                      const std::optional<WindowsAdvancedVideoCapabilities>& capabilities,
                                      const UUID& requestID) {
    if (!capabilities) return refused(WindowsConfigureRefusal::noAdvancedVideo);
    if (!mayRequestAdvancedVideo(ready, capabilities, change.field, change.value))
        return refused(WindowsConfigureRefusal::notAllowed);
    const auto& inForce = capabilities->configuration;
    if (!WindowsVideoSettings::isValid(inForce.longEdge, inForce.fps, inForce.bitrate))
        return refused(WindowsConfigureRefusal::invalidSettings);
    // The preset check does not cover this: 60,000,000 is a valid preset and stops here, while
    // exactly 30,000,000 passes.
    if (inForce.bitrate > kAdvancedMaximumBitrate) return refused(WindowsConfigureRefusal::bitrateTooHigh);
    if (inForce.automatic && !inForce.automaticMaxLongEdge) return refused(WindowsConfigureRefusal::noAutomaticLongEdge);

    WindowsConfigure r;
    r.requestID = requestID;
    r.epoch = ready.geometry.epoch;
    r.displayID = inForce.displayID;
    r.longEdge = inForce.longEdge;
    r.fps = inForce.fps;
    r.bitrate = inForce.bitrate;
    r.automatic = inForce.automatic;
    if (inForce.automatic) r.automaticMaxLongEdge = inForce.automaticMaxLongEdge;
    // Unlike settingsRequest, this leaves the key out when fixed video is off.
    if (inForce.fixedVideo) r.fixedVideo = true;
    r.advancedVideo = change;
    return {r, std::nullopt};
}

WindowsPendingVideoConfiguration pendingConfiguration(const WindowsConfigure& request, double started) {
    return {request.requestID, request.epoch,
            WindowsVideoSettings{request.longEdge, request.fps, request.bitrate, request.displayID}, started,
            request.fixedVideo};
}

} // namespace WindowsRemoteClient
