// The settings sheet's screen-mode section, answered from the facade's
// screen-mode controls model.
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"
#include "WindowsRemoteClient/Viewer/WindowsScreenModes.h"

namespace WindowsRemoteClient {

// Flattens the controls model's content into a plain state in which each mode is a raw string, and
// turns such a string back into a mode change. The strings handed out as options are therefore the
// ones accepted back.
Kaldrevian::WindowsScreenModeControlsState RemoteSession::screenModeControls() const {
    const auto content = WindowsScreenModeControlsModel::contentOf(*this);
    Kaldrevian::WindowsScreenModeControlsState s;
    for (const auto& option : content.options) s.options.push_back({std::string(rawValue(option.value)), option.title});
    s.selection = std::string(rawValue(content.selection));
    s.appliedCaption = content.appliedCaption;
    s.notice = content.notice;
    s.transportNotice = content.transportNotice;
    s.realtimeStatus = content.realtimeStatus;
    return s;
}

void RemoteSession::selectScreenMode(const std::string& mode) {
    // A string that matches no mode, the empty one included, changes nothing.
    if (auto chosen = windowsScreenMode(mode)) setScreenMode(*chosen);
}

} // namespace WindowsRemoteClient
