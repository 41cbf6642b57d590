// The video members of the facade: plain read-outs of the viewer's state and
// forwards to its operations, which keep their own guards.
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

namespace WindowsRemoteClient {

// Passes video questions and commands between the session's callers and the viewer, covering
// automatic, advanced and fixed video as well as comparisons. Nothing is stored here, so an answer
// holds for the moment of the call and should be read again after a change. An absent value is
// handed on as an empty optional. One read-out adds a rule of its own: a network sample that has
// grown too old counts as absent.
bool RemoteSession::canChangeVideoSettings() const { return viewer_->canChangeVideoSettings(); }

bool RemoteSession::videoSettingsFailed() const { return viewer_->videoSettingsFailed.get(); }

bool RemoteSession::supportsAutomaticBitrateOnly() const { return viewer_->supportsAutomaticBitrateOnly(); }

bool RemoteSession::userAutomaticBitrate() const { return viewer_->userAutomaticBitrate.get(); }

void RemoteSession::setAutomaticBitrate(bool on) { viewer_->setAutomaticBitrate(on); }

std::optional<std::string> RemoteSession::automaticVideoStatus() const { return viewer_->automaticVideoStatus.get(); }

std::optional<WindowsAdvancedVideoCapabilities> RemoteSession::advancedVideoCapabilities() const {
    return viewer_->advancedVideoCapabilities();
}

void RemoteSession::sendAdvancedVideoSetting(const std::string& field, std::int64_t value) {
    viewer_->sendAdvancedVideoSetting(field, value);
}

std::optional<std::string> RemoteSession::advancedVideoNotice() const { return viewer_->advancedVideoNotice.get(); }

bool RemoteSession::supportsFixedVideo() const { return viewer_->supportsFixedVideo(); }

void RemoteSession::applyFixedVideo(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate,
                                    std::optional<std::uint32_t> displayID, std::optional<UUID> owner) {
    viewer_->applyFixedVideo(longEdge, fps, bitrate, displayID, owner);
}

void RemoteSession::restoreOriginalVideo(std::optional<UUID> owner) { viewer_->restoreOriginalVideo(owner); }

void RemoteSession::cancelPendingVideoChange(const UUID& owner) { viewer_->cancelPendingVideoChange(owner); }

bool RemoteSession::fixedVideoRequested() const { return viewer_->fixedVideoRequested.get(); }

std::optional<std::string> RemoteSession::fixedVideoNotice() const { return viewer_->fixedVideoNotice.get(); }

// Tells only whether a baseline is held, not what it contains. While one is held, canChangeChroma
// answers false.
bool RemoteSession::hasFixedVideoBaseline() const { return viewer_->fixedVideoBaseline.has_value(); }

bool RemoteSession::canCompareVideo() const { return viewer_->canCompareVideo(); }

void RemoteSession::clearComparisonRequest(const UUID& requestID) { viewer_->clearComparisonRequest(requestID); }

std::optional<WindowsViewer::ComparisonStreamSample> RemoteSession::comparisonStreamSample() const {
    return viewer_->comparisonStreamSample();
}

// Reads through the viewer's comparison object without a check, so that object must exist whenever
// this and the next two read-outs are called.
std::optional<WindowsComparisonResult> RemoteSession::comparisonResult() const { return viewer_->comparison->comparisonResult; }

std::optional<std::string> RemoteSession::comparisonInterrupted() const { return viewer_->comparison->comparisonInterrupted; }

bool RemoteSession::comparisonRestoreUnconfirmed() const { return viewer_->comparison->comparisonRestoreUnconfirmed; }

std::optional<WindowsViewer::ComparisonNetwork> RemoteSession::comparisonNetworkSample() const {
    const auto& sample = viewer_->comparisonNetwork;
    // The empty test comes first because the subtraction reads the sample. The sample's time must
    // come from the same uptime clock: one taken at 100 is still returned at 103 and is dropped at
    // 103.5.
    if (!sample || viewer_->environment().uptime() - sample->at > 3) return std::nullopt;
    return sample;
}

} // namespace WindowsRemoteClient
