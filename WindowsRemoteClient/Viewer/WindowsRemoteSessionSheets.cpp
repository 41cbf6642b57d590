// The settings sheet's screen-mode and chroma members. This client does not
// switch either yet: the chroma is never offered and the screen-mode picker
// has no options, so the sheet shows only the mode's notice.
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

namespace WindowsRemoteClient {

bool RemoteSession::canChangeChroma() const { return false; }

void RemoteSession::setChroma(bool) {
    noteNotHere("windows_chroma_choice");
}

Kaldrevian::WindowsScreenModeControlsState RemoteSession::screenModeControls() const {
    Kaldrevian::WindowsScreenModeControlsState s;
    s.notice = screenModeNotice();
    return s;
}

void RemoteSession::selectScreenMode(const std::string&) {
    noteNotHere("windows_screen_mode_choice");
}

} // namespace WindowsRemoteClient
