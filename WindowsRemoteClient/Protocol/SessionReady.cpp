/*
 * Judges the PC's ready record and converts it to and from JSON. A record is decoded first, and
 * judge then runs it through the contract checks, isValid for plausible values and isUsable for
 * rights backed by matching versions. The outcome is a failure text, a silent drop or a Take that
 * tells the caller what to release and which rights to adopt. Decoding checks only the shape, so a
 * decoded record is not yet an accepted one.
 */
#include "WindowsRemoteClient/Protocol/SessionReady.h"

#include "Platform/Core/Clock.h"

#include <cmath>

namespace WindowsRemoteClient {

namespace {
// A missing version matches nothing, not even 0.
bool sessionReadyIs(const std::optional<std::int64_t>& v, std::int64_t want) { return v && *v == want; }
bool isTrue(const std::optional<bool>& b) { return b.value_or(false); }
} // namespace

// The track id must have 1 to 100 bytes, and the two clocks may differ by up to 24 hours in either
// direction.
bool SessionReady::isValid(double viewerNowMS) const {
    if (!geometry.isValid()) return false;
    if (videoTrackID.empty() || utf8Bytes(videoTrackID) > 100) return false;
    if (displays.size() > 32) return false;
    return std::isfinite(hostTimestampMS) && std::fabs(hostTimestampMS - viewerNowMS) <= 86'400'000.0;
}

bool SessionReady::isValid() const { return isValid(Platform::wallSecondsSince1970() * 1000.0); }

bool SessionReady::isUsable() const {
    // The unsigned cast turns a negative version into a huge one, so -1 is caught by the upper
    // limit too.
    const auto k = std::uint64_t(windowsKeyboardVersion.value_or(0));
    const auto e = windowsKeyboardExtensionVersion.value_or(0);
    if (k > 2) return false;
    // The extension is either absent (or 0) or exactly 1 on top of keyboard version 2.
    if (e != 0 && (k != 2 || e != 1)) return false;
    if (!capabilities.view) return false;
    // Reading can rest on the media library or on file transfer; writing, below, only on file
    // transfer.
    if (capabilities.fileRead && !((sessionReadyIs(windowsMediaVersion, 1) && isTrue(supportsMediaLibrary)) || sessionReadyIs(windowsFileTransferVersion, 1)))
        return false;
    if (capabilities.fileWrite && !sessionReadyIs(windowsFileTransferVersion, 1)) return false;
    if (capabilities.clipboard && !sessionReadyIs(windowsInteractionVersion, 1)) return false;
    if (isTrue(supportsCurtain) && !sessionReadyIs(windowsCurtainVersion, 1)) return false;
    // An unreported lock state fails as well, since an empty optional does not equal false.
    return screenLocked == false;
}

// Returns the long edge and the bitrate. Only exact combinations count: an unlisted bitrate gives
// no ceiling, not the nearest one.
std::optional<std::pair<std::int64_t, std::int64_t>> SessionReady::automaticVideoCeiling(std::string_view mode) const {
    if (!sessionReadyIs(windowsAutomaticVideoVersion, 1)) return std::nullopt;
    const bool settings = sessionReadyIs(windowsAutomaticVideoSettingsVersion, 2) && sessionReadyIs(windowsAutomaticVideoMaxLongEdge, 3840);
    if (!settings) return std::nullopt;
    if (mode == VideoMode::sillWebRTC) {
        // 20,000,000 counts only together with windowsS2Version 1; 30,000,000 is taken with or
        // without it.
        if (sessionReadyIs(windowsS2Version, 1) && sessionReadyIs(windowsAutomaticVideoMaxBitrate, 20'000'000))
            return std::pair<std::int64_t, std::int64_t>{3840, 20'000'000};
        if (sessionReadyIs(windowsAutomaticVideoMaxBitrate, 30'000'000)) return std::pair<std::int64_t, std::int64_t>{3840, 30'000'000};
        return std::nullopt;
    }
    if (mode == VideoMode::realtimeHEVC && sessionReadyIs(windowsRealtimeHEVCSettingsVersion, 1) &&
        sessionReadyIs(windowsAutomaticVideoMaxBitrate, 100'000'000))
        return std::pair<std::int64_t, std::int64_t>{3840, 100'000'000};
    return std::nullopt;
}

bool SessionReady::fitsMode(std::string_view mode, bool hevcSettingsAccepted, bool deadlineAccepted) const {
    if (!keyframeDeadlineFits(windowsRealtimeKeyframeDeadlineVersion, mode, hevcSettingsAccepted, deadlineAccepted))
        return false;
    // In other modes the mere presence of this version is a mismatch, whatever its value.
    if (mode != VideoMode::realtimeHEVC) return !windowsRealtimeHEVCSettingsVersion;
    // Every version here must be present and exact, except the fixed-video one, which may be
    // missing.
    return hevcSettingsAccepted && sessionReadyIs(windowsRealtimeHEVCSettingsVersion, 1) && sessionReadyIs(windowsConfigurationVersion, 2) &&
           sessionReadyIs(windowsAutomaticVideoVersion, 1) && sessionReadyIs(windowsAutomaticVideoSettingsVersion, 2) &&
           sessionReadyIs(windowsAutomaticVideoMaxLongEdge, 3840) && sessionReadyIs(windowsAutomaticVideoMaxBitrate, 100'000'000) &&
           sessionReadyIs(windowsAutomaticVideoFeedbackVersion, 1) && (!windowsFixedVideoVersion || *windowsFixedVideoVersion == 1);
}

bool SessionReady::matchesS2Contract(bool s2Accepted) const {
    // Without acceptance the field has to be absent; even a 0 is a mismatch.
    return s2Accepted ? sessionReadyIs(windowsS2Version, 1) : !windowsS2Version;
}

// The first check that applies decides, so their order is part of the result: a record with wrong
// video contracts fails even if its track is retired. Nothing is changed here; the caller acts on
// the decision.
WindowsReadyIntake::Decision WindowsReadyIntake::judge(const Input& in) {
    const SessionReady& r = in.received;
    // 1. The video contracts the hellos fixed.
    if (!r.matchesS2Contract(in.accepted.s2Accepted) ||
        !r.fitsMode(in.requestedMode, in.accepted.realtimeHEVCSettingsAccepted,
                                in.accepted.realtimeKeyframeDeadlineAccepted))
        return Fail{settingsMismatch};
    // 2. A retired track.
    if (in.retiredTracks && in.retiredTracks->count(r.videoTrackID)) return Drop{};
    // 3. What the negotiated session modes admit.
    if (in.modes.negotiated &&
        (!sessionReadyIs(r.windowsSessionModesVersion, 1) || !in.modes.screenOnOrAsked || in.modes.videoPausedAfterFailure))
        return Drop{};
    // 4.-5. The rights are not copied here: a record refused below must not
    // leave them in force.
    const bool valid = in.viewerNowMS ? r.isValid(*in.viewerNowMS) : r.isValid();
    // A supplied viewer time replaces the wall clock in the age check.
    if (!valid || !r.isUsable()) return Fail{sharingUnchecked};
    if (in.keyboardPair && *in.keyboardPair != r.keyboardPair()) return Fail{sharingUnchecked};
    // 6. The held offer names the track.
    if (in.heldOfferTrackID && *in.heldOfferTrackID != r.videoTrackID) return Fail{videoSessionMismatch};
    // 7. A new coordinate space starts with every held input released.
    Take take;
    // With no current record there is no known coordinate space, so the first one also starts with
    // a release.
    take.releaseAll = !in.current || in.current->geometry.epoch != r.geometry.epoch;
    take.preserveGamepad = take.releaseAll && r.capabilities.control && isTrue(r.supportsGamepad);
    take.forgetInputSourceStatus = take.releaseAll;
    // A held pair was found equal above, so this matters only when none was held yet.
    take.keyboardPair = in.keyboardPair.value_or(r.keyboardPair());
    take.rights = Rights{r.capabilities, r.windowsFileTransferResumeVersion};
    return take;
}

} // namespace WindowsRemoteClient

