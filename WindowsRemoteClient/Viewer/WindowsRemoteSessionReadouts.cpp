// What the views read of a Windows session: each value derived anew on every
// read from the viewer's state and the PC's ready record. Members whose viewer
// rule is not built yet (input gate, quality settings, automatic video, side
// features) answer what they answer before the PC is ready; such operations
// do nothing and say so once.
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "WindowsRemoteClient/Settings/VideoModes.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"

namespace WindowsRemoteClient {

// Takes a pointer to the field so that one check serves each version number. A missing ready
// record or an empty field is unequal to the value and gives false.
bool RemoteSession::readyVersionIs(std::optional<std::int64_t> SessionReady::* field, std::int64_t value) const {
    const auto* r = viewer_->readyRecord();
    return r && (r->*field) == value;
}

// Judged by the mode that was requested, not by anything the PC has answered.
bool RemoteSession::ownStreamRequested() const { return isStreamVideoMode(viewer_->requestedMode); }

// A notice of the input (a text too long to send) shows while the session goes on.
std::string RemoteSession::statusText() const {
    // A failure outranks an input notice, and both outrank the ordinary status.
    if (auto f = viewer_->failure.get()) return *f;
    if (auto n = viewer_->inputNotice.get()) return *n;
    return viewer_->status.get();
}

std::optional<std::string> RemoteSession::failure() const { return viewer_->failure.get(); }

std::optional<std::string> RemoteSession::connectionDiagnosis() const { return viewer_->connectionDiagnosis.get(); }

bool RemoteSession::firstFrame() const { return viewer_->firstFrame.get(); }

bool RemoteSession::hasLiveConnection() const {
    // Any one of the three is enough. While the mode is changing the answer stays true even if
    // none of them exists at that moment.
    if (viewer_->session || viewer_->cloud || viewer_->codeCloud) return true;
    return modeTransition.get();
}

bool RemoteSession::screenLocked() const {
    const auto* r = viewer_->readyRecord();
    // An unknown lock state reads as unlocked here; thumbnailKey is stricter and wants an explicit
    // false.
    return r && r->screenLocked.value_or(false);
}

bool RemoteSession::hasFileSession() const { return viewer_->sessionModes->hasFileStatus(); }

bool RemoteSession::canChangeSessionMode() const {
    // Needs the modes to be negotiated and the viewer to be connected and not ending.
    return viewer_->sessionModes->negotiated && viewer_->connected && !viewer_->ending;
}

bool RemoteSession::wantsScreen() const { return viewer_->sessionModes->wantsScreen; }

bool RemoteSession::sessionModeChangePending() const {
    const auto& m = viewer_->sessionModes.get();
    // A change counts as pending while either value is set, so it ends only when both are empty.
    return m.pending.has_value() || m.desired.has_value();
}

std::optional<std::string> RemoteSession::sessionModeNotice() const {
    const auto& m = viewer_->sessionModes.get();
    // The failure of a paused screen hides an ordinary notice until it is cleared.
    return m.pausedScreenFailure ? m.pausedScreenFailure : m.notice;
}

void RemoteSession::setScreenSharing(bool on) { viewer_->requestScreenSharing(on); }

std::vector<RemoteSession::Display> RemoteSession::displays() const {
    std::vector<Display> out;
    // Without a ready record the list stays empty; otherwise it keeps the record's order.
    if (const auto* r = viewer_->readyRecord())
        for (const auto& d : r->displays) out.push_back(Display{d.id, d.name, d.width, d.height});
    return out;
}

std::optional<RemoteSession::Geometry> RemoteSession::geometry() const {
    const auto* r = viewer_->readyRecord();
    // Hands out a copy, so the result does not depend on the ready record staying in place.
    return r ? std::optional<Geometry>(r->geometry) : std::nullopt;
}

std::pair<double, double> RemoteSession::videoPixelSize() const {
    const auto* r = viewer_->readyRecord();
    // Before the ready record arrives this is a shape and not a size: 16 by 9 gives a caller a
    // sensible aspect ratio and no zero to divide by.
    if (!r) return {16, 9};
    return {double(r->geometry.pixelWidth), double(r->geometry.pixelHeight)};
}

std::pair<std::int64_t, std::int64_t> RemoteSession::pixelSize() const {
    // Inherits the 16 by 9 answer, so a result of 16 and 9 means that no real size is known yet.
    const auto [w, h] = videoPixelSize();
    return {std::int64_t(w), std::int64_t(h)};
}

int RemoteSession::keyboardVersion() const {
    const auto* r = viewer_->readyRecord();
    // Zero stands both for no ready record and for a record without this version; a caller cannot
    // tell the two apart.
    return r ? int(r->windowsKeyboardVersion.value_or(0)) : 0;
}

// The version must be exactly 1, so a PC that reports 2 counts as not supporting this.
bool RemoteSession::supportsDesktopInput() const { return readyVersionIs(&SessionReady::desktopInputVersion, 1); }

bool RemoteSession::inputAllowed() const { return viewer_->inputAllowed(); }

std::optional<std::string> RemoteSession::inputSourceName() const {
    const auto& s = viewer_->desktopSourceStatus.get();
    // Empty when no status has arrived and also when the status carries no name.
    return s ? s->inputSourceName : std::nullopt;
}

std::optional<std::string> RemoteSession::inputSourceLanguage() const {
    const auto& s = viewer_->desktopSourceStatus.get();
    return s ? s->inputSourceLanguage : std::nullopt;
}

std::optional<std::string> RemoteSession::inputSourceNotice() const {
    const auto& s = viewer_->desktopSourceStatus.get();
    return s ? s->notice : std::nullopt;
}

bool RemoteSession::supportsDisplayFit() const {
    // The PC's support alone is not enough: the session must also have asked for an own-stream
    // mode.
    return ownStreamRequested() && readyVersionIs(&SessionReady::windowsDisplayFitVersion, 1);
}

bool RemoteSession::supportsDesktopScale() const {
    // Versions 1 and 2 are named one by one, so 3 would count as unsupported. Scaling also
    // requires everything that supportsDisplayFit asks.
    return supportsDisplayFit() && (readyVersionIs(&SessionReady::windowsDesktopScaleVersion, 1) ||
                                    readyVersionIs(&SessionReady::windowsDesktopScaleVersion, 2));
}

bool RemoteSession::supportsScaleWithoutFit() const {
    // Needs version 2. With version 1 supportsDesktopScale can be true while this stays false.
    return supportsDisplayFit() && readyVersionIs(&SessionReady::windowsDesktopScaleVersion, 2);
}

std::optional<Kaldrevian::WindowsDesktopScaleChoice> RemoteSession::confirmedDesktopScale() const {
    return viewer_->confirmedDesktopScale.get();
}

std::optional<std::string> RemoteSession::displayFitNotice() const { return viewer_->displayFitNotice.get(); }

// Busy either through a screen-mode change of the facade or through a display fit the viewer still
// has pending.
bool RemoteSession::displayFitBusy() const { return screenModeChangingFlag.get() || viewer_->pendingDisplayFit.has_value(); }

bool RemoteSession::canConfigureVideo() const { return viewer_->canConfigureVideo(); }

Kaldrevian::WindowsVideoSettings RemoteSession::videoSettings() const {
    const auto& s = viewer_->videoSettings.get();
    // The values are matched by position, so their order must follow the order of the members in
    // the result type.
    return {s.longEdge, s.fps, s.bitrate, s.displayID};
}

std::optional<std::string> RemoteSession::videoSettingsNotice() const { return viewer_->videoSettingsNotice.get(); }

// Tells whether a configuration is pending, not whether the last one succeeded.
bool RemoteSession::videoConfigurationPending() const { return viewer_->pendingVideoConfiguration.has_value(); }

std::vector<std::int64_t> RemoteSession::offeredFrameRates() const { return viewer_->offeredFrameRates(); }

std::vector<std::int64_t> RemoteSession::offeredBitrates() const { return viewer_->offeredBitrates(); }

void RemoteSession::applyVideoSettings(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate,
                                       std::optional<std::uint32_t> displayID) {
    viewer_->applyVideoSettings(longEdge, fps, bitrate, displayID, true);
}

bool RemoteSession::supportsAutomaticVideo() const { return viewer_->supportsAutomaticVideo(); }

bool RemoteSession::supportsAutomaticVideoSettings() const {
    const auto* r = viewer_->readyRecord();
    // The ready record is tested before its ceiling for the requested mode is read. For the
    // settings version any value will do, unlike the exact comparisons elsewhere.
    return supportsAutomaticVideo() && r && r->automaticVideoCeiling(viewer_->requestedMode) && canConfigureVideo() &&
           r->windowsAutomaticVideoSettingsVersion.has_value();
}

std::vector<std::int64_t> RemoteSession::automaticResolutionChoices() const { return viewer_->automaticLongEdgeChoices(); }

Kaldrevian::WindowsAutomaticVideoLimits RemoteSession::automaticVideoLimits() const {
    const auto& l = viewer_->automaticVideoLimits.get();
    // Matched by position as in videoSettings, here without a display.
    return {l.longEdge, l.fps, l.bitrate};
}

void RemoteSession::applyAutomaticVideoLimits(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) {
    viewer_->applyAutomaticVideoLimits(longEdge, fps, bitrate);
}

bool RemoteSession::supportsCurtain() const {
    const auto* r = viewer_->readyRecord();
    // Both the version and an explicit offer are needed; an offer left out counts as no.
    return r && r->windowsCurtainVersion == 1 && r->supportsCurtain.value_or(false);
}

bool RemoteSession::canUseCurtain() const { return viewer_->canUseCurtain(); }

bool RemoteSession::canControlCurtain() const { return viewer_->canControlCurtain(); }

bool RemoteSession::curtainActive() const { return viewer_->curtain.active.get(); }

// Optional, so a request to turn the curtain off can be told from no request value at all.
std::optional<bool> RemoteSession::curtainRequested() const { return viewer_->curtain.requested.get(); }

std::optional<std::string> RemoteSession::curtainNotice() const { return viewer_->curtain.notice.get(); }

void RemoteSession::requestCurtain(bool on) { viewer_->requestCurtain(on); }

bool RemoteSession::canTransferFiles() const { return viewer_->canTransferFiles(); }

// The general right to transfer files comes first. mediaAccessState asks the viewer's canReadFiles
// directly, so its answer does not include this extra condition.
bool RemoteSession::canReadFiles() const { return canTransferFiles() && viewer_->canReadFiles(); }

// Writing follows the same rule as reading, with its own right, so a session can allow one and
// refuse the other.
bool RemoteSession::canWriteFiles() const { return canTransferFiles() && viewer_->canWriteFiles(); }

bool RemoteSession::canUseClipboard() const { return viewer_->canUseClipboard(); }

// Another version than 1 counts as no resume support.
bool RemoteSession::supportsFileResume() const { return viewer_->fileResumeVersion == 1; }

std::optional<std::string> RemoteSession::fileStorageKey() const { return viewer_->fileStorageKey(); }

} // namespace WindowsRemoteClient
