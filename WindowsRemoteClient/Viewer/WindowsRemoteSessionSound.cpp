#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

namespace WindowsRemoteClient {

void RemoteSession::setMuted(bool on) {
    viewer_->muted = on;
    viewer_->updateRemoteAudioPlayback(false);
    viewer_->sendInput(InputKind::heartbeat);
}

void RemoteSession::setPCSoundOff(bool on) {
    auto state = viewer_->audioOutput.get();
    if (!on || (state.supported && state.available && viewer_->playsRemoteAudio())) {
        state.requested = on;
        state.notice.reset();
        viewer_->audioOutput = state;
    }
    // The request travels in the input events; a refused one restates the value in force.
    viewer_->sendInput(InputKind::heartbeat);
}

bool RemoteSession::beginClipboard(const std::optional<std::string>& text) {
    return viewer_->clipboard.begin(text, viewer_->canUseClipboard(), viewer_->clipboardSend()).has_value();
}

} // namespace WindowsRemoteClient