namespace Kaldrevian::Wire {

// Writes whatever wireFields lists, pairing each key with its member, so a field missing from that
// table is not sent.
Json Codec<WindowsRemoteClient::SessionReady>::encode(const WindowsRemoteClient::SessionReady& r) {
    ObjectWriter w;
    std::apply([&](const auto&... f) { (w.put(f.key, r.*(f.member)), ...); }, WindowsRemoteClient::SessionReady::wireFields());
    return w.take();
}

WindowsRemoteClient::SessionReady Codec<WindowsRemoteClient::SessionReady>::decode(const Json& v) {
    using R = WindowsRemoteClient::SessionReady;
    if (!v.isObject()) detail::fail("typeMismatch: expected object, found " + std::string(detail::kindName(v)));
    ObjectReader rd(v);
    R r;
    // These five are not optional, and the loop below skips such members. A new required field
    // therefore needs its own line here as well as its table entry.
    r.hostTimestampMS = rd.required<double>("hostTimestampMS");
    r.videoTrackID = rd.required<std::string>("videoTrackID");
    r.displays = rd.required<std::vector<Kaldrevian::RemoteDisplay>>("displays");
    r.geometry = rd.required<Kaldrevian::DisplayGeometry>("geometry");
    r.capabilities = rd.required<Kaldrevian::SessionCapabilities>("capabilities");
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& field) {
                using M = std::remove_cvref_t<decltype(r.*(field.member))>;
                // The test must be made at compile time, because value_type is looked up only for
                // optional members and a plain double has none.
                if constexpr (detail::IsOptional<M>::value) r.*(field.member) = rd.optional<typename M::value_type>(field.key);
            };
            (one(f), ...);
        },
        R::wireFields());
    return r;
}

} // namespace Kaldrevian::Wire
