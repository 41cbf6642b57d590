/*
 * Judges quality limits, configuration outcomes and permission updates, and copies an update's
 * rights into a ready record. The judging functions alter none of their inputs: judge returns a
 * verdict with flags, and acting on them, including calling applyTo, is left to the caller.
 */
#include "WindowsRemoteClient/Protocol/SettingsRecords.h"

#include "WindowsRemoteClient/Protocol/VideoSettings.h"

#include <algorithm>
#include <initializer_list>

namespace WindowsRemoteClient {

bool WindowsAutomaticQuality::isValid() const {
    return VideoPresets::contains(VideoPresets::automaticLongEdges, longEdge) && bitrate >= 1'000'000 &&
           bitrate <= 400'000'000 && fps >= 15 && fps <= 120;
}

bool WindowsConfigurationResult::isValidDisplayFitOutcome(std::string_view kind, std::string_view status,
                                                          std::string_view result) {
    if (kind != "displayFit" && kind != "video") return false;
    auto oneOf = [&](std::initializer_list<std::string_view> accepted) {
        return std::find(accepted.begin(), accepted.end(), result) != accepted.end();
    };
    // "unavailable" is accepted under both "unchanged" and "rejected", so the result text alone
    // does not tell the status.
    if (status == "unchanged") return oneOf({"matched", "restored", "unavailable", "mirrored", "failed"});
    if (status == "rejected") return oneOf({"stale", "invalid", "busy", "unavailable", "screenDisabled"});
    if (status == "cancelled") return oneOf({"superseded", "cancelled"});
    return false;
}

WindowsPermissionsJudgement WindowsPermissions::judge(const WindowsPermissions& u, const WindowsPermissionsContext& c) {
    using V = WindowsPermissionsVerdict;
    WindowsPermissionsJudgement j;
    // Every early return before the ready check hands back the default judgement: drop, with all
    // flags false.
    if (u.sequence < 1 || u.sequence > maxSequence) return j;
    if (!u.capabilities.view) return j;
    if (u.sessionID != c.sessionID) return j;
    // Strictly greater: after 7, a repeated 7 or a late 6 is dropped, while 9 is taken despite the
    // gap.
    if (u.sequence <= c.lastSequence) return j;
    if (!c.ready) {
        if (!c.sessionModesNegotiated) return j;
        j.verdict = V::takeFilesOnly;
        j.takesFiles = true;
        return j;
    }
    const SessionReady& r = *c.ready;
    const bool interaction = r.windowsInteractionVersion == 1, media = r.windowsMediaVersion == 1,
               files = r.windowsFileTransferVersion == 1;
    if (!interaction && !media && !files) return j;
    if (u.capabilities.clipboard && !interaction) return j;
    // With media alone, fileRead passes but fileWrite drops the whole update.
    if (u.capabilities.fileRead && !media && !files) return j;
    if (u.capabilities.fileWrite && !files) return j;
    j.verdict = V::take;
    j.updatesReady = true;
    // Set whenever the right is absent from the update, even if it was already absent before.
    j.withdrawsClipboard = !u.capabilities.clipboard;
    j.withdrawsControl = !u.capabilities.control;
    j.takesFiles = true;
    return j;
}

void WindowsPermissions::applyTo(SessionReady& ready) const {
    ready.capabilities = capabilities;
    ready.windowsNativeGamepadAvailable = windowsNativeGamepadAvailable;
    ready.windowsKeyboardMouseGamepadAvailable = windowsKeyboardMouseGamepadAvailable;
}

} // namespace WindowsRemoteClient
